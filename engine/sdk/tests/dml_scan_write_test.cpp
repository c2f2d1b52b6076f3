// UPDATE and DELETE over tables of many pages, run on the stock library
// (a black-box peer) and on ours with the same scripts: rows changed while
// the scan that finds them is still going (rows that grow past their page,
// shrink, or go, so that pages split and merge under the scan), scans
// driven by an index whose key the statement changes, rowid changes, and
// failures and conflicts part way through a statement. After each script
// both must agree on every answer, and each file's integrity check passes.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

std::vector<std::string> scan_write_run(SqlEngine& e, const std::vector<std::string>& script) {
  std::vector<std::string> out;
  for (const auto& sql : script) {
    const std::size_t first = out.size();
    for (auto& line : outcome_lines(e.run(sql, {}))) {
      out.push_back(line.rfind("error", 0) == 0 ? "error" : line);
    }
    // RETURNING hands its rows out in no promised order: the planners of
    // the two engines may walk the rows differently.
    if (sql.find(" RETURNING ") != std::string::npos) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    }
  }
  return out;
}

// 3000 rows of (id, a, b, c) over some 60 pages, b of 20 to 59 characters,
// with indexes on a and b; `extra` columns and constraints go into the table.
// NOLINTBEGIN(bugprone-suspicious-missing-comma): long statements are written over
// several lines as adjacent literals.
std::vector<std::string> scan_write_table(const std::string& extra = "") {
  return {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, c REAL" + extra + ")",
      "CREATE INDEX t_a ON t(a)",
      "CREATE INDEX t_b ON t(b)",
      "CREATE TABLE digit(d)",
      "INSERT INTO digit VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)",
      "INSERT INTO t(id, a, b, c) SELECT x, x % 17, "
      "substr(replace(hex(zeroblob(40)), '0', 'qz'), 1, 20 + x % 40) || x, x * 0.5 "
      "FROM (SELECT p.d * 1000 + q.d * 100 + r.d * 10 + s.d + 1 AS x "
      "FROM digit p, digit q, digit r, digit s WHERE p.d < 3)",
  };
}

// What every script ends with: the table's whole content by digest, the
// indexes agreeing with it, and the file sound.
const std::vector<std::string> kScanWriteState = {
    "SELECT count(*), sum(id), sum(a), sum(length(b)), sum(c) FROM t",
    "SELECT count(*), sum(id) FROM t WHERE a BETWEEN 3 AND 9",
    "SELECT count(*), min(b), max(b) FROM t WHERE b >= 'qzqzqzqzqzqzqzqzqzqz5'",
    "PRAGMA integrity_check",
};

struct ScanWriteScript {
  const char* title;
  std::vector<std::string> table;
  std::vector<std::string> sql;
};

class ScanWrites : public ::testing::TestWithParam<ScanWriteScript> {};

TEST_P(ScanWrites, OursAnswersAsTheStockLibrary) {
  const ScanWriteScript& s = GetParam();
  std::vector<std::string> script = s.table;
  script.insert(script.end(), s.sql.begin(), s.sql.end());
  script.insert(script.end(), kScanWriteState.begin(), kScanWriteState.end());
  auto stock = make_sqlite_engine(fresh_dir("scan_write_stock") + "/t.db");
  auto ours = make_our_engine(fresh_dir("scan_write_ours") + "/t.db");
  EXPECT_EQ(scan_write_run(*stock, script), scan_write_run(*ours, script)) << s.title;
}

const ScanWriteScript kScanWriteScripts[] = {
    {"rows that grow past their page while the scan goes on",
     scan_write_table(),
     {"UPDATE t SET b = b || b || b || b WHERE id % 3 = 0",
      "UPDATE t SET c = c + 1 WHERE id % 10 = 0 AND length(b) > 100"}},
    {"rows that shrink, and a column every row changes",
     scan_write_table(),
     {"UPDATE t SET b = 'x' || id WHERE id % 2 = 0", "UPDATE t SET c = -c, a = a + 1",
      "UPDATE t SET a = a * 2 WHERE id BETWEEN 1000 AND 2000 AND a % 2 = 0",
      "UPDATE t SET c = c + 1000 WHERE id % 4 = 0 LIMIT 50 OFFSET 10"}},
    {"a scan through the index whose key the statement changes",
     scan_write_table(),
     {"UPDATE t SET a = a + 20 WHERE a BETWEEN 3 AND 5",
      "UPDATE t SET b = b || 'z' WHERE b > 'qzqzqzqzqzqzqzqzqzqzqzqz'",
      "UPDATE t SET a = a - 1 WHERE a > 20"}},
    {"rowid changes move rows ahead of the scan",
     scan_write_table(),
     {"UPDATE t SET id = id + 10000 WHERE id % 7 = 0",
      "UPDATE t SET rowid = -rowid WHERE id > 2990", "UPDATE t SET id = id + 1 WHERE id > 2000"}},
    {"a statement that fails part way leaves none of its rows, in and out of a transaction",
     scan_write_table(" NOT NULL CHECK (c < 5000)"),
     {"UPDATE t SET b = b || '!', c = CASE WHEN id = 2500 THEN NULL ELSE c END",
      "UPDATE t SET c = c * 3 WHERE id % 5 = 0", "BEGIN", "UPDATE t SET a = a + 1 WHERE id < 100",
      "UPDATE t SET a = a + 100, c = c * 4 WHERE id % 2 = 1", "COMMIT"}},
    {"conflicts on a unique index part way: ABORT, FAIL, IGNORE and ROLLBACK",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT UNIQUE, c REAL)",
      "CREATE INDEX t_a ON t(a)", "CREATE TABLE digit(d)",
      "INSERT INTO digit VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)",
      "INSERT INTO t SELECT x, x % 17, 'qz' || (x * 2), x FROM (SELECT p.d * 1000 + q.d * 100 "
      "+ r.d * 10 + s.d + 1 AS x FROM digit p, digit q, digit r, digit s WHERE p.d < 3)"},
     {"UPDATE t SET b = CASE WHEN id = 2000 THEN 'qz2' ELSE b || 'u' END WHERE id > 1500",
      "UPDATE OR FAIL t SET b = CASE WHEN id = 2000 THEN 'qz2' ELSE b || 'f' END WHERE id > 1500",
      "UPDATE OR IGNORE t SET b = CASE WHEN id % 300 = 0 THEN 'qz4' ELSE b || 'i' END "
      "WHERE id % 3 = 0",
      "BEGIN", "UPDATE t SET c = 0 WHERE id < 10",
      "UPDATE OR ROLLBACK t SET b = CASE WHEN id = 2995 THEN 'qz2' ELSE b || 'r' END "
      "WHERE id > 2990",
      "SELECT count(*) FROM t WHERE c = 0",
      "UPDATE t SET b = b || 'y' WHERE id % 11 = 0 RETURNING id, b"}},
    {"triggers and RETURNING see each row as it was changed",
     scan_write_table(),
     {"CREATE TABLE log(id, old_a, new_a)",
      "CREATE TRIGGER t_up AFTER UPDATE OF a ON t BEGIN "
      "INSERT INTO log VALUES (new.id, old.a, new.a); END",
      "UPDATE t SET a = a + 1 WHERE id % 100 = 0 RETURNING id, a",
      "SELECT count(*), sum(new_a - old_a) FROM log",
      "UPDATE t SET c = (SELECT max(c) FROM t) WHERE id % 500 = 0",
      "DELETE FROM t WHERE id % 1000 = 0 RETURNING id, a"}},
    {"deletions that empty pages while the scan goes on",
     scan_write_table(),
     {"DELETE FROM t WHERE id % 13 = 0", "DELETE FROM t WHERE id % 2 = 0",
      "DELETE FROM t WHERE id BETWEEN 100 AND 1900 AND id % 3 <> 0 RETURNING id",
      "DELETE FROM t WHERE a > 12", "DELETE FROM t WHERE b > 'qzqzqzqzqzqzqzqzqzqzqz'",
      "DELETE FROM t WHERE id % 5 = 0 LIMIT 30 OFFSET 5",
      "DELETE FROM t WHERE c > (SELECT avg(c) FROM t)"}},
    {"every row deleted by a scan, then the table filled and changed again",
     scan_write_table(),
     {"DELETE FROM t WHERE id > 0",
      "INSERT INTO t VALUES (1, 1, 'a', 1.0), (2, 2, 'b', 2.0), (3, 3, 'c', 3.0)",
      "UPDATE t SET a = a + 1 WHERE id = 2", "DELETE FROM t WHERE id = 3 RETURNING b",
      "SELECT id, a, b, c FROM t ORDER BY id"}},
};

// NOLINTEND(bugprone-suspicious-missing-comma)

INSTANTIATE_TEST_SUITE_P(Scripts, ScanWrites, ::testing::ValuesIn(kScanWriteScripts));

}  // namespace
}  // namespace qorda_sdk::testing
