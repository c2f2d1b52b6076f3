// Builds one new segment in memory from the documents an indexing worker
// feeds it, then writes all of its files in one pass: field norms first,
// then each field's postings (which score block maxima against those
// norms), the fast fields and the store. Owned by one indexing thread from
// `for_segment` to `finalize`; a writer dropped unfinished leaves its files
// unfinished for garbage collection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/document.h"
#include "fulltext/fast_fields_port.h"
#include "fulltext/fieldnorm.h"
#include "fulltext/json_indexing.h"
#include "fulltext/postings_writer.h"
#include "fulltext/segment_serializer.h"

namespace ombry::fulltext {

using Opstamp = uint64_t;

struct AddOperation {
  Opstamp opstamp = 0;
  CompactDoc document;
};

// Slots of the initial term table for a memory budget: the largest 2^k,
// 10 <= k <= 19, with 8 * 2^k below a third of the budget; none when even
// 2^10 does not fit.
std::optional<size_t> term_table_capacity(uint64_t memory_budget);

class SegmentWriter {
 public:
  static Result<std::unique_ptr<SegmentWriter>, TindrelError> for_segment(uint64_t memory_budget,
                                                                          Segment segment);

  // Ids are given densely from 0 in call order. After an error the writer
  // is unusable: its caller drops the segment.
  Result<void, TindrelError> add_document(AddOperation op);
  size_t mem_usage() const;
  uint32_t max_doc() const { return max_doc_; }
  const Segment& segment() const { return serializer_->segment(); }
  // Writes every component and closes them; the opstamp of each document.
  Result<std::vector<Opstamp>, TindrelError> finalize() &&;

 private:
  SegmentWriter() = default;
  Result<void, TindrelError> index_document(uint32_t doc, const CompactDoc& d);
  Result<void, TindrelError> index_field_values(uint32_t doc, Field field,
                                                const std::vector<OwnedValue>& values);

  uint32_t max_doc_ = 0;
  std::unique_ptr<IndexingContext> ctx_;
  std::vector<std::unique_ptr<PostingsWriter>> postings_;
  std::unique_ptr<FieldNormsWriter> norms_;
  JsonPathWriter json_path_;
  IndexingPositionsPerPath json_positions_;
  std::optional<SegmentSerializer> serializer_;
  std::unique_ptr<FastFieldsSink> fast_fields_;
  std::vector<Opstamp> doc_opstamps_;
  std::vector<TextAnalyzer> analyzers_;
  IndexingTerm term_;
  Schema schema_;
};

}  // namespace ombry::fulltext
