// Template filters at render time, each over the value kinds that matter.
#include <gtest/gtest.h>

#include "cal/templates/render.h"

namespace ombry_cal::templates {
namespace {

using V = ResolvedValue;

// The filter of a one-tag template "{{subject | <filter>}}" applied to `in`.
V filtered(const V& in, std::string_view filter, DisclosureLevel level = DisclosureLevel::Full,
           std::uint64_t now = 0) {
  auto t = parse_template("{{subject | " + std::string(filter) + "}}");
  EXPECT_TRUE(t) << filter << ": " << (t ? "" : t.error().text());
  if (!t) return {};
  const auto& f = t.value().nodes.at(0).as<VariableNode>()->filters.at(0);
  TemplateContext ctx;
  ctx.disclosure = level;
  ctx.now = now;
  auto r = apply_filter(in, f, ctx);
  EXPECT_TRUE(r);
  return r ? r.value() : V();
}

std::string shown(const V& in, std::string_view filter) {
  return filtered(in, filter).to_display();
}

TEST(TemplateFilters, Date) {
  EXPECT_EQ(shown(V::integer(0), "date"), "1970-01-01");
  EXPECT_EQ(shown(V::integer(1700000000000), "date(\"%d/%m/%Y %H:%M\")"), "14/11/2023 22:13");
  EXPECT_EQ(shown(V::integer(1700000000123), "date(\"%S %% %q %\")"), "20 %% %q %");
  EXPECT_EQ(shown(V::integer(-1), "date"), "<invalid date>");
  EXPECT_EQ(shown(V::floating(86400000.9), "date"), "1970-01-02");
  EXPECT_EQ(shown(V::str("1700000000000"), "date"), "1700000000000");
  EXPECT_EQ(shown(V::integer(951782400000), "date"), "2000-02-29");
  EXPECT_EQ(shown(V::integer(INT64_MAX), "date(\"%Y\")"), "292278994");
  EXPECT_EQ(format_epoch(0, std::string(257, 'x')), "<format too long>");
}

TEST(TemplateFilters, PercentDefaultJoinJson) {
  EXPECT_EQ(shown(V::floating(0.456), "percent"), "45%");
  EXPECT_EQ(shown(V::floating(0.29), "percent"), "28%");
  EXPECT_EQ(shown(V::floating(-0.5), "percent"), "0%");
  EXPECT_EQ(shown(V::floating(1e12), "percent"), "4294967295%");
  EXPECT_EQ(shown(V::integer(3), "percent"), "300%");
  EXPECT_EQ(shown(V::str("x"), "percent"), "x");

  for (const V& falsy :
       {V::integer(0), V::floating(0.0), V::boolean(false), V::str(""), V::list({}), V()})
    EXPECT_EQ(filtered(falsy, "default(none)"), V::str("none"));
  EXPECT_EQ(filtered(V::str("0"), "default(none)"), V::str("0"));
  EXPECT_EQ(filtered(V::integer(5), "default(none)"), V::integer(5));  // keeps its kind
  EXPECT_EQ(filtered(V(), "default"), V::str(""));

  EXPECT_EQ(shown(V::list({"a", "b"}), "join"), "a, b");
  EXPECT_EQ(shown(V::list({"a", "b"}), "join(\" / \")"), "a / b");
  EXPECT_EQ(shown(V::str("a,b"), "join(\"-\")"), "a,b");

  EXPECT_EQ(shown(V::str("a\"b\\\nc"), "json"), "\"a\\\"b\\\\\nc\"");
  EXPECT_EQ(shown(V::list({"a", "b"}), "json"), "[\"a\",\"b\"]");
  EXPECT_EQ(shown(V(), "json"), "null");
  EXPECT_EQ(shown(V::floating(3.0), "json"), "3");
  EXPECT_EQ(shown(V::boolean(true), "json"), "true");
}

TEST(TemplateFilters, Get) {
  const V doc =
      V::str(R"({"a":{"b":[1,2],"s":"x","n":null,"o":{"k":[1]}},"big":18446744073709551615})");
  EXPECT_EQ(filtered(doc, "get(a.b.1)"), V::integer(2));
  EXPECT_EQ(filtered(doc, "get(a.b.+0)"), V::integer(1));
  EXPECT_EQ(filtered(doc, "get(a.s)"), V::str("x"));
  EXPECT_EQ(filtered(doc, "get(a.o)"), V::str("{\"k\":[1]}"));
  EXPECT_EQ(filtered(doc, "get(a.b)"), V::str("[1,2]"));  // an array is text here, not a list
  EXPECT_EQ(filtered(doc, "get(big)"), V::floating(18446744073709551615.0));
  for (const char* path : {"a.b.-1", "a.b.2", "a.c", "a.n", "a.s.x", "a..b", "a.b.c.d.e.f.g.h"})
    EXPECT_TRUE(filtered(doc, std::string("get(") + path + ")").is_missing()) << path;
  EXPECT_TRUE(filtered(V::str("not json"), "get(a)").is_missing());
  // Nesting is bounded: 128 levels read, 129 are Missing.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "[";
    s += "7";
    for (int i = 0; i < depth; ++i) s += "]";
    return V::str(s);
  };
  EXPECT_EQ(filtered(nested(128), "get(0.0)"),
            V::str(std::string(126, '[') + "7" + std::string(126, ']')));
  EXPECT_TRUE(filtered(nested(129), "get(0)").is_missing());
  // Brackets inside strings do not count.
  EXPECT_EQ(filtered(V::str("{\"a\":\"" + std::string(500, '[') + "\"}"), "get(a)"),
            V::str(std::string(500, '[')));
  EXPECT_TRUE(filtered(nested(60000), "get(0)").is_missing());
}

TEST(TemplateFilters, SplitMatchBetween) {
  const V text = V::str("a, b ,c");
  EXPECT_EQ(shown(text, "split(\",\", 1)"), "b");
  EXPECT_EQ(shown(text, "split(\",\", 5)"), "");
  EXPECT_EQ(shown(text, "split(\",\")"), "a");
  EXPECT_EQ(shown(V::str(",x,"), "split(\",\", 2)"), "");
  EXPECT_EQ(shown(V::str("a--b"), "split(\"-\", 1)"), "");

  const V ticket = V::str("see ABC-123 and XY-9");
  EXPECT_EQ(shown(ticket, "match(\"[A-Z]+-([0-9]+)\")"), "ABC-123");
  EXPECT_EQ(shown(ticket, "match(\"[A-Z]+-([0-9]+)\", 1)"), "123");
  EXPECT_EQ(shown(ticket, "match(\"[A-Z]+-([0-9]+)\", 2)"), "");
  EXPECT_EQ(shown(ticket, "match(\"(q)?ABC\", 1)"), "");
  EXPECT_EQ(shown(ticket, "match(\"zzz\")"), "");

  EXPECT_EQ(shown(V::str("key=[v]"), "between(\"[\", \"]\")"), "v");
  EXPECT_EQ(shown(V::str("key=[v"), "between(\"[\", \"]\")"), "");
  EXPECT_EQ(shown(V::str("]x[y]"), "between(\"[\", \"]\")"), "y");
}

TEST(TemplateFilters, Truncate) {
  const V hundred = V::str(std::string(100, 'a'));
  EXPECT_EQ(shown(hundred, "truncate"), std::string(80, 'a') + "...");
  EXPECT_EQ(filtered(hundred, "truncate(200)", DisclosureLevel::Headlines).to_display(),
            std::string(80, 'a') + "...");
  EXPECT_EQ(filtered(hundred, "truncate(60)", DisclosureLevel::Summary).to_display(),
            std::string(40, 'a') + "...");
  EXPECT_EQ(shown(hundred, "truncate(100)"), std::string(100, 'a'));
  EXPECT_EQ(shown(V::str("ééé"), "truncate(2)"), "éé...");  // characters, not bytes
}

TEST(TemplateFilters, TextFilters) {
  EXPECT_EQ(shown(V::str("straße"), "uppercase"), "STRASSE");
  EXPECT_EQ(shown(V::str("ΣΑΣ"), "lowercase"), "σας");  // final sigma
  EXPECT_EQ(shown(V::str("one\r\ntwo"), "first_line"), "one");
  EXPECT_EQ(shown(V::str("one"), "first_line"), "one");
  EXPECT_EQ(shown(V::str("pre:x"), "strip_prefix(\"pre:\")"), "x");
  EXPECT_EQ(shown(V::str("x.md"), "strip_suffix(\".md\")"), "x");
  EXPECT_EQ(shown(V::str("x.md"), "strip_suffix(\".txt\")"), "x.md");
  EXPECT_EQ(shown(V::str("pref:likes_color"), "humanize"), "likes color");
  EXPECT_EQ(filtered(V::integer(100), "relative", DisclosureLevel::Full, 400).to_display(),
            "5m ago");
  EXPECT_EQ(shown(V::str("x"), "relative"), "x");
  // Searching filters read at most 64 KiB: a suffix at the real end is not seen.
  std::string big(70000, 'a');
  big += ".md";
  EXPECT_EQ(shown(V::str(big), "strip_suffix(\".md\")").size(), 65536u);
  // The cut never splits a character.
  std::string wide(65535, 'a');
  wide += "é";
  EXPECT_EQ(extract_input(V::str(wide)).size(), 65535u);
}

}  // namespace
}  // namespace ombry_cal::templates
