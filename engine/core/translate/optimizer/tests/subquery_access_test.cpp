// The choice between running a FROM subquery as a coroutine and seeking a
// materialized copy of it, over hand-made constraint records: expected
// costs are the documented formulas evaluated with the default parameters.
#include <gtest/gtest.h>

#include "engine/core/translate/optimizer/subquery_access.h"

namespace qorda_core::translate::optimizer {
namespace {

// A subquery table with columns x INTEGER, y INTEGER, z TEXT; its plan is a
// plain SELECT, or a compound of two arms, and may read an enclosing table.
JoinedTable subacc_table(bool compound, bool correlated, bool materialize_hint = false) {
  auto fs = std::make_shared<FromClauseSubquery>();
  fs->name = "s";
  const char* names[] = {"x", "y", "z"};
  const std::uint32_t affinity[] = {1, 1, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    schema::Column c;
    c.name = names[i];
    c.set_affinity_override(affinity[i]);
    fs->columns.push_back(std::move(c));
  }
  auto select = std::make_unique<SelectPlan>();
  if (correlated) {
    OuterQueryReference o;
    o.identifier = "t";
    o.internal_id = ast::TableInternalId{9};
    o.mark_column_used(0);
    select->table_references.outer_query_refs.push_back(std::move(o));
  }
  fs->plan = std::make_shared<Plan>();
  if (compound) {
    CompoundSelectPlan c;
    c.left.push_back(CompoundArm{SelectPlan{}, ast::CompoundOperator::UnionAll});
    c.right_most = std::move(select);
    fs->plan->v = std::move(c);
  } else {
    fs->plan->v = std::move(select);
  }
  if (materialize_hint) fs->cte = FromClauseSubquery::CteMetadata{1, false, true};
  JoinedTable t;
  t.internal_id = ast::TableInternalId{2};
  t.identifier = "s";
  t.table = schema::Table::subquery(fs);
  return t;
}

// A constraint on subquery column `col` (table 1) by a value of table 0.
Constraint subacc_constraint(ast::Operator op, std::size_t col, double selectivity,
                             std::optional<Affinity> affinity = std::nullopt,
                             std::size_t other_table = 0) {
  Constraint c;
  c.table_col_pos = col;
  c.op = ConstraintOperator::native(op);
  c.selectivity = selectivity;
  c.lhs_mask.set(other_table);
  c.affinity = affinity;
  return c;
}

double subacc_scan(double l, double n) {
  return estimate_cost_for_scan_or_seek(std::nullopt, {}, {}, false, l, n, DEFAULT_PARAMS).value;
}

struct SubaccRun {
  ChosenBtreeCandidate chosen;
  bool ok = false;
};

SubaccRun subacc_choose(const JoinedTable& t, std::vector<Constraint> cs, double l, double n) {
  TableConstraints tc;
  tc.table_id = t.internal_id;
  tc.constraints = std::move(cs);
  BitSet prefix;
  prefix.set(0);
  auto r =
      find_best_access_method_for_subquery(t, tc, prefix, 1, std::nullopt, l, n, DEFAULT_PARAMS);
  if (!r.ok()) return {};
  return SubaccRun{std::move(r).value(), true};
}

TEST(SubqueryAccess, CorrelatedSubqueryIsRerunWhateverItsConstraints) {
  const auto t = subacc_table(false, true);
  const auto run = subacc_choose(t, {subacc_constraint(ast::Operator::Equals, 0, 0.1)}, 1000, 100);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.chosen.index, nullptr);
  EXPECT_DOUBLE_EQ(run.chosen.cost.value, subacc_scan(1000, 100) + 999 * 100 * 0.01);
  EXPECT_DOUBLE_EQ(run.chosen.rows, 100.0);
}

TEST(SubqueryAccess, SeekWinsOnlyBelowTheRerunCost) {
  const auto t = subacc_table(false, false);
  const std::vector<Constraint> eq{subacc_constraint(ast::Operator::Equals, 0, 0.1)};
  // Started 1000 times over 100 rows: R = 10 rows per seek.
  auto many = subacc_choose(t, eq, 1000, 100);
  ASSERT_TRUE(many.ok);
  ASSERT_NE(many.chosen.index, nullptr);
  const double m = 100 * 0.01 + subacc_scan(1, 100) + (0.01 * 1000 + 1000 * 10 * 0.003);
  EXPECT_DOUBLE_EQ(many.chosen.cost.value, m);
  EXPECT_EQ(many.chosen.index->name, "ephemeral_subquery_2");
  EXPECT_TRUE(many.chosen.index->ephemeral);
  EXPECT_TRUE(many.chosen.index->has_rowid);
  ASSERT_EQ(many.chosen.refs.size(), 1u);
  ASSERT_TRUE(many.chosen.refs[0].eq);
  // Started once, a rerun costs nothing extra: the coroutine stays.
  auto once = subacc_choose(t, eq, 1, 100);
  ASSERT_TRUE(once.ok);
  EXPECT_EQ(once.chosen.index, nullptr);
  EXPECT_DOUBLE_EQ(once.chosen.cost.value, subacc_scan(1, 100));
}

TEST(SubqueryAccess, KeyColumnsAndUsableConstraints) {
  const auto t = subacc_table(false, false);
  const Affinity text(Affinity::Kind::Text);
  const Affinity blob(Affinity::Kind::Blob);
  struct Case {
    const char* what;
    std::vector<Constraint> cs;
    std::vector<std::string> key;  // empty: the coroutine
  };
  const Case cases[] = {
      {"a TEXT comparison on an INTEGER column cannot seek",
       {subacc_constraint(ast::Operator::Equals, 0, 0.1, text)},
       {}},
      {"a BLOB comparison on an INTEGER column can",
       {subacc_constraint(ast::Operator::Equals, 0, 0.1, blob)},
       {"x", "y", "z"}},
      {"an equality and a range on one column make one key column",
       {subacc_constraint(ast::Operator::Equals, 1, 0.1),
        subacc_constraint(ast::Operator::Greater, 1, 0.4)},
       {"y", "x", "z"}},
      {"a range column follows the equality columns",
       {subacc_constraint(ast::Operator::Less, 0, 0.4),
        subacc_constraint(ast::Operator::Equals, 2, 0.1, text)},
       {"z", "x", "y"}},
      {"a constraint needing an unplaced table leaves nothing to seek",
       {subacc_constraint(ast::Operator::Equals, 0, 0.1, std::nullopt, 3)},
       {}},
  };
  for (const auto& c : cases) {
    const auto run = subacc_choose(t, c.cs, 1000, 100);
    ASSERT_TRUE(run.ok) << c.what;
    std::vector<std::string> key;
    if (run.chosen.index) {
      for (const auto& ic : run.chosen.index->columns) key.push_back(ic.name);
    }
    EXPECT_EQ(key, c.key) << c.what;
  }
}

TEST(SubqueryAccess, CompoundPaysItsBuildTwiceUnlessMaterializedAnyway) {
  const std::vector<Constraint> eq{subacc_constraint(ast::Operator::Equals, 0, 0.1)};
  const auto simple = subacc_choose(subacc_table(false, false), eq, 1000, 100);
  const auto compound = subacc_choose(subacc_table(true, false), eq, 1000, 100);
  const auto hinted = subacc_choose(subacc_table(true, false, true), eq, 1000, 100);
  ASSERT_TRUE(simple.ok && compound.ok && hinted.ok);
  ASSERT_NE(simple.chosen.index, nullptr);
  ASSERT_NE(compound.chosen.index, nullptr);
  ASSERT_NE(hinted.chosen.index, nullptr);
  EXPECT_NEAR(compound.chosen.cost.value - simple.chosen.cost.value, subacc_scan(1, 100), 1e-9);
  EXPECT_DOUBLE_EQ(hinted.chosen.cost.value, simple.chosen.cost.value);
}

TEST(SubqueryAccess, BaseRowsFoldCompoundArms) {
  // 10 UNION ALL 20 INTERSECT 5: (10 + 20), then the smaller of 30 and 5.
  FromClauseSubquery fs;
  fs.plan = std::make_shared<Plan>();
  CompoundSelectPlan c;
  SelectPlan a;
  a.estimated_output_rows = 10;
  SelectPlan b;
  b.estimated_output_rows = 20;
  c.left.push_back(CompoundArm{a, ast::CompoundOperator::UnionAll});
  c.left.push_back(CompoundArm{b, ast::CompoundOperator::Intersect});
  c.right_most = std::make_unique<SelectPlan>();
  c.right_most->estimated_output_rows = 5;
  fs.plan->v = std::move(c);
  EXPECT_DOUBLE_EQ(subquery_base_rows(fs, DEFAULT_PARAMS), 5.0);
  // A plain SELECT estimated below one row counts one.
  auto small = std::make_unique<SelectPlan>();
  small->estimated_output_rows = 0.2;
  fs.plan->v = std::move(small);
  EXPECT_DOUBLE_EQ(subquery_base_rows(fs, DEFAULT_PARAMS), 1.0);
}

}  // namespace
}  // namespace qorda_core::translate::optimizer
