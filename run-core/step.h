// The scheduler step: a pure function from a scheduler state and a batch of
// events to the new state and the commands the plan runner performs in
// order. Time, results and answers enter only as events, so the same state
// and events always give the same state and commands, byte for byte.
//
// Built here: run input, clock, inbox, pause and cancel events; plain
// effects (host tools, memory reads, decisions, child runs), client asks
// and their answers and releases, retries, "$send" tasks, superstep closing
// with reducers, edge conditions, cycle limits and dead paths, budgets and
// the run's outcome; abstract (LLM-driven) nodes as flows of LLM turns and
// tool calls, narrowed to the likely tools by a calibrated decision, and
// asks bubbled up from child runs; a transcript that outgrows the model's
// context is folded by a decision that keeps, truncates or drops tool
// results, or else by a summary turn.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "run-core/journal.h"
#include "run-core/plan.h"
#include "run-core/records.h"
#include "run-core/state.h"

namespace ombry_run {

using ombry_core::Json;

struct OfferedTool {
  std::string tool_name;
  std::string tool_hash;
  bool operator==(const OfferedTool&) const = default;
};

struct NodeExecutor {
  enum class Kind : std::uint8_t { Host, Client, Abstract, Subgraph, MemoryRead, Decide };
  Kind kind = Kind::Host;
  std::string tool_hash;           // Host, Client, Subgraph, Decide
  std::string tool_name;           // Host, Client, Decide
  bool approval = false;           // Client
  std::vector<OfferedTool> tools;  // Abstract
  Json read;                       // MemoryRead
  std::string op;                  // MemoryRead
  bool operator==(const NodeExecutor&) const = default;
};

struct EffectOutcome {
  bool success = true;
  Json output;  // Success
  std::uint64_t bytes = 0;
  std::uint64_t input_tokens = 0;        // Success
  std::uint64_t output_tokens = 0;       // Success
  std::uint64_t usd_micros = 0;          // Success
  std::string error;                     // Failure
  FailCause cause = FailCause::Unknown;  // Failure

  static EffectOutcome ok(Json output, std::uint64_t bytes = 0) {
    EffectOutcome o;
    o.output = std::move(output);
    o.bytes = bytes;
    return o;
  }
  static EffectOutcome fail(FailCause cause, std::string error, std::uint64_t bytes = 0) {
    EffectOutcome o;
    o.success = false;
    o.cause = cause;
    o.error = std::move(error);
    o.bytes = bytes;
    return o;
  }
};

struct Command {
  enum class Kind : std::uint8_t {
    JournalIntent,
    DispatchEffect,
    RaiseAsks,
    WriteCheckpoint,
    FinishRun
  };
  Kind kind = Kind::JournalIntent;
  std::uint64_t superstep = 0;  // JournalIntent, WriteCheckpoint
  std::uint64_t clock_ms = 0;   // JournalIntent
  NodeExecutor executor;        // JournalIntent, DispatchEffect
  Json input;                   // JournalIntent, DispatchEffect
  JournalKey key;               // JournalIntent, DispatchEffect
  std::vector<Ask> asks;        // RaiseAsks
  Json state;                   // WriteCheckpoint
  DecisionRecord record;        // WriteCheckpoint
  RunOutcome outcome;           // FinishRun
};

struct EventIn {
  enum class Kind : std::uint8_t {
    RunInput,
    ClockTick,
    EffectResult,
    AskResult,
    CancelRequest,
    AskRelease,
    InboxMessage,
    MarkPaused,
    PauseRequested
  };
  Kind kind = Kind::ClockTick;
  Json value;                // RunInput, InboxMessage
  std::uint64_t now_ms = 0;  // ClockTick
  JournalKey key;            // EffectResult
  EffectOutcome outcome;     // EffectResult, AskResult
  std::string ask;           // AskResult, AskRelease
  std::string by, reason;    // CancelRequest
};

// What a decision question may tell the back-end about the run: the plan's
// label and a description per tool name.
struct DecideContext {
  std::optional<std::string> plan;
  std::map<std::string, std::string> tools;
};

struct StepContext {
  const PlanGraph* plan = nullptr;
  std::vector<NodeExecutor> executors;  // one per node
  std::optional<std::uint64_t> ask_ttl_sec;
  // Merges an incoming value into a context key's current value.
  std::function<Json(const std::string& key, const Json* current, const Json& incoming)> reduce;
  // Whether an edge is taken against the run's context.
  std::function<bool(const PlanEdge& edge, const Json& context)> eval_cond;
  // The run's limit per budget axis, in axis order; absent is unlimited.
  std::array<std::optional<std::uint64_t>, kBudgetAxisCount> limits{};
  // Abstract-node flows: one turn's output-token allowance, the model's
  // context ceiling, the most effects one attempt may emit, and the most
  // characters of a tool result shown to the model (absent: unbounded).
  std::uint32_t llm_max_tokens = 1024;
  std::optional<std::uint64_t> llm_context_tokens;
  std::uint32_t max_effects_per_attempt = 16;
  std::optional<std::uint64_t> llm_tool_result_chars;
  // Checks a tool call's arguments object; an error text, or nothing when
  // valid. Unset accepts every object.
  std::function<std::optional<std::string>(const std::string& tool, const Json& arguments)>
      validate_args;
  // Absent without a pinned decision back-end; true when it is calibrated.
  std::optional<bool> decider_calibrated;
  DecideContext decide_context;
};

struct StepResult {
  SchedulerState state;
  std::vector<Command> commands;
};

StepResult step(const StepContext& ctx, SchedulerState state, const std::vector<EventIn>& events);

// The reducer for keys without configuration: the incoming value wins.
Json reduce_lww(const std::string& key, const Json* current, const Json& incoming);
// True without a condition, else the condition against the context.
bool builtin_eval(const PlanEdge& edge, const Json& context);

// Pieces of the step, exposed for their own tests.
void refresh_readiness(const PlanGraph& plan, SchedulerState& state, std::size_t node);
std::optional<std::vector<Json>> take_send(Json& output);
std::string flow_key(std::size_t node, const std::string& task_path);
std::string stalled_culprit(const PlanGraph& plan, const SchedulerState& state);
void settle_send_task(SchedulerState& state, const std::string& task_path, Json output);

// Abstract-node flows.
void start_flow(const StepContext& ctx, SchedulerState& state, std::size_t node,
                const std::string& task_path, Json input, std::vector<Command>& commands);
std::vector<std::pair<std::size_t, std::string>> flow_owners(const SchedulerState& state);
std::uint32_t flow_attempt(const SchedulerState& state, std::size_t node,
                           const std::string& task_path);
void fail_abstract_coded(SchedulerState& state, std::size_t node, const std::string& task_path,
                         const std::string& message);
void dispatch_llm_turn(const StepContext& ctx, SchedulerState& state, std::size_t node,
                       const std::string& task_path, std::vector<Command>& commands);
void handle_llm_outcome(const StepContext& ctx, SchedulerState& state, std::size_t node,
                        const std::string& task_path, const EffectOutcome& outcome);
void dispatch_flow_tool(const StepContext& ctx, SchedulerState& state, std::size_t node,
                        const std::string& task_path, PendingToolCall call,
                        std::vector<Command>& commands);
void handle_flow_tool_outcome(std::optional<std::uint64_t> bound, SchedulerState& state,
                              std::size_t node, const std::string& task_path,
                              std::uint32_t effect_seq, const EffectOutcome& outcome);
Json bound_tool_content(const Json& content, std::optional<std::uint64_t> bound,
                        std::uint32_t attempt, std::uint32_t effect_seq);
// A final reply's text as the node's output: a JSON object as it is, any
// other text under the node's name.
Json wrap_final_answer(const std::string& node_name, const std::string& text);

// Tool-offer decisions and decision provenance.
bool emit_offer_decide(const StepContext& ctx, SchedulerState& state, std::size_t node,
                       const std::string& task_path, std::vector<Command>& commands);
void handle_flow_decide(const StepContext& ctx, SchedulerState& state, std::size_t node,
                        const std::string& task_path, const EffectOutcome& outcome);
// The indices of the tools to keep, ascending, or nothing for no narrowing.
std::optional<std::vector<std::size_t>> narrow_offer(const Json& probabilities,
                                                     const std::vector<OfferedTool>& tools);
std::vector<OfferedTool> narrowed_offer(const AbstractFlow* flow,
                                        const std::vector<OfferedTool>& tools);
Json decide_provenance(const Json& output);

// Context folding.
bool emit_fold_decide(const StepContext& ctx, SchedulerState& state, std::size_t node,
                      const std::string& task_path, std::uint64_t to,
                      std::vector<Command>& commands);
// A message's "content" as text: a string as it is, any other value as
// compact JSON, nothing without one.
std::string content_text(const Json& message);
struct Prune {
  std::vector<std::uint64_t> kept, truncated, dropped;
};
// The prune a fold decision's answers give over entries [from, to), or the
// reason it gives none.
std::variant<Prune, std::string> plan_prune(const std::vector<Json>& messages, std::uint64_t from,
                                            std::uint64_t to, const Json& answers);

// Asks bubbled up from a child run, parked under the parent node.
void park_bubbled(SchedulerState& state, std::size_t node, const JournalKey& key,
                  std::vector<Ask> asks);
void drop_bubble(SchedulerState& state, const JournalKey& key);

}  // namespace ombry_run
