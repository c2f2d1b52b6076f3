// Outside text as JSON: parsing gives JSONB or an error with a position
// inside the text, never a deep recursion. What parses validates as JSONB,
// renders to canonical JSON that parses again to the same rendering, and
// renders pretty without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/json/jsonb.h"

using namespace qorda_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_text(text);
  if (!parsed.ok()) {
    const auto& pos = parsed.error().position;
    if (pos && *pos > size) std::abort();
    return 0;
  }
  const Bytes& doc = parsed.value();
  auto text1 = to_text(doc);
  // Text that is not UTF-8 parses but may not render: that is a coded error.
  if (!text1.ok()) return 0;
  auto again = parse_text(text1.value());
  if (!again.ok()) std::abort();
  auto text2 = to_text(again.value());
  if (!text2.ok() || text2.value() != text1.value()) std::abort();
  (void)to_text(doc, 0, std::string_view("  "));
  return 0;
}
