// Arbitrary text through the readers of values and parameter declarations:
// no crash, and whatever reads writes back to a form that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cal/ast_json.h"
#include "cal/ast_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = ombry_cal::read_optional_value(input);
  if (value && value->has_value()) {
    std::string text = ombry_cal::to_json_text(**value);
    auto again = ombry_cal::read_optional_value(text);
    // A number that does not survive as JSON (non-finite) is written null.
    if (again && again->has_value() && ombry_cal::to_json_text(**again) != text) std::abort();
  }
  auto params = ombry_cal::read_query_params(input);
  if (params)
    for (const auto& p : *params) (void)ombry_cal::to_json_text(p);
  return 0;
}
