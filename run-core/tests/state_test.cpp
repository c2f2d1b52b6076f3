#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/json.h"
#include "run-core/cond.h"
#include "run-core/state.h"

namespace ombry_run {
namespace {

using ombry_core::json_text;
using ombry_core::types::Workflow;
using ombry_core::types::WorkflowEdge;

PlanGraph plan(std::vector<std::string> nodes, std::vector<WorkflowEdge> edges) {
  Workflow w(std::move(nodes));
  w.edges = std::move(edges);
  auto built = PlanGraph::build(w);
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

const char kNewTwoNodes[] =
    R"({"abstract_flows":{},"announced_asks":[],"attempt":[0,0],"attempt_base":[0,0],"cancel":null,)"
    R"("clock_ms":0,"context":{},"edge_fired":[0],"elapsed_ms":0,"exhausted":null,"failed":null,)"
    R"("in_res":[{},{}],"node_gen":[0,0],"node_state":["Waiting","Waiting"],"paused_at":null,)"
    R"("pending_asks":{},"phase":"Idle","run_id":"r1","spent":{"input_tokens":0,"journal_grains":0,)"
    R"("output_tokens":0,"storage_bytes":0,"supersteps":0,"usd_micros":0,"wall_ms":0},"superstep":0,)"
    R"("wall_open":null})";

// A state with every member away from its default, so every writer and
// reader branch is crossed.
SchedulerState busy_state() {
  SchedulerState s = SchedulerState::create(
      "run-9", plan({"a", "b", "c"}, {{"a", "b", {}, {}}, {"a", "c", {}, {}}, {"b", "c", {}, {}}}));
  s.superstep = 18446744073709551615ull;
  JournalKey key{"run-9", "", "b", 2, 0, EffectKind::Tool};
  s.phase.kind = Phase::Kind::Open;
  s.phase.outstanding = {key, JournalKey{"run-9", "/0000", "c", 1, 3, EffectKind::Llm}};
  s.phase.results = {{2, Json::parse(R"({"x":1.5})")}, {10, Json()}};
  s.phase.send_results = {{"/0000", Json("done")}};
  s.phase.record.superstep = 4;
  s.phase.record.edges = {{0, 0, EdgeOutcome::Fired}, {2, 1, EdgeOutcome::DeadPath}};
  s.phase.record.dispatched = {{1, 2}};
  s.phase.record.spawns = {{"/0000", 2}};
  s.phase.record.task_dispatched = {{"/0000", 1}};
  s.phase.record.resumed_at = 77;
  FoldRecord fold;
  fold.node = "c";
  fold.task_path = "/0000";
  fold.kept = {1};
  fold.dropped = {2, 3};
  fold.applied = true;
  fold.provenance = Json::parse(R"({"provider":"p"})");
  s.phase.record.folds = {fold};
  s.node_gen = {0, 1, 4294967295u};
  s.node_state = {NodeState::DoneOk, NodeState::AwaitingClient, NodeState::Dispatched};
  s.in_res[2] = {{1, EdgeRes::Fired}, {2, EdgeRes::Dead}};
  s.edge_fired = {1, 1, 0};
  s.attempt = {1, 2, 1};
  s.attempt_base = {0, 1, 0};
  s.context = Json::parse(R"({"$inbox":[1],"k":[true,null,-3,"é"]})");
  s.spent = Spent{1, 2, 3, 4, 5, 6, 7, 8};
  s.elapsed_ms = 9;
  s.clock_ms = 10;
  s.wall_open = 11;
  s.paused_at = 12;
  Ask ask{key.tool_call_id(), "b", "pay", Json::parse(R"({"amount":5})"), -5, true};
  s.pending_asks[ask.tool_call_id] = PendingAsk{key, 1, ask};
  AbstractFlow flow;
  flow.messages = {Json::parse(R"({"role":"user","content":"go"})")};
  flow.next_effect_seq = 11;
  flow.pending_tools[10] = PendingToolCall{"call_10", "search", Json::parse(R"({"q":"x"})")};
  flow.pending_tools[2] = PendingToolCall{"call_2", "search", Json()};
  flow.round_results[3] = Json::parse(R"({"role":"tool"})");
  flow.need = FlowNeed{FlowNeed::Kind::Tools, {PendingToolCall{"c", "t", Json::object()}}};
  flow.unknown_strikes = 1;
  flow.last_prompt_tokens = 900;
  flow.folding = FoldInFlight{1, 5, 7};
  flow.fold_forced = true;
  flow.folds = 2;
  flow.deciding = DecideInFlight{DecideInFlight::Kind::Fold, 1, 9, 4};
  flow.decide_fold_tried = true;
  flow.offer = Json::parse(R"({"tools":["search"]})");
  s.abstract_flows["2@/0000"] = flow;
  s.abstract_flows["10"] = AbstractFlow{};
  s.send_tasks["/0000"] = SendTask{2, Json::parse(R"({"q":"x"})"), 1, SendTaskState::Running};
  s.spawn_counter[""] = 1;
  s.announced_asks = {ask.tool_call_id};
  s.inbox = {Json("late"), Json()};
  s.inputs_seen = 3;
  s.cancel = std::make_pair(std::string("ops"), std::string("enough"));
  s.exhausted = BudgetAxis::ToolCalls;
  s.failed = std::make_pair(std::uint64_t{1}, std::string("ExecutorError: boom"));
  s.folds = 4294967295u;
  return s;
}

TEST(SchedulerStateJson, NewRunIsExact) {
  auto s = SchedulerState::create("r1", plan({"a", "b"}, {{"a", "b", {}, {}}}));
  EXPECT_EQ(json_text(s.to_json()), kNewTwoNodes);
  EXPECT_EQ(s.to_json().size(), 21u);
  auto one = SchedulerState::create("r1", plan({"a"}, {}));
  std::string text = json_text(one.to_json());
  EXPECT_NE(text.find(R"("edge_fired":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("node_state":["Waiting"])"), std::string::npos);
}

TEST(SchedulerStateJson, RoundTripIsByteExact) {
  for (const SchedulerState& s :
       {SchedulerState::create("r1", plan({"a", "b"}, {{"a", "b", {}, {}}})), busy_state()}) {
    std::string text = json_text(s.to_json());
    auto back = SchedulerState::from_json(Json::parse(text));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(json_text(back->to_json()), text);
  }
  std::string busy = json_text(busy_state().to_json());
  // Decimal keys stand in text order; floats keep their form.
  EXPECT_NE(busy.find(R"("results":{"10":null,"2":{"x":1.5}})"), std::string::npos) << busy;
  EXPECT_NE(busy.find(R"("pending_tools":{"10":)"), std::string::npos);
  EXPECT_NE(busy.find(R"("abstract_flows":{"10":{)"), std::string::npos);
  EXPECT_NE(busy.find(R"("failed":[1,"ExecutorError: boom"])"), std::string::npos);
  EXPECT_NE(busy.find(R"("superstep":18446744073709551615)"), std::string::npos);
  EXPECT_NE(
      busy.find(R"("spent":{"input_tokens":2,"journal_grains":7,"output_tokens":3,)"
                R"("storage_bytes":6,"supersteps":1,"tool_calls":8,"usd_micros":4,"wall_ms":5})"),
      std::string::npos);
}

TEST(SchedulerStateJson, NumbersKeepTheirKindThroughACheckpoint) {
  // Conditions tell 1 from 1.0 and a negative integer from a non-negative
  // one, so a checkpoint must give every number back in the kind it had.
  Json v = Json::parse(kNewTwoNodes);
  v["context"] =
      Json::parse(R"({"big":18446744073709551615,"f":[1.0,100.0,0.1,-0.0,1.5e300,1e-6],"i":1,)"
                  R"("low":-9223372036854775808,"z":0})");
  auto first = SchedulerState::from_json(v);
  ASSERT_TRUE(first.ok()) << first.error();
  std::string text = json_text(first->to_json());
  auto second = SchedulerState::from_json(Json::parse(text));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(json_text(second->to_json()), text);
  const Json& ctx = second->context;
  EXPECT_TRUE(ctx["big"].is_number_unsigned());
  EXPECT_EQ(ctx["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(ctx["low"].is_number_integer() && !ctx["low"].is_number_unsigned());
  EXPECT_EQ(ctx["low"].get<std::int64_t>(), INT64_MIN);
  for (const auto& f : ctx["f"]) EXPECT_TRUE(f.is_number_float()) << f;
  EXPECT_TRUE(std::signbit(ctx["f"][3].get<double>()));
  EXPECT_EQ(ctx["f"][2].get<double>(), 0.1);
  EXPECT_EQ(ctx["f"][4].get<double>(), 1.5e300);
  struct Case {
    const char* cond;
    bool result;
  };
  const Case cases[] = {{"i == 1", true},
                        {"i == 1.0", false},
                        {"f exists", true},
                        {"z", false},
                        {"big == 18446744073709551615", true},
                        {"low == -9223372036854775808", true}};
  for (const auto& c : cases) {
    auto cond = cond::parse(c.cond);
    ASSERT_TRUE(cond.ok()) << c.cond;
    EXPECT_EQ(cond::eval(*cond, ctx), c.result) << c.cond;
  }
}

TEST(SchedulerStateJson, ArrayFormAndDefaults) {
  Json obj = Json::parse(kNewTwoNodes);
  const char* order[] = {
      "run_id",       "superstep",      "phase",      "node_gen",      "node_state",
      "in_res",       "edge_fired",     "attempt",    "attempt_base",  "context",
      "spent",        "elapsed_ms",     "clock_ms",   "wall_open",     "paused_at",
      "pending_asks", "abstract_flows", "send_tasks", "spawn_counter", "announced_asks",
      "inbox",        "inputs_seen",    "cancel",     "exhausted",     "failed"};
  Json arr = Json::array();
  for (const char* name : order) {
    if (std::string(name) == "send_tasks" || std::string(name) == "spawn_counter") {
      arr.push_back(Json::object());
    } else if (std::string(name) == "inbox") {
      arr.push_back(Json::array());
    } else if (std::string(name) == "inputs_seen") {
      arr.push_back(0);
    } else {
      arr.push_back(obj[name]);
    }
  }
  auto from25 = SchedulerState::from_json(arr);
  ASSERT_TRUE(from25.ok()) << from25.error();
  EXPECT_EQ(json_text(from25->to_json()), kNewTwoNodes);
  Json arr26 = arr;
  arr26.push_back(3);
  ASSERT_TRUE(SchedulerState::from_json(arr26).ok());
  EXPECT_EQ(SchedulerState::from_json(arr26)->folds, 3u);
  Json arr24 = arr;
  arr24.erase(arr24.size() - 1);
  EXPECT_EQ(SchedulerState::from_json(arr24).error(),
            "invalid length 24, expected struct SchedulerState with 26 elements");
  arr26.push_back(1);
  EXPECT_EQ(SchedulerState::from_json(arr26).error(),
            "invalid length 27, expected fewer elements in array");
}

TEST(SchedulerStateJson, ReaderCases) {
  auto with = [](const std::function<void(Json&)>& edit) {
    Json v = Json::parse(kNewTwoNodes);
    edit(v);
    return SchedulerState::from_json(v);
  };
  EXPECT_TRUE(with([](Json& v) { v["version"] = 3; }).ok());
  EXPECT_FALSE(with([](Json& v) { v.erase("wall_open"); })->wall_open.has_value());
  EXPECT_EQ(with([](Json& v) { v.erase("context"); }).error(), "missing field `context`");
  EXPECT_TRUE(with([](Json& v) { v["context"] = nullptr; })->context.is_null());
  EXPECT_EQ(with([](Json& v) {
              v.erase("run_id");
              v.erase("spent");
            }).error(),
            "missing field `run_id`");
  EXPECT_EQ(with([](Json& v) { v["superstep"] = -1; }).error(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(with([](Json& v) {
              v["attempt"] = Json::array({0, 4294967296ull});
            }).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(with([](Json& v) { v["superstep"] = 1.5; }).error(),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(with([](Json& v) { v["spent"].erase("wall_ms"); }).error(), "missing field `wall_ms`");
  EXPECT_EQ(with([](Json& v) { v["spent"] = 1; }).error(),
            "invalid type: integer `1`, expected struct Spent");
  EXPECT_EQ(with([](Json& v) { v["spent"]["tool_calls"] = 5; })->spent.tool_calls, 5u);
  EXPECT_EQ(SchedulerState::from_json(Json("x")).error(),
            "invalid type: string \"x\", expected struct SchedulerState");
  auto keys = with([](Json& v) { v["in_res"] = Json::parse(R"([{},{"10":"Dead","2":"Fired"}])"); });
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->in_res[1].begin()->first, 2u);
  EXPECT_EQ(json_text(keys->to_json()).find(R"({"10":"Dead","2":"Fired"})") != std::string::npos,
            true);
  for (const char* key : {"07", "-1", "1.0", "x", ""}) {
    auto bad = with([&](Json& v) {
      v["in_res"] = Json::array({Json::object(), Json::object({{key, "Fired"}})});
    });
    EXPECT_FALSE(bad.ok()) << key;
  }
  EXPECT_EQ(with([](Json& v) { v["in_res"] = Json::parse(R"([{},{"x":"Fired"}])"); }).error(),
            "invalid value: expected key to be a number in quotes");
}

TEST(SchedulerStateFit, ListsMustMatchThePlan) {
  PlanGraph g = plan({"a", "b"}, {{"a", "b", {}, {}}});
  auto s = SchedulerState::create("r", g);
  EXPECT_TRUE(s.fits(g));
  EXPECT_FALSE(s.fits(plan({"a"}, {})));
  auto wrong_edge = s;
  wrong_edge.in_res[0][0] = EdgeRes::Fired;  // edge 0 points at node 1
  EXPECT_FALSE(wrong_edge.fits(g));
  auto attempts = s;
  attempts.attempt_base[1] = 1;
  EXPECT_FALSE(attempts.fits(g));
}

}  // namespace
}  // namespace ombry_run
