// The logical plan builder: the plans of the SELECT forms incremental views
// compile, printed one node a line, and the builder's refusals.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/schema/schema.h"
#include "engine/core/translate/logical/logical_plan.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;
namespace ast = qorda_parser::ast;
namespace logical = translate::logical;

std::shared_ptr<const schema::Schema> logical_test_schema() {
  auto s = schema::Schema::with_options();
  EXPECT_TRUE(
      s->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(a INTEGER, b TEXT, c REAL)"));
  EXPECT_TRUE(s->handle_schema_row("table", "u", "u", 3, "CREATE TABLE u(a INTEGER, d BLOB)"));
  EXPECT_TRUE(s->populate_indices());
  return s;
}

// The plan's text, or "error: <message>".
std::string logical_plan_of(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  if (!cmd || !cmd.value()) return "parse failed";
  const auto* select = cmd.value()->stmt.get_if<ast::Select>();
  EXPECT_NE(select, nullptr) << sql;
  if (select == nullptr) return "no select";
  auto catalogue = logical_test_schema();
  logical::LogicalPlanBuilder builder(*catalogue);
  auto built = builder.build_select(*select);
  if (!built) return "error: " + built.error().message();
  return logical::to_string(*built.value());
}

struct PlanCase {
  const char* sql;
  const char* plan;
};

TEST(LogicalPlan, PlansOfTheSelectForms) {
  const PlanCase cases[] = {
#include "logical_plan_cases.inc"
  };
  for (const auto& c : cases) EXPECT_EQ(logical_plan_of(c.sql), c.plan) << c.sql;
}

TEST(LogicalPlan, ColumnLookupAndSchemaForwarding) {
  using logical::ColumnInfo;
  const logical::LogicalSchema empty;
  EXPECT_FALSE(empty.find_column("a", std::nullopt));
  const logical::LogicalSchema s{{
      ColumnInfo{"a", schema::Type::Integer, std::nullopt, "t", "x"},
      ColumnInfo{"a", schema::Type::Text, "s", "t", "s.t"},
      ColumnInfo{"b", schema::Type::Real, std::nullopt, "x.y.z", std::nullopt},
  }};
  // Unqualified: the first of the name; qualified by table or by alias.
  EXPECT_EQ(s.find_column("a", std::nullopt)->first, 0u);
  EXPECT_EQ(s.find_column("a", "t")->first, 0u);
  EXPECT_EQ(s.find_column("a", "x")->first, 0u);
  // db.table asks for both parts and never for an alias written "s.t".
  EXPECT_EQ(s.find_column("a", "s.t")->first, 1u);
  EXPECT_FALSE(s.find_column("b", "s.t"));
  // Three parts compare whole with table names and aliases.
  EXPECT_EQ(s.find_column("b", "x.y.z")->first, 2u);
  EXPECT_FALSE(s.find_column("A", std::nullopt));

  // Filter over Sort over Projection answers with the projection's own schema.
  auto catalogue = logical_test_schema();
  qorda_parser::parser::Parser p("SELECT a FROM t ORDER BY a");
  auto cmd = p.next_cmd();
  ASSERT_TRUE(cmd && cmd.value());
  logical::LogicalPlanBuilder builder(*catalogue);
  auto sorted = builder.build_select(*cmd.value()->stmt.get_if<ast::Select>());
  ASSERT_TRUE(sorted);
  const auto* sort = sorted.value()->get_if<logical::LogicalPlan::Sort>();
  ASSERT_NE(sort, nullptr);
  logical::LogicalPlan filter{logical::LogicalPlan::Filter{
      sorted.value(),
      logical::LogicalExpr{logical::LogicalExpr::Literal{types::Value::integer(1)}}}};
  EXPECT_EQ(&filter.schema(), &sort->input->schema());

  // Literals compare by value; a qualified column is another column.
  using E = logical::LogicalExpr;
  EXPECT_EQ(E{E::Literal{types::Value::integer(1)}}, E{E::Literal{types::Value::integer(1)}});
  EXPECT_NE(E{E::Literal{types::Value::integer(1)}}, E{E::Literal{types::Value::text("1")}});
  EXPECT_NE((E{E::Column{{"a", std::nullopt}}}), (E{E::Column{{"a", "t"}}}));
}

}  // namespace
