#include "fulltext/segment_serializer.h"

namespace ombry::fulltext {

Result<SegmentSerializer, TindrelError> SegmentSerializer::for_segment(Segment segment) {
  const IndexSettings settings = segment.index().settings();
  SegmentSerializer s(std::move(segment));
  auto store = TRY(s.segment_.open_write(SegmentComponent::Store));
  s.store_ = TRY(StoreWriter::create(std::move(store), settings.docstore_compression,
                                     static_cast<size_t>(settings.docstore_blocksize),
                                     settings.docstore_compress_dedicated_thread));
  s.fast_ = TRY(s.segment_.open_write(SegmentComponent::FastFields));
  s.fieldnorms_.emplace(TRY(s.segment_.open_write(SegmentComponent::FieldNorms)));
  s.postings_.emplace(TRY(InvertedIndexSerializer::open(s.segment_)));
  return s;
}

std::optional<CompositeWrite> SegmentSerializer::extract_fieldnorms_serializer() {
  std::optional<CompositeWrite> out = std::move(fieldnorms_);
  fieldnorms_.reset();
  return out;
}

Result<void, TindrelError> SegmentSerializer::close() && {
  if (fieldnorms_) {
    TRY(fieldnorms_->close());
    fieldnorms_.reset();
  }
  TRY(fast_->flush());
  TRY(terminate(std::move(fast_)));
  TRY(postings_->close());
  TRY(store_->close());
  return {};
}

}  // namespace ombry::fulltext
