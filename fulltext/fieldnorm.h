// Field norms: a field's length in a document as one byte, the id of the
// largest table length not above it (exact up to 40, then steps doubling
// every eight ids). The ".fieldnorm" file is a composite file with one
// section per recording field, one byte per document.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/composite_file.h"
#include "fulltext/error.h"

namespace ombry::fulltext {

// The length that fieldnorm id `id` stands for.
uint32_t id_to_fieldnorm(uint8_t id);
// The largest id whose length does not exceed `len`.
uint8_t fieldnorm_to_id(uint32_t len);

class Schema;

// Collects one byte per document for each field that records field norms.
class FieldNormsWriter {
 public:
  // One vector per schema field that records field norms (indexed text,
  // numbers, dates, bytes and addresses with the option on; never facets or JSON).
  static FieldNormsWriter for_schema(const Schema& schema);
  // records[f] tells whether field f records field norms.
  explicit FieldNormsWriter(const std::vector<bool>& records);
  // Records a document's token count; a second recording of the same
  // document and field stops ("Cannot register a given fieldnorm twice").
  void record(uint32_t doc, Field field, uint32_t num_tokens);
  // Pads every field to `num_docs` with id 0.
  void fill_up_to(uint32_t num_docs);
  std::vector<Field> fields_with_fieldnorm() const;
  // Writes every recording field's section and closes the file.
  Result<void, IoError> serialize(CompositeWrite composite);
  const std::optional<std::vector<uint8_t>>& bytes(Field f) const { return fields_[f]; }

 private:
  std::vector<std::optional<std::vector<uint8_t>>> fields_;
};

class FieldNormReader {
 public:
  static FieldNormReader constant(uint32_t num_docs, uint8_t id) {
    return FieldNormReader(OwnedBytes::empty(), num_docs, id, true);
  }
  static Result<FieldNormReader, TindrelError> open(const FileSlice& section);

  uint32_t num_docs() const { return is_const_ ? num_docs_ : static_cast<uint32_t>(bytes_.len()); }
  // Documents beyond the section read as id 0 (a damaged file never reads past it).
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (is_const_) return const_id_;
    return doc < bytes_.len() ? bytes_[doc] : 0;
  }
  uint32_t fieldnorm(uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }

 private:
  FieldNormReader(OwnedBytes b, uint32_t n, uint8_t id, bool c)
      : bytes_(std::move(b)), num_docs_(n), const_id_(id), is_const_(c) {}
  OwnedBytes bytes_;
  uint32_t num_docs_;
  uint8_t const_id_;
  bool is_const_;
};

class FieldNormReaders {
 public:
  static Result<FieldNormReaders, IoError> open(const FileSlice& file);
  // Nothing when the field has no section.
  std::optional<Result<FieldNormReader, TindrelError>> get_field(Field field) const;

 private:
  explicit FieldNormReaders(std::shared_ptr<const CompositeFile> f) : file_(std::move(f)) {}
  std::shared_ptr<const CompositeFile> file_;
};

}  // namespace ombry::fulltext
