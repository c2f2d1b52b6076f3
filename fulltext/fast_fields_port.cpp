#include "fulltext/fast_fields_port.h"

namespace ombry::fulltext {

namespace {

class NoColumns final : public FastFieldsSink {
 public:
  Result<void, TindrelError> add_doc_value(uint32_t, Field, const OwnedValue&) override {
    return {};
  }
  void end_document() override {}
  size_t mem_usage() const override { return 0; }
  Result<void, IoError> serialize(uint32_t, Write&) override { return {}; }
};

}  // namespace

Result<std::unique_ptr<FastFieldsSink>, TindrelError> make_fast_fields_sink(
    const Schema&, const TokenizerManager&) {
  return std::unique_ptr<FastFieldsSink>(std::make_unique<NoColumns>());
}

Result<void, TindrelError> merge_fast_fields(const Schema&, const FastFieldsMergeInput&, Write&) {
  return {};
}

}  // namespace ombry::fulltext
