// Verbs, grant text in and out, and the rights check.
#include <gtest/gtest.h>

#include "core/authz/grant.h"

namespace ombry_core::authz {
namespace {

TEST(Authz, VerbsRoundTrip) {
  for (std::size_t i = 0; i < kVerbCount; ++i) {
    Verb v = static_cast<Verb>(i);
    EXPECT_EQ(*parse_verb(verb_text(v)), v);
  }
  for (const char* bad : {"Read", " read", "loop", ""}) EXPECT_FALSE(parse_verb(bad).ok()) << bad;
  EXPECT_EQ(parse_verb("Read").error().message(),
            "VAL-E001: validation error: unknown verb \"Read\" \xE2\x80\x94 one of: read, write, "
            "supersede, delete, erase, loop.run, loop.review, loop.apply, admin, run.execute, "
            "run.respond, run.cancel");
}

TEST(Authz, GrantText) {
  struct Case {
    const char* in;
    std::string out;  // canonical text, or the error message
  };
  const Case cases[] = {
      {"write, read ON b, a", "read,write ON a,b"},
      {"read,read ON a,a", "read ON a"},
      {"read ON a ON b", "read ON a ON b"},
      {"admin ON *", "admin ON *"},
      {"read ON org.*", "read ON org.*"},
      {"revoked",
       "VAL-E001: validation error: malformed grant object \"revoked\" \xE2\x80\x94 "
       "expected \"<verbs> ON <namespaces>\""},
      {"read,,write ON a",
       "VAL-E001: validation error: unknown verb \"\" \xE2\x80\x94 one of: read, "
       "write, supersede, delete, erase, loop.run, loop.review, loop.apply, "
       "admin, run.execute, run.respond, run.cancel"},
      {"read ON a,,b",
       "VAL-E001: validation error: grant object \"read ON a,,b\" has an empty namespace"},
  };
  for (const auto& c : cases) {
    auto g = Grant::from_object_string(c.in);
    EXPECT_EQ(g.ok() ? g->to_object_string() : g.error().message(), c.out) << c.in;
  }
  EXPECT_EQ(Grant{}.to_object_string(), " ON *");
}

TEST(Authz, Check) {
  AuthzSet s{"agent:a",
             {*Grant::from_object_string("read ON team,org.*"), Grant{{Verb::Write}, {}}},
             false};
  EXPECT_TRUE(s.allows(Verb::Read, "team"));
  EXPECT_TRUE(s.allows(Verb::Read, "org.*"));
  EXPECT_FALSE(s.allows(Verb::Read, "org.x"));
  EXPECT_TRUE(s.allows(Verb::Write, "anything"));
  EXPECT_FALSE(s.allows(Verb::Admin, "team"));
  EXPECT_EQ(s.check(Verb::Admin, "*").error().message(),
            "AUT-E001: authorization denied: principal agent:a lacks admin on namespace \"*\"");
  AuthzSet admin{"a", {Grant{{Verb::Admin}, {"*"}}}, false};
  EXPECT_FALSE(admin.allows(Verb::Read, "x"));  // admin implies nothing
  AuthzSet open{"user:local", {}, true};
  EXPECT_TRUE(open.check(Verb::Erase, "x").ok());
}

}  // namespace
}  // namespace ombry_core::authz
