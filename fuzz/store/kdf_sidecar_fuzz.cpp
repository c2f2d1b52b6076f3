// Arbitrary bytes through the key sidecar parser: no crash; every refusal is
// CRY-E001; what parses writes back to a line that parses to the same
// parameters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/kdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ombry_store::parse_kdf_sidecar(text, "/fuzz.kdf");
  if (!r.ok()) {
    if (r.error().code() != "CRY-E001") std::abort();
    return 0;
  }
  const auto& p = r.value();
  auto again = ombry_store::parse_kdf_sidecar(ombry_store::kdf_sidecar_text(p), "/fuzz.kdf");
  if (!again.ok()) std::abort();
  const auto& q = again.value();
  if (q.salt != p.salt || q.memory_kib != p.memory_kib || q.time_cost != p.time_cost ||
      q.lanes != p.lanes)
    std::abort();
  return 0;
}
