// Superstep closing and effect resolution at their edges: "$send" refusals
// and limits, the ordinal space of a parent, dead paths along a chain,
// wall-time accounting, merging while a failure is recorded, and which
// failures are final.
#include <gtest/gtest.h>

#include "core/json.h"
#include "run-core/step.h"
#include "run-core/tests/step_fixture.h"

namespace ombry_run {
namespace {

using namespace ombry_run::testing;
using ombry_core::json_text;
using ombry_core::types::Workflow;
using ombry_core::types::WorkflowEdge;

PlanGraph close_plan(std::vector<std::string> nodes, std::vector<WorkflowEdge> edges,
                     std::vector<std::pair<std::string, std::uint32_t>> retries = {}) {
  Workflow w(std::move(nodes));
  w.edges = std::move(edges);
  for (auto& [n, r] : retries) w.retries[n] = r;
  auto g = PlanGraph::build(w);
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().text());
  return std::move(g).value();
}

EffectOutcome ok_out(Json output) { return EffectOutcome::ok(std::move(output), 1); }

Json sends_to(const std::string& node, std::size_t times) {
  Json list = Json::array();
  for (std::size_t i = 0; i < times; ++i) list.push_back(Json{{"node", node}});
  return Json{{"$send", list}};
}

// a spawns; w is a host tool, c client-gated, s a child run; the edges out
// of a never fire, so only the spawns decide what runs next.
struct SpawnPlan {
  PlanGraph plan = close_plan({"a", "w", "c", "s"},
                              {{"a", "w", "go", {}}, {"a", "c", "go", {}}, {"a", "s", "go", {}}});
  StepContext ctx = [this] {
    std::vector<NodeExecutor> execs(4);
    execs[2].kind = NodeExecutor::Kind::Client;
    execs[3].kind = NodeExecutor::Kind::Subgraph;
    return context_for(plan, execs);
  }();

  // The state once a has answered with `output`, and that step's commands.
  StepResult after(Json output, SchedulerState* start = nullptr) {
    SchedulerState s = SchedulerState::create("r", plan);
    auto first = step(ctx, std::move(s), {run_input(Json::object())});
    if (start) {
      first.state.spawn_counter = start->spawn_counter;
    }
    return step(ctx, std::move(first.state), {result("r", "a", 1, ok_out(std::move(output)))});
  }
};

TEST(SendRequests, RefusalsFailTheSpawnerAndSpawnNothing) {
  const std::string shape =
      "ExecutorError: $send entries must be {\"node\": \"<name>\", \"input\": \xe2\x80\xa6}";
  const std::string not_host = "' is not a Host tool, abstract node, memory read or decision node";
  struct Case {
    const char* name;
    Json output;
    std::string failed;
  };
  const Case cases[] = {
      {"4097 entries", sends_to("w", 4097), "ExecutorError: $send spawns 4097 tasks (cap 4096)"},
      {"an entry that is no object", Json::parse(R"({"$send":[{"node":"w"},5]})"), shape},
      {"a node that is no string", Json::parse(R"({"$send":{"node":7}})"), shape},
      {"no node member", Json::parse(R"({"$send":{"input":1}})"), shape},
      {"an unknown node", Json::parse(R"({"$send":{"node":"zz"}})"),
       "ExecutorError: $send targets unknown node 'zz'"},
      {"a client node", Json::parse(R"({"$send":{"node":"c"}})"),
       "ExecutorError: $send target 'c" + not_host},
      {"a child run", Json::parse(R"({"$send":{"node":"s"}})"),
       "ExecutorError: $send target 's" + not_host},
      // The first entry was valid: nothing of the request is spawned.
      {"the spawner itself after a good entry",
       Json::parse(R"({"$send":[{"node":"w"},{"node":"a"}]})"),
       "ExecutorError: $send target 'a' is the spawner itself"},
  };
  for (const auto& c : cases) {
    SpawnPlan p;
    auto r = p.after(c.output);
    ASSERT_TRUE(r.state.failed.has_value()) << c.name;
    EXPECT_EQ(r.state.failed->first, 0u) << c.name;
    EXPECT_EQ(r.state.failed->second, c.failed) << c.name;
    EXPECT_EQ(r.state.node_state[0], NodeState::DoneFailed) << c.name;
    EXPECT_TRUE(r.state.send_tasks.empty()) << c.name;
    EXPECT_TRUE(r.state.spawn_counter.empty()) << c.name;
    EXPECT_EQ(r.state.node_state[1], NodeState::Waiting) << c.name;
    // The closing still writes its checkpoint; the run then fails.
    ASSERT_EQ(r.commands.size(), 2u) << c.name;
    EXPECT_EQ(r.commands[0].kind, Command::Kind::WriteCheckpoint) << c.name;
    EXPECT_EQ(r.commands[1].kind, Command::Kind::FinishRun) << c.name;
  }
}

TEST(SendRequests, WhatIsAccepted) {
  {
    SpawnPlan p;
    auto r = p.after(sends_to("w", 4096));
    EXPECT_FALSE(r.state.failed.has_value());
    EXPECT_EQ(r.state.send_tasks.size(), 4096u);
    EXPECT_EQ(r.state.send_tasks.rbegin()->first, "/4095");
    EXPECT_EQ(r.state.spawn_counter.at(""), 4096u);
  }
  {
    // An empty list spawns nothing and is no error; the member is gone
    // from what the context receives.
    SpawnPlan p;
    auto r = p.after(Json::parse(R"({"$send":[],"y":1})"));
    EXPECT_FALSE(r.state.failed.has_value());
    EXPECT_TRUE(r.state.send_tasks.empty());
    EXPECT_EQ(r.state.context, Json::parse(R"({"y":1})"));
  }
  {
    // One object, not a list, is one entry; a missing input is {}.
    SpawnPlan p;
    auto r = p.after(Json::parse(R"({"$send":{"node":"w"}})"));
    ASSERT_EQ(r.state.send_tasks.size(), 1u);
    const SendTask& t = r.state.send_tasks.at("/0000");
    EXPECT_EQ(t.node_idx, 1u);
    EXPECT_EQ(t.input, Json::object());
    EXPECT_EQ(t.attempt, 1u);
    EXPECT_EQ(t.state, SendTaskState::Running);
    EXPECT_EQ(r.state.node_state[1], NodeState::Dispatched);
  }
}

TEST(SendRequests, OrdinalSpaceOfAParent) {
  SpawnPlan p;
  SchedulerState start = SchedulerState::create("r", p.plan);
  start.spawn_counter[""] = 9999;
  auto r = p.after(sends_to("w", 2), &start);
  // Ordinal 9999 is still handed out; the spawn after it fails the spawner
  // while the task already spawned stays.
  ASSERT_EQ(r.state.send_tasks.size(), 1u);
  EXPECT_EQ(r.state.send_tasks.begin()->first, "/9999");
  EXPECT_EQ(r.state.spawn_counter.at(""), 10000u);
  ASSERT_TRUE(r.state.failed.has_value());
  EXPECT_EQ(*r.state.failed,
            std::make_pair(std::uint64_t{0},
                           std::string("ExecutorError: spawn ordinal space exhausted under '' "
                                       "(9999 max per parent)")));
  EXPECT_EQ(r.state.node_state[0], NodeState::DoneFailed);
}

TEST(SuperstepClose, DeadPathsRunDownTheChain) {
  PlanGraph g = close_plan({"a", "b", "c", "d"},
                           {{"a", "b", "go", {}}, {"b", "c", {}, {}}, {"c", "d", {}, {}}});
  StepContext ctx = context_for(g);
  auto first = step(ctx, SchedulerState::create("r", g), {run_input(Json::object())});
  auto r = step(ctx, std::move(first.state), {result("r", "a", 1, ok_out(Json::object()))});
  EXPECT_EQ(
      describe_all(r.commands),
      (std::vector<std::string>{
          R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"CondFalse"],[1,0,"DeadPath"],[2,0,"DeadPath"]],"superstep":1})",
          "finish Stalled { node: \"a\" }"}));
  EXPECT_EQ(r.state.node_state, (std::vector<NodeState>{NodeState::DoneOk, NodeState::Dead,
                                                        NodeState::Dead, NodeState::Dead}));
}

TEST(SuperstepClose, WallTimeOfTheSuperstep) {
  PlanGraph g = close_plan({"a", "b"}, {{"a", "b", {}, {}}});
  StepContext ctx = context_for(g);
  auto tick = [](std::uint64_t ms) {
    EventIn e;
    e.kind = EventIn::Kind::ClockTick;
    e.now_ms = ms;
    return e;
  };
  auto first = step(ctx, SchedulerState::create("r", g), {tick(1000), run_input(Json::object())});
  ASSERT_EQ(first.state.wall_open, std::optional<std::uint64_t>(1000));
  auto closed =
      step(ctx, std::move(first.state), {tick(1500), result("r", "a", 1, ok_out(Json::object()))});
  EXPECT_EQ(closed.state.spent.wall_ms, 500u);
  // A window that opened after the clock's last value adds nothing.
  SchedulerState late = std::move(closed.state);
  late.wall_open = 2000;
  auto again = step(ctx, std::move(late), {result("r", "b", 1, ok_out(Json::object()))});
  EXPECT_EQ(again.state.spent.wall_ms, 500u);
  EXPECT_FALSE(again.state.wall_open.has_value());
  EXPECT_EQ(again.state.phase.kind, Phase::Kind::Finished);
}

TEST(SuperstepClose, ARecordedFailureMergesOutputsAndDecidesNoEdge) {
  // b fails for good and c answers in the same superstep: c's output,
  // "$send" member included, lands in the context; no edge is decided.
  PlanGraph g = close_plan({"a", "b", "c", "d"},
                           {{"a", "b", {}, {}}, {"a", "c", {}, {}}, {"c", "d", {}, {}}});
  StepContext ctx = context_for(g);
  auto first = step(ctx, SchedulerState::create("r", g), {run_input(Json::object())});
  auto second = step(ctx, std::move(first.state), {result("r", "a", 1, ok_out(Json::object()))});
  auto r = step(ctx, std::move(second.state),
                {result("r", "b", 1, EffectOutcome::fail(FailCause::ExecutorError, "boom")),
                 result("r", "c", 1, ok_out(Json::parse(R"({"$send":{"node":"d"},"y":1})")))});
  EXPECT_EQ(r.state.context, Json::parse(R"({"$send":{"node":"d"},"y":1})"));
  EXPECT_TRUE(r.state.send_tasks.empty());
  EXPECT_EQ(r.state.edge_fired, (std::vector<std::uint32_t>{1, 1, 0}));
  EXPECT_EQ(
      describe_all(r.commands),
      (std::vector<std::string>{
          R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[1,1],[2,1]],"edges":[],"superstep":2})",
          R"(finish Failed { node: "b", detail: "ExecutorError: boom" })"}));
}

TEST(EffectResolution, WhichFailuresAreFinal) {
  struct Case {
    const char* name;
    FailCause cause;
    bool canceled;
    bool retried;
  };
  const Case cases[] = {
      {"timeout", FailCause::Timeout, false, true},
      {"executor error", FailCause::ExecutorError, false, true},
      {"schema failure of a tool", FailCause::SchemaValidationFailed, false, false},
      {"user aborted", FailCause::UserAborted, false, false},
      {"unknown", FailCause::Unknown, false, false},
      {"context overflow", FailCause::ContextOverflow, false, false},
      {"timeout after a cancel request", FailCause::Timeout, true, false},
  };
  for (const auto& c : cases) {
    PlanGraph g = close_plan({"a"}, {}, {{"a", 3}});
    StepContext ctx = context_for(g);
    auto first = step(ctx, SchedulerState::create("r", g), {run_input(Json::object())});
    if (c.canceled) first.state.cancel = std::make_pair(std::string("ops"), std::string("stop"));
    auto r =
        step(ctx, std::move(first.state), {result("r", "a", 1, EffectOutcome::fail(c.cause, "e"))});
    if (c.retried) {
      EXPECT_FALSE(r.state.failed.has_value()) << c.name;
      EXPECT_EQ(r.state.attempt[0], 2u) << c.name;
    } else {
      EXPECT_EQ(r.state.node_state[0], NodeState::DoneFailed) << c.name;
      ASSERT_TRUE(r.state.failed.has_value()) << c.name;
      EXPECT_EQ(r.state.attempt[0], 1u) << c.name;
    }
  }
}

TEST(EffectResolution, TheLowestFailingNodeIsKept) {
  // Three parallel nodes fail in one superstep, in the order c, d, b.
  PlanGraph g = close_plan({"a", "b", "c", "d"},
                           {{"a", "b", {}, {}}, {"a", "c", {}, {}}, {"a", "d", {}, {}}});
  StepContext ctx = context_for(g);
  auto first = step(ctx, SchedulerState::create("r", g), {run_input(Json::object())});
  auto open = step(ctx, std::move(first.state), {result("r", "a", 1, ok_out(Json::object()))});
  auto fail = [](const char* node, const char* text) {
    return result("r", node, 1, EffectOutcome::fail(FailCause::ExecutorError, text));
  };
  auto one = step(ctx, std::move(open.state), {fail("c", "c broke")});
  ASSERT_TRUE(one.state.failed.has_value());
  EXPECT_EQ(*one.state.failed,
            std::make_pair(std::uint64_t{2}, std::string("ExecutorError: c broke")));
  auto two = step(ctx, std::move(one.state), {fail("d", "d broke")});
  EXPECT_EQ(two.state.failed->first, 2u);
  auto three = step(ctx, std::move(two.state), {fail("b", "b broke")});
  EXPECT_EQ(*three.state.failed,
            std::make_pair(std::uint64_t{1}, std::string("ExecutorError: b broke")));
  ASSERT_FALSE(three.commands.empty());
  EXPECT_EQ(describe(three.commands.back()),
            R"(finish Failed { node: "b", detail: "ExecutorError: b broke" })");
}

}  // namespace
}  // namespace ombry_run
