// Indexes on expressions and partial indexes in files both engines share:
// a file the stock library wrote with both kinds opens in ours and answers
// the same; our writes keep its indexes as the stock shell's
// integrity_check expects them; indexes our CREATE INDEX fills pass that
// check too; and an index whose entries do not match its expression is
// found by our integrity check as the stock library finds it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

void run_expr_script(SqlEngine& e, const std::vector<std::string>& script) {
  ASSERT_EQ(first_error(e, script), std::nullopt);
}

// A store-like table: a key on a case-folded name, a partial index over
// the current rows, a unique partial index and a two-column expression key.
const std::vector<std::string> kSchema = {
    "CREATE TABLE g(id INTEGER PRIMARY KEY, name TEXT, cur INT, score REAL, tag TEXT)",
    "CREATE INDEX g_lname ON g(lower(name))",
    "CREATE INDEX g_cur ON g(score DESC) WHERE cur = 1",
    "CREATE UNIQUE INDEX g_one ON g(name) WHERE cur = 1",
    "CREATE INDEX g_mix ON g(substr(tag, 1, 2), length(name) * 2)",
};
const std::vector<std::string> kRows = {
    std::string("INSERT INTO g VALUES (1, 'Alpha', 1, 0.5, 'xa1'), (2, 'alpha', 0, 0.7, 'xa2'), ") +
        "(3, 'Beta', 1, 0.9, 'yb'), (4, NULL, NULL, NULL, NULL), (5, 'gamma', 0, 0.1, 'z')",
};
const std::vector<std::string> kQueries = {
    "SELECT id FROM g WHERE lower(name) = 'alpha' ORDER BY id",
    "SELECT id, score FROM g WHERE cur = 1 ORDER BY score DESC",
    "SELECT id FROM g WHERE substr(tag, 1, 2) = 'xa' AND length(name) * 2 = 10 ORDER BY id",
    "SELECT count(*) FROM g",
    "SELECT id, name, cur, score, tag FROM g ORDER BY id",
};
// Writes that move rows into and out of each index.
const std::vector<std::string> kWrites = {
    "INSERT INTO g VALUES (6, 'Delta', 1, 0.3, 'xd')",
    "UPDATE g SET cur = 1 WHERE id = 5",
    "UPDATE g SET cur = 0 WHERE id = 1",
    "UPDATE g SET name = 'ALPHA2', tag = 'qq' WHERE id = 2",
    "DELETE FROM g WHERE id = 3",
    "INSERT OR REPLACE INTO g VALUES (4, 'four', 1, 1.5, 'xa4')",
    "UPDATE g SET id = id + 100 WHERE id = 6",
};

TEST(ExpressionIndexInterop, AStockFileWithBothKindsOpensAndAnswersTheSame) {
  const std::string path = fresh_dir("exprindex_stock") + "/g.db";
  std::vector<std::vector<std::string>> expected;
  {
    auto stock = make_sqlite_engine(path);
    run_expr_script(*stock, kSchema);
    run_expr_script(*stock, kRows);
    for (const auto& q : kQueries) expected.push_back(rows_of(*stock, q));
  }
  auto ours = make_our_engine(path);
  for (std::size_t i = 0; i < kQueries.size(); ++i) {
    EXPECT_EQ(rows_of(*ours, kQueries[i]), expected[i]) << kQueries[i];
  }
  EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
  EXPECT_EQ(rows_of(*ours, "PRAGMA index_info(g_mix)"),
            (std::vector<std::string>{"0 | -2 | NULL", "1 | -2 | NULL"}));
}

TEST(ExpressionIndexInterop, OurWritesKeepTheIndexesTheStockShellChecks) {
  const std::string path = fresh_dir("exprindex_writes") + "/g.db";
  {
    auto stock = make_sqlite_engine(path);
    run_expr_script(*stock, kSchema);
    run_expr_script(*stock, kRows);
  }
  // The same writes on a twin the stock library keeps.
  const std::string twin = fresh_dir("exprindex_twin") + "/g.db";
  std::vector<std::vector<std::string>> expected;
  {
    auto stock = make_sqlite_engine(twin);
    run_expr_script(*stock, kSchema);
    run_expr_script(*stock, kRows);
    run_expr_script(*stock, kWrites);
    for (const auto& q : kQueries) expected.push_back(rows_of(*stock, q));
  }
  {
    auto ours = make_our_engine(path);
    run_expr_script(*ours, kWrites);
    for (std::size_t i = 0; i < kQueries.size(); ++i) {
      EXPECT_EQ(rows_of(*ours, kQueries[i]), expected[i]) << kQueries[i];
    }
    EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
    // A second current row of the same name is refused by the partial
    // UNIQUE index, and nothing of the statement stays.
    Outcome o = ours->run("INSERT INTO g VALUES (7, 'four', 1, 0.0, NULL)", {});
    ASSERT_TRUE(o.error);
    EXPECT_NE(o.error->find("UNIQUE constraint failed"), std::string::npos) << *o.error;
  }
  EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check"), "'ok'\n");
  auto stock = make_sqlite_engine(path);
  for (std::size_t i = 0; i < kQueries.size(); ++i) {
    EXPECT_EQ(rows_of(*stock, kQueries[i]), expected[i]) << kQueries[i];
  }
}

TEST(ExpressionIndexInterop, IndexesOurCreateIndexFillsPassTheStockShellsCheck) {
  const std::string path = fresh_dir("exprindex_create") + "/g.db";
  {
    auto ours = make_our_engine(path);
    run_expr_script(*ours, {kSchema[0]});
    run_expr_script(*ours, kRows);
    run_expr_script(*ours, {kSchema[1], kSchema[2], kSchema[3], kSchema[4]});
    run_expr_script(*ours, kWrites);
  }
  EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check"), "'ok'\n");
  // The shell reads through the partial index for the rows it holds.
  EXPECT_EQ(stock_shell(path, "SELECT id FROM g INDEXED BY g_cur WHERE cur = 1 ORDER BY id"),
            "4\n5\n106\n");
}

TEST(ExpressionIndexInterop, EntriesThatDoNotMatchTheExpressionAreFoundAsTheStockLibraryFindsThem) {
  const std::string path = fresh_dir("exprindex_damaged") + "/g.db";
  {
    auto stock = make_sqlite_engine(path);
    run_expr_script(
        *stock, {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)", "CREATE INDEX t_k ON t(lower(b))",
                 "CREATE INDEX t_p ON t(b) WHERE a > 1",
                 "INSERT INTO t VALUES (1, 'Aa'), (2, 'bb'), (3, 'Cc')",
                 // Both definitions now ask for other entries than the
                 // ones the index holds.
                 "PRAGMA writable_schema = ON",
                 std::string("UPDATE sqlite_schema SET sql = ") +
                     "'CREATE INDEX t_k ON t(upper(b))' WHERE name = 't_k'",
                 std::string("UPDATE sqlite_schema SET sql = ") +
                     "'CREATE INDEX t_p ON t(b) WHERE a > 0' WHERE name = 't_p'",
                 "PRAGMA writable_schema = OFF"});
  }
  // The stock library's findings on this file, in its order (the newest
  // index first within a row); only the stock library compares a partial
  // index's entry count.
  const std::vector<std::string> stock_findings = {
      "'row 1 missing from index t_p'",    "'row 1 missing from index t_k'",
      "'row 2 missing from index t_k'",    "'row 3 missing from index t_k'",
      "'wrong # of entries in index t_p'",
  };
  {
    auto stock = make_sqlite_engine(path);
    EXPECT_EQ(rows_of(*stock, "PRAGMA integrity_check"), stock_findings);
  }
  auto ours = make_our_engine(path);
  EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"),
            (std::vector<std::string>{stock_findings.begin(), stock_findings.end() - 1}));
}

}  // namespace
}  // namespace qorda_sdk::testing
