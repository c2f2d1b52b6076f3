// ANALYZE: the rows of sqlite_stat1 are those the stock library writes for
// the same tables, the table is made with the stock definition, and the
// refusals are coded errors that change nothing.
#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

using lib_test::ScratchDir;
using lib_test::Session;
using lib_test::Step;

constexpr const char* kStats = "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx";

TEST(Analyze, StatisticsRowsAreThoseOfTheStockLibrary) {
  ScratchDir dir("analyze");
  lib_test::compare_with_stock(
      dir, {
               {Step::Ok,
                "CREATE TABLE t(a, b); CREATE INDEX i ON t(a, b);"
                "INSERT INTO t VALUES (0,1),(1,2),(0,3),(1,4),(0,5),(1,6),(0,7),(1,8),(0,9),"
                "(1,10)"},
               {Step::Ok, "CREATE TABLE e(x); CREATE INDEX ei ON e(x)"},
               {Step::Ok, "CREATE TABLE n(x); INSERT INTO n VALUES (1), (2), (3)"},
               {Step::Ok, "CREATE TABLE z(x)"},
               // NULL keys in a row count as equal; NOCASE keys compare folded.
               {Step::Ok,
                "CREATE TABLE q(a, c COLLATE NOCASE); CREATE INDEX qa ON q(a);"
                "CREATE INDEX qc ON q(c); INSERT INTO q VALUES (NULL,'A'),(NULL,'a'),(1,'b')"},
               {Step::Ok, "ANALYZE"},
               {Step::Query, kStats},
               {Step::Query,
                "SELECT type, name, tbl_name, sql FROM sqlite_schema "
                "WHERE name = 'sqlite_stat1'"},
               // A second run replaces the rows of what it analyses only.
               {Step::Ok, "INSERT INTO n VALUES (4); DELETE FROM q WHERE a = 1"},
               {Step::Ok, "ANALYZE n"},
               {Step::Query, kStats},
               {Step::Ok, "ANALYZE qc"},
               {Step::Query, kStats},
               {Step::Ok, "ANALYZE main"},
               {Step::Query, kStats},
               {Step::Ok, "ANALYZE main.t"},
               {Step::Query, kStats},
           });
}

// The statistics of a dropped index or table leave sqlite_stat1 with it,
// whatever the case the DROP names it in; those of other objects stay.
TEST(Analyze, DroppingAnIndexOrTableDeletesItsStatisticsRows) {
  ScratchDir dir("analyze_drop");
  lib_test::compare_with_stock(
      dir, {
               {Step::Ok,
                "CREATE TABLE t(a, b); CREATE INDEX ta ON t(a); CREATE INDEX tb ON t(b);"
                "INSERT INTO t VALUES (1, 2), (1, 3), (2, 4);"
                "CREATE TABLE u(x); CREATE INDEX ux ON u(x); INSERT INTO u VALUES (1);"
                "CREATE TABLE n(x); INSERT INTO n VALUES (1), (2)"},
               {Step::Ok, "ANALYZE"},
               {Step::Query, kStats},
               {Step::Ok, "DROP INDEX TA"},
               {Step::Query, kStats},
               {Step::Ok, "DROP TABLE T"},
               {Step::Query, kStats},
               // A table without indexes has its own row.
               {Step::Ok, "DROP TABLE n"},
               {Step::Query, kStats},
               // A new index of the old name starts without statistics.
               {Step::Ok, "CREATE TABLE t(a); CREATE INDEX ta ON t(a)"},
               {Step::Query, kStats},
               {Step::Ok, "DROP TABLE sqlite_stat1"},
               {Step::Ok, "DROP INDEX ux"},
               {Step::Query, "SELECT name FROM sqlite_schema ORDER BY name"},
           });
}

TEST(Analyze, NothingToAnalyseMakesNoTableAndUnknownNamesAreRefused) {
  ScratchDir dir("analyze_refusals");
  Session s = Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("ANALYZE"), "");
  EXPECT_EQ(s.rows("SELECT count(*) FROM sqlite_schema"), "0");
  ASSERT_EQ(s.run("CREATE TABLE t(a PRIMARY KEY, b) WITHOUT ROWID"), "");
  const std::string objects = s.rows("SELECT name FROM sqlite_schema ORDER BY name");
  struct Case {
    const char* sql;
    const char* error;
  } const cases[] = {
      {"ANALYZE missing", "Parse error: no such table or index: missing"},
      {"ANALYZE Main.Missing", "Parse error: no such table or index: main.missing"},
      {"ANALYZE nowhere.t", "Invalid argument supplied: no such database: nowhere"},
      {"ANALYZE t", "Parse error: ANALYZE on tables without rowid is not supported"},
      {"ANALYZE", "Parse error: ANALYZE on tables without rowid is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.run(c.sql), c.error) << c.sql;
  EXPECT_EQ(s.rows("SELECT name FROM sqlite_schema ORDER BY name"), objects);
}

TEST(Analyze, AnAttachedDatabaseGetsItsOwnTable) {
  ScratchDir dir("analyze_attached");
  lib_test::compare_with_stock(dir,
                               {
                                   {Step::Ok, "ATTACH '{dir}/aux.db' AS aux"},
                                   {Step::Ok,
                                    "CREATE TABLE aux.v(a); CREATE INDEX aux.va ON v(a);"
                                    "INSERT INTO aux.v VALUES (1), (1), (2)"},
                                   {Step::Ok, "ANALYZE aux"},
                                   {Step::Query, "SELECT tbl, idx, stat FROM aux.sqlite_stat1"},
                                   {Step::Query, "SELECT count(*) FROM sqlite_schema"},
                               });
}

TEST(Analyze, StatisticsTheStockLibraryWroteGuideOurPlansFromTheOpen) {
  ScratchDir dir("analyze_open");
  const std::string path = dir.file("s.db");
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &stock), SQLITE_OK);
  ASSERT_EQ(lib_test::run_on_stock(stock,
                                   "PRAGMA journal_mode = WAL;"
                                   "CREATE TABLE d(x);"
                                   "INSERT INTO d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);"
                                   "CREATE TABLE t(a, b, c);"
                                   "CREATE INDEX ta ON t(a); CREATE INDEX tb ON t(b);"
                                   "INSERT INTO t SELECT p.x % 2, p.x * 100 + q.x * 10 + r.x, 0 "
                                   "FROM d AS p, d AS q, d AS r;"
                                   "ANALYZE"),
            "");
  const std::string query = "EXPLAIN QUERY PLAN SELECT c FROM t WHERE a = 1 AND b > 5";
  // The stock library's own choice for the file it analysed.
  EXPECT_NE(lib_test::rows_of_stock(stock, query).find("SEARCH t USING INDEX tb (b>?)"),
            std::string::npos);
  sqlite3_close(stock);
  Session ours = Session::open(path);
  ASSERT_TRUE(ours.conn);
  EXPECT_NE(ours.rows(query).find("SEARCH t USING INDEX tb (b>?)"), std::string::npos)
      << ours.rows(query);
  // Rows that no longer describe the file's indexes are not used.
  ASSERT_EQ(ours.run("DELETE FROM sqlite_stat1"), "");
  ASSERT_EQ(ours.run("ANALYZE d"), "");
  EXPECT_NE(ours.rows(query).find("SEARCH t USING INDEX ta (a=?)"), std::string::npos)
      << ours.rows(query);
  ours.close();
}

}  // namespace
}  // namespace qorda_core
