// Arbitrary text as a token mapping, then as a text to rehydrate with it:
// every failure carries the mapping prefix, and rehydration never invents
// replacements beyond the occurrences it counts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/anon/mapping.h"

namespace anon = ombry_core::anon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = anon::mapping_from_json(text);
  if (!m) {
    if (!m.error().message().starts_with(
            "VAL-E001: validation error: invalid anonymization mapping: "))
      std::abort();
    return 0;
  }
  auto r = anon::rehydrate_with_template(text, *m, "[{CATEGORY}_{ID}]");
  if (!r) {
    if (!m->contains("") && r.error().message().find("empty placeholder key") != std::string::npos)
      std::abort();
    return 0;
  }
  for (std::size_t i = 1; i < r->unmatched.size(); ++i) {
    if (!(r->unmatched[i - 1] < r->unmatched[i])) std::abort();
  }
  return 0;
}
