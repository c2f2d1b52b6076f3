// WITH clauses and subqueries in FROM through the translation entry: what
// is refused, with which text, and that valid forms compile; and the write
// statements that query_only refuses.
#include <gtest/gtest.h>

#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;
namespace ast = qorda_parser::ast;

std::shared_ptr<const schema::Schema> cte_test_schema() {
  auto s = schema::Schema::with_options();
  EXPECT_TRUE(
      s->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(id INTEGER PRIMARY KEY, a)"));
  EXPECT_TRUE(s->populate_indices());
  return s;
}

VResult<vdbe::Program> cte_test_compile(const std::string& sql,
                                        translate::TranslateOptions options = {}) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  // Some refusals come from the parser already.
  if (!cmd) return ombry::err(VarloError::parse(cmd.error().to_string()));
  EXPECT_TRUE(cmd.value()) << sql;
  return translate::translate(cte_test_schema(), cmd.value()->stmt, vdbe::QueryMode::Normal,
                              options, nullptr, sql);
}

TEST(Cte, RefusedFormsAndTheirTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"WITH RECURSIVE r AS (SELECT 1) SELECT * FROM r",
       "Parse error: Recursive CTEs are not yet supported"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c",
       "Parse error: Recursive CTEs are not yet supported"},
      {"WITH Aa AS (SELECT 1), aA AS (SELECT 2) SELECT * FROM aa",
       "Parse error: duplicate WITH table name: aA"},
      {"WITH c(x, y) AS (SELECT 1) SELECT * FROM c",
       "Parse error: table c has 1 columns but 2 column names were provided"},
      {"WITH c AS (SELECT * FROM c) SELECT * FROM c", "Parse error: circular reference: c"},
      {"WITH a AS (SELECT * FROM b), b AS (SELECT * FROM a) SELECT * FROM a",
       "Parse error: circular reference: a"},
      {"WITH c AS (SELECT 1 AS x) SELECT c.x FROM t", "Parse error: no such column: c.x"},
      {"WITH c AS (SELECT 1 AS x) SELECT y FROM c", "Parse error: no such column: y"},
      {"SELECT * FROM (SELECT nope FROM t)", "Parse error: no such column: nope"},
  };
  for (const auto& [sql, msg] : cases) {
    auto r = cte_test_compile(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().to_string(), msg) << sql;
  }
}

TEST(Cte, ValidFormsCompile) {
  for (const char* sql : {
           "WITH c AS (SELECT a FROM t) SELECT * FROM c",
           "WITH c(x) AS (VALUES (1), (2)) SELECT x FROM c WHERE x > 1 ORDER BY x DESC LIMIT 1",
           "WITH a AS (SELECT 1 AS x), b AS (SELECT x FROM a) SELECT * FROM b",
           "WITH t AS (SELECT 5 AS a) SELECT a FROM t",
           "SELECT (WITH c AS (SELECT a FROM t) SELECT count(*) FROM c)",
           "SELECT s.a FROM (SELECT a FROM t) AS s",
           "WITH c AS MATERIALIZED (SELECT 1 AS x) SELECT x FROM c",
           "WITH c AS NOT MATERIALIZED (SELECT 1 AS x) SELECT x FROM c",
       }) {
    auto r = cte_test_compile(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
  }
}

TEST(QueryOnly, RefusesEveryWrite) {
  translate::TranslateOptions query_only;
  query_only.query_only = true;
  for (const char* sql : {"DROP TRIGGER tr", "DROP TRIGGER IF EXISTS tr", "REINDEX", "REINDEX t",
                          "CREATE TABLE x(a)", "DROP TABLE t"}) {
    auto r = cte_test_compile(sql, query_only);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().to_string(),
              "Parse error: Cannot execute write statement in query_only mode")
        << sql;
  }
}

}  // namespace
