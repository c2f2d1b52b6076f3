// Which WHERE terms imply a partial index's condition, and the selectivity
// numbers the planner prices constraints and conditions with: the cases and
// figures are the documented rules' own.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/translate/optimizer/partial.h"
#include "engine/core/translate/optimizer/selectivity.h"
#include "engine/core/translate/tests/parse_select_expr.h"
#include "engine/parser/parser.h"

namespace qorda_core::translate::optimizer {
namespace {

std::shared_ptr<const schema::BTreeTable> partial_btree(const std::string& sql) {
  auto t = schema::BTreeTable::from_sql(sql, 2);
  EXPECT_TRUE(t.ok()) << sql;
  return std::make_shared<schema::BTreeTable>(std::move(t).value());
}

JoinedTable partial_joined(std::size_t id, const std::string& identifier,
                           std::shared_ptr<const schema::BTreeTable> bt,
                           std::optional<JoinType> join = std::nullopt) {
  JoinedTable j;
  j.internal_id = ast::TableInternalId{id};
  j.identifier = identifier;
  j.table = schema::Table::btree(std::move(bt));
  if (join) j.join_info = JoinInfo{*join, {}, false};
  return j;
}

// Terms bound to `t` as the query binder binds them; `on` marks the terms
// that came from the ON clause of the outer join of table `on`.
std::vector<WhereTerm> partial_terms(const JoinedTable& t, std::vector<std::string> texts,
                                     std::optional<std::size_t> on = std::nullopt) {
  std::vector<WhereTerm> out;
  for (const auto& text : texts) {
    ast::Expr e = test_support::parse_select_expr(text);
    bind_partial_index_columns(e, t);
    std::optional<ast::TableInternalId> from;
    if (on) from = ast::TableInternalId{*on};
    out.push_back(WhereTerm{std::move(e), from, false});
  }
  return out;
}

TEST(PartialIndexTerms, ImpliedOnlyWhenEveryConjunctHasItsTerm) {
  const auto bt = partial_btree("CREATE TABLE t(a INTEGER, b INTEGER, c TEXT, x INTEGER)");
  const JoinedTable t = partial_joined(1, "t", bt);
  const JoinedTable aliased = partial_joined(1, "q", bt);
  struct Case {
    const char* predicate;
    std::vector<std::string> where;
    const JoinedTable* table;
    std::optional<std::vector<std::size_t>> terms;
  };
  using V = std::vector<std::size_t>;
  const Case cases[] = {
      {"x IS NOT NULL", {"x IS NOT NULL", "b = 3"}, &t, V{0}},
      {"a > 10 AND b IS NOT NULL", {"b IS NOT NULL", "a > 10"}, &t, V{1, 0}},
      {"a > 10 AND b IS NOT NULL", {"a > 20", "b IS NOT NULL"}, &t, std::nullopt},
      {"a > 10", {"a > 10 OR c = 1"}, &t, std::nullopt},
      // The table's own name binds while the query calls it by an alias.
      {"t.a > 1", {"a > 1"}, &aliased, V{0}},
      {"main.t.c = 'k'", {"c = 'k'"}, &aliased, V{0}},
      {"a BETWEEN 1 AND 5", {"a >= 1", "a <= 5"}, &t, V{0, 1}},
      {"a > 1 AND (a > 1)", {"a > 1"}, &t, V{0}},
      {"other.a > 1", {"a > 1"}, &t, std::nullopt},
      {"a > 1", {}, &t, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto terms = partial_terms(*c.table, c.where);
    EXPECT_EQ(partial_index_predicate_terms(test_support::parse_select_expr(c.predicate), *c.table,
                                            terms),
              c.terms)
        << c.predicate;
  }
}

TEST(PartialIndexTerms, OuterJoinsLimitTheTermsThatCount) {
  const auto bt = partial_btree("CREATE TABLE u(k INTEGER, on_ INTEGER)");
  const ast::Expr predicate = test_support::parse_select_expr("on_ = 1");
  const JoinedTable right = partial_joined(2, "u", bt, JoinType::LeftOuter);
  EXPECT_FALSE(partial_index_predicate_terms(predicate, right, partial_terms(right, {"on_ = 1"})));
  EXPECT_EQ(partial_index_predicate_terms(predicate, right, partial_terms(right, {"on_ = 1"}, 2)),
            std::vector<std::size_t>{0});
  const JoinedTable full = partial_joined(2, "u", bt, JoinType::FullOuter);
  EXPECT_FALSE(partial_index_predicate_terms(predicate, full, partial_terms(full, {"on_ = 1"})));
  EXPECT_FALSE(partial_index_predicate_terms(predicate, full, partial_terms(full, {"on_ = 1"}, 2)));
  // A term of another table's ON clause only decides whether that table
  // matches: every row of this one still comes out.
  const JoinedTable left = partial_joined(1, "u", bt);
  EXPECT_FALSE(partial_index_predicate_terms(predicate, left, partial_terms(left, {"on_ = 1"}, 2)));
}

TEST(Selectivity, ConstraintsFromOperatorColumnAndStatistics) {
  const auto bt = partial_btree(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, u INTEGER, n INTEGER, m INTEGER, z INTEGER)");
  auto index = [&](const std::string& sql) {
    auto idx = Index::from_sql(sql, 3, *bt);
    EXPECT_TRUE(idx.ok()) << sql;
    return std::make_shared<const Index>(std::move(idx).value());
  };
  const std::vector<std::shared_ptr<const Index>> indexes{index("CREATE UNIQUE INDEX t_u ON t(u)"),
                                                          index("CREATE INDEX t_n ON t(n)"),
                                                          index("CREATE INDEX t_zm ON t(z, m)")};
  schema::TableStat analysed;
  analysed.row_count = 1000;
  analysed.indexes["t_n"] = schema::IndexStat{1000, {10}};
  schema::TableStat counted_zero;
  counted_zero.row_count = 0;
  const auto& cols = bt->columns;
  const auto& p = DEFAULT_PARAMS;
  const auto eq = ConstraintOperator::native(ast::Operator::Equals);
  auto sel = [&](std::size_t col, const ConstraintOperator& op, const schema::TableStat* st) {
    const Index* idx = selectivity_index_for_column(&indexes, col, st);
    return estimate_constraint_selectivity(&cols[col], op, idx, false, st, p);
  };
  EXPECT_DOUBLE_EQ(sel(0, eq, nullptr), 1.0 / 1000000);  // INTEGER PRIMARY KEY
  EXPECT_DOUBLE_EQ(sel(1, eq, nullptr), 1.0 / 1000000);  // single-column UNIQUE
  EXPECT_DOUBLE_EQ(sel(1, eq, &analysed), 1.0 / 1000);
  EXPECT_DOUBLE_EQ(sel(3, eq, nullptr), 0.1);     // its index leads with another column
  EXPECT_DOUBLE_EQ(sel(2, eq, nullptr), 0.001);   // indexed, table never analysed
  EXPECT_DOUBLE_EQ(sel(2, eq, &analysed), 0.01);  // 10 rows of 1000 share a value
  EXPECT_DOUBLE_EQ(sel(0, eq, &counted_zero), 1.0 / 1000000);  // a count of 0 is unknown
  // The analysed table's statistics say nothing of t_zm: no index describes z.
  EXPECT_DOUBLE_EQ(sel(4, eq, &analysed), 0.1);
  const ConstraintOperator not_in_30{ConstraintOperator::Kind::In, ast::Operator::Equals, true, 30};
  const ConstraintOperator not_in_50{ConstraintOperator::Kind::In, ast::Operator::Equals, true, 50};
  EXPECT_NEAR(sel(3, not_in_30, nullptr), std::pow(0.9, 30), 1e-12);
  EXPECT_DOUBLE_EQ(sel(3, not_in_50, nullptr), 0.01);
  schema::TableStat two_rows;
  two_rows.row_count = 2;
  const ConstraintOperator in_3{ConstraintOperator::Kind::In, ast::Operator::Equals, false, 3};
  EXPECT_DOUBLE_EQ(sel(3, in_3, &two_rows), 1.0);
}

TEST(Selectivity, BoundExpressionsCombineTheirParts) {
  const auto bt = partial_btree("CREATE TABLE t(a INTEGER, b INTEGER)");
  const JoinedTable t = partial_joined(1, "t", bt);
  const AvailableIndexes none;
  struct Case {
    const char* expr;
    double selectivity;
  };
  const Case cases[] = {
      {"a = 1 OR b = 2", 0.19}, {"a = 1 AND b > 5", 0.04},      {"NOT (a = 1)", 0.9},
      {"abs(a)", 0.9},          {"a NOT BETWEEN 1 AND 2", 0.6}, {"a IS NULL", 0.1},
      {"b IS NOT NULL", 0.9},   {"a LIKE 'x%'", 0.2},           {"1 = 1", 0.1},
  };
  for (const Case& c : cases) {
    ast::Expr e = test_support::parse_select_expr(c.expr);
    bind_partial_index_columns(e, t);
    EXPECT_NEAR(estimate_bound_expr_selectivity(e, t, none, nullptr, DEFAULT_PARAMS), c.selectivity,
                1e-12)
        << c.expr;
  }
}

}  // namespace
}  // namespace qorda_core::translate::optimizer
