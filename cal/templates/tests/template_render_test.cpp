// Template evaluation: variable resolution, display texts, blocks, loops and
// the output limit.
#include <gtest/gtest.h>

#include "cal/templates/render.h"

namespace ombry_cal::templates {
namespace {

using Json = nlohmann::json;

CalGrainResult grain(std::string type, Json fields, std::string hash = "h") {
  CalGrainResult g;
  g.grain_type = std::move(type);
  g.fields = std::move(fields);
  g.hash = std::move(hash);
  g.score = 0.5;
  return g;
}

std::string render(std::string_view text, const std::vector<CalGrainResult>& grains,
                   TemplateContext ctx = {}, std::size_t limit = kRenderLimitBytes) {
  auto t = parse_template(text);
  if (!t) return "parse: " + t.error().text();
  if (ctx.count == 0) ctx.count = grains.size();
  auto r = render_with_limit(t.value(), grains, ctx, limit);
  return r ? r.value() : r.error().text();
}

// One grain rendered through an each block.
std::string one(std::string_view body, const CalGrainResult& g, TemplateContext ctx = {}) {
  return render("{{#each}}" + std::string(body) + "{{/each}}", {g}, std::move(ctx));
}

TEST(TemplateRender, DisplayTexts) {
  struct Case {
    ResolvedValue v;
    std::string display;
    bool truthy;
  };
  const Case cases[] = {
      {ResolvedValue::floating(3.0), "3", true},
      {ResolvedValue::floating(-0.0), "0", false},
      {ResolvedValue::floating(2.5), "2.5", true},
      {ResolvedValue::floating(18446744073709551615.0), "18446744073709551616", true},
      {ResolvedValue::floating(1e20), "100000000000000000000", true},
      {ResolvedValue::floating(0.1), "0.1", true},
      {ResolvedValue::floating(std::nan("")), "NaN", true},
      {ResolvedValue::floating(-INFINITY), "-inf", true},
      {ResolvedValue::integer(-7), "-7", true},
      {ResolvedValue::integer(0), "0", false},
      {ResolvedValue::boolean(false), "false", false},
      {ResolvedValue::str(""), "", false},
      {ResolvedValue::str("0"), "0", true},
      {ResolvedValue::list({}), "", false},
      {ResolvedValue::list({"a", "3", "null"}), "a, 3, null", true},
      {ResolvedValue(), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_display(), c.display) << c.display;
    EXPECT_EQ(c.v.truthy(), c.truthy) << c.display;
  }
}

TEST(TemplateRender, FieldConversion) {
  Json f = {{"big", 18446744073709551615ULL},
            {"half", 2.5},
            {"four", 4.0},
            {"tags", {"a", 3, nullptr}},
            {"obj", {{"k", 1}}},
            {"nul", nullptr},
            {"empty", ""}};
  EXPECT_EQ(resolve_from_fields(f, "big"), ResolvedValue::floating(18446744073709551615.0));
  EXPECT_EQ(resolve_from_fields(f, "half").to_display(), "2.5");
  EXPECT_EQ(resolve_from_fields(f, "four").to_display(), "4");
  EXPECT_EQ(resolve_from_fields(f, "tags"), ResolvedValue::list({"a", "3", "null"}));
  EXPECT_EQ(resolve_from_fields(f, "obj"), ResolvedValue::str("{\"k\":1}"));
  EXPECT_TRUE(resolve_from_fields(f, "nul").is_missing());
  EXPECT_EQ(resolve_from_fields(f, "empty"), ResolvedValue::str(""));
  EXPECT_TRUE(resolve_from_fields(Json::array(), "big").is_missing());
}

TEST(TemplateRender, ContentProjection) {
  struct Case {
    CalGrainResult g;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {grain("fact", {{"relation", "pref:likes_color"}, {"object", "blue"}}), "likes color blue"},
      {grain("fact", {{"object", "blue"}}), " blue"},
      {grain("fact", {{"relation", 3}}), std::nullopt},
      {grain("fact", Json::object()), std::nullopt},
      {grain("goal", {{"object", "ship"}}), "ship"},
      {grain("event", {{"content", "hello"}}), "hello"},
      {grain("consent", {{"purpose", "billing"}}), "billing"},
      {grain("skill", {{"description", "welds"}}), "welds"},
      {grain("tool", {{"tool_content", 5}, {"content", ""}, {"object", "o"}}), std::nullopt},
      {grain("tool", {{"tool_content", 5}, {"object", "o"}}), "o"},
      {grain("state", {{"plan", "p"}, {"state_value", "v"}}), "p"},
      {grain("reasoning", {{"conclusion", "so"}}), "so"},
      {grain("workflow", {{"nodes", {"a", 1, "b"}}}), "a -> b"},
      {grain("workflow", {{"nodes", {{{"id", 1}}}}}), std::nullopt},
      {grain("recommendation",
             {{"summary", {{"args", {{"b", 2}, {"a", "x"}}}}}, {"target_ref", "t"}}),
       "a=x, b=2"},
      {grain("recommendation", {{"summary", {{"args", 1}}}, {"target_ref", "t"}}), "t"},
      {grain("trigger", {{"content", ""}, {"object", "o"}}), std::nullopt},
      {grain("trigger", {{"content", 1}, {"object", "o"}}), "o"},
      {grain("literal", {{"content", "lit"}}), "lit"},
  };
  for (const auto& c : cases) {
    auto v = resolve_grain_var("content", c.g, 0, DisclosureLevel::Full);
    if (c.content) {
      EXPECT_EQ(v, ResolvedValue::str(*c.content)) << c.g.fields.dump();
    } else {
      EXPECT_TRUE(v.is_missing()) << c.g.fields.dump();
    }
  }
}

TEST(TemplateRender, RelativeTimeWording) {
  struct Case {
    std::int64_t t;
    std::uint64_t now;
    std::string text;
  };
  const Case cases[] = {
      {1700000000000, 1700000090, "1m ago"},
      {1000, 900, "0m ago"},
      {0, 86400, "yesterday"},
      {0, 172800, "2d ago"},
      {0, 3600, "1h ago"},
      {0, 604800, "1w ago"},
      {0, 2592000, "1mo ago"},
      {0, 31536000, "1y ago"},
      {INT64_MIN, 10, "292471208677y ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanize_time(c.t, c.now), c.text) << c.t;
  CalGrainResult g = grain("fact", {{"created_at", 1700000000000}});
  TemplateContext ctx;
  ctx.now = 1700000090;
  EXPECT_EQ(resolve_grain_var("relative_time", g, ctx.now, ctx.disclosure),
            ResolvedValue::str("1m ago"));
  g.fields["created_at"] = 1.5;
  EXPECT_TRUE(resolve_grain_var("relative_time", g, ctx.now, ctx.disclosure).is_missing());
  EXPECT_EQ(humanize_relation("a:b:c_d"), "c d");
  EXPECT_EQ(humanize_relation(""), "");
}

TEST(TemplateRender, NamesOutsideAndInsideLoops) {
  TemplateContext ctx;
  ctx.now = 1700000000;
  ctx.count = 3;
  ctx.variables = {{"who", "ann"}};
  EXPECT_EQ(render("{{_index}}|{{_first}}|{{_last}}|{{_count}}|{{subject}}|{{hash}}|{{$who}}|"
                   "{{$nobody}}|{{timestamp}}|{{_now}}|{{disclosure.level}}|{{budget.total}}|"
                   "{{source.label}}",
                   {}, ctx),
            "0|false|false|3|||ann||1700000000|1700000000000|full||");
  auto g = grain("fact", {{"subject", "s"}}, "abc");
  EXPECT_EQ(
      one("{{subject}}={{grain.subject}} {{hash}} {{grain_type}} {{score}} {{grain.is_full}}", g),
      "s=s abc fact 0.5 true");
  ctx.disclosure = DisclosureLevel::Summary;
  EXPECT_EQ(one("{{grain.is_summary}} {{disclosure.level}}", g, ctx), "true summary");
}

TEST(TemplateRender, LoopPositionsAndCap) {
  std::vector<CalGrainResult> grains;
  for (int i = 0; i < 3; ++i) grains.push_back(grain("fact", {{"subject", std::to_string(i)}}));
  EXPECT_EQ(
      render("{{#each}}{{_index}}{{#_first}}F{{/_first}}{{#_last}}L{{/_last}};{{/each}}", grains),
      "0F;1;2L;");
  std::vector<CalGrainResult> many(250, grain("fact", Json::object()));
  std::string out = render("{{#each}}x{{#_last}}L{{/_last}}{{/each}}", many);
  EXPECT_EQ(out, std::string(200, 'x'));  // _last compares with 250: never true
  EXPECT_EQ(render("[{{#each}}x{{/each}}]", {}), "[]");
}

TEST(TemplateRender, GroupNames) {
  auto g = grain("group", {{"key", "k"}, {"count", 2}, {"keys", {"x", "y"}}});
  EXPECT_EQ(
      one("{{group.key}} {{group.count}} {{group.key.0}} {{group.key.1}} [{{group.key.2}}]", g),
      "k 2 x y []");
  EXPECT_TRUE(resolve_group_var("key.01", g).is_missing());
  EXPECT_TRUE(resolve_group_var("key.4", g).is_missing());
  auto nokeys = grain("group", {{"key", "only"}});
  EXPECT_EQ(resolve_group_var("key.0", nokeys), ResolvedValue::str("only"));
  EXPECT_TRUE(resolve_group_var("key.1", nokeys).is_missing());
  // Not a group: the group names are Missing.
  EXPECT_EQ(one("[{{group.key}}]", grain("fact", {{"key", "k"}})), "[]");
}

TEST(TemplateRender, Blocks) {
  auto tagged = grain("fact", {{"tags", {"a"}}});
  auto untagged = grain("fact", {{"tags", Json::array()}});
  auto bare = grain("event", Json::object());
  const std::string tpl = "{{#if tags}}T{{else}}E{{/if}}{{^tags}}N{{/tags}}";
  EXPECT_EQ(one(tpl, tagged), "T");
  EXPECT_EQ(one(tpl, untagged), "EN");
  EXPECT_EQ(one(tpl, bare), "EN");
  const std::string typed = "{{#grain_type \"fact\"}}F{{/grain_type}}";
  EXPECT_EQ(render(typed, {tagged}), "");  // outside a loop
  EXPECT_EQ(render("{{#each}}" + typed + "{{/each}}", {tagged, bare, grain("Fact", {})}), "F");
}

TEST(TemplateRender, OutputLimitAfterEveryAppend) {
  std::vector<CalGrainResult> grains(5, grain("fact", {{"subject", std::string(40, 's')}}));
  // The loop stops at the third grain: 120 bytes against 100.
  EXPECT_EQ(render("{{#each}}{{subject}}{{/each}}", grains, {}, 100),
            "CAL-E050: Rendered output too large (120 bytes, max 100)");
  // One big value inside one iteration stops at once, not after the loop body.
  auto big = grain("fact", {{"subject", std::string(5000, 'b')}});
  EXPECT_EQ(render("{{#each}}{{subject}}{{subject}}{{subject}}{{/each}}", {big}, {}, 6000),
            "CAL-E050: Rendered output too large (10000 bytes, max 6000)");
  // Text outside any loop counts too.
  EXPECT_EQ(render("abcdef", {}, {}, 5), "CAL-E050: Rendered output too large (6 bytes, max 5)");
  EXPECT_EQ(render("abcde", {}, {}, 5), "abcde");
}

TEST(TemplateRender, UnrenderedBranchesNeverFail) {
  // A tree built by other means may hold an unknown filter; it fails only
  // when rendered.
  Filter bad{"shout", {}, std::nullopt};
  NodeList nodes{
      TemplateNode{IfNode{"_first", {TemplateNode{VariableNode{"subject", {bad}}}}, {}}}};
  std::string out;
  TemplateContext ctx;
  EXPECT_TRUE(render_nodes(nodes, {}, nullptr, 0, ctx, {}, out, 100));
  NodeList direct{TemplateNode{VariableNode{"subject", {bad}}}};
  auto r = render_nodes(direct, {}, nullptr, 0, ctx, {}, out, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CAL-E043: Unknown template filter \"shout\"");
}

TEST(TemplateRender, AssemblyAndSourceNames) {
  AssemblyContext a{"ctx", "help", "tokens", 2, 7, 0, 10};
  SourceSection s;
  s.label = "facts";
  s.grains.resize(3);
  s.priority = 4;
  s.tokens_used = 99;
  s.truncated = true;
  SectionScope scope{&s, 1, &a};
  TemplateContext ctx;
  auto r = [&](std::string_view name) {
    return resolve_variable(name, nullptr, 0, ctx, scope).to_display();
  };
  EXPECT_EQ(r("assembly.name"), "ctx");
  EXPECT_EQ(r("assembly.intent"), "help");
  EXPECT_EQ(r("assembly.source_count"), "2");
  EXPECT_EQ(r("assembly.grain_count"), "7");
  EXPECT_EQ(r("budget.utilization"), "0");  // total 0
  EXPECT_EQ(r("budget.remaining"), "0");    // used above total
  EXPECT_EQ(r("budget.unit"), "tokens");
  EXPECT_EQ(r("source.label"), "facts");
  EXPECT_EQ(r("source.index"), "1");
  EXPECT_EQ(r("source.priority"), "4");
  EXPECT_EQ(r("source.truncated"), "true");
  EXPECT_EQ(r("source.grain_count"), "3");
  EXPECT_EQ(r("source.tokens_used"), "99");
  a.total = 40;
  EXPECT_EQ(r("budget.utilization"), "0.25");
  EXPECT_EQ(r("budget.remaining"), "30");
}

// Whole templates over one small fixture: a fact, an event and a tool.
TEST(TemplateRender, OutputTable) {
  std::vector<CalGrainResult> fixture{
      grain("fact",
            {{"subject", "ann"},
             {"relation", "pref:likes_tea"},
             {"object", "green"},
             {"confidence", 0.875},
             {"tags", {"drink", "daily"}},
             {"created_at", 1699999880000}},
            "f1"),
      grain("event", {{"content", "line one\nline two"}, {"created_at", 1700000000000}}, "e1"),
      grain("tool", {{"tool_name", "search"}, {"content", "ran"}, {"is_error", false}}, "t1"),
  };
  TemplateContext ctx;
  ctx.now = 1700000000;
  ctx.variables = {{"who", "Ann"}};
  struct Case {
    const char* tpl;
    const char* out;
  };
  const Case cases[] = {
      {"{{#each}}{{_index}}:{{grain.type}};{{/each}}", "0:fact;1:event;2:tool;"},
      {"{{#each}}{{grain.content}}|{{/each}}", "likes tea green|line one\nline two|ran|"},
      {"{{#each}}{{#grain_type fact}}{{subject}} {{grain.humanized_relation}} {{object}} "
       "({{confidence | percent}}, {{grain.relative_time}}){{/grain_type}}{{/each}}",
       "ann likes tea green (87%, 2m ago)"},
      {"{{#each}}{{#grain_type event}}{{content | first_line | uppercase}}{{/grain_type}}{{/each}}",
       "LINE ONE"},
      {"{{#each}}{{tool_name | default(\"-\")}}{{^_last}},{{/_last}}{{/each}}", "-,-,search"},
      {"{{#each}}{{#if is_error}}E{{else}}ok{{/if}}{{/each}}", "okokok"},
      {"{{#each}}[{{tags | join(\"+\")}}]{{/each}}", "[drink+daily][][]"},
      {"{{#each}}{{created_at | date(\"%H:%M:%S\")}} {{/each}}", "22:11:20 22:13:20  "},
      {"Hi {{$who | lowercase}}, {{_count}} grains{{! not shown }}.", "Hi ann, 3 grains."},
      {"{{#each}}{{#_first}}{{grain.hash}}{{/_first}}{{/each}} {{hash}}", "f1 "},
      {"{{#each}}{{grain.score | json}},{{/each}}", "0.5,0.5,0.5,"},
      {"{{#each}}{{tags | json}}{{/each}}", "[\"drink\",\"daily\"]nullnull"},
      {"{{#disclosure.level}}{{disclosure.level}}{{/disclosure.level}}", "full"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.tpl, fixture, ctx), c.out) << c.tpl;
}

}  // namespace
}  // namespace ombry_cal::templates
