// The records a scheduler state holds for work in progress: client asks and
// the pending asks that wait for them, the tool calls and in-flight
// decisions and folds of an abstract node's flow, the flow itself, and the
// tasks spawned through "$send". Plain values; each has a JSON form that is
// part of the checkpoint format, objects keyed in ascending byte order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/json.h"
#include "run-core/journal.h"

namespace ombry_run {

using ombry_core::Json;

struct Ask {
  std::string tool_call_id;
  std::string node;
  std::string tool_name;
  Json input;
  std::optional<std::int64_t> expires_at_sec;
  bool approval = false;

  Json to_json() const;
  static ombry::Result<Ask, std::string> from_json(const Json& value);
  bool operator==(const Ask&) const = default;
};

Json asks_to_json(const std::vector<Ask>& asks);

struct PendingToolCall {
  std::string model_call_id;
  std::string tool_name;
  Json arguments;

  Json to_json() const;
  static ombry::Result<PendingToolCall, std::string> from_json(const Json& value);
  bool operator==(const PendingToolCall&) const = default;
};

using PendingTools = std::map<std::uint32_t, PendingToolCall>;
Json pending_tools_to_json(const PendingTools& tools);
ombry::Result<PendingTools, std::string> pending_tools_from_json(const Json& value);

struct PendingAsk {
  JournalKey key;
  std::uint64_t node_idx = 0;
  Ask ask;

  Json to_json() const;
  static ombry::Result<PendingAsk, std::string> from_json(const Json& value);
  bool operator==(const PendingAsk&) const = default;
};

struct FoldInFlight {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint32_t effect_seq = 0;

  Json to_json() const;
  static ombry::Result<FoldInFlight, std::string> from_json(const Json& value);
  bool operator==(const FoldInFlight&) const = default;
};

struct DecideInFlight {
  enum class Kind : std::uint8_t { Fold, Offer };
  Kind kind = Kind::Offer;
  std::uint64_t from = 0;  // Fold only
  std::uint64_t to = 0;    // Fold only
  std::uint32_t effect_seq = 0;

  Json to_json() const;
  static ombry::Result<DecideInFlight, std::string> from_json(const Json& value);
  bool operator==(const DecideInFlight&) const = default;
};

struct FlowNeed {
  enum class Kind : std::uint8_t { NextTurn, Tools };
  Kind kind = Kind::NextTurn;
  std::vector<PendingToolCall> calls;  // Tools only

  Json to_json() const;
  static ombry::Result<FlowNeed, std::string> from_json(const Json& value);
  bool operator==(const FlowNeed&) const = default;
};

struct AbstractFlow {
  std::vector<Json> messages;
  std::uint32_t next_effect_seq = 0;
  PendingTools pending_tools;
  std::map<std::uint32_t, Json> round_results;
  std::optional<FlowNeed> need;
  std::uint32_t unknown_strikes = 0;
  std::uint64_t last_prompt_tokens = 0;
  std::optional<FoldInFlight> folding;
  bool fold_forced = false;
  std::uint32_t folds = 0;
  std::optional<DecideInFlight> deciding;
  bool decide_fold_tried = false;
  std::optional<Json> offer;

  Json to_json() const;
  static ombry::Result<AbstractFlow, std::string> from_json(const Json& value);
  bool operator==(const AbstractFlow&) const = default;
};

enum class SendTaskState : std::uint8_t { Queued, Running, Done };

struct SendTask {
  std::uint64_t node_idx = 0;
  Json input;
  std::uint32_t attempt = 0;
  SendTaskState state = SendTaskState::Queued;

  Json to_json() const;
  static ombry::Result<SendTask, std::string> from_json(const Json& value);
  bool operator==(const SendTask&) const = default;
};

// A text-keyed map of records as a JSON object; `T` has to_json/from_json.
template <typename T>
Json record_map_to_json(const std::map<std::string, T>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value.to_json();
  return out;
}

ombry::Result<std::map<std::string, PendingAsk>, std::string> pending_asks_from_json(
    const Json& value);
ombry::Result<std::map<std::string, AbstractFlow>, std::string> abstract_flows_from_json(
    const Json& value);
ombry::Result<std::map<std::string, SendTask>, std::string> send_tasks_from_json(const Json& value);

}  // namespace ombry_run
