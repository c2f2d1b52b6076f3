// Runs a list of SQL statements on a fresh database that holds a small
// fixed schema: each statement is prepared and stepped to its end (or to a
// row cap, or until its time budget interrupts it); a statement that does
// not compile is skipped up to the next ';'. Every outcome must be success
// or a coded error: no crash, no sanitizer report, no leak, no hang. Then
// the file is opened again, and its integrity check must still answer "ok":
// no sequence of statements may leave a damaged file behind. Two settings
// exist to break that on purpose and lift the check: editing the schema
// table by hand, and writing rows past their CHECK constraints.
//
// Input: SQL text; a byte of 0x80 or above stands for one of the 128 words
// of the dictionary below (keywords, the fixture's names, functions), so
// that mutations build statements out of whole words.
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "fuzz/sql/sql_fuzz_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSqlExecMaxInput = 4096;
constexpr std::size_t kSqlExecMaxStatements = 40;
constexpr std::size_t kSqlExecMaxRows = 500;

constexpr const char* kSqlExecFeatures = "views,without_rowid,generated_columns";

// The fixture: rowid and WITHOUT ROWID tables, an index, constraints of
// each kind, a view, and rows of every storage class.
constexpr std::string_view kSqlExecFixture =
    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT '', c REAL, d BLOB);"
    "CREATE INDEX t1_bc ON t1(b, c DESC);"
    "CREATE TABLE t2(x UNIQUE, y CHECK (y IS NOT 13), z DEFAULT 7 REFERENCES t1(a));"
    "CREATE TABLE t3(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
    "CREATE VIEW v1 AS SELECT a, b, x FROM t1 LEFT JOIN t2 ON t2.z = t1.a;"
    "INSERT INTO t1 VALUES (1, 'one', 1.5, x'01'), (2, 'two', NULL, NULL), (3, 'three', -0.0, "
    "x''), (4, '', 1e300, zeroblob(4)), (-9223372036854775808, 'min', 2, 'x');"
    "INSERT INTO t2 VALUES (1, 'a', 1), (2, 'b', 2), (NULL, NULL, NULL), ('x', 3.5, 4);"
    "INSERT INTO t3 VALUES ('k1', 1), ('k2', 'two'), ('K1', x'ff');";

constexpr std::array<const char*, 128> kSqlExecWords = {
    "SELECT",
    "FROM",
    "WHERE",
    "GROUP BY",
    "HAVING",
    "ORDER BY",
    "LIMIT",
    "OFFSET",
    "INSERT INTO",
    "VALUES",
    "UPDATE",
    "SET",
    "DELETE FROM",
    "INSERT OR REPLACE INTO",
    "ON CONFLICT",
    "DO UPDATE SET",
    "DO NOTHING",
    "RETURNING",
    "CREATE TABLE",
    "CREATE INDEX",
    "CREATE UNIQUE INDEX",
    "CREATE VIEW",
    "CREATE TRIGGER",
    "DROP TABLE",
    "DROP INDEX",
    "DROP VIEW",
    "ALTER TABLE",
    "RENAME TO",
    "ADD COLUMN",
    "DROP COLUMN",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT",
    "RELEASE",
    "ROLLBACK TO",
    "WITH RECURSIVE",
    "AS",
    "UNION ALL",
    "INTERSECT",
    "EXCEPT",
    "JOIN",
    "LEFT JOIN",
    "NATURAL JOIN",
    "ON",
    "USING",
    "DISTINCT",
    "CASE",
    "WHEN",
    "THEN",
    "ELSE",
    "END",
    "AND",
    "OR",
    "NOT",
    "IN",
    "IS",
    "NULL",
    "LIKE",
    "GLOB",
    "BETWEEN",
    "EXISTS",
    "COLLATE NOCASE",
    "CAST(",
    "AS INTEGER)",
    "PRIMARY KEY",
    "UNIQUE",
    "CHECK (",
    "DEFAULT",
    "NOT NULL",
    "REFERENCES",
    "WITHOUT ROWID",
    "STRICT",
    "GENERATED ALWAYS AS (",
    "OVER (PARTITION BY",
    "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW",
    "FILTER (WHERE",
    "INDEXED BY t1_bc",
    "EXPLAIN",
    "EXPLAIN QUERY PLAN",
    "PRAGMA integrity_check",
    "PRAGMA table_info(t1)",
    "PRAGMA foreign_keys=ON",
    "VACUUM",
    "ANALYZE",
    "REINDEX",
    "t1",
    "t2",
    "t3",
    "v1",
    "t1_bc",
    "sqlite_schema",
    "a",
    "b",
    "c",
    "d",
    "x",
    "y",
    "z",
    "k",
    "v",
    "rowid",
    "new.",
    "old.",
    "count(*)",
    "sum(",
    "group_concat(",
    "json_object(",
    "printf('%s',",
    "substr(",
    "length(",
    "hex(",
    "zeroblob(",
    "coalesce(",
    "max(",
    "row_number()",
    "9223372036854775807",
    "-9223372036854775808",
    "1e308",
    "x'00ff'",
    "'\xc3\xa9'",
    "?1",
    ",",
    "(",
    ")",
    ";",
    "*",
    "||",
};

static_assert(kSqlExecWords.back() != nullptr, "one word per high byte");

// The input with each high byte replaced by its word, spaced off.
std::string sql_exec_expand(const std::uint8_t* data, std::size_t size) {
  std::string sql;
  sql.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] < 0x80) {
      sql.push_back(static_cast<char>(data[i]));
      continue;
    }
    sql.push_back(' ');
    sql += kSqlExecWords[data[i] - 0x80];
    sql.push_back(' ');
  }
  return sql;
}

bool sql_exec_breaks_integrity_on_purpose(std::string_view sql) {
  const std::string lower = ombry::ascii::lower(sql);
  return lower.find("writable_schema") != std::string::npos ||
         lower.find("ignore_check_constraints") != std::string::npos;
}

[[noreturn]] void sql_exec_fail(const std::string& what, std::string_view sql) {
  std::fprintf(stderr, "%s\n--- input\n%.*s\n", what.c_str(), static_cast<int>(sql.size()),
               sql.data());
  std::abort();
}

// The fixture's file, built once per process: each input starts from a
// copy of it instead of running the DDL again.
std::string sql_exec_fixture_image() {
  auto io = std::make_shared<qorda_core::io::MemoryIO>();
  const std::string path = "sql_exec_fixture.db";
  auto opened = sql_fuzz::open_database(io, path, kSqlExecFeatures);
  if (!opened) sql_exec_fail("the fixture database does not open", "");
  for (std::string_view fixture = kSqlExecFixture; !fixture.empty();) {
    auto r = sql_fuzz::run_first(*opened->conn, fixture, kSqlExecMaxRows, 0ms);
    if (!r.ok || r.consumed == 0) {
      sql_exec_fail("fixture statement fails: " + (r.error ? r.error->to_string() : ""), fixture);
    }
    fixture.remove_prefix(std::min(r.consumed, fixture.size()));
  }
  // The last connection's close checkpoints the log into the file.
  if (!opened->conn->close().ok()) sql_exec_fail("the fixture database does not close", "");
  std::string image = sql_fuzz::read_file(*io, path);
  if (image.empty()) sql_exec_fail("the fixture image is empty", "");
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kSqlExecMaxInput) return 0;
  const std::string sql = sql_exec_expand(data, size);
  static const std::string fixture = sql_exec_fixture_image();
  auto io = std::make_shared<qorda_core::io::MemoryIO>();
  const std::string path = "sql_exec.db";
  if (!sql_fuzz::put_file(*io, path, reinterpret_cast<const std::uint8_t*>(fixture.data()),
                          fixture.size())) {
    sql_exec_fail("the fixture image cannot be written", sql);
  }
  {
    auto opened = sql_fuzz::open_database(io, path, kSqlExecFeatures);
    if (!opened) sql_exec_fail("the fixture database does not open", sql);

    std::string_view rest = sql;
    for (std::size_t n = 0; n < kSqlExecMaxStatements && !rest.empty(); ++n) {
      auto r = sql_fuzz::run_first(*opened->conn, rest, kSqlExecMaxRows, 150ms);
      std::size_t skip = r.consumed;
      if (!r.prepared || skip == 0) {
        const std::size_t semi = rest.find(';');
        if (semi == std::string_view::npos) break;
        skip = semi + 1;
      }
      rest.remove_prefix(std::min(skip, rest.size()));
    }
    // Dropped without close: what a crashed client leaves; the next open
    // recovers it from the log.
  }
  if (sql_exec_breaks_integrity_on_purpose(sql)) return 0;

  auto again = sql_fuzz::open_database(io, path, kSqlExecFeatures);
  if (!again) sql_exec_fail("the database does not open again", sql);
  auto check = sql_fuzz::run_first(*again->conn, "PRAGMA integrity_check", 100, 5000ms, true);
  if (!check.ok) {
    sql_exec_fail("integrity_check fails: " + (check.error ? check.error->to_string() : ""), sql);
  }
  if (check.rows.size() != 1 || check.rows[0].size() != 1 || check.rows[0][0] != "ok") {
    std::string found;
    for (const auto& row : check.rows) found += (row.empty() ? "" : row[0]) + "\n";
    sql_exec_fail("integrity_check finds faults:\n" + found, sql);
  }
  return 0;
}
