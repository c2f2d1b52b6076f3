// The pure run core: building the plan graph of chains with side branches,
// one superstep of a fan-out and join plan, and one step of as many
// abstract-node flows taking their LLM replies (tool calls, final answers),
// each at 10, 100 and 1,000 nodes (the cost per node must stay flat), and
// the canonical JSON of a large scheduler state, written and read back.
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "run-core/state.h"
#include "run-core/step.h"

namespace {

using ombry_core::types::Workflow;
using ombry_core::types::WorkflowEdge;
using namespace ombry_run;

// A chain with a branch at every third node joining two nodes later, and one
// bounded loop back to the entry.
Workflow plan_workflow(std::size_t n) {
  std::vector<std::string> nodes;
  for (std::size_t i = 0; i < n; ++i) nodes.push_back("node_" + std::to_string(i));
  Workflow w(nodes);
  for (std::size_t i = 1; i < n; ++i) {
    w.edges.push_back(WorkflowEdge{nodes[i - 1], nodes[i], {}, {}});
    if (i % 3 == 0 && i + 2 < n)
      w.edges.push_back(WorkflowEdge{nodes[i], nodes[i + 2], "status == \"ok\"", {}});
  }
  w.edges.push_back(WorkflowEdge{nodes[n - 1], nodes[0], {}, 3});
  return w;
}

void BM_PlanBuild(benchmark::State& state) {
  Workflow w = plan_workflow(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto g = PlanGraph::build(w);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanBuild)->Arg(10)->Arg(100)->Arg(1000);

// Node 0 fans out to n - 2 workers that all join into the last node. The
// timed step takes every worker's result: it settles n - 2 effects, closes
// the superstep (merging outputs, deciding 2(n - 2) edges, writing the
// checkpoint) and opens the next one for the join node.
void BM_Superstep(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> nodes;
  for (std::size_t i = 0; i < n; ++i) nodes.push_back("node_" + std::to_string(i));
  Workflow w(nodes);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    w.edges.push_back(WorkflowEdge{nodes[0], nodes[i], {}, {}});
    w.edges.push_back(WorkflowEdge{nodes[i], nodes[n - 1], "k", {}});
  }
  auto g = PlanGraph::build(w);
  StepContext ctx;
  ctx.plan = &*g;
  ctx.executors.resize(n);
  ctx.reduce = reduce_lww;
  ctx.eval_cond = builtin_eval;
  auto result = [](const std::string& node, Json out) {
    EventIn e;
    e.kind = EventIn::Kind::EffectResult;
    e.key = JournalKey{"bench", "", node, 1, 0, EffectKind::Tool};
    e.outcome.output = std::move(out);
    return e;
  };
  EventIn input;
  input.kind = EventIn::Kind::RunInput;
  input.value = Json::object();
  auto first = step(ctx, SchedulerState::create("bench", *g), {input});
  auto second = step(ctx, std::move(first.state), {result(nodes[0], Json::object())});
  std::vector<EventIn> results;
  for (std::size_t i = 1; i + 1 < n; ++i)
    results.push_back(result(nodes[i], Json{{"k", static_cast<int>(i)}}));
  for (auto _ : state) {
    state.PauseTiming();
    SchedulerState copy = second.state;
    state.ResumeTiming();
    auto r = step(ctx, std::move(copy), results);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Superstep)->Arg(10)->Arg(100)->Arg(1000);

// Abstract-node flows: node 0 fans out to n - 2 abstract workers, each an
// LLM flow offered one tool, joining into the last node. The state is taken
// with every worker's first turn outstanding; the timed step takes every
// worker's reply at once.
struct FlowPlan {
  PlanGraph plan;
  StepContext ctx;
  SchedulerState open;
  std::vector<std::string> workers;
};

FlowPlan flow_plan(std::size_t n) {
  std::vector<std::string> nodes;
  for (std::size_t i = 0; i < n; ++i) nodes.push_back("node_" + std::to_string(i));
  Workflow w(nodes);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    w.edges.push_back(WorkflowEdge{nodes[0], nodes[i], {}, {}});
    w.edges.push_back(WorkflowEdge{nodes[i], nodes[n - 1], {}, {}});
  }
  FlowPlan f{std::move(PlanGraph::build(w)).value(), {}, {}, {}};
  f.ctx.plan = &f.plan;
  f.ctx.executors.resize(n);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    f.ctx.executors[i].kind = NodeExecutor::Kind::Abstract;
    f.ctx.executors[i].tools.push_back({"search", "h-search"});
    f.workers.push_back(nodes[i]);
  }
  f.ctx.reduce = reduce_lww;
  f.ctx.eval_cond = builtin_eval;
  EventIn input;
  input.kind = EventIn::Kind::RunInput;
  input.value = Json{{"q", "x"}};
  auto first = step(f.ctx, SchedulerState::create("bench", f.plan), {input});
  EventIn done;
  done.kind = EventIn::Kind::EffectResult;
  done.key = JournalKey{"bench", "", nodes[0], 1, 0, EffectKind::Tool};
  done.outcome = EffectOutcome::ok(Json::object());
  f.open = step(f.ctx, std::move(first.state), {done}).state;
  return f;
}

std::vector<EventIn> llm_replies(const FlowPlan& f, const char* reply) {
  std::vector<EventIn> out;
  for (const std::string& node : f.workers) {
    EventIn e;
    e.kind = EventIn::Kind::EffectResult;
    e.key = JournalKey{"bench", "", node, 1, 0, EffectKind::Llm};
    e.outcome = EffectOutcome::ok(Json::parse(reply));
    out.push_back(std::move(e));
  }
  return out;
}

void run_flow_step(benchmark::State& state, const char* reply) {
  FlowPlan f = flow_plan(static_cast<std::size_t>(state.range(0)));
  std::vector<EventIn> replies = llm_replies(f, reply);
  std::size_t commands = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SchedulerState copy = f.open;
    state.ResumeTiming();
    auto r = step(f.ctx, std::move(copy), replies);
    commands = r.commands.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["commands"] = static_cast<double>(commands);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every worker's turn asks for one tool call: n - 2 tool dispatches.
void BM_FlowToolTurns(benchmark::State& state) {
  run_flow_step(state, R"({"tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}]})");
}
BENCHMARK(BM_FlowToolTurns)->Arg(10)->Arg(100)->Arg(1000);

// Every worker's turn gives its final answer: the flows end, the superstep
// closes and the join node is dispatched.
void BM_FlowFinalAnswers(benchmark::State& state) {
  run_flow_step(state, R"({"text":"{\"found\":true}"})");
}
BENCHMARK(BM_FlowFinalAnswers)->Arg(10)->Arg(100)->Arg(1000);

// A state of a 1,000-node run mid-way: every node with results on its
// incoming edges, 200 send tasks, 50 flows with transcripts.
SchedulerState large_state() {
  auto g = PlanGraph::build(plan_workflow(1000));
  SchedulerState s = SchedulerState::create("bench-run", *g);
  for (std::size_t i = 0; i < g->nodes.size(); ++i) {
    s.node_state[i] = i % 2 ? NodeState::DoneOk : NodeState::Waiting;
    s.attempt[i] = 1;
    for (std::size_t e : g->in_edges[i]) s.in_res[i][e] = EdgeRes::Fired;
  }
  for (int t = 0; t < 200; ++t) {
    char key[16];
    std::snprintf(key, sizeof key, "/%04d", t);
    s.send_tasks[key] = SendTask{static_cast<std::uint64_t>(t),
                                 Json::parse(R"({"q":"x","n":1.25})"), 1, SendTaskState::Done};
  }
  for (int f = 0; f < 50; ++f) {
    AbstractFlow flow;
    for (int m = 0; m < 20; ++m)
      flow.messages.push_back(Json{{"role", "user"}, {"content", std::string(200, 'x')}});
    flow.next_effect_seq = 20;
    s.abstract_flows[std::to_string(f)] = std::move(flow);
  }
  s.context = Json::object();
  for (int k = 0; k < 500; ++k) s.context["key_" + std::to_string(k)] = k * 0.5;
  return s;
}

void BM_StateJsonWrite(benchmark::State& state) {
  SchedulerState s = large_state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ombry_core::json_text(s.to_json());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_StateJsonWrite);

void BM_StateJsonRead(benchmark::State& state) {
  Json value = Json::parse(ombry_core::json_text(large_state().to_json()));
  for (auto _ : state) {
    auto back = SchedulerState::from_json(value);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_StateJsonRead);

}  // namespace
BENCHMARK_MAIN();
