// The step's engine loop between and inside supersteps: which budget axis
// is reported, what a pause holds back, the inbox, cancelling with effects
// in flight, and readiness across a back edge.
#include <gtest/gtest.h>

#include "core/json.h"
#include "run-core/step.h"
#include "run-core/tests/step_fixture.h"

namespace ombry_run {
namespace {

using namespace ombry_run::testing;
using ombry_core::types::Workflow;
using ombry_core::types::WorkflowEdge;

PlanGraph progress_plan(std::vector<std::string> nodes, std::vector<WorkflowEdge> edges) {
  Workflow w(std::move(nodes));
  w.edges = std::move(edges);
  auto g = PlanGraph::build(w);
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().text());
  return std::move(g).value();
}

EventIn progress_event(EventIn::Kind kind) {
  EventIn e;
  e.kind = kind;
  return e;
}

EventIn inbox_message(Json value) {
  EventIn e = progress_event(EventIn::Kind::InboxMessage);
  e.value = std::move(value);
  return e;
}

TEST(StepBudgets, AxesAreTestedInTheirFixedOrder) {
  // The run has spent on every axis; the limits set decide which is named.
  struct Case {
    std::vector<BudgetAxis> limited;
    BudgetAxis reported;
  };
  const Case cases[] = {
      {{BudgetAxis::Tokens, BudgetAxis::WallMs}, BudgetAxis::WallMs},
      {{BudgetAxis::ToolCalls, BudgetAxis::Supersteps}, BudgetAxis::Supersteps},
      {{BudgetAxis::Usd, BudgetAxis::Tokens}, BudgetAxis::Tokens},
      {{BudgetAxis::Effects, BudgetAxis::Storage, BudgetAxis::ToolCalls}, BudgetAxis::Storage},
      {{BudgetAxis::ToolCalls, BudgetAxis::Effects}, BudgetAxis::Effects},
      {{BudgetAxis::ToolCalls}, BudgetAxis::ToolCalls},
  };
  PlanGraph g = progress_plan({"a", "b"}, {{"a", "b", {}, {}}});
  for (const auto& c : cases) {
    StepContext ctx = context_for(g);
    for (BudgetAxis axis : c.limited) ctx.limits[static_cast<int>(axis)] = 1;
    SchedulerState s = SchedulerState::create("r", g);
    s.spent = Spent{5, 5, 5, 5, 5, 5, 10, 5};
    auto r = step(ctx, std::move(s), {run_input(Json::object())});
    EXPECT_EQ(
        describe_all(r.commands),
        std::vector<std::string>{"finish " + RunOutcome::budget_exhausted(c.reported).display()})
        << budget_axis_label(c.reported);
  }
}

TEST(StepBudgets, NoWorkLeftCompletesOverBudgetAndUnderAPause) {
  PlanGraph g = progress_plan({"a"}, {});
  StepContext ctx = context_for(g);
  ctx.limits[static_cast<int>(BudgetAxis::Supersteps)] = 1;
  auto first = step(ctx, SchedulerState::create("r", g), {run_input(Json::object())});
  auto r = step(ctx, std::move(first.state),
                {result("r", "a", 1, EffectOutcome::ok(Json::object(), 1)),
                 progress_event(EventIn::Kind::PauseRequested)});
  ASSERT_FALSE(r.commands.empty());
  EXPECT_EQ(describe(r.commands.back()), "finish Completed");
}

TEST(StepPause, HeldWorkWaitsForTheNextBatch) {
  PlanGraph g = progress_plan({"a", "b"}, {{"a", "b", {}, {}}});
  StepContext ctx = context_for(g);
  auto held = step(ctx, SchedulerState::create("r", g),
                   {run_input(Json::object()), progress_event(EventIn::Kind::PauseRequested)});
  EXPECT_TRUE(held.commands.empty());
  EXPECT_EQ(held.state.phase.kind, Phase::Kind::Idle);
  EXPECT_EQ(held.state.superstep, 0u);
  EXPECT_EQ(held.state.node_state[0], NodeState::Ready);
  auto opened = step(ctx, std::move(held.state), {});
  EXPECT_EQ(describe_all(opened.commands),
            (std::vector<std::string>{"intent a#1", "dispatch a#1 {}"}));
  EXPECT_EQ(opened.state.phase.kind, Phase::Kind::Open);
}

TEST(StepInbox, InputsReachTheNextSuperstepInArrivalOrder) {
  PlanGraph g = progress_plan({"a", "b", "c"}, {{"a", "b", {}, {}}, {"b", "c", {}, {}}});
  StepContext ctx = context_for(g);
  auto first = step(ctx, SchedulerState::create("r", g), {run_input(Json::object())});
  EXPECT_FALSE(first.state.context.contains("$inbox"));
  // Two inputs arrive while a's superstep is open.
  auto second = step(ctx, std::move(first.state),
                     {inbox_message(Json("one")), inbox_message(Json{{"n", 2}}),
                      result("r", "a", 1, EffectOutcome::ok(Json::object(), 1))});
  EXPECT_EQ(second.state.context["$inbox"], Json::parse(R"(["one",{"n":2}])"));
  EXPECT_TRUE(second.state.inbox.empty());
  EXPECT_EQ(second.state.inputs_seen, 2u);
  // The next superstep opens with no new input: the key is gone.
  auto third = step(ctx, std::move(second.state),
                    {result("r", "b", 1, EffectOutcome::ok(Json::object(), 1))});
  EXPECT_FALSE(third.state.context.contains("$inbox"));
  EXPECT_EQ(third.state.superstep, 3u);
}

TEST(StepCancel, WaitsForEffectsInFlight) {
  PlanGraph g = progress_plan({"a", "b", "c"}, {{"a", "b", {}, {}}, {"a", "c", {}, {}}});
  StepContext ctx = context_for(g);
  auto first = step(ctx, SchedulerState::create("r", g), {run_input(Json::object())});
  auto two = step(ctx, std::move(first.state),
                  {result("r", "a", 1, EffectOutcome::ok(Json::object(), 1))});
  ASSERT_EQ(two.state.phase.outstanding.size(), 2u);
  EventIn cancel = progress_event(EventIn::Kind::CancelRequest);
  cancel.by = "ops";
  cancel.reason = "stop";
  auto asked = step(ctx, std::move(two.state), {cancel});
  EXPECT_TRUE(asked.commands.empty());
  auto one_left = step(ctx, std::move(asked.state),
                       {result("r", "b", 1, EffectOutcome::ok(Json::object(), 1))});
  EXPECT_TRUE(one_left.commands.empty());
  EXPECT_EQ(one_left.state.phase.kind, Phase::Kind::Open);
  auto done = step(ctx, std::move(one_left.state),
                   {result("r", "c", 1, EffectOutcome::ok(Json::object(), 1))});
  ASSERT_EQ(done.commands.size(), 2u);
  EXPECT_EQ(done.commands[0].kind, Command::Kind::WriteCheckpoint);
  EXPECT_EQ(describe(done.commands[1]), R"(finish Canceled { by: "ops", reason: "stop" })");
}

TEST(StepReadiness, ABackEdgeCountsFromTheSecondGeneration) {
  // b has the forward edge a -> b (0) and the back edge c -> b (2).
  PlanGraph g =
      progress_plan({"a", "b", "c"}, {{"a", "b", {}, {}}, {"b", "c", {}, {}}, {"c", "b", {}, 2}});
  ASSERT_TRUE(g.back_edge[2]);
  SchedulerState s = SchedulerState::create("r", g);
  s.in_res[1][0] = EdgeRes::Fired;
  refresh_readiness(g, s, 1);
  EXPECT_EQ(s.node_state[1], NodeState::Ready);
  // Re-armed: both incoming edges must have a result.
  s.node_state[1] = NodeState::Waiting;
  s.node_gen[1] = 1;
  s.in_res[1] = {{2, EdgeRes::Fired}};
  s.in_res[1].erase(0);
  refresh_readiness(g, s, 1);
  EXPECT_EQ(s.node_state[1], NodeState::Waiting);
  s.in_res[1][0] = EdgeRes::Dead;
  refresh_readiness(g, s, 1);
  EXPECT_EQ(s.node_state[1], NodeState::Ready);
  // Every result dead: the node is dead; a node with no incoming edge too.
  s.node_state[2] = NodeState::Waiting;
  s.in_res[2] = {{1, EdgeRes::Dead}};
  refresh_readiness(g, s, 2);
  EXPECT_EQ(s.node_state[2], NodeState::Dead);
  refresh_readiness(g, s, 0);
  EXPECT_EQ(s.node_state[0], NodeState::Dead);
}

TEST(StepParking, AsksGoOutOnceOnlyHumanAnswersAreMissing) {
  // a fans out to a client-gated node c and a host node h.
  PlanGraph g = progress_plan({"a", "c", "h"}, {{"a", "c", {}, {}}, {"a", "h", {}, {}}});
  std::vector<NodeExecutor> execs(3);
  execs[1].kind = NodeExecutor::Kind::Client;
  execs[1].tool_name = "pay";
  StepContext ctx = context_for(g, execs);
  auto tick = [](std::uint64_t ms) {
    EventIn e = progress_event(EventIn::Kind::ClockTick);
    e.now_ms = ms;
    return e;
  };
  auto first = step(ctx, SchedulerState::create("r", g), {tick(1000), run_input(Json::object())});
  auto second = step(ctx, std::move(first.state),
                     {result("r", "a", 1, EffectOutcome::ok(Json::object(), 1))});
  // Superstep 2 holds c's ask and h's effect: the ask waits for h.
  std::vector<std::string> after_close = describe_all(second.commands);
  ASSERT_EQ(after_close.size(), 4u);
  EXPECT_EQ(after_close[1], "intent c#1");
  EXPECT_EQ(after_close[2], "intent h#1");
  EXPECT_EQ(after_close[3], "dispatch h#1 {}");
  EXPECT_TRUE(second.state.announced_asks.empty());
  EXPECT_EQ(second.state.wall_open, std::optional<std::uint64_t>(1000));
  // h answers at 1400: the run parks, its wall clock stops and the ask goes
  // out after a checkpoint that holds it.
  auto parked = step(ctx, std::move(second.state),
                     {tick(1400), result("r", "h", 1, EffectOutcome::ok(Json::object(), 1))});
  ASSERT_EQ(parked.commands.size(), 2u);
  EXPECT_EQ(parked.commands[0].kind, Command::Kind::WriteCheckpoint);
  EXPECT_EQ(parked.commands[0].superstep, 2u);
  EXPECT_EQ(parked.commands[0].record.clock_close_ms, 1400u);
  EXPECT_EQ(parked.commands[0].state, parked.state.to_json());
  EXPECT_EQ(parked.commands[0].state["announced_asks"].size(), 1u);
  ASSERT_EQ(parked.commands[1].kind, Command::Kind::RaiseAsks);
  ASSERT_EQ(parked.commands[1].asks.size(), 1u);
  EXPECT_EQ(parked.commands[1].asks[0].node, "c");
  EXPECT_EQ(parked.state.spent.wall_ms, 400u);
  EXPECT_FALSE(parked.state.wall_open.has_value());
  EXPECT_EQ(parked.state.paused_at, std::optional<std::uint64_t>(1400));
  EXPECT_EQ(parked.state.phase.kind, Phase::Kind::Open);
  // Time passing alone announces nothing again.
  auto quiet = step(ctx, std::move(parked.state), {tick(5000)});
  EXPECT_TRUE(quiet.commands.empty());
  EXPECT_EQ(quiet.state.spent.wall_ms, 400u);
  // The answer closes the superstep; the stop counts as paused time.
  EventIn answer = progress_event(EventIn::Kind::AskResult);
  answer.ask = quiet.state.pending_asks.begin()->first;
  answer.outcome = EffectOutcome::ok(Json(true), 1);
  auto closed = step(ctx, std::move(quiet.state), {tick(6000), answer});
  EXPECT_EQ(closed.state.elapsed_ms, 4600u);
  EXPECT_EQ(closed.state.spent.wall_ms, 400u);
  EXPECT_FALSE(closed.state.paused_at.has_value());
  ASSERT_FALSE(closed.commands.empty());
  EXPECT_EQ(describe(closed.commands.back()), "finish Completed");
}

}  // namespace
}  // namespace ombry_run
