// Writes one segment's inverted index: opens the segment's ".term", ".idx"
// and ".pos" files as composite files and hands out one `FieldSerializer`
// per field, in field order. Used by the one thread that finalises or
// merges the segment; a field serializer must be closed before the next
// field starts and before `close`.
#pragma once

#include <memory>
#include <optional>

#include "common/result.h"
#include "fulltext/composite_file.h"
#include "fulltext/index.h"
#include "fulltext/postings_serializer.h"

namespace ombry::fulltext {

// The record option a field's postings are written with: that of indexed
// text and JSON fields, `Basic` for every other field.
IndexRecordOption serialized_record_option(const FieldType& type);

class InvertedIndexSerializer {
 public:
  static Result<InvertedIndexSerializer, TindrelError> open(const Segment& segment);
  // Over three writers given directly (tests, merges into memory).
  InvertedIndexSerializer(std::unique_ptr<TerminatingWrite> terms,
                          std::unique_ptr<TerminatingWrite> postings,
                          std::unique_ptr<TerminatingWrite> positions, Schema schema);

  Result<std::unique_ptr<FieldSerializer>, IoError> new_field(
      Field field, uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorms);
  // Writes the section tables and footers of ".term", ".idx", ".pos" in
  // that order; the first failure is returned.
  Result<void, IoError> close();

 private:
  std::unique_ptr<CompositeWrite> terms_;
  std::unique_ptr<CompositeWrite> postings_;
  std::unique_ptr<CompositeWrite> positions_;
  Schema schema_;
};

}  // namespace ombry::fulltext
