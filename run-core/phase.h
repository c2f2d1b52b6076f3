// Where a run stands: the scheduling state of each node, the result of each
// decided incoming edge, and the run's phase (between supersteps, inside an
// open one with its outstanding effects and decision record, or finished).
// The decision record of a superstep and its fold records live here too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/json.h"
#include "run-core/journal.h"
#include "run-core/outcome.h"

namespace ombry_run {

using ombry_core::Json;

// Ordered: unfinished 0..3, finished 4..6, in flight 2..3.
enum class NodeState : std::uint8_t {
  Waiting,
  Ready,
  Dispatched,
  AwaitingClient,
  DoneOk,
  DoneFailed,
  Dead
};
enum class EdgeRes : std::uint8_t { Fired, Dead };

inline bool is_finished(NodeState s) { return s >= NodeState::DoneOk; }
inline bool is_in_flight(NodeState s) {
  return s == NodeState::Dispatched || s == NodeState::AwaitingClient;
}

Json node_state_to_json(NodeState state);
ombry::Result<NodeState, std::string> node_state_from_json(const Json& value);
Json edge_res_to_json(EdgeRes res);
ombry::Result<EdgeRes, std::string> edge_res_from_json(const Json& value);

struct FoldRecord {
  std::string kind = "decide";
  std::uint32_t v = 1;
  std::string node;
  std::string task_path;
  std::uint32_t attempt = 0;
  std::uint32_t seq = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::vector<std::uint64_t> kept;
  std::vector<std::uint64_t> truncated;
  std::vector<std::uint64_t> dropped;
  bool applied = false;
  std::optional<std::string> reason;
  std::optional<Json> provenance;

  Json to_json() const;
  static ombry::Result<FoldRecord, std::string> from_json(const Json& value);
  bool operator==(const FoldRecord&) const = default;
};

struct DecisionRecord {
  std::uint64_t superstep = 0;
  std::vector<EdgeResult> edges;
  std::uint64_t clock_open_ms = 0;
  std::uint64_t clock_close_ms = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> dispatched;
  std::vector<std::pair<std::string, std::uint64_t>> spawns;
  std::vector<std::pair<std::string, std::uint32_t>> task_dispatched;
  std::optional<std::uint64_t> resumed_at;
  std::vector<FoldRecord> folds;

  Json to_json() const;
  static ombry::Result<DecisionRecord, std::string> from_json(const Json& value);
  bool operator==(const DecisionRecord&) const = default;
};

struct Phase {
  enum class Kind : std::uint8_t { Idle, Open, Finished };
  Kind kind = Kind::Idle;
  // Open only.
  std::set<JournalKey> outstanding;
  std::map<std::uint64_t, Json> results;
  std::map<std::string, Json> send_results;
  DecisionRecord record;
  // Finished only.
  RunOutcome outcome;

  Json to_json() const;
  static ombry::Result<Phase, std::string> from_json(const Json& value);
  bool operator==(const Phase&) const = default;
};

}  // namespace ombry_run
