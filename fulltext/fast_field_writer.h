// The fast-field writer of one segment: turns the schema's fast fields into
// columns of the segment's columnar file (the ".fast" component).
//
// Contract for the segment writer:
//   1. `from_schema_and_tokenizer_manager` once per segment; fails only for a
//      fast text or JSON field naming an unregistered tokenizer.
//   2. For each document, in order: `add_doc_value(doc, field, value)` for
//      every (field, value) pair of the document with doc == doc_count(), then
//      `end_document()`. Fields that are not fast are ignored.
//   3. `mem_usage()` at any time for the memory budget.
//   4. `serialize(out)` once at the end: writes the whole columnar file with
//      doc_count() rows ("rowid" is an ordinary i64 fast field).
// One indexing thread owns a writer; there are no locks inside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/document.h"
#include "fulltext/error.h"
#include "fulltext/schema.h"
#include "fulltext/tokenizer.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

namespace columnar {
class ColumnarWriter;
}

class FastFieldsWriter {
 public:
  static Result<FastFieldsWriter, TindrelError> from_schema_and_tokenizer_manager(
      const Schema& schema, TokenizerManager tokenizers);
  FastFieldsWriter(FastFieldsWriter&&) noexcept;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept;
  ~FastFieldsWriter();

  // Records one value (a leaf, an array or a JSON object) of `field` for doc.
  Result<void, TindrelError> add_doc_value(uint32_t doc, Field field, const OwnedValue& value);
  void end_document() { ++doc_count_; }
  uint32_t doc_count() const { return doc_count_; }
  size_t mem_usage() const;
  // Writes the columnar file of doc_count() rows; the writer is spent afterwards.
  Result<void, IoError> serialize(Write& out);
  // The same with the segment's row count, which must be at least doc_count().
  Result<void, IoError> serialize(uint32_t num_rows, Write& out);

 private:
  FastFieldsWriter();
  Result<void, TindrelError> check_value(Field field, const OwnedValue& value) const;
  Result<void, TindrelError> record_leaf(uint32_t doc, Field field, const OwnedValue& value);
  void record_json_value(uint32_t doc, const OwnedValue& value, uint32_t budget, Field field);
  void record_json_obj(uint32_t doc, const OwnedObject& obj, uint32_t budget, Field field);
  void push_key(std::string_view key, bool expand_dots);
  void record_text(uint32_t doc, const std::string& column, std::string_view text, Field field);

  std::unique_ptr<columnar::ColumnarWriter> writer_;
  std::vector<std::optional<std::string>> column_names_by_field_;
  std::vector<std::optional<TextAnalyzer>> tokenizers_by_field_;
  std::vector<DateTimePrecision> precisions_by_field_;
  std::vector<bool> expand_dots_by_field_;
  std::vector<std::optional<uint8_t>> forced_numeric_;  // NumericalType of u64, i64, f64 fields
  uint32_t doc_count_ = 0;
  std::string path_buffer_;
};

}  // namespace ombry::fulltext
