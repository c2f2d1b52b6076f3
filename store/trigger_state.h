// The mutable state of one trigger, kept beside the immutable trigger grain
// in the meta row "trg:" + its hash, as compact JSON. The reader accepts
// more than the writer produces: an object or an array of the fields,
// unknown members skipped, missing ones defaulted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ombry_store {

struct PartialMatch {
  std::map<std::string, std::int64_t> members;
  std::int64_t started_ms = 0;
  bool operator==(const PartialMatch&) const = default;
};

struct TriggerState {
  std::optional<std::int64_t> next_due_at;
  std::optional<std::int64_t> last_fired_at;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> op_cursor;
  std::optional<std::string> claimed_by;
  std::optional<std::int64_t> lease_until;
  std::uint64_t fence = 0;
  bool paused = false;
  bool exhausted = false;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  std::map<std::string, PartialMatch> partials;
  bool operator==(const TriggerState&) const = default;
};

// The reader's message ends with " at line L column C".
ombry::Result<TriggerState, std::string> parse_trigger_state(std::string_view text);
// Compact, fields in order, absent optionals and empty partials left out.
std::string trigger_state_json(const TriggerState& state);

}  // namespace ombry_store
