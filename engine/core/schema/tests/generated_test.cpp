// Generated columns in the table definition: the record layout, the
// dependency graph (evaluation order, cycles, transitive sets) and its cache.
#include <gtest/gtest.h>

#include "engine/core/schema/schema.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core::schema;
namespace ast = qorda_parser::ast;

qorda_core::VResult<BTreeTable> make(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  const auto& ct = *cmd.value()->stmt.get_if<ast::Stmt::CreateTable>();
  return create_table(ct.tbl_name.name.value, ct.body, 2);
}

TEST(GeneratedColumns, EvaluationOrder) {
  struct Case {
    std::string sql;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      // No generated column: every count is 0 and the stack gives the last
      // position pushed first.
      {"CREATE TABLE t(a, b, c)", {2, 1, 0}},
      {"CREATE TABLE t(a, b, c AS (a + b), d AS (c * 2))", {1, 0, 2, 3}},
      // After y, both x and z are free; z was pushed last and comes first.
      {"CREATE TABLE t(x AS (y + 1), y, z AS (y * 2))", {1, 2, 0}},
  };
  for (const auto& c : cases) {
    auto t = make(c.sql);
    ASSERT_TRUE(t) << c.sql << ": " << t.error().to_string();
    auto order = t.value().columns_topo_sort();
    ASSERT_TRUE(order) << c.sql;
    EXPECT_EQ(order.value(), c.order) << c.sql;
  }
}

TEST(GeneratedColumns, CyclesAndSelfReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TABLE t(x, a AS (b), b AS (a))",
       "Parse error: circular dependency in generated columns: a, b"},
      // c is not on the cycle but cannot be computed either.
      {"CREATE TABLE t(x, a AS (b), b AS (a), c AS (a + 1))",
       "Parse error: circular dependency in generated columns: a, b, c"},
  };
  for (const auto& [sql, msg] : cases) {
    auto t = make(sql);
    ASSERT_FALSE(t) << sql;
    EXPECT_EQ(t.error().to_string(), msg) << sql;
  }
}

TEST(GeneratedColumns, TransitiveSets) {
  auto t = make("CREATE TABLE t(a, b, c AS (a + b) STORED, d AS (c * 2), e)");
  ASSERT_TRUE(t) << t.error().to_string();
  const BTreeTable& table = t.value();
  // d reads c, which reads a and b: the stored columns behind d are a and b
  // (c is generated, even if it is stored).
  EXPECT_EQ(table.dependencies_of_columns({3}).value(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(table.dependencies_of_columns({4, 3}).value(), (std::vector<std::size_t>{0, 1, 4}));
  // Changing a changes c and d; changing e changes nothing else.
  EXPECT_EQ(table.columns_affected_by_update({0}).value(), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(table.columns_affected_by_update({4, kRowidColumn}).value(),
            (std::vector<std::size_t>{4, kRowidColumn}));
}

TEST(GeneratedColumns, RecordSlotsSkipOnlyVirtualColumns) {
  auto t = make("CREATE TABLE t(a, b AS (a) STORED, c AS (a), d)");
  ASSERT_TRUE(t) << t.error().to_string();
  const BTreeTable& table = t.value();
  EXPECT_TRUE(table.has_virtual_columns);
  // a, b and d keep their slots in declaration order; c has none and comes
  // after them.
  EXPECT_EQ(table.logical_to_physical_map, (std::vector<std::size_t>{0, 1, 3, 2}));
  EXPECT_EQ(ColumnLayout::from_btree(table).stored_count(), 3u);
  EXPECT_TRUE(table.columns[1].is_stored_generated());
  EXPECT_TRUE(table.columns[2].is_virtual_generated());
  // The regenerated text keeps the kind of each column.
  EXPECT_NE(table.to_sql().find("STORED"), std::string::npos) << table.to_sql();
  auto again = BTreeTable::from_sql(table.to_sql(), 2);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again.value().columns[1].is_stored_generated());
  EXPECT_TRUE(again.value().columns[2].is_virtual_generated());
}

TEST(GeneratedColumns, ACopyBuildsItsOwnGraph) {
  auto t = make("CREATE TABLE t(a, b AS (a + 1))");
  ASSERT_TRUE(t) << t.error().to_string();
  const BTreeTable& table = t.value();
  auto first = table.column_graph();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value().get(), table.column_graph().value().get());
  BTreeTable copy = table;
  EXPECT_EQ(copy.column_dependencies.get(), nullptr);
  auto rebuilt = copy.column_graph();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt.value().get(), first.value().get());
  EXPECT_EQ(rebuilt.value()->topological_sort, first.value()->topological_sort);
}

}  // namespace
