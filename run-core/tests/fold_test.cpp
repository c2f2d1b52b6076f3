// Context folding: when a fold is due, the window it covers, the summary
// turn and its outcome, the fold decision's request, prune planning from
// its answers, and how an answered decision rewrites the transcript.
#include <gtest/gtest.h>

#include "core/json.h"
#include "run-core/step.h"
#include "run-core/tests/step_fixture.h"

namespace ombry_run {
namespace {

using namespace ombry_run::testing;
using ombry_core::json_text;
using ombry_core::types::Workflow;

PlanGraph agent_plan() {
  auto g = PlanGraph::build(Workflow({"agent"}));
  EXPECT_TRUE(g.ok());
  return std::move(g).value();
}

Json opening() {
  return Json::parse(R"({"content":{"instruction":"agent","state":{}},"role":"user"})");
}
Json asst(const std::string& id) {
  return Json{{"role", "assistant"},
              {"text", Json()},
              {"tool_calls",
               Json::array({Json{{"arguments", Json::object()}, {"id", id}, {"name", "t"}}})}};
}
Json tool(const std::string& id, Json content, bool error = false) {
  return Json{
      {"content", std::move(content)}, {"is_error", error}, {"role", "tool"}, {"tool_call_id", id}};
}

struct FoldFixture {
  PlanGraph plan = agent_plan();
  StepContext ctx;
  SchedulerState s = SchedulerState::create("r", plan);
  std::vector<Command> out;
  FoldFixture() {
    NodeExecutor e;
    e.kind = NodeExecutor::Kind::Abstract;
    e.tools = {{"t", "ht"}};
    ctx = context_for(plan, {e});
    ctx.llm_context_tokens = 2000;
    s.superstep = 1;
    s.phase.kind = Phase::Kind::Open;
    s.phase.record.superstep = 1;
    s.attempt[0] = 1;
    s.node_state[0] = NodeState::Dispatched;
    s.abstract_flows["0"].next_effect_seq = 5;
  }
  AbstractFlow& flow() { return s.abstract_flows.at("0"); }
};

TEST(FoldDue, ContextCeilingAndForcedFolds) {
  struct Case {
    std::uint64_t last_prompt;
    bool forced;
    bool folding;
    bool folds;
  } cases[] = {{976, false, false, false},
               {977, false, false, true},
               {0, true, false, true},
               {5000, true, true, false}};
  for (const auto& c : cases) {
    FoldFixture f;
    f.flow().messages = {opening(),      asst("a"), tool("a", "x"), asst("b"),
                         tool("b", "y"), asst("c"), tool("c", "z")};
    f.flow().last_prompt_tokens = c.last_prompt;
    f.flow().fold_forced = c.forced;
    if (c.folding) f.flow().folding = FoldInFlight{1, 2, 0};
    dispatch_llm_turn(f.ctx, f.s, 0, "", f.out);
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_EQ(f.out[1].input.contains("fold"), c.folds) << c.last_prompt;
  }
}

TEST(FoldWindow, SkipsToolResultsAndRefusesTinyTranscripts) {
  // Entries 4 to 6 are tool results: the window grows past them to 7.
  FoldFixture f;
  f.flow().messages = {opening(),       asst("a"),       tool("a", "x"),  asst("b"),
                       tool("b", "y1"), tool("b", "y2"), tool("b", "y3"), asst("c")};
  f.flow().fold_forced = true;
  dispatch_llm_turn(f.ctx, f.s, 0, "", f.out);
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(json_text(f.out[1].input["fold"]), R"({"from":1,"prompt_v":1,"seq":5,"to":7})");
  EXPECT_EQ(f.out[1].input["messages"].size(), 7u);
  EXPECT_EQ(
      json_text(f.out[1].input["messages"].back()),
      R"({"content":"Summarize the working state of this task so far for someone who will continue it: what has been established, which tools were called and what they returned in substance, what remains to be done, and any errors or dead ends. Be concrete; keep identifiers, paths and values verbatim. Reply with the summary only.","role":"user"})");
  EXPECT_EQ(f.out[1].key, (JournalKey{"r", "", "agent", 1, 5, EffectKind::Llm}));
  EXPECT_EQ(f.flow().folding, (FoldInFlight{1, 7, 5}));
  EXPECT_FALSE(f.flow().fold_forced);

  FoldFixture tiny;
  tiny.flow().messages = {opening(), asst("a"), tool("a", "x"), asst("b"), tool("b", "y")};
  tiny.flow().fold_forced = true;
  tiny.flow().last_prompt_tokens = 1990;
  dispatch_llm_turn(tiny.ctx, tiny.s, 0, "", tiny.out);
  EXPECT_TRUE(tiny.out.empty());
  EXPECT_FALSE(tiny.s.abstract_flows.contains("0"));
  EXPECT_EQ(tiny.s.node_state[0], NodeState::DoneFailed);
  EXPECT_EQ(tiny.s.failed->second,
            RunError::transcript_overflow("agent", 1990, std::uint64_t{2000}).text());
}

TEST(FoldSummary, ReplacesTheWindowWithTheSummary) {
  FoldFixture f;
  f.flow().messages = {opening(),      asst("a"), tool("a", "x"), asst("b"),
                       tool("b", "y"), asst("c"), tool("c", "z"), asst("d")};
  f.flow().folds = 1;
  f.flow().folding = FoldInFlight{1, 4, 5};
  f.flow().last_prompt_tokens = 1500;
  f.flow().decide_fold_tried = true;
  f.s.folds = 3;
  handle_llm_outcome(f.ctx, f.s, 0, "", EffectOutcome::ok(Json::parse(R"({"text":"S"})")));
  const AbstractFlow& flow = f.flow();
  ASSERT_EQ(flow.messages.size(), 6u);
  EXPECT_EQ(
      flow.messages[1],
      (Json{{"content",
             "[Ombry fold 2: transcript entries 1..4 of attempt 1 were replaced by this "
             "summary, journaled at effect_seq 5. The full record \xE2\x80\x94 every turn and "
             "every tool result \xE2\x80\x94 is in this run's journal.]\nS"},
            {"role", "user"}}));
  EXPECT_EQ(flow.messages[2], tool("b", "y"));
  EXPECT_EQ(flow.folds, 2u);
  EXPECT_EQ(f.s.folds, 4u);
  EXPECT_EQ(flow.last_prompt_tokens, 0u);
  EXPECT_FALSE(flow.decide_fold_tried);
  EXPECT_FALSE(flow.folding);
  EXPECT_EQ(flow.need, FlowNeed{});

  // A window that no longer fits discards the summary; failures by cause.
  FoldFixture gone;
  gone.flow().messages = {opening(), asst("a")};
  gone.flow().folding = FoldInFlight{1, 4, 5};
  handle_llm_outcome(gone.ctx, gone.s, 0, "", EffectOutcome::ok(Json::parse(R"({"text":"S"})")));
  EXPECT_EQ(gone.flow().messages.size(), 2u);
  EXPECT_EQ(gone.flow().need, FlowNeed{});
  FoldFixture slow;
  slow.flow().folding = FoldInFlight{1, 4, 5};
  handle_llm_outcome(slow.ctx, slow.s, 0, "", EffectOutcome::fail(FailCause::Timeout, "t"));
  EXPECT_EQ(slow.flow().need, FlowNeed{});
  FoldFixture over;
  over.flow().folding = FoldInFlight{1, 4, 5};
  over.flow().last_prompt_tokens = 2100;
  handle_llm_outcome(over.ctx, over.s, 0, "",
                     EffectOutcome::fail(FailCause::ContextOverflow, "too long"));
  EXPECT_EQ(over.s.failed->second,
            RunError::transcript_overflow("agent", 2100, std::uint64_t{2000}).text());
  FoldFixture bad;
  bad.flow().folding = FoldInFlight{1, 4, 5};
  handle_llm_outcome(bad.ctx, bad.s, 0, "", EffectOutcome::fail(FailCause::Unknown, "eh"));
  EXPECT_EQ(bad.s.failed->second, "ExecutorError: eh");
}

TEST(FoldDecide, RequestAskedBeforeTheSummary) {
  FoldFixture f;
  f.ctx.decider_calibrated = true;
  f.flow().messages = {opening(),
                       asst("a"),
                       tool("a", std::string(1234, 'x')),
                       tool("zz", "e", true),
                       Json::parse(R"({"content":"go on","role":"user"})"),
                       asst("b"),
                       tool("b", "y"),
                       asst("c"),
                       tool("c", "z")};
  f.flow().fold_forced = true;
  dispatch_llm_turn(f.ctx, f.s, 0, "", f.out);
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.out[1].executor.tool_name, "mg:decide");
  EXPECT_EQ(f.out[1].key, (JournalKey{"r", "", "agent", 1, 5, EffectKind::Tool}));
  const char* call_q =
      R"({"instructions":"Does the fact that this tool call happened still matter for finishing the task?","type":"noul"})";
  const char* result_q =
      R"({"instructions":"Are this tool result's contents still needed verbatim to finish the task?","type":"noul"})";
  std::string want =
      std::string(R"({"decide":{"from":1,"purpose":"fold","questions":{)") + R"("keep_call_2":)" +
      call_q + R"(,"keep_call_3":)" + call_q + R"(,"keep_result_2":)" + result_q +
      R"(,"keep_result_3":)" + result_q +
      R"(},"state":{"task":"agent","transcript":[)"
      R"({"n":1,"role":"assistant","text":null,"tool_calls":[{"arguments":{},"id":"a","name":"t"}]},)"
      R"x({"n":2,"result":"ok, 1234 chars (omitted)","role":"tool","tool":"t"},)x"
      R"x({"n":3,"result":"error, 1 chars (omitted)","role":"tool","tool":null},)x"
      R"({"content":"go on","n":4,"role":"user"}]},"to":5,"v":1}})";
  EXPECT_EQ(json_text(f.out[1].input), want);
  EXPECT_EQ(f.flow().deciding, (DecideInFlight{DecideInFlight::Kind::Fold, 1, 5, 5}));
  EXPECT_FALSE(f.flow().folding);

  // A window without tool results asks nothing: the summary turn goes out.
  FoldFixture plain;
  plain.ctx.decider_calibrated = true;
  plain.flow().messages = {opening(), asst("a"), asst("b"), asst("c"), asst("d"), asst("e")};
  plain.flow().fold_forced = true;
  dispatch_llm_turn(plain.ctx, plain.s, 0, "", plain.out);
  ASSERT_EQ(plain.out.size(), 2u);
  EXPECT_EQ(plain.out[1].key.kind, EffectKind::Llm);
}

Json answers(std::vector<std::tuple<int, double, double>> list) {
  Json a = Json::object();
  for (auto [n, call, result] : list) {
    a["keep_call_" + std::to_string(n)] = Json{{"noul", call}};
    a["keep_result_" + std::to_string(n)] = Json{{"noul", result}};
  }
  return a;
}

std::string planned(const std::vector<Json>& m, std::uint64_t to, const Json& a) {
  auto p = plan_prune(m, 1, to, a);
  if (auto* reason = std::get_if<std::string>(&p)) return *reason;
  auto& prune = std::get<Prune>(p);
  auto list = [](const std::vector<std::uint64_t>& v) { return json_text(Json(v)); };
  return "kept " + list(prune.kept) + " truncated " + list(prune.truncated) + " dropped " +
         list(prune.dropped);
}

TEST(FoldPrune, GroupsAndVerdicts) {
  std::string big(301, 'b');
  std::string edge(300, 'e');
  std::vector<Json> m = {opening(),       Json::parse(R"({"content":"u","role":"user"})"),
                         tool("p", big),  Json::parse(R"({"content":"u","role":"user"})"),
                         asst("a"),       tool("a", big),
                         tool("a", edge), Json::parse(R"({"content":"u","role":"user"})"),
                         tool("a", big)};
  EXPECT_EQ(planned({opening(), m[1], m[3]}, 3, Json::object()),
            "the decision kept every entry verbatim");
  EXPECT_EQ(planned(m, 7, answers({{2, .9, .9}, {5, .2, .1}, {6, .2, .1}})),
            "kept [2] truncated [] dropped [4,5,6]");
  EXPECT_EQ(planned(m, 7, answers({{2, .9, .9}, {5, .2, .1}, {6, .9, .1}})),
            "kept [2,6] truncated [5] dropped []");
  // A result before any turn of the window is its own group: never dropped.
  EXPECT_EQ(planned(m, 3, answers({{2, .1, .1}})), "kept [] truncated [2] dropped []");
  // A user message ends the turn: entry 8 forms its own group.
  EXPECT_EQ(planned(m, 9, answers({{2, .9, .9}, {5, .9, .9}, {6, .9, .9}, {8, .1, .1}})),
            "kept [2,5,6] truncated [8] dropped []");
  for (Json bad : {Json(1.5), Json(-0.1), Json("0.5")}) {
    Json a = answers({{2, .9, .9}, {5, .2, .1}, {6, .2, .1}});
    a["keep_result_5"]["noul"] = bad;
    EXPECT_EQ(planned(m, 7, a), "no valid answer for keep_result_5");
  }
  Json half = answers({{2, .9, .9}, {5, .5, .1}, {6, .2, .5}});
  EXPECT_EQ(planned(m, 7, half), "kept [2,6] truncated [5] dropped []");
  Json missing = answers({{2, .9, .9}});
  EXPECT_EQ(planned(m, 7, missing), "no valid answer for keep_call_5");
  missing["keep_call_5"] = Json{{"noul", 0.3}};
  EXPECT_EQ(planned(m, 7, missing), "no valid answer for keep_result_5");
}

TEST(FoldDecided, AppliedOrRecordedWithItsReason) {
  std::string big(301, 'b');
  auto fixture = [&] {
    FoldFixture f;
    f.flow().messages = {opening(), asst("a"),      tool("a", big), tool("a", "tiny"),
                         asst("b"), tool("b", "y"), asst("c")};
    f.flow().deciding = DecideInFlight{DecideInFlight::Kind::Fold, 1, 4, 5};
    f.flow().fold_forced = true;
    f.flow().last_prompt_tokens = 1800;
    return f;
  };
  Json ok{{"answers", answers({{2, .9, .1}, {3, .2, .1}})},
          {"calibrated", true},
          {"model", "m"},
          {"provider", "p"}};
  FoldFixture f = fixture();
  handle_flow_decide(f.ctx, f.s, 0, "", EffectOutcome::ok(ok));
  const AbstractFlow& flow = f.flow();
  EXPECT_FALSE(flow.deciding);
  EXPECT_TRUE(flow.decide_fold_tried);
  EXPECT_EQ(flow.need, FlowNeed{});
  EXPECT_EQ(flow.folds, 1u);
  EXPECT_EQ(f.s.folds, 1u);
  EXPECT_FALSE(flow.fold_forced);
  EXPECT_EQ(flow.last_prompt_tokens, 0u);
  ASSERT_EQ(flow.messages.size(), 8u);
  EXPECT_EQ(
      flow.messages[1]["content"],
      Json("[Ombry fold 1 (decision): of transcript entries 1..4 of attempt 1, entries [] "
           "were dropped and [2] truncated to 300 characters by a decision model (p/m), "
           "journaled at effect_seq 5. The full record \xE2\x80\x94 every turn and every tool "
           "result \xE2\x80\x94 is in this run's journal.]"));
  EXPECT_EQ(flow.messages[3]["content"],
            Json(std::string(300, 'b') +
                 "\xE2\x80\xA6 [truncated to 300 of 301 characters by a decision model; the full "
                 "result is in this run's journal]"));
  EXPECT_EQ(flow.messages[4], tool("a", "tiny"));
  ASSERT_EQ(f.s.phase.record.folds.size(), 1u);
  EXPECT_EQ(
      json_text(f.s.phase.record.folds[0].to_json()),
      R"({"applied":true,"attempt":1,"dropped":[],"from":1,"kept":[3],"kind":"decide","node":"agent",)"
      R"("provenance":{"calibrated":true,"latency_ms":null,"model":"m","provider":"p"},)"
      R"("seq":5,"to":4,"truncated":[2],"v":1})");

  struct Case {
    EffectOutcome outcome;
    const char* reason;
    bool provenance;
  };
  Json uncalibrated = ok;
  uncalibrated["calibrated"] = "true";
  Json no_answers = ok;
  no_answers.erase("answers");
  Json keep = ok;
  keep["answers"] = answers({{2, .9, .9}, {3, .2, .1}});
  std::vector<Case> cases = {
      {EffectOutcome::fail(FailCause::Timeout, "slow"), "the decision failed (Timeout: slow)",
       false},
      {EffectOutcome::ok(uncalibrated),
       "the backend answered uncalibrated \xE2\x80\x94 an uncalibrated backend may reorder, never "
       "omit",
       true},
      {EffectOutcome::ok(no_answers), "the decision carries no answers", true},
      {EffectOutcome::ok(keep), "the decision kept every entry verbatim", true},
  };
  for (const auto& c : cases) {
    FoldFixture g = fixture();
    auto before = g.flow().messages;
    handle_flow_decide(g.ctx, g.s, 0, "", c.outcome);
    ASSERT_EQ(g.s.phase.record.folds.size(), 1u);
    const FoldRecord& r = g.s.phase.record.folds[0];
    EXPECT_EQ(r.reason, std::optional<std::string>(c.reason));
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.provenance.has_value(), c.provenance);
    EXPECT_EQ(g.flow().messages, before);
    EXPECT_TRUE(g.flow().decide_fold_tried);
    EXPECT_EQ(g.s.folds, 0u);
  }
  FoldFixture shrunk = fixture();
  shrunk.flow().messages.resize(3);
  handle_flow_decide(shrunk.ctx, shrunk.s, 0, "", EffectOutcome::ok(ok));
  EXPECT_EQ(shrunk.s.phase.record.folds[0].reason,
            std::optional<std::string>("the window no longer fits the transcript"));
}

}  // namespace
}  // namespace ombry_run
