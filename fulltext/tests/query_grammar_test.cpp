#include <gtest/gtest.h>

#include "fulltext/query_grammar.h"

namespace ombry::fulltext::grammar {
namespace {

std::string parsed(std::string_view text) {
  auto t = parse_query(text);
  return t ? t->debug() : "FAIL";
}

TEST(QueryGrammar, TreesOfTheGrammarTable) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a b", "Clause[(none, a), (none, b)]"},
      {"a AND b", "Clause[(Must, a), (Must, b)]"},
      {"a OR b", "Clause[(Should, a), (Should, b)]"},
      {"a AND b OR c", "Clause[(Should, Clause[(Must, a), (Must, b)]), (Should, c)]"},
      {"a OR b AND c", "Clause[(Should, a), (Should, Clause[(Must, b), (Must, c)])]"},
      {"a AND -b", "Clause[(Must, a), (MustNot, b)]"},
      {"a OR -b", "Clause[(Should, a), (Should, Clause[(MustNot, b)])]"},
      {"-a b", "Clause[(MustNot, a), (none, b)]"},
      {"+a", "a"},
      {"-a", "Clause[(MustNot, a)]"},
      {"NOT a", "Clause[(MustNot, a)]"},
      {"a a", "Clause[(none, a)]"},
      {"a +a", "Clause[(none, a), (Must, a)]"},
      {"", "Clause[]"},
      {"   \t ", "Clause[]"},
      {"title:(a b)", "Clause[(none, title:a), (none, title:b)]"},
      {"title:(a other:b)", "Clause[(none, title:a), (none, other:b)]"},
      {"title:(*)", "Exists(title)"},
      {"title:*", "Exists(title)"},
      {"*", "All"},
      {"* a", "Clause[(none, All), (none, a)]"},
      {"*abc", "*abc"},
      {"-5", "Clause[(MustNot, 5)]"},
      {"price:-5", "price:-5"},
      {"\"a b\"~2", "\"a b\"~2"},
      {"ab~2", "ab~2"},
      {"\"ab\"*", "\"ab\"*"},
      {"ab*", "ab*"},
      {"a^1", "a"},
      {"a^1.0", "a"},
      {"a^2", "Boost(a, 2)"},
      {"a b(c)", "Clause[(none, a), (none, b), (none, c)]"},
      {"[* TO 10}", "Range(Unbounded, Exclusive(10))"},
      {">*", "Range(Exclusive(*), Unbounded)"},
      {"body:[* TO *]", "body:Range(Unbounded, Unbounded)"},
      {"f:>=3", "f:Range(Inclusive(3), Unbounded)"},
      {"f:<-3", "f:Range(Unbounded, Exclusive(-3))"},
      {"- >5", "Clause[(MustNot, Range(Exclusive(5), Unbounded))]"},
      {"f: IN [a \"b c\" -1]", "f:Set[a, b c, -1]"},
      {"IN []", "Set[]"},
      {"/ab\\/c/", "Regex(ab/c)"},
      {"/a\\d/", "Regex(a\\d)"},
      {"a\\:b", "a:b"},
      {"a\\xb", "a\\xb"},
      {"(a)", "a"},
      {"((a OR b))", "Clause[(Should, a), (Should, b)]"},
      {"NOT NOT a", "Clause[(MustNot, Clause[(MustNot, a)])]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << "«" << c.text << "»";
}

TEST(QueryGrammar, FailuresOfTheWholeParse) {
  for (const char* text : {"(a", "a)", "\"a", "()", "a AND", "a AND\tb", "AND", "a^x", "IN [a ]",
                           "a(b)", "a + *", "- a", "*^2 ^"}) {
    EXPECT_EQ(parsed(text), "FAIL") << "«" << text << "»";
  }
}

TEST(QueryGrammar, BoostsMustStayFinite) {
  EXPECT_EQ(parsed("a^2.5"), "Boost(a, 2.5)");
  EXPECT_EQ(parsed("a^" + std::string(60, '9')), "FAIL");
  EXPECT_EQ(parsed("a^340282350000000000000000000000000000000"), "Boost(a, 3.40282e+38)");
}

// Nesting is capped with a syntax error, and each level is parsed once:
// these inputs finish at once instead of taking exponential time.
TEST(QueryGrammar, NestingIsBoundedAndLinear) {
  const size_t ok = kMaxNesting - 2;
  std::string nested = std::string(ok, '(') + "a" + std::string(ok, ')');
  EXPECT_EQ(parsed(nested), "a");
  std::string too_deep =
      std::string(kMaxNesting + 10, '(') + "a" + std::string(kMaxNesting + 10, ')');
  EXPECT_EQ(parsed(too_deep), "FAIL");
  std::string nots;
  for (int i = 0; i < 5000; ++i) nots += "NOT ";
  EXPECT_EQ(parsed(nots + "a"), "FAIL");
  std::string open(200000, '(');
  EXPECT_EQ(parsed(open), "FAIL");
  std::string chain;
  for (size_t i = 0; i < ok; ++i) chain += "f" + std::to_string(i) + ":(";
  chain += "x" + std::string(ok, ')');
  EXPECT_NE(parsed(chain), "FAIL");
}

TEST(QueryGrammar, ManyClausesDeduplicate) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "w" + std::to_string(i % 100) + " ";
  auto t = parse_query(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->clauses.size(), 100u);
}

}  // namespace
}  // namespace ombry::fulltext::grammar
