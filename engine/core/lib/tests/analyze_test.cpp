// ANALYZE: the rows of sqlite_stat1 are those the stock library writes for
// the same tables, the table is made with the stock definition, and the
// refusals are coded errors that change nothing.
#include <gtest/gtest.h>

#include "engine/core/lib/tests/lib_test_support.h"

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

}  // namespace
}  // namespace qorda_core
