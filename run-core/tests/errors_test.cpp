#include <gtest/gtest.h>

#include "run-core/errors.h"

namespace ombry_run {
namespace {

TEST(RunErrorText, ComposesFieldsIntoTheMessage) {
  struct Case {
    RunError error;
    std::string text;
  };
  const Case cases[] = {
      {RunError::invalid_condition("a -> b", "empty condition"),
       "RUN-E005: condition on edge a -> b is invalid: empty condition"},
      {RunError::unreachable({"x", "y"}), "RUN-E003: node(s) unreachable from the entry: [x, y]"},
      {RunError::unreachable({"x"}), "RUN-E003: node(s) unreachable from the entry: [x]"},
      {RunError::unbounded_cycle({}),
       "RUN-E002: unbounded cycle through [] — every cycle must carry at least one edge with "
       "max_cycles"},
      {RunError::budget_exhausted(BudgetAxis::ToolCalls),
       "RUN-E007: budget exhausted on axis 'tool_calls' — the run is checkpointed and resumable "
       "after the manifest budget is raised"},
      {RunError::slots_full(3, "this memory"),
       "RUN-E027: 3 concurrent runs already executing for this memory — nothing was written, so "
       "this run id is still free. Retry once a slot frees, or raise the cap"},
      {RunError::canceled("ops", "late"), "RUN-E013: run canceled by ops: late"},
      {RunError::checkpoint_too_large(10, 5),
       "RUN-E015: checkpoint is 10 bytes after spill (cap 5)"},
      {RunError::invalid_workflow("workflow has no nodes"),
       "RUN-E019: invalid workflow: workflow has no nodes"},
      {RunError::saved_query_unservable("r", "q", "gone"),
       "RUN-E031: read 'r' names saved query \"q\", which cannot be served: gone"},
      {RunError::stalled("pick"),
       "RUN-E001: run stalled — no terminal node succeeded; every condition on decision node "
       "'pick' evaluated false (add an unconditional default edge, or check the state it tests)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(RunErrorText, TranscriptOverflowCeilingPhrase) {
  EXPECT_NE(RunError::transcript_overflow("n", 9000, 8192)
                .text()
                .find("reported at 9000 prompt tokens against a ceiling of 8192, and nothing is "
                      "left to fold"),
            std::string::npos);
  EXPECT_NE(RunError::transcript_overflow("n", 9000, std::nullopt)
                .text()
                .find("against the provider's own limit, which it refused the request against, "
                      "and nothing"),
            std::string::npos);
}

TEST(RunErrorText, EpochMismatchRepeatsTheRunEpoch) {
  std::string text = RunError::epoch_mismatch("1.12.1", 1, 2).text();
  EXPECT_EQ(text.rfind("RUN-E026: this run was written by engine 1.12.1 at scheduler epoch 1, "
                       "and this build is at epoch 2 — ",
                       0),
            0u);
  const std::string tail =
      "Run it on an engine at epoch 1, or `ombry run fork` to continue under this one";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(RunErrorText, EveryCodeInOrder) {
  EXPECT_EQ(RunError::stalled("a").code(), "RUN-E001");
  EXPECT_EQ(RunError::no_decider("a").code(), "RUN-E030");
  EXPECT_EQ(RunError::saved_query_unservable("a", "b", "c").code(), "RUN-E031");
  EXPECT_NE(RunError::no_decider("d").text().find("(executor_uri \"ombry://decide\") and"),
            std::string::npos);
}

TEST(RunErrorText, EveryCodeWithItsText) {
  struct Case {
    const char* code;
    RunError error;
    std::string text;
  };
  const Case cases[] = {
      {"RUN-E001", RunError::stalled("pick"),
       "RUN-E001: run stalled — no terminal node succeeded; every condition on decision node "
       "'pick' evaluated false (add an unconditional default edge, or check the state it tests)"},
      {"RUN-E002", RunError::unbounded_cycle({"a", "b", "c"}),
       "RUN-E002: unbounded cycle through [a, b, c] — every cycle must carry at least one edge "
       "with max_cycles"},
      {"RUN-E003", RunError::unreachable({"x", "y"}),
       "RUN-E003: node(s) unreachable from the entry: [x, y]"},
      {"RUN-E004", RunError::unresolved_reference("tool:missing"),
       "RUN-E004: unresolved reference: tool:missing"},
      {"RUN-E005", RunError::invalid_condition("a -> b", "empty condition"),
       "RUN-E005: condition on edge a -> b is invalid: empty condition"},
      {"RUN-E006", RunError::abstract_without_llm("plan"),
       "RUN-E006: node 'plan' is abstract (no binding, no matching tool definition) and no "
       "tool-calling LLM is configured"},
      {"RUN-E007", RunError::budget_exhausted(BudgetAxis::WallMs),
       "RUN-E007: budget exhausted on axis 'wall_ms' — the run is checkpointed and resumable after "
       "the manifest budget is raised"},
      {"RUN-E008", RunError::dangling_intent("r/a#1"),
       "RUN-E008: dangling intent r/a#1 (crash between dispatch and result) and on_dangling = fail "
       "— re-dispatch requires an idempotency-honoring executor"},
      {"RUN-E009", RunError::replay_divergence("edge 3 differs"),
       "RUN-E009: replay divergence — edge 3 differs. The scheduler, a condition evaluator, or a "
       "reducer is impure, or the journal was modified"},
      {"RUN-E010", RunError::manifest_mismatch("plan hash differs"),
       "RUN-E010: checkpoint does not match the run manifest: plan hash differs"},
      {"RUN-E011", RunError::no_pending_ask("call-9"),
       "RUN-E011: no pending Client ask with tool_call_id 'call-9' (already settled, expired, or "
       "never asked)"},
      {"RUN-E012", RunError::not_authorized("no run right"),
       "RUN-E012: not authorized: no run right"},
      {"RUN-E013", RunError::canceled("ops", "late"), "RUN-E013: run canceled by ops: late"},
      {"RUN-E014", RunError::reducer_law_violated("total"),
       "RUN-E014: reducer for key 'total' violated its laws (must be pure and batching-invariant) "
       "— caught by debug sampling"},
      {"RUN-E015", RunError::checkpoint_too_large(2048, 1024),
       "RUN-E015: checkpoint is 2048 bytes after spill (cap 1024)"},
      {"RUN-E016", RunError::journal_tainted("gap at 4"), "RUN-E016: journal tainted: gap at 4"},
      {"RUN-E017", RunError::destruction_refused("held"), "RUN-E017: destruction refused: held"},
      {"RUN-E018", RunError::code_execution_refused("sandbox"),
       "RUN-E018: code execution refused — failed condition: sandbox"},
      {"RUN-E019", RunError::invalid_workflow("workflow has no nodes"),
       "RUN-E019: invalid workflow: workflow has no nodes"},
      {"RUN-E020", RunError::store_failure("disk full"), "RUN-E020: store failure: disk full"},
      {"RUN-E021", RunError::lease_lost("run-7"),
       "RUN-E021: lease on run 'run-7' was lost — another driver took it over while this one was "
       "advancing it; this driver's writes are refused"},
      {"RUN-E022", RunError::egress_refused("example.org"),
       "RUN-E022: outbound call to 'example.org' was refused by this run's egress policy"},
      {"RUN-E023", RunError::unreplayable_anonymization("team", "run"),
       "RUN-E023: namespace 'team' has an anonymization policy with scope 'run', which cannot be "
       "replayed — an abstract node would pseudonymize differently on every run and verify would "
       "diverge. Use scope \"memory\" (value-derived tokens, which needs an encrypted memory), or "
       "run this plan without abstract nodes"},
      {"RUN-E024", RunError::transcript_overflow("n", 9000, 8192),
       "RUN-E024: node 'n' has a transcript the model reported at 9000 prompt tokens against a "
       "ceiling of 8192, and nothing is left to fold — the node's input and the kept tail alone "
       "exceed it. Raise --llm-context-tokens, bound oversized tool results "
       "(--llm-tool-result-chars), or split the node"},
      {"RUN-E025", RunError::pin_mismatch("model a", "model b"),
       "RUN-E025: this run started under model a and is being resumed under model b — a parked run "
       "must finish on the configuration it started on. Resume under the pinned model, or `ombry "
       "run fork` to continue under the new one (the fork records both)"},
      {"RUN-E026", RunError::epoch_mismatch("1.12.1", 1, 2),
       "RUN-E026: this run was written by engine 1.12.1 at scheduler epoch 1, and this build is at "
       "epoch 2 — the two schedulers do not make the same decisions, so resuming would produce a "
       "journal neither can verify whole. Run it on an engine at epoch 1, or `ombry run fork` to "
       "continue under this one"},
      {"RUN-E027", RunError::slots_full(3, "this memory"),
       "RUN-E027: 3 concurrent runs already executing for this memory — nothing was written, so "
       "this run id is still free. Retry once a slot frees, or raise the cap"},
      {"RUN-E028", RunError::invalid_transfer_ceiling("fetch", "zero"),
       "RUN-E028: node 'fetch' declares an invalid transfer ceiling: zero. Declare 1..=33554432 "
       "bytes (32 MiB), or omit it for the 1048576-byte (1 MiB) default"},
      {"RUN-E029", RunError::not_pausable("run-7", "it has finished"),
       "RUN-E029: run 'run-7' cannot be paused: it has finished. A pause only applies to a run "
       "that can still advance"},
      {"RUN-E030", RunError::no_decider("pick"),
       "RUN-E030: node 'pick' is a decision node (executor_uri \"ombry://decide\") and this host "
       "has no decision backend — configure one (`--decide <chain>` / `--decide-cmd`, "
       "$OMBRY_DECIDE, or `Runner::with_decider`), or bind the node to an ordinary tool"},
      {"RUN-E031", RunError::saved_query_unservable("r", "q", "gone"),
       "RUN-E031: read 'r' names saved query \"q\", which cannot be served: gone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.text(), c.text) << c.code;
  }
}

TEST(BudgetAxisJson, NamesAndReader) {
  EXPECT_EQ(budget_axis_to_json(BudgetAxis::ToolCalls), Json("ToolCalls"));
  EXPECT_EQ(budget_axis_label(BudgetAxis::WallMs), "wall_ms");
  auto ok = budget_axis_from_json(Json("WallMs"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, BudgetAxis::WallMs);
  auto obj = budget_axis_from_json(Json::parse(R"({"WallMs": null})"));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(*obj, BudgetAxis::WallMs);
  for (const char* bad : {R"("wall_ms")", R"("wallms")", R"({"WallMs": 1})", "3", "null",
                          R"({"WallMs": null, "Usd": null})"}) {
    EXPECT_FALSE(budget_axis_from_json(Json::parse(bad)).ok()) << bad;
  }
  auto unknown = budget_axis_from_json(Json("wall_ms"));
  EXPECT_EQ(unknown.error(),
            "unknown variant `wall_ms`, expected one of `Supersteps`, `Tokens`, `Usd`, `WallMs`, "
            "`Storage`, `Effects`, `ToolCalls`");
  auto none = optional_axis_from_json(Json());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace ombry_run
