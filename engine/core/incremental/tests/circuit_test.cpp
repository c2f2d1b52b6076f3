// A view's circuit compiled from the logical plan of its SELECT: which
// nodes a shape becomes, what is refused and with which text, and the
// view's delta for changes of its base tables, with the rows SQL gives for
// the SELECT written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/logical_to_ast.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;
namespace inc = qorda_core::incremental;
namespace ast = qorda_parser::ast;
namespace lg = translate::logical;
using types::Value;

std::shared_ptr<const schema::Schema> catalogue() {
  static const auto s = [] {
    auto out = schema::Schema::with_options();
    EXPECT_TRUE(out->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(a INTEGER, b TEXT)"));
    EXPECT_TRUE(out->handle_schema_row("table", "u", "u", 3, "CREATE TABLE u(a INTEGER, b TEXT)"));
    EXPECT_TRUE(out->populate_indices());
    return std::shared_ptr<const schema::Schema>(out);
  }();
  return s;
}

lg::PlanRef plan_of(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  lg::LogicalPlanBuilder builder(*catalogue());
  auto built = builder.build_select(*cmd.value()->stmt.get_if<ast::Select>());
  EXPECT_TRUE(built.ok()) << sql;
  return built.value();
}

// The nodes in id order, "id:Kind<-inputs", or "error: <text>".
std::string shape_of(const std::string& sql, inc::ExpressionCompiler expressions = {}) {
  inc::DbspCompiler compiler(std::move(expressions));
  auto circuit = compiler.compile(*plan_of(sql));
  if (!circuit.ok()) return "error: " + circuit.error().to_string();
  static const char* const kinds[] = {"Filter", "Projection", "Aggregate", "Join",
                                      "Input",  "Merge",      "Distinct"};
  std::string out;
  for (const auto& [id, node] : circuit.value().nodes()) {
    if (!out.empty()) out += " ";
    out += std::to_string(id) + ":" + kinds[static_cast<int>(node.op.kind)];
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      out += (i ? "," : "<-") + std::to_string(node.inputs[i]);
    }
  }
  return out + " root " + std::to_string(*circuit.value().root());
}

TEST(Circuit, ShapesBecomeNodesAfterTheirInputs) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"SELECT a, b FROM t WHERE a > 5 AND b = 'x'", "1:Input 2:Filter<-1 3:Projection<-2 root 3"},
      // A computed operand: computed into a column, filtered, dropped.
      {"SELECT a FROM t WHERE a + a > 10",
       "1:Input 2:Projection<-1 3:Filter<-2 4:Projection<-3 5:Projection<-4 root 5"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u",
       "1:Input 2:Projection<-1 3:Input 4:Projection<-3 5:Merge<-2,4 root 5"},
      {"SELECT a FROM t ORDER BY a",
       "error: Parse error: Unsupported operator in DBSP compiler: only Filter, Projection, Join, "
       "Aggregate, and Union are supported, got: \"Sort\""},
      {"SELECT a FROM t LIMIT 2",
       "error: Parse error: Unsupported operator in DBSP compiler: only Filter, Projection, Join, "
       "Aggregate, and Union are supported, got: \"Limit\""},
      {"SELECT a FROM t WHERE 5 = a",
       "error: Parse error: Filter predicate must be column op value or column op column"},
      {"SELECT a FROM t WHERE a + 1", "error: Parse error: Unsupported operator in filter: Add"},
      // Two computed operands cannot share the one temporary column.
      {"SELECT a FROM t WHERE a + a > 1 AND a * a < 50",
       "error: Parse error: Only one computed operand is supported in a filter: "},
  };
  // Stands in for the translator: the shapes here never run a program.
  const inc::ExpressionCompiler any =
      [](const ast::Expr&,
         const std::vector<std::string>&) -> VResult<inc::ProjectColumn::Program> {
    return inc::ProjectColumn::Program(
        [](std::span<const Value>) -> VResult<Value> { return Value::null(); });
  };
  for (const Case& c : cases) {
    const std::string got = shape_of(c.sql, any);
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.sql;
  }
}

inc::Delta rows(std::initializer_list<std::tuple<std::int64_t, Value, Value, std::int64_t>> list) {
  inc::Delta d;
  for (const auto& [rowid, a, b, w] : list) d.push(inc::HashableRow(rowid, {a, b}), w);
  return d;
}

// "rowid:values...:weight" of the consolidated delta, in order.
std::vector<std::string> consolidated(const inc::Delta& d) {
  std::vector<std::string> out;
  const inc::SimpleZSet z = inc::SimpleZSet::from_delta(d);
  for (const auto& [row, w] : z.entries()) {
    std::string s = std::to_string(row.rowid());
    for (const auto& v : row.values()) s += ":" + v.debug();
    out.push_back(s + ":" + std::to_string(w));
  }
  return out;
}

TEST(Circuit, FilteredProjectionFollowsWhereAndKeepsRowIdentity) {
  inc::DbspCompiler compiler;
  auto circuit = compiler.compile(*plan_of("SELECT a * 2 AS d, b FROM t WHERE a + a > 10"));
  ASSERT_TRUE(circuit.ok()) << circuit.error().to_string();
  inc::DeltaSet in;
  // 6 and 7 pass (12, 14 > 10), 5 does not (10), NULL does not, the
  // text '9' reads as 9 in the sum and passes.
  in.insert("t", rows({{1, Value::integer(6), Value::text("x"), 1},
                       {2, Value::integer(5), Value::text("y"), 1},
                       {3, Value::null(), Value::text("z"), 1},
                       {4, Value::text("9"), Value::null(), 1},
                       {5, Value::integer(7), Value::text("w"), -1}}));
  const auto out = circuit.value().commit(in);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(consolidated(out.value()),
            (std::vector<std::string>{"1:Numeric(Integer(12)):Text(Text { value: \"x\", subtype: "
                                      "Text }):1",
                                      "4:Numeric(Integer(18)):Null:1",
                                      "5:Numeric(Integer(14)):Text(Text { value: \"w\", subtype: "
                                      "Text }):-1"}));
  // Nothing changed: nothing to do.
  inc::DeltaSet none;
  none.insert("t", {});
  EXPECT_TRUE(circuit.value().commit(none).value().empty());
  // A table the view does not read feeds nothing.
  inc::DeltaSet other;
  other.insert("u", rows({{1, Value::integer(60), Value::null(), 1}}));
  EXPECT_TRUE(circuit.value().run(other).value().empty());
}

TEST(Circuit, UnionAllKeepsSourcesApartUnionMergesEqualRows) {
  inc::DeltaSet in;
  in.insert("t", rows({{1, Value::integer(1), Value::text("x"), 1}}));
  in.insert("u", rows({{1, Value::integer(1), Value::text("x"), 1}}));
  {
    inc::DbspCompiler compiler;
    auto c = compiler.compile(*plan_of("SELECT a, b FROM t UNION ALL SELECT a, b FROM u"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(consolidated(c.value().commit(in).value()).size(), 2u);
    // The deletion of t's row later meets the view row its insertion made.
    inc::DeltaSet gone;
    gone.insert("t", rows({{1, Value::integer(1), Value::text("x"), -1}}));
    const auto out = c.value().commit(gone).value();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.changes[0].first.rowid(), 1);
    EXPECT_EQ(out.changes[0].second, -1);
  }
  {
    inc::DbspCompiler compiler;
    auto c = compiler.compile(*plan_of("SELECT a, b FROM t UNION SELECT a, b FROM u"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    const auto got = consolidated(c.value().commit(in).value());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(got[0].size() - 2), ":2");
  }
}

TEST(Circuit, AConditionThatIsNoComparisonIsKeptWhereSqlKeepsIt) {
  // The expression compiler receives the condition as a truth value; here
  // it stands in for the translator by evaluating "is the input NULL".
  std::string seen;
  inc::ExpressionCompiler expressions =
      [&](const ast::Expr& e,
          const std::vector<std::string>&) -> VResult<inc::ProjectColumn::Program> {
    seen = ast::fmt::to_sql(e);
    return inc::ProjectColumn::Program([](std::span<const Value> in) -> VResult<Value> {
      return Value::integer(in[1].is_null() ? 1 : 0);
    });
  };
  EXPECT_EQ(shape_of("SELECT a FROM t WHERE b IS NULL", expressions),
            "1:Input 2:Projection<-1 3:Filter<-2 4:Projection<-3 5:Projection<-4 root 5");
  EXPECT_EQ(seen, "NOT NOT $r1 ISNULL");
  inc::DbspCompiler compiler(expressions);
  auto c = compiler.compile(*plan_of("SELECT a FROM t WHERE b IS NULL"));
  ASSERT_TRUE(c.ok());
  inc::DeltaSet in;
  in.insert("t", rows({{1, Value::integer(1), Value::null(), 1},
                       {2, Value::integer(2), Value::text(""), 1}}));
  EXPECT_EQ(consolidated(c.value().run(in).value()),
            (std::vector<std::string>{"1:Numeric(Integer(1)):1"}));
  // Without a translator a computed column is refused, not dropped.
  EXPECT_EQ(shape_of("SELECT upper(b) FROM t").substr(0, 50),
            "error: Parse error: Expression needs the SQL trans");
}

TEST(Circuit, LogicalExpressionsBackToSyntax) {
  lg::LogicalSchema schema;
  for (const char* name : {"id", "price"}) {
    lg::ColumnInfo c;
    c.name = name;
    c.table = "t";
    schema.columns.push_back(c);
  }
  lg::LogicalPlanBuilder builder(*catalogue());
  struct Case {
    const char* expr;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"price * 2", "$r1 * 2"},
      {"id NOT BETWEEN 1 AND 5", "$r0 < 1 OR $r0 > 5"},
      {"id BETWEEN 1 AND 5", "$r0 >= 1 AND $r0 <= 5"},
      {"price IS NOT NULL", "NOT $r1 ISNULL"},
      {"2.0 + id", "2.0 + $r0"},
      {"-id", "error: Parse error: Cannot convert LogicalExpr to AST Expr: "},
      {"t.zz",
       "error: Parse error: Column 'zz' with table Some(\"t\") not found in "
       "schema"},
      {"v.id", "error: Parse error: Column 'id' with table Some(\"v\") not found in schema"},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT ") + c.expr;
    qorda_parser::parser::Parser p(sql);
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd && cmd.value()) << c.expr << (cmd ? "" : cmd.error().to_string());
    const auto* one =
        cmd.value()->stmt.get_if<ast::Select>()->body.select.get_if<ast::OneSelect::Select>();
    auto logical =
        builder.build_expr(*one->columns[0].get_if<ast::ResultColumn::Expr>()->expr, schema);
    ASSERT_TRUE(logical.ok()) << c.expr << ": " << logical.error().to_string();
    auto tree = inc::logical_to_ast_expr_with_schema(logical.value(), schema);
    const std::string got =
        tree.ok() ? ast::fmt::to_sql(tree.value()) : "error: " + tree.error().to_string();
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.expr;
  }
  const lg::LogicalExpr quoted{lg::LogicalExpr::Literal{Value::text("O'Brien")}};
  EXPECT_EQ(ast::fmt::to_sql(inc::logical_to_ast_expr_with_schema(quoted, schema).value()),
            "'O''Brien'");
}

}  // namespace
