// Grain structures: constructors, chaining builders, deep copies, and the
// small identifier and time helpers.
#include <gtest/gtest.h>

#include "core/time.h"
#include "core/types/consent.h"
#include "core/types/event.h"
#include "core/types/fact.h"
#include "core/types/goal.h"
#include "core/types/observation.h"
#include "core/types/state.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"

namespace ombry_core {
namespace {

using namespace types;

TEST(GrainCommon, FreshGrainsHaveDefaults) {
  const GrainCommon defaults;
  EXPECT_EQ(Fact("", "", "").common, defaults);
  EXPECT_EQ(Event("").common, defaults);
  EXPECT_EQ(Tool("search").common, defaults);
  EXPECT_EQ(defaults.confidence, 1.0);
  EXPECT_FALSE(defaults.namespace_ || defaults.created_at || defaults.context);
  EXPECT_TRUE(defaults.extra_fields.empty() && defaults.structural_tags.empty());

  Fact empty("", "", "");
  EXPECT_EQ(empty.subject, "");
  Goal goal("g");
  EXPECT_EQ(goal.goal_state, GoalState::Active);
  EXPECT_FALSE(goal.priority);
  Observation obs("o", "sensor");
  EXPECT_FALSE(obs.observation_mode || obs.observation_scope);
  Tool tool("search");
  EXPECT_EQ(tool.kind, ToolKind::Execution);
  EXPECT_FALSE(tool.examples || tool.annotations || tool.executor_kind);
  Consent consent("did:x");
  EXPECT_FALSE(consent.is_withdrawal);
  EXPECT_TRUE(consent.witness_dids.empty());
  Event ev("");
  EXPECT_FALSE(ev.role || ev.content_blocks || ev.token_usage || ev.subject);
}

TEST(GrainCommon, BuildersReplaceAndChain) {
  Fact f = Fact("s", "r", "o")
               .with_tags({"a", "b"})
               .with_tags({"c"})
               .with_namespace("")
               .with_extra_field("z", 1)
               .with_extra_field("a", 2)
               .with_extra_field("z", 3);
  EXPECT_EQ(f.common.structural_tags, std::vector<std::string>{"c"});
  ASSERT_TRUE(f.common.namespace_);  // present and empty, not absent
  EXPECT_EQ(*f.common.namespace_, "");
  ASSERT_EQ(f.common.extra_fields.size(), 2u);
  EXPECT_EQ(f.common.extra_fields.begin()->first, "a");
  EXPECT_EQ(f.common.extra_fields.at("z"), 3);
  EXPECT_TRUE(f.with_tags({}).common.structural_tags.empty());

  // The lvalue form copies: the source is untouched.
  Goal g("g");
  Goal h = g.with_subject("x").with_subject("");
  EXPECT_FALSE(g.subject);
  EXPECT_EQ(h.subject, "");

  Tool t = Tool("t").with_error("a").with_error("b").with_input_str("42").with_examples({});
  EXPECT_EQ(t.error, "b");
  EXPECT_EQ(*t.input, Json("42"));
  EXPECT_TRUE(t.examples && t.examples->empty());
  EXPECT_EQ(*Tool("t").with_input(42).input, Json(42));

  Event e = Event("x")
                .with_content_blocks({ContentBlock{ContentBlock::Text{"a"}}})
                .with_content_blocks({});
  EXPECT_TRUE(e.content_blocks && e.content_blocks->empty());

  State s;
  s.context = nullptr;
  s = std::move(s).with_plan({}).with_history({1}).with_history({2, 3});
  EXPECT_TRUE(s.plan && s.plan->empty());
  EXPECT_EQ(s.history->size(), 2u);
  EXPECT_TRUE(s.context.is_null());
}

TEST(GrainCommon, CopiesAreDeep) {
  Goal g("g");
  g.satisfaction_evidence = Json{{"a", Json::array({1})}};
  g.parent_goals = std::vector<std::string>{"p"};
  g.common.context = Json{{"k", "v"}};
  g.common.extra_fields["x"] = Json::array({1, 2});
  g.common.provenance_chain.push_back({Json{{"src", "a"}}});
  g.common.content_refs.push_back({"u", {}, {}, {}, {}, Json{{"m", 1}}});
  Goal copy = g;
  EXPECT_EQ(copy, g);
  (*copy.satisfaction_evidence)["a"].push_back(2);
  copy.parent_goals->push_back("q");
  (*copy.common.context)["k"] = "w";
  copy.common.extra_fields["x"].push_back(3);
  copy.common.provenance_chain[0].value["src"] = "b";
  (*copy.common.content_refs[0].metadata)["m"] = 2;
  EXPECT_EQ((*g.satisfaction_evidence)["a"].size(), 1u);
  EXPECT_EQ(g.parent_goals->size(), 1u);
  EXPECT_EQ((*g.common.context)["k"], "v");
  EXPECT_EQ(g.common.extra_fields["x"].size(), 2u);
  EXPECT_EQ(g.common.provenance_chain[0].value["src"], "a");
  EXPECT_EQ((*g.common.content_refs[0].metadata)["m"], 1);

  // A copy through the store's interface is deep as well.
  Tool t = Tool("t").with_input(Json{{"q", 1}});
  auto boxed = t.clone_dyn();
  auto& copy_tool = dynamic_cast<Tool&>(*boxed);
  (*copy_tool.input)["q"] = 2;
  EXPECT_EQ((*t.input)["q"], 1);
  EXPECT_EQ(boxed->grain_type(), GrainType::Tool);
}

TEST(Enumerations, ParseIsExact) {
  EXPECT_EQ(tool::parse_tool_kind("definition"), ToolKind::Definition);
  for (const char* bad : {"Definition", " definition", ""})
    EXPECT_FALSE(tool::parse_tool_kind(bad));
  EXPECT_EQ(tool::parse_failure_cause("schema_validation_failed"),
            FailureCause::SchemaValidationFailed);
  EXPECT_EQ(static_cast<int>(*tool::parse_failure_cause("schema_validation_failed")), 2);
  EXPECT_FALSE(tool::parse_execution_status("complete"));
  EXPECT_EQ(static_cast<int>(*executor_kind::parse_executor_kind("client")), 1);
  EXPECT_EQ(event::role_from_str("assistant"), Role::Assistant);
  EXPECT_FALSE(event::role_from_str("Assistant"));
  EXPECT_FALSE(event::role_from_str("assistant "));
  EXPECT_EQ(trigger::parse_trigger_kind("composite"), TriggerKind::Composite);
  EXPECT_FALSE(trigger::parse_trigger_kind("Interval"));
  EXPECT_FALSE(trigger::parse_trigger_kind("cron"));
}

TEST(ToolAnnotations, JsonForms) {
  EXPECT_EQ(ToolAnnotations{}.to_json(),
            (Json{{"destructive", false}, {"idempotent", false}, {"read_only", false}}));
  struct Case {
    Json in;
    std::optional<ToolAnnotations> out;
  };
  const Case cases[] = {
      {Json{{"read_only", true}}, ToolAnnotations{true, false, false}},
      {Json::array({true}), ToolAnnotations{true, false, false}},
      {Json::array({false, true, true}), ToolAnnotations{false, true, true}},
      {Json{{"read_only", true}, {"other", 5}}, ToolAnnotations{true, false, false}},
      {Json::array({true, false, true, false}), std::nullopt},
      {Json{{"read_only", "yes"}}, std::nullopt},
      {Json(5), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ToolAnnotations::from_json(c.in);
    EXPECT_EQ(r.ok(), c.out.has_value()) << c.in.dump();
    if (r.ok() && c.out) {
      EXPECT_EQ(*r, *c.out);
    }
  }
  EXPECT_NE(ToolAnnotations::from_json(Json(5)).error().find("struct ToolAnnotations"),
            std::string::npos);
}

TEST(Time, DaysFromCivil) {
  EXPECT_EQ(time::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(time::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(time::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(time::days_from_civil(-1, 1, 1), -719893);
}

TEST(Time, Iso8601ToMs) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"1970-01-01T00:00:01Z", 1000},
      {" 2024-02-29 ", 1709164800000},
      {"2024-02-29T12:00:00+02:00", 1709200800000},
      {"2024-02-29T12:00:00.5Z", 1709208000500},
      {"2024-02-29T12:00:00.123456Z", 1709208000123},
      {"2024-02-29T12:00:00.123456", 1709208000123},
      {"2024-02-29T12:00:00.", 1709208000000},
      {"2024-02-29 12:00:00", 1709208000000},
      {"2024-01-01T00:00:00+05", 1704067200000 - 5 * 3600000},
      {"2024-01-01T00:00:00+0530", 1704067200000 - 19800000},
      {"2024-01-01T00:00:00+05:30", 1704067200000 - 19800000},
      {"2024-01-01T00:00:00-01:00", 1704067200000 + 3600000},
      {"2024-01-01Q10:00:00", 1704067200000},
      {"2023-02-31", 1677801600000},  // lands on 2023-03-03
      {"2024-+5-01", 1714521600000},  // a sign inside the slot
      {"2024-01-01T25:75:00Z", 1704067200000 + (25 * 3600 + 75 * 60) * 1000},
      {"2024-13-01", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024-01-01T10:00", std::nullopt},
      {"2024-01-01T10:00:00X", std::nullopt},
      {"2024-01-01T10:00:00+x", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"", std::nullopt},
      {"2024-01-\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time::iso8601_to_ms(c.text), c.ms) << c.text;
}

TEST(Identifiers, ValidateRunId) {
  EXPECT_TRUE(grain::validate_run_id(std::string(128, 'r')).ok());
  EXPECT_TRUE(grain::validate_run_id(" r ").ok());
  struct Case {
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {std::string(129, 'r'), "VAL-E001: validation error: run_id exceeds 128 bytes (129 bytes)"},
      {"   ", "VAL-E001: validation error: run_id must be non-empty"},
      {"a\tb", "VAL-E001: validation error: run_id contains control characters"},
      {"a\xc2\x85", "VAL-E001: validation error: run_id contains control characters"},
      {"a\x7f", "VAL-E001: validation error: run_id contains control characters"},
  };
  for (const auto& c : cases) {
    auto r = grain::validate_run_id(c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Identifiers, StripGrainScheme) {
  EXPECT_EQ(trigger::strip_grain_scheme("  GRAIN:SHA256:abc "), "abc");
  EXPECT_EQ(trigger::strip_grain_scheme("sha256:"), "sha256:");
  EXPECT_EQ(trigger::strip_grain_scheme("grain:sha256:"), "grain:sha256:");
  EXPECT_EQ(trigger::strip_grain_scheme("sha256:sha256:x"), "sha256:x");
  EXPECT_EQ(trigger::strip_grain_scheme("Sha256:x"), "x");
  EXPECT_EQ(trigger::strip_grain_scheme("cas://x"), "cas://x");
}

}  // namespace
}  // namespace ombry_core
