// The text form of plans: the tree prefixes of the table lines, display
// names, the DISTINCT line, compound arms and DELETE plans.
#include <gtest/gtest.h>

#include "engine/core/translate/display/plan_text.h"

namespace {

using namespace qorda_core::translate;
using namespace qorda_core::translate::display;
using qorda_parser::ast::TableInternalId;

JoinedTable plan_text_table(std::size_t id, std::string name, std::string identifier) {
  auto t = std::make_shared<qorda_core::schema::SubqueryTable>();
  t->name = std::move(name);
  JoinedTable j;
  j.internal_id = TableInternalId{id};
  j.identifier = std::move(identifier);
  j.table = qorda_core::schema::Table::subquery(std::move(t));
  j.op = Operation{Scan{Scan::BTreeTable{}}};
  return j;
}

std::unique_ptr<SelectPlan> plan_text_select(std::vector<JoinedTable> tables) {
  auto p = std::make_unique<SelectPlan>();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    p->join_order.push_back(JoinOrderMember{tables[i].internal_id, i, false});
    p->table_references.joined_tables.push_back(std::move(tables[i]));
  }
  return p;
}

TEST(PlanText, TableLinesNestUnderTheOneBefore) {
  struct Row {
    std::size_t tables;
    std::string text;
  };
  const Row rows[] = {
      {0, "QUERY PLAN\n"},
      {1, "QUERY PLAN\n`--SCAN t0\n"},
      {2, "QUERY PLAN\n|--SCAN t0\n   `--SCAN t1\n"},
      {3, "QUERY PLAN\n|--SCAN t0\n   |--SCAN t1\n   |  `--SCAN t2\n"},
  };
  for (const Row& r : rows) {
    std::vector<JoinedTable> tables;
    for (std::size_t i = 0; i < r.tables; ++i) {
      tables.push_back(plan_text_table(i, "t" + std::to_string(i), "t" + std::to_string(i)));
    }
    EXPECT_EQ(select_plan_text(*plan_text_select(std::move(tables))), r.text) << r.tables;
  }
}

TEST(PlanText, AliasesSearchesAndDistinct) {
  std::vector<JoinedTable> tables;
  tables.push_back(plan_text_table(0, "t", "a"));
  tables.push_back(plan_text_table(1, "u", "b"));
  tables[1].op = Operation{Search{
      Search::RowidEq{qorda_parser::ast::Expr::Literal{qorda_parser::ast::Literal::numeric("1")}}}};
  auto p = plan_text_select(std::move(tables));
  p->join_order[1].is_outer = true;
  p->distinctness.v = qorda_core::translate::Distinctness::Distinct{};
  EXPECT_EQ(select_plan_text(*p),
            "QUERY PLAN\n|--SCAN t AS a\n"
            "   `--SEARCH b USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN\n"
            "USE HASH TABLE FOR DISTINCT\n");
}

TEST(PlanText, CompoundArmsAndDeletePlans) {
  CompoundSelectPlan c;
  std::vector<JoinedTable> left;
  left.push_back(plan_text_table(0, "t", "t"));
  c.left.push_back(CompoundArm{std::move(*plan_text_select(std::move(left))),
                               qorda_parser::ast::CompoundOperator::UnionAll});
  std::vector<JoinedTable> right;
  right.push_back(plan_text_table(1, "u", "u"));
  c.right_most = plan_text_select(std::move(right));
  c.order_by = std::vector<CompoundSelectPlan::OrderKey>{
      {0, qorda_parser::ast::SortOrder::Desc, qorda_parser::ast::NullsOrder::Last}};
  Plan compound;
  compound.v = std::move(c);
  EXPECT_EQ(plan_text(compound),
            "QUERY PLAN\n`--SCAN t\nUNION ALL\nQUERY PLAN\n`--SCAN u\n"
            "ORDER BY:\n  - 0 DESC NULLS LAST\n");

  Plan none;
  none.v = std::make_unique<DeletePlan>();
  EXPECT_EQ(plan_text(none), "QUERY PLAN\n");
  auto d = std::make_unique<DeletePlan>();
  d->table_references.joined_tables.push_back(plan_text_table(0, "t", "t"));
  d->table_references.joined_tables.push_back(plan_text_table(1, "u", "u"));
  Plan del;
  del.v = std::move(d);
  EXPECT_EQ(plan_text(del), "QUERY PLAN\n`--DELETE FROM t\n");
}

}  // namespace
