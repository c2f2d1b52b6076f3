// Lifting the conjuncts shared by every operand of an OR term: the
// rewritten term, the appended terms and the consumed flag, over the forms
// the lifting rules name.
#include <gtest/gtest.h>

#include "engine/core/translate/optimizer/lift.h"
#include "engine/core/translate/tests/parse_select_expr.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::translate::optimizer {
namespace {

// Each term as SQL, "consumed" marked.
std::vector<std::string> shown(const std::vector<WhereTerm>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    out.push_back(qorda_parser::ast::fmt::to_sql(*t.expr) + (t.consumed ? " [consumed]" : ""));
  }
  return out;
}

TEST(LiftCommonConjuncts, RewritesTheOrAndAppendsTheSharedConjuncts) {
  struct Case {
    const char* where;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      // Each rebuilt operand keeps the parentheses it was written in.
      {"(a AND b) OR (a AND c)", {"(b) OR (c)", "a"}},
      {"(a AND b) OR (a AND c) OR (a AND d)", {"(b) OR (c) OR (d)", "a"}},
      {"a AND b OR a AND c", {"b OR c", "a"}},
      {"a OR (a AND b)", {"a OR (a AND b) [consumed]", "a"}},
      {"(a AND b) OR (c AND d)", {"(a AND b) OR (c AND d)"}},
      {"(a AND a AND b) OR (a AND c)", {"(b) OR (c)", "a", "a"}},
      {"((a AND b)) OR (a AND c)", {"((b)) OR (c)", "a"}},
      {"((x OR y) AND a) OR ((x OR y) AND b)", {"(a) OR (b)", "(x OR y)"}},
      {"(x OR y) AND a OR (x OR y) AND b", {"a OR b", "(x OR y)"}},
      {"x AND a OR x AND b OR c", {"x AND a OR x AND b OR c"}},
      {"x = 1", {"x = 1"}},
  };
  for (const Case& c : cases) {
    std::vector<WhereTerm> terms;
    terms.push_back(WhereTerm{test_support::parse_select_expr(c.where), std::nullopt, false});
    ASSERT_TRUE(lift_common_subexpressions_from_binary_or_terms(terms).ok()) << c.where;
    EXPECT_EQ(shown(terms), c.terms) << c.where;
  }
}

TEST(LiftCommonConjuncts, LiftedTermsKeepTheOuterJoinTheyCameFrom) {
  std::vector<WhereTerm> terms;
  terms.push_back(WhereTerm{test_support::parse_select_expr("(a AND b) OR (a AND c)"),
                            ast::TableInternalId{7}, false});
  ASSERT_TRUE(lift_common_subexpressions_from_binary_or_terms(terms).ok());
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].from_outer_join, ast::TableInternalId{7});
  EXPECT_EQ(terms[1].from_outer_join, ast::TableInternalId{7});
}

}  // namespace
}  // namespace qorda_core::translate::optimizer
