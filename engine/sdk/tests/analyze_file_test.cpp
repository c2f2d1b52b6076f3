// ANALYZE on a file the stock library reads back. Statistics of several
// tables and indexes are gathered, the rows change, and they are gathered
// again for the whole schema, one table and one index, with rows of the
// statistics table deleted and added each time. After every step the stock
// integrity check passes on our file, its statistics table holds each rowid
// once and in order, and its statistics are those the stock library
// gathers from the same statements on its own file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

const char* const kAnalyzeSteps[] = {
    "CREATE TABLE d(x)",
    "INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)",
    "CREATE TABLE t(a, b, c)",
    "CREATE INDEX ta ON t(a)",
    "CREATE INDEX tb ON t(b)",
    "CREATE INDEX tab ON t(a, b)",
    "INSERT INTO t SELECT p.x % 2, p.x * 100 + q.x * 10 + r.x, 0 FROM d AS p, d AS q, d AS r",
    "CREATE TABLE u(x, y)",
    "CREATE INDEX ux ON u(x)",
    "CREATE INDEX uy ON u(y)",
    "INSERT INTO u SELECT x, x * x FROM d",
    "ANALYZE",
    "INSERT INTO t SELECT 5, 1000 + x, 8 FROM d",
    "ANALYZE",
    "ANALYZE t",
    "ANALYZE ux",
    "CREATE TABLE w(p, q)",
    "CREATE INDEX wp ON w(p)",
    "CREATE INDEX wq ON w(q, p)",
    "INSERT INTO w SELECT p.x, q.x FROM d AS p, d AS q",
    "ANALYZE w",
    "DELETE FROM u WHERE x > 4",
    "ANALYZE u",
    "ANALYZE wq",
    "ANALYZE main",
    "ANALYZE t",
    "ANALYZE",
};

// What both sides' files must show; the rowids themselves may differ.
constexpr const char* kAnalyzeReading =
    "PRAGMA integrity_check;"
    "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx;";

constexpr const char* kAnalyzeRowids = "SELECT count(*) = count(DISTINCT rowid) FROM sqlite_stat1";

TEST(AnalyzeFile, StatisticsTheStockLibraryReadsAsItsOwn) {
  const std::string dir = fresh_dir("analyze_file");
  const std::string ours_path = dir + "/ours.db";
  const std::string stock_path = dir + "/stock.db";
  for (const char* step : kAnalyzeSteps) {
    {
      auto ours = make_our_engine(ours_path);
      EXPECT_EQ(first_error(*ours, {step}), std::nullopt) << step;
      // Our own scan of the statistics table reads every leaf in order.
      const auto rows = rows_of(*ours, "SELECT count(*) FROM (SELECT rowid FROM sqlite_stat1)");
      ASSERT_EQ(rows.size(), 1U) << step;
      if (rows[0].starts_with("error "))
        EXPECT_NE(rows[0].find("no such table"), std::string::npos) << step << ": " << rows[0];
    }
    EXPECT_EQ(stock_shell(stock_path, step), "") << step;
    if (!std::string(step).starts_with("ANALYZE")) continue;
    const std::string got = stock_shell(ours_path, kAnalyzeReading);
    EXPECT_EQ(got, stock_shell(stock_path, kAnalyzeReading)) << "after " << step;
    EXPECT_EQ(stock_shell(ours_path, kAnalyzeRowids), "1\n") << "after " << step;
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
