// Turns several segments of one index into one new segment. Deleted
// documents are dropped; survivors keep their order (all of the first
// segment by ascending id, then the second, ...), so a document's new id is
// its rank among the survivors. Every component is rewritten under that
// numbering; store blocks are copied whole where a segment allows it. Runs
// on one merge thread; reads only immutable old files.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/segment_reader.h"
#include "fulltext/segment_serializer.h"

namespace ombry::fulltext {

inline constexpr uint64_t kMaxMergedDocs = 2147483648ull;

class IndexMerger {
 public:
  // One optional extra live set per segment; the merge job passes none.
  static Result<IndexMerger, TindrelError> open(
      Schema schema, const std::vector<Segment>& segments,
      std::vector<std::optional<ReadOnlyBitSet>> alive = {});
  uint32_t max_doc() const { return max_doc_; }
  // Writes every component and closes the serializer; the document count.
  Result<uint32_t, TindrelError> write(SegmentSerializer serializer) const;

 private:
  struct Mapping {
    std::vector<std::pair<uint32_t, uint32_t>> new_to_old;
    bool stacked = true;
  };
  IndexMerger() = default;
  Mapping doc_id_mapping() const;
  Result<void, TindrelError> write_fieldnorms(CompositeWrite norms, const Mapping& m) const;
  Result<void, TindrelError> write_postings(InvertedIndexSerializer& out,
                                            const FieldNormReaders& norms, const Mapping& m) const;
  Result<void, TindrelError> write_postings_for_field(
      Field field, InvertedIndexSerializer& out, std::optional<FieldNormReader> norms,
      const std::vector<std::vector<uint32_t>>& old_to_new) const;
  Result<void, TindrelError> write_storable_fields(StoreWriter& store) const;

  Schema schema_;
  std::vector<std::shared_ptr<SegmentReader>> readers_;
  uint32_t max_doc_ = 0;
};

}  // namespace ombry::fulltext
