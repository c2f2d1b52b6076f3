// What the circuit path takes from a view's SELECT: its base tables, their
// aliases and query names, the per-table WHERE conditions population
// pre-filters with, and the population queries built from them; the
// per-transaction change lists; and the view's circuit fed through them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/incremental/view_tables.h"
#include "engine/core/incremental/view_tx_state.h"
#include "engine/core/schema/schema.h"
#include "engine/core/types/compare.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

namespace schema = qorda_core::schema;
namespace inc = qorda_core::incremental;
namespace ast = qorda_parser::ast;
using qorda_core::types::Value;

std::shared_ptr<schema::Schema> vt_catalogue() {
  auto s = schema::Schema::with_options();
  struct Row {
    const char* type;
    const char* name;
    std::int64_t root;
    const char* sql;
  };
  const std::vector<Row> rows = {
      {"table", "t", 2, "CREATE TABLE t(a INT, b TEXT)"},
      {"table", "p", 3, "CREATE TABLE p(id INTEGER PRIMARY KEY, a INT)"},
      {"table", "t1", 4, "CREATE TABLE t1(a INT, x INT)"},
      {"table", "t2", 5, "CREATE TABLE t2(b INT, y INT)"},
      {"table", "my t", 6, "CREATE TABLE \"my t\"(a INT)"},
      {"view", "vw", 0, "CREATE VIEW vw AS SELECT a FROM t"},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(s->handle_schema_row(r.type, r.name, r.name, r.root, std::string_view(r.sql)).ok())
        << r.name;
  }
  return s;
}

ast::Select vt_select(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  return *cmd.value()->stmt.get_if<ast::Select>();
}

// An expression's text as the printer gives it back, so cases are written
// in plain SQL.
std::string reprinted(const std::string& expr) {
  const ast::Select s = vt_select("SELECT " + expr);
  const auto& one = *s.body.select.get_if<ast::OneSelect::Select>();
  return ast::fmt::to_sql(*one.columns.front().get_if<ast::ResultColumn::Expr>()->expr);
}

std::map<std::string, std::vector<std::string>> reprinted(
    const std::map<std::string, std::vector<std::string>>& cases) {
  auto out = cases;
  for (auto& [table, list] : out) {
    for (auto& c : list) {
      if (c != "-") c = reprinted(c);
    }
  }
  return out;
}

// Each table's conditions as printed, "-" for an arm without one.
std::map<std::string, std::vector<std::string>> printed(const inc::ViewTables& parts) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [table, list] : parts.table_conditions) {
    auto& got = out[table];
    for (const auto& c : list) got.push_back(c ? ast::fmt::to_sql(*c) : "-");
  }
  return out;
}

TEST(ViewTables, ConditionsAreKeptPerTableWhenTheyConcernItAlone) {
  auto cat = vt_catalogue();
  struct Case {
    std::string select;
    std::map<std::string, std::vector<std::string>> conditions;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE a > 5", {{"t", {"a > 5"}}}},
      {"SELECT a FROM t", {{"t", {"-"}}}},
      // Kept qualified: population drops the qualifier.
      {"SELECT x.a FROM main.t AS x WHERE x.a > 5", {{"t", {"x.a > 5"}}}},
      {"SELECT t1.a FROM t1 JOIN t2 ON t1.a = t2.b WHERE t1.a > 5 AND t2.b = 1",
       {{"t1", {"t1.a > 5"}}, {"t2", {"t2.b = 1"}}}},
      {"SELECT t1.a FROM t1 JOIN t2 ON t1.a = t2.b WHERE t1.a > t2.b",
       {{"t1", {"-"}}, {"t2", {"-"}}}},
      // A bare column belongs to the first table that has it.
      {"SELECT t1.a FROM t1, t2 WHERE x > 1 AND y < 2 AND a = 3",
       {{"t1", {"x > 1 AND a = 3"}}, {"t2", {"y < 2"}}}},
      // LIKE and a parenthesised expression name no table; a concatenation
      // is no simple comparison; a negated column is.
      {"SELECT a FROM t WHERE a LIKE 'x%'", {{"t", {"-"}}}},
      {"SELECT a FROM t WHERE (a > 5)", {{"t", {"-"}}}},
      {"SELECT a FROM t WHERE b || 'x' = 'yx'", {{"t", {"-"}}}},
      {"SELECT a FROM t WHERE -a > 5", {{"t", {"-a > 5"}}}},
      {"SELECT a FROM t WHERE ~a > 5", {{"t", {"-"}}}},
      {"SELECT a FROM t WHERE a > 5 AND b LIKE 'x%'", {{"t", {"a > 5"}}}},
      {"SELECT a FROM t WHERE a > 5 OR a < 2", {{"t", {"a > 5 OR a < 2"}}}},
      {"SELECT a FROM t WHERE a > 5 OR b LIKE 'x%'", {{"t", {"-"}}}},
      {"SELECT a FROM t WHERE b IS NOT NULL", {{"t", {"b IS NOT NULL"}}}},
      {"SELECT a FROM t WHERE a IN (1, 2)", {{"t", {"-"}}}},
      // One entry per arm for every table known by then.
      {"SELECT a FROM t WHERE a > 5 UNION SELECT a FROM t WHERE a LIKE '1%'",
       {{"t", {"a > 5", "-"}}}},
      {"SELECT a FROM t WHERE a > 5 UNION ALL SELECT a FROM p WHERE a < 2",
       {{"t", {"a > 5", "-"}}, {"p", {"a < 2"}}}},
      // A CTE is no base table; its body's tables are.
      {"WITH c AS (SELECT a FROM t WHERE a > 1) SELECT a FROM c WHERE a < 9",
       {{"t", {"a > 1", "a < 9"}}}},
      // A subquery in FROM contributes no table.
      {"SELECT a FROM (SELECT a FROM t) WHERE a > 1", {}},
  };
  for (const auto& c : cases) {
    auto parts = inc::extract_view_tables(vt_select(c.select), *cat);
    ASSERT_TRUE(parts.ok()) << c.select << ": " << parts.error().to_string();
    EXPECT_EQ(printed(parts.value()), reprinted(c.conditions)) << c.select;
    for (const auto& [name, table] : parts.value().tables) {
      EXPECT_EQ(parts.value().qualified_table_names.count(name), 1u) << c.select;
      EXPECT_EQ(parts.value().table_conditions.count(name), 1u) << c.select;
    }
  }
}

TEST(ViewTables, AliasesQualifiedNamesAndRefusals) {
  auto cat = vt_catalogue();
  auto parts = inc::extract_view_tables(
      vt_select("SELECT x.a, y.b FROM main.t AS x JOIN t2 y ON x.a = y.b"), *cat);
  ASSERT_TRUE(parts.ok()) << parts.error().to_string();
  EXPECT_EQ(parts.value().table_aliases,
            (std::map<std::string, std::string>{{"x", "t"}, {"y", "t2"}}));
  EXPECT_EQ(parts.value().qualified_table_names,
            (std::map<std::string, std::string>{{"t", "main.t"}, {"t2", "t2"}}));

  for (const char* sql : {"SELECT a FROM vw", "SELECT a FROM nowhere"}) {
    auto refused = inc::extract_view_tables(vt_select(sql), *cat);
    ASSERT_FALSE(refused.ok()) << sql;
    const std::string name = std::string(sql).substr(std::string(sql).rfind(' ') + 1);
    EXPECT_NE(refused.error().to_string().find("Table '" + name + "' not found in schema"),
              std::string::npos)
        << refused.error().to_string();
  }
}

TEST(ViewTables, PopulationQueriesReadEachTableThroughItsConditions) {
  auto cat = vt_catalogue();
  struct Case {
    std::string select;
    std::vector<std::string> queries;  // in the order the tables are referenced
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM p", {"SELECT * FROM p"}},
      {"SELECT * FROM t", {"SELECT *, rowid FROM t"}},
      {"SELECT a FROM t WHERE a > 5", {"SELECT *, rowid FROM t WHERE a > 5"}},
      {"SELECT x.a FROM t AS x WHERE x.a > 5", {"SELECT *, rowid FROM t WHERE a > 5"}},
      {"SELECT x.a FROM main.t AS x WHERE x.a > 5", {"SELECT *, rowid FROM main.t WHERE a > 5"}},
      {"SELECT a FROM t WHERE a > 5 UNION SELECT a FROM t WHERE a < 2",
       {"SELECT *, rowid FROM t WHERE (a > 5) OR (a < 2)"}},
      {"SELECT a FROM t WHERE a > 5 UNION SELECT a FROM t WHERE a LIKE '1%'",
       {"SELECT *, rowid FROM t"}},
      // A name that needs quoting stays a name.
      {"SELECT a FROM \"my t\" WHERE a = 1", {"SELECT *, rowid FROM \"my t\" WHERE a = 1"}},
      {"SELECT p.a FROM p JOIN t1 ON p.a = t1.a WHERE t1.x > 0 AND p.id < 10",
       {"SELECT * FROM p WHERE id < 10", "SELECT *, rowid FROM t1 WHERE x > 0"}},
  };
  for (const auto& c : cases) {
    auto parts = inc::extract_view_tables(vt_select(c.select), *cat);
    ASSERT_TRUE(parts.ok()) << c.select << ": " << parts.error().to_string();
    std::vector<std::shared_ptr<const schema::BTreeTable>> referenced;
    for (const auto& [name, table] : parts.value().tables) referenced.push_back(table);
    auto queries = inc::generate_populate_queries(referenced, parts.value());
    ASSERT_TRUE(queries.ok()) << c.select;
    EXPECT_EQ(queries.value(), c.queries) << c.select;
  }
  auto none = inc::generate_populate_queries({}, inc::ViewTables{});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().to_string().find("No tables to populate from"), std::string::npos);
}

TEST(ViewDefinition, OnlyTheFirstCreateMaterializedViewStatementDefinesAView) {
  auto cat = vt_catalogue();
  const std::string explain = "EXPLAIN CREATE MATERIALIZED VIEW v AS SELECT a FROM t";
  auto refused = inc::IncrementalView::from_sql(explain, *cat, 10, 11, 12);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("View is not a CREATE MATERIALIZED VIEW statement: " +
                                             explain),
            std::string::npos)
      << refused.error().to_string();

  auto two = inc::IncrementalView::from_sql(
      "CREATE MATERIALIZED VIEW v AS SELECT a FROM t WHERE a > 5; DROP TABLE t", *cat, 10, 11, 12);
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  EXPECT_EQ(two.value().name(), "v");
  ASSERT_NE(two.value().circuit(), nullptr) << two.value().circuit_refusal();
  ASSERT_EQ(two.value().referenced_tables().size(), 1u);
  EXPECT_EQ(two.value().referenced_tables()[0]->name, "t");
  EXPECT_EQ(two.value().populate_queries().value(),
            std::vector<std::string>{"SELECT *, rowid FROM t WHERE a > 5"});

  // A view over a plain view is still a view; only the circuit refuses it.
  auto over_view = inc::IncrementalView::from_sql("CREATE MATERIALIZED VIEW w AS SELECT a FROM vw",
                                                  *cat, 10, 0, 0);
  ASSERT_TRUE(over_view.ok()) << over_view.error().to_string();
  EXPECT_EQ(over_view.value().circuit(), nullptr);
  EXPECT_NE(over_view.value().circuit_refusal().find("Table 'vw' not found in schema"),
            std::string::npos);
}

TEST(ViewTransactionState, ChangesAreAppendedPerViewAndTableInOrder) {
  inc::AllViewsTxState all;
  auto v1 = all.get_or_create("v1");
  EXPECT_EQ(all.get_or_create("v1"), v1);
  auto v2 = all.get_or_create("v2");
  EXPECT_NE(v1, v2);
  EXPECT_EQ(all.get("V1"), nullptr);  // names are matched exactly

  // An UPDATE of row 7 is its old row's -1, then its new row's +1; each
  // view gets its own entries.
  for (auto& v : {v1, v2}) {
    v->insert("t", 7, {Value::integer(1)});
    v->remove("t", 7, {Value::integer(1)});
    v->insert("t", 7, {Value::integer(2)});
  }
  v1->insert("u", 1, {Value::text("x")});
  EXPECT_EQ(v1->entry_count(), 4u);
  EXPECT_EQ(v2->entry_count(), 3u);
  const auto t = v1->delta_set().get("t").changes;
  ASSERT_EQ(t.size(), 3u);
  const std::vector<std::int64_t> weights = {t[0].second, t[1].second, t[2].second};
  EXPECT_EQ(weights, (std::vector<std::int64_t>{1, -1, 1}));
  EXPECT_EQ(t[2].first.values(), std::vector<Value>{Value::integer(2)});

  // A statement undone alone takes back its own entries only.
  const auto mark = v1->sizes();
  v1->insert("t", 8, {Value::integer(3)});
  v1->insert("w", 1, {Value::integer(4)});
  v1->truncate(mark);
  EXPECT_EQ(v1->entry_count(), 4u);
  EXPECT_TRUE(v1->delta_set().get("w").empty());

  EXPECT_EQ(all.view_names(), (std::vector<std::string>{"v1", "v2"}));
  all.clear();
  EXPECT_TRUE(all.empty());
  // A cursor that still holds a view's state keeps it.
  EXPECT_EQ(v1->entry_count(), 4u);
  EXPECT_TRUE(all.get_or_create("v1")->empty());
}

TEST(ViewDefinition, TheCircuitTurnsRecordedChangesIntoTheViewsDelta) {
  auto cat = vt_catalogue();
  auto built = inc::IncrementalView::from_sql(
      "CREATE MATERIALIZED VIEW v AS SELECT a * 2 AS d, b FROM t WHERE a > 5", *cat, 10, 11, 12);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  inc::IncrementalView& view = built.value();
  ASSERT_NE(view.circuit(), nullptr) << view.circuit_refusal();

  inc::ViewTransactionState tx;
  tx.insert("t", 1, {Value::integer(9), Value::text("x")});
  tx.insert("t", 2, {Value::integer(3), Value::text("y")});  // filtered out
  // Inserted and removed in one transaction: nothing reaches the view.
  tx.insert("t", 3, {Value::integer(7), Value::text("z")});
  tx.remove("t", 3, {Value::integer(7), Value::text("z")});
  // Updated across the filter's edge: the old row leaves, the new is out.
  tx.remove("t", 4, {Value::integer(6), Value::text("w")});
  tx.insert("t", 4, {Value::integer(5), Value::text("w")});

  auto uncommitted = view.execute_with_uncommitted(tx.delta_set());
  ASSERT_TRUE(uncommitted.ok()) << uncommitted.error().to_string();
  auto committed = view.merge_delta(tx.delta_set());
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  for (const auto* d : {&uncommitted.value(), &committed.value()}) {
    const auto z = inc::SimpleZSet::from_delta(*d);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;  // rowid, weight
    for (const auto& [row, w] : z.entries()) got.emplace_back(row.rowid(), w);
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {4, -1}}));
    EXPECT_EQ(z.seek(1, qorda_core::types::SeekOp::ge(true)).front().first.values(),
              (std::vector<Value>{Value::integer(18), Value::text("x")}));
  }

  // Population feeds one base row of a referenced table at a time.
  auto one = view.process_one_row(5, {Value::integer(10), Value::null()}, 0);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(one.value().changes[0].first.values(),
            (std::vector<Value>{Value::integer(20), Value::null()}));
  EXPECT_FALSE(view.process_one_row(5, {}, 1).ok());
  EXPECT_TRUE(view.merge_delta(inc::DeltaSet{}).value().empty());
}

}  // namespace
