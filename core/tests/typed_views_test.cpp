// Typed tools, workflows and triggers from decoded grains, and the rules of
// those kinds that live in the structures (trigger coherence, step links,
// skill strategies).
#include <gtest/gtest.h>

#include "core/tests/test_util.h"
#include "core/types/skill.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"
#include "core/types/workflow.h"

namespace ombry_core {
namespace {

using namespace types;
using format::deserialize::deserialize_blob;
using format::deserialize::DeserializedGrain;
using format::msgpack::Value;

// A decoded grain of `kind` whose payload is the JSON object `fields`,
// written with full names as keys (the decoder expands nothing it does not know).
DeserializedGrain decoded(GrainType kind, const Json& fields) {
  format::msgpack::Map m;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    auto v = format::serialize::json_to_msgpack(it.value());
    if (!v.ok()) std::abort();
    m.emplace_back(Value::text(it.key()), std::move(v).value());
  }
  auto payload = format::msgpack::encode(Value(std::move(m)));
  std::vector<std::uint8_t> blob = {1, 0, registry::meta(kind).wire_code, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), payload.begin(), payload.end());
  auto d = deserialize_blob(blob);
  if (!d.ok()) std::abort();
  return std::move(d).value();
}

TEST(TypedViews, KindIsEnforced) {
  auto wf = decoded(GrainType::Workflow, Json::object());
  auto tool = decoded(GrainType::Tool, Json::object());
  EXPECT_EQ(wf.to_tool().error().message(), "VAL-E001: validation error: not an Tool grain");
  EXPECT_EQ(tool.to_trigger().error().message(), "VAL-E001: validation error: not a Trigger grain");
  EXPECT_EQ(tool.to_workflow().error().message(),
            "VAL-E001: validation error: not a Workflow grain");
}

TEST(TypedViews, ToolRoundTripsThroughTheBlob) {
  Tool t("web.search");
  t.kind = ToolKind::Definition;
  t.common.created_at = 42;
  t.common.namespace_ = "ns";
  t.common.origin_did = "did:o";  // not restored by the tool view
  t.common.context = Json{{"a", 1}};
  t.input_schema = Json{{"type", "object"}};
  t.annotations = ToolAnnotations{true, false, true};
  t.examples = std::vector<Json>{Json{{"q", "x"}}};
  t.executor_kind = ExecutorKind::Client;
  t.status = ExecutionStatus::Failed;
  t.failure_cause = FailureCause::ContextOverflow;
  t.actor_execution_environment = ActorExecutionEnvironment::ClientSideAttested;
  t.duration_ms = 1500;
  t.expires_at_sec = -1;
  std::array<std::uint8_t, 32> raw{};
  raw[31] = 7;
  t.transient_definition_hash = Hash(raw);
  t.tool_content = "result";
  auto back = testing::roundtrip(t).to_tool();
  ASSERT_TRUE(back.ok());
  Tool expected = t;
  expected.common.origin_did.reset();
  expected.common.context.reset();
  EXPECT_EQ(*back, expected);

  // A host executor kind is stored like none and reads back as none.
  Tool host("h");
  host.common.created_at = 0;
  host.executor_kind = ExecutorKind::Host;
  EXPECT_FALSE(testing::roundtrip(host).to_tool()->executor_kind);
}

TEST(TypedViews, ToolIsLenientAboutContent) {
  std::string hex64(64, 'A');
  auto t = decoded(GrainType::Tool, Json{{"kind", "Definition"},
                                         {"content", "fallback"},
                                         {"duration_ms", -1},
                                         {"annotations", Json::array({true, false, true, false})},
                                         {"transient_definition_hash", hex64},
                                         {"status", "done"},
                                         {"examples", "not a list"}})
               .to_tool();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->tool_name, "");
  EXPECT_EQ(t->kind, ToolKind::Execution);
  EXPECT_EQ(t->tool_content, "fallback");
  EXPECT_FALSE(t->duration_ms || t->annotations || t->status || t->examples);
  ASSERT_TRUE(t->transient_definition_hash);
  EXPECT_EQ(t->transient_definition_hash->bytes()[0], 0xAA);
  for (std::string bad : {std::string(62, 'a'), std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    auto u = decoded(GrainType::Tool, Json{{"transient_definition_hash", bad}}).to_tool();
    EXPECT_FALSE(u->transient_definition_hash) << bad;
  }
  auto both = decoded(GrainType::Tool, Json{{"tool_content", "a"}, {"content", "b"}}).to_tool();
  EXPECT_EQ(both->tool_content, "a");
  auto ann = decoded(GrainType::Tool, Json{{"annotations", Json{{"read_only", true}}}}).to_tool();
  EXPECT_EQ(ann->annotations, (ToolAnnotations{true, false, false}));
}

TEST(TypedViews, Workflow) {
  Workflow w({"a", "b"});
  w.edges.push_back({"a", "b", "x == 1", 3});
  w = std::move(w).bind("a", "h1").retry("b", 2);
  w.common.created_at = 9;
  w.common.origin_did = "did:o";
  auto back = testing::roundtrip(w).to_workflow();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, w);

  auto lenient = decoded(
      GrainType::Workflow,
      Json{
          {"nodes", Json::array({"a", 1, "b"})},
          {"edges", Json::array({Json{{"src", "a"}},
                                 Json{{"src", "a"}, {"dst", "b"}, {"max_cycles", 4294967297ull}}})},
          {"retries", Json{{"a", -1}, {"b", 2}, {"c", 4294967296ull}}},
          {"bindings", Json{{"a", 5}, {"b", "h"}}}});
  auto v = lenient.to_workflow();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->nodes, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(v->edges.size(), 1u);
  // Out of range counts are dropped, never wrapped to their low bits.
  EXPECT_FALSE(v->edges[0].max_cycles);
  EXPECT_EQ(v->retries, (std::unordered_map<std::string, std::uint32_t>{{"b", 2}}));
  EXPECT_EQ(v->bindings, (std::unordered_map<std::string, std::string>{{"b", "h"}}));
}

TEST(TypedViews, Trigger) {
  Trigger t(TriggerKind::Composite, "sha256:abc");
  t.members = {{"x", "h1"}, {"y", "h2"}};
  t.predicate = Json{{"kind", "and"}};
  t.enabled = false;
  t.concurrency = TriggerConcurrency::Replace;
  t.catchup = TriggerCatchup::All;
  t.interval_secs = 60;
  t.config = Json{{"timezone", "UTC"}};
  t.common.created_at = 3;
  t.common.context = Json{{"c", 1}};
  auto back = testing::roundtrip(t).to_trigger();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, t);

  auto base = Json{{"kind", "interval"}, {"workflow", "w"}, {"enabled", true}};
  auto with = [&](Json patch) {
    Json j = base;
    j.merge_patch(patch);
    return decoded(GrainType::Trigger, j).to_trigger();
  };
  EXPECT_EQ(with(Json{{"concurrency", "Replace"}})->concurrency, TriggerConcurrency::Forbid);
  EXPECT_EQ(with(Json{{"catchup", "all"}})->catchup, TriggerCatchup::All);
  EXPECT_FALSE(with(Json{{"interval_secs", 4294967296ull}})->interval_secs);
  EXPECT_FALSE(with(Json{{"interval_secs", -1}})->interval_secs);
  auto ctx = with(Json{{"common_context", Json{{"a", 1}}}, {"context", Json{{"b", 2}}}});
  EXPECT_EQ(ctx->common.context, (Json{{"a", 1}}));
}

TEST(TypedViews, UnreadableTriggersAreRefused) {
  // A trigger that cannot be read as written must not fire as something else.
  struct Case {
    Json fields;
    const char* message;
  };
  const Case cases[] = {
      {Json{{"workflow", "w"}, {"enabled", true}}, "trigger grain has no kind"},
      {Json{{"kind", "cron"}, {"workflow", "w"}, {"enabled", true}},
       "trigger grain kind \"cron\" is not one of interval, schedule, once, polling, memory, "
       "webhook, manual, composite"},
      {Json{{"kind", 3}, {"workflow", "w"}, {"enabled", true}},
       "trigger grain kind 3 is not one of interval, schedule, once, polling, memory, webhook, "
       "manual, composite"},
      {Json{{"kind", "manual"}, {"workflow", "w"}, {"enabled", "false"}},
       "trigger grain 'enabled' must be a boolean, got \"false\""},
      {Json{{"kind", "manual"}, {"workflow", "w"}}, "trigger grain has no 'enabled' flag"},
  };
  for (const auto& c : cases) {
    auto r = decoded(GrainType::Trigger, c.fields).to_trigger();
    ASSERT_FALSE(r.ok()) << c.fields.dump();
    EXPECT_EQ(r.error().message(), std::string("VAL-E001: validation error: ") + c.message);
  }
}

TEST(TriggerRules, Incoherence) {
  auto make = [](TriggerKind k, auto&& setup) {
    Trigger t(k, "wf");
    setup(t);
    return t.incoherence();
  };
  auto none = [](Trigger&) {};
  using O = std::optional<std::string>;
  EXPECT_EQ(make(TriggerKind::Webhook, [](Trigger& t) { t.workflow = " \t "; }),
            O("a trigger must name the workflow it starts"));
  EXPECT_EQ(make(TriggerKind::Interval, none),
            O("a interval trigger needs a non-zero interval_secs"));
  EXPECT_EQ(make(TriggerKind::Interval, [](Trigger& t) { t.interval_secs = 0; }),
            O("a interval trigger needs a non-zero interval_secs"));
  EXPECT_EQ(make(TriggerKind::Interval, [](Trigger& t) { t.interval_secs = 60; }), O());
  EXPECT_EQ(make(TriggerKind::Polling, [](Trigger& t) { t.interval_secs = 0; }),
            O("a polling trigger needs a non-zero interval_secs"));
  EXPECT_EQ(make(TriggerKind::Polling,
                 [](Trigger& t) {
                   t.interval_secs = 30;
                   t.connector = "   ";
                 }),
            O("a polling trigger needs a connector name"));
  EXPECT_EQ(make(TriggerKind::Schedule, none), O("a schedule trigger needs a cron expression"));
  EXPECT_EQ(make(TriggerKind::Schedule, [](Trigger& t) { t.cron = ""; }),
            O("a schedule trigger needs a cron expression"));
  EXPECT_EQ(make(TriggerKind::Schedule, [](Trigger& t) { t.cron = "not cron"; }), O());
  EXPECT_EQ(make(TriggerKind::Once, none), O("a once trigger needs at_ms"));
  EXPECT_EQ(make(TriggerKind::Once, [](Trigger& t) { t.at_ms = 0; }), O());
  EXPECT_EQ(make(TriggerKind::Memory, none), O("a memory trigger needs a predicate"));
  EXPECT_EQ(make(TriggerKind::Memory, [](Trigger& t) { t.predicate = nullptr; }), O());
  EXPECT_EQ(make(TriggerKind::Composite,
                 [](Trigger& t) {
                   t.members = {{"a", "x"}};
                 }),
            O("a composite trigger needs at least two members"));
  EXPECT_EQ(make(TriggerKind::Composite,
                 [](Trigger& t) {
                   t.members = {{"a", "x"}, {"b", "y"}};
                 }),
            O("a composite trigger needs a predicate over its members"));
  EXPECT_EQ(make(TriggerKind::Manual, none), O());

  Trigger fresh(TriggerKind::Schedule, "wf");
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.concurrency, TriggerConcurrency::Forbid);
  EXPECT_EQ(fresh.catchup, TriggerCatchup::Last);
}

TEST(WorkflowRules, StepActionNodeAndBuilders) {
  using workflow::step_action_node;
  EXPECT_EQ(step_action_node("mg:step_action:fetch"), "fetch");
  EXPECT_EQ(step_action_node("mg:step_action::x"), ":x");
  for (const char* none :
       {"mg:step_action:", "mg:step_action", "MG:STEP_ACTION:fetch", "x mg:step_action:fetch"})
    EXPECT_FALSE(step_action_node(none)) << none;

  Workflow w =
      Workflow({"a"}).bind("a", "h1").bind("a", "h2").bind("z", "h3").retry("a", 3).retry("a", 0);
  EXPECT_EQ(w.bindings.at("a"), "h2");
  EXPECT_EQ(w.bindings.size(), 2u);
  EXPECT_EQ(w.retries.at("a"), 0u);
}

TEST(SkillRules, Strategies) {
  EXPECT_EQ(SkillStrategy({"c", "w", {}}).to_json(), (Json{{"condition", "c"}, {"workflow", "w"}}));
  auto r =
      SkillStrategy::from_json(Json{{"condition", "c"}, {"workflow", "w"}, {"description", "d"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->description, "d");
  EXPECT_NE(SkillStrategy::from_json(Json(1)).error().find("struct SkillStrategy"),
            std::string::npos);
  EXPECT_EQ(SkillStrategy::from_json(Json{{"workflow", "w"}}).error(), "missing field `condition`");
  // The positional form: exactly condition, workflow and description.
  auto p = SkillStrategy::from_json(Json::parse(R"(["c", "w", null])"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (SkillStrategy{"c", "w", {}}));
  EXPECT_EQ(SkillStrategy::from_json(Json::parse(R"(["c"])")).error(),
            "invalid length 1, expected struct SkillStrategy with 3 elements");
  EXPECT_EQ(SkillStrategy::from_json(Json::parse(R"(["c", "w", "d", 1])")).error(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(SkillStrategy::from_json(Json::parse(R"([1, "w", null])")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(skill::strategies_from_json(Json()).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(skill::strategies_from_json(Json::parse(R"([["c", "w", "d"], {}])")).error(),
            "missing field `condition`");
  Skill s("n", "d");
  EXPECT_EQ(s.common.confidence, 1.0);
  EXPECT_FALSE(s.holder_did || s.practice_count);
}

}  // namespace
}  // namespace ombry_core
