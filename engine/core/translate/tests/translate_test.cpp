// Statement translation through the entry: dispatch refusals, name binding
// errors, SELECT planning and the shape of the programs for the statements
// of the first road.
#include <gtest/gtest.h>

#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;
namespace ast = qorda_parser::ast;

std::shared_ptr<const schema::Schema> test_schema() {
  auto s = schema::Schema::with_options();
  EXPECT_TRUE(s->handle_schema_row("table", "t", "t", 2,
                                   "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL)"));
  EXPECT_TRUE(s->handle_schema_row("table", "u", "u", 3, "CREATE TABLE u(a, c)"));
  EXPECT_TRUE(s->handle_schema_row("index", "ta", "t", 4, "CREATE INDEX ta ON t(a)"));
  EXPECT_TRUE(s->populate_indices());
  return s;
}

ast::Stmt parse(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  return cmd.value()->stmt;
}

VResult<vdbe::Program> compile(const std::string& sql, translate::TranslateOptions options = {}) {
  return translate::translate(test_schema(), parse(sql), vdbe::QueryMode::Normal, options, nullptr,
                              sql);
}

std::vector<std::string> opcodes(const vdbe::Program& p) {
  std::vector<std::string> out;
  for (const auto& [i, n] : p.insns()) out.emplace_back(vdbe::insn_name(i));
  return out;
}

TEST(Translate, RefusalsAndBindingErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT x FROM t", "Parse error: no such column: x"},
      {"SELECT * FROM nope", "Parse error: no such table: nope"},
      {"SELECT a FROM t, u", "Parse error: ambiguous column name: a"},
      {"SELECT z.a FROM t", "Parse error: no such table: z"},
      {"SELECT t.x FROM t", "Parse error: no such column: x"},
      {"SELECT a FROM t ORDER BY 2",
       "Parse error: 1st ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT a FROM t ORDER BY a, 0",
       "Parse error: 2nd ORDER BY term out of range - should be between 1 and 1"},
      {"DELETE FROM t ORDER BY a LIMIT 1",
       "Parse error: ORDER BY clause is not supported in DELETE"},
      {"SELECT * FROM t WHERE count(*) > 1", "Parse error: misuse of aggregate: count()"},
      {"SELECT 1 = (2, 3)",
       "Parse error: all arguments to binary operator = must return the same number of values. "
       "Got: (1) = (2)"},
      {"SELECT (1, 2) + (3, 4)", "Parse error: row value misused"},
      // A row value where one value is wanted names its clause; the first
      // clause in the order checked wins.
      {"SELECT (1, 2) FROM t WHERE (a, b)",
       "Parse error: result column must return 1 value, got 2"},
      {"SELECT a FROM t ORDER BY (a, b, 1)",
       "Parse error: order by expression must return 1 value, got 3"},
      {"SELECT a FROM t GROUP BY (a, b)",
       "Parse error: group by expression must return 1 value, got 2"},
      {"SELECT count(*) FROM t HAVING (1, 2)",
       "Parse error: having expression must return 1 value, got 2"},
      {"SELECT a FROM t WHERE (a, b)",
       "Parse error: where clause expression must return 1 value, got 2"},
      {"VALUES ((1, 2))", "Parse error: value must return 1 value, got 2"},
      {"SELECT a FROM t LIMIT (1, 2)", "Parse error: limit expression must return 1 value, got 2"},
      {"SELECT a FROM t LIMIT 1 OFFSET (1, 2)",
       "Parse error: offset expression must return 1 value, got 2"},
      // An ordering inside an aggregate's arguments is refused, not ignored.
      {"SELECT group_concat(a ORDER BY b DESC) FROM t",
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"SELECT string_agg(a, ',' ORDER BY id) FROM t GROUP BY b",
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"SELECT count(a ORDER BY a) FROM t",
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
  };
  for (const auto& [sql, msg] : cases) {
    auto r = compile(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().to_string(), msg) << sql;
  }
  translate::TranslateOptions query_only;
  query_only.query_only = true;
  auto w = compile("INSERT INTO t VALUES (1, 'a', 2)", query_only);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(),
            "Parse error: Cannot execute write statement in query_only mode");
  auto v = compile("VACUUM", query_only);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "Parse error: Cannot execute VACUUM in query_only mode");
  EXPECT_TRUE(compile("SELECT a FROM t", query_only));

  translate::TranslateOptions require_where;
  require_where.require_where = true;
  auto d = compile("DELETE FROM t ORDER BY a LIMIT 1", require_where);
  ASSERT_FALSE(d);  // the ORDER BY check comes first
  EXPECT_EQ(d.error().to_string(), "Parse error: ORDER BY clause is not supported in DELETE");
  auto u = compile("UPDATE t SET a = 1", require_where);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().to_string(),
            "Parse error: UPDATE without a WHERE clause is not allowed when require_where (or "
            "i_am_a_dummy) is enabled");
  auto ty = compile("CREATE TYPE x AS STRUCT(a INT)");
  if (!ty) {
    EXPECT_EQ(ty.error().to_string(),
              "Parse error: Custom types require --experimental-custom-types flag");
  }
}

TEST(Translate, PragmaList) {
  for (std::string sql : {"PRAGMA pragma_list", "PRAGMA PRAGMA_LIST", "PRAGMA nodb.pragma_list"}) {
    auto p = compile(sql);
    ASSERT_TRUE(p) << sql << ": " << p.error().to_string();
    const auto& prepared = *p.value().prepared;
    ASSERT_EQ(prepared.result_columns.size(), 1u);
    EXPECT_EQ(prepared.result_columns[0].name, "pragma_list");
    std::size_t rows = 0, strings = 0, transactions = 0;
    for (const auto& name : opcodes(p.value())) {
      rows += name == "ResultRow";
      strings += name == "String8";
      transactions += name == "Transaction";
    }
    EXPECT_EQ(rows, 50u);
    EXPECT_EQ(strings, 50u);
    EXPECT_EQ(transactions, 0u);  // no transaction is marked
  }
  // A pragma named in any case is that pragma: one not built yet is a coded
  // refusal, never a silent no-op.
  for (std::string sql : {"PRAGMA table_info(t)", "PRAGMA Table_Info(t)", "PRAGMA INTEGRITY_CHECK",
                          "PRAGMA Integrity_Check"}) {
    auto refused = compile(sql);
    ASSERT_FALSE(refused) << sql;
    EXPECT_NE(refused.error().to_string().find("not supported yet"), std::string::npos) << sql;
  }
  // A name that is no pragma compiles to a program without rows.
  auto none = compile("PRAGMA no_such_pragma");
  ASSERT_TRUE(none);
  for (const auto& name : opcodes(none.value())) EXPECT_NE(name, "ResultRow");
}

TEST(Translate, SelectPrograms) {
  // A constant SELECT reads no table and marks no transaction.
  auto c = compile("SELECT 1 + 2, 'x''y', NULL");
  ASSERT_TRUE(c) << c.error().to_string();
  auto ops = opcodes(c.value());
  EXPECT_EQ(ops.front(), "Init");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transaction"), 0);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "ResultRow"), 1);

  auto s = compile("SELECT id, a FROM t WHERE b > 1.5 AND a IS NOT NULL ORDER BY a LIMIT 3");
  ASSERT_TRUE(s) << s.error().to_string();
  ops = opcodes(s.value());
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transaction"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "ResultRow"), 1);
  const auto& cols = s.value().prepared->result_columns;
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_EQ(cols[1].name, "a");

  auto star = compile("SELECT *, rowid FROM t");
  ASSERT_TRUE(star) << star.error().to_string();
  const auto& sc = star.value().prepared->result_columns;
  ASSERT_EQ(sc.size(), 4u);
  EXPECT_EQ(sc[3].name, "id");  // the rowid reference is named by its alias column

  auto agg = compile("SELECT count(*), min(a), max(b), sum(id) FROM t WHERE 0");
  ASSERT_TRUE(agg) << agg.error().to_string();
  EXPECT_EQ(agg.value().prepared->result_columns.size(), 4u);
}

}  // namespace
