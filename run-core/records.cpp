#include "run-core/records.h"

#include <array>
#include <string_view>

#include "run-core/json_read.h"

namespace ombry_run {

namespace {

const RecordShape kAskShape{
    "Ask",
    {"tool_call_id", "node", "tool_name", "input", "expires_at_sec", "approval"},
    {true, true, true, true, false, true},
    6};
const RecordShape kToolCallShape{
    "PendingToolCall", {"model_call_id", "tool_name", "arguments"}, {true, true, true}, 3};
const RecordShape kPendingAskShape{"PendingAsk", {"key", "node_idx", "ask"}, {true, true, true}, 3};
const RecordShape kFoldShape{"FoldInFlight", {"from", "to", "effect_seq"}, {true, true, true}, 3};
const RecordShape kDecideFoldShape{"Fold", {"from", "to", "effect_seq"}, {true, true, true}, 3};
const RecordShape kDecideOfferShape{"Offer", {"effect_seq"}, {true}, 1};
const RecordShape kFlowShape{
    "AbstractFlow",
    {"messages", "next_effect_seq", "pending_tools", "round_results", "need", "unknown_strikes",
     "last_prompt_tokens", "folding", "fold_forced", "folds", "deciding", "decide_fold_tried",
     "offer"},
    {true, true, true, true, false, true, false, false, false, false, false, false, false},
    6};
const RecordShape kSendTaskShape{
    "SendTask", {"node_idx", "input", "attempt", "state"}, {true, true, true, true}, 4};

constexpr std::array<std::string_view, 3> kTaskStates = {"Queued", "Running", "Done"};

ombry::Result<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return ombry::err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

ombry::Result<std::int64_t, std::string> read_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return ombry::err("invalid value: " + ombry_core::describe_json(value) + ", expected i64");
  }
  return ombry::err(invalid_type(value, "i64"));
}

template <typename T>
ombry::Result<std::map<std::string, T>, std::string> read_text_map(const Json& value) {
  if (!value.is_object()) return ombry::err(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    T record = TRY(T::from_json(it.value()));
    out.emplace(it.key(), std::move(record));
  }
  return out;
}

Json tool_calls_to_json(const std::vector<PendingToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) out.push_back(call.to_json());
  return out;
}

ombry::Result<std::vector<PendingToolCall>, std::string> tool_calls_from_json(const Json& value) {
  if (!value.is_array()) return ombry::err(invalid_type(value, "a sequence"));
  std::vector<PendingToolCall> out;
  for (const auto& entry : value) out.push_back(TRY(PendingToolCall::from_json(entry)));
  return out;
}

}  // namespace

Json Ask::to_json() const {
  Json out = Json::object();
  out["tool_call_id"] = tool_call_id;
  out["node"] = node;
  out["tool_name"] = tool_name;
  out["input"] = input;
  out["expires_at_sec"] = expires_at_sec ? Json(*expires_at_sec) : Json();
  out["approval"] = approval;
  return out;
}

ombry::Result<Ask, std::string> Ask::from_json(const Json& value) {
  Ask ask;
  TRY(read_record(value, kAskShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    switch (i) {
                      case 0:
                        ask.tool_call_id = TRY(read_string(v));
                        break;
                      case 1:
                        ask.node = TRY(read_string(v));
                        break;
                      case 2:
                        ask.tool_name = TRY(read_string(v));
                        break;
                      case 3:
                        ask.input = v;
                        break;
                      case 4:
                        if (v.is_null()) {
                          ask.expires_at_sec.reset();
                        } else {
                          ask.expires_at_sec = TRY(read_i64(v));
                        }
                        break;
                      default:
                        ask.approval = TRY(read_bool(v));
                        break;
                    }
                    return {};
                  }));
  return ask;
}

Json asks_to_json(const std::vector<Ask>& asks) {
  Json out = Json::array();
  for (const auto& ask : asks) out.push_back(ask.to_json());
  return out;
}

Json PendingToolCall::to_json() const {
  Json out = Json::object();
  out["model_call_id"] = model_call_id;
  out["tool_name"] = tool_name;
  out["arguments"] = arguments;
  return out;
}

ombry::Result<PendingToolCall, std::string> PendingToolCall::from_json(const Json& value) {
  PendingToolCall call;
  TRY(read_record(value, kToolCallShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    if (i == 0) call.model_call_id = TRY(read_string(v));
                    if (i == 1) call.tool_name = TRY(read_string(v));
                    if (i == 2) call.arguments = v;
                    return {};
                  }));
  return call;
}

Json pending_tools_to_json(const PendingTools& tools) {
  Json out = Json::object();
  for (const auto& [seq, call] : tools) out[std::to_string(seq)] = call.to_json();
  return out;
}

ombry::Result<PendingTools, std::string> pending_tools_from_json(const Json& value) {
  if (!value.is_object()) return ombry::err(invalid_type(value, "a map"));
  PendingTools out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::uint64_t seq = TRY(read_index_key(it.key(), UINT32_MAX, "u32"));
    out[static_cast<std::uint32_t>(seq)] = TRY(PendingToolCall::from_json(it.value()));
  }
  return out;
}

Json PendingAsk::to_json() const {
  Json out = Json::object();
  out["key"] = key.to_json();
  out["node_idx"] = node_idx;
  out["ask"] = ask.to_json();
  return out;
}

ombry::Result<PendingAsk, std::string> PendingAsk::from_json(const Json& value) {
  PendingAsk pending;
  TRY(read_record(value, kPendingAskShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    if (i == 0) pending.key = TRY(JournalKey::from_json(v));
                    if (i == 1) pending.node_idx = TRY(read_u64(v));
                    if (i == 2) pending.ask = TRY(Ask::from_json(v));
                    return {};
                  }));
  return pending;
}

Json FoldInFlight::to_json() const {
  Json out = Json::object();
  out["from"] = from;
  out["to"] = to;
  out["effect_seq"] = effect_seq;
  return out;
}

ombry::Result<FoldInFlight, std::string> FoldInFlight::from_json(const Json& value) {
  FoldInFlight fold;
  TRY(read_record(value, kFoldShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    if (i == 0) fold.from = TRY(read_u64(v));
                    if (i == 1) fold.to = TRY(read_u64(v));
                    if (i == 2) fold.effect_seq = TRY(read_u32(v));
                    return {};
                  }));
  return fold;
}

Json DecideInFlight::to_json() const {
  Json fields = Json::object();
  if (kind == Kind::Fold) {
    fields["from"] = from;
    fields["to"] = to;
  }
  fields["effect_seq"] = effect_seq;
  Json out = Json::object();
  out[kind == Kind::Fold ? "Fold" : "Offer"] = std::move(fields);
  return out;
}

ombry::Result<DecideInFlight, std::string> DecideInFlight::from_json(const Json& value) {
  if (!value.is_object()) return ombry::err(invalid_type(value, "string or map"));
  if (value.size() != 1)
    return ombry::err("invalid value: " + ombry_core::describe_json(value) +
                      ", expected map with a single key");
  const std::string& name = value.begin().key();
  const Json& body = value.begin().value();
  DecideInFlight decide;
  if (name == "Fold") {
    decide.kind = Kind::Fold;
  } else if (name == "Offer") {
    decide.kind = Kind::Offer;
  } else {
    return ombry::err("unknown variant `" + name + "`, expected `Fold` or `Offer`");
  }
  // Both variants carry named fields: only the object form is taken.
  if (!body.is_object()) return ombry::err(invalid_type(body, "struct variant"));
  const RecordShape& shape = decide.kind == Kind::Fold ? kDecideFoldShape : kDecideOfferShape;
  TRY(read_record(body, shape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    if (decide.kind == Kind::Offer || i == 2) {
                      decide.effect_seq = TRY(read_u32(v));
                    } else if (i == 0) {
                      decide.from = TRY(read_u64(v));
                    } else {
                      decide.to = TRY(read_u64(v));
                    }
                    return {};
                  }));
  return decide;
}

Json FlowNeed::to_json() const {
  if (kind == Kind::NextTurn) return Json("NextTurn");
  Json out = Json::object();
  out["Tools"] = tool_calls_to_json(calls);
  return out;
}

ombry::Result<FlowNeed, std::string> FlowNeed::from_json(const Json& value) {
  FlowNeed need;
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "NextTurn") return need;
    if (name == "Tools") return ombry::err(invalid_type(value, "newtype variant"));
    return ombry::err("unknown variant `" + name + "`, expected `NextTurn` or `Tools`");
  }
  if (!value.is_object()) return ombry::err(invalid_type(value, "string or map"));
  if (value.size() != 1)
    return ombry::err("invalid value: " + ombry_core::describe_json(value) +
                      ", expected map with a single key");
  const std::string& name = value.begin().key();
  const Json& body = value.begin().value();
  if (name == "NextTurn") {
    if (!body.is_null()) return ombry::err(invalid_type(body, "unit variant"));
    return need;
  }
  if (name != "Tools")
    return ombry::err("unknown variant `" + name + "`, expected `NextTurn` or `Tools`");
  need.kind = Kind::Tools;
  need.calls = TRY(tool_calls_from_json(body));
  return need;
}

Json AbstractFlow::to_json() const {
  Json out = Json::object();
  out["messages"] = Json(messages);
  out["next_effect_seq"] = next_effect_seq;
  out["pending_tools"] = pending_tools_to_json(pending_tools);
  Json results = Json::object();
  for (const auto& [seq, message] : round_results) results[std::to_string(seq)] = message;
  out["round_results"] = std::move(results);
  out["need"] = need ? need->to_json() : Json();
  out["unknown_strikes"] = unknown_strikes;
  if (last_prompt_tokens != 0) out["last_prompt_tokens"] = last_prompt_tokens;
  if (folding) out["folding"] = folding->to_json();
  if (fold_forced) out["fold_forced"] = true;
  if (folds != 0) out["folds"] = folds;
  if (deciding) out["deciding"] = deciding->to_json();
  if (decide_fold_tried) out["decide_fold_tried"] = true;
  if (offer) out["offer"] = *offer;
  return out;
}

ombry::Result<AbstractFlow, std::string> AbstractFlow::from_json(const Json& value) {
  AbstractFlow flow;
  TRY(read_record(value, kFlowShape,
                  [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
                    switch (i) {
                      case 0:
                        if (!v.is_array()) return ombry::err(invalid_type(v, "a sequence"));
                        flow.messages.assign(v.begin(), v.end());
                        break;
                      case 1:
                        flow.next_effect_seq = TRY(read_u32(v));
                        break;
                      case 2:
                        flow.pending_tools = TRY(pending_tools_from_json(v));
                        break;
                      case 3: {
                        if (!v.is_object()) return ombry::err(invalid_type(v, "a map"));
                        flow.round_results.clear();
                        for (auto it = v.begin(); it != v.end(); ++it) {
                          std::uint64_t seq = TRY(read_index_key(it.key(), UINT32_MAX, "u32"));
                          flow.round_results[static_cast<std::uint32_t>(seq)] = it.value();
                        }
                        break;
                      }
                      case 4:
                        if (v.is_null()) {
                          flow.need.reset();
                        } else {
                          flow.need = TRY(FlowNeed::from_json(v));
                        }
                        break;
                      case 5:
                        flow.unknown_strikes = TRY(read_u32(v));
                        break;
                      case 6:
                        flow.last_prompt_tokens = TRY(read_u64(v));
                        break;
                      case 7:
                        if (v.is_null()) {
                          flow.folding.reset();
                        } else {
                          flow.folding = TRY(FoldInFlight::from_json(v));
                        }
                        break;
                      case 8:
                        flow.fold_forced = TRY(read_bool(v));
                        break;
                      case 9:
                        flow.folds = TRY(read_u32(v));
                        break;
                      case 10:
                        if (v.is_null()) {
                          flow.deciding.reset();
                        } else {
                          flow.deciding = TRY(DecideInFlight::from_json(v));
                        }
                        break;
                      case 11:
                        flow.decide_fold_tried = TRY(read_bool(v));
                        break;
                      default:
                        if (v.is_null()) {
                          flow.offer.reset();
                        } else {
                          flow.offer = v;
                        }
                        break;
                    }
                    return {};
                  }));
  return flow;
}

Json SendTask::to_json() const {
  Json out = Json::object();
  out["node_idx"] = node_idx;
  out["input"] = input;
  out["attempt"] = attempt;
  out["state"] = std::string(kTaskStates[static_cast<std::size_t>(state)]);
  return out;
}

ombry::Result<SendTask, std::string> SendTask::from_json(const Json& value) {
  SendTask task;
  TRY(read_record(
      value, kSendTaskShape, [&](std::size_t i, const Json& v) -> ombry::Result<void, std::string> {
        if (i == 0) task.node_idx = TRY(read_u64(v));
        if (i == 1) task.input = v;
        if (i == 2) task.attempt = TRY(read_u32(v));
        if (i == 3) {
          std::size_t s = TRY(read_unit_variant(v, {kTaskStates.begin(), kTaskStates.end()},
                                                "one of `Queued`, `Running`, `Done`"));
          task.state = static_cast<SendTaskState>(s);
        }
        return {};
      }));
  return task;
}

ombry::Result<std::map<std::string, PendingAsk>, std::string> pending_asks_from_json(
    const Json& value) {
  return read_text_map<PendingAsk>(value);
}

ombry::Result<std::map<std::string, AbstractFlow>, std::string> abstract_flows_from_json(
    const Json& value) {
  return read_text_map<AbstractFlow>(value);
}

ombry::Result<std::map<std::string, SendTask>, std::string> send_tasks_from_json(
    const Json& value) {
  return read_text_map<SendTask>(value);
}

}  // namespace ombry_run
