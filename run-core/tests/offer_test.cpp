// Tool-offer decisions: when the question is asked, its request, how the
// calibrated answer narrows the offer, and how the narrowed offer is read.
#include <gtest/gtest.h>

#include <cmath>

#include "core/json.h"
#include "run-core/step.h"
#include "run-core/tests/step_fixture.h"

namespace ombry_run {
namespace {

using namespace ombry_run::testing;
using ombry_core::json_text;
using ombry_core::types::Workflow;

PlanGraph single(const std::string& name) {
  auto g = PlanGraph::build(Workflow({name}));
  EXPECT_TRUE(g.ok());
  return std::move(g).value();
}

NodeExecutor tools_executor(std::size_t count) {
  NodeExecutor e;
  e.kind = NodeExecutor::Kind::Abstract;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "t" + std::to_string(i);
    e.tools.push_back({name, "h" + name});
  }
  return e;
}

SchedulerState open_flow(const PlanGraph& plan, bool open = true) {
  SchedulerState s = SchedulerState::create("r", plan);
  if (open) {
    s.superstep = 1;
    s.phase.kind = Phase::Kind::Open;
    s.phase.record.superstep = 1;
  }
  s.attempt[0] = 1;
  s.abstract_flows["0"].messages = {
      Json::parse(R"({"content":{"instruction":"find","state":{"q":"x"}},"role":"user"})")};
  return s;
}

TEST(OfferDecide, AskedOnlyForNineTo255ToolsWhenCalibrated) {
  PlanGraph plan = single("find");
  struct Case {
    std::size_t tools;
    std::optional<bool> calibrated;
    bool asked;
  } cases[] = {{8, true, false},   {9, true, true},   {255, true, true},
               {256, true, false}, {9, false, false}, {9, std::nullopt, false}};
  for (const auto& c : cases) {
    StepContext ctx = context_for(plan, {tools_executor(c.tools)});
    ctx.decider_calibrated = c.calibrated;
    SchedulerState s = open_flow(plan);
    std::vector<Command> out;
    EXPECT_EQ(emit_offer_decide(ctx, s, 0, "", out), c.asked) << c.tools;
    EXPECT_EQ(out.size(), c.asked ? 2u : 0u);
  }
  StepContext ctx = context_for(plan, {tools_executor(9)});
  ctx.decider_calibrated = true;
  std::vector<Command> out;
  SchedulerState canceled = open_flow(plan);
  canceled.cancel = std::make_pair(std::string("u"), std::string("r"));
  EXPECT_FALSE(emit_offer_decide(ctx, canceled, 0, "", out));
  SchedulerState spent = open_flow(plan);
  spent.exhausted = BudgetAxis::Usd;
  EXPECT_FALSE(emit_offer_decide(ctx, spent, 0, "", out));
  SchedulerState limit = open_flow(plan);
  limit.abstract_flows["0"].next_effect_seq = 16;
  EXPECT_FALSE(emit_offer_decide(ctx, limit, 0, "", out));
  EXPECT_TRUE(out.empty());
}

TEST(OfferDecide, RequestKeyAndBookkeeping) {
  PlanGraph plan = single("find");
  StepContext ctx = context_for(plan, {tools_executor(9)});
  ctx.decider_calibrated = true;
  ctx.decide_context.plan = "triage";
  ctx.decide_context.tools = {{"t0", "searches the web"}, {"t1", "   "}};
  SchedulerState s = open_flow(plan);
  s.abstract_flows["0"].need = FlowNeed{};
  std::vector<Command> out;
  ASSERT_TRUE(emit_offer_decide(ctx, s, 0, "", out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].key, (JournalKey{"r", "", "find", 1, 0, EffectKind::Tool}));
  EXPECT_EQ(out[1].executor.kind, NodeExecutor::Kind::Decide);
  EXPECT_EQ(out[1].executor.tool_name, "mg:decide");
  EXPECT_EQ(out[1].executor.tool_hash, "");
  std::string tools, criteria;
  for (int i = 0; i < 9; ++i) {
    std::string n = "t" + std::to_string(i);
    std::string d = i == 0 ? "searches the web" : n;
    tools += std::string(i ? "," : "") + R"({"description":")" + d + R"(","name":")" + n + "\"}";
    criteria += std::string(i ? "," : "") + "\"" + n + "\":\"" + d + "\"";
  }
  EXPECT_EQ(
      json_text(out[1].input),
      R"({"decide":{"purpose":"offer","questions":{"tool":{"criteria":{)" + criteria +
          R"(},"instructions":"Which one of these tools is this step most likely to need to call in order to finish its task?","type":"choice"}},"state":{"input":{"q":"x"},"plan":"triage","step":"find","tools":[)" +
          tools + R"(]},"v":1}})");
  const AbstractFlow& flow = s.abstract_flows.at("0");
  EXPECT_EQ(flow.next_effect_seq, 1u);
  EXPECT_FALSE(flow.need);
  EXPECT_EQ(flow.deciding, (DecideInFlight{DecideInFlight::Kind::Offer, 0, 0, 0}));
  EXPECT_TRUE(s.phase.outstanding.contains(out[1].key));
  EXPECT_EQ(s.phase.record.dispatched,
            (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 1}}));

  // A later seq records no dispatch; outside an open superstep only the
  // commands go out.
  SchedulerState later = open_flow(plan);
  later.abstract_flows["0"].next_effect_seq = 3;
  out.clear();
  ASSERT_TRUE(emit_offer_decide(ctx, later, 0, "", out));
  EXPECT_TRUE(later.phase.record.dispatched.empty());
  SchedulerState idle = open_flow(plan, false);
  out.clear();
  ASSERT_TRUE(emit_offer_decide(ctx, idle, 0, "", out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(idle.phase.outstanding.empty());
  EXPECT_TRUE(idle.phase.record.dispatched.empty());
}

Json probs(const std::vector<double>& values) {
  Json p = Json::object();
  for (std::size_t i = 0; i < values.size(); ++i) p["t" + std::to_string(i)] = values[i];
  return p;
}

TEST(OfferDecide, NarrowingRanks) {
  auto tools = tools_executor(9).tools;
  using V = std::vector<std::size_t>;
  EXPECT_EQ(narrow_offer(probs({.01, .02, .03, .04, .01, .02, .03, .04, .001}), tools),
            (V{0, 1, 2, 3, 4, 5, 6, 7}));
  // Ties keep ascending index: t7 and t8 tie for rank 8 at 0.01.
  EXPECT_EQ(narrow_offer(probs({.9, .9, .9, .9, .9, .9, .9, .01, .01}), tools),
            (V{0, 1, 2, 3, 4, 5, 6, 7}));
  Json mixed = probs({.01, .02, .03, .04, .01, .02, .03, .04, 0});
  mixed["t8"] = 7.5;
  mixed["t0"] = 1;  // an integer is a number
  EXPECT_EQ(narrow_offer(mixed, tools), (V{0, 1, 2, 3, 5, 6, 7, 8}));
  Json missing = probs({.1, .1, .1, .1, .1, .1, .1, .1});
  EXPECT_EQ(narrow_offer(missing, tools), std::nullopt);
  Json text = probs({.1, .1, .1, .1, .1, .1, .1, .1, .1});
  text["t3"] = "0.5";
  EXPECT_EQ(narrow_offer(text, tools), std::nullopt);
  Json nan = probs({.1, .1, .1, .1, .1, .1, .1, .1, .1});
  nan["t3"] = std::nan("");
  EXPECT_EQ(narrow_offer(nan, tools), std::nullopt);
  auto twenty = tools_executor(20).tools;
  std::vector<double> high(20, 0.05);
  EXPECT_EQ(narrow_offer(probs(high), twenty)->size(), 20u);
}

TEST(OfferDecide, AnswerSetsTheOfferRecord) {
  PlanGraph plan = single("find");
  StepContext ctx = context_for(plan, {tools_executor(9)});
  auto answered = [&](Json output, bool success = true) {
    SchedulerState s = open_flow(plan);
    s.abstract_flows["0"].deciding = DecideInFlight{DecideInFlight::Kind::Offer, 0, 0, 4};
    s.abstract_flows["0"].offer = Json("stale");
    EffectOutcome o = success ? EffectOutcome::ok(std::move(output))
                              : EffectOutcome::fail(FailCause::Timeout, "slow");
    handle_flow_decide(ctx, s, 0, "", o);
    const AbstractFlow& flow = s.abstract_flows.at("0");
    EXPECT_FALSE(flow.deciding);
    EXPECT_EQ(flow.need, FlowNeed{});
    return flow.offer ? json_text(*flow.offer) : std::string("absent");
  };
  Json answer{
      {"answers", {{"tool", {{"probabilities", probs({.9, .8, .7, .6, .5, .4, .3, .2, .01})}}}}},
      {"calibrated", true},
      {"provider", "p"}};
  EXPECT_EQ(answered(answer),
            R"({"calibrated":true,"latency_ms":null,"model":null,"provider":"p","seq":4,)"
            R"("tools":["t0","t1","t2","t3","t4","t5","t6","t7"]})");
  for (Json uncalibrated : {Json("true"), Json(1), Json(false)}) {
    Json a = answer;
    a["calibrated"] = uncalibrated;
    EXPECT_EQ(answered(a), "absent");
  }
  Json keep_all = answer;
  keep_all["answers"]["tool"]["probabilities"]["t8"] = 0.5;
  EXPECT_EQ(answered(keep_all), "absent");
  EXPECT_EQ(answered(Json{{"calibrated", true}}), "absent");
  EXPECT_EQ(answered(answer, false), "absent");
}

TEST(OfferDecide, NarrowedOfferAndProvenance) {
  auto tools = tools_executor(3).tools;
  AbstractFlow flow;
  EXPECT_EQ(narrowed_offer(&flow, tools), tools);
  EXPECT_EQ(narrowed_offer(nullptr, tools), tools);
  flow.offer = Json::parse(R"({"tools":"t1"})");
  EXPECT_EQ(narrowed_offer(&flow, tools), tools);
  flow.offer = Json::parse(R"({"tools":["t2",3,"t0","zz"]})");
  EXPECT_EQ(narrowed_offer(&flow, tools), (std::vector<OfferedTool>{tools[0], tools[2]}));
  EXPECT_EQ(json_text(decide_provenance(Json::parse(R"({"provider":"p","calibrated":true})"))),
            R"({"calibrated":true,"latency_ms":null,"model":null,"provider":"p"})");
  EXPECT_EQ(json_text(decide_provenance(Json(3))),
            R"({"calibrated":null,"latency_ms":null,"model":null,"provider":null})");
}

TEST(OfferDecide, RunNarrowsBeforeTheFirstTurn) {
  PlanGraph plan = single("find");
  StepContext ctx = context_for(plan, {tools_executor(9)});
  ctx.decider_calibrated = true;
  auto r = step(ctx, SchedulerState::create("r", plan), {run_input(Json::object())});
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[1].executor.tool_name, "mg:decide");
  EventIn e;
  e.kind = EventIn::Kind::EffectResult;
  e.key = r.commands[1].key;
  Json p = probs({.9, .01, .01, .01, .01, .01, .01, .01, .001});
  e.outcome = EffectOutcome::ok(
      Json{{"answers", {{"tool", {{"probabilities", p}}}}}, {"calibrated", true}});
  r = step(ctx, std::move(r.state), {e});
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[1].key, (JournalKey{"r", "", "find", 1, 1, EffectKind::Llm}));
  EXPECT_EQ(json_text(r.commands[1].input["offer"]["tools"]),
            R"(["t0","t1","t2","t3","t4","t5","t6","t7"])");
  // The dropped tool counts as unknown to the model's turn.
  e.key = r.commands[1].key;
  e.outcome =
      EffectOutcome::ok(Json::parse(R"({"tool_calls":[{"id":"c","name":"t8","arguments":{}}]})"));
  r = step(ctx, std::move(r.state), {e});
  EXPECT_EQ(r.state.abstract_flows.at("0").unknown_strikes, 1u);
  EXPECT_EQ(r.commands.size(), 2u) << "the corrected turn goes out";
}

}  // namespace
}  // namespace ombry_run
