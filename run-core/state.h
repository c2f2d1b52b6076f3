// SchedulerState: the whole changing state of one run's scheduler. The
// engine keeps nothing elsewhere; after each superstep the state is stored
// as its JSON form, so equal states give identical JSON (members in key
// order, defaults left out as listed) and reading it back gives the state.
// Per-node lists hold one entry per plan node, per-edge lists one per edge.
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
#include "run-core/errors.h"
#include "run-core/phase.h"
#include "run-core/plan.h"
#include "run-core/records.h"

namespace ombry_run {

using ombry_core::Json;

struct Spent {
  std::uint64_t supersteps = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t usd_micros = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t journal_grains = 0;
  std::uint64_t tool_calls = 0;

  Json to_json() const;
  static ombry::Result<Spent, std::string> from_json(const Json& value);
  bool operator==(const Spent&) const = default;
};

struct SchedulerState {
  std::string run_id;
  std::uint64_t superstep = 0;
  Phase phase;
  std::vector<std::uint32_t> node_gen;
  std::vector<NodeState> node_state;
  std::vector<std::map<std::uint64_t, EdgeRes>> in_res;
  std::vector<std::uint32_t> edge_fired;
  std::vector<std::uint32_t> attempt;
  std::vector<std::uint32_t> attempt_base;
  Json context = Json::object();
  Spent spent;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t clock_ms = 0;
  std::optional<std::uint64_t> wall_open;
  std::optional<std::uint64_t> paused_at;
  std::map<std::string, PendingAsk> pending_asks;
  std::map<std::string, AbstractFlow> abstract_flows;
  std::map<std::string, SendTask> send_tasks;
  std::map<std::string, std::uint32_t> spawn_counter;
  std::set<std::string> announced_asks;
  std::vector<Json> inbox;
  std::uint64_t inputs_seen = 0;
  std::optional<std::pair<std::string, std::string>> cancel;
  std::optional<BudgetAxis> exhausted;
  std::optional<std::pair<std::uint64_t, std::string>> failed;
  std::uint32_t folds = 0;

  // A new run: every node Waiting, every counter 0, phase Idle.
  static SchedulerState create(std::string run_id, const PlanGraph& plan);

  Json to_json() const;
  static ombry::Result<SchedulerState, std::string> from_json(const Json& value);

  // Whether the per-node and per-edge lists fit `plan`; a state read from a
  // checkpoint is checked before the engine indexes it by the plan.
  bool fits(const PlanGraph& plan) const;

  bool operator==(const SchedulerState&) const = default;
};

}  // namespace ombry_run
