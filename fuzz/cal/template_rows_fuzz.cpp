// Arbitrary text as a stored template row and as a stored saved-query row:
// no crash, and whatever reads writes back to a text that reads to the same
// record and writes identically.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cal/templates/registry_queries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombry_cal::templates;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = PersistedTemplate::from_json(text); t.ok()) {
    std::string written = t.value().to_json();
    auto again = PersistedTemplate::from_json(written);
    if (!again.ok() || again.value().to_json() != written) std::abort();
  }
  if (auto q = PersistedQuery::from_json(text); q.ok()) {
    std::string written = q.value().to_json();
    auto again = PersistedQuery::from_json(written);
    if (!again.ok() || again.value().to_json() != written) std::abort();
  }
  return 0;
}
