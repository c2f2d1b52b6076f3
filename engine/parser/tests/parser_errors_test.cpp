// Parse errors: the exact text a user sees, the offset and, for an
// unexpected token, the ordered list of what would have been accepted.
#include <gtest/gtest.h>

#include <string>

#include "engine/parser/parser.h"

namespace {

using namespace qorda_parser;
using error::Error;

constexpr long kNone = -1;

struct Case {
  const char* sql;
  const char* text;                // Error::to_string()
  long offset = kNone;             // for unexpected tokens
  const char* expected = nullptr;  // expected_display, for unexpected tokens
};

// The first error met while parsing every command of the text.
std::optional<Error> first_error(std::string_view sql) {
  parser::Parser p(sql);
  for (;;) {
    auto r = p.next_cmd();
    if (!r.ok()) return r.error();
    if (!r->has_value()) return std::nullopt;
  }
}

void check(const Case& c) {
  const auto e = first_error(c.sql);
  ASSERT_TRUE(e.has_value()) << c.sql;
  EXPECT_EQ(e->to_string(), c.text) << c.sql;
  if (c.offset != kNone) {
    EXPECT_EQ(e->kind(), Error::Kind::ParseUnexpectedToken) << c.sql;
    EXPECT_EQ(e->offset(), static_cast<std::size_t>(c.offset)) << c.sql;
    EXPECT_EQ(e->span().offset, e->offset()) << c.sql;
  }
  if (c.expected != nullptr) {
    EXPECT_EQ(e->expected_display(), c.expected) << c.sql;
  }
}

constexpr const char* kStatements =
    "BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE, CREATE, SELECT, VALUES, WITH, ANALYZE, "
    "ATTACH, DETACH, PRAGMA, VACUUM, ALTER, DELETE, DROP, INSERT, REPLACE, UPDATE, REINDEX, or "
    "OPTIMIZE";
constexpr const char* kOperand =
    "(, CAST, datetime function, RAISE, identifier, string, INDEXED, JOIN, NULL, blob, float, "
    "integer, variable, NOT, ~, +, -, EXISTS, CASE, [, or DEFAULT";
constexpr const char* kName = "identifier, string, INDEXED, or JOIN";
constexpr const char* kTerm = "NULL, blob, string, float, integer, or datetime function";
constexpr const char* kSigned = "float, integer, +, or -";

TEST(ParseErrors, CommandsAndNames) {
  const Case cases[] = {
      {"SELECT 1 SELECT 2", "near \"SELECT\": syntax error", 9, ";"},
      {"EXPLAIN", "incomplete input"},
      {"EXPLAIN QUERY", "incomplete input"},
      {"EXPLAIN QUERY SELECT 1", "near \"SELECT\": syntax error", 14, "PLAN"},
      {"FOO", "near \"FOO\": syntax error", 0, kStatements},
      {"EXPLAIN ;", "near \";\": syntax error", 8, kStatements},
      {"SELECT 1 UNION 'abc", "non-terminated literal ''abc' at offset 15"},
      {"CREATE TABLE t(a INT, without INT)", "near \"without\": syntax error", 22, kName},
      {"SELECT * FROM t WHERE a = [abc", "incomplete input"},
      {"DROP TABLE main.", "incomplete input"},
      {"CREATE TABLE if(a)", "near \"(\": syntax error", 15, "NOT"},
      {"DROP TABLE if", "incomplete input"},
      {"INSERT INTO t (a b) VALUES (1)", "near \"b\": syntax error", 17, ")"},
      {"INSERT INTO t () VALUES (1)", "near \")\": syntax error", 15, kName},
      {"SAVEPOINT SELECT", "near \"SELECT\": syntax error", 10, kName},
      // A blob's error names the whole literal at its first byte.
      {"SELECT 1 x'00'", "near \"x'00'\": syntax error", 9, ";"},
  };
  for (const Case& c : cases) check(c);
  const auto e = first_error("SELECT 1 SELECT 2");
  EXPECT_EQ(e->span(), (error::Span{9, 1}));
  EXPECT_EQ(e->got(), token::TK_SELECT);
  const auto blob = first_error("SELECT 1 x'00'");
  EXPECT_EQ(blob->got(), token::TK_BLOB);
}

TEST(ParseErrors, Expressions) {
  const Case cases[] = {
      {"SELECT x NOT 5", "near \"5\": syntax error", 13, "BETWEEN, IN, MATCH, LIKE, or NULL"},
      {"SELECT x IS DISTINCT y", "near \"y\": syntax error", 21, "FROM"},
      {"SELECT x BETWEEN 1 OR 2", "near \"OR\": syntax error", 19, "AND"},
      {"SELECT x IN (1", "incomplete input"},
      {"SELECT x IN", "incomplete input"},
      {"SELECT x IN (,)", "near \",\": syntax error", 13, ")"},
      {"SELECT x IN (SELECT 1", "incomplete input"},
      {"SELECT a[1", "incomplete input"},
      {"SELECT a[1)", "near \")\": syntax error", 10, "]"},
      {"SELECT a[1:]", "near \"]\": syntax error", 11, kOperand},
      {"SELECT a[:2]", "near \":\": syntax error", 9, kOperand},
      {"SELECT x COLLATE 5", "near \"5\": syntax error", 17, "identifier or string"},
      {"SELECT ()", "near \")\": syntax error", 8, kOperand},
      {"SELECT x, without y", "near \"without\": syntax error", 10, kOperand},
      {"SELECT (1", "incomplete input"},
      {"SELECT (1 2)", "near \"2\": syntax error", 10, ")"},
      {"SELECT 'abc'(1)", "near \"'abc'\": syntax error", 7, "identifier, INDEXED, or JOIN"},
      {"SELECT RAISE(ROLLBACK)", "near \")\": syntax error", 21, ","},
      {"SELECT RAISE(IGNORE, 'x')", "near \",\": syntax error", 19, ")"},
      {"SELECT RAISE(REPLACE, 'x')", "near \"REPLACE\": syntax error", 13,
       "ROLLBACK, ABORT, or FAIL"},
      {"SELECT RAISE 'x'", "near \"'x'\": syntax error", 13, "("},
      {"SELECT CASE x END", "near \"END\": syntax error", 14, "WHEN"},
      {"SELECT CASE WHEN a b END", "near \"b\": syntax error", 19, "THEN"},
      {"SELECT CASE WHEN a THEN b", "incomplete input"},
      {"SELECT CASE WHEN a THEN b ELSE c", "incomplete input"},
      {"SELECT CAST(x)", "near \")\": syntax error", 13, "AS"},
      {"SELECT CAST x", "near \"x\": syntax error", 12, "("},
      {"SELECT EXISTS SELECT 1", "near \"SELECT\": syntax error", 14, "("},
      {"SELECT f(DEFAULT)", "near \"DEFAULT\": syntax error", 9, ")"},
      {"SELECT f(a,", "incomplete input"},
      {"SELECT count(*", "incomplete input"},
      {"SELECT ARRAY[1, 2", "incomplete input"},
      {"SELECT ARRAY[1 2]", "near \"2\": syntax error", 15, "]"},
      {"SELECT ?0", "variable number must be between ?1 and ?250000"},
      {"SELECT ?250001", "variable number must be between ?1 and ?250000"},
      {"SELECT ?99999999999",
       "non-integer positional variable id: number too large to fit in target type"},
      {"SELECT", "incomplete input"},
      {"SELECT -", "incomplete input"},
      {"SELECT a FROM t WHERE", "incomplete input"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ParseErrors, CallTailsWindowsAndSortLists) {
  const Case cases[] = {
      {"SELECT f(x) FILTER (x > 0)", "near \"x\": syntax error", 20, "WHERE"},
      {"SELECT f(x) FILTER (WHERE x", "incomplete input"},
      {"SELECT f(x) OVER (PARTITION BY y", "incomplete input"},
      {"SELECT f(x) OVER (PARTITION y)", "near \"y\": syntax error", 28, "BY"},
      {"SELECT f(x) OVER (ORDER BY z EXCLUDE TIES)", "near \"EXCLUDE\": syntax error", 29, ")"},
      {"SELECT f(x) OVER 5", "near \"5\": syntax error", 17, ";"},
      {"SELECT p(0.5) WITHIN GROUP ()", "WITHIN GROUP requires an ORDER BY clause"},
      {"SELECT p(0.5) WITHIN GROUP (x)", "WITHIN GROUP requires an ORDER BY clause"},
      {"SELECT p(0.5) WITHIN GROUP (ORDER BY x", "incomplete input"},
      {"SELECT f() OVER (ROWS UNBOUNDED FOLLOWING)", "near \"FOLLOWING\": syntax error", 32,
       "PRECEDING"},
      {"SELECT f() OVER (ROWS BETWEEN CURRENT ROW AND UNBOUNDED PRECEDING)",
       "near \"PRECEDING\": syntax error", 56, "FOLLOWING"},
      {"SELECT f() OVER (ROWS BETWEEN 1 PRECEDING)", "near \")\": syntax error", 41, "AND"},
      {"SELECT f() OVER (ROWS 1)", "near \")\": syntax error", 23, "PRECEDING or FOLLOWING"},
      {"SELECT f() OVER (ROWS CURRENT)", "near \")\": syntax error", 29, "ROW"},
      {"SELECT f() OVER (RANGE)", "near \")\": syntax error", 22, kOperand},
      {"SELECT f() OVER (ROWS 1 PRECEDING EXCLUDE NOTHING)", "near \"NOTHING\": syntax error", 42,
       "NO, CURRENT, GROUP, or TIES"},
      {"SELECT f() OVER (ROWS 1 PRECEDING EXCLUDE NO TIES)", "near \"TIES\": syntax error", 45,
       "OTHERS"},
      {"SELECT 1 FROM t WINDOW a AS (), w (ORDER BY x)", "near \"(\": syntax error", 34, "AS"},
      {"SELECT 1 FROM t WINDOW a AS ORDER", "near \"ORDER\": syntax error", 28, "("},
      {"SELECT 1 FROM t WINDOW a AS (ORDER BY x", "incomplete input"},
      {"SELECT a FROM t ORDER a", "near \"a\": syntax error", 22, "BY"},
      {"SELECT a FROM t ORDER", "incomplete input"},
      {"SELECT a FROM t ORDER BY a NULLS, b", "near \",\": syntax error", 32, "FIRST or LAST"},
      {"SELECT a FROM t LIMIT", "incomplete input"},
      {"SELECT a FROM t LIMIT 1 OFFSET", "incomplete input"},
      {"CREATE VIEW v(a, b, a) AS SELECT 1, 2, 3", "duplicate column name: a"},
      {"CREATE VIEW v(a, \"a\") AS SELECT 1, 2", "duplicate column name: a"},
      {"CREATE VIEW v(a, b", "incomplete input"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ParseErrors, QueriesAndJoins) {
  const Case cases[] = {
      {"SELECT 1 UNION ALL (SELECT 2)", "near \"(\": syntax error", 19, "SELECT or VALUES"},
      {"SELECT 1 UNION ALL WITH x AS (SELECT 1) SELECT 2", "near \"WITH\": syntax error", 19,
       "SELECT or VALUES"},
      {"SELECT 1 UNION ALL", "incomplete input"},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u", "near \"UNION\": syntax error", 27, ";"},
      {"VALUES (1), (2, 3)", "all VALUES must have the same number of terms"},
      {"VALUES (1), (2, 3", "all VALUES must have the same number of terms"},
      {"VALUES ()", "near \")\": syntax error", 8, kOperand},
      {"VALUES 1", "near \"1\": syntax error", 7, "("},
      {"VALUES (1", "incomplete input"},
      {"SELECT a, FROM t", "near \"FROM\": syntax error", 10, kOperand},
      {"SELECT a FROM t GROUP a", "near \"a\": syntax error", 22, "BY"},
      {"SELECT a FROM t HAVING x GROUP BY a", "near \"GROUP\": syntax error", 25, ";"},
      {"SELECT * FROM t NOT NULL", "near \"NULL\": syntax error", 20, "INDEXED"},
      {"SELECT * FROM t INDEXED i", "near \"i\": syntax error", 24, "BY"},
      {"SELECT * FROM a OUTER JOIN b", "unsupported JOIN type: \"OUTER\" \"\" \"\""},
      {"SELECT * FROM a Inner Left JOIN b", "unsupported JOIN type: \"Inner\" \"Left\" \"\""},
      {"SELECT * FROM a NATURAL OUTER JOIN b", "unsupported JOIN type: \"NATURAL\" \"OUTER\" \"\""},
      {"SELECT * FROM a CROSS LEFT JOIN b", "unsupported JOIN type: \"CROSS\" \"LEFT\" \"\""},
      {"SELECT * FROM a LEFT foo JOIN b", "unsupported JOIN type: \"foo\""},
      {"SELECT * FROM a LEFT 'outer' JOIN b", "unsupported JOIN type: \"'outer'\""},
      {"SELECT * FROM a LEFT \"x\" JOIN b", "unsupported JOIN type: \"\\\"x\\\"\""},
      {"SELECT * FROM a LEFT x JOIN b", "unsupported JOIN type: \"x\""},
      {"SELECT * FROM a LEFT (b)", "near \"(\": syntax error", 21,
       "JOIN, identifier, string, INDEXED, or JOIN"},
      {"SELECT * FROM a NATURAL LEFT OUTER INNER JOIN b", "near \"INNER\": syntax error", 35,
       "JOIN"},
      {"SELECT * FROM a LEFT", "incomplete input"},
      {"SELECT * FROM a JOIN", "incomplete input"},
      {"SELECT * FROM )", "near \")\": syntax error", 14,
       "identifier, string, INDEXED, JOIN, (, or ["},
      {"SELECT * FROM a JOIN )", "near \")\": syntax error", 21,
       "identifier, string, INDEXED, JOIN, (, or ["},
      {"SELECT * FROM", "incomplete input"},
      {"SELECT * FROM (", "incomplete input"},
      {"SELECT * FROM (a", "incomplete input"},
      {"SELECT * FROM f(1", "incomplete input"},
      {"SELECT * FROM a JOIN b USING a", "near \"a\": syntax error", 29, "("},
      {"SELECT * FROM a JOIN b USING (a", "incomplete input"},
      {"SELECT * FROM a ON x", "near \"ON\": syntax error", 16, ";"},
      {"WITH", "incomplete input"},
      {"WITH RECURSIVE ,", "near \",\": syntax error", 15, kName},
      {"WITH t AS (SELECT 1), T AS (SELECT 2) SELECT 1", "duplicate WITH table name: T"},
      {"WITH t AS (SELECT 1), \"t\" AS (SELECT 2) SELECT 1", "duplicate WITH table name: \"t\""},
      {"WITH t AS NOT (SELECT 1) SELECT 1", "near \"(\": syntax error", 14, "MATERIALIZED"},
      {"WITH t SELECT 1", "near \"SELECT\": syntax error", 7, "AS"},
      {"WITH t AS SELECT 1", "near \"SELECT\": syntax error", 10, "("},
      {"WITH t AS (SELECT 1", "incomplete input"},
      {"WITH t AS (SELECT 1) CREATE TABLE x(a)", "near \"CREATE\": syntax error", 21,
       "SELECT, VALUES, UPDATE, DELETE, INSERT, or REPLACE"},
      {"WITH t AS (SELECT 1)", "incomplete input"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ParseErrors, ChangingData) {
  const Case cases[] = {
      {"INSERT OR FOO INTO t VALUES (1)", "near \"FOO\": syntax error", 10,
       "ROLLBACK, ABORT, or FAIL"},
      {"REPLACE OR IGNORE INTO t VALUES (1)", "near \"OR\": syntax error", 8, "INTO"},
      {"INSERT t VALUES (1)", "near \"t\": syntax error", 7, "INTO"},
      {"INSERT INTO t(a) DEFAULT VALUES", "0 values for 1 columns"},
      {"INSERT INTO t DEFAULT", "incomplete input"},
      {"INSERT INTO t DEFAULT SELECT", "near \"SELECT\": syntax error", 22, "VALUES"},
      {"INSERT INTO t DEFAULT VALUES ON CONFLICT DO NOTHING", "near \"ON\": syntax error", 29, ";"},
      {"INSERT INTO t(a, b) VALUES (1)", "1 values for 2 columns"},
      {"INSERT INTO t(a, b) SELECT 1 UNION SELECT 1, 2", "1 values for 2 columns"},
      {"INSERT INTO t x VALUES (1)", "near \"x\": syntax error", 14, "SELECT or VALUES"},
      {"INSERT INTO t", "incomplete input"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING ON CONFLICT (a) DO NOTHING",
       "near \"ON\": syntax error", 48, ";"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE b = 1", "near \"b\": syntax error", 51,
       "SET"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO REPLACE", "near \"REPLACE\": syntax error", 40,
       "NOTHING or UPDATE"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE", "near \"DUPLICATE\": syntax error", 28,
       "CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a DO NOTHING", "near \"DO\": syntax error", 40, ")"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) NOTHING", "near \"NOTHING\": syntax error", 41,
       "DO"},
      {"INSERT INTO t VALUES (1) ON CONFLICT", "incomplete input"},
      {"INSERT INTO t SELECT * FROM a JOIN b ON CONFLICT DO NOTHING", "near \"DO\": syntax error",
       49, ";"},
      {"UPDATE t SET a = 1 ORDER BY a", "ORDER BY without LIMIT on UPDATE"},
      {"DELETE FROM t ORDER BY a", "ORDER BY without LIMIT on DELETE"},
      {"DELETE FROM t ORDER BY a LIMIT", "incomplete input"},
      {"UPDATE t SET a[1][2] = 5", "near \"[\": syntax error", 17, "="},
      {"UPDATE t SET a[1) = 5", "near \")\": syntax error", 16, "]"},
      {"UPDATE t SET 5 = 1", "near \"5\": syntax error", 13,
       "(, identifier, string, JOIN, INDEXED, or ["},
      {"UPDATE t SET () = 1", "near \")\": syntax error", 14, kName},
      {"UPDATE t SET (a, b = 1", "near \"=\": syntax error", 19, ")"},
      {"UPDATE t SET a 1", "near \"1\": syntax error", 15, "="},
      {"UPDATE t SET a = 1,", "incomplete input"},
      {"UPDATE t SET a", "incomplete input"},
      {"UPDATE t WHERE a = 1", "near \"WHERE\": syntax error", 9, "SET"},
      {"DELETE t", "near \"t\": syntax error", 7, "FROM"},
      {"DELETE FROM t LIMIT 1 RETURNING a", "near \"RETURNING\": syntax error", 22, ";"},
      {"DELETE FROM t RETURNING", "incomplete input"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ParseErrors, CreateTableAndColumns) {
  const Case cases[] = {
      {"CREATE TEMP TABLE main.t(a)", "temporary table name must be unqualified"},
      {"CREATE TEMP INDEX i ON t(a)", "near \"INDEX\": syntax error", 12,
       "TABLE, VIEW, or TRIGGER"},
      {"CREATE TEMP VIRTUAL TABLE x USING m", "near \"VIRTUAL\": syntax error", 12,
       "TABLE, VIEW, or TRIGGER"},
      {"CREATE UNIQUE TABLE t(a)", "near \"TABLE\": syntax error", 14, "INDEX"},
      {"CREATE TEMP", "incomplete input"},
      {"CREATE", "incomplete input"},
      {"CREATE SELECT", "near \"SELECT\": syntax error", 7,
       "TEMP, TABLE, VIRTUAL, VIEW, INDEX, UNIQUE, TRIGGER, MATERIALIZED, TYPE, or identifier"},
      {"CREATE foo x", "Parse error: unexpected token: foo"},
      {"CREATE ACTION x", "Parse error: unexpected token: ACTION"},
      {"CREATE \"domain\" d AS INT", "Parse error: unexpected token: \"domain\""},
      {"CREATE TABLE t(PRIMARY KEY(a))", "near \"PRIMARY\": syntax error", 15, kName},
      {"CREATE TABLE t(a, PRIMARY KEY(a), b)", "near \"b\": syntax error", 34,
       "PRIMARY, UNIQUE, CHECK, or FOREIGN"},
      {"CREATE TABLE t(a AS (1))", "Parse error: must have at least one non-generated column"},
      {"CREATE TABLE t(a, b) WITHOUT ROWID", "PRIMARY KEY missing on table t"},
      {"CREATE TABLE main.\"t t\"(a, b) WITHOUT ROWID",
       "PRIMARY KEY missing on table main.\"t t\""},
      {"CREATE TABLE t(a INT, b) STRICT", "missing datatype for t.b"},
      {"CREATE TABLE t(a) STRICT, WITHOUT ROWID", "missing datatype for t.a"},
      {"CREATE TABLE t(a) WITHOUT OID", "unknown table option: WITHOUT OID"},
      {"CREATE TABLE t(a) TEMPORAL", "unknown table option: TEMPORAL"},
      {"CREATE TABLE t(a PRIMARY KEY) WITHOUT", "unknown table option: WITHOUT"},
      {"CREATE TABLE t x", "near \"x\": syntax error", 15, "( or AS"},
      {"CREATE TABLE t(a", "incomplete input"},
      {"CREATE TABLE t(a b c d", "incomplete input"},
      {"CREATE TABLE t(a CHECK (x > 0) ON CONFLICT ABORT)", "near \"ON\": syntax error", 31, ")"},
      {"CREATE VIEW v(a, b) AS SELECT 1", "expected 2 columns for v but got 1"},
      {"CREATE VIEW v(a) SELECT 1", "near \"SELECT\": syntax error", 17, "AS"},
      {"CREATE VIRTUAL TABLE x USING m(a,,b)", "unexpected COMMA in vtab args"},
      {"CREATE VIRTUAL TABLE x USING m(,a)", "unexpected COMMA in vtab args"},
      {"CREATE VIRTUAL TABLE x USING m(a", "incomplete input"},
      {"CREATE VIRTUAL TABLE x m", "near \"m\": syntax error", 23, "USING"},
      {"CREATE VIRTUAL x", "near \"x\": syntax error", 15, "TABLE"},
      {"CREATE MATERIALIZED TABLE t", "near \"TABLE\": syntax error", 20, "VIEW"},
      {"CREATE TABLE t(a PRIMARY KEY PRIMARY KEY)",
       "multiple PRIMARY KEY constraints on a single column"},
      {"CREATE TABLE t(a PRIMARY KEY CONSTRAINT k PRIMARY KEY)",
       "multiple PRIMARY KEY constraints on a single column"},
      {"CREATE TABLE t(a PRIMARY ASC)", "near \"ASC\": syntax error", 25, "KEY"},
      {"ALTER TABLE t ADD c INTEGER PRIMARY KEY",
       "Cannot add a PRIMARY KEY column in ALTER TABLE statement"},
      {"ALTER TABLE t ADD c UNIQUE", "Cannot add a UNIQUE column in ALTER TABLE statement"},
      {"ALTER TABLE t ALTER COLUMN c TO c UNIQUE",
       "Cannot add a UNIQUE column in ALTER TABLE statement"},
      {"CREATE TABLE t(a NOT DEFAULT 1)", "near \"DEFAULT\": syntax error", 21, "NULL"},
      {"CREATE TABLE t(a CONSTRAINT c FOO)", "near \"FOO\": syntax error", 30,
       "DEFAULT, NOT, NULL, PRIMARY, UNIQUE, CHECK, REFERENCES, COLLATE, GENERATED, or AS"},
      {"CREATE TABLE t(a CONSTRAINT c CONSTRAINT d NULL)", "near \"CONSTRAINT\": syntax error", 30,
       "DEFAULT, NOT, NULL, PRIMARY, UNIQUE, CHECK, REFERENCES, COLLATE, GENERATED, or AS"},
      {"CREATE TABLE t(a DEFAULT CASE)", "near \"CASE\": syntax error", 25,
       "NULL, blob, string, float, integer, datetime function, (, +, -, identifier, INDEXED, or ["},
      {"CREATE TABLE t(a DEFAULT ?)", "near \"?\": syntax error", 25,
       "NULL, blob, string, float, integer, datetime function, (, +, -, identifier, INDEXED, or ["},
      {"CREATE TABLE t(a DEFAULT", "incomplete input"},
      {"CREATE TABLE t(a DEFAULT -x)", "near \"x\": syntax error", 26, kTerm},
      {"CREATE TABLE t(a DEFAULT (1)", "incomplete input"},
      {"CREATE TABLE t(a CHECK x)", "near \"x\": syntax error", 23, "("},
      {"CREATE TABLE t(a AS b)", "near \"b\": syntax error", 20, "("},
      {"CREATE TABLE t(a GENERATED ALWAYS AS b)", "near \"b\": syntax error", 37, "("},
      {"CREATE TABLE t(a REFERENCES t(x) NOT NULL)", "near \"NULL\": syntax error", 37,
       "DEFERRABLE"},
      {"CREATE TABLE t(a, PRIMARY KEY (a), , UNIQUE (c))", "near \",\": syntax error", 35,
       "PRIMARY, UNIQUE, CHECK, or FOREIGN"},
      {"CREATE TABLE t(a, UNIQUE (a),)", "near \")\": syntax error", 29,
       "PRIMARY, UNIQUE, CHECK, or FOREIGN"},
      {"CREATE TABLE t(a, CONSTRAINT c)", "near \")\": syntax error", 30,
       "PRIMARY, UNIQUE, CHECK, or FOREIGN"},
      {"CREATE TABLE t(a, PRIMARY KEY (id) AUTOINCREMENT)", "near \"AUTOINCREMENT\": syntax error",
       35, ")"},
      {"CREATE TABLE t(a, PRIMARY KEY id)", "near \"id\": syntax error", 30, "("},
      {"CREATE TABLE t(a, FOREIGN KEY a REFERENCES t)", "near \"a\": syntax error", 30, "("},
      {"CREATE TABLE t(a, FOREIGN KEY (a) t(b))", "near \"t\": syntax error", 34, "REFERENCES"},
      {"CREATE TABLE t(a, FOREIGN (a) REFERENCES t)", "near \"(\": syntax error", 26, "KEY"},
      {"CREATE TABLE t(a REFERENCES t ON", "incomplete input"},
      {"CREATE TABLE t(a REFERENCES t ON SELECT)", "near \"SELECT\": syntax error", 33,
       "INSERT, DELETE, or UPDATE"},
      {"CREATE TABLE t(a REFERENCES t ON DELETE SET CASCADE)", "near \"CASCADE\": syntax error", 44,
       "NULL or DEFAULT"},
      {"CREATE TABLE t(a REFERENCES t ON DELETE NO CASCADE)", "near \"CASCADE\": syntax error", 43,
       "ACTION"},
      {"CREATE TABLE t(a REFERENCES t ON DELETE DROP)", "near \"DROP\": syntax error", 40,
       "SET, CASCADE, RESTRICT, or NO"},
      {"CREATE TABLE t(a REFERENCES t DEFERRABLE INITIALLY", "incomplete input"},
      {"CREATE TABLE t(a REFERENCES t DEFERRABLE INITIALLY LATER)", "near \"LATER\": syntax error",
       51, "DEFERRED or IMMEDIATE"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ParseErrors, TypesIndexesAndTriggers) {
  const Case cases[] = {
      {"CREATE TABLE t(a STRUCT(x INT))",
       "Parse error: inline STRUCT/UNION column types are not supported; use CREATE TYPE to "
       "define a named type first, then use the type name in the column definition"},
      {"SELECT CAST(x AS union(a INT))",
       "Parse error: inline STRUCT/UNION column types are not supported; use CREATE TYPE to "
       "define a named type first, then use the type name in the column definition"},
      // Nested inline composites are refused too: their fields would be lost.
      {"CREATE TYPE p AS STRUCT (q STRUCT(x INT), r INT)",
       "Parse error: inline STRUCT/UNION column types are not supported; use CREATE TYPE to "
       "define a named type first, then use the type name in the column definition"},
      {"CREATE TYPE p AS STRUCT (a, b INT)",
       "Parse error: expected type after field name in STRUCT/UNION"},
      {"CREATE TYPE p AS STRUCT (a INT 5)", "near \"5\": syntax error", 31, ")"},
      {"CREATE TYPE p AS STRUCT a INT)", "near \"a\": syntax error", 24, "("},
      {"CREATE TYPE p AS STRUCT ()", "near \")\": syntax error", 25, kName},
      {"CREATE TYPE p AS STRUCT (a INT", "incomplete input"},
      {"CREATE TABLE t(a VARCHAR(10)[5])", "near \"5\": syntax error", 29, "]"},
      {"CREATE TABLE t(a VARCHAR(10 b))", "near \"b\": syntax error", 28, ") or ,"},
      {"CREATE TABLE t(a DECIMAL(10, 2 b))", "near \"b\": syntax error", 31, ")"},
      {"CREATE TABLE t(a VARCHAR())", "near \")\": syntax error", 25, kSigned},
      {"CREATE TABLE t(a VARCHAR(x))", "near \"x\": syntax error", 25, kSigned},
      {"CREATE TABLE t(a VARCHAR(- -5))", "Expected a numeric literal after unary operator"},
      {"CREATE TABLE t(a VARCHAR(-'5'))", "Expected a numeric literal after unary operator"},
      {"CREATE TABLE t(a VARCHAR(10", "incomplete input"},
      {"CREATE TYPE t AS RECORD (a INT)",
       "Parse error: expected STRUCT or UNION after AS, got RECORD"},
      {"CREATE TYPE t AS (a INT)", "Parse error: expected STRUCT or UNION after AS"},
      {"CREATE TYPE t AS", "Parse error: expected STRUCT or UNION after AS"},
      {"CREATE TYPE key BASE text", "Parse error: expected type name"},
      {"CREATE TYPE 'x' BASE text", "Parse error: expected type name"},
      {"CREATE TYPE s.t BASE text", "Parse error: expected BASE keyword"},
      {"CREATE TYPE t", "Parse error: expected BASE keyword"},
      {"CREATE TYPE t() BASE text", "Parse error: expected parameter name"},
      {"CREATE TYPE t(a b c) BASE text", "near \"c\": syntax error", 18, ")"},
      {"CREATE TYPE t text", "Parse error: expected BASE, got text"},
      {"CREATE TYPE t BASE", "Parse error: expected base type name"},
      {"CREATE TYPE t BASE varchar",
       "Parse error: invalid base type 'varchar', must be one of: text, integer, real, blob"},
      {"CREATE TYPE t BASE text OPERATOR '+' (money) money_add", "near \"money_add\": syntax error",
       45, "->"},
      {"CREATE TYPE t BASE text OPERATOR '+' () -> f", "near \"->\": syntax error", 40, ")"},
      {"CREATE TYPE t BASE text OPERATOR +", "near \"+\": syntax error", 33, "string"},
      {"CREATE TYPE t BASE text OPERATOR '+' (money) -> 5",
       "Parse error: expected function name in OPERATOR clause"},
      {"CREATE INDEX i ON main.t(a)", "near \".\": syntax error", 22, "("},
      {"CREATE INDEX i ON t(x) WITH (a = 1 b = 2)", "near \"b\": syntax error", 35, ","},
      {"CREATE INDEX i ON t(x) WITH (a = 1,)", "near \")\": syntax error", 35, kName},
      {"CREATE INDEX i ON t(x) WITH (a 1)", "near \"1\": syntax error", 31, "="},
      {"CREATE INDEX i ON t(x) WITH (a = -1)", "near \"-\": syntax error", 33, kTerm},
      {"CREATE INDEX i ON t(x) WITH (a = b)", "near \"b\": syntax error", 33, kTerm},
      {"CREATE INDEX i ON t(x) WITH ('a' = 1)", "near \"'a'\": syntax error", 29,
       "), ,, or identifier"},
      {"CREATE INDEX i ON t(x) WITH a = 1", "near \"a\": syntax error", 28, "("},
      {"CREATE UNIQUE x", "near \"x\": syntax error", 14, "INDEX"},
      {"CREATE INDEX i t(a)", "near \"t\": syntax error", 15, "ON"},
      {"CREATE INDEX i ON t a", "near \"a\": syntax error", 20, "("},
      {"CREATE INDEX i ON t(a", "incomplete input"},
      {"CREATE TRIGGER tr INSTEAD INSERT ON t BEGIN SELECT 1; END", "near \"INSERT\": syntax error",
       26, "OF"},
      {"CREATE TRIGGER tr AFTER TRUNCATE ON t", "near \"TRUNCATE\": syntax error", 24,
       "INSERT, UPDATE, or DELETE"},
      {"CREATE TRIGGER tr UPDATE t", "near \"t\": syntax error", 25, "ON"},
      {"CREATE TRIGGER tr DELETE ON t FOR EACH STATEMENT", "near \"STATEMENT\": syntax error", 39,
       "ROW"},
      {"CREATE TRIGGER tr DELETE ON t FOR ROW", "near \"ROW\": syntax error", 34, "EACH"},
      {"CREATE TRIGGER tr DELETE ON t SELECT", "near \"SELECT\": syntax error", 30, "BEGIN"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN END", "near \"END\": syntax error", 36,
       "INSERT, REPLACE, UPDATE, DELETE, WITH, SELECT, or VALUES"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN SELECT 1 END", "incomplete input"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN UPDATE t SET a = 1 END", "near \"END\": syntax error",
       55, ";"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN SELECT 1; PRAGMA x; END",
       "near \"PRAGMA\": syntax error", 46, "END"},
      {"CREATE TRIGGER tr", "incomplete input"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN SELECT 1;", "incomplete input"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN INSERT INTO log VALUES (1) RETURNING a; END",
       "cannot use RETURNING in a trigger"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN UPDATE u SET a = 1 RETURNING a; END",
       "cannot use RETURNING in a trigger"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN DELETE FROM u RETURNING a; END",
       "cannot use RETURNING in a trigger"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN INSERT INTO log VALUES (1) RETURNING; END",
       "near \";\": syntax error", 72, kOperand},
      {"CREATE TRIGGER tr DELETE ON t BEGIN INSERT INTO main.log VALUES (1); END",
       "near \".\": syntax error", 52, "SELECT or VALUES"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN UPDATE main.t SET a = 1; END",
       "near \".\": syntax error", 47, "SET"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN DELETE FROM main.t; END", "near \".\": syntax error",
       52, ";"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN INSERT INTO log DEFAULT VALUES; END",
       "near \"DEFAULT\": syntax error", 52, "SELECT or VALUES"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN UPDATE t INDEXED BY i SET a = 1; END",
       "near \"INDEXED\": syntax error", 45, "SET"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN WITH c AS (SELECT 1) DELETE FROM t; END",
       "near \"DELETE\": syntax error", 57, "SELECT or VALUES"},
      {"CREATE TRIGGER tr DELETE ON t BEGIN (SELECT 1); END", "near \"(\": syntax error", 36,
       "INSERT, REPLACE, UPDATE, DELETE, WITH, SELECT, or VALUES"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ParseErrors, DomainsSequencesAndTheRest) {
  const Case cases[] = {
      {"CREATE DOMAIN d INTEGER", "near \"INTEGER\": syntax error", 16, "AS"},
      {"CREATE DOMAIN d AS", "Parse error: expected base type name"},
      {"CREATE DOMAIN 'd' AS INTEGER", "Parse error: expected domain name"},
      {"CREATE DOMAIN key AS INTEGER", "Parse error: expected domain name"},
      {"CREATE DOMAIN d AS INT DEFAULT 1 DEFAULT 2",
       "Parse error: multiple DEFAULT clauses in domain definition"},
      {"CREATE DOMAIN d AS INT NOT NULL NOT NULL",
       "Parse error: duplicate NOT NULL clause in domain definition"},
      {"CREATE DOMAIN d AS INT NULL NOT NULL",
       "Parse error: conflicting NULL/NOT NULL clauses in domain definition"},
      {"CREATE DOMAIN d AS INT NOT NULL NULL",
       "Parse error: conflicting NULL/NOT NULL clauses in domain definition"},
      {"CREATE DOMAIN d AS INT NOT DEFAULT 1", "near \"DEFAULT\": syntax error", 27, "NULL"},
      {"CREATE DOMAIN d AS INT CONSTRAINT 'c' CHECK (1)", "Parse error: expected constraint name"},
      {"CREATE DOMAIN d AS INT CONSTRAINT c DEFAULT 1", "near \"DEFAULT\": syntax error", 36,
       "CHECK"},
      {"CREATE DOMAIN d AS INT CHECK value > 0", "near \"value\": syntax error", 29, "("},
      {"CREATE DOMAIN d AS VARCHAR(10)", "near \"(\": syntax error", 26, ";"},
      {"CREATE SEQUENCE s START WITH +-7", "near \"-\": syntax error", 30, "integer"},
      {"CREATE SEQUENCE s START WITH 1.5", "near \"1.5\": syntax error", 29, "integer"},
      {"CREATE SEQUENCE s MINVALUE -9223372036854775808",
       "Parse error: invalid integer in sequence definition: number too large to fit in target "
       "type"},
      {"CREATE SEQUENCE s MAXVALUE 9223372036854775808",
       "Parse error: invalid integer in sequence definition: number too large to fit in target "
       "type"},
      {"CREATE SEQUENCE s START WITH 0x10",
       "Parse error: invalid integer in sequence definition: invalid digit found in string"},
      {"CREATE SEQUENCE s NO MAXVALUE", "Parse error: expected CYCLE after NO"},
      {"CREATE SEQUENCE s NO", "Parse error: expected CYCLE after NO"},
      {"CREATE SEQUENCE s START", "incomplete input"},
      {"CREATE SEQUENCE s CACHE 20", "near \"CACHE\": syntax error", 18, ";"},
      // Option words fold ASCII letters only: a long s does not spell START.
      {"CREATE SEQUENCE s \xC5\xBFtart 5", "near \"\xC5\xBFtart\": syntax error", 18, ";"},
      {"BEGIN t1", "near \"t1\": syntax error", 6, ";"},
      {"BEGIN TRANSACTION key", "near \"key\": syntax error", 18, ";"},
      {"BEGIN DEFERRED DEFERRED", "near \"DEFERRED\": syntax error", 15, ";"},
      {"COMMIT WORK", "near \"WORK\": syntax error", 7, ";"},
      {"ROLLBACK TO", "incomplete input"},
      {"ROLLBACK TO ;", "near \";\": syntax error", 12, kName},
      {"RELEASE", "incomplete input"},
      {"RELEASE savepoint", "incomplete input"},
      {"SAVEPOINT", "incomplete input"},
      {"ALTER TABLE t RENAME COLUMN TO b", "near \"TO\": syntax error", 28, kName},
      {"ALTER TABLE t RENAME a b", "near \"b\": syntax error", 23, "TO"},
      {"ALTER TABLE t ALTER a TO b", "near \"a\": syntax error", 20, "COLUMN"},
      {"ALTER TABLE t", "incomplete input"},
      {"ALTER TABLE t ADD", "incomplete input"},
      {"ALTER TABLE t MODIFY c", "near \"MODIFY\": syntax error", 14,
       "ADD, DROP, RENAME, or ALTER"},
      {"ALTER t", "near \"t\": syntax error", 6, "TABLE"},
      {"DROP TABLE t AS x", "near \"AS\": syntax error", 13, ";"},
      {"DROP TYPE key", "Parse error: expected type name"},
      {"DROP TYPE", "Parse error: expected type name"},
      {"DROP DOMAIN 'd'", "Parse error: expected domain name"},
      {"DROP MATERIALIZED VIEW v", "Parse error: unexpected token: MATERIALIZED"},
      {"DROP FOO", "Parse error: unexpected token: FOO"},
      {"DROP SELECT", "near \"SELECT\": syntax error", 5,
       "TABLE, INDEX, TRIGGER, VIEW, TYPE, or identifier"},
      {"DROP 'x'", "near \"'x'\": syntax error", 5,
       "TABLE, INDEX, TRIGGER, VIEW, TYPE, or identifier"},
      {"DROP", "incomplete input"},
      {"DROP TABLE IF", "incomplete input"},
      {"DROP TABLE IF x", "near \"x\": syntax error", 14, "EXISTS"},
      {"ATTACH 'x' aux", "near \"aux\": syntax error", 11, "AS"},
      {"ATTACH", "incomplete input"},
      {"DETACH", "incomplete input"},
      {"PRAGMA x = ?", "near \"?\": syntax error", 11, kSigned},
      {"PRAGMA x =", "incomplete input"},
      {"PRAGMA x = - y", "Expected a numeric literal after unary operator"},
      {"PRAGMA t(a", "incomplete input"},
      {"PRAGMA t(a b)", "near \"b\": syntax error", 11, ")"},
      {"REINDEX union", "near \"union\": syntax error", 8,
       "identifier, string, INDEXED, JOIN, or ["},
      {"REINDEX main.union", "near \"union\": syntax error", 13,
       "identifier, string, INDEXED, JOIN, or ["},
      {"OPTIMIZE", "incomplete input"},
      {"OPTIMIZE TABLE t", "near \"TABLE\": syntax error", 9, "INDEX"},
      {"VACUUM main other", "near \"other\": syntax error", 12, ";"},
      {"ANALYZE t x", "near \"x\": syntax error", 10, ";"},
  };
  for (const Case& c : cases) check(c);
  const auto e = first_error("REINDEX union");
  EXPECT_EQ(e->got(), token::TK_ID);
}

}  // namespace
