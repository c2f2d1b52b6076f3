// The trigger grain: a standing rule that starts a workflow on a clock, from
// a watched source, on a memory condition or through a composite gate. The
// cadence as data; the trigger evaluator reads it and starts runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::trigger {

enum class TriggerKind : std::uint8_t {
  Interval,
  Schedule,
  Once,
  Polling,
  Memory,
  Webhook,
  Manual,
  Composite,
};
enum class TriggerConcurrency : std::uint8_t { Forbid, Allow, Replace };
enum class TriggerCatchup : std::uint8_t { Last, None, All };

std::string_view as_str(TriggerKind v);
std::string_view as_str(TriggerConcurrency v);
std::string_view as_str(TriggerCatchup v);
std::optional<TriggerKind> parse_trigger_kind(std::string_view text);
std::optional<TriggerConcurrency> parse_trigger_concurrency(std::string_view text);
std::optional<TriggerCatchup> parse_trigger_catchup(std::string_view text);

struct Trigger final : Grain<Trigger, GrainType::Trigger> {
  TriggerKind kind;
  std::string workflow;  // may carry a scheme prefix; see strip_grain_scheme
  std::optional<std::string> connector;
  std::optional<std::string> connector_tool;
  std::optional<std::string> scope;
  bool enabled = true;
  std::vector<std::string> dedup_key;
  std::optional<std::uint32_t> interval_secs;
  std::optional<std::string> cron;
  std::optional<std::int64_t> at_ms;
  std::optional<Json> predicate;
  std::unordered_map<std::string, std::string> members;
  std::optional<std::string> correlate;
  std::optional<std::int64_t> window_ms;
  TriggerConcurrency concurrency = TriggerConcurrency::Forbid;
  TriggerCatchup catchup = TriggerCatchup::Last;
  std::optional<Json> config;
  std::optional<std::string> context_query;
  GrainCommon common;

  Trigger(TriggerKind kind_, std::string workflow_) : kind(kind_), workflow(std::move(workflow_)) {}

  // Nothing when the settings fit the kind; otherwise the message of the
  // first rule that fails.
  std::optional<std::string> incoherence() const;

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Trigger&) const = default;
};

// The text without surrounding white space and without one leading
// "grain:sha256:" or "sha256:" (ASCII case ignored); a view into `text`.
std::string_view strip_grain_scheme(std::string_view text);

}  // namespace ombry_core::types::trigger

namespace ombry_core::types {
using trigger::Trigger;
using trigger::TriggerCatchup;
using trigger::TriggerConcurrency;
using trigger::TriggerKind;
}  // namespace ombry_core::types
