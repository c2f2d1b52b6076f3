// Arbitrary bytes as a checkpointed scheduler state: the reader answers with
// a state or a message, and a state it accepts writes a canonical form that
// reads back to an equal state and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "run-core/json_read.h"
#include "run-core/state.h"

using namespace ombry_run;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_text(text);
  if (!value.ok()) return 0;
  auto state = SchedulerState::from_json(*value);
  if (!state.ok()) {
    if (state.error().empty()) std::abort();
    return 0;
  }
  std::string written = ombry_core::json_text(state->to_json());
  auto again = SchedulerState::from_json(Json::parse(written));
  if (!again.ok()) std::abort();
  if (ombry_core::json_text(again->to_json()) != written) std::abort();
  return 0;
}
