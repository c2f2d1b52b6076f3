#include <gtest/gtest.h>

#include "core/json.h"
#include "run-core/outcome.h"

namespace ombry_run {
namespace {

TEST(RunOutcomeForms, WriteAndDisplay) {
  struct Case {
    RunOutcome outcome;
    const char* json;
    const char* display;
  };
  const Case cases[] = {
      {RunOutcome::completed(), R"("Completed")", "Completed"},
      {RunOutcome::stalled(""), R"({"Stalled":{"node":""}})", R"(Stalled { node: "" })"},
      {RunOutcome::failed("fetch", "timeout"), R"({"Failed":{"detail":"timeout","node":"fetch"}})",
       R"(Failed { node: "fetch", detail: "timeout" })"},
      {RunOutcome::canceled("ops", "a\nb"), R"({"Canceled":{"by":"ops","reason":"a\nb"}})",
       R"(Canceled { by: "ops", reason: "a\nb" })"},
      {RunOutcome::budget_exhausted(BudgetAxis::WallMs), R"({"BudgetExhausted":{"axis":"WallMs"}})",
       "BudgetExhausted { axis: WallMs }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombry_core::json_text(c.outcome.to_json()), c.json);
    EXPECT_EQ(c.outcome.display(), c.display);
    auto back = RunOutcome::from_json(c.outcome.to_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.outcome);
  }
}

TEST(RunOutcomeForms, Reader) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"Failed": ["fetch", "timeout"]})", true},
      {R"({"Failed": {"node": "fetch", "detail": "x", "extra": 1}})", true},
      {R"({"Completed": null})", true},
      {R"("Completed")", true},
      {R"({"Failed": {"node": "fetch"}})", false},
      {R"({"Failed": {"node": 7, "detail": "x"}})", false},
      {R"({"Failed": ["fetch"]})", false},
      {R"("completed")", false},
      {R"({"Completed": 1})", false},
      {R"("Stalled")", false},
      {R"({"Stalled": "n"})", false},
      {R"({"BudgetExhausted": {"axis": "wall_ms"}})", false},
      {R"({"Stalled": {"node": "a"}, "Failed": {"node": "a"}})", false},
      {"7", false},
  };
  for (const auto& c : cases) {
    auto r = RunOutcome::from_json(Json::parse(c.json));
    EXPECT_EQ(r.ok(), c.ok) << c.json;
  }
  auto arr = RunOutcome::from_json(Json::parse(R"({"Failed": ["fetch", "timeout"]})"));
  EXPECT_EQ(*arr, RunOutcome::failed("fetch", "timeout"));
  EXPECT_EQ(RunOutcome::from_json(Json::parse(R"({"Failed": {"node": "fetch"}})")).error(),
            "missing field `detail`");
}

}  // namespace
}  // namespace ombry_run
