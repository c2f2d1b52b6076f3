// Writes every component file of one new segment: opens ".store", ".fast",
// ".fieldnorm", ".term", ".idx" and ".pos" in that order, lends their
// writers to the segment's builder, and finishes them in a fixed order at
// `close`. Owned by the one thread that builds the segment; a serializer
// dropped without `close` leaves unfinished files for garbage collection.
#pragma once

#include <memory>
#include <optional>

#include "common/result.h"
#include "fulltext/composite_file.h"
#include "fulltext/doc_store.h"
#include "fulltext/index.h"
#include "fulltext/inverted_index_serializer.h"

namespace ombry::fulltext {

class SegmentSerializer {
 public:
  static Result<SegmentSerializer, TindrelError> for_segment(Segment segment);

  const Segment& segment() const { return segment_; }
  InvertedIndexSerializer& postings_serializer() { return *postings_; }
  WriteHandle& fast_field_write() { return *fast_; }
  StoreWriter& store_writer() { return *store_; }
  // Moves the norms file out (once); nothing on a second call.
  std::optional<CompositeWrite> extract_fieldnorms_serializer();
  size_t mem_usage() const { return store_->mem_usage(); }
  // Norms (if not taken), ".fast", the inverted index, then the store.
  Result<void, TindrelError> close() &&;

 private:
  SegmentSerializer(Segment s) : segment_(std::move(s)) {}
  Segment segment_;
  std::unique_ptr<StoreWriter> store_;
  std::unique_ptr<WriteHandle> fast_;
  std::optional<CompositeWrite> fieldnorms_;
  std::optional<InvertedIndexSerializer> postings_;
};

}  // namespace ombry::fulltext
