// Sectioned templates: recognising sections, parsing, inheritance, and the
// sectioned renderer with its output limit.
#include <gtest/gtest.h>

#include "cal/templates/render.h"

namespace ombry_cal::templates {
namespace {

using Json = nlohmann::json;

CalGrainResult fact(std::string subject) {
  CalGrainResult g;
  g.grain_type = "fact";
  g.fields = {{"subject", std::move(subject)}};
  return g;
}

Template parsed(std::string_view text) {
  auto t = parse_template_any(text);
  EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().text());
  return t ? std::move(t).value() : Template{};
}

TEST(TemplateSections, Recognition) {
  auto body = [](std::string_view text) -> std::optional<std::string> {
    auto s = parse_sectioned_source(text);
    if (!s) return std::nullopt;
    return s->element.value_or("<absent>");
  };
  EXPECT_EQ(body("ELEMENT {x}"), "x");
  EXPECT_EQ(body("ELEMENT {\n  x  \n}"), "  x  ");
  EXPECT_EQ(body("ELEMENT {}"), "");
  EXPECT_EQ(body("ELEMENT {{{grain.subject}}}"), "{{grain.subject}}");
  EXPECT_EQ(body("element\n\t{a {b} c}"), "a {b} c");
  EXPECT_EQ(body("ELEMENT {one}\nELEMENT {two}"), "two");
  EXPECT_EQ(body("FOOTER {f}"), "<absent>");
  for (const char* plain : {"ELEMENT {x", "ELEMENT {", "ELEMENT {x} trailing", "", "   \n",
                            "HEADER", "{{subject}}", "ELEMENT {x\xE2\x80\xAE}"})
    EXPECT_FALSE(parse_sectioned_source(plain)) << plain;
  // A text with a word after the sections is a plain template, rendered literally.
  Template t = parsed("ELEMENT {x} trailing");
  EXPECT_FALSE(t.sectioned());
  auto out = render_with_limit(t, {}, {}, 1000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value(), "ELEMENT {x} trailing");
  EXPECT_FALSE(parsed("").sectioned());
}

TEST(TemplateSections, SizeLimitPerSection) {
  const std::string big(4096, 'a');
  EXPECT_TRUE(parse_template_any("HEADER {" + big + "}\nELEMENT {" + big + "}"));
  auto r = parse_template_any("ELEMENT {" + big + "b}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CAL-E040: Template too large (4097 bytes, max 4096)");
  // The first failing section in section order wins, whatever the text order.
  auto first = parse_template_any("FOOTER {{{nope}}}\nHEADER {{{#each}}}");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "CAL-E049: Template syntax error: unclosed {{#each}} block");
}

TEST(TemplateSections, Merge) {
  Template readable =
      parsed("ELEMENT {\n- **{{grain.subject}}**\n}\nELEMENT_SUMMARY {\n- {{grain.subject}}\n}\n");
  Template child = parsed("HEADER {h}\nELEMENT {}");
  Template merged = merge_templates(readable, child);
  ASSERT_TRUE(merged.sectioned());
  EXPECT_EQ(merged.source, child.source);
  EXPECT_EQ(merged.sections->element, NodeList{});  // present but empty stays empty
  EXPECT_EQ(merged.sections->element_summary, readable.sections->element_summary);
  EXPECT_FALSE(merged.sections->footer);

  // A plain child keeps only its grain-type blocks.
  Template plain_child = parsed("ignored {{#grain_type fact}}F{{/grain_type}}");
  Template over_sectioned = merge_templates(readable, plain_child);
  EXPECT_FALSE(over_sectioned.sectioned());
  EXPECT_EQ(over_sectioned.nodes, NodeList{plain_child.nodes[1]});

  Template plain_parent = parsed("{{#each}}<{{#grain_type \"fact\"}}old{{/grain_type}}>{{/each}}");
  Template child2 = parsed(
      "{{#grain_type fact}}new{{/grain_type}}{{#grain_type event}}E{{/grain_type}}"
      "{{#grain_type event}}E2{{/grain_type}}");
  Template m = merge_templates(plain_parent, child2);
  std::vector<CalGrainResult> grains{fact("a")};
  auto out = render_with_limit(m, grains, {}, 1000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value(), "<new>");
  ASSERT_EQ(m.nodes.size(), 2u);  // the event block was appended once, its body replaced
  EXPECT_EQ(m.nodes[1], parsed("{{#grain_type event}}E2{{/grain_type}}").nodes[0]);
  // The parent is not changed.
  EXPECT_EQ(plain_parent.nodes,
            parsed("{{#each}}<{{#grain_type \"fact\"}}old{{/grain_type}}>{{/each}}").nodes);
}

TEST(TemplateSections, RenderPiecesAndIndexes) {
  Template t = parsed(
      "HEADER {[{{assembly.name}}]}\nELEMENT {{{_index}}:{{grain.subject}}@{{source.label}}}\n"
      "SOURCE_BREAK {--}\nFOOTER {end}\nELEMENT_OMIT {omit {{_index}}}");
  std::vector<SourceSection> sources(2);
  sources[0].label = "one";
  sources[0].grains = {fact("a"), fact("b")};
  sources[0].omitted = {fact("x")};
  sources[1].label = "two";
  sources[1].grains = {fact("c"), fact("d")};
  AssemblyContext a{"ctx", "", "tokens", 2, 4, 100, 10};
  auto out = render_sectioned(*t.sections, sources, {}, &a, kRenderLimitBytes);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out.value(), "[ctx]\n0:a@one\n1:b@one\nomit 2\n--\n3:c@two\n4:d@two\nend");

  std::vector<SourceSection> empty_sources(3);
  EXPECT_EQ(render_sectioned(*t.sections, empty_sources, {}, nullptr, 1000).value(),
            "[]\n--\n--\nend");
  EXPECT_EQ(render_sectioned(*t.sections, {}, {}, nullptr, 1000).value(), "[]\nend");
  Template bare = parsed("ELEMENT {e}");
  EXPECT_EQ(render_sectioned(*bare.sections, {}, {}, nullptr, 1000).value(), "");
  Template empty_footer = parsed("HEADER {h}\nFOOTER {}");
  EXPECT_EQ(render_sectioned(*empty_footer.sections, {}, {}, nullptr, 1000).value(), "h\n");
}

TEST(TemplateSections, ElementChoiceByDisclosure) {
  std::vector<SourceSection> one(1);
  one[0].grains = {fact("a")};
  one[0].omitted = {fact("o")};
  auto render = [&](std::string_view text, DisclosureLevel level) {
    TemplateContext ctx;
    ctx.disclosure = level;
    auto r = render_sectioned(*parsed(text).sections, one, ctx, nullptr, 1000);
    return r ? r.value() : r.error().text();
  };
  const std::string both = "ELEMENT {full}\nELEMENT_SUMMARY {short}";
  EXPECT_EQ(render(both, DisclosureLevel::Full), "full");
  EXPECT_EQ(render(both, DisclosureLevel::Headlines), "short");
  EXPECT_EQ(render("ELEMENT_SUMMARY {short}", DisclosureLevel::Full), "short");
  EXPECT_EQ(render("ELEMENT {full}", DisclosureLevel::Summary), "full");
  EXPECT_EQ(render("HEADER {h}\nELEMENT_OMIT {o}", DisclosureLevel::Full), "h\no");
}

TEST(TemplateSections, OutputLimitExactAndOneOver) {
  // "hh\n" + "ab\nab\nab" + "\nff" = 14 bytes.
  Template t = parsed("HEADER {hh}\nELEMENT {ab}\nFOOTER {ff}");
  std::vector<SourceSection> one(1);
  one[0].grains = {fact("1"), fact("2"), fact("3")};
  auto at = render_sectioned(*t.sections, one, {}, nullptr, 14);
  ASSERT_TRUE(at);
  EXPECT_EQ(at.value(), "hh\nab\nab\nab\nff");
  auto over = render_sectioned(*t.sections, one, {}, nullptr, 13);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "CAL-E050: Rendered output too large (14 bytes, max 13)");
  // The running total stops elements early: pieces only, without line feeds.
  auto early = render_sectioned(*t.sections, one, {}, nullptr, 5);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "CAL-E050: Rendered output too large (6 bytes, max 5)");
  // One piece larger than the limit stops inside that piece.
  Template big = parsed("ELEMENT {{{grain.subject}}{{grain.subject}}}");
  std::vector<SourceSection> huge(1);
  huge[0].grains = {fact(std::string(600, 'x'))};
  auto inner = render_sectioned(*big.sections, huge, {}, nullptr, 1000);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text(), "CAL-E050: Rendered output too large (1200 bytes, max 1000)");
}

TEST(TemplateSections, EachInsideSectionsSeesAllIncludedGrains) {
  Template t = parsed("HEADER {{{#each}}{{grain.subject}}{{/each}}}");
  std::vector<SourceSection> two(2);
  two[0].grains = {fact("a")};
  two[0].omitted = {fact("x")};
  two[1].grains = {fact("b")};
  EXPECT_EQ(render_sectioned(*t.sections, two, {}, nullptr, 1000).value(), "ab");
}

TEST(TemplateSections, Utilities) {
  EXPECT_TRUE(
      nodes_contain_each(parsed("{{#if subject}}{{else}}{{#each}}{{/each}}{{/if}}").nodes[0]));
  EXPECT_TRUE(nodes_contain_each(parsed("{{^tags}}{{#each}}{{/each}}{{/tags}}").nodes[0]));
  EXPECT_FALSE(nodes_contain_each(parsed("{{#if subject}}x{{/if}}").nodes[0]));
  EXPECT_EQ(group_key_index("key.3"), 3u);
  EXPECT_EQ(group_key_index("key.0"), 0u);
  for (const char* no : {"key.4", "key.03", "key.", "key.x", "keys", "key.10"})
    EXPECT_FALSE(group_key_index(no)) << no;
}

}  // namespace
}  // namespace ombry_cal::templates
