#include "run-core/state.h"

#include "run-core/json_read.h"

namespace ombry_run {

namespace {

const RecordShape kSpentShape{"Spent",
                              {"supersteps", "input_tokens", "output_tokens", "usd_micros",
                               "wall_ms", "storage_bytes", "journal_grains", "tool_calls"},
                              {true, true, true, true, true, true, true, false},
                              7};

// Fields 17, 18, 20, 21 and 25 default; an array must reach field 24.
const RecordShape kStateShape{
    "SchedulerState",
    {"run_id",       "superstep",      "phase",      "node_gen",      "node_state",
     "in_res",       "edge_fired",     "attempt",    "attempt_base",  "context",
     "spent",        "elapsed_ms",     "clock_ms",   "wall_open",     "paused_at",
     "pending_asks", "abstract_flows", "send_tasks", "spawn_counter", "announced_asks",
     "inbox",        "inputs_seen",    "cancel",     "exhausted",     "failed",
     "folds"},
    {true,  true,  true, true, true,  true,  true, true,  true,  true,  true,  true,  true,
     false, false, true, true, false, false, true, false, false, false, false, false, false},
    25};

ombry::Result<std::vector<std::uint32_t>, std::string> read_u32_list(const Json& value) {
  if (!value.is_array()) return ombry::err(invalid_type(value, "a sequence"));
  std::vector<std::uint32_t> out;
  out.reserve(value.size());
  for (const auto& v : value) out.push_back(TRY(read_u32(v)));
  return out;
}

ombry::Result<std::optional<std::uint64_t>, std::string> read_opt_u64(const Json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  std::uint64_t v = TRY(read_u64(value));
  return std::optional<std::uint64_t>(v);
}

Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

}  // namespace

Json Spent::to_json() const {
  Json out = Json::object();
  out["supersteps"] = supersteps;
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["usd_micros"] = usd_micros;
  out["wall_ms"] = wall_ms;
  out["storage_bytes"] = storage_bytes;
  out["journal_grains"] = journal_grains;
  if (tool_calls != 0) out["tool_calls"] = tool_calls;
  return out;
}

ombry::Result<Spent, std::string> Spent::from_json(const Json& value) {
  Spent s;
  std::uint64_t* fields[] = {&s.supersteps, &s.input_tokens,  &s.output_tokens,  &s.usd_micros,
                             &s.wall_ms,    &s.storage_bytes, &s.journal_grains, &s.tool_calls};
  TRY(read_record(value, kSpentShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    *fields[i] = TRY(read_u64(v));
                    return {};
                  }));
  return s;
}

SchedulerState SchedulerState::create(std::string run_id, const PlanGraph& plan) {
  SchedulerState s;
  s.run_id = std::move(run_id);
  std::size_t n = plan.nodes.size();
  s.node_gen.assign(n, 0);
  s.node_state.assign(n, NodeState::Waiting);
  s.in_res.assign(n, {});
  s.edge_fired.assign(plan.edges.size(), 0);
  s.attempt.assign(n, 0);
  s.attempt_base.assign(n, 0);
  return s;
}

bool SchedulerState::fits(const PlanGraph& plan) const {
  std::size_t n = plan.nodes.size();
  if (node_gen.size() != n || node_state.size() != n || in_res.size() != n || attempt.size() != n ||
      attempt_base.size() != n || edge_fired.size() != plan.edges.size())
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (attempt[i] < attempt_base[i]) return false;
    for (const auto& [edge, res] : in_res[i]) {
      if (edge >= plan.edges.size() || plan.edges[edge].dst != i) return false;
    }
  }
  return true;
}

Json SchedulerState::to_json() const {
  Json out = Json::object();
  out["run_id"] = run_id;
  out["superstep"] = superstep;
  out["phase"] = phase.to_json();
  out["node_gen"] = Json(node_gen);
  Json states = Json::array();
  for (NodeState s : node_state) states.push_back(node_state_to_json(s));
  out["node_state"] = std::move(states);
  Json res = Json::array();
  for (const auto& map : in_res) {
    Json entry = Json::object();
    for (const auto& [edge, r] : map) entry[std::to_string(edge)] = edge_res_to_json(r);
    res.push_back(std::move(entry));
  }
  out["in_res"] = std::move(res);
  out["edge_fired"] = Json(edge_fired);
  out["attempt"] = Json(attempt);
  out["attempt_base"] = Json(attempt_base);
  out["context"] = context;
  out["spent"] = spent.to_json();
  out["elapsed_ms"] = elapsed_ms;
  out["clock_ms"] = clock_ms;
  out["wall_open"] = opt_u64(wall_open);
  out["paused_at"] = opt_u64(paused_at);
  out["pending_asks"] = record_map_to_json(pending_asks);
  out["abstract_flows"] = record_map_to_json(abstract_flows);
  if (!send_tasks.empty()) out["send_tasks"] = record_map_to_json(send_tasks);
  if (!spawn_counter.empty()) out["spawn_counter"] = Json(spawn_counter);
  out["announced_asks"] = Json(announced_asks);
  if (!inbox.empty()) out["inbox"] = Json(inbox);
  if (inputs_seen != 0) out["inputs_seen"] = inputs_seen;
  out["cancel"] = cancel ? Json::array({cancel->first, cancel->second}) : Json();
  out["exhausted"] = exhausted ? budget_axis_to_json(*exhausted) : Json();
  out["failed"] = failed ? Json::array({failed->first, failed->second}) : Json();
  if (folds != 0) out["folds"] = folds;
  return out;
}

ombry::Result<SchedulerState, std::string> SchedulerState::from_json(const Json& value) {
  SchedulerState s;
  TRY(read_record(value, kStateShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    switch (i) {
                      case 0:
                        s.run_id = TRY(read_string(v));
                        break;
                      case 1:
                        s.superstep = TRY(read_u64(v));
                        break;
                      case 2:
                        s.phase = TRY(Phase::from_json(v));
                        break;
                      case 3:
                        s.node_gen = TRY(read_u32_list(v));
                        break;
                      case 4:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        s.node_state.clear();
                        for (const auto& e : v)
                          s.node_state.push_back(TRY(node_state_from_json(e)));
                        break;
                      case 5:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        s.in_res.clear();
                        for (const auto& e : v) {
                          if (!e.is_object()) return ombry::err(invalid_type(e, "a map"));
                          std::map<std::uint64_t, EdgeRes> map;
                          for (auto it = e.begin(); it != e.end(); ++it) {
                            std::uint64_t edge = TRY(read_index_key(it.key(), UINT64_MAX, "u64"));
                            map[edge] = TRY(edge_res_from_json(it.value()));
                          }
                          s.in_res.push_back(std::move(map));
                        }
                        break;
                      case 6:
                        s.edge_fired = TRY(read_u32_list(v));
                        break;
                      case 7:
                        s.attempt = TRY(read_u32_list(v));
                        break;
                      case 8:
                        s.attempt_base = TRY(read_u32_list(v));
                        break;
                      case 9:
                        s.context = v;
                        break;
                      case 10:
                        s.spent = TRY(Spent::from_json(v));
                        break;
                      case 11:
                        s.elapsed_ms = TRY(read_u64(v));
                        break;
                      case 12:
                        s.clock_ms = TRY(read_u64(v));
                        break;
                      case 13:
                        s.wall_open = TRY(read_opt_u64(v));
                        break;
                      case 14:
                        s.paused_at = TRY(read_opt_u64(v));
                        break;
                      case 15:
                        s.pending_asks = TRY(pending_asks_from_json(v));
                        break;
                      case 16:
                        s.abstract_flows = TRY(abstract_flows_from_json(v));
                        break;
                      case 17:
                        s.send_tasks = TRY(send_tasks_from_json(v));
                        break;
                      case 18:
                        if (!v.is_object()) return ombry::err(invalid_type(v, "a map"));
                        s.spawn_counter.clear();
                        for (auto it = v.begin(); it != v.end(); ++it)
                          s.spawn_counter[it.key()] = TRY(read_u32(it.value()));
                        break;
                      case 19:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        s.announced_asks.clear();
                        for (const auto& e : v) s.announced_asks.insert(TRY(read_string(e)));
                        break;
                      case 20:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        s.inbox.assign(v.begin(), v.end());
                        break;
                      case 21:
                        s.inputs_seen = TRY(read_u64(v));
                        break;
                      case 22:
                        if (v.is_null()) {
                          s.cancel.reset();
                        } else {
                          TRY(expect_tuple(v, 2));
                          std::string by = TRY(read_string(v[0]));
                          std::string reason = TRY(read_string(v[1]));
                          s.cancel.emplace(std::move(by), std::move(reason));
                        }
                        break;
                      case 23:
                        s.exhausted = TRY(optional_axis_from_json(v));
                        break;
                      case 24:
                        if (v.is_null()) {
                          s.failed.reset();
                        } else {
                          TRY(expect_tuple(v, 2));
                          std::uint64_t node = TRY(read_u64(v[0]));
                          std::string detail = TRY(read_string(v[1]));
                          s.failed.emplace(node, std::move(detail));
                        }
                        break;
                      default:
                        s.folds = TRY(read_u32(v));
                        break;
                    }
                    return {};
                  }));
  return s;
}

}  // namespace ombry_run
