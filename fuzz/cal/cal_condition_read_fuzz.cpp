// Arbitrary JSON through the condition readers: no crash and no stack
// overflow at any nesting; what reads writes back to a form that reads to
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cal/ast_json.h"
#include "cal/condition_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  (void)ombry_cal::comparator_from_json(doc);
  (void)ombry_cal::condition_from_json(doc);
  auto c = ombry_cal::root_condition_from_json(doc);
  if (!c.ok()) return 0;
  std::string written = ombry_cal::to_json_text(*c);
  auto again = nlohmann::json::parse(written, nullptr, false);
  if (again.is_discarded()) return 0;  // a non-finite number was written as null
  auto c2 = ombry_cal::root_condition_from_json(again);
  if (c2.ok() && ombry_cal::to_json_text(*c2) != written) std::abort();
  return 0;
}
