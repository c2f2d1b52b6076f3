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
