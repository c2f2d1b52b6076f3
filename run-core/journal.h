// JournalKey: the name of one effect, built only from the run's own
// deterministic state, so a replayed run produces the same keys and the
// runner matches them against its journal. Its tool-call identity is the
// SHA-256 over "ombry-run:v1" and the six fields, as 64 lowercase hex digits.
// EffectKind and EdgeOutcome are the unit enumerations checkpoints hold.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace ombry_run {

using ombry_core::Json;

enum class EffectKind : std::uint8_t { Tool, Llm };
enum class EdgeOutcome : std::uint8_t { Fired, CondFalse, CycleExhausted, DeadPath };
enum class FailCause : std::uint8_t {
  Timeout,
  ExecutorError,
  SchemaValidationFailed,
  UserAborted,
  Unknown,
  ContextOverflow
};

Json effect_kind_to_json(EffectKind kind);
ombry::Result<EffectKind, std::string> effect_kind_from_json(const Json& value);
Json edge_outcome_to_json(EdgeOutcome outcome);
ombry::Result<EdgeOutcome, std::string> edge_outcome_from_json(const Json& value);
// "Timeout": the text form used in failure details.
std::string fail_cause_name(FailCause cause);

struct JournalKey {
  std::string run_id;
  std::string task_path;  // empty for the plan node's own effects
  std::string node;
  std::uint32_t attempt = 0;
  std::uint32_t effect_seq = 0;
  EffectKind kind = EffectKind::Tool;

  std::string tool_call_id() const;
  Json to_json() const;
  static ombry::Result<JournalKey, std::string> from_json(const Json& value);

  // Texts by bytes, then numbers, then Tool before Llm.
  friend auto operator<=>(const JournalKey&, const JournalKey&) = default;
  friend bool operator==(const JournalKey&, const JournalKey&) = default;
};

// One edge result of a decision record: edge index, target generation, outcome.
using EdgeResult = std::tuple<std::uint64_t, std::uint32_t, EdgeOutcome>;

Json edge_results_to_json(const std::vector<EdgeResult>& results);
ombry::Result<std::vector<EdgeResult>, std::string> edge_results_from_json(const Json& value);

}  // namespace ombry_run
