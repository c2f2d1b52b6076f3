#include "run-core/step.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/utf8.h"
#include "run-core/json_read.h"

namespace ombry_run {

namespace {

constexpr std::size_t kMaxSendEntries = 4096;
constexpr std::uint32_t kMaxOrdinal = 9999;

// The lowest node index keeps the run's failure record.
void record_failure(SchedulerState& s, std::size_t node, std::string detail) {
  if (!s.failed || s.failed->first > node)
    s.failed = std::make_pair(std::uint64_t{node}, std::move(detail));
}

bool retryable(FailCause cause, EffectKind kind) {
  return cause == FailCause::Timeout || cause == FailCause::ExecutorError ||
         (cause == FailCause::SchemaValidationFailed && kind == EffectKind::Llm);
}

// Names are unique in a built graph, so the indexed lookup finds the first
// node of that name without a scan per outcome.
std::optional<std::size_t> node_index(const PlanGraph& plan, const std::string& name) {
  return plan.find_node(name);
}

void emit_effect(SchedulerState& s, std::vector<Command>& out, const NodeExecutor& executor,
                 const Json& input, const JournalKey& key, bool dispatch) {
  Command intent;
  intent.kind = Command::Kind::JournalIntent;
  intent.superstep = s.superstep;
  intent.clock_ms = s.clock_ms;
  intent.executor = executor;
  intent.input = input;
  intent.key = key;
  out.push_back(std::move(intent));
  if (!dispatch) return;
  Command effect;
  effect.kind = Command::Kind::DispatchEffect;
  effect.executor = executor;
  effect.input = input;
  effect.key = key;
  out.push_back(std::move(effect));
}

void finish(SchedulerState& s, std::vector<Command>& out, RunOutcome outcome) {
  s.phase = Phase{};
  s.phase.kind = Phase::Kind::Finished;
  s.phase.outcome = outcome;
  Command c;
  c.kind = Command::Kind::FinishRun;
  c.outcome = std::move(outcome);
  out.push_back(std::move(c));
}

void dispatch_node(const StepContext& ctx, SchedulerState& s, std::size_t node,
                   std::vector<Command>& out) {
  const PlanGraph& plan = *ctx.plan;
  s.attempt[node] += 1;
  const NodeExecutor executor = ctx.executors[node];
  if (executor.kind == NodeExecutor::Kind::Abstract) {
    s.node_state[node] = NodeState::Dispatched;
    start_flow(ctx, s, node, "", s.context, out);
    return;
  }
  JournalKey key{s.run_id, "", plan.nodes[node], s.attempt[node], 0, EffectKind::Tool};
  if (s.phase.kind != Phase::Kind::Open) return;
  s.phase.outstanding.insert(key);
  s.phase.record.dispatched.emplace_back(node, key.attempt);
  bool client = executor.kind == NodeExecutor::Kind::Client;
  emit_effect(s, out, executor, s.context, key, !client);
  if (client) {
    s.node_state[node] = NodeState::AwaitingClient;
    Ask ask;
    ask.tool_call_id = key.tool_call_id();
    ask.node = plan.nodes[node];
    ask.tool_name = executor.tool_name;
    ask.input = s.context;
    ask.approval = executor.approval;
    if (ctx.ask_ttl_sec)
      ask.expires_at_sec = static_cast<std::int64_t>(s.clock_ms / 1000 + *ctx.ask_ttl_sec);
    std::string id = ask.tool_call_id;
    s.pending_asks[id] = PendingAsk{key, node, std::move(ask)};
  } else {
    s.node_state[node] = NodeState::Dispatched;
  }
}

void dispatch_send_task(const StepContext& ctx, SchedulerState& s, const std::string& path,
                        std::vector<Command>& out) {
  SendTask& task = s.send_tasks.at(path);
  task.attempt += 1;
  task.state = SendTaskState::Running;
  auto node = static_cast<std::size_t>(task.node_idx);
  const NodeExecutor& executor = ctx.executors[node];
  if (executor.kind == NodeExecutor::Kind::Abstract) {
    start_flow(ctx, s, node, path, task.input, out);
    return;
  }
  JournalKey key{s.run_id, path, ctx.plan->nodes[node], task.attempt, 0, EffectKind::Tool};
  s.phase.outstanding.insert(key);
  s.phase.record.task_dispatched.emplace_back(path, task.attempt);
  emit_effect(s, out, executor, task.input, key, true);
}

// A child run's "$parked_asks": a non-empty list of asks that all read.
std::optional<std::vector<Ask>> parked_asks(const Json& output) {
  const Json* list = output.is_object() ? ombry_core::json_member(output, "$parked_asks") : nullptr;
  if (list == nullptr || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<Ask> asks;
  for (const auto& item : *list) {
    auto ask = Ask::from_json(item);
    if (!ask.ok()) return std::nullopt;
    asks.push_back(std::move(ask).value());
  }
  return asks;
}

void resolve_effect(const StepContext& ctx, SchedulerState& s, const JournalKey& key,
                    const EffectOutcome& outcome) {
  const PlanGraph& plan = *ctx.plan;
  auto found = node_index(plan, key.node);
  if (!found || s.phase.kind != Phase::Kind::Open) return;
  std::size_t node = *found;
  if (s.phase.outstanding.erase(key) == 0) return;
  s.spent.storage_bytes += outcome.bytes;
  s.spent.journal_grains += 2;
  if (outcome.success) {
    s.spent.input_tokens += outcome.input_tokens;
    s.spent.output_tokens += outcome.output_tokens;
    s.spent.usd_micros += outcome.usd_micros;
  }
  auto flow = s.abstract_flows.find(flow_key(node, key.task_path));
  if (flow != s.abstract_flows.end()) {
    if (key.kind == EffectKind::Llm) {
      handle_llm_outcome(ctx, s, node, key.task_path, outcome);
      return;
    }
    if (flow->second.deciding && flow->second.deciding->effect_seq == key.effect_seq) {
      handle_flow_decide(ctx, s, node, key.task_path, outcome);
      return;
    }
    if (flow->second.pending_tools.contains(key.effect_seq)) {
      handle_flow_tool_outcome(ctx.llm_tool_result_chars, s, node, key.task_path, key.effect_seq,
                               outcome);
      return;
    }
  }
  std::string cause = fail_cause_name(outcome.cause);
  if (!key.task_path.empty()) {
    auto it = s.send_tasks.find(key.task_path);
    if (it == s.send_tasks.end() || it->second.state == SendTaskState::Done) return;
    SendTask& task = it->second;
    auto task_node = static_cast<std::size_t>(task.node_idx);
    if (outcome.success) {
      settle_send_task(s, key.task_path, outcome.output);
    } else if (retryable(outcome.cause, key.kind) && !s.cancel &&
               task.attempt <= plan.retries[task_node]) {
      task.state = SendTaskState::Queued;
    } else {
      task.state = SendTaskState::Done;
      s.node_state[task_node] = NodeState::DoneFailed;
      record_failure(s, task_node, cause + ": " + outcome.error + " (task " + key.task_path + ")");
    }
    return;
  }
  if (is_finished(s.node_state[node])) return;
  if (outcome.success) {
    if (ctx.executors[node].kind == NodeExecutor::Kind::Subgraph) {
      if (auto asks = parked_asks(outcome.output)) {
        park_bubbled(s, node, key, std::move(*asks));
        return;
      }
    }
    s.node_state[node] = NodeState::DoneOk;
    s.phase.results[node] = outcome.output;
  } else if (retryable(outcome.cause, key.kind) && !s.cancel &&
             s.attempt[node] - s.attempt_base[node] <= plan.retries[node]) {
    s.node_state[node] = NodeState::Ready;
  } else {
    s.node_state[node] = NodeState::DoneFailed;
    record_failure(s, node, cause + ": " + outcome.error);
  }
}

struct SpawnRequest {
  std::string parent;
  std::size_t spawner = 0;
  std::vector<Json> entries;
  std::vector<std::pair<std::size_t, Json>> targets;
};

// Validates every request whole; the first fault fails its spawner.
bool validate_spawns(const StepContext& ctx, SchedulerState& s,
                     std::vector<SpawnRequest>& requests) {
  const PlanGraph& plan = *ctx.plan;
  for (auto& r : requests) {
    auto fail = [&](std::string detail) {
      s.node_state[r.spawner] = NodeState::DoneFailed;
      record_failure(s, r.spawner, "ExecutorError: " + detail);
      return false;
    };
    if (r.entries.size() > kMaxSendEntries)
      return fail("$send spawns " + std::to_string(r.entries.size()) + " tasks (cap " +
                  std::to_string(kMaxSendEntries) + ")");
    for (auto& entry : r.entries) {
      const Json* name = entry.is_object() ? ombry_core::json_member(entry, "node") : nullptr;
      if (name == nullptr || !name->is_string())
        return fail("$send entries must be {\"node\": \"<name>\", \"input\": \xE2\x80\xA6}");
      const std::string& target_name = name->get_ref<const std::string&>();
      auto target = node_index(plan, target_name);
      if (!target) return fail("$send targets unknown node '" + target_name + "'");
      auto kind = ctx.executors[*target].kind;
      if (kind == NodeExecutor::Kind::Client || kind == NodeExecutor::Kind::Subgraph)
        return fail("$send target '" + target_name +
                    "' is not a Host tool, abstract node, memory read or decision node");
      if (*target == r.spawner)
        return fail("$send target '" + target_name + "' is the spawner itself");
      const Json* input = ombry_core::json_member(entry, "input");
      r.targets.emplace_back(*target, input ? *input : Json::object());
    }
  }
  return true;
}

void spawn(const StepContext& ctx, SchedulerState& s, DecisionRecord& record) {
  std::vector<SpawnRequest> requests;
  for (auto& [node, output] : s.phase.results) {
    if (auto entries = take_send(output))
      requests.push_back({"", static_cast<std::size_t>(node), std::move(*entries), {}});
  }
  for (auto& [path, output] : s.phase.send_results) {
    if (auto entries = take_send(output)) {
      auto task = s.send_tasks.find(path);
      if (task == s.send_tasks.end()) continue;
      requests.push_back(
          {path, static_cast<std::size_t>(task->second.node_idx), std::move(*entries), {}});
    }
  }
  if (!validate_spawns(ctx, s, requests)) return;
  for (auto& r : requests) {
    for (auto& [target, input] : r.targets) {
      std::uint32_t& counter = s.spawn_counter[r.parent];
      if (counter > kMaxOrdinal) {
        s.node_state[r.spawner] = NodeState::DoneFailed;
        record_failure(s, r.spawner,
                       "ExecutorError: spawn ordinal space exhausted under '" + r.parent +
                           "' (9999 max per parent)");
        return;
      }
      char ordinal[8];
      std::snprintf(ordinal, sizeof ordinal, "%04u", counter);
      counter += 1;
      std::string path = r.parent + "/" + ordinal;
      s.send_tasks[path] = SendTask{target, std::move(input), 0, SendTaskState::Queued};
      s.node_state[target] = NodeState::Dispatched;
      record.spawns.emplace_back(path, target);
    }
  }
}

void merge_output(const StepContext& ctx, SchedulerState& s, std::size_t node, const Json& output) {
  if (output.is_null()) return;
  if (!s.context.is_object()) return;  // the context is an object from the run's input on
  if (output.is_object()) {
    for (auto it = output.begin(); it != output.end(); ++it) {
      auto current = s.context.find(it.key());
      const Json* cur = current == s.context.end() ? nullptr : &*current;
      Json merged = ctx.reduce(it.key(), cur, it.value());
      s.context[it.key()] = std::move(merged);
    }
    return;
  }
  const std::string& name = ctx.plan->nodes[node];
  auto current = s.context.find(name);
  Json merged = ctx.reduce(name, current == s.context.end() ? nullptr : &*current, output);
  s.context[name] = std::move(merged);
}

void decide_edges(const StepContext& ctx, SchedulerState& s,
                  const std::vector<std::size_t>& finished, DecisionRecord& record) {
  const PlanGraph& plan = *ctx.plan;
  for (std::size_t node : finished) {
    for (std::size_t e : plan.out_edges[node]) {
      const PlanEdge& edge = plan.edges[e];
      EdgeOutcome outcome = EdgeOutcome::Fired;
      if (edge.max_cycles && s.edge_fired[e] >= *edge.max_cycles) {
        outcome = EdgeOutcome::CycleExhausted;
      } else if (edge.cond && !ctx.eval_cond(edge, s.context)) {
        outcome = EdgeOutcome::CondFalse;
      } else {
        s.edge_fired[e] += 1;
      }
      bool fired = outcome == EdgeOutcome::Fired;
      std::size_t t = edge.dst;
      if (!is_finished(s.node_state[t])) {
        s.in_res[t][e] = fired ? EdgeRes::Fired : EdgeRes::Dead;
        refresh_readiness(plan, s, t);
      } else if (fired) {
        s.node_gen[t] += 1;
        s.node_state[t] = NodeState::Waiting;
        s.attempt_base[t] = s.attempt[t];
        s.in_res[t].clear();
        for (std::size_t e2 : plan.in_edges[t]) {
          if (e2 != e && is_finished(s.node_state[plan.edges[e2].src]))
            s.in_res[t][e2] = EdgeRes::Dead;
        }
        s.in_res[t][e] = EdgeRes::Fired;
        refresh_readiness(plan, s, t);
      }
      record.edges.emplace_back(e, s.node_gen[t], outcome);
    }
  }
}

void propagate_dead(const PlanGraph& plan, SchedulerState& s, DecisionRecord& record) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::size_t node = 0; node < plan.nodes.size(); ++node) {
      if (s.node_state[node] != NodeState::Dead) continue;
      for (std::size_t e : plan.out_edges[node]) {
        std::size_t t = plan.edges[e].dst;
        if (s.node_state[t] != NodeState::Waiting || s.in_res[t].contains(e)) continue;
        s.in_res[t][e] = EdgeRes::Dead;
        record.edges.emplace_back(e, s.node_gen[t], EdgeOutcome::DeadPath);
        refresh_readiness(plan, s, t);
        changed = true;
      }
    }
  }
}

void close_superstep(const StepContext& ctx, SchedulerState& s, std::vector<Command>& out) {
  if (!s.failed && !s.cancel) spawn(ctx, s, s.phase.record);
  Phase open = std::move(s.phase);
  s.phase = Phase{};
  DecisionRecord record = std::move(open.record);
  for (const auto& [node, output] : open.results)
    merge_output(ctx, s, static_cast<std::size_t>(node), output);
  for (const auto& [path, output] : open.send_results) {
    auto task = s.send_tasks.find(path);
    if (task != s.send_tasks.end())
      merge_output(ctx, s, static_cast<std::size_t>(task->second.node_idx), output);
  }
  if (!s.failed && !s.cancel) {
    std::vector<std::size_t> finished;
    for (const auto& [node, output] : open.results)
      finished.push_back(static_cast<std::size_t>(node));
    decide_edges(ctx, s, finished, record);
    propagate_dead(*ctx.plan, s, record);
  }
  record.clock_close_ms = s.clock_ms;
  if (s.wall_open) {
    s.spent.wall_ms += s.clock_ms > *s.wall_open ? s.clock_ms - *s.wall_open : 0;
    s.wall_open.reset();
  }
  if (s.paused_at) {
    s.elapsed_ms += s.clock_ms > *s.paused_at ? s.clock_ms - *s.paused_at : 0;
    s.paused_at.reset();
  }
  Command c;
  c.kind = Command::Kind::WriteCheckpoint;
  c.superstep = s.superstep;
  c.state = s.to_json();
  c.record = std::move(record);
  out.push_back(std::move(c));
}

std::optional<BudgetAxis> axis_at_limit(const StepContext& ctx, const SchedulerState& s) {
  const Spent& sp = s.spent;
  const std::uint64_t tokens = sp.input_tokens + sp.output_tokens < sp.input_tokens
                                   ? UINT64_MAX
                                   : sp.input_tokens + sp.output_tokens;
  // Tested in this fixed order, wall time before tokens; the first axis at
  // its limit is the one reported.
  const std::pair<BudgetAxis, std::uint64_t> order[kBudgetAxisCount] = {
      {BudgetAxis::Supersteps, sp.supersteps},
      {BudgetAxis::WallMs, sp.wall_ms},
      {BudgetAxis::Tokens, tokens},
      {BudgetAxis::Usd, sp.usd_micros},
      {BudgetAxis::Storage, sp.storage_bytes},
      {BudgetAxis::Effects, sp.journal_grains / 2},
      {BudgetAxis::ToolCalls, sp.tool_calls}};
  for (const auto& [axis, value] : order) {
    const auto& limit = ctx.limits[static_cast<int>(axis)];
    if (limit && value >= *limit) return axis;
  }
  return std::nullopt;
}

void open_superstep(const StepContext& ctx, SchedulerState& s, std::vector<Command>& out) {
  s.superstep += 1;
  s.spent.supersteps += 1;
  std::optional<std::uint64_t> resumed;
  if (s.paused_at) {
    s.elapsed_ms += s.clock_ms > *s.paused_at ? s.clock_ms - *s.paused_at : 0;
    s.paused_at.reset();
    resumed = s.clock_ms;
  }
  s.wall_open = s.clock_ms;
  if (s.context.is_object()) {
    if (s.inbox.empty()) {
      s.context.erase("$inbox");
    } else {
      s.context["$inbox"] = Json(std::move(s.inbox));
      s.inbox.clear();
    }
  }
  s.phase = Phase{};
  s.phase.kind = Phase::Kind::Open;
  s.phase.record.superstep = s.superstep;
  s.phase.record.clock_open_ms = s.clock_ms;
  s.phase.record.resumed_at = resumed;
  for (std::size_t n = 0; n < s.node_state.size(); ++n) {
    if (s.node_state[n] == NodeState::Ready) dispatch_node(ctx, s, n, out);
  }
  std::vector<std::string> queued;
  for (const auto& [path, task] : s.send_tasks) {
    if (task.state == SendTaskState::Queued) queued.push_back(path);
  }
  for (const auto& path : queued) dispatch_send_task(ctx, s, path, out);
}

// Parks the open superstep on its asks: the wall clock stops, and the asks
// not announced yet go out, in ask-key order, after a checkpoint that holds
// them, so a run waiting on people survives the runner going away.
void park(SchedulerState& s, std::vector<Command>& out) {
  if (s.wall_open) {
    s.spent.wall_ms += s.clock_ms > *s.wall_open ? s.clock_ms - *s.wall_open : 0;
    s.paused_at = s.clock_ms;
    s.wall_open.reset();
  }
  std::vector<Ask> fresh;
  for (const auto& [id, pending] : s.pending_asks) {
    if (!s.announced_asks.contains(id)) fresh.push_back(pending.ask);
  }
  if (fresh.empty()) return;
  for (const auto& ask : fresh) s.announced_asks.insert(ask.tool_call_id);
  Command checkpoint;
  checkpoint.kind = Command::Kind::WriteCheckpoint;
  checkpoint.superstep = s.superstep;
  checkpoint.state = s.to_json();
  checkpoint.record = s.phase.record;
  checkpoint.record.clock_close_ms = s.clock_ms;
  out.push_back(std::move(checkpoint));
  Command c;
  c.kind = Command::Kind::RaiseAsks;
  c.asks = std::move(fresh);
  out.push_back(std::move(c));
}

// Gives every flow that needs the engine its next turn or its tool calls,
// in plan-node order.
void serve_flows(const StepContext& ctx, SchedulerState& s, std::vector<Command>& out) {
  for (auto& [node, path] : flow_owners(s)) {
    auto it = s.abstract_flows.find(flow_key(node, path));
    if (it == s.abstract_flows.end() || !it->second.need) continue;
    FlowNeed need = std::move(*it->second.need);
    it->second.need.reset();
    if (need.kind == FlowNeed::Kind::NextTurn) {
      dispatch_llm_turn(ctx, s, node, path, out);
    } else {
      for (auto& call : need.calls) dispatch_flow_tool(ctx, s, node, path, std::move(call), out);
    }
  }
}

// Serves an open superstep; true when it closed.
bool serve_open(const StepContext& ctx, SchedulerState& s, std::vector<Command>& out) {
  serve_flows(ctx, s, out);
  if (s.phase.outstanding.empty()) {
    close_superstep(ctx, s, out);
    return true;
  }
  // Only human answers are missing when every outstanding effect is held
  // by a pending ask.
  bool held_only = true;
  for (const auto& key : s.phase.outstanding) {
    bool held = false;
    for (const auto& [id, pending] : s.pending_asks) held = held || pending.key == key;
    held_only = held_only && held;
  }
  if (!held_only) return false;
  if (s.cancel) {
    // Unanswered asks are abandoned: the superstep closes now.
    s.phase.outstanding.clear();
    s.pending_asks.clear();
    s.announced_asks.clear();
    close_superstep(ctx, s, out);
    return true;
  }
  park(s, out);
  return false;
}

// Between supersteps: finishes the run, opens the next superstep (true),
// or leaves the run waiting.
bool serve_idle(const StepContext& ctx, SchedulerState& s, std::vector<Command>& out, bool hold) {
  const PlanGraph& plan = *ctx.plan;
  if (s.cancel) {
    finish(s, out, RunOutcome::canceled(s.cancel->first, s.cancel->second));
    return false;
  }
  if (s.exhausted) {
    finish(s, out, RunOutcome::budget_exhausted(*s.exhausted));
    return false;
  }
  if (s.failed) {
    auto node = static_cast<std::size_t>(s.failed->first);
    std::string name = node < plan.nodes.size() ? plan.nodes[node] : std::to_string(node);
    finish(s, out, RunOutcome::failed(std::move(name), s.failed->second));
    return false;
  }
  bool work = false;
  bool in_flight = false;
  for (NodeState st : s.node_state) {
    work = work || st == NodeState::Ready;
    in_flight = in_flight || is_in_flight(st);
  }
  for (const auto& [path, task] : s.send_tasks) work = work || task.state == SendTaskState::Queued;
  for (const auto& [key, flow] : s.abstract_flows) in_flight = in_flight || flow.need.has_value();
  bool started =
      s.superstep > 0 || (!s.node_state.empty() && s.node_state[0] != NodeState::Waiting);
  if (!work && !in_flight && started) {
    for (std::size_t t : plan.terminals()) {
      if (s.node_state[t] == NodeState::DoneOk) {
        finish(s, out, RunOutcome::completed());
        return false;
      }
    }
    finish(s, out, RunOutcome::stalled(stalled_culprit(plan, s)));
    return false;
  }
  if (!work) return false;
  if (auto axis = axis_at_limit(ctx, s)) {
    finish(s, out, RunOutcome::budget_exhausted(*axis));
    return false;
  }
  if (hold) return false;
  open_superstep(ctx, s, out);
  return true;
}

// A superstep whose dispatches left nothing outstanding closes in the same
// step, and its asks are announced at once, so a run never waits on a
// superstep that nothing can close or on asks nobody was told of.
void progress(const StepContext& ctx, SchedulerState& s, std::vector<Command>& out, bool hold) {
  while (true) {
    if (s.phase.kind == Phase::Kind::Finished) return;
    if (s.phase.kind == Phase::Kind::Open && !serve_open(ctx, s, out)) return;
    if (!serve_idle(ctx, s, out, hold)) return;
  }
}

}  // namespace

Json reduce_lww(const std::string&, const Json*, const Json& incoming) { return incoming; }

bool builtin_eval(const PlanEdge& edge, const Json& context) {
  return !edge.cond || cond::eval(*edge.cond, context);
}

void refresh_readiness(const PlanGraph& plan, SchedulerState& s, std::size_t node) {
  if (s.node_state[node] != NodeState::Waiting) return;
  const auto& in = plan.in_edges[node];
  if (in.empty()) {
    s.node_state[node] = NodeState::Dead;
    return;
  }
  // Results are kept only for incoming edges, so fewer results than
  // required edges means one is missing: skip the scan, which would make a
  // wide join quadratic in its fan-in.
  std::size_t required_count = s.node_gen[node] != 0 ? in.size() : plan.forward_in[node];
  if (s.in_res[node].size() < required_count) return;
  bool any_fired = false;
  for (std::size_t e : in) {
    bool required = s.node_gen[node] != 0 || !plan.back_edge[e];
    auto it = s.in_res[node].find(e);
    if (it == s.in_res[node].end()) {
      if (required) return;
      continue;
    }
    any_fired = any_fired || it->second == EdgeRes::Fired;
  }
  s.node_state[node] = any_fired ? NodeState::Ready : NodeState::Dead;
}

std::optional<std::vector<Json>> take_send(Json& output) {
  if (!output.is_object()) return std::nullopt;
  auto it = output.find("$send");
  if (it == output.end()) return std::nullopt;
  Json value = std::move(*it);
  output.erase(it);
  std::vector<Json> entries;
  if (value.is_array()) {
    entries.assign(value.begin(), value.end());
  } else {
    entries.push_back(std::move(value));
  }
  return entries;
}

std::string flow_key(std::size_t node, const std::string& task_path) {
  return task_path.empty() ? std::to_string(node) : std::to_string(node) + "@" + task_path;
}

std::string stalled_culprit(const PlanGraph& plan, const SchedulerState& s) {
  for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
    if (s.node_state[n] != NodeState::DoneOk || plan.out_edges[n].empty()) continue;
    bool fired = false;
    for (std::size_t e : plan.out_edges[n]) fired = fired || s.edge_fired[e] != 0;
    if (!fired) return plan.nodes[n];
  }
  for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
    if (s.node_state[n] == NodeState::Waiting) return plan.nodes[n];
  }
  return plan.nodes[0];
}

void settle_send_task(SchedulerState& s, const std::string& task_path, Json output) {
  auto it = s.send_tasks.find(task_path);
  if (it == s.send_tasks.end()) return;
  it->second.state = SendTaskState::Done;
  bool open = s.phase.kind == Phase::Kind::Open;
  if (open) s.phase.send_results[task_path] = std::move(output);
  std::uint64_t node = it->second.node_idx;
  for (const auto& [path, task] : s.send_tasks) {
    if (task.node_idx == node && task.state != SendTaskState::Done) return;
  }
  auto n = static_cast<std::size_t>(node);
  if (n >= s.node_state.size() || s.node_state[n] != NodeState::Dispatched) return;
  s.node_state[n] = NodeState::DoneOk;
  if (open && !s.phase.results.contains(node)) s.phase.results[node] = Json();
}

namespace {

constexpr char kLoopExceeded[] = "ExecutorError: llm loop exceeded max_effects_per_attempt";

AbstractFlow* find_flow(SchedulerState& s, std::size_t node, const std::string& task_path) {
  auto it = s.abstract_flows.find(flow_key(node, task_path));
  return it == s.abstract_flows.end() ? nullptr : &it->second;
}

// Registers a flow's effect in the open superstep and emits its intent and
// dispatch; the first effect of an attempt is the attempt's dispatch.
void emit_flow_effect(const StepContext& ctx, SchedulerState& s, std::size_t node,
                      const std::string& task_path, const NodeExecutor& executor,
                      const JournalKey& key, const Json& input, std::vector<Command>& out) {
  (void)ctx;
  if (s.phase.kind == Phase::Kind::Open) {
    s.phase.outstanding.insert(key);
    if (key.effect_seq == 0) {
      if (task_path.empty()) {
        s.phase.record.dispatched.emplace_back(node, key.attempt);
      } else {
        s.phase.record.task_dispatched.emplace_back(task_path, key.attempt);
      }
    }
  }
  emit_effect(s, out, executor, input, key, true);
}

// ["a", "b"]: names as JSON strings, comma separated, in brackets.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ombry_core::json_text(Json(names[i]));
  }
  return out + "]";
}

std::string normalize_tool_name(std::string name) {
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

Json user_message(std::string content) {
  return Json{{"content", std::move(content)}, {"role", "user"}};
}

std::string text_member(const Json& value, const char* name) {
  const Json* m = value.is_object() ? ombry_core::json_member(value, name) : nullptr;
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Characters are code points: count the bytes that start one.
std::size_t char_count(const std::string& text) { return ombry::utf8::count_chars(text); }

// The byte offset where character `index` starts (the size at the end).
std::size_t char_offset(const std::string& text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

constexpr std::uint64_t kTruncateChars = 300;
constexpr char kSummaryPrompt[] =
    "Summarize the working state of this task so far for someone who will continue it: what has "
    "been established, which tools were called and what they returned in substance, what remains "
    "to be done, and any errors or dead ends. Be concrete; keep identifiers, paths and values "
    "verbatim. Reply with the summary only.";
constexpr char kFullRecord[] =
    "The full record \xE2\x80\x94 every turn and every tool result \xE2\x80\x94 is in this run's "
    "journal.]";

void bump_folds(std::uint32_t& folds) {
  if (folds != UINT32_MAX) folds += 1;
}

std::string overflow_text(const StepContext& ctx, std::size_t node, const AbstractFlow* flow) {
  return RunError::transcript_overflow(ctx.plan->nodes.at(node),
                                       flow ? flow->last_prompt_tokens : 0, ctx.llm_context_tokens)
      .text();
}

bool fold_due(const StepContext& ctx, const AbstractFlow& flow) {
  if (flow.folding) return false;
  if (flow.fold_forced) return true;
  if (!ctx.llm_context_tokens) return false;
  std::uint64_t want = flow.last_prompt_tokens > UINT64_MAX - ctx.llm_max_tokens
                           ? UINT64_MAX
                           : flow.last_prompt_tokens + ctx.llm_max_tokens;
  return want > *ctx.llm_context_tokens;
}

bool is_role(const Json& message, const char* role) {
  const Json* r = message.is_object() ? ombry_core::json_member(message, "role") : nullptr;
  return r != nullptr && r->is_string() && r->get_ref<const std::string&>() == role;
}

// The summary turn: the window's entries and the summary prompt.
void summary_turn(const StepContext& ctx, SchedulerState& s, std::size_t node,
                  const std::string& task_path, std::uint64_t to, std::vector<Command>& out) {
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (flow == nullptr) return;
  if (flow->next_effect_seq >= ctx.max_effects_per_attempt) {
    fail_abstract_coded(s, node, task_path, kLoopExceeded);
    return;
  }
  std::uint32_t seq = flow->next_effect_seq++;
  flow->need.reset();
  Json messages = Json::array();
  for (std::uint64_t i = 1; i < to; ++i) messages.push_back(flow->messages[i]);
  messages.push_back(user_message(kSummaryPrompt));
  Json input{{"fold", Json{{"from", 1}, {"prompt_v", 1}, {"seq", seq}, {"to", to}}},
             {"messages", std::move(messages)}};
  flow->folding = FoldInFlight{1, to, seq};
  flow->fold_forced = false;
  JournalKey key{
      s.run_id, task_path,      ctx.plan->nodes.at(node), flow_attempt(s, node, task_path),
      seq,      EffectKind::Llm};
  emit_flow_effect(ctx, s, node, task_path, ctx.executors.at(node), key, input, out);
}

void fold(const StepContext& ctx, SchedulerState& s, std::size_t node, const std::string& task_path,
          std::vector<Command>& out) {
  AbstractFlow* flow = find_flow(s, node, task_path);
  const auto len = static_cast<std::uint64_t>(flow->messages.size());
  std::uint64_t to = len < 4 ? 0 : len - 4;
  if (to >= 2) {
    while (to < len && is_role(flow->messages[to], "tool")) ++to;
  }
  if (to < 2) {
    fail_abstract_coded(s, node, task_path, overflow_text(ctx, node, flow));
    return;
  }
  if (!flow->decide_fold_tried && emit_fold_decide(ctx, s, node, task_path, to, out)) return;
  summary_turn(ctx, s, node, task_path, to, out);
}

void summary_outcome(const StepContext& ctx, SchedulerState& s, std::size_t node,
                     const std::string& task_path, const FoldInFlight& window,
                     const EffectOutcome& outcome) {
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (!outcome.success) {
    switch (outcome.cause) {
      case FailCause::Timeout:
      case FailCause::ExecutorError:
        flow->need = FlowNeed{};
        return;
      case FailCause::ContextOverflow:
        fail_abstract_coded(s, node, task_path, overflow_text(ctx, node, flow));
        return;
      default:
        fail_abstract_coded(s, node, task_path, "ExecutorError: " + outcome.error);
        return;
    }
  }
  std::string summary = text_member(outcome.output, "text");
  std::uint32_t attempt = flow_attempt(s, node, task_path);
  if (window.from >= window.to || window.to > flow->messages.size()) {
    flow->need = FlowNeed{};
    return;
  }
  std::uint32_t n = flow->folds + 1;
  std::string note = "[Ombry fold " + std::to_string(n) + ": transcript entries " +
                     std::to_string(window.from) + ".." + std::to_string(window.to) +
                     " of attempt " + std::to_string(attempt) +
                     " were replaced by this summary, journaled at effect_seq " +
                     std::to_string(window.effect_seq) + ". " + kFullRecord + "\n" + summary;
  auto first = flow->messages.begin() + static_cast<std::ptrdiff_t>(window.from);
  auto last = flow->messages.begin() + static_cast<std::ptrdiff_t>(window.to);
  first = flow->messages.erase(first, last);
  flow->messages.insert(first, user_message(std::move(note)));
  flow->folds = n;
  flow->decide_fold_tried = false;
  flow->last_prompt_tokens = 0;
  flow->need = FlowNeed{};
  bump_folds(s.folds);
}

}  // namespace

void start_flow(const StepContext& ctx, SchedulerState& s, std::size_t node,
                const std::string& task_path, Json input, std::vector<Command>& out) {
  AbstractFlow flow;
  Json content{{"instruction", ctx.plan->nodes.at(node)}, {"state", std::move(input)}};
  flow.messages.push_back(Json{{"content", std::move(content)}, {"role", "user"}});
  s.abstract_flows[flow_key(node, task_path)] = std::move(flow);
  if (emit_offer_decide(ctx, s, node, task_path, out)) return;
  dispatch_llm_turn(ctx, s, node, task_path, out);
}

std::vector<std::pair<std::size_t, std::string>> flow_owners(const SchedulerState& s) {
  std::vector<std::pair<std::size_t, std::string>> owners;
  for (const auto& [key, flow] : s.abstract_flows) {
    if (!flow.need) continue;
    auto at = key.find('@');
    std::string number = key.substr(0, at);
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    if (number.empty() || number.size() > 20) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : number) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok) continue;
    owners.emplace_back(static_cast<std::size_t>(n),
                        at == std::string::npos ? std::string() : key.substr(at + 1));
  }
  std::sort(owners.begin(), owners.end());
  return owners;
}

std::uint32_t flow_attempt(const SchedulerState& s, std::size_t node,
                           const std::string& task_path) {
  auto task = s.send_tasks.find(task_path);
  if (task != s.send_tasks.end()) return task->second.attempt;
  return s.attempt.at(node);
}

void fail_abstract_coded(SchedulerState& s, std::size_t node, const std::string& task_path,
                         const std::string& message) {
  s.abstract_flows.erase(flow_key(node, task_path));
  auto task = s.send_tasks.find(task_path);
  if (task != s.send_tasks.end()) task->second.state = SendTaskState::Done;
  s.node_state.at(node) = NodeState::DoneFailed;
  record_failure(s, node, task_path.empty() ? message : message + " (task " + task_path + ")");
}

void dispatch_llm_turn(const StepContext& ctx, SchedulerState& s, std::size_t node,
                       const std::string& task_path, std::vector<Command>& out) {
  AbstractFlow* flow = find_flow(s, node, task_path);
  const auto& max_tokens = ctx.limits[static_cast<int>(BudgetAxis::Tokens)];
  if (max_tokens) {
    // Compared in 128 bits so that large counters cannot wrap past the limit.
    unsigned __int128 want = static_cast<unsigned __int128>(s.spent.input_tokens) +
                             s.spent.output_tokens + ctx.llm_max_tokens;
    if (want > *max_tokens) {
      s.exhausted = BudgetAxis::Tokens;
      if (flow != nullptr) flow->need = FlowNeed{};
      return;
    }
  }
  if (flow == nullptr) return;
  if (fold_due(ctx, *flow)) {
    fold(ctx, s, node, task_path, out);
    return;
  }
  if (flow->next_effect_seq >= ctx.max_effects_per_attempt) {
    fail_abstract_coded(s, node, task_path, kLoopExceeded);
    return;
  }
  if (flow->decide_fold_tried && flow->last_prompt_tokens != 0) flow->decide_fold_tried = false;
  std::uint32_t seq = flow->next_effect_seq++;
  flow->need.reset();
  Json input{{"messages", Json(flow->messages)}};
  if (flow->offer) input["offer"] = *flow->offer;
  JournalKey key{
      s.run_id, task_path,      ctx.plan->nodes.at(node), flow_attempt(s, node, task_path),
      seq,      EffectKind::Llm};
  emit_flow_effect(ctx, s, node, task_path, ctx.executors.at(node), key, input, out);
}

Json wrap_final_answer(const std::string& node_name, const std::string& text) {
  auto parsed = parse_json_text(text);
  if (parsed.ok() && parsed.value().is_object()) return std::move(parsed).value();
  return Json{{node_name, text}};
}

void handle_llm_outcome(const StepContext& ctx, SchedulerState& s, std::size_t node,
                        const std::string& task_path, const EffectOutcome& outcome) {
  const NodeExecutor& executor = ctx.executors.at(node);
  if (executor.kind != NodeExecutor::Kind::Abstract) return;
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (flow != nullptr && flow->folding) {
    FoldInFlight window = *flow->folding;
    flow->folding.reset();
    summary_outcome(ctx, s, node, task_path, window, outcome);
    return;
  }
  if (!outcome.success) {
    switch (outcome.cause) {
      case FailCause::Timeout:
      case FailCause::ExecutorError:
        if (flow != nullptr) flow->need = FlowNeed{};
        return;
      case FailCause::SchemaValidationFailed:
        if (flow != nullptr) {
          flow->messages.push_back(user_message("Your previous output failed validation: " +
                                                outcome.error + ". Correct it and answer again."));
          flow->need = FlowNeed{};
        }
        return;
      case FailCause::ContextOverflow:
        if (flow != nullptr) {
          flow->fold_forced = true;
          flow->need = FlowNeed{};
        }
        return;
      case FailCause::UserAborted:
      case FailCause::Unknown:
        fail_abstract_coded(s, node, task_path, "ExecutorError: " + outcome.error);
        return;
    }
    return;
  }
  if (flow == nullptr) return;
  flow->last_prompt_tokens = outcome.input_tokens;
  const Json& value = outcome.output;
  std::vector<std::string> offered;
  for (const auto& tool : narrowed_offer(flow, executor.tools)) offered.push_back(tool.tool_name);
  const Json* text = value.is_object() ? ombry_core::json_member(value, "text") : nullptr;
  if (text != nullptr && !text->is_string()) text = nullptr;
  const Json* provider =
      value.is_object() ? ombry_core::json_member(value, "provider_content") : nullptr;
  const Json* raw_calls =
      value.is_object() ? ombry_core::json_member(value, "tool_calls") : nullptr;
  std::vector<PendingToolCall> calls;
  if (raw_calls != nullptr && raw_calls->is_array()) {
    for (const auto& item : *raw_calls) {
      PendingToolCall call;
      call.model_call_id = text_member(item, "id");
      call.tool_name = text_member(item, "name");
      const Json* args = item.is_object() ? ombry_core::json_member(item, "arguments") : nullptr;
      call.arguments = args != nullptr ? *args : Json();
      if (std::find(offered.begin(), offered.end(), call.tool_name) == offered.end()) {
        const std::string* match = nullptr;
        std::size_t matches = 0;
        for (const auto& name : offered) {
          if (normalize_tool_name(name) == call.tool_name) {
            match = &name;
            ++matches;
          }
        }
        if (matches == 1) call.tool_name = *match;
      }
      calls.push_back(std::move(call));
    }
  }
  std::vector<std::string> unknown;
  for (const auto& call : calls) {
    if (std::find(offered.begin(), offered.end(), call.tool_name) == offered.end())
      unknown.push_back(call.tool_name);
  }
  if (!unknown.empty()) {
    if (flow->unknown_strikes != 0) {
      fail_abstract_coded(s, node, task_path,
                          "ExecutorError: model called unknown tool(s) " + name_list(unknown) +
                              " after a corrective re-prompt");
      return;
    }
    flow->unknown_strikes += 1;
    std::vector<std::string> normalized;
    for (const auto& name : offered) normalized.push_back(normalize_tool_name(name));
    flow->messages.push_back(user_message("Unknown tool(s) " + name_list(unknown) +
                                          "; choose among: " + name_list(normalized)));
    flow->need = FlowNeed{};
    return;
  }
  for (const auto& call : calls) {
    std::optional<std::string> error;
    if (!call.arguments.is_object()) {
      error = "arguments are not a JSON object";
    } else if (ctx.validate_args) {
      error = ctx.validate_args(call.tool_name, call.arguments);
    }
    if (error) {
      flow->messages.push_back(user_message("Arguments for tool '" + call.tool_name +
                                            "' failed validation (" + *error +
                                            "). Correct the call and try again."));
      flow->need = FlowNeed{};
      return;
    }
  }
  if (!calls.empty()) {
    Json listed = Json::array();
    for (const auto& call : calls)
      listed.push_back(Json{
          {"arguments", call.arguments}, {"id", call.model_call_id}, {"name", call.tool_name}});
    Json entry{{"role", "assistant"},
               {"text", text != nullptr ? *text : Json()},
               {"tool_calls", std::move(listed)}};
    if (provider != nullptr) entry["provider_content"] = *provider;
    flow->messages.push_back(std::move(entry));
    flow->round_results.clear();
    flow->need = FlowNeed{FlowNeed::Kind::Tools, std::move(calls)};
    return;
  }
  Json result = wrap_final_answer(ctx.plan->nodes.at(node),
                                  text != nullptr ? text->get<std::string>() : std::string());
  s.abstract_flows.erase(flow_key(node, task_path));
  if (!task_path.empty()) {
    settle_send_task(s, task_path, std::move(result));
    return;
  }
  s.node_state.at(node) = NodeState::DoneOk;
  if (s.phase.kind == Phase::Kind::Open) s.phase.results[node] = std::move(result);
}

void dispatch_flow_tool(const StepContext& ctx, SchedulerState& s, std::size_t node,
                        const std::string& task_path, PendingToolCall call,
                        std::vector<Command>& out) {
  AbstractFlow* flow = find_flow(s, node, task_path);
  const auto& max_calls = ctx.limits[static_cast<int>(BudgetAxis::ToolCalls)];
  bool park = s.exhausted.has_value();
  if (!park && max_calls && s.spent.tool_calls >= *max_calls) {
    s.exhausted = BudgetAxis::ToolCalls;
    park = true;
  }
  if (park) {
    if (flow == nullptr) return;
    if (!flow->need || flow->need->kind != FlowNeed::Kind::Tools)
      flow->need = FlowNeed{FlowNeed::Kind::Tools, {}};
    flow->need->calls.push_back(std::move(call));
    return;
  }
  if (flow == nullptr) return;
  if (flow->next_effect_seq >= ctx.max_effects_per_attempt) {
    fail_abstract_coded(s, node, task_path, kLoopExceeded);
    return;
  }
  const NodeExecutor& executor = ctx.executors.at(node);
  if (executor.kind != NodeExecutor::Kind::Abstract) return;
  const OfferedTool* tool = nullptr;
  for (const auto& t : executor.tools) {
    if (t.tool_name == call.tool_name) {
      tool = &t;
      break;
    }
  }
  if (tool == nullptr) {
    fail_abstract_coded(s, node, task_path,
                        "ExecutorError: offered tool '" + call.tool_name +
                            "' missing from the manifest's executors");
    return;
  }
  std::uint32_t seq = flow->next_effect_seq++;
  flow->pending_tools[seq] = call;
  NodeExecutor host;
  host.kind = NodeExecutor::Kind::Host;
  host.tool_hash = tool->tool_hash;
  host.tool_name = tool->tool_name;
  JournalKey key{
      s.run_id, task_path,       ctx.plan->nodes.at(node), flow_attempt(s, node, task_path),
      seq,      EffectKind::Tool};
  if (max_calls) s.spent.tool_calls += 1;
  if (s.phase.kind == Phase::Kind::Open) s.phase.outstanding.insert(key);
  emit_effect(s, out, host, call.arguments, key, true);
}

Json bound_tool_content(const Json& content, std::optional<std::uint64_t> bound,
                        std::uint32_t attempt, std::uint32_t effect_seq) {
  if (!bound) return content;
  std::string text =
      content.is_string() ? content.get<std::string>() : ombry_core::json_text(content);
  std::size_t n = char_count(text);
  if (n <= *bound) return content;
  std::size_t h = static_cast<std::size_t>(*bound / 2);
  std::string head = text.substr(0, char_offset(text, h));
  std::string tail = text.substr(char_offset(text, n - h));
  return Json{{"chars", n},
              {"head", std::move(head)},
              {"journal", Json{{"attempt", attempt}, {"effect_seq", effect_seq}}},
              {"tail", std::move(tail)},
              {"truncated", true}};
}

void handle_flow_tool_outcome(std::optional<std::uint64_t> bound, SchedulerState& s,
                              std::size_t node, const std::string& task_path,
                              std::uint32_t effect_seq, const EffectOutcome& outcome) {
  std::uint32_t attempt = flow_attempt(s, node, task_path);
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (flow == nullptr) return;
  auto call = flow->pending_tools.find(effect_seq);
  if (call == flow->pending_tools.end()) return;
  std::string call_id = call->second.model_call_id;
  flow->pending_tools.erase(call);
  Json content = outcome.success ? bound_tool_content(outcome.output, bound, attempt, effect_seq)
                                 : bound_tool_content(
                                       Json(fail_cause_name(outcome.cause) + ": " + outcome.error),
                                       bound, attempt, effect_seq);
  flow->round_results[effect_seq] = Json{{"content", std::move(content)},
                                         {"is_error", !outcome.success},
                                         {"role", "tool"},
                                         {"tool_call_id", std::move(call_id)}};
  if (!flow->pending_tools.empty()) return;
  for (auto& [seq, entry] : flow->round_results) flow->messages.push_back(std::move(entry));
  flow->round_results.clear();
  flow->need = FlowNeed{};
}

namespace {

constexpr char kOfferQuestion[] =
    "Which one of these tools is this step most likely to need to call in order to finish its "
    "task?";
constexpr std::size_t kOfferMinTools = 9;
constexpr std::size_t kOfferMaxTools = 255;
constexpr std::size_t kOfferKeptAlways = 8;
constexpr double kOfferKeepFloor = 0.05;

std::string tool_description(const DecideContext& dc, const std::string& name) {
  auto it = dc.tools.find(name);
  if (it == dc.tools.end()) return name;
  for (char c : it->second) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
      return it->second;
  }
  return name;
}

Json offer_request(const StepContext& ctx, const AbstractFlow& flow,
                   const std::vector<OfferedTool>& tools) {
  Json step;
  Json input;
  if (!flow.messages.empty() && flow.messages[0].is_object()) {
    if (const Json* content = ombry_core::json_member(flow.messages[0], "content")) {
      const Json* instruction =
          content->is_object() ? ombry_core::json_member(*content, "instruction") : nullptr;
      const Json* state =
          content->is_object() ? ombry_core::json_member(*content, "state") : nullptr;
      if (instruction) step = *instruction;
      if (state) input = *state;
    }
  }
  Json listed = Json::array();
  Json criteria = Json::object();
  for (const auto& tool : tools) {
    std::string text = tool_description(ctx.decide_context, tool.tool_name);
    listed.push_back(Json{{"description", text}, {"name", tool.tool_name}});
    criteria[tool.tool_name] = text;
  }
  Json plan = ctx.decide_context.plan ? Json(*ctx.decide_context.plan) : Json();
  Json question{
      {"criteria", std::move(criteria)}, {"instructions", kOfferQuestion}, {"type", "choice"}};
  return Json{{"purpose", "offer"},
              {"questions", Json{{"tool", std::move(question)}}},
              {"state", Json{{"input", std::move(input)},
                             {"plan", std::move(plan)},
                             {"step", std::move(step)},
                             {"tools", std::move(listed)}}},
              {"v", 1}};
}

}  // namespace

Json decide_provenance(const Json& output) {
  Json out = Json::object();
  for (const char* name : {"provider", "model", "calibrated", "latency_ms"}) {
    const Json* m = output.is_object() ? ombry_core::json_member(output, name) : nullptr;
    out[name] = m != nullptr ? *m : Json();
  }
  return out;
}

bool emit_offer_decide(const StepContext& ctx, SchedulerState& s, std::size_t node,
                       const std::string& task_path, std::vector<Command>& out) {
  if (ctx.decider_calibrated != true) return false;
  const NodeExecutor& executor = ctx.executors.at(node);
  if (executor.kind != NodeExecutor::Kind::Abstract || executor.tools.size() < kOfferMinTools ||
      executor.tools.size() > kOfferMaxTools)
    return false;
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (flow == nullptr) return false;
  Json request = offer_request(ctx, *flow, executor.tools);
  if (s.cancel || s.exhausted) return false;
  std::uint32_t attempt = flow_attempt(s, node, task_path);
  std::uint32_t seq = flow->next_effect_seq;
  if (seq >= ctx.max_effects_per_attempt) return false;
  flow->next_effect_seq = seq + 1;
  flow->need.reset();
  flow->deciding = DecideInFlight{DecideInFlight::Kind::Offer, 0, 0, seq};
  JournalKey key{s.run_id, task_path, ctx.plan->nodes.at(node), attempt, seq, EffectKind::Tool};
  NodeExecutor decide;
  decide.kind = NodeExecutor::Kind::Decide;
  decide.tool_name = "mg:decide";
  emit_flow_effect(ctx, s, node, task_path, decide, key, Json{{"decide", std::move(request)}}, out);
  return true;
}

std::optional<std::vector<std::size_t>> narrow_offer(const Json& probabilities,
                                                     const std::vector<OfferedTool>& tools) {
  std::vector<std::pair<std::size_t, double>> ranked;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json* p = probabilities.is_object()
                        ? ombry_core::json_member(probabilities, tools[i].tool_name)
                        : nullptr;
    if (p == nullptr || !p->is_number()) return std::nullopt;
    double v = p->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    ranked.emplace_back(i, v);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < ranked.size(); ++r) {
    if (r < kOfferKeptAlways || ranked[r].second >= kOfferKeepFloor)
      kept.push_back(ranked[r].first);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<OfferedTool> narrowed_offer(const AbstractFlow* flow,
                                        const std::vector<OfferedTool>& tools) {
  const Json* names = nullptr;
  if (flow != nullptr && flow->offer && flow->offer->is_object())
    names = ombry_core::json_member(*flow->offer, "tools");
  if (names == nullptr || !names->is_array()) return tools;
  std::vector<OfferedTool> out;
  for (const auto& tool : tools) {
    for (const auto& name : *names) {
      if (name.is_string() && name.get_ref<const std::string&>() == tool.tool_name) {
        out.push_back(tool);
        break;
      }
    }
  }
  return out;
}

std::string content_text(const Json& message) {
  const Json* c = message.is_object() ? ombry_core::json_member(message, "content") : nullptr;
  if (c == nullptr) return {};
  return c->is_string() ? c->get<std::string>() : ombry_core::json_text(*c);
}

namespace {

// One entry of the fold decision's transcript: tool results as their size.
Json fold_entry(const std::vector<Json>& messages, std::size_t n) {
  const Json& m = messages[n];
  auto member = [&](const Json& obj, const char* name) {
    const Json* v = obj.is_object() ? ombry_core::json_member(obj, name) : nullptr;
    return v != nullptr ? *v : Json();
  };
  if (is_role(m, "assistant"))
    return Json{{"n", n},
                {"role", "assistant"},
                {"text", member(m, "text")},
                {"tool_calls", member(m, "tool_calls")}};
  if (is_role(m, "tool")) {
    Json name;
    for (std::size_t i = n; i-- > 0;) {
      if (!is_role(messages[i], "assistant")) continue;
      Json id = member(m, "tool_call_id");
      Json calls = member(messages[i], "tool_calls");
      if (calls.is_array()) {
        for (const auto& call : calls) {
          if (call.is_object() && member(call, "id") == id) {
            name = member(call, "name");
            break;
          }
        }
      }
      break;
    }
    bool error = member(m, "is_error") == Json(true);
    std::string result = std::string(error ? "error" : "ok") + ", " +
                         std::to_string(char_count(content_text(m))) + " chars (omitted)";
    return Json{
        {"n", n}, {"result", std::move(result)}, {"role", "tool"}, {"tool", std::move(name)}};
  }
  Json role = member(m, "role");
  return Json{
      {"content", member(m, "content")}, {"n", n}, {"role", role.is_string() ? role : Json("")}};
}

// A "noul" answer: a probability from 0 to 1, or nothing.
std::optional<double> noul_answer(const Json& answers, const std::string& id) {
  if (!answers.is_object()) return std::nullopt;
  const Json* a = ombry_core::json_member(answers, id);
  if (a == nullptr || !a->is_object()) return std::nullopt;
  const Json* p = ombry_core::json_member(*a, "noul");
  if (p == nullptr || !p->is_number()) return std::nullopt;
  double v = p->get<double>();
  if (!(v >= 0.0 && v <= 1.0)) return std::nullopt;
  return v;
}

std::string index_list(const std::vector<std::uint64_t>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i]);
  return out + "]";
}

std::string prefix_chars(const std::string& text, std::size_t n) {
  return text.substr(0, char_offset(text, n));
}

}  // namespace

bool emit_fold_decide(const StepContext& ctx, SchedulerState& s, std::size_t node,
                      const std::string& task_path, std::uint64_t to, std::vector<Command>& out) {
  if (ctx.decider_calibrated != true) return false;
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (flow == nullptr) return false;
  Json transcript = Json::array();
  Json questions = Json::object();
  for (std::size_t n = 1; n < to && n < flow->messages.size(); ++n) {
    transcript.push_back(fold_entry(flow->messages, n));
    if (!is_role(flow->messages[n], "tool")) continue;
    questions["keep_call_" + std::to_string(n)] =
        Json{{"instructions",
              "Does the fact that this tool call happened still matter for "
              "finishing the task?"},
             {"type", "noul"}};
    questions["keep_result_" + std::to_string(n)] =
        Json{{"instructions",
              "Are this tool result's contents still needed verbatim to finish the task?"},
             {"type", "noul"}};
  }
  if (questions.empty()) return false;
  Json task;
  if (!flow->messages.empty() && flow->messages[0].is_object()) {
    if (const Json* content = ombry_core::json_member(flow->messages[0], "content")) {
      const Json* instruction =
          content->is_object() ? ombry_core::json_member(*content, "instruction") : nullptr;
      task = instruction != nullptr ? *instruction : *content;
    }
  }
  Json request{{"from", 1},
               {"purpose", "fold"},
               {"questions", std::move(questions)},
               {"state", Json{{"task", std::move(task)}, {"transcript", std::move(transcript)}}},
               {"to", to},
               {"v", 1}};
  if (s.exhausted || s.cancel) return false;
  std::uint32_t attempt = flow_attempt(s, node, task_path);
  if (flow->next_effect_seq >= ctx.max_effects_per_attempt) return false;
  std::uint32_t seq = flow->next_effect_seq++;
  flow->need.reset();
  flow->deciding = DecideInFlight{DecideInFlight::Kind::Fold, 1, to, seq};
  NodeExecutor decide;
  decide.kind = NodeExecutor::Kind::Decide;
  decide.tool_name = "mg:decide";
  JournalKey key{s.run_id, task_path, ctx.plan->nodes.at(node), attempt, seq, EffectKind::Tool};
  emit_flow_effect(ctx, s, node, task_path, decide, key, Json{{"decide", std::move(request)}}, out);
  return true;
}

std::variant<Prune, std::string> plan_prune(const std::vector<Json>& messages, std::uint64_t from,
                                            std::uint64_t to, const Json& answers) {
  enum class Verdict : std::uint8_t { Keep, Truncate, Drop };
  struct Group {
    std::optional<std::uint64_t> turn;
    std::vector<std::pair<std::uint64_t, Verdict>> results;
  };
  std::vector<Group> groups;
  std::optional<std::uint64_t> current;
  for (std::uint64_t n = from; n < to && n < messages.size(); ++n) {
    const Json& m = messages[n];
    if (is_role(m, "assistant")) {
      groups.push_back({n, {}});
      current = n;
      continue;
    }
    if (!is_role(m, "tool")) {
      current.reset();
      continue;
    }
    std::string call_id = "keep_call_" + std::to_string(n);
    auto call = noul_answer(answers, call_id);
    if (!call) return "no valid answer for " + call_id;
    std::string result_id = "keep_result_" + std::to_string(n);
    auto result = noul_answer(answers, result_id);
    if (!result) return "no valid answer for " + result_id;
    Verdict v = *result >= 0.5 ? Verdict::Keep : *call >= 0.5 ? Verdict::Truncate : Verdict::Drop;
    if (!groups.empty() && groups.back().turn && current && *groups.back().turn == *current) {
      groups.back().results.emplace_back(n, v);
    } else {
      groups.push_back({std::nullopt, {{n, v}}});
    }
  }
  Prune prune;
  for (const auto& g : groups) {
    bool all_drop = !g.results.empty();
    for (const auto& r : g.results) all_drop = all_drop && r.second == Verdict::Drop;
    if (g.turn && all_drop) {
      prune.dropped.push_back(*g.turn);
      for (const auto& r : g.results) prune.dropped.push_back(r.first);
      continue;
    }
    for (const auto& [n, v] : g.results) {
      bool long_text = char_count(content_text(messages[n])) > kTruncateChars;
      if (v != Verdict::Keep && long_text) {
        prune.truncated.push_back(n);
      } else {
        prune.kept.push_back(n);
      }
    }
  }
  if (prune.dropped.empty() && prune.truncated.empty())
    return std::string("the decision kept every entry verbatim");
  std::sort(prune.kept.begin(), prune.kept.end());
  std::sort(prune.truncated.begin(), prune.truncated.end());
  std::sort(prune.dropped.begin(), prune.dropped.end());
  return prune;
}

namespace {

void fold_decided(const StepContext& ctx, SchedulerState& s, std::size_t node,
                  const std::string& task_path, const DecideInFlight& deciding,
                  const EffectOutcome& outcome) {
  std::uint32_t attempt = flow_attempt(s, node, task_path);
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (flow == nullptr) return;
  const Json& output = outcome.output;
  std::optional<std::string> reason;
  std::optional<Json> provenance;
  std::optional<Prune> prune;
  if (!outcome.success) {
    reason = "the decision failed (" + fail_cause_name(outcome.cause) + ": " + outcome.error + ")";
  } else {
    provenance = decide_provenance(output);
    const Json* calibrated =
        output.is_object() ? ombry_core::json_member(output, "calibrated") : nullptr;
    const Json* answers = output.is_object() ? ombry_core::json_member(output, "answers") : nullptr;
    if (deciding.from >= deciding.to || deciding.to > flow->messages.size()) {
      reason = "the window no longer fits the transcript";
    } else if (calibrated == nullptr || *calibrated != Json(true)) {
      reason =
          "the backend answered uncalibrated \xE2\x80\x94 an uncalibrated backend may reorder, "
          "never omit";
    } else if (answers == nullptr) {
      reason = "the decision carries no answers";
    } else {
      auto planned = plan_prune(flow->messages, deciding.from, deciding.to, *answers);
      if (auto* text = std::get_if<std::string>(&planned)) {
        reason = *text;
      } else {
        prune = std::get<Prune>(std::move(planned));
      }
    }
  }
  FoldRecord record;
  record.node = ctx.plan->nodes.at(node);
  record.task_path = task_path;
  record.attempt = attempt;
  record.seq = deciding.effect_seq;
  record.from = deciding.from;
  record.to = deciding.to;
  record.provenance = provenance;
  flow->decide_fold_tried = true;
  flow->need = FlowNeed{};
  if (reason) {
    record.reason = reason;
  } else {
    std::uint32_t n = flow->folds + 1;
    auto label_part = [&](const char* name) {
      const Json* v = ombry_core::json_member(*provenance, name);
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("?");
    };
    std::string note =
        "[Ombry fold " + std::to_string(n) + " (decision): of transcript entries " +
        std::to_string(deciding.from) + ".." + std::to_string(deciding.to) + " of attempt " +
        std::to_string(attempt) + ", entries " + index_list(prune->dropped) + " were dropped and " +
        index_list(prune->truncated) + " truncated to " + std::to_string(kTruncateChars) +
        " characters by a decision model (" + label_part("provider") + "/" + label_part("model") +
        "), journaled at effect_seq " + std::to_string(deciding.effect_seq) + ". " + kFullRecord;
    std::vector<Json> rebuilt;
    for (std::uint64_t i = 0; i < flow->messages.size(); ++i) {
      if (i == deciding.from) rebuilt.push_back(user_message(note));
      const Json& m = flow->messages[i];
      if (std::binary_search(prune->dropped.begin(), prune->dropped.end(), i)) continue;
      if (std::binary_search(prune->truncated.begin(), prune->truncated.end(), i)) {
        std::string text = content_text(m);
        Json cut = m;
        cut["content"] = prefix_chars(text, kTruncateChars) + "\xE2\x80\xA6 [truncated to " +
                         std::to_string(kTruncateChars) + " of " +
                         std::to_string(char_count(text)) +
                         " characters by a decision model; the full result is in this run's "
                         "journal]";
        rebuilt.push_back(std::move(cut));
        continue;
      }
      rebuilt.push_back(m);
    }
    flow->messages = std::move(rebuilt);
    flow->folds = n;
    flow->last_prompt_tokens = 0;
    flow->fold_forced = false;
    bump_folds(s.folds);
    record.applied = true;
    record.kept = std::move(prune->kept);
    record.truncated = std::move(prune->truncated);
    record.dropped = std::move(prune->dropped);
  }
  if (s.phase.kind == Phase::Kind::Open) s.phase.record.folds.push_back(std::move(record));
}

}  // namespace

void handle_flow_decide(const StepContext& ctx, SchedulerState& s, std::size_t node,
                        const std::string& task_path, const EffectOutcome& outcome) {
  AbstractFlow* flow = find_flow(s, node, task_path);
  if (flow == nullptr || !flow->deciding) return;
  DecideInFlight deciding = *flow->deciding;
  flow->deciding.reset();
  if (deciding.kind == DecideInFlight::Kind::Fold) {
    fold_decided(ctx, s, node, task_path, deciding, outcome);
    return;
  }
  const NodeExecutor& executor = ctx.executors.at(node);
  std::optional<Json> record;
  const Json& output = outcome.output;
  const Json* calibrated =
      output.is_object() ? ombry_core::json_member(output, "calibrated") : nullptr;
  if (executor.kind == NodeExecutor::Kind::Abstract && outcome.success && calibrated != nullptr &&
      *calibrated == Json(true)) {
    auto at = output.find("answers");
    const Json* probabilities = nullptr;
    if (at != output.end() && at->is_object()) {
      auto tool = at->find("tool");
      if (tool != at->end() && tool->is_object()) {
        auto p = tool->find("probabilities");
        if (p != tool->end() && p->is_object()) probabilities = &*p;
      }
    }
    if (probabilities != nullptr) {
      auto kept = narrow_offer(*probabilities, executor.tools);
      if (kept && !kept->empty() && kept->size() < executor.tools.size()) {
        Json names = Json::array();
        for (std::size_t i : *kept) names.push_back(executor.tools[i].tool_name);
        Json r = decide_provenance(output);
        r["tools"] = std::move(names);
        r["seq"] = deciding.effect_seq;
        record = std::move(r);
      }
    }
  }
  flow->offer = std::move(record);
  flow->need = FlowNeed{};
}

void drop_bubble(SchedulerState& s, const JournalKey& key) {
  for (auto p = s.pending_asks.begin(); p != s.pending_asks.end();) {
    if (p->second.key == key) {
      s.announced_asks.erase(p->first);
      p = s.pending_asks.erase(p);
    } else {
      ++p;
    }
  }
}

void park_bubbled(SchedulerState& s, std::size_t node, const JournalKey& key,
                  std::vector<Ask> asks) {
  if (s.phase.kind != Phase::Kind::Open) return;
  std::vector<JournalKey> earlier;
  for (const auto& [id, pending] : s.pending_asks) {
    if (pending.node_idx == node) earlier.push_back(pending.key);
  }
  for (const auto& k : earlier) drop_bubble(s, k);
  JournalKey parked = key;
  parked.effect_seq += 1;
  s.phase.outstanding.insert(parked);
  s.node_state.at(node) = NodeState::AwaitingClient;
  for (auto& ask : asks) {
    std::string id = ask.tool_call_id;
    s.pending_asks[id] = PendingAsk{parked, node, std::move(ask)};
  }
}

StepResult step(const StepContext& ctx, SchedulerState s, const std::vector<EventIn>& events) {
  std::vector<Command> out;
  bool hold = false;
  const PlanGraph& plan = *ctx.plan;
  for (const auto& ev : events) {
    switch (ev.kind) {
      case EventIn::Kind::RunInput:
        if (s.superstep == 0 && s.phase.kind == Phase::Kind::Idle) {
          s.context = ev.value.is_object() ? ev.value : Json{{"input", ev.value}};
          if (!s.node_state.empty() && s.node_state[0] == NodeState::Waiting)
            s.node_state[0] = NodeState::Ready;
        }
        break;
      case EventIn::Kind::ClockTick:
        s.clock_ms = std::max(s.clock_ms, ev.now_ms);
        break;
      case EventIn::Kind::EffectResult:
        resolve_effect(ctx, s, ev.key, ev.outcome);
        break;
      case EventIn::Kind::AskResult: {
        auto it = s.pending_asks.find(ev.ask);
        if (it == s.pending_asks.end()) break;
        PendingAsk pending = std::move(it->second);
        s.pending_asks.erase(it);
        s.announced_asks.erase(ev.ask);
        s.node_state[static_cast<std::size_t>(pending.node_idx)] = NodeState::Dispatched;
        resolve_effect(ctx, s, pending.key, ev.outcome);
        break;
      }
      case EventIn::Kind::CancelRequest:
        if (!s.cancel && s.phase.kind != Phase::Kind::Finished)
          s.cancel = std::make_pair(ev.by, ev.reason);
        break;
      case EventIn::Kind::AskRelease: {
        auto it = s.pending_asks.find(ev.ask);
        if (it == s.pending_asks.end()) break;
        PendingAsk pending = it->second;
        drop_bubble(s, pending.key);
        auto node = static_cast<std::size_t>(pending.node_idx);
        s.node_state[node] = NodeState::Dispatched;
        emit_effect(s, out, ctx.executors[node], s.context, pending.key, true);
        break;
      }
      case EventIn::Kind::InboxMessage:
        s.inbox.push_back(ev.value);
        s.inputs_seen += 1;
        break;
      case EventIn::Kind::MarkPaused:
        if (s.phase.kind == Phase::Kind::Idle && !s.paused_at) s.paused_at = s.clock_ms;
        break;
      case EventIn::Kind::PauseRequested:
        hold = true;
        break;
    }
  }
  (void)plan;
  progress(ctx, s, out, hold);
  return {std::move(s), std::move(out)};
}

}  // namespace ombry_run
