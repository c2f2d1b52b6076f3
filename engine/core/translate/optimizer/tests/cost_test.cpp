// The cost model's prices and the usable seek prefix, over hand-made
// constraint records: the numbers are the documented defaults' results.
#include <gtest/gtest.h>

#include "engine/core/translate/optimizer/access.h"
#include "engine/core/translate/optimizer/cost.h"

namespace qorda_core::translate::optimizer {
namespace {

Constraint native(ast::Operator op, std::size_t col, double selectivity, std::size_t term = 0) {
  Constraint c;
  c.table_col_pos = col;
  c.op = ConstraintOperator::native(op);
  c.selectivity = selectivity;
  c.where_clause_pos = {term, BinaryExprSide::Rhs};
  return c;
}

TEST(CostModel, FullScanStartedOnceAndRepeated) {
  EXPECT_DOUBLE_EQ(
      estimate_cost_for_scan_or_seek(std::nullopt, {}, {}, false, 1, 10000, DEFAULT_PARAMS).value,
      230.0);
  EXPECT_DOUBLE_EQ(
      estimate_cost_for_scan_or_seek(std::nullopt, {}, {}, false, 5, 10000, DEFAULT_PARAMS).value,
      510.0);
}

TEST(CostModel, UniqueFullKeyLookupOnCoveringIndex) {
  std::vector<Constraint> cs{native(ast::Operator::Equals, 0, 0.001)};
  std::vector<RangeConstraintRef> refs(1);
  refs[0].eq = EqConstraintRef{0, true};
  IndexCostInfo info{1, 25.0, true, true};
  EXPECT_DOUBLE_EQ(tree_depth(1000, DEFAULT_PARAMS), 2.0);
  EXPECT_NEAR(estimate_cost_for_scan_or_seek(info, cs, refs, false, 1, 1000, DEFAULT_PARAMS).value,
              1.513, 1e-12);
  EXPECT_DOUBLE_EQ(estimate_rows_per_seek(1, true, cs, refs, 1000), 1.0);
}

TEST(CostModel, UnusedUncoveringUnorderedIndexCostsDouble) {
  IndexCostInfo info{1, 25.0, false, false};
  const double plain =
      estimate_cost_for_scan_or_seek(info, {}, {}, false, 1, 1000, DEFAULT_PARAMS).value;
  const double ordered =
      estimate_cost_for_scan_or_seek(info, {}, {}, true, 1, 1000, DEFAULT_PARAMS).value;
  EXPECT_DOUBLE_EQ(plain, 2.0 * ordered);
}

TEST(CostModel, FloorsAndRowEstimates) {
  // An index seek never costs below 0.001; a table scan has no floor.
  std::vector<Constraint> cs{native(ast::Operator::Equals, 0, 0.001)};
  std::vector<RangeConstraintRef> refs(1);
  refs[0].eq = EqConstraintRef{0, true};
  IndexCostInfo info{1, 50.0, true, true};
  EXPECT_GE(estimate_cost_for_scan_or_seek(info, cs, refs, false, 1, 1, DEFAULT_PARAMS).value,
            0.001);
  EXPECT_DOUBLE_EQ(estimate_rows_per_seek(2, false, cs, refs, 0), 1.0);
  EXPECT_DOUBLE_EQ(estimate_rows_per_seek(2, false, cs, refs, 1000000), 1000.0);
}

TEST(UsablePrefix, EqualityPrefixThenOneRange) {
  // a = 1, b > 2, c = 3 on an index (a, b, c): a by equality, b by its lower bound.
  std::vector<Constraint> cs{native(ast::Operator::Equals, 0, 0.1, 0),
                             native(ast::Operator::Equals, 2, 0.1, 2),
                             native(ast::Operator::Greater, 1, 0.4, 1)};
  std::vector<ConstraintRef> refs{
      {0, 0, ast::SortOrder::Asc}, {2, 1, ast::SortOrder::Asc}, {1, 2, ast::SortOrder::Asc}};
  auto usable = usable_constraints_for_lhs_mask(cs, refs, BitSet{}, 0);
  ASSERT_EQ(usable.size(), 2u);
  ASSERT_TRUE(usable[0].eq);
  EXPECT_EQ(usable[0].eq->constraint_pos, 0u);
  EXPECT_FALSE(usable[1].eq);
  EXPECT_EQ(usable[1].lower_bound, 2u);
  EXPECT_EQ(consumed_where_terms_from_constraint_refs(cs, usable),
            (std::vector<std::size_t>{0, 1}));
}

TEST(UsablePrefix, UnpositionedTableEndsTheWalk) {
  // Index (a, b); a = 1, a > s.x while s is not positioned, b = 2: only a is used.
  Constraint outer = native(ast::Operator::Greater, 0, 0.4, 1);
  outer.lhs_mask.set(1);
  std::vector<Constraint> cs{native(ast::Operator::Equals, 0, 0.1, 0),
                             native(ast::Operator::Equals, 1, 0.1, 2), outer};
  std::vector<ConstraintRef> refs{
      {0, 0, ast::SortOrder::Asc}, {2, 0, ast::SortOrder::Asc}, {1, 1, ast::SortOrder::Asc}};
  auto usable = usable_constraints_for_lhs_mask(cs, refs, BitSet{}, 0);
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_TRUE(usable[0].eq);
  BitSet positioned;
  positioned.set(1);
  EXPECT_EQ(usable_constraints_for_lhs_mask(cs, refs, positioned, 0).size(), 2u);
}

TEST(UsablePrefix, SelfReferenceNeverKeysASeek) {
  // t.a = t.b: the constraint's own table is in its mask.
  Constraint c = native(ast::Operator::Equals, 0, 0.1);
  c.lhs_mask.set(0);
  std::vector<Constraint> cs{c};
  std::vector<ConstraintRef> refs{{0, 0, ast::SortOrder::Asc}};
  EXPECT_TRUE(usable_constraints_for_lhs_mask(cs, refs, BitSet{}, 0).empty());
}

}  // namespace
}  // namespace qorda_core::translate::optimizer
