// RunError: the coded errors RUN-E001 to RUN-E031 of the plan runner, its
// scheduler and its services; BudgetAxis: the seven dimensions of a run's
// budget. An error is a plain value; its text is "RUN-Ennn: " and the
// message built from its fields when the error is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace ombry_run {

using ombry_core::Json;

enum class BudgetAxis : std::uint8_t {
  Supersteps,
  Tokens,
  Usd,
  WallMs,
  Storage,
  Effects,
  ToolCalls
};

inline constexpr int kBudgetAxisCount = 7;

// "WallMs": the JSON name.
std::string_view budget_axis_name(BudgetAxis axis);
// "wall_ms": the label of the error texts.
std::string_view budget_axis_label(BudgetAxis axis);
Json budget_axis_to_json(BudgetAxis axis);
// The bare name or {"Name": null}; an error text otherwise.
ombry::Result<BudgetAxis, std::string> budget_axis_from_json(const Json& value);
// Null reads as no axis.
ombry::Result<std::optional<BudgetAxis>, std::string> optional_axis_from_json(const Json& value);

// The variants in code order: the enumerator's value plus one is the code.
enum class RunErrorKind : std::uint8_t {
  Stalled = 1,
  UnboundedCycle,
  Unreachable,
  UnresolvedReference,
  InvalidCondition,
  AbstractWithoutLlm,
  BudgetExhausted,
  DanglingIntent,
  ReplayDivergence,
  ManifestMismatch,
  NoPendingAsk,
  NotAuthorized,
  Canceled,
  ReducerLawViolated,
  CheckpointTooLarge,
  JournalTainted,
  DestructionRefused,
  CodeExecutionRefused,
  InvalidWorkflow,
  StoreFailure,
  LeaseLost,
  EgressRefused,
  UnreplayableAnonymization,
  TranscriptOverflow,
  PinMismatch,
  EpochMismatch,
  SlotsFull,
  InvalidTransferCeiling,
  NotPausable,
  NoDecider,
  SavedQueryUnservable,
};

class RunError {
 public:
  RunErrorKind kind() const { return kind_; }
  // "RUN-E005".
  std::string code() const;
  // The code, ": " and the message.
  const std::string& text() const { return text_; }
  // The fields in the order the message uses them, each in its display form.
  const std::vector<std::string>& fields() const { return fields_; }
  // The axis of BudgetExhausted.
  std::optional<BudgetAxis> axis() const { return axis_; }

  static RunError stalled(std::string node);
  static RunError unbounded_cycle(const std::vector<std::string>& nodes);
  static RunError unreachable(const std::vector<std::string>& nodes);
  static RunError unresolved_reference(std::string reference);
  static RunError invalid_condition(std::string edge, std::string reason);
  static RunError abstract_without_llm(std::string node);
  static RunError budget_exhausted(BudgetAxis axis);
  static RunError dangling_intent(std::string intent);
  static RunError replay_divergence(std::string detail);
  static RunError manifest_mismatch(std::string detail);
  static RunError no_pending_ask(std::string tool_call_id);
  static RunError not_authorized(std::string detail);
  static RunError canceled(std::string by, std::string reason);
  static RunError reducer_law_violated(std::string key);
  static RunError checkpoint_too_large(std::uint64_t bytes, std::uint64_t cap);
  static RunError journal_tainted(std::string detail);
  static RunError destruction_refused(std::string detail);
  static RunError code_execution_refused(std::string condition);
  static RunError invalid_workflow(std::string detail);
  static RunError store_failure(std::string detail);
  static RunError lease_lost(std::string run_id);
  static RunError egress_refused(std::string target);
  static RunError unreplayable_anonymization(std::string ns, std::string scope);
  static RunError transcript_overflow(std::string node, std::uint64_t prompt_tokens,
                                      std::optional<std::uint64_t> ceiling);
  static RunError pin_mismatch(std::string started, std::string resumed);
  static RunError epoch_mismatch(std::string engine, std::uint32_t run_epoch,
                                 std::uint32_t build_epoch);
  static RunError slots_full(std::uint32_t cap, std::string scope);
  static RunError invalid_transfer_ceiling(std::string node, std::string reason);
  static RunError not_pausable(std::string run_id, std::string reason);
  static RunError no_decider(std::string node);
  static RunError saved_query_unservable(std::string read, std::string query, std::string reason);

  bool operator==(const RunError& other) const {
    return kind_ == other.kind_ && text_ == other.text_;
  }

 private:
  RunError(RunErrorKind kind, std::vector<std::string> fields,
           std::optional<BudgetAxis> axis = std::nullopt);

  RunErrorKind kind_;
  std::vector<std::string> fields_;
  std::optional<BudgetAxis> axis_;
  std::string text_;
};

}  // namespace ombry_run
