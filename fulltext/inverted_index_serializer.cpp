#include "fulltext/inverted_index_serializer.h"

namespace ombry::fulltext {

IndexRecordOption serialized_record_option(const FieldType& type) {
  if (type.kind() == FieldType::Kind::Str || type.kind() == FieldType::Kind::JsonObject) {
    return type.index_record_option().value_or(IndexRecordOption::Basic);
  }
  return IndexRecordOption::Basic;
}

InvertedIndexSerializer::InvertedIndexSerializer(std::unique_ptr<TerminatingWrite> terms,
                                                 std::unique_ptr<TerminatingWrite> postings,
                                                 std::unique_ptr<TerminatingWrite> positions,
                                                 Schema schema)
    : terms_(std::make_unique<CompositeWrite>(std::move(terms))),
      postings_(std::make_unique<CompositeWrite>(std::move(postings))),
      positions_(std::make_unique<CompositeWrite>(std::move(positions))),
      schema_(std::move(schema)) {}

Result<InvertedIndexSerializer, TindrelError> InvertedIndexSerializer::open(
    const Segment& segment) {
  auto terms = TRY(segment.open_write(SegmentComponent::Terms));
  auto postings = TRY(segment.open_write(SegmentComponent::Postings));
  auto positions = TRY(segment.open_write(SegmentComponent::Positions));
  return InvertedIndexSerializer(std::move(terms), std::move(postings), std::move(positions),
                                 segment.schema());
}

Result<std::unique_ptr<FieldSerializer>, IoError> InvertedIndexSerializer::new_field(
    Field field, uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorms) {
  const IndexRecordOption option = serialized_record_option(schema_.entry(field).field_type);
  return FieldSerializer::create(*terms_, *postings_, *positions_, field, option, total_num_tokens,
                                 std::move(fieldnorms));
}

Result<void, IoError> InvertedIndexSerializer::close() {
  TRY(terms_->close());
  TRY(postings_->close());
  return positions_->close();
}

}  // namespace ombry::fulltext
