// Materialized views: a view's rows follow the tables it reads through
// every write, inside transactions and across a reopen; its B-tree, state
// table and state index are recorded in the schema table; DROP VIEW takes
// all three away. The expected rows of a view are what the stock library
// answers for the view's SELECT over the same base rows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

const char* const kMvFeatures = "views";

// Runs the same base-table script on ours (with the views) and on the
// stock library, then compares each view with its SELECT on the stock side.
struct MvFileViewCheck {
  std::string view_query;   // over the view, on ours
  std::string stock_query;  // the view's SELECT, on the stock library
};

void mv_file_expect_same(SqlEngine& ours, SqlEngine& stock,
                         const std::vector<MvFileViewCheck>& checks, const std::string& step) {
  for (const auto& c : checks) {
    EXPECT_EQ(rows_of(ours, c.view_query), rows_of(stock, c.stock_query))
        << step << ": " << c.view_query;
  }
}

TEST(MaterializedViewFile, ViewsFollowEveryWriteOfTheirTables) {
  const std::string dir = fresh_dir("mv_follow");
  auto ours = make_our_engine(dir + "/ours.db", kMvFeatures);
  auto stock = make_sqlite_engine(dir + "/stock.db");
  const std::vector<std::string> base = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INT)",
      "CREATE TABLE u(k INT, w TEXT)",
      "INSERT INTO t VALUES (1, 'x', 10), (2, 'y', 20), (3, 'x', 30)",
      "INSERT INTO u VALUES (1, 'one'), (3, 'three')",
  };
  ASSERT_EQ(first_error(*ours, base), std::nullopt);
  ASSERT_EQ(first_error(*stock, base), std::nullopt);
  ASSERT_EQ(first_error(*ours,
                        {"CREATE MATERIALIZED VIEW big AS SELECT a, c * 2 AS d FROM t WHERE c > 15",
                         "CREATE MATERIALIZED VIEW per_b AS SELECT b, count(*) AS n, sum(c) AS s "
                         "FROM t GROUP BY b",
                         "CREATE MATERIALIZED VIEW named AS SELECT t.b, u.w FROM t JOIN u ON "
                         "u.k = t.a"}),
            std::nullopt);
  const std::vector<MvFileViewCheck> checks = {
      {"SELECT * FROM big ORDER BY a", "SELECT a, c * 2 AS d FROM t WHERE c > 15 ORDER BY a"},
      {"SELECT b, n, s FROM per_b ORDER BY b",
       "SELECT b, count(*) AS n, sum(c) AS s FROM t GROUP BY b ORDER BY b"},
      {"SELECT * FROM named ORDER BY 1, 2",
       "SELECT t.b, u.w FROM t JOIN u ON u.k = t.a ORDER BY 1, 2"},
  };
  mv_file_expect_same(*ours, *stock, checks, "after create");
  // Each write, then the views; a failed write changes neither.
  const std::vector<std::string> writes = {
      "INSERT INTO t VALUES (4, 'z', 40)",
      "UPDATE t SET c = 5 WHERE a = 2",
      "DELETE FROM t WHERE a = 1",
      "INSERT INTO u VALUES (4, 'four')",
      "UPDATE u SET w = 'THREE' WHERE k = 3",
      "INSERT OR REPLACE INTO t VALUES (3, 'y', 31)",
      "DELETE FROM u",
  };
  for (const auto& w : writes) {
    ASSERT_EQ(first_error(*ours, {w}), std::nullopt) << w;
    ASSERT_EQ(first_error(*stock, {w}), std::nullopt) << w;
    mv_file_expect_same(*ours, *stock, checks, w);
  }
  // A refused write leaves the views as they were.
  EXPECT_NE(rows_of(*ours, "INSERT INTO t VALUES (4, 'dup', 1)")[0].rfind("error", 0),
            std::string::npos);
  mv_file_expect_same(*ours, *stock, checks, "after a refused write");
}

TEST(MaterializedViewFile, TransactionsAndReopeningKeepViewsInStep) {
  const std::string dir = fresh_dir("mv_txn");
  const std::string path = dir + "/ours.db";
  {
    auto ours = make_our_engine(path, kMvFeatures);
    ASSERT_EQ(first_error(*ours, {"CREATE TABLE t(a, b)", "INSERT INTO t VALUES (1, 'p'), (2, 'q')",
                                  "CREATE MATERIALIZED VIEW m AS SELECT a + 100 AS x, b FROM t"}),
              std::nullopt);
    // The transaction's own changes are seen inside it; ROLLBACK takes them
    // back from the view too.
    ASSERT_EQ(first_error(*ours, {"BEGIN", "INSERT INTO t VALUES (3, 'r')"}), std::nullopt);
    EXPECT_EQ(rows_of(*ours, "SELECT x, b FROM m ORDER BY x"),
              (std::vector<std::string>{"101 | 'p'", "102 | 'q'", "103 | 'r'"}));
    ASSERT_EQ(first_error(*ours, {"ROLLBACK"}), std::nullopt);
    EXPECT_EQ(rows_of(*ours, "SELECT x FROM m ORDER BY x"),
              (std::vector<std::string>{"101", "102"}));
    ASSERT_EQ(first_error(*ours, {"BEGIN", "DELETE FROM t WHERE a = 1", "COMMIT"}), std::nullopt);
    EXPECT_EQ(rows_of(*ours, "SELECT x FROM m"), (std::vector<std::string>{"102"}));
    // A view over a view whose name sorts first still loads after it.
    ASSERT_EQ(first_error(*ours, {"CREATE MATERIALIZED VIEW a_top AS SELECT max(x) AS top FROM m"}),
              std::nullopt);
  }
  // Reopened, the view is read and still maintained.
  auto again = make_our_engine(path, kMvFeatures);
  EXPECT_EQ(rows_of(*again, "SELECT x, b FROM m"), (std::vector<std::string>{"102 | 'q'"}));
  ASSERT_EQ(first_error(*again, {"INSERT INTO t VALUES (7, 's')"}), std::nullopt);
  EXPECT_EQ(rows_of(*again, "SELECT x FROM m ORDER BY x"),
            (std::vector<std::string>{"102", "107"}));
  EXPECT_EQ(rows_of(*again, "SELECT count(*) FROM m WHERE x > 105"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows_of(*again, "SELECT top FROM a_top"), (std::vector<std::string>{"107"}));
}

TEST(MaterializedViewFile, SchemaRowsAndDropView) {
  const std::string dir = fresh_dir("mv_rows");
  auto ours = make_our_engine(dir + "/ours.db", kMvFeatures);
  ASSERT_EQ(first_error(*ours, {"CREATE TABLE t(a, b)", "INSERT INTO t VALUES (1, 2)"}),
            std::nullopt);
  const auto before = rows_of(*ours, "PRAGMA schema_version");
  ASSERT_EQ(first_error(*ours, {"CREATE MATERIALIZED VIEW Totals(p, q) AS SELECT a, b FROM t"}),
            std::nullopt);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(rows_of(*ours, "PRAGMA schema_version"),
            std::vector<std::string>{std::to_string(std::stoll(before[0]) + 1)});
  EXPECT_EQ(rows_of(*ours,
                    "SELECT type, name, tbl_name, rootpage > 0 FROM sqlite_schema "
                    "WHERE name <> 't' ORDER BY rowid"),
            (std::vector<std::string>{
                "'view' | 'totals' | 'totals' | 1",
                "'table' | '__qorda_internal_dbsp_state_v1_totals' | "
                "'__qorda_internal_dbsp_state_v1_totals' | 1",
                "'index' | 'sqlite_autoindex___qorda_internal_dbsp_state_v1_totals_1' | "
                "'__qorda_internal_dbsp_state_v1_totals' | 1"}));
  // The column list names the view's columns and is kept in its text.
  EXPECT_EQ(
      rows_of(*ours, "SELECT sql FROM sqlite_schema WHERE type = 'view'"),
      std::vector<std::string>{"'CREATE MATERIALIZED VIEW totals(p, q) AS SELECT a, b FROM t'"});
  EXPECT_EQ(rows_of(*ours, "SELECT p, q FROM TOTALS"), std::vector<std::string>{"1 | 2"});
  ASSERT_EQ(first_error(*ours, {"DROP VIEW IF EXISTS totals"}), std::nullopt);
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM sqlite_schema WHERE name <> 't'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows_of(*ours, "SELECT * FROM totals"),
            std::vector<std::string>{"error Parse error: no such table: totals"});
  ASSERT_EQ(first_error(*ours, {"INSERT INTO t VALUES (3, 4)"}), std::nullopt);
  // The name is free again.
  ASSERT_EQ(first_error(*ours, {"CREATE MATERIALIZED VIEW totals AS SELECT a FROM t"}),
            std::nullopt);
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM totals"), std::vector<std::string>{"2"});
  ASSERT_EQ(first_error(*ours, {"DROP VIEW totals", "INSERT INTO t VALUES (5, 6)"}), std::nullopt);
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM t"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
}

TEST(MaterializedViewFile, RefusalsLeaveNothingBehind) {
  const std::string dir = fresh_dir("mv_refuse");
  auto off = make_our_engine(dir + "/off.db");
  EXPECT_EQ(rows_of(*off, "CREATE MATERIALIZED VIEW m AS SELECT 1"),
            std::vector<std::string>{
                "error Parse error: CREATE MATERIALIZED VIEW is an experimental feature. Enable "
                "with --experimental-views flag"});
  auto ours = make_our_engine(dir + "/ours.db", kMvFeatures);
  ASSERT_EQ(first_error(*ours, {"CREATE TABLE t(a)", "CREATE TABLE k(a PRIMARY KEY) WITHOUT ROWID",
                                "CREATE MATERIALIZED VIEW m AS SELECT a FROM t"}),
            std::nullopt);
  struct Case {
    std::string sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CREATE MATERIALIZED VIEW M AS SELECT 2", "View m already exists"},
      {"CREATE MATERIALIZED VIEW t AS SELECT 2", "table t already exists"},
      {"CREATE MATERIALIZED VIEW sqlite_x AS SELECT 2",
       "Object name reserved for internal use: sqlite_x"},
      {"CREATE MATERIALIZED VIEW __qorda_internal_x AS SELECT 2",
       "Object name reserved for internal use: __qorda_internal_x"},
      {"CREATE MATERIALIZED VIEW n AS SELECT a FROM k",
       "Materialized views on WITHOUT ROWID tables are not supported"},
      {"CREATE MATERIALIZED VIEW n AS SELECT nope FROM t", "no such column: nope"},
      {"INSERT INTO m VALUES (1)", "cannot modify materialized view m"},
      {"DELETE FROM M", "cannot modify materialized view M"},
  };
  for (const auto& c : cases) {
    const auto got = rows_of(*ours, c.sql);
    ASSERT_EQ(got.size(), 1u) << c.sql;
    EXPECT_EQ(got[0], "error Parse error: " + c.error) << c.sql;
  }
  EXPECT_EQ(rows_of(*ours, "CREATE MATERIALIZED VIEW IF NOT EXISTS m AS SELECT 2"),
            std::vector<std::string>{});
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM sqlite_schema"), std::vector<std::string>{"5"});
}

// A file whose view was written with a state table of another version
// opens; that view cannot be read, and its base table is written freely.
TEST(MaterializedViewFile, AViewOfAnotherStateVersionIsLeftAlone) {
  const std::string path = fresh_dir("mv_old") + "/t.db";
  stock_shell(path,
              "CREATE TABLE other(x);"
              "INSERT INTO other VALUES (1);"
              "CREATE TABLE old_rows(x);"
              "CREATE TABLE __qorda_internal_dbsp_state_v2_old(k PRIMARY KEY, v);"
              "PRAGMA writable_schema=ON;"
              "INSERT INTO sqlite_schema VALUES ('view', 'old', 'old', "
              "(SELECT rootpage FROM sqlite_schema WHERE name = 'old_rows'), "
              "'CREATE MATERIALIZED VIEW old AS SELECT x FROM other WHERE x > 1');");
  auto ours = make_our_engine(path, kMvFeatures);
  ASSERT_EQ(first_error(*ours, {"INSERT INTO other VALUES (5)"}), std::nullopt);
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM other"), std::vector<std::string>{"2"});
  const auto got = rows_of(*ours, "SELECT * FROM old");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Materialized view 'old' has an incompatible version"), std::string::npos)
      << got[0];
}

}  // namespace
}  // namespace qorda_sdk::testing
