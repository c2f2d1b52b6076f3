// Result-column names from bound expressions under the plan context.
#include <gtest/gtest.h>

#include "engine/core/translate/display/plan_context.h"

namespace {

using namespace qorda_core::translate::display;
using namespace qorda_parser::ast;
using qorda_core::schema::Table;
using qorda_core::translate::JoinedTable;
using qorda_core::translate::OuterQueryReference;

// A table source with the given column names, some unnamed.
Table table(std::initializer_list<std::optional<std::string>> names) {
  auto t = std::make_shared<qorda_core::schema::SubqueryTable>();
  for (const auto& n : names) {
    qorda_core::schema::Column c;
    c.name = n;
    t->columns.push_back(std::move(c));
  }
  return Table::subquery(std::move(t));
}

JoinedTable joined(std::size_t id, std::string identifier, Table t) {
  JoinedTable j;
  j.internal_id = TableInternalId{id};
  j.identifier = std::move(identifier);
  j.table = std::move(t);
  return j;
}

OuterQueryReference outer(std::size_t id, std::string identifier, Table t) {
  OuterQueryReference o;
  o.internal_id = TableInternalId{id};
  o.identifier = std::move(identifier);
  o.table = std::move(t);
  return o;
}

Box<Expr> col(std::size_t table, std::size_t column) {
  return Expr::Column{std::nullopt, TableInternalId{table}, column, false};
}

Expr plus_one(Box<Expr> e) {
  return Expr::Binary{std::move(e), Operator::Add, Expr::Literal{Literal::numeric("1")}};
}

TEST(PlanContext, NamesColumnsByTheQuerysIdentifiers) {
  TableReferences refs;
  refs.joined_tables.push_back(joined(0, "t", table({"a", std::nullopt})));
  refs.outer_query_refs.push_back(outer(5, "outer", table({"o"})));
  const std::vector<TableReferences> plan{refs};

  EXPECT_EQ(result_column_name(plus_one(col(0, 0)), plan), "t.a + 1");
  EXPECT_EQ(result_column_name(*col(5, 0), plan), "outer.o");  // correlated column
  EXPECT_EQ(result_column_name(*col(0, 1), plan), "t.c1");     // unnamed column
  EXPECT_EQ(result_column_name(*col(0, 9), plan), "t.c9");     // out of range
  EXPECT_EQ(result_column_name(*col(7, 2), plan), "t7.c2");    // unknown table

  TableReferences aliased = refs;
  aliased.joined_tables[0].identifier = "x";
  EXPECT_EQ(result_column_name(plus_one(col(0, 0)), std::vector<TableReferences>{aliased}),
            "x.a + 1");
}

TEST(PlanContext, FirstMatchDecidesAndNamesAreNotQuoted) {
  TableReferences refs;
  refs.joined_tables.push_back(joined(1, "my t", table({"select"})));
  refs.joined_tables.push_back(joined(2, "my t", table({"b"})));
  refs.outer_query_refs.push_back(outer(1, "shadowed", table({})));
  const std::vector<TableReferences> plan{refs};
  const Expr both = Expr::Binary{col(1, 0), Operator::Equals, col(2, 0)};
  EXPECT_EQ(result_column_name(both, plan), "my t.select = my t.b");
}

}  // namespace
