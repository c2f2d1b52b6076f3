// Arbitrary text through the value and parameter readers, from text and from
// the parsed document: no crash, the text reader never runs past its input,
// and both forms agree on whether a document reads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cal/payload/value_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ombry_cal::payload::JsonTextReader value_reader{input};
  auto from_text = ombry_cal::payload::optional_value_from_json_text(value_reader);
  if (value_reader.pos > input.size()) std::abort();
  ombry_cal::payload::JsonTextReader param_reader{input};
  auto params_text = ombry_cal::payload::query_params_from_json_text(param_reader);
  if (param_reader.pos > input.size()) std::abort();
  auto doc = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  if (!doc.is_discarded()) {
    auto parsed = ombry_cal::payload::optional_value_from_json(doc);
    (void)ombry_cal::payload::value_from_json(doc);
    (void)ombry_cal::payload::query_params_from_json(doc);
    // A whole document that reads from text reads from its parsed form too.
    if (from_text.ok() && value_reader.pos == input.size() && !parsed.ok()) std::abort();
  }
  (void)params_text;
  return 0;
}
