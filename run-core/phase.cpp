#include "run-core/phase.h"

#include <array>
#include <string_view>

#include "run-core/json_read.h"

namespace ombry_run {

namespace {

constexpr std::array<std::string_view, 7> kNodeStates = {
    "Waiting", "Ready", "Dispatched", "AwaitingClient", "DoneOk", "DoneFailed", "Dead"};
constexpr std::array<std::string_view, 2> kEdgeRes = {"Fired", "Dead"};

const RecordShape kFoldRecordShape{
    "FoldRecord",
    {"kind", "v", "node", "task_path", "attempt", "seq", "from", "to", "kept", "truncated",
     "dropped", "applied", "reason", "provenance"},
    {true, true, true, false, true, true, true, true, true, true, true, true, false, false},
    12};
const RecordShape kDecisionShape{"DecisionRecord",
                                 {"superstep", "edges", "clock_open_ms", "clock_close_ms",
                                  "dispatched", "spawns", "task_dispatched", "resumed_at", "folds"},
                                 {true, true, true, true, true, false, false, false, false},
                                 5};
const RecordShape kOpenShape{
    "Open", {"outstanding", "results", "send_results", "record"}, {true, true, false, true}, 4};

ombry::Result<std::vector<std::uint64_t>, std::string> read_u64_list(const Json& value) {
  if (!value.is_array()) return ombry::err(invalid_type(value, "a sequence"));
  std::vector<std::uint64_t> out;
  for (const auto& v : value) out.push_back(TRY(read_u64(v)));
  return out;
}

Json pairs_to_json(const auto& pairs) {
  Json out = Json::array();
  for (const auto& [a, b] : pairs) out.push_back(Json::array({a, b}));
  return out;
}

}  // namespace

Json node_state_to_json(NodeState state) {
  return Json(std::string(kNodeStates[static_cast<std::size_t>(state)]));
}

ombry::Result<NodeState, std::string> node_state_from_json(const Json& value) {
  std::size_t i = TRY(read_unit_variant(
      value, {kNodeStates.begin(), kNodeStates.end()},
      "one of `Waiting`, `Ready`, `Dispatched`, `AwaitingClient`, `DoneOk`, `DoneFailed`, `Dead`"));
  return static_cast<NodeState>(i);
}

Json edge_res_to_json(EdgeRes res) {
  return Json(std::string(kEdgeRes[static_cast<std::size_t>(res)]));
}

ombry::Result<EdgeRes, std::string> edge_res_from_json(const Json& value) {
  std::size_t i =
      TRY(read_unit_variant(value, {kEdgeRes.begin(), kEdgeRes.end()}, "`Fired` or `Dead`"));
  return static_cast<EdgeRes>(i);
}

Json FoldRecord::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["v"] = v;
  out["node"] = node;
  if (!task_path.empty()) out["task_path"] = task_path;
  out["attempt"] = attempt;
  out["seq"] = seq;
  out["from"] = from;
  out["to"] = to;
  out["kept"] = Json(kept);
  out["truncated"] = Json(truncated);
  out["dropped"] = Json(dropped);
  out["applied"] = applied;
  if (reason) out["reason"] = *reason;
  if (provenance) out["provenance"] = *provenance;
  return out;
}

ombry::Result<FoldRecord, std::string> FoldRecord::from_json(const Json& value) {
  FoldRecord r;
  r.kind.clear();
  TRY(read_record(value, kFoldRecordShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    switch (i) {
                      case 0:
                        r.kind = TRY(read_string(v));
                        break;
                      case 1:
                        r.v = TRY(read_u32(v));
                        break;
                      case 2:
                        r.node = TRY(read_string(v));
                        break;
                      case 3:
                        r.task_path = TRY(read_string(v));
                        break;
                      case 4:
                        r.attempt = TRY(read_u32(v));
                        break;
                      case 5:
                        r.seq = TRY(read_u32(v));
                        break;
                      case 6:
                        r.from = TRY(read_u64(v));
                        break;
                      case 7:
                        r.to = TRY(read_u64(v));
                        break;
                      case 8:
                        r.kept = TRY(read_u64_list(v));
                        break;
                      case 9:
                        r.truncated = TRY(read_u64_list(v));
                        break;
                      case 10:
                        r.dropped = TRY(read_u64_list(v));
                        break;
                      case 11:
                        if (!v.is_boolean()) return ombry::err(invalid_type(v, "a boolean"));
                        r.applied = v.get<bool>();
                        break;
                      case 12:
                        if (v.is_null()) {
                          r.reason.reset();
                        } else {
                          r.reason = TRY(read_string(v));
                        }
                        break;
                      default:
                        if (v.is_null()) {
                          r.provenance.reset();
                        } else {
                          r.provenance = v;
                        }
                        break;
                    }
                    return {};
                  }));
  return r;
}

Json DecisionRecord::to_json() const {
  Json out = Json::object();
  out["superstep"] = superstep;
  out["edges"] = edge_results_to_json(edges);
  out["clock_open_ms"] = clock_open_ms;
  out["clock_close_ms"] = clock_close_ms;
  out["dispatched"] = pairs_to_json(dispatched);
  if (!spawns.empty()) out["spawns"] = pairs_to_json(spawns);
  if (!task_dispatched.empty()) out["task_dispatched"] = pairs_to_json(task_dispatched);
  if (resumed_at) out["resumed_at"] = *resumed_at;
  if (!folds.empty()) {
    Json list = Json::array();
    for (const auto& f : folds) list.push_back(f.to_json());
    out["folds"] = std::move(list);
  }
  return out;
}

ombry::Result<DecisionRecord, std::string> DecisionRecord::from_json(const Json& value) {
  DecisionRecord r;
  TRY(read_record(value, kDecisionShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    switch (i) {
                      case 0:
                        r.superstep = TRY(read_u64(v));
                        break;
                      case 1:
                        r.edges = TRY(edge_results_from_json(v));
                        break;
                      case 2:
                        r.clock_open_ms = TRY(read_u64(v));
                        break;
                      case 3:
                        r.clock_close_ms = TRY(read_u64(v));
                        break;
                      case 4:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        for (const auto& p : v) {
                          TRY(expect_tuple(p, 2));
                          std::uint64_t node = TRY(read_u64(p[0]));
                          std::uint32_t attempt = TRY(read_u32(p[1]));
                          r.dispatched.emplace_back(node, attempt);
                        }
                        break;
                      case 5:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        for (const auto& p : v) {
                          TRY(expect_tuple(p, 2));
                          std::string path = TRY(read_string(p[0]));
                          std::uint64_t node = TRY(read_u64(p[1]));
                          r.spawns.emplace_back(std::move(path), node);
                        }
                        break;
                      case 6:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        for (const auto& p : v) {
                          TRY(expect_tuple(p, 2));
                          std::string path = TRY(read_string(p[0]));
                          std::uint32_t attempt = TRY(read_u32(p[1]));
                          r.task_dispatched.emplace_back(std::move(path), attempt);
                        }
                        break;
                      case 7:
                        if (v.is_null()) {
                          r.resumed_at.reset();
                        } else {
                          r.resumed_at = TRY(read_u64(v));
                        }
                        break;
                      default:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        for (const auto& f : v) r.folds.push_back(TRY(FoldRecord::from_json(f)));
                        break;
                    }
                    return {};
                  }));
  return r;
}

Json Phase::to_json() const {
  switch (kind) {
    case Kind::Idle:
      return Json("Idle");
    case Kind::Finished: {
      Json out = Json::object();
      out["Finished"] = outcome.to_json();
      return out;
    }
    case Kind::Open:
      break;
  }
  Json open = Json::object();
  Json keys = Json::array();
  for (const auto& key : outstanding) keys.push_back(key.to_json());
  open["outstanding"] = std::move(keys);
  Json res = Json::object();
  for (const auto& [node, output] : results) res[std::to_string(node)] = output;
  open["results"] = std::move(res);
  if (!send_results.empty()) open["send_results"] = Json(send_results);
  open["record"] = record.to_json();
  Json out = Json::object();
  out["Open"] = std::move(open);
  return out;
}

ombry::Result<Phase, std::string> Phase::from_json(const Json& value) {
  Phase phase;
  const std::string* name = nullptr;
  const Json* body = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object()) {
    if (value.size() != 1)
      return ombry::err("invalid value: " + ombry_core::describe_json(value) +
                        ", expected map with a single key");
    name = &value.begin().key();
    body = &value.begin().value();
  } else {
    return ombry::err(invalid_type(value, "string or map"));
  }
  if (*name == "Idle") {
    if (body != nullptr && !body->is_null()) return ombry::err(invalid_type(*body, "unit"));
    return phase;
  }
  if (*name == "Finished") {
    if (body == nullptr) return ombry::err(invalid_type(value, "newtype variant"));
    phase.kind = Kind::Finished;
    phase.outcome = TRY(RunOutcome::from_json(*body));
    return phase;
  }
  if (*name != "Open")
    return ombry::err("unknown variant `" + *name +
                      "`, expected one of `Idle`, `Open`, `Finished`");
  if (body == nullptr || !body->is_object())
    return ombry::err(invalid_type(body == nullptr ? value : *body, "struct variant"));
  phase.kind = Kind::Open;
  TRY(read_record(*body, kOpenShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    switch (i) {
                      case 0:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        for (const auto& k : v)
                          phase.outstanding.insert(TRY(JournalKey::from_json(k)));
                        break;
                      case 1:
                        if (!v.is_object()) return ombry::err(invalid_type(v, "a map"));
                        for (auto it = v.begin(); it != v.end(); ++it) {
                          std::uint64_t node = TRY(read_index_key(it.key(), UINT64_MAX, "u64"));
                          phase.results[node] = it.value();
                        }
                        break;
                      case 2:
                        if (!v.is_object()) return ombry::err(invalid_type(v, "a map"));
                        for (auto it = v.begin(); it != v.end(); ++it)
                          phase.send_results[it.key()] = it.value();
                        break;
                      default:
                        phase.record = TRY(DecisionRecord::from_json(v));
                        break;
                    }
                    return {};
                  }));
  return phase;
}

}  // namespace ombry_run
