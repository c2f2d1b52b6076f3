// Arbitrary text as a stored trigger state: it reads, and then what the
// writer makes of it reads back as the same state; or it is refused with a
// message naming where reading stopped.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/trigger_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = ombry_store::parse_trigger_state(text);
  if (!state.ok()) {
    if (state.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = ombry_store::trigger_state_json(state.value());
  auto again = ombry_store::parse_trigger_state(written);
  if (!again.ok() || !(again.value() == state.value())) std::abort();
  if (ombry_store::trigger_state_json(again.value()) != written) std::abort();
  return 0;
}
