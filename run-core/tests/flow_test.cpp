// Abstract-node flows: the opening transcript, LLM turns and their limits,
// reply handling, tool calls and their results, and asks bubbled up from
// child runs; then whole runs through the step, event by event.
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

// Without edges the nodes form a chain, so every node is reachable.
PlanGraph build(std::vector<std::string> nodes, std::vector<WorkflowEdge> edges = {}) {
  if (edges.empty()) {
    for (std::size_t i = 1; i < nodes.size(); ++i)
      edges.push_back({nodes[i - 1], nodes[i], {}, {}});
  }
  Workflow w(std::move(nodes));
  w.edges = std::move(edges);
  auto g = PlanGraph::build(w);
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().text());
  return std::move(g).value();
}

NodeExecutor abstract(std::vector<std::string> tools = {}) {
  NodeExecutor e;
  e.kind = NodeExecutor::Kind::Abstract;
  for (auto& t : tools) e.tools.push_back({t, "h-" + t});
  return e;
}

SchedulerState open_state(const PlanGraph& plan) {
  SchedulerState s = SchedulerState::create("r", plan);
  s.superstep = 1;
  s.phase.kind = Phase::Kind::Open;
  s.phase.record.superstep = 1;
  return s;
}

EventIn llm_result(const std::string& node, std::uint32_t seq, EffectOutcome outcome,
                   const std::string& task = "") {
  EventIn e;
  e.kind = EventIn::Kind::EffectResult;
  e.key = JournalKey{"r", task, node, 1, seq, EffectKind::Llm};
  e.outcome = std::move(outcome);
  return e;
}

EventIn tool_result(const std::string& node, std::uint32_t seq, EffectOutcome outcome) {
  EventIn e = llm_result(node, seq, std::move(outcome));
  e.key.kind = EffectKind::Tool;
  return e;
}

EffectOutcome reply(const char* json, std::uint64_t input_tokens = 0) {
  EffectOutcome o = EffectOutcome::ok(Json::parse(json));
  o.input_tokens = input_tokens;
  return o;
}

TEST(FlowStart, OpeningMessageAndFirstTurn) {
  PlanGraph plan = build({"a", "b", "sum up"});
  StepContext ctx = context_for(plan, {{}, {}, abstract()});
  SchedulerState s = open_state(plan);
  s.attempt[2] = 1;
  std::vector<Command> out;
  start_flow(ctx, s, 2, "", Json::parse(R"({"x":1})"), out);
  ASSERT_TRUE(s.abstract_flows.contains("2"));
  const AbstractFlow& flow = s.abstract_flows.at("2");
  EXPECT_EQ(json_text(Json(flow.messages)),
            R"([{"content":{"instruction":"sum up","state":{"x":1}},"role":"user"}])");
  // Everything but the one turn just emitted is empty.
  AbstractFlow expected;
  expected.messages = flow.messages;
  expected.next_effect_seq = 1;
  EXPECT_EQ(flow, expected);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, Command::Kind::JournalIntent);
  EXPECT_EQ(out[1].kind, Command::Kind::DispatchEffect);
  EXPECT_EQ(out[1].key, (JournalKey{"r", "", "sum up", 1, 0, EffectKind::Llm}));
  EXPECT_EQ(json_text(out[1].input),
            R"({"messages":[{"content":{"instruction":"sum up","state":{"x":1}},"role":"user"}]})");
  EXPECT_TRUE(s.phase.outstanding.contains(out[1].key));
  EXPECT_EQ(
      json_text(s.phase.record.to_json()),
      R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[2,1]],"edges":[],"superstep":1})");
}

TEST(FlowStart, SendTaskFlowAndReplacement) {
  PlanGraph plan = build({"a", "b", "c", "d", "e", "w"});
  std::vector<NodeExecutor> ex(6);
  ex[5] = abstract();
  StepContext ctx = context_for(plan, ex);
  SchedulerState s = open_state(plan);
  s.send_tasks["/0002"] = SendTask{5, Json::parse(R"({"doc":7})"), 3, SendTaskState::Running};
  AbstractFlow old;
  old.messages = {Json("stale"), Json("stale")};
  old.folds = 4;
  old.next_effect_seq = 9;
  s.abstract_flows["5@/0002"] = old;
  std::vector<Command> out;
  start_flow(ctx, s, 5, "/0002", Json::parse(R"({"doc":7})"), out);
  const AbstractFlow& flow = s.abstract_flows.at("5@/0002");
  EXPECT_EQ(json_text(Json(flow.messages)),
            R"([{"content":{"instruction":"w","state":{"doc":7}},"role":"user"}])");
  EXPECT_EQ(flow.folds, 0u);
  EXPECT_EQ(flow.next_effect_seq, 1u);
  ASSERT_EQ(out.size(), 2u);
  // The key carries the task path, not the flow key, and the task's attempt.
  EXPECT_EQ(out[1].key, (JournalKey{"r", "/0002", "w", 3, 0, EffectKind::Llm}));
  EXPECT_EQ(
      json_text(s.phase.record.to_json()),
      R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[],"superstep":1,"task_dispatched":[["/0002",3]]})");
}

TEST(FlowOwners, NodeOrderThenPath) {
  PlanGraph plan = build({"a"});
  SchedulerState s = SchedulerState::create("r", plan);
  AbstractFlow due;
  due.need = FlowNeed{};
  s.abstract_flows["10"] = due;
  s.abstract_flows["2"] = due;
  s.abstract_flows["2@/0000"] = due;
  s.abstract_flows["3"] = AbstractFlow{};
  s.abstract_flows["+4@/x"] = due;
  s.abstract_flows["x@/y"] = due;  // does not read: skipped
  auto owners = flow_owners(s);
  std::vector<std::pair<std::size_t, std::string>> want = {
      {2, ""}, {2, "/0000"}, {4, "/x"}, {10, ""}};
  EXPECT_EQ(owners, want);
}

TEST(LlmTurn, TokenBudgetAndEffectLimit) {
  PlanGraph plan = build({"a"});
  StepContext ctx = context_for(plan, {abstract()});
  ctx.limits[static_cast<int>(BudgetAxis::Tokens)] = 5000;
  SchedulerState s = open_state(plan);
  s.attempt[0] = 1;
  s.spent.input_tokens = 3000;
  s.spent.output_tokens = 976;
  s.abstract_flows["0"] = AbstractFlow{};
  std::vector<Command> out;
  dispatch_llm_turn(ctx, s, 0, "", out);
  EXPECT_EQ(out.size(), 2u) << "the sum equals the budget";
  EXPECT_FALSE(s.exhausted);

  s.spent.output_tokens = 977;
  s.abstract_flows["0"].need = FlowNeed{FlowNeed::Kind::Tools, {PendingToolCall{"c", "t", {}}}};
  out.clear();
  dispatch_llm_turn(ctx, s, 0, "", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.exhausted, BudgetAxis::Tokens);
  EXPECT_EQ(s.abstract_flows["0"].need, FlowNeed{});

  StepContext plain = context_for(plan, {abstract()});
  SchedulerState t = open_state(plan);
  t.attempt[0] = 1;
  t.abstract_flows["0"].next_effect_seq = 15;
  out.clear();
  dispatch_llm_turn(plain, t, 0, "", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].key.effect_seq, 15u);
  EXPECT_EQ(t.abstract_flows["0"].next_effect_seq, 16u);
  out.clear();
  dispatch_llm_turn(plain, t, 0, "", out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(t.abstract_flows.contains("0"));
  EXPECT_EQ(t.node_state[0], NodeState::DoneFailed);
  EXPECT_EQ(t.failed, std::make_pair(
                          std::uint64_t{0},
                          std::string("ExecutorError: llm loop exceeded max_effects_per_attempt")));
}

TEST(LlmTurn, OfferTravelsWithTheInput) {
  PlanGraph plan = build({"a"});
  StepContext ctx = context_for(plan, {abstract()});
  SchedulerState s = open_state(plan);
  s.abstract_flows["0"].messages = {Json("m")};
  s.abstract_flows["0"].offer = Json::parse(R"({"seq":0,"tools":["x"]})");
  std::vector<Command> out;
  dispatch_llm_turn(ctx, s, 0, "", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json_text(out[1].input), R"({"messages":["m"],"offer":{"seq":0,"tools":["x"]}})");
}

TEST(LlmTurn, FinalAnswerWrapping) {
  struct Case {
    const char* text;
    const char* output;
  } cases[] = {
      {R"({"answer":42})", R"({"answer":42})"},   {"42", R"({"summarize":"42"})"},
      {"done", R"({"summarize":"done"})"},        {"[1,2]", R"({"summarize":"[1,2]"})"},
      {"null", R"({"summarize":"null"})"},        {"", R"({"summarize":""})"},
      {R"({"a":)", R"({"summarize":"{\"a\":"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(wrap_final_answer("summarize", c.text)), c.output) << c.text;
}

struct ReplyFixture {
  PlanGraph plan = build({"agent"});
  StepContext ctx = context_for(plan, {abstract({"web.search", "get_page"})});
  SchedulerState s = open_state(plan);
  ReplyFixture() {
    s.attempt[0] = 1;
    s.node_state[0] = NodeState::Dispatched;
    s.abstract_flows["0"].messages = {Json("open")};
  }
  AbstractFlow& flow() { return s.abstract_flows.at("0"); }
  std::string last() { return json_text(flow().messages.back()); }
};

TEST(LlmOutcome, ToolCallsBecomeTheNextNeed) {
  ReplyFixture f;
  f.flow().round_results[3] = Json("old");
  handle_llm_outcome(f.ctx, f.s, 0, "",
                     reply(R"({"text":"looking","provider_content":{"p":1},"tool_calls":[
        {"id":"c1","name":"web_search","arguments":{"q":"x"}},
        {"id":"c2","name":"get_page","arguments":{}}]})",
                           700));
  EXPECT_EQ(f.flow().last_prompt_tokens, 700u);
  EXPECT_EQ(
      f.last(),
      R"({"provider_content":{"p":1},"role":"assistant","text":"looking","tool_calls":[)"
      R"({"arguments":{"q":"x"},"id":"c1","name":"web.search"},{"arguments":{},"id":"c2","name":"get_page"}]})");
  EXPECT_TRUE(f.flow().round_results.empty());
  ASSERT_TRUE(f.flow().need);
  EXPECT_EQ(json_text(f.flow().need->to_json()),
            R"({"Tools":[{"arguments":{"q":"x"},"model_call_id":"c1","tool_name":"web.search"},)"
            R"({"arguments":{},"model_call_id":"c2","tool_name":"get_page"}]})");
}

TEST(LlmOutcome, UnknownToolsGetOneCorrection) {
  ReplyFixture f;
  const char* bad = R"({"tool_calls":[{"id":"c","name":"fetch","arguments":{}},{"name":"fetch"}]})";
  handle_llm_outcome(f.ctx, f.s, 0, "", reply(bad));
  EXPECT_EQ(
      f.last(),
      R"({"content":"Unknown tool(s) [\"fetch\", \"fetch\"]; choose among: [\"web_search\", \"get_page\"]","role":"user"})");
  EXPECT_EQ(f.flow().unknown_strikes, 1u);
  EXPECT_EQ(f.flow().need, FlowNeed{});
  handle_llm_outcome(f.ctx, f.s, 0, "", reply(bad));
  EXPECT_FALSE(f.s.abstract_flows.contains("0"));
  EXPECT_EQ(f.s.node_state[0], NodeState::DoneFailed);
  EXPECT_EQ(
      f.s.failed->second,
      R"(ExecutorError: model called unknown tool(s) ["fetch", "fetch"] after a corrective re-prompt)");
}

TEST(LlmOutcome, ArgumentsAreChecked) {
  ReplyFixture f;
  f.ctx.validate_args = [](const std::string& tool,
                           const Json& args) -> std::optional<std::string> {
    if (tool == "get_page" && !args.contains("url")) return std::string("url is required");
    return std::nullopt;
  };
  handle_llm_outcome(f.ctx, f.s, 0, "",
                     reply(R"({"tool_calls":[{"id":"a","name":"web.search","arguments":[1]}]})"));
  EXPECT_EQ(
      f.last(),
      R"({"content":"Arguments for tool 'web.search' failed validation (arguments are not a JSON object). Correct the call and try again.","role":"user"})");
  handle_llm_outcome(f.ctx, f.s, 0, "",
                     reply(R"({"tool_calls":[{"id":"a","name":"get_page","arguments":{}}]})"));
  EXPECT_EQ(
      f.last(),
      R"({"content":"Arguments for tool 'get_page' failed validation (url is required). Correct the call and try again.","role":"user"})");
  EXPECT_EQ(f.flow().unknown_strikes, 0u);
  EXPECT_EQ(f.flow().need, FlowNeed{});
}

TEST(LlmOutcome, FailuresByCause) {
  struct Case {
    FailCause cause;
    bool flow_kept;
    const char* last_message;
    bool forced;
  } cases[] = {
      {FailCause::Timeout, true, R"("open")", false},
      {FailCause::ExecutorError, true, R"("open")", false},
      {FailCause::SchemaValidationFailed, true,
       R"({"content":"Your previous output failed validation: oops. Correct it and answer again.","role":"user"})",
       false},
      {FailCause::ContextOverflow, true, R"("open")", true},
      {FailCause::UserAborted, false, "", false},
      {FailCause::Unknown, false, "", false},
  };
  for (const auto& c : cases) {
    ReplyFixture f;
    handle_llm_outcome(f.ctx, f.s, 0, "", EffectOutcome::fail(c.cause, "oops"));
    SCOPED_TRACE(fail_cause_name(c.cause));
    ASSERT_EQ(f.s.abstract_flows.contains("0"), c.flow_kept);
    if (c.flow_kept) {
      EXPECT_EQ(f.last(), c.last_message);
      EXPECT_EQ(f.flow().need, FlowNeed{});
      EXPECT_EQ(f.flow().fold_forced, c.forced);
      EXPECT_FALSE(f.s.failed);
    } else {
      EXPECT_EQ(f.s.node_state[0], NodeState::DoneFailed);
      EXPECT_EQ(f.s.failed->second, "ExecutorError: oops");
    }
  }
}

TEST(LlmOutcome, FinalAnswerSettlesNodeOrTask) {
  ReplyFixture f;
  handle_llm_outcome(f.ctx, f.s, 0, "", reply(R"({"text":"done"})"));
  EXPECT_FALSE(f.s.abstract_flows.contains("0"));
  EXPECT_EQ(f.s.node_state[0], NodeState::DoneOk);
  EXPECT_EQ(json_text(f.s.phase.results.at(0)), R"({"agent":"done"})");

  ReplyFixture t;
  t.s.abstract_flows["0@/0001"] = t.flow();
  t.s.send_tasks["/0001"] = SendTask{0, Json::object(), 1, SendTaskState::Running};
  handle_llm_outcome(t.ctx, t.s, 0, "/0001", reply(R"({"text":"{\"k\":1}"})"));
  EXPECT_FALSE(t.s.abstract_flows.contains("0@/0001"));
  EXPECT_EQ(t.s.send_tasks.at("/0001").state, SendTaskState::Done);
  EXPECT_EQ(json_text(t.s.phase.send_results.at("/0001")), R"({"k":1})");
}

TEST(FlowTools, BoundingResults) {
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";
  struct Case {
    Json content;
    std::optional<std::uint64_t> bound;
    const char* want;
  } cases[] = {
      {Json("0123456789"), 10, R"("0123456789")"},
      {Json("0123456789A"), 10,
       R"({"chars":11,"head":"01234","journal":{"attempt":2,"effect_seq":5},"tail":"6789A","truncated":true})"},
      {Json("abcdefgh"), 7,
       R"({"chars":8,"head":"abc","journal":{"attempt":2,"effect_seq":5},"tail":"fgh","truncated":true})"},
      {Json(), 0,
       R"({"chars":4,"head":"","journal":{"attempt":2,"effect_seq":5},"tail":"","truncated":true})"},
      {Json(""), 0, R"("")"},
      {Json::parse(R"({"a":"bc"})"), 10, R"({"a":"bc"})"},
      {Json::parse(R"({"a":"bc"})"), 9,
       R"({"chars":10,"head":"{\"a\"","journal":{"attempt":2,"effect_seq":5},"tail":"bc\"}","truncated":true})"},
      {Json(std::string(5000, 'x')), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    Json got = bound_tool_content(c.content, c.bound, 2, 5);
    if (c.want == nullptr) {
      EXPECT_EQ(got, c.content);
    } else {
      EXPECT_EQ(json_text(got), c.want);
    }
  }
  EXPECT_EQ(bound_tool_content(Json(two_byte), 300, 1, 1), Json(two_byte));
  Json cut = bound_tool_content(Json(two_byte), 4, 1, 1);
  EXPECT_EQ(cut["head"], Json("\xC3\xA9\xC3\xA9"));
  EXPECT_EQ(cut["chars"], Json(300));
}

TEST(FlowTools, RoundJoinsTheTranscriptInCallOrder) {
  PlanGraph plan = build({"agent"});
  StepContext ctx = context_for(plan, {abstract({"t"})});
  SchedulerState s = open_state(plan);
  s.attempt[0] = 1;
  s.abstract_flows["0"].messages = {Json("open")};
  s.abstract_flows["0"].next_effect_seq = 1;
  std::vector<Command> out;
  for (const char* id : {"c1", "c2", "c3"})
    dispatch_flow_tool(ctx, s, 0, "", PendingToolCall{id, "t", Json::object()}, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[5].key, (JournalKey{"r", "", "agent", 1, 3, EffectKind::Tool}));
  EXPECT_EQ(out[5].executor.kind, NodeExecutor::Kind::Host);
  EXPECT_EQ(out[5].executor.tool_hash, "h-t");
  EXPECT_EQ(s.spent.tool_calls, 0u) << "no tool-call budget, no count";
  EXPECT_EQ(s.phase.outstanding.size(), 3u);

  handle_flow_tool_outcome(std::nullopt, s, 0, "", 3, EffectOutcome::ok(Json("three")));
  handle_flow_tool_outcome(std::nullopt, s, 0, "", 1,
                           EffectOutcome::fail(FailCause::Timeout, "expired"));
  EXPECT_EQ(s.abstract_flows["0"].messages.size(), 1u);
  EXPECT_FALSE(s.abstract_flows["0"].need);
  handle_flow_tool_outcome(std::nullopt, s, 0, "", 2, EffectOutcome::ok(Json::parse("[2]")));
  handle_flow_tool_outcome(std::nullopt, s, 0, "", 2, EffectOutcome::ok(Json("late")));
  EXPECT_EQ(
      json_text(Json(s.abstract_flows["0"].messages)),
      R"(["open",{"content":"Timeout: expired","is_error":true,"role":"tool","tool_call_id":"c1"},)"
      R"({"content":[2],"is_error":false,"role":"tool","tool_call_id":"c2"},)"
      R"({"content":"three","is_error":false,"role":"tool","tool_call_id":"c3"}])");
  EXPECT_EQ(s.abstract_flows["0"].need, FlowNeed{});
  EXPECT_TRUE(s.abstract_flows["0"].round_results.empty());
}

TEST(FlowTools, BudgetLimitAndMissingTool) {
  PlanGraph plan = build({"agent"});
  StepContext ctx = context_for(plan, {abstract({"t"})});
  ctx.limits[static_cast<int>(BudgetAxis::ToolCalls)] = 2;
  SchedulerState s = open_state(plan);
  s.abstract_flows["0"];
  std::vector<Command> out;
  for (const char* id : {"c1", "c2", "c3"})
    dispatch_flow_tool(ctx, s, 0, "", PendingToolCall{id, "t", Json::object()}, out);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(s.spent.tool_calls, 2u);
  EXPECT_EQ(s.exhausted, BudgetAxis::ToolCalls);
  ASSERT_TRUE(s.abstract_flows["0"].need);
  EXPECT_EQ(s.abstract_flows["0"].need->kind, FlowNeed::Kind::Tools);
  ASSERT_EQ(s.abstract_flows["0"].need->calls.size(), 1u);
  EXPECT_EQ(s.abstract_flows["0"].need->calls[0].model_call_id, "c3");

  StepContext plain = context_for(plan, {abstract({"t"})});
  SchedulerState m = open_state(plan);
  m.abstract_flows["0"];
  out.clear();
  dispatch_flow_tool(plain, m, 0, "", PendingToolCall{"c", "nope", Json::object()}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.failed->second,
            "ExecutorError: offered tool 'nope' missing from the manifest's executors");

  SchedulerState l = open_state(plan);
  l.abstract_flows["0"].next_effect_seq = 16;
  dispatch_flow_tool(plain, l, 0, "", PendingToolCall{"c", "t", Json::object()}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(l.node_state[0], NodeState::DoneFailed);
  EXPECT_EQ(l.failed->second, "ExecutorError: llm loop exceeded max_effects_per_attempt");
}

TEST(FlowFailure, TaskSuffixAndLowestNodeWins) {
  PlanGraph plan = build({"a", "b", "c"});
  SchedulerState s = open_state(plan);
  s.send_tasks["/0001"] = SendTask{2, Json::object(), 1, SendTaskState::Running};
  s.abstract_flows["2@/0001"];
  fail_abstract_coded(s, 2, "/0001", "ExecutorError: x");
  EXPECT_FALSE(s.abstract_flows.contains("2@/0001"));
  EXPECT_EQ(s.send_tasks["/0001"].state, SendTaskState::Done);
  EXPECT_EQ(s.failed,
            std::make_pair(std::uint64_t{2}, std::string("ExecutorError: x (task /0001)")));
  fail_abstract_coded(s, 1, "", "ExecutorError: y");
  EXPECT_EQ(s.failed, std::make_pair(std::uint64_t{1}, std::string("ExecutorError: y")));
  fail_abstract_coded(s, 2, "", "ExecutorError: z");
  EXPECT_EQ(s.failed->first, 1u);
  EXPECT_EQ(s.node_state[2], NodeState::DoneFailed);
}

Ask make_ask(const std::string& id) {
  Ask a;
  a.tool_call_id = id;
  a.node = "child";
  a.tool_name = "pay";
  a.input = Json::object();
  return a;
}

TEST(BubbledAsks, ParkReleaseAndWithdraw) {
  PlanGraph plan = build({"a", "sub"});
  SchedulerState s = open_state(plan);
  JournalKey key{"r", "", "sub", 1, 0, EffectKind::Tool};
  park_bubbled(s, 1, key, {make_ask("a"), make_ask("b")});
  JournalKey parked = key;
  parked.effect_seq = 1;
  EXPECT_TRUE(s.phase.outstanding.contains(parked));
  EXPECT_EQ(s.node_state[1], NodeState::AwaitingClient);
  ASSERT_EQ(s.pending_asks.size(), 2u);
  EXPECT_EQ(s.pending_asks["a"].key, parked);
  EXPECT_EQ(s.pending_asks["b"].node_idx, 1u);

  // A second bubble for the node withdraws the whole first one.
  SchedulerState again = s;
  again.announced_asks = {"a", "b"};
  JournalKey key2 = parked;
  park_bubbled(again, 1, key2, {make_ask("c")});
  EXPECT_EQ(again.pending_asks.size(), 1u);
  EXPECT_TRUE(again.pending_asks.contains("c"));
  EXPECT_TRUE(again.announced_asks.empty());

  s.announced_asks = {"a", "b", "z"};
  drop_bubble(s, parked);
  EXPECT_TRUE(s.pending_asks.empty());
  EXPECT_EQ(s.announced_asks, (std::set<std::string>{"z"}));

  for (auto kind : {Phase::Kind::Idle, Phase::Kind::Finished}) {
    SchedulerState idle = SchedulerState::create("r", plan);
    idle.phase.kind = kind;
    SchedulerState before = idle;
    park_bubbled(idle, 1, key, {make_ask("a")});
    EXPECT_EQ(idle, before);
  }
}

struct Round {
  std::vector<EventIn> events;
  std::vector<std::string> commands;
};

void run_rounds(const StepContext& ctx, SchedulerState s, const std::vector<Round>& rounds,
                SchedulerState* last = nullptr) {
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    auto r = step(ctx, std::move(s), rounds[i].events);
    EXPECT_EQ(describe_all(r.commands), rounds[i].commands) << "round " << i;
    s = std::move(r.state);
    // Every state survives its checkpoint form.
    auto back = SchedulerState::from_json(s.to_json());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), s);
  }
  if (last) *last = std::move(s);
}

TEST(FlowRuns, LlmTurnWithToolCallsEventByEvent) {
  PlanGraph plan = build({"agent", "b"}, {{"agent", "b", {}, {}}});
  NodeExecutor host;
  host.tool_name = "b";
  StepContext ctx = context_for(plan, {abstract({"search"}), host});
  const char* open = R"({"content":{"instruction":"agent","state":{"q":1}},"role":"user"})";
  const char* asked =
      R"({"role":"assistant","text":null,"tool_calls":[{"arguments":{"q":"x"},"id":"c1","name":"search"}]})";
  const char* answered = R"({"content":"hit","is_error":false,"role":"tool","tool_call_id":"c1"})";
  SchedulerState end;
  run_rounds(
      ctx, SchedulerState::create("r", plan),
      {{{run_input(Json::parse(R"({"q":1})"))},
        {"intent agent#1", std::string("dispatch agent#1 {\"messages\":[") + open + "]}"}},
       {{llm_result(
            "agent", 0,
            reply(R"({"tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}]})"))},
        {"intent agent#1", R"(dispatch agent#1 {"q":"x"})"}},
       {{tool_result("agent", 1, EffectOutcome::ok(Json("hit")))},
        {"intent agent#1", std::string("dispatch agent#1 {\"messages\":[") + open + "," + asked +
                               "," + answered + "]}"}},
       {{llm_result("agent", 2, reply(R"({"text":"{\"found\":true}"})"))},
        {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[[0,0,"Fired"]],"superstep":1})",
         "intent b#1", R"(dispatch b#1 {"found":true,"q":1})"}},
       {{result("r", "b", 1, EffectOutcome::ok(Json::object()))},
        {R"(checkpoint 2 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[1,1]],"edges":[],"superstep":2})",
         "finish Completed"}}},
      &end);
  EXPECT_TRUE(end.abstract_flows.empty());
  EXPECT_EQ(end.spent.journal_grains, 8u);
}

TEST(FlowRuns, AskBubblesFromASubflow) {
  PlanGraph plan = build({"sub"});
  NodeExecutor sub;
  sub.kind = NodeExecutor::Kind::Subgraph;
  sub.tool_hash = "child";
  StepContext ctx = context_for(plan, {sub});
  Json parked = Json::object();
  parked["$parked_asks"] = Json::array({make_ask("a").to_json(), make_ask("b").to_json()});
  EventIn release;
  release.kind = EventIn::Kind::AskRelease;
  release.ask = "b";
  EventIn done = result("r", "sub", 1, EffectOutcome::ok(Json::parse(R"({"ok":1})")));
  done.key.effect_seq = 1;
  SchedulerState end;
  run_rounds(
      ctx, SchedulerState::create("r", plan),
      {{{run_input(Json::object())}, {"intent sub#1", "dispatch sub#1 {}"}},
       {{result("r", "sub", 1, EffectOutcome::ok(parked))},
        {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
         "asks child child"}},
       {{release}, {"intent sub#1", "dispatch sub#1 {}"}},
       {{done},
        {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
         "finish Completed"}}},
      &end);
  EXPECT_TRUE(end.pending_asks.empty());
  EXPECT_TRUE(end.announced_asks.empty());

  // An empty or malformed list is no bubble: the output is the result.
  Json empty = Json::parse(R"({"$parked_asks":[]})");
  Json broken = Json::parse(R"({"$parked_asks":[{"node":1}]})");
  for (const Json& output : {empty, broken}) {
    auto r = step(ctx, SchedulerState::create("r", plan), {run_input(Json::object())});
    r = step(ctx, std::move(r.state), {result("r", "sub", 1, EffectOutcome::ok(output))});
    EXPECT_TRUE(r.state.pending_asks.empty());
    EXPECT_EQ(r.state.context["$parked_asks"], output["$parked_asks"]);
  }
}

// Three tool rounds; the third turn reports a prompt that leaves no room
// for another turn under the context ceiling, so the next turn is a summary
// turn over the older half of the transcript (no calibrated decision
// back-end is pinned), and the turn after it carries the summary.
TEST(FlowRuns, FoldingPastTheContextCeiling) {
  PlanGraph plan = build({"agent"});
  StepContext ctx = context_for(plan, {abstract({"t"})});
  ctx.llm_context_tokens = 2000;
  auto call = [](const char* id, std::uint64_t prompt) {
    return reply(
        (std::string(R"({"tool_calls":[{"id":")") + id + R"(","name":"t","arguments":{}}]})")
            .c_str(),
        prompt);
  };
  auto asst = [](const std::string& id) {
    return R"({"role":"assistant","text":null,"tool_calls":[{"arguments":{},"id":")" + id +
           R"(","name":"t"}]})";
  };
  auto tool = [](const std::string& id, const std::string& content) {
    return R"({"content":")" + content + R"(","is_error":false,"role":"tool","tool_call_id":")" +
           id + R"("})";
  };
  const std::string open = R"({"content":{"instruction":"agent","state":{}},"role":"user"})";
  const std::string prompt =
      "Summarize the working state of this task so far for someone who will continue it: what "
      "has been established, which tools were called and what they returned in substance, what "
      "remains to be done, and any errors or dead ends. Be concrete; keep identifiers, paths and "
      "values verbatim. Reply with the summary only.";
  ASSERT_EQ(prompt.size(), 310u);
  const std::string summary =
      "[Ombry fold 1: transcript entries 1..3 of attempt 1 were replaced by this summary, "
      "journaled at effect_seq 6. The full record \xE2\x80\x94 every turn and every tool result "
      "\xE2\x80\x94 is in this run's journal.]\\nS";
  auto turn = [](const std::vector<std::string>& messages) {
    std::string out = "dispatch agent#1 {\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) out += (i ? "," : "") + messages[i];
    return out + "]}";
  };
  SchedulerState end;
  run_rounds(
      ctx, SchedulerState::create("r", plan),
      {{{run_input(Json::object())}, {"intent agent#1", turn({open})}},
       {{llm_result("agent", 0, call("a", 100))}, {"intent agent#1", "dispatch agent#1 {}"}},
       {{tool_result("agent", 1, EffectOutcome::ok(Json("x")))},
        {"intent agent#1", turn({open, asst("a"), tool("a", "x")})}},
       {{llm_result("agent", 2, call("b", 500))}, {"intent agent#1", "dispatch agent#1 {}"}},
       {{tool_result("agent", 3, EffectOutcome::ok(Json("y")))},
        {"intent agent#1", turn({open, asst("a"), tool("a", "x"), asst("b"), tool("b", "y")})}},
       // 1000 + 1024 output tokens exceed the 2000-token ceiling.
       {{llm_result("agent", 4, call("c", 1000))}, {"intent agent#1", "dispatch agent#1 {}"}},
       // Seven entries: the window is 1..3, entry 3 being no tool result.
       {{tool_result("agent", 5, EffectOutcome::ok(Json("z")))},
        {"intent agent#1",
         R"(dispatch agent#1 {"fold":{"from":1,"prompt_v":1,"seq":6,"to":3},"messages":[)" +
             asst("a") + "," + tool("a", "x") + R"(,{"content":")" + prompt +
             R"(","role":"user"}]})"}},
       {{llm_result("agent", 6, reply(R"({"text":"S"})"))},
        {"intent agent#1", turn({open, R"({"content":")" + summary + R"(","role":"user"})",
                                 asst("b"), tool("b", "y"), asst("c"), tool("c", "z")})}},
       {{llm_result("agent", 7, reply(R"({"text":"{\"done\":true}"})"))},
        {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
         "finish Completed"}}},
      &end);
  EXPECT_EQ(end.folds, 1u);
  EXPECT_TRUE(end.abstract_flows.empty());
}

TEST(FlowRuns, TokenBudgetEndsTheRun) {
  PlanGraph plan = build({"agent"});
  StepContext ctx = context_for(plan, {abstract({"t"})});
  ctx.limits[static_cast<int>(BudgetAxis::Tokens)] = 2000;
  EffectOutcome big = reply(R"({"tool_calls":[{"id":"c","name":"t","arguments":{}}]})", 900);
  big.output_tokens = 100;
  run_rounds(
      ctx, SchedulerState::create("r", plan),
      {{{run_input(Json::object())},
        {"intent agent#1",
         R"(dispatch agent#1 {"messages":[{"content":{"instruction":"agent","state":{}},"role":"user"}]})"}},
       {{llm_result("agent", 0, big)}, {"intent agent#1", "dispatch agent#1 {}"}},
       {{tool_result("agent", 1, EffectOutcome::ok(Json(1)))},
        {R"(checkpoint 1 {"clock_close_ms":0,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})",
         "finish BudgetExhausted { axis: Tokens }"}}});
}

}  // namespace
}  // namespace ombry_run
