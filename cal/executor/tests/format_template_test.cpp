// FORMAT through templates: presets and saved templates looked up through
// the facade, one level of inheritance, the each-block warning, inline
// templates, assembly sources and budgets, and the note of a template run.
#include <gtest/gtest.h>

#include "cal/executor/executor.h"
#include "cal/shaping/format.h"
#include "cal/templates/registry.h"
#include "cal/tests/fake_facade.h"

namespace ombry_cal::executor {
namespace {

using json = nlohmann::json;
using testing::FakeFacade;

facade::SearchHit hit(int i, std::uint8_t kind = 0) {
  facade::SearchHit h;
  std::string hex(64, '0');
  std::string n = std::to_string(i);
  hex.replace(64 - n.size(), n.size(), n);
  h.hash = *facade::Hash::from_hex(hex);
  h.grain_kind = kind;
  h.score = 1.0;
  h.grain["subject"] = "s" + n;
  h.grain["relation"] = "likes";
  h.grain["object"] = "o" + n;
  return h;
}

std::vector<facade::SearchHit> hits(int n) {
  std::vector<facade::SearchHit> out;
  for (int i = 0; i < n; ++i) out.push_back(hit(i));
  return out;
}

void add_template(FakeFacade& f, const std::string& name, const std::string& source,
                  std::optional<std::string> parent = std::nullopt, bool builtin = false) {
  f.templates[name] = {name, "", source, builtin, std::move(parent)};
}

// The three presets as the store lists them.
void add_presets(FakeFacade& f) {
  templates::TemplateRegistry reg;
  for (const auto& e : reg.list())
    if (e.builtin) add_template(f, e.name, e.source, e.parent, true);
}

struct Outcome {
  json answer;
  std::string error;
  std::vector<std::string> warnings;
  std::vector<std::string> calls;
};

Outcome run(const std::string& text, FakeFacade& f, CalExecutorConfig cfg = {}) {
  CalExecutor ex(std::move(cfg));
  f.calls.clear();
  auto r = ex.execute(text, f);
  Outcome o;
  o.calls = f.calls;
  if (!r.ok()) {
    o.error = r.error().text();
    return o;
  }
  o.answer = payload_to_json(r->payload);
  o.warnings = r->warnings;
  return o;
}

bool ran(const Outcome& o, const std::string& name) {
  for (const auto& c : o.calls)
    if (c == "record_template_run " + name) return true;
  return false;
}

TEST(FormatTemplates, UnknownNames) {
  FakeFacade f;
  f.hits = hits(2);
  auto preset = run("RECALL facts FORMAT PRESET \"nope\"", f);
  EXPECT_EQ(preset.error, "CAL-E045: Template \"nope\" not found");
  EXPECT_FALSE(ran(preset, "nope"));
  auto ref = run("RECALL facts FORMAT TEMPLATE digest", f);
  EXPECT_EQ(ref.error, "CAL-E045: Template \"digest\" not found");
  // In a list the first failing entry decides, although an earlier one rendered.
  auto multi = run("RECALL facts FORMAT [markdown, TEMPLATE digest]", f);
  EXPECT_EQ(multi.error, "CAL-E045: Template \"digest\" not found");
}

TEST(FormatTemplates, PresetRendersAndIsNoted) {
  FakeFacade f;
  add_presets(f);
  f.hits = hits(2);
  auto o = run("RECALL facts FORMAT PRESET \"compact\"", f);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.answer["type"], "formatted");
  EXPECT_EQ(o.answer["format"], "preset");
  EXPECT_EQ(o.answer["grain_count"], 2);
  EXPECT_EQ(o.answer["text"], "s0 likes o0\ns1 likes o1");
  EXPECT_TRUE(ran(o, "compact"));
}

TEST(FormatTemplates, EachBlockWarning) {
  struct Case {
    int grains;
    std::string source;
    bool warns;
  };
  const Case cases[] = {
      {201, "{{#each}}{{grain.subject}};{{/each}}", true},
      {200, "{{#each}}{{grain.subject}};{{/each}}", false},
      {201, "{{#_count}}{{#each}}x{{/each}}{{/_count}}", true},
      {500, "{{_count}} grains", false},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    f.hits = hits(c.grains);
    add_template(f, "list", c.source);
    CalExecutorConfig cfg;
    auto o = run("RECALL facts LIMIT 1000 FORMAT TEMPLATE list", f, cfg);
    ASSERT_EQ(o.error, "") << c.source;
    EXPECT_EQ(o.answer["format"], "template");
    EXPECT_EQ(o.answer["grain_count"], c.grains);
    std::vector<std::string> want;
    if (c.warns)
      want.push_back("CAL-W011: {{#each}} rendered 200 of " + std::to_string(c.grains) +
                     " grains (\xC2\xA7"
                     "10.8 caps iteration at 200) \xE2\x80\x94 the result set is complete, this "
                     "rendering is not");
    EXPECT_EQ(o.warnings, want) << c.grains << " " << c.source;
    EXPECT_TRUE(ran(o, "list"));
  }
}

TEST(FormatTemplates, Inheritance) {
  FakeFacade f;
  add_presets(f);
  f.hits = hits(1);
  // A sectioned user template without a parent extends "readable".
  add_template(f, "mine", "HEADER {top}");
  auto o = run("RECALL facts FORMAT TEMPLATE mine", f);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.answer["text"], "top\n- **s0** likes o0");
  // A named parent that has been dropped: the child renders alone.
  add_template(f, "orphan", "HEADER {top}", std::string("gone"));
  EXPECT_EQ(run("RECALL facts FORMAT TEMPLATE orphan", f).answer["text"], "top");
  // A named parent is merged.
  add_template(f, "base", "ELEMENT {<{{grain.subject}}>}\nFOOTER {end}");
  add_template(f, "child", "HEADER {top}", std::string("base"));
  EXPECT_EQ(run("RECALL facts FORMAT TEMPLATE child", f).answer["text"], "top\n<s0>\nend");
  // A built-in sectioned preset is never merged with "readable".
  EXPECT_EQ(run("RECALL facts FORMAT PRESET \"compact\"", f).answer["text"], "s0 likes o0");
  // A parent that does not parse fails the rendering and notes nothing.
  add_template(f, "broken", "{{#each}}");
  add_template(f, "kid", "HEADER {x}", std::string("broken"));
  auto bad = run("RECALL facts FORMAT TEMPLATE kid", f);
  EXPECT_TRUE(bad.error.starts_with("CAL-E049")) << bad.error;
  EXPECT_FALSE(ran(bad, "kid"));
}

TEST(FormatTemplates, OutputLimitFailsWithoutANote) {
  // 300 grains of 4,000 bytes each pass the 1 MiB limit of every rendering.
  FakeFacade f;
  f.hits = hits(300);
  add_template(f, "big", "ELEMENT {" + std::string(4000, 'x') + "}", std::string("none"));
  auto o = run("RECALL facts LIMIT 1000 FORMAT TEMPLATE big", f);
  EXPECT_TRUE(o.error.starts_with("CAL-E050: Rendered output too large (")) << o.error;
  EXPECT_TRUE(o.error.ends_with(" bytes, max 1048576)")) << o.error;
  EXPECT_FALSE(ran(o, "big"));
  // 200 of them fit.
  f.hits = hits(200);
  auto fits = run("RECALL facts LIMIT 1000 FORMAT TEMPLATE big", f);
  ASSERT_EQ(fits.error, "");
  EXPECT_TRUE(ran(fits, "big"));
}

TEST(FormatTemplates, InlineTemplates) {
  FakeFacade f;
  f.hits = hits(2);
  auto text =
      run("RECALL facts FORMAT TEMPLATE \"[{{grain.subject}}|{{source.label}}|"
          "{{source.priority}}]\"",
          f);
  ASSERT_EQ(text.error, "");
  EXPECT_EQ(text.answer["format"], "template");
  // Outside an assembly: one source with an empty label and priority 0.
  EXPECT_EQ(text.answer["text"], "[s0||0]\n[s1||0]");
  for (const auto& c : text.calls) EXPECT_FALSE(c.starts_with("record_template_run"));

  auto sections =
      run("RECALL facts FORMAT TEMPLATE { FOOTER {n={{_count}}} ELEMENT "
          "{{{grain.object}}} }",
          f);
  ASSERT_EQ(sections.error, "");
  EXPECT_EQ(sections.answer["text"], "o0\no1\nn=2");

  auto multi = run("RECALL facts FORMAT [markdown AS md, TEMPLATE \"{{grain.subject}}\" AS t]", f);
  ASSERT_EQ(multi.error, "");
  EXPECT_EQ(multi.answer["type"], "multi_formatted");
  EXPECT_EQ(multi.answer["formats"]["t"], "s0\ns1");
}

TEST(FormatTemplates, MultiFormatKeysOfSavedTemplates) {
  FakeFacade f;
  add_presets(f);
  f.hits = hits(1);
  add_template(f, "a", "{{#each}}A{{grain.subject}}{{/each}}");
  add_template(f, "b", "{{#each}}B{{grain.subject}}{{/each}}");
  auto o = run("RECALL facts FORMAT [TEMPLATE a, TEMPLATE b, PRESET \"compact\"]", f);
  ASSERT_EQ(o.error, "");
  // Keyed by the name, as the parser keys them, so none replaces another.
  EXPECT_EQ(o.answer["formats"], json({{"a", "As0"}, {"b", "Bs0"}, {"compact", "s0 likes o0"}}));
}

TEST(FormatTemplates, DisclosureFromTheAssemblyBudget) {
  templates::AssemblyContext a;
  a.unit = "tokens";
  a.total = 4000;
  using L = render::DisclosureLevel;
  EXPECT_EQ(shaping::template_disclosure(&a, 40), L::Headlines);
  EXPECT_EQ(shaping::template_disclosure(&a, 10), L::Full);
  EXPECT_EQ(shaping::template_disclosure(&a, 60), L::Summary);
  EXPECT_EQ(shaping::template_disclosure(&a, 20), L::Full);       // exactly 200
  EXPECT_EQ(shaping::template_disclosure(&a, 50), L::Headlines);  // exactly 80
  EXPECT_EQ(shaping::template_disclosure(&a, 0), L::Full);
  EXPECT_EQ(shaping::template_disclosure(nullptr, 60), L::Full);
  a.unit = "grains";
  EXPECT_EQ(shaping::template_disclosure(&a, 60), L::Full);
  a.unit = "tokens";
  a.total = 0;
  EXPECT_EQ(shaping::template_disclosure(&a, 60), L::Full);
}

TEST(FormatTemplates, AssemblySources) {
  FakeFacade f;
  f.recall_hits = [](const facade::RecallParams& p) {
    std::vector<facade::SearchHit> out;
    int base = p.grain_type && *p.grain_type == 1 ? 10 : 0;
    for (int i = 0; i < 2; ++i) out.push_back(hit(base + i, p.grain_type.value_or(0)));
    return out;
  };
  auto o =
      run("ASSEMBLE \"ctx\" FOR \"me\" FROM a: RECALL facts, b: RECALL events FORMAT "
          "TEMPLATE \"{{source.label}}{{source.priority}}:{{grain.subject}}"
          ":{{assembly.name}}:{{assembly.intent}}:{{budget.unit}}:{{disclosure.level}}\"",
          f);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.answer["format"], "template");
  EXPECT_EQ(o.answer["text"],
            "a1:s0:ctx:me:tokens:full\na1:s1:ctx:me:tokens:full\n"
            "b2:s10:ctx:me:tokens:full\nb2:s11:ctx:me:tokens:full");

  // The single-source path: one unnamed source at priority 1, counted in grains.
  FakeFacade g;
  g.hits = hits(3);
  auto single =
      run("ASSEMBLE \"one\" FROM RECALL facts BUDGET 2 FORMAT TEMPLATE "
          "\"{{source.priority}}{{source.truncated}}:{{grain.subject}}:"
          "{{budget.total}}{{budget.unit}}\"",
          g);
  ASSERT_EQ(single.error, "");
  EXPECT_EQ(single.answer["grain_count"], 2);
  EXPECT_EQ(single.answer["text"], "1true:s0:2grains\n1true:s1:2grains");
}

TEST(FormatTemplates, AssembledSourcesNeverRunPastTheGrains) {
  // Sources that declare more grains than the answer holds get shorter runs.
  payload::Assembled a;
  for (int i = 0; i < 3; ++i) {
    CalGrainResult g;
    g.grain_type = "fact";
    g.fields = {{"subject", "s" + std::to_string(i)}};
    a.grains.push_back(g);
  }
  CalGrainResult left;
  left.grain_type = "fact";
  left.fields = {{"subject", "cut"}};
  a.sources = {{"a", 100, 10, 2, {}}, {"b", 100, 20, 5, {left}}, {"c", 100, 0, 4, {}}};
  a.total_tokens = 30;
  a.budget_limit = 300;
  FormatClause clause;
  clause.single.kind = FormatSpec::Kind::template_inline;
  clause.single.sections.element =
      "{{source.label}}{{source.priority}}{{source.truncated}}:{{grain.subject}}";
  clause.single.sections.element_omit = "omitted {{grain.subject}} from {{source.label}}";
  clause.single.sections.footer = "{{assembly.name}} {{budget.used}}/{{budget.total}}";
  FakeFacade f;
  shaping::FormatContext ctx{nullptr, std::nullopt, &f};
  ctx.assembly_name = "ctx";
  std::vector<std::string> w;
  auto r = shaping::apply_format_clause(CalResultPayload{a}, clause, std::nullopt, ctx, w);
  ASSERT_TRUE(r.ok()) << r.error().text();
  json out = payload_to_json(*r);
  EXPECT_EQ(out["text"], "a1false:s0\na1false:s1\nb2true:s2\nomitted cut from b\nctx 30/300");
  EXPECT_EQ(out["grain_count"], 3);
  EXPECT_TRUE(w.empty());
}

}  // namespace
}  // namespace ombry_cal::executor
