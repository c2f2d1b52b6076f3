// The template parser: tree shapes, every error text with its position, and
// the argument splitting of filters.
#include <gtest/gtest.h>

#include "cal/templates/template.h"

namespace ombry_cal::templates {
namespace {

std::string error_of(std::string_view text) {
  auto r = parse_template(text);
  return r ? std::string("ok") : r.error().text();
}

NodeList nodes_of(std::string_view text) {
  auto r = parse_template(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? r.value().nodes : NodeList{};
}

TemplateNode text_node(std::string s) { return TemplateNode{TextNode{std::move(s)}}; }
TemplateNode var(std::string name, std::vector<Filter> filters = {}) {
  return TemplateNode{VariableNode{std::move(name), std::move(filters)}};
}

const std::string kSyntax = "CAL-E049: Template syntax error: ";

TEST(TemplateParse, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string dialect =
      " Note this is the RE2 regex dialect: no backreferences and no lookaround (they are what "
      "make a pattern engine backtrack, and a template runs over untrusted grain text on every "
      "turn), and `]` inside a class must be escaped — write \\[([^\\]]+)\\] rather than "
      "[[]([^]]+)[]]";
  const Case cases[] = {
      {"{{}}", kSyntax + "empty variable name"},
      {"{{   }}", kSyntax + "empty variable name"},
      {"{{ subject | }}", kSyntax + "empty filter name"},
      {"{{subject", kSyntax + "unclosed template tag (missing `}}`)"},
      {"{{#if subject}}x", kSyntax + "unclosed {{#if}} block"},
      {"{{#each}}x", kSyntax + "unclosed {{#each}} block"},
      {"{{#grain_type fact}}x", kSyntax + "unclosed {{#grain_type}} block"},
      {"{{^tags}}x", kSyntax + "unclosed {{#tags}} block"},
      {"{{#subject}}x", kSyntax + "unclosed {{#subject}} block"},
      {"{{/each}}", kSyntax + "unexpected closing tag \"each\""},
      {"{{#grain.confidence}}{{/each}}{{/grain.confidence}}",
       kSyntax + "unexpected closing tag \"each\""},
      {"{{#if subject}}{{/If}}", kSyntax + "unexpected closing tag \"If\""},
      {"{{else}}", kSyntax + "{{else}} without matching {{#if}}"},
      {"{{#each}}{{else}}{{/each}}", kSyntax + "{{else}} without matching {{#if}}"},
      {"{{#subject}}{{else}}{{/subject}}", kSyntax + "{{else}} without matching {{#if}}"},
      {"{{^}}x{{/}}", kSyntax + "{{^}} requires a field name"},
      {"{{#if}}x{{/if}}", kSyntax + "{{#if}} requires a field name"},
      {"{{#each \"grains\"}}{{/each}}",
       kSyntax + "{{#each}} only supports \"grains\", got \"\"grains\"\""},
      {"{{#each facts}}{{/each}}", kSyntax + "{{#each}} only supports \"grains\", got \"facts\""},
      {"{{#each}}{{#if subject}}{{#each}}{{/each}}{{/if}}{{/each}}",
       "CAL-E041: Nested {{#each}} blocks are not allowed"},
      {"{{#weird name}}{{/weird name}}", kSyntax + "unknown section type \"weird name\""},
      {"{{#ifx}}{{/ifx}}", "CAL-E042: Unknown template variable \"ifx\""},
      {"{{grain_typ}}{{/x}}", kSyntax + "unexpected closing tag \"x\""},
      {"{{#grain_typ}}{{/x}}", "CAL-E042: Unknown template variable \"grain_typ\""},
      {"{{subject | shout}}", "CAL-E043: Unknown template filter \"shout\""},
      {"{{subject | (x)}}", "CAL-E043: Unknown template filter \"\""},
      {"{{subject | Uppercase}}", "CAL-E043: Unknown template filter \"Uppercase\""},
      {"{{subject | default(a|b)}}", "CAL-E043: Unknown template filter \"b)\""},
      {"{{subject | get}}", kSyntax + "get requires a dotted path, e.g. get(\"error.code\")"},
      {"{{subject | get(\"\")}}", kSyntax + "get requires a dotted path, e.g. get(\"error.code\")"},
      {"{{subject | get(a.b.c.d.e.f.g.h.i)}}",
       kSyntax + "get path \"a.b.c.d.e.f.g.h.i\" is 9 segments deep (max 8)"},
      {"{{subject | date(\"" + std::string(257, 'Y') + "\")}}",
       kSyntax + "date format string too long (257 chars, max 256)"},
      {"{{subject | split}}", kSyntax + "split requires a separator, e.g. split(\"]\", 0)"},
      {"{{subject | split(\",\", x)}}", kSyntax + "split index \"x\" is not a number"},
      {"{{subject | split(\",\", -1)}}", kSyntax + "split index \"-1\" is not a number"},
      {"{{subject | match}}", kSyntax + "match requires a pattern, e.g. match(\"[A-Z]+-[0-9]+\")"},
      {"{{subject | match(\"" + std::string(513, 'a') + "\")}}",
       kSyntax + "match pattern too long (513 chars, max 512)"},
      {"{{subject | match(\"(\")}}", kSyntax + "match pattern \"(\" does not compile." + dialect},
      {"{{subject | match(\"(a)\\1\")}}",
       kSyntax + "match pattern \"(a)\\\\1\" does not compile." + dialect},
      {"{{subject | match(\"a(?=b)\")}}",
       kSyntax + "match pattern \"a(?=b)\" does not compile." + dialect},
      {"{{subject | match(\"a\", one)}}", kSyntax + "match capture group \"one\" is not a number"},
      {"{{subject | between(\"[\")}}",
       kSyntax + "between requires two delimiters, e.g. between(\"[\", \"]\")"},
      {"{{subject | between(\"[\", \"\")}}",
       kSyntax + "between requires two delimiters, e.g. between(\"[\", \"]\")"},
      {"{{subject | between(a, b, c)}}",
       kSyntax + "between requires two delimiters, e.g. between(\"[\", \"]\")"},
      {"{{subject | truncate(0)}}", kSyntax + "truncate argument 0 out of range [1, 100000]"},
      {"{{subject | truncate(100001)}}",
       kSyntax + "truncate argument 100001 out of range [1, 100000]"},
      {"{{subject | truncate(-5)}}", kSyntax + "truncate argument \"-5\" is not a valid number"},
      {"{{subject | truncate(5x)}}", kSyntax + "truncate argument \"5x\" is not a valid number"},
      {"{{subject | truncate()}}", kSyntax + "truncate argument \"\" is not a valid number"},
      {"{{subject | truncate(99999999999999999999)}}",
       kSyntax + "truncate argument \"99999999999999999999\" is not a valid number"},
      {"{{nope}}", "CAL-E042: Unknown template variable \"nope\""},
      {"{{#if nope}}{{/if}}", "CAL-E042: Unknown template variable \"nope\""},
      {"{{^nope}}{{/nope}}", "CAL-E042: Unknown template variable \"nope\""},
      // Structure errors come before unknown names.
      {"{{nope}}{{subject | shout}}", "CAL-E043: Unknown template filter \"shout\""},
      {std::string(4097, 'a'), "CAL-E040: Template too large (4097 bytes, max 4096)"},
      {"{{#if a}}{{#if a}}{{#if a}}{{#if a}}{{#if a}}{{#if "
       "a}}{{/if}}{{/if}}{{/if}}{{/if}}{{/if}}{{/if}}",
       "CAL-E117: Template nesting too deep (max 5 levels)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(TemplateParse, Accepted) {
  for (std::string text : {
           std::string(4096, 'a'),
           std::string("{{subject | truncate(+5)}}"),
           std::string("{{subject | truncate}}"),
           std::string("{{subject | truncate 20}}"),
           std::string("{{subject | truncate (20)}}"),
           std::string("{{subject | get(a.b.c.d.e.f.g.h)}}"),
           std::string("{{subject | split(\",\")}}"),
           std::string("{{subject | between(\"[\", \"]\")}}"),
           std::string("{{subject | default('a|b')}}"),
           std::string("{{subject | match(\"[A-Z]+-([0-9]+)\", 1)}}"),
           std::string(
               "{{#if subject}}{{#if subject}}{{#if subject}}{{#if subject}}{{#if subject}}x"
               "{{/if}}{{/if}}{{/if}}{{/if}}{{/if}}"),
           std::string("{{#each}}{{/each}}{{#each grains}}{{/each}}"),
           std::string("{{#grain_type}}{{/grain_type}}"),
       }) {
    EXPECT_EQ(error_of(text), "ok") << text;
  }
}

TEST(TemplateParse, ErrorPositionsCountCharactersOnLineOne) {
  struct Case {
    std::string text;
    Span span;
  };
  const Case cases[] = {
      // The tag from its first "{" to just past its "}}"; "é" is one character.
      {"é\n\n{{ x | shout }}", Span{3, 18, 1, 4}},
      {"ab{{else}}", Span{2, 10, 1, 3}},
      {"ab{{subject", Span{2, 11, 1, 3}},
      // An unclosed block: from the end of its opening tag to the end of the text.
      {"{{#if subject}}abc", Span{15, 18, 1, 16}},
      {"{{#each}}{{#each}}{{/each}}{{/each}}", Span{9, 18, 1, 10}},
      {std::string(5000, 'a'), Span{0, 0, 1, 1}},
      // Nesting: where the sixth body begins.
      {"{{#if a}}{{#if a}}{{#if a}}{{#if a}}{{#if a}}{{#if a}}", Span{54, 54, 1, 55}},
  };
  for (const auto& c : cases) {
    auto r = parse_template(c.text);
    ASSERT_FALSE(r) << c.text;
    ASSERT_TRUE(r.error().span) << c.text;
    EXPECT_EQ(*r.error().span, c.span)
        << c.text << " -> " << r.error().span->start << ".." << r.error().span->end;
  }
  auto unknown = parse_template("{{nope}}");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().span);
}

TEST(TemplateParse, UnknownNameHints) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"{{grain_typ}}", "grain_typ", "did you mean \"grain_type\"?"},
      {"{{#ifx}}{{/ifx}}", "ifx", "did you mean \"key\"?"},
      {"{{#if confidance}}{{/if}}", "confidance", "did you mean \"confidence\"?"},
      {"{{^Subject}}{{/Subject}}", "Subject", "did you mean \"subject\"?"},
      {"{{#each}}{{$1x}}{{/each}}", "$1x",
       "user variable names must match $[a-zA-Z_][a-zA-Z0-9_]*"},
      {"{{grain.foo}}", "grain.foo", std::nullopt},
      {"{{source.tokens | uppercase}}", "source.tokens", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_template(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(),
              std::string("CAL-E042: Unknown template variable \"") + c.name + "\"");
    EXPECT_EQ(r.error().hint, c.hint) << c.text;
  }
}

TEST(TemplateParse, TextAndBraces) {
  EXPECT_EQ(nodes_of("a { b } }} c {"), NodeList{text_node("a { b } }} c {")});
  EXPECT_EQ(nodes_of("{{subject}}}"), (NodeList{var("subject"), text_node("}")}));
  // Balanced inner pairs belong to the tag.
  auto inner = nodes_of("{{ subject | default('{{y}}') }}");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].as<VariableNode>()->filters.at(0).raw_arg, "{{y}}");
  // Four closing braces: the tag's content is "a {{b}" and the last brace is
  // text, so the name read is "a {{b}".
  auto r = parse_template("{{a {{b}}}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CAL-E042: Unknown template variable \"a {{b}\"");
  EXPECT_EQ(nodes_of("x\n{{#if subject}}\ny\n{{/if}}\n"),
            (NodeList{text_node("x\n"), TemplateNode{IfNode{"subject", {text_node("\ny\n")}, {}}},
                      text_node("\n")}));
  EXPECT_EQ(nodes_of("{{! a note }}"), NodeList{TemplateNode{CommentNode{"a note"}}});
  EXPECT_TRUE(nodes_of("").empty());
}

TEST(TemplateParse, Blocks) {
  EXPECT_EQ(nodes_of("{{#if subject}}x{{else}}y{{/if}}"),
            (NodeList{TemplateNode{IfNode{"subject", {text_node("x")}, {text_node("y")}}}}));
  EXPECT_EQ(nodes_of("{{#grain.confidence}}c{{/grain.confidence}}"),
            (NodeList{TemplateNode{IfNode{"grain.confidence", {text_node("c")}, {}}}}));
  EXPECT_EQ(nodes_of("{{^tags}}none{{/tags}}"),
            (NodeList{TemplateNode{InvertedNode{"tags", {text_node("none")}}}}));
  auto fact = NodeList{TemplateNode{GrainTypeBlockNode{"fact", {text_node("f")}}}};
  EXPECT_EQ(nodes_of("{{#grain_type fact}}f{{/grain_type}}"), fact);
  EXPECT_EQ(nodes_of("{{#grain_type \"fact\"}}f{{/grain_type}}"), fact);
  EXPECT_EQ(nodes_of("{{#grain_type 'fact'}}f{{/grain_type}}"), fact);
  EXPECT_EQ(nodes_of("{{#grain_type}}g{{/grain_type}}"),
            (NodeList{TemplateNode{IfNode{"grain_type", {text_node("g")}, {}}}}));
  EXPECT_EQ(nodes_of("{{#each}}e{{/each}}"), nodes_of("{{#each grains}}e{{/each}}"));
  // A comment reading the marker text right before the closer is an else.
  EXPECT_EQ(nodes_of("{{#if subject}}a{{! __else__ }}{{/if}}b{{/if}}"),
            (NodeList{TemplateNode{IfNode{"subject", {text_node("a")}, {text_node("b")}}}}));
  // A second else ends the else branch; what follows belongs to the enclosing
  // level, whose own closer then ends it.
  EXPECT_EQ(error_of("{{#if subject}}x{{else}}y{{else}}z{{/if}}"),
            kSyntax + "unexpected closing tag \"if\"");
  auto twice = nodes_of("{{#if hash}}{{#if subject}}x{{else}}y{{else}}z{{/if}}");
  ASSERT_EQ(twice.size(), 1u);
  const auto* outer = twice[0].as<IfNode>();
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->then_nodes.size(), 2u);
  const auto* inner = outer->then_nodes[0].as<IfNode>();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->else_nodes, (NodeList{text_node("y"), TemplateNode{CommentNode{"__else__"}}}));
  EXPECT_EQ(outer->then_nodes[1], text_node("z"));
}

TEST(TemplateParse, FilterForms) {
  auto filters = [](std::string_view text) {
    auto n = nodes_of(text);
    return n.empty() ? std::vector<Filter>{} : n[0].as<VariableNode>()->filters;
  };
  const Filter t20{"truncate", {"20"}, "20"};
  EXPECT_EQ(filters("{{subject | truncate(20)}}"), std::vector<Filter>{t20});
  EXPECT_EQ(filters("{{subject | truncate 20}}"), std::vector<Filter>{t20});
  EXPECT_EQ(filters("{{subject | truncate(\"20\")}}"), std::vector<Filter>{t20});
  EXPECT_EQ(filters("{{subject|uppercase}}"),
            (std::vector<Filter>{{"uppercase", {}, std::nullopt}}));
  EXPECT_EQ(filters("{{subject | join()}}"), (std::vector<Filter>{{"join", {}, ""}}));
  EXPECT_EQ(filters("{{subject | split(\",\", 1) trailing}}"),
            (std::vector<Filter>{{"split", {",", "1"}, "\",\", 1"}}));
  EXPECT_EQ(filters("{{subject | default(a}}"), (std::vector<Filter>{{"default", {"a"}, "a"}}));
}

TEST(TemplateParse, SplitArgsAndUnquote) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_filter_args("a, b ,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_filter_args("a,"), (V{"a", ""}));
  EXPECT_EQ(split_filter_args(""), V{});
  EXPECT_EQ(split_filter_args("   "), V{});
  EXPECT_EQ(split_filter_args("\",\""), V{","});
  EXPECT_EQ(split_filter_args("'it\\'s', \"x,y\""), (V{"it\\'s", "x,y"}));
  EXPECT_EQ(split_filter_args("\"a'b\", c"), (V{"a'b", "c"}));
  EXPECT_EQ(split_filter_args("a\\,b"), (V{"a\\", "b"}));
  EXPECT_EQ(unquote("  'x'  "), "x");
  EXPECT_EQ(unquote("\"\""), "");
  EXPECT_EQ(unquote("'x\""), "'x\"");
  EXPECT_EQ(unquote("'"), "'");
  EXPECT_EQ(unquote("  "), std::nullopt);
}

}  // namespace
}  // namespace ombry_cal::templates
