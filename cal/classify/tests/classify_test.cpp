// Statement classes, from CAL text: every kind, and members the executor
// runs that hide a more dangerous statement inside a reading one.
#include <gtest/gtest.h>

#include "cal/classify/classify.h"
#include "cal/parser.h"

namespace ombry_cal::classify {
namespace {

const char* name(StatementClass c) {
  switch (c) {
    case StatementClass::Read:
      return "Read";
    case StatementClass::Write:
      return "Write";
    case StatementClass::Admin:
      return "Admin";
    case StatementClass::Destructive:
      return "Destructive";
  }
  return "?";
}

TEST(Classify, StatementsAndTheirMembers) {
  struct Case {
    const char* cal;
    StatementClass want;
  };
  using C = StatementClass;
  const Case cases[] = {
      {"RECALL facts", C::Read},
      {"EXISTS facts", C::Read},
      {"HISTORY sha256:aaaaaaaa", C::Read},
      {"DESCRIBE facts", C::Read},
      {"REPORT SUBJECT \"u1\"", C::Read},
      {"SHOW GRANTS", C::Read},
      {"SHOW FORKS", C::Read},
      {"RUN \"daily\"", C::Read},
      {"ADD fact SET subject = \"a\" SET relation = \"r\" SET object = \"b\" BECAUSE \"r\"",
       C::Write},
      {"MERGE \"a\" RELATION \"r\" TO \"b\" BECAUSE \"r\"", C::Write},
      {"FORGET sha256:aaaaaaaa", C::Destructive},
      {"FORGET SUBJECT \"u1\" BECAUSE \"dsar\"", C::Destructive},
      {"PURGE OLDER THAN 90d BECAUSE \"r\"", C::Destructive},
      {"GRANT read ON * TO \"agent:x\"", C::Admin},
      {"REVOKE write ON * FROM \"agent:x\"", C::Admin},
      {"APPROVE sha256:aaaaaaaa BECAUSE \"a\"", C::Admin},
      {"RUN LOOP", C::Admin},
      {"DEFINE QUERY \"q\" AS { RECALL facts }", C::Admin},
      {"DROP TEMPLATE \"t\"", C::Admin},
      {"BATCH { ADD fact SET subject = \"a\" SET relation = \"r\" SET object = \"b\" BECAUSE "
       "\"r\"; "
       "FORGET sha256:aaaaaaaa }",
       C::Destructive},
      {"BATCH { RECALL facts; GRANT read ON * TO \"agent:x\" }", C::Admin},
      {"BATCH { a: RECALL facts; b: FORGET sha256:aaaaaaaa }", C::Destructive},
      {"BATCH { BATCH { PURGE OLDER THAN 90d BECAUSE \"r\" } }", C::Destructive},
      // What the executor runs counts, however it is wrapped.
      {"COALESCE { RECALL facts }", C::Read},
      {"COALESCE { FORGET sha256:aaaaaaaa } OR { RECALL facts }", C::Destructive},
      {"COALESCE { RECALL facts } OR { RECALL events } else { PURGE OLDER THAN 1d BECAUSE \"r\" }",
       C::Destructive},
      {"COALESCE (RECALL facts, MERGE \"a\" RELATION \"r\" TO \"b\" BECAUSE \"r\")", C::Write},
      {"RECALL facts UNION RECALL events", C::Read},
      {"RECALL facts CONTRADICTIONS OF (RECALL facts LIMIT 3)", C::Read},
      {"RECALL facts CONTRADICTIONS OF (MERGE \"a\" RELATION \"r\" TO \"b\" BECAUSE \"r\")",
       C::Write},
      {"ASSEMBLE FROM a: RECALL facts, b: RECALL events", C::Read},
      {"BATCH { COALESCE { RECALL facts } OR { GRANT read ON * TO \"agent:x\" } }", C::Admin},
      // EXPLAIN plans its statement and runs nothing.
      {"EXPLAIN FORGET sha256:aaaaaaaa", C::Read},
      {"LET $x = RECALL facts; RECALL facts WHERE subject IN $x", C::Read},
  };
  for (const auto& c : cases) {
    auto q = parse_with_params(c.cal);
    if (!q.ok()) {
      ADD_FAILURE() << c.cal << ": " << q.error().text();
      continue;
    }
    EXPECT_STREQ(name(classify_query(*q)), name(c.want)) << c.cal;
    EXPECT_LE(classify(q->statement), classify_query(*q)) << c.cal;
  }
}

TEST(Classify, BatchListsAndDeepNesting) {
  auto q = parse_with_params("BATCH { a: RECALL facts; b: FORGET sha256:aaaaaaaa }");
  ASSERT_TRUE(q.ok());
  const auto& b = q->statement.as<BatchStmt>();
  EXPECT_EQ(classify_batch(b.statements, b.labeled), StatementClass::Destructive);
  EXPECT_EQ(classify_batch({}, std::nullopt), StatementClass::Read);
  // A hand-built chain far deeper than the parser admits: the walk keeps
  // its own stack.
  CalStatement s = CalStatement::make(StatementKind::forget, ForgetStmt{});
  for (int i = 0; i < 100000; ++i) {
    CoalesceStmt c;
    c.else_branch = Box<CalStatement>(std::move(s));
    s = CalStatement::make(StatementKind::coalesce, std::move(c));
  }
  EXPECT_EQ(classify(s), StatementClass::Destructive);
  // Tear the chain down from the top so that no destructor recursion runs.
  while (auto* c = std::get_if<CoalesceStmt>(&s.body)) {
    if (!c->else_branch) break;
    CalStatement inner = std::move(*c->else_branch);
    s = std::move(inner);
  }
}

TEST(Classify, AssembleSourcesCount) {
  auto q = parse_with_params("ASSEMBLE FROM a: RECALL facts, b: RECALL events");
  ASSERT_TRUE(q.ok());
  auto& sources = *q->statement.as<AssembleStmt>().sources;
  EXPECT_EQ(classify(q->statement), StatementClass::Read);
  sources[1].query = Box<CalStatement>(CalStatement::make(StatementKind::forget, ForgetStmt{}));
  EXPECT_EQ(classify(q->statement), StatementClass::Destructive);
}

TEST(Classify, LetBindingsCount) {
  auto q = parse_with_params("LET $x = RECALL facts; RECALL facts WHERE subject IN $x");
  ASSERT_TRUE(q.ok());
  ASSERT_FALSE(q->let_bindings.empty());
  q->let_bindings[0].query =
      Box<CalStatement>(CalStatement::make(StatementKind::purge, PurgeStmt{}));
  EXPECT_EQ(classify(q->statement), StatementClass::Read);
  EXPECT_EQ(classify_query(*q), StatementClass::Destructive);
}

}  // namespace
}  // namespace ombry_cal::classify
