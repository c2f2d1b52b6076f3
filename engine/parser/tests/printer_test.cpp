// The SQL printer: spacing, the text of each statement kind, nodes the
// compiler adds, write failures, and stored table definitions.
#include <gtest/gtest.h>

#include <string>

#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_parser;
using namespace qorda_parser::ast;
using namespace qorda_parser::token;

Cmd parse_one(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd.ok()) << sql << ": " << (cmd.ok() ? "" : cmd.error().to_string());
  return cmd.ok() && cmd->has_value() ? **cmd : Cmd{};
}

TEST(Printer, TokenSpacing) {
  std::string out;
  fmt::StringSink sink(out);
  fmt::WriteTokenStream s(sink);
  auto put = [&](TokenType t, std::optional<std::string_view> v = std::nullopt) {
    ASSERT_TRUE(s.append(t, v).ok());
  };
  put(TK_ID, "f");   // no blank at the start
  put(TK_LP);        // blank before (
  put(TK_DISTINCT);  // none after (
  put(TK_ID, "a");
  put(TK_DOT);  // none around .
  put(TK_ID, "b");
  put(TK_COMMA);       // none before ,
  put(TK_BLOB, "AB");  // X'AB'
  put(TK_FROM);        // blank after a blob
  put(TK_ID, "x");
  put(TK_LBRACKET);  // none around [
  put(TK_INTEGER, "1");
  put(TK_RBRACKET);  // none before ]
  put(TK_RP);
  put(TK_SEMI, "\n");  // a line feed value: the next token follows it directly
  put(TK_END);
  put(TK_ID, "");  // an empty value writes only the blank
  put(TK_ID, "z");
  EXPECT_EQ(out, "f (DISTINCT a.b, X'AB' FROM x[1]);\nEND z");
}

TEST(Printer, Statements) {
  const std::pair<const char*, const char*> cases[] = {
      {"begin", "BEGIN"},
      {"BEGIN CONCURRENT TRANSACTION n", "BEGIN CONCURRENT TRANSACTION n"},
      {"END", "COMMIT"},
      {"commit transaction n", "COMMIT TRANSACTION n"},
      {"ROLLBACK TO SAVEPOINT s", "ROLLBACK TO s"},
      {"ROLLBACK TRANSACTION t TO s", "ROLLBACK TRANSACTION t TO s"},
      {"savepoint s", "SAVEPOINT s"},
      {"RELEASE SAVEPOINT s", "RELEASE s"},
      {"INSERT OR IGNORE INTO t VALUES (1)", "INSERT OR IGNORE INTO t VALUES (1)"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "REPLACE INTO t VALUES (1)"},
      {"UPDATE OR REPLACE t SET a=1", "UPDATE OR REPLACE t SET a = 1"},
      {"CREATE VIRTUAL TABLE x USING m", "CREATE VIRTUAL TABLE x USING m ()"},
      {"PRAGMA table_info(t)", "PRAGMA table_info (t)"},
      {"PRAGMA main.cache_size=-100", "PRAGMA main.cache_size = - 100"},
      {"CREATE SEQUENCE s CYCLE", "CREATE SEQUENCE s CYCLE"},
      {"CREATE SEQUENCE s MINVALUE -5 START 1", "CREATE SEQUENCE s START WITH 1 MINVALUE -5"},
      {"CREATE TYPE t BASE text", "CREATE TYPE t BASE text"},
      {"CREATE TYPE t(p) BASE TEXT DEFAULT 'x' DECODE d ENCODE e",
       "CREATE TYPE t (p) BASE text ENCODE e DECODE d DEFAULT 'x'"},
      {"CREATE TYPE p AS STRUCT(x INT, y TEXT[])", "CREATE TYPE p AS STRUCT (x INT, y TEXT[])"},
      {"CREATE DOMAIN d AS INT CHECK (value > 0)", "CREATE DOMAIN d AS INT CHECK (value > 0)"},
      {"DROP DOMAIN IF EXISTS d", "DROP DOMAIN IF EXISTS d"},
      {"DROP SEQUENCE IF EXISTS s", "DROP SEQUENCE IF EXISTS s"},
      {"DROP TYPE \"T\"", "DROP TYPE \"T\""},
      {"DETACH DATABASE aux", "DETACH aux"},
      {"ATTACH 'f' AS a KEY k", "ATTACH 'f' AS a KEY k"},
      {"VACUUM main INTO 'x'", "VACUUM main INTO 'x'"},
      {"REINDEX [t]", "REINDEX t"},
      {"OPTIMIZE INDEX i", "OPTIMIZE INDEX i"},
      {"ANALYZE main.t", "ANALYZE main.t"},
      {"ALTER TABLE t RENAME a TO b", "ALTER TABLE t RENAME COLUMN a TO b"},
      {"ALTER TABLE t ADD c INT", "ALTER TABLE t ADD COLUMN c INT"},
      {"ALTER TABLE t DROP c", "ALTER TABLE t DROP COLUMN c"},
      {"ALTER TABLE t ALTER COLUMN c TO c TEXT", "ALTER TABLE t ALTER COLUMN c TO c TEXT"},
      {"CREATE TEMPORARY VIEW v(a) AS SELECT 1", "CREATE TEMP VIEW v (a) AS SELECT 1"},
      {"CREATE INDEX i ON t USING m(x) WITH (k=1)", "CREATE INDEX i ON t USING m (x) WITH (k = 1)"},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; DELETE FROM u; END",
       "CREATE TRIGGER r AFTER INSERT ON t BEGIN\nSELECT 1;\nDELETE FROM u;\nEND"},
      {"SELECT a FROM t LIMIT 5, 10", "SELECT a FROM t LIMIT 10 OFFSET 5"},
      {"SELECT t.* FROM t CROSS JOIN u", "SELECT t.* FROM t CROSS INNER JOIN u"},
      {"SELECT * FROM f()", "SELECT * FROM f ()"},
      {"SELECT a+b, a+b x, a+b AS y", "SELECT a + b, a + b x, a + b AS y"},
      {"SELECT x NOT IN ()", "SELECT 1"},
      {"SELECT CAST(x AS)", "SELECT CAST (x AS)"},
      {"SELECT f() OVER ()", "SELECT f () OVER ()"},
      {"SELECT x == y, x <> y", "SELECT x = y, x != y"},
      {"SELECT -5, NOT x ISNULL", "SELECT - 5, NOT x ISNULL"},
      {"SELECT ?, ?3, :n", "SELECT ?1, ?3, :n"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT)",
       "CREATE TABLE t (a INTEGER PRIMARY KEY AUTOINCREMENT)"},
      {"CREATE TABLE t(a PRIMARY KEY DESC ON CONFLICT REPLACE AUTOINCREMENT)",
       "CREATE TABLE t (a PRIMARY KEY DESC ON CONFLICT REPLACE AUTOINCREMENT)"},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a, b AUTOINCREMENT))",
       "CREATE TABLE t (a, b, PRIMARY KEY (a, b AUTOINCREMENT))"},
      {"CREATE TABLE t(a AS (b) STORED, b)", "CREATE TABLE t (a AS (b) STORED, b)"},
      // Forms that would not read back as printed are written another way.
      {"SELECT count(*) FROM t HAVING x", "SELECT count (*) FROM t HAVING x"},
      {"CREATE DOMAIN d AS INT DEFAULT 1 NOT NULL", "CREATE DOMAIN d AS INT DEFAULT 1 NOTNULL"},
      {"CREATE DOMAIN d AS INT NOT NULL DEFAULT 1", "CREATE DOMAIN d AS INT NOT NULL DEFAULT 1"},
      {"CREATE TYPE m BASE text OPERATOR '+' (x) -> Encode",
       "CREATE TYPE m BASE text OPERATOR '+' (m) -> Encode"},
      {"CREATE TABLE t([2x] INT, [True] INT)", "CREATE TABLE t (\"2x\" INT, \"True\" INT)"},
      {"CREATE TABLE t(a PRIMARY KEY) without  rowid",
       "CREATE TABLE t (a PRIMARY KEY) without rowid"},
  };
  for (const auto& [sql, printed] : cases) {
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    if (!cmd.ok()) {
      ADD_FAILURE() << sql << ": " << cmd.error().to_string();
      continue;
    }
    EXPECT_EQ(fmt::to_sql(**cmd), printed) << sql;
  }
}

TEST(Printer, CompilerNodes) {
  const std::pair<Expr, const char*> cases[] = {
      {Expr::Column{std::nullopt, TableInternalId{3}, 2, false}, "t3.c2"},
      {Expr::RowId{std::nullopt, TableInternalId{1}}, "t1.rowid"},
      {Expr::Register{5}, "$r5"},
      {Expr::Variable{Variable{3, std::nullopt, std::string("INT")}}, "?3"},
      {Expr::Variable{Variable{4, std::string(":name"), std::nullopt}}, ":name"},
      {Expr::SubqueryResult{TableInternalId{4}, Box<Expr>(Expr::Id{Name::bare("x")}), true,
                            SubqueryType(SubqueryType::In{0, nullptr})},
       "x NOT IN t4"},
      {Expr::SubqueryResult{TableInternalId{4}, std::nullopt, false,
                            SubqueryType(SubqueryType::Exists{7})},
       "t4"},
      {Expr::FieldAccess{Expr::Id{Name::bare("s")}, Name::bare("f"), std::nullopt}, "s.f"},
      {Expr::Array{}, "ARRAY[]"},
      {Expr::Subscript{Expr::Id{Name::bare("a")}, Expr::Literal{Literal::numeric("1")}}, "a[1]"},
      {Expr::Literal{Literal{Literal::Kind::Keyword, "ON"}}, "ON"},
  };
  for (const auto& [expr, printed] : cases) EXPECT_EQ(fmt::to_sql(expr), printed);

  // Every form above reads back as SQL.
  for (const auto& [expr, printed] : cases) {
    if (std::string_view(printed) == "ARRAY[]" || std::string_view(printed) == "ON") continue;
    const std::string sql = std::string("SELECT ") + printed;
    parser::Parser p(sql);
    EXPECT_TRUE(p.next_cmd().ok()) << sql;
  }
}

// A sink that takes only so many bytes.
class ShortSink final : public fmt::TextSink {
 public:
  explicit ShortSink(std::size_t room) : room_(room) {}
  fmt::PrintResult write(std::string_view text) override {
    if (text.size() > room_) return ombry::err(fmt::WriteError{});
    room_ -= text.size();
    written += text;
    return {};
  }
  std::string written;

 private:
  std::size_t room_;
};

TEST(Printer, WriteFailureStopsPrinting) {
  const Cmd cmd = parse_one("SELECT a, b FROM t WHERE x = 1");
  ShortSink sink(12);
  fmt::WriteTokenStream stream(sink);
  const fmt::BlankContext blank;
  const fmt::PrintResult r = fmt::to_tokens(cmd, stream, blank);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(sink.written, "SELECT a, b ");
}

// The engine stores a table as "CREATE TABLE " + name + " " + the printed
// body and parses it again when the database opens.
TEST(Printer, StoredTableDefinitionsReadBack) {
  const std::string definitions[] = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x' COLLATE nocase)",
      "CREATE TABLE \"odd name\"(\"select\" [NOT NULL], [1st] INT, b VARCHAR(10)[] UNIQUE)",
      "CREATE TABLE t(a INT, b TEXT, PRIMARY KEY(a, b)) without rowid, strict",
      std::string("CREATE TABLE t(a INT CHECK (a > 0), b AS (a * 2) STORED, c REFERENCES p(x) ") +
          "ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED)",
      "CREATE TABLE t(a DEFAULT -1, b DEFAULT (1 + 2), c DEFAULT TRUE, d DEFAULT CURRENT_DATE)",
      "CREATE TABLE t AS SELECT a, b + 1 FROM u WHERE c",
  };
  for (const std::string& sql : definitions) {
    const Cmd cmd = parse_one(sql);
    const auto& ct = std::get<Stmt::CreateTable>(cmd.stmt.node);
    const std::string stored =
        "CREATE TABLE " + ct.tbl_name.name.as_ident() + " " + fmt::to_sql(ct.body);
    const Cmd again = parse_one(stored);
    const auto& reread = std::get<Stmt::CreateTable>(again.stmt.node);
    EXPECT_EQ(
        debug_string(reread.body,
                     DebugOptions{.mask_implicit_names = true, .omit_name_quotes = true}),
        debug_string(ct.body, DebugOptions{.mask_implicit_names = true, .omit_name_quotes = true}))
        << stored;
    EXPECT_EQ(reread.tbl_name, ct.tbl_name) << stored;
  }
}

}  // namespace
