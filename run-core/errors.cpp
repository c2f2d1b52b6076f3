#include "run-core/errors.h"

#include <array>
#include <cstdio>

#include "run-core/json_read.h"

namespace ombry_run {

namespace {

constexpr std::array<std::string_view, kBudgetAxisCount> kAxisNames = {
    "Supersteps", "Tokens", "Usd", "WallMs", "Storage", "Effects", "ToolCalls"};
constexpr std::array<std::string_view, kBudgetAxisCount> kAxisLabels = {
    "supersteps", "tokens", "usd", "wall_ms", "storage", "effects", "tool_calls"};

// One message per code, in code order; {N} is field N of the variant.
constexpr std::array<std::string_view, 31> kMessages = {
    "run stalled — no terminal node succeeded; every condition on decision node '{0}' evaluated "
    "false (add an unconditional default edge, or check the state it tests)",
    "unbounded cycle through [{0}] — every cycle must carry at least one edge with max_cycles",
    "node(s) unreachable from the entry: [{0}]",
    "unresolved reference: {0}",
    "condition on edge {0} is invalid: {1}",
    "node '{0}' is abstract (no binding, no matching tool definition) and no tool-calling LLM is "
    "configured",
    "budget exhausted on axis '{0}' — the run is checkpointed and resumable after the manifest "
    "budget is raised",
    "dangling intent {0} (crash between dispatch and result) and on_dangling = fail — re-dispatch "
    "requires an idempotency-honoring executor",
    "replay divergence — {0}. The scheduler, a condition evaluator, or a reducer is impure, or the "
    "journal was modified",
    "checkpoint does not match the run manifest: {0}",
    "no pending Client ask with tool_call_id '{0}' (already settled, expired, or never asked)",
    "not authorized: {0}",
    "run canceled by {0}: {1}",
    "reducer for key '{0}' violated its laws (must be pure and batching-invariant) — caught by "
    "debug sampling",
    "checkpoint is {0} bytes after spill (cap {1})",
    "journal tainted: {0}",
    "destruction refused: {0}",
    "code execution refused — failed condition: {0}",
    "invalid workflow: {0}",
    "store failure: {0}",
    "lease on run '{0}' was lost — another driver took it over while this one was advancing it; "
    "this driver's writes are refused",
    "outbound call to '{0}' was refused by this run's egress policy",
    "namespace '{0}' has an anonymization policy with scope '{1}', which cannot be replayed — an "
    "abstract node would pseudonymize differently on every run and verify would diverge. Use scope "
    "\"memory\" (value-derived tokens, which needs an encrypted memory), or run this plan without "
    "abstract nodes",
    "node '{0}' has a transcript the model reported at {1} prompt tokens against {2}, and nothing "
    "is left to fold — the node's input and the kept tail alone exceed it. Raise "
    "--llm-context-tokens, bound oversized tool results (--llm-tool-result-chars), or split the "
    "node",
    "this run started under {0} and is being resumed under {1} — a parked run must finish on the "
    "configuration it started on. Resume under the pinned model, or `ombry run fork` to continue "
    "under the new one (the fork records both)",
    "this run was written by engine {0} at scheduler epoch {1}, and this build is at epoch {2} — "
    "the two schedulers do not make the same decisions, so resuming would produce a journal "
    "neither can verify whole. Run it on an engine at epoch {1}, or `ombry run fork` to continue "
    "under this one",
    "{0} concurrent runs already executing for {1} — nothing was written, so this run id is still "
    "free. Retry once a slot frees, or raise the cap",
    "node '{0}' declares an invalid transfer ceiling: {1}. Declare 1..=33554432 bytes (32 MiB), or "
    "omit it for the 1048576-byte (1 MiB) default",
    "run '{0}' cannot be paused: {1}. A pause only applies to a run that can still advance",
    "node '{0}' is a decision node (executor_uri \"ombry://decide\") and this host has no decision "
    "backend — configure one (`--decide <chain>` / `--decide-cmd`, $OMBRY_DECIDE, or "
    "`Runner::with_decider`), or bind the node to an ordinary tool",
    "read '{0}' names saved query \"{1}\", which cannot be served: {2}",
};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string_view budget_axis_name(BudgetAxis axis) {
  return kAxisNames[static_cast<std::size_t>(axis)];
}

std::string_view budget_axis_label(BudgetAxis axis) {
  return kAxisLabels[static_cast<std::size_t>(axis)];
}

Json budget_axis_to_json(BudgetAxis axis) { return Json(std::string(budget_axis_name(axis))); }

ombry::Result<BudgetAxis, std::string> budget_axis_from_json(const Json& value) {
  std::size_t index = TRY(read_unit_variant(
      value, {kAxisNames.begin(), kAxisNames.end()},
      "one of `Supersteps`, `Tokens`, `Usd`, `WallMs`, `Storage`, `Effects`, `ToolCalls`"));
  return static_cast<BudgetAxis>(index);
}

ombry::Result<std::optional<BudgetAxis>, std::string> optional_axis_from_json(const Json& value) {
  if (value.is_null()) return std::optional<BudgetAxis>();
  BudgetAxis axis = TRY(budget_axis_from_json(value));
  return std::optional<BudgetAxis>(axis);
}

RunError::RunError(RunErrorKind kind, std::vector<std::string> fields,
                   std::optional<BudgetAxis> axis)
    : kind_(kind), fields_(std::move(fields)), axis_(axis) {
  std::string_view message = kMessages[static_cast<std::size_t>(kind_) - 1];
  text_ = code() + ": ";
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '{' && i + 2 < message.size() && message[i + 2] == '}' &&
        message[i + 1] >= '0' && message[i + 1] <= '9') {
      auto index = static_cast<std::size_t>(message[i + 1] - '0');
      if (index < fields_.size()) text_ += fields_[index];
      i += 2;
      continue;
    }
    text_ += message[i];
  }
}

std::string RunError::code() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "RUN-E%03d", static_cast<int>(kind_));
  return buf;
}

RunError RunError::stalled(std::string node) { return {RunErrorKind::Stalled, {std::move(node)}}; }
RunError RunError::unbounded_cycle(const std::vector<std::string>& nodes) {
  return {RunErrorKind::UnboundedCycle, {join(nodes)}};
}
RunError RunError::unreachable(const std::vector<std::string>& nodes) {
  return {RunErrorKind::Unreachable, {join(nodes)}};
}
RunError RunError::unresolved_reference(std::string reference) {
  return {RunErrorKind::UnresolvedReference, {std::move(reference)}};
}
RunError RunError::invalid_condition(std::string edge, std::string reason) {
  return {RunErrorKind::InvalidCondition, {std::move(edge), std::move(reason)}};
}
RunError RunError::abstract_without_llm(std::string node) {
  return {RunErrorKind::AbstractWithoutLlm, {std::move(node)}};
}
RunError RunError::budget_exhausted(BudgetAxis axis) {
  return {RunErrorKind::BudgetExhausted, {std::string(budget_axis_label(axis))}, axis};
}
RunError RunError::dangling_intent(std::string intent) {
  return {RunErrorKind::DanglingIntent, {std::move(intent)}};
}
RunError RunError::replay_divergence(std::string detail) {
  return {RunErrorKind::ReplayDivergence, {std::move(detail)}};
}
RunError RunError::manifest_mismatch(std::string detail) {
  return {RunErrorKind::ManifestMismatch, {std::move(detail)}};
}
RunError RunError::no_pending_ask(std::string tool_call_id) {
  return {RunErrorKind::NoPendingAsk, {std::move(tool_call_id)}};
}
RunError RunError::not_authorized(std::string detail) {
  return {RunErrorKind::NotAuthorized, {std::move(detail)}};
}
RunError RunError::canceled(std::string by, std::string reason) {
  return {RunErrorKind::Canceled, {std::move(by), std::move(reason)}};
}
RunError RunError::reducer_law_violated(std::string key) {
  return {RunErrorKind::ReducerLawViolated, {std::move(key)}};
}
RunError RunError::checkpoint_too_large(std::uint64_t bytes, std::uint64_t cap) {
  return {RunErrorKind::CheckpointTooLarge, {std::to_string(bytes), std::to_string(cap)}};
}
RunError RunError::journal_tainted(std::string detail) {
  return {RunErrorKind::JournalTainted, {std::move(detail)}};
}
RunError RunError::destruction_refused(std::string detail) {
  return {RunErrorKind::DestructionRefused, {std::move(detail)}};
}
RunError RunError::code_execution_refused(std::string condition) {
  return {RunErrorKind::CodeExecutionRefused, {std::move(condition)}};
}
RunError RunError::invalid_workflow(std::string detail) {
  return {RunErrorKind::InvalidWorkflow, {std::move(detail)}};
}
RunError RunError::store_failure(std::string detail) {
  return {RunErrorKind::StoreFailure, {std::move(detail)}};
}
RunError RunError::lease_lost(std::string run_id) {
  return {RunErrorKind::LeaseLost, {std::move(run_id)}};
}
RunError RunError::egress_refused(std::string target) {
  return {RunErrorKind::EgressRefused, {std::move(target)}};
}
RunError RunError::unreplayable_anonymization(std::string ns, std::string scope) {
  return {RunErrorKind::UnreplayableAnonymization, {std::move(ns), std::move(scope)}};
}
RunError RunError::transcript_overflow(std::string node, std::uint64_t prompt_tokens,
                                       std::optional<std::uint64_t> ceiling) {
  std::string phrase = ceiling ? "a ceiling of " + std::to_string(*ceiling)
                               : "the provider's own limit, which it refused the request against";
  return {RunErrorKind::TranscriptOverflow,
          {std::move(node), std::to_string(prompt_tokens), std::move(phrase)}};
}
RunError RunError::pin_mismatch(std::string started, std::string resumed) {
  return {RunErrorKind::PinMismatch, {std::move(started), std::move(resumed)}};
}
RunError RunError::epoch_mismatch(std::string engine, std::uint32_t run_epoch,
                                  std::uint32_t build_epoch) {
  return {RunErrorKind::EpochMismatch,
          {std::move(engine), std::to_string(run_epoch), std::to_string(build_epoch)}};
}
RunError RunError::slots_full(std::uint32_t cap, std::string scope) {
  return {RunErrorKind::SlotsFull, {std::to_string(cap), std::move(scope)}};
}
RunError RunError::invalid_transfer_ceiling(std::string node, std::string reason) {
  return {RunErrorKind::InvalidTransferCeiling, {std::move(node), std::move(reason)}};
}
RunError RunError::not_pausable(std::string run_id, std::string reason) {
  return {RunErrorKind::NotPausable, {std::move(run_id), std::move(reason)}};
}
RunError RunError::no_decider(std::string node) {
  return {RunErrorKind::NoDecider, {std::move(node)}};
}
RunError RunError::saved_query_unservable(std::string read, std::string query, std::string reason) {
  return {RunErrorKind::SavedQueryUnservable,
          {std::move(read), std::move(query), std::move(reason)}};
}

}  // namespace ombry_run
