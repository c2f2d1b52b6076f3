// The template and saved-query registries: presets and built-ins, name
// rules, limits, protection, listing order, stored forms and reloading.
#include <gtest/gtest.h>

#include <algorithm>

#include "cal/templates/registry.h"
#include "cal/templates/registry_queries.h"
#include "cal/templates/render.h"

namespace ombry_cal::templates {
namespace {

struct FakeClock {
  std::uint64_t now = 1000;
  SecondsClock fn() {
    return [this] { return now; };
  }
};

// Registries in tests never read the wall clock.
std::uint64_t fixed_seconds() { return 42; }

std::string err_text(const TplResult<void>& r) { return r ? "ok" : r.error().text(); }
std::string err_text(const ombry::Result<void, std::string>& r) { return r ? "ok" : r.error(); }

TEST(TemplateRegistry, PresetsAreSectionedAndProtected) {
  FakeClock clock;
  TemplateRegistry reg(clock.fn());
  struct Preset {
    const char* name;
    std::size_t bytes;
    const char* description;
  };
  const Preset presets[] = {
      {"structured", 266, "ZVR §10.1 structured/sml preset — one SML element per grain"},
      {"readable", 189, "ZVR §10.1 readable/markdown preset — the default parent"},
      {"compact", 86, "ZVR §10.1 compact/text preset — minimal, token-efficient"},
  };
  for (const auto& p : presets) {
    auto e = reg.get(p.name);
    ASSERT_TRUE(e) << p.name;
    EXPECT_TRUE(e->builtin);
    EXPECT_EQ(e->source.size(), p.bytes) << p.name;
    EXPECT_EQ(e->description, p.description);
    EXPECT_FALSE(e->parent || e->updated_at || e->last_run_at);
    auto sources = parse_sectioned_source(e->source);
    ASSERT_TRUE(sources) << p.name;
    EXPECT_TRUE(sources->element && sources->element_summary);
    EXPECT_FALSE(sources->header || sources->footer || sources->element_omit ||
                 sources->source_break);
    EXPECT_EQ(sources->element->find('\n'), std::string::npos);
    EXPECT_EQ(err_text(reg.register_template(p.name, "{{nope", "", std::nullopt)),
              std::string("CAL-E046: Built-in template \"") + p.name + "\" cannot be modified");
    EXPECT_EQ(err_text(reg.delete_template(p.name)),
              std::string("CAL-E046: Built-in template \"") + p.name + "\" cannot be modified");
  }
  EXPECT_EQ(reg.list().size(), 3u);
  // The readable preset renders a fact with its confidence as a percentage.
  CalGrainResult g;
  g.grain_type = "fact";
  g.fields = {{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"}, {"confidence", 0.9}};
  const TemplateEntry* readable = reg.find("readable");
  auto out = render_with_limit(readable->tpl, {g}, {}, kRenderLimitBytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value(), "- **ann** likes tea _(90%)_");
  const TemplateEntry* structured = reg.find("structured");
  TemplateContext summary;
  summary.disclosure = DisclosureLevel::Summary;
  EXPECT_EQ(render_with_limit(structured->tpl, {g}, summary, kRenderLimitBytes).value(),
            "<fact subject=\"ann\">likes tea</fact>");
}

TEST(TemplateRegistry, Names) {
  TemplateRegistry reg(fixed_seconds);
  const std::string max(64, 'a');
  for (std::string ok : {max, std::string("a"), std::string("two words"), std::string("A1-b_c d")})
    EXPECT_EQ(err_text(reg.register_template(ok, "x", "", std::nullopt)), "ok") << ok;
  for (std::string bad :
       {std::string(65, 'a'), std::string(""), std::string("1abc"), std::string("-a"),
        std::string(" a"), std::string("a "), std::string("a  b"), std::string("a:b"),
        std::string("a.b"), std::string("caf\xC3\xA9")})
    EXPECT_EQ(err_text(reg.register_template(bad, "x", "", std::nullopt)),
              "CAL-E115: Invalid template name \"" + bad + "\"")
        << bad;
  // Names are compared byte for byte.
  EXPECT_EQ(err_text(reg.register_template("Readable", "x", "", std::nullopt)), "ok");
}

TEST(TemplateRegistry, Parents) {
  TemplateRegistry reg(fixed_seconds);
  for (const char* data : {"DATA", "Data", "data"})
    EXPECT_EQ(err_text(reg.register_template("A", "x", "", data)),
              "CAL-E119: Template \"A\" cannot extend the 'data' preset");
  EXPECT_EQ(err_text(reg.register_template("A", "x", "", "database")),
            "CAL-E047: Template \"A\" extends unknown parent \"database\"");
  EXPECT_EQ(err_text(reg.register_template("A", "x", "", "readable")), "ok");
  EXPECT_EQ(err_text(reg.register_template("B", "x", "", "A")),
            "CAL-E048: Template \"B\" exceeds maximum inheritance depth (1 level)");
  EXPECT_EQ(err_text(reg.register_template("B", "x", "", "compact")), "ok");
  EXPECT_EQ(err_text(reg.register_template("C", "x", "", "C")),
            "CAL-E047: Template \"C\" extends unknown parent \"C\"");
  EXPECT_EQ(err_text(reg.register_template("C", "x", "", std::nullopt)), "ok");
  EXPECT_EQ(err_text(reg.register_template("C", "y", "", "C")), "ok");  // the old C is the parent
  // Dropping a parent leaves its children.
  EXPECT_EQ(err_text(reg.delete_template("C")), "ok");
  EXPECT_EQ(err_text(reg.delete_template("C")), "CAL-E045: Template \"C\" not found");
  EXPECT_TRUE(reg.find("A"));
}

TEST(TemplateRegistry, CountAndFailedRedefinition) {
  FakeClock clock;
  TemplateRegistry reg(clock.fn());
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(err_text(reg.register_template("t" + std::to_string(i), "x", "", std::nullopt)),
              "ok");
  EXPECT_EQ(err_text(reg.register_template("t51", "x", "", std::nullopt)),
            "CAL-E118: Too many templates (50, max 50)");
  EXPECT_EQ(err_text(reg.register_template("t7", "y", "new", std::nullopt)), "ok");
  reg.set_grain_types("t8", {"fact", "event"});
  reg.record_run("t8");
  auto before = reg.get("t8");
  EXPECT_EQ(err_text(reg.register_template("t8", "{{#each}}", "", std::nullopt)),
            "CAL-E049: Template syntax error: unclosed {{#each}} block");
  auto after = reg.get("t8");
  EXPECT_EQ(after->source, before->source);
  EXPECT_EQ(after->grain_types, (std::vector<std::string>{"fact", "event"}));
  EXPECT_EQ(after->last_run_at, 1000u);
  // A redefinition clears grain types and the last run.
  EXPECT_EQ(err_text(reg.register_template("t8", "z", "", std::nullopt)), "ok");
  EXPECT_TRUE(reg.get("t8")->grain_types.empty());
  EXPECT_FALSE(reg.get("t8")->last_run_at);
  EXPECT_EQ(err_text(reg.register_template("big", std::string(4097, 'x'), "", std::nullopt)),
            "CAL-E118: Too many templates (50, max 50)");
}

TEST(TemplateRegistry, ListingAndTimes) {
  FakeClock clock;
  TemplateRegistry reg(clock.fn());
  ASSERT_TRUE(reg.register_template("X", "x", "", std::nullopt));
  clock.now = 1001;
  ASSERT_TRUE(reg.register_template("Y", "y", "", std::nullopt));
  auto list = reg.list();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "Y");
  EXPECT_EQ(list[1].name, "X");
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(list[i].builtin);
  reg.record_run("nobody");
  clock.now = 2000;
  reg.record_run("compact");
  EXPECT_EQ(reg.get("compact")->last_run_at, 2000u);
  reg.restore_timestamps("X", std::nullopt, 5);
  EXPECT_EQ(reg.get("X")->updated_at, 5u);
  EXPECT_FALSE(reg.get("X")->last_run_at);
}

TEST(TemplateRegistry, StoredFormAndReload) {
  FakeClock clock;
  TemplateRegistry reg(clock.fn());
  ASSERT_TRUE(reg.register_template("base", "ELEMENT {b}", "the \"base\"", std::nullopt));
  ASSERT_TRUE(reg.register_template("child", "HEADER {h}", "", "base"));
  reg.set_grain_types("child", {"fact"});
  EXPECT_EQ(reg.persisted("base")->to_json(),
            "{\"source\":\"ELEMENT {b}\",\"description\":\"the \\\"base\\\"\",\"parent\":null,"
            "\"grain_types\":[],\"last_run_at\":null,\"updated_at\":1000}");
  EXPECT_FALSE(reg.persisted("readable"));

  // The child's row comes first, as a store may return it: it still loads.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"tpl:child", reg.persisted("child")->to_json()},
      {"tpl:base", reg.persisted("base")->to_json()},
      {"tpl:loose", R"({"extra":1,"grain_types":[],"description":"","source":"x"})"},
      {"tpl:no types", R"({"source":"x","description":""})"},
      {"tpl:twice", R"({"source":"x","source":"y","description":"","grain_types":[]})"},
      {"tpl:bad time", R"({"source":"x","description":"","grain_types":[],"updated_at":-1})"},
      {"tpl:orphan", R"({"source":"x","description":"","grain_types":[],"parent":"gone"})"},
      {"tpl:broken", R"({"source":"{{#if","description":"","grain_types":[]})"},
      {"qry:other", "{}"},
  };
  std::vector<std::string> warnings;
  clock.now = 3000;
  TemplateRegistry back = load_template_registry(rows, warnings, clock.fn());
  ASSERT_TRUE(back.find("child"));
  EXPECT_EQ(back.get("child")->parent, "base");
  EXPECT_EQ(back.get("child")->grain_types, std::vector<std::string>{"fact"});
  EXPECT_EQ(back.get("child")->updated_at, 1000u);
  EXPECT_EQ(back.get("loose")->updated_at, 3000u);  // stored null: the time of loading
  EXPECT_TRUE(back.find("base"));
  for (const char* gone : {"no types", "twice", "bad time", "orphan", "broken"})
    EXPECT_FALSE(back.find(gone)) << gone;
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(
      warnings[0],
      "template row \"tpl:no types\" is unreadable and was skipped: missing field `grain_types`");
  EXPECT_EQ(warnings[1],
            "template row \"tpl:twice\" is unreadable and was skipped: duplicate field `source`");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "template \"orphan\" was not loaded: CAL-E047: Template \"orphan\" extends "
                      "unknown parent \"gone\""),
            warnings.end());
}

TEST(QueryRegistry, Names) {
  for (std::string ok : {std::string("a"), std::string("Customer Support Context"),
                         std::string("q_1-x"), std::string("agent/my-bot/ctx"),
                         std::string("agent/b2/run_notes"), "agent/" + std::string(64, 'a') + "/t",
                         "agent/ab/" + std::string(16, 'x'), std::string(64, 'a')})
    EXPECT_TRUE(QueryRegistry::is_valid_name(ok)) << ok;
  for (std::string bad :
       {std::string(""), std::string(" lead"), std::string("lead "), std::string("two  spaces"),
        std::string("1abc"), std::string(65, 'a'), std::string("agent/-x/y"),
        std::string("agent/x/y"), std::string("agent/ab-/y"), std::string("agent/ab/"),
        std::string("agent/ab/Tail"), std::string("agent/ab/c/d"),
        "agent/ab/" + std::string(17, 'x'), std::string("a\n")})
    EXPECT_FALSE(QueryRegistry::is_valid_name(bad)) << bad;
  QueryRegistry reg(fixed_seconds);
  EXPECT_EQ(err_text(reg.register_full("1abc", "x", "", {}, {}, {})),
            "invalid query name \"1abc\": must start with a letter, max 64 chars, only "
            "letters/digits/spaces/hyphens/underscores");
}

TEST(QueryRegistry, LimitsAndProtection) {
  FakeClock clock;
  QueryRegistry reg(clock.fn());
  EXPECT_EQ(err_text(reg.register_full("b", std::string(8192, 'x'), "", {}, {}, {})), "ok");
  EXPECT_EQ(err_text(reg.register_full("b", std::string(8193, 'x'), "", {}, {}, {})),
            "query body too large (8193 bytes, max 8192)");
  std::vector<QueryParam> ten(10), eleven(11);
  EXPECT_EQ(err_text(reg.register_full("p", "x", "", ten, {}, {})), "ok");
  EXPECT_EQ(err_text(reg.register_full("p", "x", "", eleven, {}, {})),
            "too many parameters (11, max 10)");
  EXPECT_EQ(err_text(reg.register_full("Task Executor", "x", "", {}, {}, {})),
            "saved query \"Task Executor\" already exists");
  EXPECT_EQ(err_text(reg.delete_query("Task Executor")),
            "cannot delete built-in query \"Task Executor\"");
  ASSERT_EQ(reg.size(), 20u);
  for (int i = 0; i < 80; ++i)
    ASSERT_EQ(err_text(reg.register_full("u" + std::to_string(i), "x", "", {}, {}, {})), "ok");
  EXPECT_EQ(err_text(reg.register_full("one more", "x", "", {}, {}, {})),
            "too many saved queries (100, max 100)");
  EXPECT_EQ(err_text(reg.register_full("u3", "x", "", {}, {}, {})),
            "too many saved queries (100, max 100)");
  EXPECT_EQ(err_text(reg.delete_query("u3")), "ok");
  EXPECT_EQ(err_text(reg.delete_query("u3")), "saved query \"u3\" not found");
  // Re-registering replaces the entry and takes the new time.
  clock.now = 5000;
  std::vector<QueryParam> one{QueryParam{"who", std::nullopt}};
  EXPECT_EQ(err_text(reg.register_full("b", "new", "d", one, {}, {})), "ok");
  EXPECT_EQ(reg.get("b")->body, "new");
  EXPECT_EQ(reg.get("b")->params.size(), 1u);
  EXPECT_EQ(reg.get("b")->updated_at, 5000u);
}

TEST(QueryRegistry, ListingAndHash) {
  QueryRegistry reg(fixed_seconds);
  ASSERT_TRUE(reg.register_full("old", "x", "", {}, {}, 100));
  ASSERT_TRUE(reg.register_full("new", "x", "", {}, 7, 200));
  auto list = reg.list();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0].name, "new");
  EXPECT_EQ(list[0].last_run_at, 7u);
  EXPECT_EQ(list[1].name, "old");
  for (std::size_t i = 2; i < list.size(); ++i) EXPECT_TRUE(list[i].builtin);
  EXPECT_EQ(query_body_hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(query_body_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(query_body_hash("abc"), query_body_hash("abc "));
}

TEST(QueryRegistry, StoredFormAndReload) {
  FakeClock clock;
  QueryRegistry reg(clock.fn());
  std::vector<QueryParam> params{QueryParam{"who", std::nullopt},
                                 QueryParam{"n", Value::of_number(3)}};
  ASSERT_TRUE(reg.register_full("mine", "RECALL facts", "d", params, {}, {}));
  const QueryEntry* e = reg.get("mine");
  PersistedQuery p{e->body, e->description, e->params, e->last_run_at, e->updated_at};
  std::string text = p.to_json();
  EXPECT_TRUE(text.starts_with(
      "{\"body\":\"RECALL facts\",\"description\":\"d\",\"params\":[{\"name\":\"who\"},"))
      << text;
  EXPECT_TRUE(text.ends_with("],\"last_run_at\":null,\"updated_at\":1000}")) << text;
  std::vector<std::pair<std::string, std::string>> rows = {
      {"qry:mine", text},
      {"qry:bare", R"({"body":"RECALL events"})"},
      {"qry:dup", R"({"body":"a","body":"b"})"},
      {"qry:nobody", R"({"description":"x"})"},
      {"qry:array", "[1]"},
      {"qry:trailing", R"({"body":"a"} x)"},
      {"qry:Task Executor", R"({"body":"a"})"},
  };
  std::vector<std::string> warnings;
  clock.now = 4000;
  QueryRegistry back = load_query_registry(rows, warnings, clock.fn());
  ASSERT_TRUE(back.get("mine"));
  EXPECT_EQ(back.get("mine")->params.size(), 2u);
  EXPECT_EQ(back.get("mine")->params[1].default_value->number, 3.0);
  EXPECT_EQ(back.get("mine")->updated_at, 1000u);
  const QueryEntry* bare = back.get("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->description, "");
  EXPECT_TRUE(bare->params.empty());
  EXPECT_FALSE(bare->last_run_at);
  EXPECT_EQ(bare->updated_at, 4000u);
  EXPECT_EQ(warnings.size(), 5u);
  EXPECT_TRUE(back.get("Task Executor")->builtin);
}

TEST(QueryRegistry, BuiltinQueries) {
  struct Expected {
    const char* name;
    std::size_t params;
    std::size_t body_size;
    const char* sha256;
    const char* first_line;
  };
  const Expected expected[] = {
      {"Customer Support Context", 2, 556,
       "1270cb4ef0a874c620e000e18c26e88870f648750e6c14a949dadd8c4eecc2eb",
       R"q(ASSEMBLE "Customer Support Context" FROM)q"},
      {"Conversation Resume", 2, 616,
       "a1793cd440ab7975c47312279f8fe76710aa574ff4b56449408f406bf05132db",
       R"q(ASSEMBLE "Conversation Resume" FROM)q"},
      {"User Profile Briefing", 1, 504,
       "a028d0c881ed471b26a219e6f845031068f2e865ce8a46f2a9a87464f285d909",
       R"q(ASSEMBLE "User Profile" FROM)q"},
      {"Knowledge Researcher", 1, 386,
       "bf489f1b09efa56bf8250e226c9eddd548d7bbdea7b49e04834a2ad167c46b26",
       R"q(ASSEMBLE "Knowledge Research" FROM)q"},
      {"Task Executor", 1, 624, "3ba9eb6d6748e0e359af21351c8cdd513c4a2af2550e145942fc387e4bcd72af",
       R"q(ASSEMBLE "Task Execution Context" FROM)q"},
      {"Meeting Debrief", 2, 578,
       "a8b7be1bc2d730d8a4b9d2330102d5d129632b75f6b69072fab3cfc4f0964b71",
       R"q(ASSEMBLE "Meeting Debrief" FROM)q"},
      {"Recommendation Context", 2, 624,
       "97d95fbf07e9e850bc3f4e2fddc4bebeb87e68cb52cd203179f9d41c99992a7b",
       R"q(ASSEMBLE "Recommendation Context" FROM)q"},
      {"Compliance Audit", 1, 478,
       "c65bb8fd89c741aed2f56e85136a763c5e7bc767b3874e8fa02b9e13875ec3c3",
       R"q(ASSEMBLE "Compliance Audit" FROM)q"},
      {"Creative Collaborator", 1, 432,
       "3981d3625a5dddc499306ae89dfe3a4ebbd966571dc7e2e43cda0a9386491da2",
       R"q(ASSEMBLE "Creative Context" FROM)q"},
      {"Scoped Namespace Context", 1, 397,
       "2572f6c0899bdcffc1e6c550457ea04818ae8a2589decde9fbec39bfcecd63a6",
       R"q(ASSEMBLE "Namespace Context" FROM)q"},
      {"agent_context", 4, 488, "d82ebf574e9ad4581f17e8595346e343f73bf41ac0b67e869f09ff1fef48c910",
       R"q(ASSEMBLE "Agent Context" FROM)q"},
      {"Account 360 Context", 2, 511,
       "46ac8a548d6992359a2b15d370e352959ea513dccd2f59f54ce4fe342d5edde1",
       R"q(ASSEMBLE "Account 360" FROM)q"},
      {"Meeting Context", 2, 466,
       "068309f990acb927a778de45179ac0191df966f2bb64897b208deb6a429e08e6",
       R"q(ASSEMBLE "Meeting Context" FROM)q"},
      {"Meeting Cross Query", 2, 332,
       "7e3c3f34ba1263a72e09d2e9663f9f2dff133c12024a48271ae8eb608657c192",
       R"q(ASSEMBLE "Meeting Search" FROM)q"},
      {"Support CoPilot Context", 1, 407,
       "78489ac57b7fa7072d19ed5e4cb537eb718d7962aa76e10c283d4c75e8f9fc93",
       R"q(ASSEMBLE "Support Context" FROM)q"},
      {"Sales Playbook Context", 3, 484,
       "35ad096a9f63518c6bc444c44592e0caa425676dd3934f92e26ab8bc4174f8a6",
       R"q(ASSEMBLE "Sales Playbook" FROM)q"},
      {"Policy Library Context", 2, 278,
       "000a16d48779c6144e38fde040ba7d55818ff886e588abf95972b9f70236f319",
       R"q(ASSEMBLE "Policy Context" FROM)q"},
      {"RFP Questionnaire Context", 1, 328,
       "b6119c5dcb00d637165cbbfb5ef9716835ca714194c353c205cb684ab61389f3",
       R"q(ASSEMBLE "RFP Context" FROM)q"},
  };
  QueryRegistry reg(fixed_seconds);
  auto list = reg.list();
  ASSERT_EQ(list.size(), 18u);
  ASSERT_EQ(builtin_queries().size(), 18u);
  for (std::size_t i = 0; i < 18; ++i) {
    const auto& x = expected[i];
    EXPECT_EQ(builtin_queries()[i].name, x.name);  // the order of entry
    const QueryEntry* e = reg.get(x.name);
    ASSERT_TRUE(e) << x.name;
    EXPECT_TRUE(e->builtin);
    EXPECT_FALSE(e->last_run_at || e->updated_at);
    EXPECT_EQ(e->params.size(), x.params) << x.name;
    for (const auto& p : e->params) EXPECT_FALSE(p.default_value);
    EXPECT_EQ(e->body.size(), x.body_size) << x.name;
    EXPECT_EQ(query_body_hash(e->body), x.sha256) << x.name;
    EXPECT_EQ(e->body.substr(0, e->body.find('\n')), x.first_line);
    auto row =
        std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.name == x.name; });
    ASSERT_NE(row, list.end());
    EXPECT_EQ(row->body_size, x.body_size);
    EXPECT_EQ(row->param_count, x.params);
    EXPECT_EQ(err_text(reg.delete_query(x.name)),
              std::string("cannot delete built-in query \"") + x.name + "\"");
  }
  const QueryEntry* agent = reg.get("agent_context");
  EXPECT_EQ(agent->params.front().name, "user");
  EXPECT_EQ(
      reg.get("User Profile Briefing")->description,
      "User profile briefing: preferences, knowledge, active goals, and behavioral observations");
}

}  // namespace
}  // namespace ombry_cal::templates
