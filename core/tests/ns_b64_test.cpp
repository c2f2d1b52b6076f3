// Namespace scopes and Base64 decoding.
#include <gtest/gtest.h>

#include "core/b64.h"
#include "core/ns.h"

namespace ombry_core {
namespace {

using ns::NsScope;

const std::string kVal = "VAL-E001: validation error: ";

TEST(NsScope, Parse) {
  struct Case {
    const char* text;
    std::optional<NsScope> scope;
  };
  using E = NsScope::Exact;
  using P = NsScope::Prefix;
  const Case cases[] = {
      {"", NsScope{E{""}}},
      {"org.team", NsScope{E{"org.team"}}},
      {"org.*", NsScope{P{"org", '.'}}},
      {"org/*", NsScope{P{"org", '/'}}},
      {"org:*", NsScope{P{"org", ':'}}},
      {"org-*", NsScope{P{"org", '-'}}},
      {"org_*", NsScope{P{"org", '_'}}},
      {"org *", NsScope{P{"org", ' '}}},
      {"org\xe3\x80\x82*", NsScope{P{"org", U'\u3002'}}},  // ideographic full stop
      {"org.sub.*", NsScope{P{"org.sub", '.'}}},
      {"org..*", NsScope{P{"org.", '.'}}},
  };
  for (const auto& c : cases) {
    auto r = NsScope::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, *c.scope) << c.text;
  }
}

TEST(NsScope, ParseFailures) {
  struct Case {
    const char* text;
    std::string message;
  };
  auto follow = [](std::string text, std::string base) {
    return "namespace pattern \"" + text + "\": '*' must follow a separator \u2014 write \"" +
           base + ".*\" to select \"" + base + "\" and its descendants (" + base + ".x, " + base +
           ".y.z); \"" + text + "\" would ambiguously match unrelated names sharing the spelling";
  };
  const Case cases[] = {
      {"*",
       "namespace pattern \"*\": a prefix scope needs a base namespace (e.g. \"org.*\"); \"every "
       "namespace\" is not a recall scope"},
      {".*",
       "namespace pattern \".*\": a prefix scope needs a base namespace before the separator "
       "(e.g. \"org.*\")"},
      {"/*",
       "namespace pattern \"/*\": a prefix scope needs a base namespace before the separator "
       "(e.g. \"org/*\")"},
      {"org*", follow("org*", "org")},
      {"caf\xc3\xa9*", follow("caf\xc3\xa9*", "caf\xc3\xa9")},
      {"x\xc2\xb2*", follow("x\xc2\xb2*", "x\xc2\xb2")},
      {"a*b",
       "namespace pattern \"a*b\": '*' is only valid as the trailing character (e.g. \"org.*\")"},
      {"*x",
       "namespace pattern \"*x\": '*' is only valid as the trailing character (e.g. \"org.*\")"},
      {"a.**",
       "namespace pattern \"a.**\": only one '*' is allowed, as the trailing character (e.g. "
       "\"org.*\")"},
      {"a*.*",
       "namespace pattern \"a*.*\": only one '*' is allowed, as the trailing character (e.g. "
       "\"org.*\")"},
  };
  for (const auto& c : cases) {
    auto r = NsScope::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), kVal + c.message);
  }
}

TEST(NsScope, Matches) {
  auto scope = *NsScope::parse("org.*");
  for (const char* yes : {"org", "org.", "org.x", "org.y.z"})
    EXPECT_TRUE(scope.matches(yes)) << yes;
  for (const char* no : {"orgx", "org-x", "or", "Org.x", ""}) EXPECT_FALSE(scope.matches(no)) << no;
  auto wide = *NsScope::parse("org\xe3\x80\x82*");
  EXPECT_TRUE(wide.matches("org\xe3\x80\x82x"));
  EXPECT_FALSE(wide.matches("org.x"));
  EXPECT_TRUE(NsScope::parse("a")->matches("a"));
  EXPECT_FALSE(NsScope::parse("a")->matches("a.b"));
}

TEST(Namespaces, ExactAndWritable) {
  for (const char* ok : {"", "org team", "org.team"})
    EXPECT_TRUE(ns::require_exact_ns("x", ok).ok());
  auto pattern = ns::require_exact_ns("a recall", "a*b");
  ASSERT_FALSE(pattern.ok());
  EXPECT_EQ(pattern.error().message(),
            kVal +
                "a recall takes an exact namespace, not a pattern (got \"a*b\"): '*' is reserved "
                "for read scoping (e.g. RECALL \u2026 WHERE namespace = \"org.*\")");

  EXPECT_TRUE(ns::require_writable_ns("org.team").ok());
  EXPECT_TRUE(ns::require_writable_ns("").ok());
  auto spell = [](const std::string& escaped, const char* cp, int at) {
    return kVal + "a grain write takes a spellable namespace (got \"" + escaped + "\": " + cp +
           " at byte " + std::to_string(at) +
           "): a namespace is an identifier, and whitespace or an invisible character in one is a "
           "splice, a quoting accident or a bad paste. It would be accepted everywhere and found "
           "nowhere \u2014 grains written under it are invisible to every reader that names the "
           "namespace you meant";
  };
  struct Case {
    std::string ns;
    std::string message;
  };
  const Case cases[] = {
      {"org team", spell("org team", "U+0020", 3)},
      {"caf\xc3\xa9\xc2\xa0x", spell("caf\xc3\xa9\\u{a0}x", "U+00A0", 5)},
      {"\xef\xbb\xbforg", spell("\\u{feff}org", "U+FEFF", 0)},
      {"a\tb'\"", spell("a\\tb\\'\\\"", "U+0009", 1)},
      {"a\xe2\x80\x8b", spell("a\\u{200b}", "U+200B", 1)},
      {"org.*", kVal + "a grain write takes an exact namespace, not a pattern (got \"org.*\"): '*' "
                       "is reserved for read scoping (e.g. RECALL \u2026 WHERE namespace = "
                       "\"org.*\")"},
  };
  for (const auto& c : cases) {
    auto r = ns::require_writable_ns(c.ns);
    ASSERT_FALSE(r.ok()) << c.ns;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Base64, Decode) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"aGVsbG8=", hello},
      {"aGVsbG8", hello},
      {"aGVsbG8===", hello},
      {"  aGVsbG8=\n", hello},
      {"", Bytes{}},
      {"====", Bytes{}},
      {"QQ", Bytes{0x41}},
      {"QR", Bytes{0x41}},
      {"Q", Bytes{}},
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"aGVs bG8=", std::nullopt},
      {"aGVs-G8=", std::nullopt},
      {"aGVs_G8=", std::nullopt},
      {"a=b", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(b64::decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace ombry_core
