// The connection's temporary database and writes to attached databases:
// one script runs on our engine and on the stock library, and every query
// must answer the same; then the files are checked with the stock library.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;
using lib_test::ScratchDir;
using lib_test::Session;
using lib_test::Step;

std::vector<std::string> temp_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class TempDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<ScratchDir>("temp_db_tmpdir");
    ::setenv("QORDA_TMPDIR", tmp_->path().c_str(), 1);
    ::unsetenv("SQLITE_TMPDIR");
  }
  void TearDown() override { ::unsetenv("QORDA_TMPDIR"); }

  void run_on_both(const std::vector<lib_test::Step>& script) {
    lib_test::compare_with_stock(dir_, script);
  }

  std::unique_ptr<ScratchDir> tmp_;
  ScratchDir dir_{"temp_db"};
};

TEST_F(TempDatabase, TempTablesAnswerAsTheStockLibrary) {
  run_on_both({
      {Step::Ok, "CREATE TABLE t(b); INSERT INTO t VALUES ('main')"},
      {Step::Ok, "CREATE TEMP TABLE t(a, b2)"},
      {Step::Ok, "INSERT INTO t VALUES (1, 'temp')"},
      {Step::Query, "SELECT * FROM t"},
      {Step::Query, "SELECT * FROM main.t"},
      {Step::Query, "SELECT * FROM TEMP.t"},
      {Step::Query, "SELECT type, name, tbl_name FROM sqlite_temp_schema"},
      {Step::Query, "SELECT name FROM temp.sqlite_master"},
      {Step::Query, "SELECT name FROM sqlite_schema"},
      {Step::Ok, "UPDATE t SET a = a + 1"},
      {Step::Ok, "CREATE TABLE temp.u(x INTEGER PRIMARY KEY, y UNIQUE)"},
      {Step::Ok, "INSERT INTO u(y) VALUES ('p'), ('q')"},
      {Step::Fails, "INSERT INTO u(y) VALUES ('p')"},
      {Step::Query, "SELECT * FROM u ORDER BY x"},
      {Step::Query, "SELECT t.a, m.b FROM t, main.t AS m"},
      {Step::Fails, "CREATE TEMP TABLE main.w(a)"},
      {Step::Fails, "CREATE TEMP TABLE u(z)"},
      {Step::Ok, "DELETE FROM u WHERE y = 'p'"},
      {Step::Query, "SELECT * FROM u"},
      // DROP TABLE of a shadowed name drops the temporary table.
      {Step::Ok, "DROP TABLE t"},
      {Step::Query, "SELECT * FROM t"},
      {Step::Query, "SELECT name FROM sqlite_temp_schema ORDER BY name"},
      // A rolled-back TEMP table is gone; a committed one outlives a later
      // rollback.
      {Step::Ok, "BEGIN; CREATE TEMP TABLE r(a); INSERT INTO r VALUES (1); ROLLBACK"},
      {Step::Fails, "SELECT * FROM r"},
      {Step::Ok, "BEGIN; CREATE TEMP TABLE k(a); INSERT INTO k VALUES (1); COMMIT"},
      {Step::Ok, "BEGIN; INSERT INTO k VALUES (2); INSERT INTO main.t VALUES ('gone'); ROLLBACK"},
      {Step::Query, "SELECT * FROM k"},
      {Step::Query, "SELECT * FROM main.t"},
      {Step::Ok, "SAVEPOINT s; INSERT INTO k VALUES (3); RELEASE s"},
      {Step::Query, "SELECT * FROM k ORDER BY a"},
  });
}

TEST_F(TempDatabase, WritesToAttachedDatabasesAnswerAsTheStockLibrary) {
  run_on_both({
      {Step::Ok, "CREATE TABLE m(a)"},
      {Step::Ok, "ATTACH '{dir}/aux.db' AS aux"},
      {Step::Ok, "CREATE TABLE aux.v(a, b)"},
      {Step::Ok, "INSERT INTO aux.v VALUES (1, 'x'), (2, 'y')"},
      {Step::Query, "SELECT * FROM aux.v ORDER BY a"},
      {Step::Query, "SELECT type, name, tbl_name FROM aux.sqlite_schema"},
      {Step::Query, "SELECT count(*) FROM sqlite_schema"},
      // One transaction over both files: both commit, or neither.
      {Step::Ok, "BEGIN; INSERT INTO m VALUES (10); INSERT INTO aux.v VALUES (3, 'z'); COMMIT"},
      {Step::Ok, "BEGIN; INSERT INTO m VALUES (11); INSERT INTO aux.v VALUES (4, 'w'); ROLLBACK"},
      {Step::Query, "SELECT * FROM aux.v ORDER BY a"},
      {Step::Query, "SELECT * FROM m"},
      {Step::Ok, "UPDATE aux.v SET b = upper(b) WHERE a = 1"},
      {Step::Ok, "DELETE FROM aux.v WHERE a = 2"},
      {Step::Query, "SELECT * FROM aux.v ORDER BY a"},
      {Step::Ok, "CREATE TABLE aux.gone(a); DROP TABLE aux.gone"},
      {Step::Query, "SELECT name FROM aux.sqlite_schema"},
      {Step::Ok, "BEGIN; CREATE TABLE aux.later(a); ROLLBACK"},
      {Step::Fails, "SELECT * FROM aux.later"},
      {Step::Ok, "DETACH aux"},
  });
  // The stock library reads what our engine wrote.
  sqlite3* s = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.file("ours") + "/aux.db").c_str(), &s), SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(s, "SELECT a, b FROM v ORDER BY a"), "1|X;3|z");
  EXPECT_EQ(lib_test::rows_of_stock(s, "PRAGMA integrity_check"), "ok");
  sqlite3_close(s);
}

TEST_F(TempDatabase, AFailedStatementAndRollbackToUndoTempAndAttachedWritesAsTheStockLibrary) {
  run_on_both({
      {Step::Ok, "CREATE TABLE m(a UNIQUE)"},
      {Step::Ok, "ATTACH '{dir}/aux.db' AS aux"},
      {Step::Ok, "CREATE TABLE aux.v(a UNIQUE)"},
      {Step::Ok, "CREATE TEMP TABLE tt(a UNIQUE)"},
      {Step::Ok, "BEGIN"},
      {Step::Ok, "INSERT INTO tt VALUES (1)"},
      // The third row fails: the two before it go, the transaction stays.
      {Step::Fails, "INSERT INTO tt VALUES (2), (3), (1)"},
      {Step::Query, "SELECT a FROM tt ORDER BY a"},
      {Step::Ok, "INSERT INTO aux.v VALUES (1)"},
      {Step::Fails, "INSERT INTO aux.v VALUES (2), (1)"},
      {Step::Query, "SELECT a FROM aux.v ORDER BY a"},
      {Step::Ok, "INSERT INTO tt VALUES (2)"},
      // The first row's new value is written before the second collides.
      {Step::Fails, "UPDATE tt SET a = 10"},
      {Step::Query, "SELECT a FROM tt ORDER BY a"},
      // ROLLBACK TO undoes every database the savepoint saw.
      {Step::Ok, "SAVEPOINT s"},
      {Step::Ok, "INSERT INTO tt VALUES (5)"},
      {Step::Ok, "INSERT INTO aux.v VALUES (5)"},
      {Step::Ok, "INSERT INTO m VALUES (5)"},
      {Step::Ok, "CREATE TEMP TABLE gone(a)"},
      {Step::Ok, "ROLLBACK TO s"},
      {Step::Query, "SELECT a FROM tt ORDER BY a"},
      {Step::Query, "SELECT a FROM aux.v ORDER BY a"},
      {Step::Query, "SELECT a FROM m ORDER BY a"},
      {Step::Fails, "SELECT * FROM gone"},
      {Step::Ok, "INSERT INTO aux.v VALUES (6)"},
      {Step::Ok, "RELEASE s"},
      {Step::Ok, "COMMIT"},
      {Step::Query, "SELECT a FROM aux.v ORDER BY a"},
      {Step::Query, "SELECT a FROM tt ORDER BY a"},
      // A database first touched after the savepoint gets it as it joins.
      {Step::Ok, "BEGIN"},
      {Step::Ok, "SAVEPOINT early"},
      {Step::Ok, "INSERT INTO m VALUES (7)"},
      {Step::Ok, "SAVEPOINT late"},
      {Step::Ok, "INSERT INTO aux.v VALUES (7)"},
      {Step::Ok, "INSERT INTO tt VALUES (7)"},
      {Step::Ok, "ROLLBACK TO early"},
      {Step::Query, "SELECT a FROM aux.v ORDER BY a"},
      {Step::Query, "SELECT a FROM tt ORDER BY a"},
      {Step::Query, "SELECT a FROM m ORDER BY a"},
      {Step::Ok, "INSERT INTO aux.v VALUES (8)"},
      {Step::Ok, "COMMIT"},
      {Step::Query, "SELECT a FROM aux.v ORDER BY a"},
      {Step::Ok, "DETACH aux"},
  });
  sqlite3* s = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.file("ours") + "/aux.db").c_str(), &s), SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(s, "SELECT a FROM v ORDER BY a"), "1;6;8");
  EXPECT_EQ(lib_test::rows_of_stock(s, "PRAGMA integrity_check"), "ok");
  sqlite3_close(s);
}

TEST_F(TempDatabase, TheDirectoryIsMadeOnFirstUseAndRemovedAtClose) {
  Session s = Session::open(dir_.file("main.db"));
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(a); INSERT INTO t VALUES (1)"), "");
  ASSERT_EQ(s.rows("SELECT * FROM t"), "1");
  // A connection that uses no TEMP object makes no directory.
  EXPECT_TRUE(temp_entries(tmp_->path()).empty());
  EXPECT_EQ(s.rows("PRAGMA database_list"),
            "0|main|" + fs::canonical(dir_.file("main.db")).string());

  ASSERT_EQ(s.run("CREATE TEMP TABLE x(a)"), "");
  const auto entries = temp_entries(tmp_->path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].substr(0, 4), ".tmp");
  EXPECT_EQ(entries[0].size(), 10u);
  EXPECT_EQ(s.conn->temp_directory(), (tmp_->path() / entries[0]).string());
  EXPECT_TRUE(fs::exists(tmp_->path() / entries[0] / "zaredav-temp.db"));
  EXPECT_EQ(s.rows("PRAGMA database_list"),
            "0|main|" + fs::canonical(dir_.file("main.db")).string() + ";1|temp|");
  s.close();
  EXPECT_TRUE(temp_entries(tmp_->path()).empty());
}

TEST_F(TempDatabase, TempStoreDecidesWhereItLivesAndAChangeDropsIt) {
  Session s = Session::open(dir_.file("main.db"));
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("PRAGMA temp_store = MEMORY"), "");
  ASSERT_EQ(s.run("CREATE TEMP TABLE x(a); INSERT INTO x VALUES (1)"), "");
  EXPECT_TRUE(temp_entries(tmp_->path()).empty());
  EXPECT_EQ(s.conn->temp_directory(), "");
  // The value it already has keeps the table.
  ASSERT_EQ(s.run("PRAGMA temp_store = 2"), "");
  EXPECT_EQ(s.rows("SELECT a FROM x"), "1");
  // Default and File both use a file, and the switch still drops it.
  ASSERT_EQ(s.run("PRAGMA temp_store = DEFAULT"), "");
  EXPECT_EQ(s.rows("SELECT a FROM x"), "Parse error: no such table: x");
  ASSERT_EQ(s.run("CREATE TEMP TABLE y(a); INSERT INTO y VALUES (2)"), "");
  EXPECT_EQ(temp_entries(tmp_->path()).size(), 1u);
  ASSERT_EQ(s.run("PRAGMA temp_store = FILE"), "");
  EXPECT_EQ(s.rows("SELECT a FROM y"), "Parse error: no such table: y");
  EXPECT_TRUE(temp_entries(tmp_->path()).empty());
}

TEST_F(TempDatabase, AMissingTempDirectoryIsAnErrorWithoutFallback) {
  ::setenv("QORDA_TMPDIR", (tmp_->path() / "missing").c_str(), 1);
  ::setenv("SQLITE_TMPDIR", tmp_->path().c_str(), 1);
  Session s = Session::open(dir_.file("main.db"));
  ASSERT_TRUE(s.conn);
  const std::string e = s.run("CREATE TEMP TABLE x(a)");
  EXPECT_NE(e.find("tempdir"), std::string::npos) << e;
  EXPECT_TRUE(temp_entries(tmp_->path()).empty());
  // Nothing was kept: with a usable directory the next use succeeds.
  ::setenv("QORDA_TMPDIR", tmp_->path().c_str(), 1);
  EXPECT_EQ(s.run("CREATE TEMP TABLE x(a)"), "");
  ::unsetenv("SQLITE_TMPDIR");
}

TEST_F(TempDatabase, AReadOnlyAttachedDatabaseRefusesWrites) {
  {
    sqlite3* s = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("ro.db").c_str(), &s), SQLITE_OK);
    ASSERT_EQ(lib_test::run_on_stock(s, "CREATE TABLE v(a); INSERT INTO v VALUES (1)"), "");
    sqlite3_close(s);
  }
  Session s = Session::open(dir_.file("main.db"));
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("ATTACH 'file:" + dir_.file("ro.db") + "?mode=ro' AS ro"), "");
  EXPECT_EQ(s.run("INSERT INTO ro.v VALUES (2)"), "Error: Resource is read-only");
  EXPECT_EQ(s.rows("SELECT * FROM ro.v"), "1");
}

}  // namespace
}  // namespace qorda_core
