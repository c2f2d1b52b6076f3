#include "fulltext/fast_fields_port.h"

#include "fulltext/fast_field_merge.h"
#include "fulltext/fast_field_writer.h"

namespace ombry::fulltext {

namespace {

// The columnar writer behind the segment writer's sink.
class Columns final : public FastFieldsSink {
 public:
  explicit Columns(FastFieldsWriter w) : w_(std::move(w)) {}
  Result<void, TindrelError> add_doc_value(uint32_t doc, Field field,
                                           const OwnedValue& value) override {
    return w_.add_doc_value(doc, field, value);
  }
  void end_document() override { w_.end_document(); }
  size_t mem_usage() const override { return w_.mem_usage(); }
  Result<void, IoError> serialize(uint32_t num_docs, Write& out) override {
    return w_.serialize(num_docs, out);
  }

 private:
  FastFieldsWriter w_;
};

}  // namespace

Result<std::unique_ptr<FastFieldsSink>, TindrelError> make_fast_fields_sink(
    const Schema& schema, const TokenizerManager& fast_field_tokenizers) {
  auto w = TRY(FastFieldsWriter::from_schema_and_tokenizer_manager(schema, fast_field_tokenizers));
  return std::unique_ptr<FastFieldsSink>(std::make_unique<Columns>(std::move(w)));
}

Result<void, TindrelError> merge_fast_fields(const Schema& schema,
                                             const FastFieldsMergeInput& input, Write& out) {
  return merge_fast_field_files(schema, input.files, input.row_counts, input.stacked,
                                input.new_to_old, out);
}

}  // namespace ombry::fulltext
