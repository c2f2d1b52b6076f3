// Arbitrary text as an anonymisation policy: it reads or fails with the
// policy prefix, and what reads writes a canonical form that reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/anon/policy.h"

using ombry_core::anon::AnonPolicy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = AnonPolicy::from_json(text);
  if (!p) {
    if (!p.error().message().starts_with(
            "VAL-E001: validation error: invalid anonymization policy"))
      std::abort();
    return 0;
  }
  auto back = AnonPolicy::from_json(p->to_json());
  if (!back || !(*back == *p) || back->to_json() != p->to_json()) std::abort();
  return 0;
}
