#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/json.h"
#include "run-core/step.h"
#include "run-core/tests/step_fixture.h"

namespace ombry_run {
namespace {

using namespace ombry_run::testing;
using ombry_core::json_text;
using ombry_core::types::Workflow;
using ombry_core::types::WorkflowEdge;

PlanGraph build(std::vector<std::string> nodes, std::vector<WorkflowEdge> edges,
                std::vector<std::pair<std::string, std::uint32_t>> retries = {}) {
  Workflow w(std::move(nodes));
  w.edges = std::move(edges);
  for (auto& [n, r] : retries) w.retries[n] = r;
  auto g = PlanGraph::build(w);
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().text());
  return std::move(g).value();
}

struct Round {
  std::vector<EventIn> events;
  std::vector<std::string> commands;
};

struct Scenario {
  const char* name;
  PlanGraph plan;
  std::vector<NodeExecutor> executors;
  std::array<std::optional<std::uint64_t>, kBudgetAxisCount> limits;
  std::vector<Round> rounds;
};

const char kRec1[] =
    R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"Fired"]],"superstep":1})";

NodeExecutor client() {
  NodeExecutor e;
  e.kind = NodeExecutor::Kind::Client;
  e.tool_name = "pay";
  e.approval = true;
  return e;
}

EventIn ask_result(const std::string& id, EffectOutcome o) {
  EventIn e;
  e.kind = EventIn::Kind::AskResult;
  e.ask = id;
  e.outcome = std::move(o);
  return e;
}

EventIn cancel(std::string by, std::string reason) {
  EventIn e;
  e.kind = EventIn::Kind::CancelRequest;
  e.by = std::move(by);
  e.reason = std::move(reason);
  return e;
}

std::string ask_id(const std::string& node, std::uint32_t attempt) {
  return JournalKey{"r", "", node, attempt, 0, EffectKind::Tool}.tool_call_id();
}

TEST(StepScenarios, EventByEvent) {
  auto ok = [](const char* json) { return EffectOutcome::ok(Json::parse(json), 10); };
  std::vector<Scenario> scenarios;
  scenarios.push_back(
      {"linear",
       build({"a", "b"}, {{"a", "b", {}, {}}}),
       {},
       {},
       {{{run_input(Json::parse(R"({"q":1})"))}, {"intent a#1", R"(dispatch a#1 {"q":1})"}},
        {{result("r", "a", 1, ok(R"({"x":1})"))},
         {std::string("checkpoint 1 ") + kRec1, "intent b#1", R"(dispatch b#1 {"q":1,"x":1})"}},
        {{result("r", "b", 1, ok("5"))},
         {R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[1,1]],"edges":[],"superstep":2})",
          "finish Completed"}}}});
  scenarios.push_back(
      {"fan-out and join",
       build({"a", "b", "c", "d"},
             {{"a", "b", {}, {}}, {"a", "c", {}, {}}, {"b", "d", {}, {}}, {"c", "d", {}, {}}}),
       {},
       {},
       {{{run_input(Json(7))}, {"intent a#1", R"(dispatch a#1 {"input":7})"}},
        {{result("r", "a", 1, ok("null"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"Fired"],[1,0,"Fired"]],"superstep":1})",
          "intent b#1", R"(dispatch b#1 {"input":7})", "intent c#1",
          R"(dispatch c#1 {"input":7})"}},
        {{result("r", "c", 1, ok(R"({"k":"c"})"))}, {}},
        {{result("r", "b", 1, ok(R"({"k":"b"})"))},
         {R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[1,1],[2,1]],"edges":[[2,0,"Fired"],[3,0,"Fired"]],"superstep":2})",
          "intent d#1", R"(dispatch d#1 {"input":7,"k":"c"})"}},
        {{result("r", "d", 1, ok("{}"))},
         {R"(checkpoint 3 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[3,1]],"edges":[],"superstep":3})",
          "finish Completed"}}}});
  scenarios.push_back(
      {"retry that succeeds",
       build({"a"}, {}, {{"a", 1}}),
       {},
       {},
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, EffectOutcome::fail(FailCause::Timeout, "slow"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          "intent a#2", "dispatch a#2 {}"}},
        {{result("r", "a", 2, ok("1"))},
         {R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,2]],"edges":[],"superstep":2})",
          "finish Completed"}}}});
  scenarios.push_back(
      {"retry that exhausts",
       build({"a", "b"}, {{"a", "b", {}, {}}}, {{"a", 1}}),
       {},
       {},
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, EffectOutcome::fail(FailCause::ExecutorError, "boom"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          "intent a#2", "dispatch a#2 {}"}},
        {{result("r", "a", 2, EffectOutcome::fail(FailCause::ExecutorError, "boom"))},
         {R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,2]],"edges":[],"superstep":2})",
          R"(finish Failed { node: "a", detail: "ExecutorError: boom" })"}}}});
  scenarios.push_back(
      {"schema failure of a tool is final",
       build({"a"}, {}, {{"a", 3}}),
       {},
       {},
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, EffectOutcome::fail(FailCause::SchemaValidationFailed, "bad"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          R"(finish Failed { node: "a", detail: "SchemaValidationFailed: bad" })"}}}});
  scenarios.push_back(
      {"client ask answered",
       build({"a"}, {}),
       {client()},
       {},
       {{{run_input(Json::object())},
         {"intent a#1",
          R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          "asks a"}},
        {{ask_result(ask_id("a", 1), ok("true"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          "finish Completed"}}}});
  scenarios.push_back(
      {"cancel abandons held asks",
       build({"a"}, {}),
       {client()},
       {},
       {{{run_input(Json::object())},
         {"intent a#1",
          R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          "asks a"}},
        {{cancel("ops", "stop")},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          R"(finish Canceled { by: "ops", reason: "stop" })"}}}});
  scenarios.push_back(
      {"send tasks fan out",
       build({"a", "w"}, {{"a", "w", "go", {}}}),
       {},
       {},
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, ok(R"({"$send":[{"node":"w","input":1},{"node":"w"}],"y":2})"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"CondFalse"]],"spawns":[["/0000",1],["/0001",1]],"superstep":1})",
          "intent w/0000#1", "dispatch w/0000#1 1", "intent w/0001#1", "dispatch w/0001#1 {}"}},
        {{result("r", "w", 1, ok(R"({"z":1})"), "/0001"),
          result("r", "w", 1, ok(R"({"z":0})"), "/0000")},
         {R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[],"superstep":2,"task_dispatched":[["/0000",1],["/0001",1]]})",
          "finish Completed"}}}});
  scenarios.push_back(
      {"send to itself fails the spawner",
       build({"a"}, {}),
       {},
       {},
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, ok(R"({"$send":{"node":"a"}})"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
          R"(finish Failed { node: "a", detail: "ExecutorError: $send target 'a' is the spawner itself" })"}}}});
  std::array<std::optional<std::uint64_t>, kBudgetAxisCount> one_step{};
  one_step[0] = 1;
  scenarios.push_back(
      {"superstep budget",
       build({"a", "b"}, {{"a", "b", {}, {}}}),
       {},
       one_step,
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, ok("{}"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"Fired"]],"superstep":1})",
          "finish BudgetExhausted { axis: Supersteps }"}}}});
  scenarios.push_back(
      {"bounded loop and a dead branch",
       build({"a", "b", "c"}, {{"a", "b", {}, {}}, {"b", "a", {}, 1}, {"b", "c", "done", {}}}),
       {},
       {},
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, ok("{}"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"Fired"]],"superstep":1})",
          "intent b#1", "dispatch b#1 {}"}},
        {{result("r", "b", 1, ok("{}"))},
         {R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[1,1]],"edges":[[1,1,"Fired"],[2,0,"CondFalse"]],"superstep":2})",
          "intent a#2", "dispatch a#2 {}"}},
        {{result("r", "a", 2, ok("{}"))},
         {R"(checkpoint 3 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,2]],"edges":[[0,1,"Fired"]],"superstep":3})",
          "intent b#2", "dispatch b#2 {}"}},
        // c was dead; the firing edge re-arms it for a new generation.
        {{result("r", "b", 2, ok(R"({"done":true})"))},
         {R"(checkpoint 4 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[1,2]],"edges":[[1,1,"CycleExhausted"],[2,1,"Fired"]],"superstep":4})",
          "intent c#1", R"(dispatch c#1 {"done":true})"}},
        {{result("r", "c", 1, ok("{}"))},
         {R"(checkpoint 5 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[2,1]],"edges":[],"superstep":5})",
          "finish Completed"}}}});
  scenarios.push_back(
      {"a dead condition stalls at its decision node",
       build({"a", "b"}, {{"a", "b", "ok", {}}}),
       {},
       {},
       {{{run_input(Json::object())}, {"intent a#1", "dispatch a#1 {}"}},
        {{result("r", "a", 1, ok(R"({"ok":false})"))},
         {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"CondFalse"]],"superstep":1})",
          "finish Stalled { node: \"a\" }"}}}});
  for (auto& sc : scenarios) {
    StepContext ctx = context_for(sc.plan, sc.executors);
    ctx.limits = sc.limits;
    SchedulerState s = SchedulerState::create("r", sc.plan);
    for (std::size_t i = 0; i < sc.rounds.size(); ++i) {
      auto r = step(ctx, std::move(s), sc.rounds[i].events);
      EXPECT_EQ(describe_all(r.commands), sc.rounds[i].commands) << sc.name << ", round " << i;
      s = std::move(r.state);
    }
  }
}

TEST(StepEvents, InputsClockAndDuplicates) {
  PlanGraph g = build({"a", "b"}, {{"a", "b", {}, {}}});
  StepContext ctx = context_for(g);
  auto r = step(ctx, SchedulerState::create("r", g), {run_input(Json(5))});
  EXPECT_EQ(r.state.context, Json::parse(R"({"input":5})"));
  EventIn tick;
  tick.kind = EventIn::Kind::ClockTick;
  tick.now_ms = 1500;
  EventIn back = tick;
  back.now_ms = 900;
  auto late = step(ctx, std::move(r.state), {tick, back, run_input(Json(9))});
  EXPECT_EQ(late.state.clock_ms, 1500u);
  EXPECT_EQ(late.state.context, Json::parse(R"({"input":5})"));
  auto first =
      step(ctx, std::move(late.state), {result("r", "a", 1, EffectOutcome::ok(Json::object(), 7))});
  Spent spent = first.state.spent;
  EXPECT_EQ(spent.journal_grains, 2u);
  EXPECT_EQ(spent.storage_bytes, 7u);
  // The same outcome again is not outstanding any more: nothing changes.
  std::string before = json_text(first.state.to_json());
  auto twice = step(ctx, std::move(first.state),
                    {result("r", "a", 1, EffectOutcome::ok(Json::object(), 7))});
  EXPECT_EQ(json_text(twice.state.to_json()), before);
  EXPECT_TRUE(twice.commands.empty());
}

TEST(StepHelpers, TakeSendFlowKeyAndCulprit) {
  Json out = Json::parse(R"({"$send":{"node":"b"},"x":1})");
  auto entries = take_send(out);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(out, Json::parse(R"({"x":1})"));
  Json plain(3);
  EXPECT_FALSE(take_send(plain).has_value());
  EXPECT_EQ(flow_key(2, ""), "2");
  EXPECT_EQ(flow_key(2, "/0000"), "2@/0000");
  PlanGraph g = build({"a", "b", "c"}, {{"a", "b", {}, {}}, {"a", "c", {}, {}}});
  auto s = SchedulerState::create("r", g);
  EXPECT_EQ(stalled_culprit(g, s), "a");
  s.node_state = {NodeState::DoneOk, NodeState::Dead, NodeState::Waiting};
  EXPECT_EQ(stalled_culprit(g, s), "a");
  s.edge_fired = {1, 0};
  EXPECT_EQ(stalled_culprit(g, s), "c");
  s.node_state[2] = NodeState::Dead;
  EXPECT_EQ(stalled_culprit(g, s), "a");
}

// One round of a driven run: the state it started from (as text), the
// events it was given, and what it gave back.
struct DrivenRound {
  std::string before;
  std::vector<EventIn> events;
  std::string after;
  std::vector<std::string> commands;
};

// The outcomes of the effects `commands` asked for, each drawn from `seed`
// and the effect's identity, so the same plan and seed always answer alike.
std::vector<EventIn> answers(const std::vector<Command>& commands, std::uint32_t seed, int round) {
  std::vector<EventIn> events;
  EventIn tick;
  tick.kind = EventIn::Kind::ClockTick;
  tick.now_ms = 100u * static_cast<std::uint64_t>(round + 1);
  events.push_back(tick);
  for (const auto& c : commands) {
    std::uint32_t h = seed;
    for (char ch : c.key.tool_call_id()) h = h * 31 + static_cast<unsigned char>(ch);
    if (c.kind == Command::Kind::DispatchEffect) {
      EventIn e;
      e.kind = EventIn::Kind::EffectResult;
      e.key = c.key;
      if (h % 5 == 0) {
        e.outcome = EffectOutcome::fail(FailCause::Timeout, "t");
      } else if (c.key.kind == EffectKind::Llm) {
        // A model turn calls the node's tool or answers.
        Json reply = h % 3 == 0
                         ? Json::parse(R"({"tool_calls":[{"id":"c","name":"t","arguments":{}}]})")
                         : Json{{"text", "{\"k" + std::to_string(h % 3) + "\":1}"}};
        e.outcome = EffectOutcome::ok(std::move(reply), h % 100);
        e.outcome.input_tokens = h % 50;
      } else {
        Json out = Json::object();
        out["k" + std::to_string(h % 3)] = static_cast<int>(h % 7);
        e.outcome = EffectOutcome::ok(out, h % 100);
      }
      events.push_back(std::move(e));
    } else if (c.kind == Command::Kind::RaiseAsks) {
      for (const auto& a : c.asks)
        events.push_back(ask_result(a.tool_call_id, EffectOutcome::ok(Json(1))));
    }
  }
  // Results arrive in an order that depends on the seed, not on the engine.
  if (seed % 2 == 1) std::reverse(events.begin() + 1, events.end());
  return events;
}

// Drives a run to its end on the live state, keeping every round.
std::vector<DrivenRound> drive(const StepContext& ctx, SchedulerState s, std::uint32_t seed) {
  std::vector<DrivenRound> rounds;
  std::vector<EventIn> events = {run_input(Json::parse(R"({"go":true})"))};
  for (int round = 0; round < 200 && s.phase.kind != Phase::Kind::Finished; ++round) {
    DrivenRound r{rounds.empty() ? json_text(s.to_json()) : rounds.back().after, events, {}, {}};
    auto out = step(ctx, std::move(s), events);
    s = std::move(out.state);
    EXPECT_TRUE(s.fits(*ctx.plan));
    r.after = json_text(s.to_json());
    r.commands = describe_all(out.commands);
    events = answers(out.commands, seed, round);
    rounds.push_back(std::move(r));
  }
  return rounds;
}

// Plans drawn from seeds [first, last): up to 8 nodes, a spanning tree of
// edges and three more (conditional ones, bounded back edges), retries, and
// client-gated and abstract nodes whose flows fold near the context ceiling.
void check_seeds(std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t seed = first; seed < last; ++seed) {
    std::mt19937 rng(seed);
    std::size_t n = 1 + rng() % 8;
    std::vector<std::string> nodes;
    for (std::size_t i = 0; i < n; ++i) nodes.push_back("n" + std::to_string(i));
    Workflow w(nodes);
    for (std::size_t i = 1; i < n; ++i) w.edges.push_back({nodes[rng() % i], nodes[i], {}, {}});
    for (int extra = 0; extra < 3; ++extra) {
      std::size_t a = rng() % n, b = rng() % n;
      std::optional<std::string> cond;
      if (rng() % 2) cond = "k" + std::to_string(rng() % 3);
      w.edges.push_back({nodes[a], nodes[b], cond,
                         b <= a ? std::optional<std::uint32_t>(rng() % 3) : std::nullopt});
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 3 == 0) w.retries[nodes[i]] = rng() % 3;
    }
    auto g = PlanGraph::build(w);
    if (!g.ok()) continue;  // a cycle without a bound: not a plan
    std::vector<NodeExecutor> execs(n);
    for (auto& e : execs) {
      auto kind = rng() % 5;
      if (kind == 0) e = client();
      if (kind == 1) {
        e.kind = NodeExecutor::Kind::Abstract;
        e.tools = {{"t", "ht"}};
      }
    }
    StepContext ctx = context_for(*g, execs);
    // Abstract nodes fold once a reported prompt gets near the ceiling.
    ctx.llm_context_tokens = 1060;
    if (seed % 2 == 0) ctx.decider_calibrated = true;
    // The live run against each of its rounds replayed on a fresh state
    // read back from the round's checkpoint text: any hidden input (an
    // address, an uninitialised value, an unordered walk) shows as a
    // difference.
    auto first_run = drive(ctx, SchedulerState::create("run", *g), seed);
    ASSERT_FALSE(first_run.empty());
    EXPECT_NE(first_run.back().commands.empty()
                  ? std::string::npos
                  : first_run.back().commands.back().rfind("finish", 0),
              std::string::npos)
        << "seed " << seed;
    for (std::size_t i = 0; i < first_run.size(); ++i) {
      const DrivenRound& a = first_run[i];
      // Replayed from this round's state as read back from its text, the
      // same events give the same bytes as the live run did.
      auto back = SchedulerState::from_json(Json::parse(a.before));
      ASSERT_TRUE(back.ok()) << "seed " << seed << ", round " << i;
      ASSERT_EQ(json_text(back->to_json()), a.before) << "seed " << seed << ", round " << i;
      auto replayed = step(ctx, std::move(*back), a.events);
      ASSERT_EQ(json_text(replayed.state.to_json()), a.after) << "seed " << seed << ", round " << i;
      ASSERT_EQ(describe_all(replayed.commands), a.commands) << "seed " << seed << ", round " << i;
    }
  }
}

// 1,000 seeds in four tests, so that no one test runs long.
TEST(StepDeterminism, SeededRandomPlans0) { check_seeds(0, 250); }
TEST(StepDeterminism, SeededRandomPlans1) { check_seeds(250, 500); }
TEST(StepDeterminism, SeededRandomPlans2) { check_seeds(500, 750); }
TEST(StepDeterminism, SeededRandomPlans3) { check_seeds(750, 1000); }

}  // namespace
}  // namespace ombry_run
