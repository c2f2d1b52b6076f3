// What segment writing needs of a segment's fast-field columns: a sink fed
// every (doc, field, value) of each document, then asked to write the
// ".fast" file once, and what a merge needs to write the merged file. The
// columnar writer and merge sit behind these two calls, so the segment
// writer and merger do not depend on the columnar format. One indexing
// thread owns a sink.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/document.h"
#include "fulltext/error.h"
#include "fulltext/schema.h"
#include "fulltext/tokenizer.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

class FastFieldsSink {
 public:
  virtual ~FastFieldsSink() = default;
  // Fields that are not fast are ignored.
  virtual Result<void, TindrelError> add_doc_value(uint32_t doc, Field field,
                                                   const OwnedValue& value) = 0;
  virtual void end_document() = 0;
  virtual size_t mem_usage() const = 0;
  // Writes the columns of `num_docs` rows; the sink is spent afterwards.
  virtual Result<void, IoError> serialize(uint32_t num_docs, Write& out) = 0;
};

Result<std::unique_ptr<FastFieldsSink>, TindrelError> make_fast_fields_sink(
    const Schema& schema, const TokenizerManager& fast_field_tokenizers);

}  // namespace ombry::fulltext

namespace ombry::fulltext {

// What a merge knows of the rows of its segments' ".fast" files.
struct FastFieldsMergeInput {
  std::vector<FileSlice> files;                           // per merged segment, in merge order
  std::vector<uint32_t> row_counts;                       // max_doc per merged segment
  bool stacked = true;                                    // no merged segment has deletes
  std::vector<std::pair<uint32_t, uint32_t>> new_to_old;  // (segment ord, old row) per new row
};

// Writes the merged segment's ".fast" body (flushed, not terminated).
Result<void, TindrelError> merge_fast_fields(const Schema& schema,
                                             const FastFieldsMergeInput& input, Write& out);

}  // namespace ombry::fulltext
