// VACUUM and VACUUM INTO of a database in journal mode mvcc: the rows are
// those the stock library keeps for the same statements, the file passes
// both engines' integrity checks, the mode stays on and transactions go on
// over the moved B-trees. VACUUM waits for no one: an open transaction or
// commits not yet checkpointed make it fail, and nothing changes.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core::lib_test {
namespace {

const char* const kBefore =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, pad TEXT); CREATE INDEX t_v ON t(v);"
    "CREATE TABLE u(k TEXT PRIMARY KEY, n INTEGER);"
    "INSERT INTO t(id, v, pad) VALUES (1, 'a', replace(hex(zeroblob(600)), '0', 'p'));"
    "INSERT INTO t(id, v, pad) SELECT id + 1, v || id, pad FROM t;"
    "INSERT INTO t(id, v, pad) SELECT id + 2, v || id, pad FROM t;"
    "INSERT INTO t(id, v, pad) SELECT id + 4, v || id, pad FROM t;"
    "INSERT INTO t(id, v, pad) SELECT id + 8, v || id, pad FROM t;"
    "INSERT INTO t(id, v, pad) SELECT id + 16, v || id, pad FROM t;"
    "INSERT INTO t(id, v, pad) SELECT id + 32, v || id, pad FROM t;"
    "INSERT INTO u SELECT 'k' || id, id FROM t WHERE id % 3 = 0";
// Run in mvcc mode: deletes that leave free pages once checkpointed.
const char* const kChanges =
    "BEGIN; DELETE FROM t WHERE id % 4 <> 1; UPDATE t SET v = 'w' || id WHERE id % 8 = 1;"
    "INSERT INTO t(id, v, pad) VALUES (100, 'z', 'short'); DELETE FROM u WHERE n > 30; COMMIT";
const char* const kRowsT = "SELECT id, v, length(pad) FROM t ORDER BY id";
const char* const kRowsU = "SELECT k, n FROM u ORDER BY k";
const char* const kByIndex = "SELECT v FROM t INDEXED BY t_v WHERE v > 'a' ORDER BY v";

// Our engine on `path` with VACUUM enabled.
Session open_session(const std::string& path) {
  DatabaseFeatures f;
  f.vacuum = true;
  return Session::open_with(path, f);
}

struct StockRows {
  std::string t, u, by_index;
};

StockRows stock_after(const std::vector<const char*>& sqls) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* sql : sqls) EXPECT_EQ(run_on_stock(db, sql), "") << sql;
  StockRows r{rows_of_stock(db, kRowsT), rows_of_stock(db, kRowsU), rows_of_stock(db, kByIndex)};
  sqlite3_close(db);
  return r;
}

void expect_rows(const Session& s, const StockRows& want) {
  EXPECT_EQ(s.rows(kRowsT), want.t);
  EXPECT_EQ(s.rows(kRowsU), want.u);
  EXPECT_EQ(s.rows(kByIndex), want.by_index);
}

// Leaves the mode on our side, then asks the stock library about the file.
void expect_stock_reads(const std::string& path, const StockRows& want) {
  {
    Session s = open_session(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    s.close();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(rows_of_stock(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows_of_stock(db, kRowsT), want.t);
  EXPECT_EQ(rows_of_stock(db, kRowsU), want.u);
  EXPECT_EQ(rows_of_stock(db, kByIndex), want.by_index);
  sqlite3_close(db);
}

TEST(MvccVacuum, InPlaceKeepsTheRowsAndTheModeAndRefusesWhatItCannotDo) {
  ScratchDir dir("ombry_mvcc_vacuum");
  const std::string path = dir.file("v.db");
  const StockRows want = stock_after({kBefore, kChanges});
  Session s = open_session(path);
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run(kBefore), "");
  ASSERT_EQ(s.rows("PRAGMA journal_mode = mvcc"), "mvcc");
  ASSERT_EQ(s.run(kChanges), "");

  // The log holds the changes: VACUUM asks for a checkpoint first.
  EXPECT_EQ(s.run("VACUUM"),
            "Transaction error: cannot VACUUM an MVCC database with uncheckpointed changes; run "
            "PRAGMA wal_checkpoint(TRUNCATE) first");
  ASSERT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  const std::string pages_before = s.rows("PRAGMA page_count");
  ASSERT_NE(s.rows("PRAGMA freelist_count"), "0");

  // A transaction open on another connection keeps VACUUM out, and
  // VACUUM leaves it untouched.
  auto other = s.db->connect().value();
  ASSERT_EQ(run_on(*other, "BEGIN CONCURRENT"), "");
  ASSERT_EQ(rows_of(*other, "SELECT count(*) FROM t"), "17");
  const std::string busy = s.run("VACUUM");
  EXPECT_EQ(busy, "Database is busy");
  ASSERT_EQ(run_on(*other, "INSERT INTO u VALUES ('late', 1); ROLLBACK"), "");
  expect_rows(s, want);

  ASSERT_EQ(s.run("VACUUM"), "");
  EXPECT_EQ(s.rows("PRAGMA journal_mode"), "mvcc");
  EXPECT_EQ(s.rows("PRAGMA freelist_count"), "0");
  EXPECT_LT(std::stoi(s.rows("PRAGMA page_count")), std::stoi(pages_before));
  EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
  expect_rows(s, want);
  EXPECT_EQ(rows_of(*other, kRowsT), want.t);

  // Transactions go on over the moved B-trees, concurrent ones too; the
  // new rows take rowids after the largest.
  ASSERT_EQ(run_on(*other, "BEGIN CONCURRENT; INSERT INTO t(v, pad) VALUES ('new1', 'x')"), "");
  ASSERT_EQ(s.run("BEGIN CONCURRENT; INSERT INTO u VALUES ('new2', 2)"), "");
  ASSERT_EQ(run_on(*other, "COMMIT"), "");
  ASSERT_EQ(s.run("COMMIT"), "");
  EXPECT_EQ(s.rows("SELECT id FROM t WHERE v = 'new1'"), "101");
  ASSERT_EQ(s.run("DELETE FROM t WHERE v = 'new1'; DELETE FROM u WHERE k = 'new2'"), "");
  expect_rows(s, want);
  ASSERT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
  other.reset();
  s.close();

  // Reopened, the file is still in the mode with the same rows.
  Session again = open_session(path);
  ASSERT_TRUE(again.conn);
  EXPECT_EQ(again.rows("PRAGMA journal_mode"), "mvcc");
  expect_rows(again, want);
  again.close();
  expect_stock_reads(path, want);
}

TEST(MvccVacuum, IntoCopiesTheSnapshotWithCommitsStillInTheLog) {
  ScratchDir dir("ombry_mvcc_vacuum_into");
  const std::string path = dir.file("v.db");
  const std::string copy = dir.file("copy.db");
  const StockRows want = stock_after({kBefore, kChanges});
  Session s = open_session(path);
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run(kBefore), "");
  ASSERT_EQ(s.rows("PRAGMA journal_mode = mvcc"), "mvcc");
  ASSERT_EQ(s.run(kChanges), "");
  // The changes are in the logical log alone; the copy has them.
  ASSERT_EQ(s.run("VACUUM INTO '" + copy + "'"), "");
  expect_rows(s, want);
  s.close();

  Session c = open_session(copy);
  ASSERT_TRUE(c.conn);
  EXPECT_EQ(c.rows("PRAGMA journal_mode"), "mvcc");
  EXPECT_EQ(c.rows("PRAGMA freelist_count"), "0");
  EXPECT_EQ(c.rows("PRAGMA integrity_check"), "ok");
  expect_rows(c, want);
  // The copy takes commits of its own.
  ASSERT_EQ(c.run("INSERT INTO u VALUES ('c', 1); DELETE FROM u WHERE k = 'c'"), "");
  c.close();
  expect_stock_reads(copy, want);
}

// A WITHOUT ROWID table is a B-tree of keys: its committed rows reach it
// at a checkpoint, and a reopen replays those the log still holds.
TEST(MvccVacuum, WithoutRowidTablesCheckpointReplayAndVacuum) {
  ScratchDir dir("ombry_mvcc_vacuum_wr");
  const std::string path = dir.file("w.db");
  const char* const setup =
      "CREATE TABLE w(a TEXT, b INTEGER, c TEXT, PRIMARY KEY (b, a)) WITHOUT ROWID;"
      "INSERT INTO w VALUES ('x', 1, 'one'), ('y', 1, 'two'), ('x', 2, 'three')";
  const char* const first =
      "BEGIN; INSERT INTO w VALUES ('z', 0, 'zero'), ('a', 2, 'four'); "
      "UPDATE w SET c = 'ONE' WHERE a = 'x' AND b = 1; COMMIT";
  const char* const second =
      "DELETE FROM w WHERE b = 2 AND a = 'x'; INSERT INTO w VALUES ('q', 9, 'nine')";
  const char* const rows = "SELECT a, b, c FROM w ORDER BY b, a";
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &stock), SQLITE_OK);
  for (const char* sql : {setup, first}) ASSERT_EQ(run_on_stock(stock, sql), "");
  const std::string after_first = rows_of_stock(stock, rows);
  ASSERT_EQ(run_on_stock(stock, second), "");
  const std::string after_second = rows_of_stock(stock, rows);
  sqlite3_close(stock);
  {
    Session s = open_session(path);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run(setup), "");
    ASSERT_EQ(s.rows("PRAGMA journal_mode = mvcc"), "mvcc");
    ASSERT_EQ(s.run(first), "");
    ASSERT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(s.rows(rows), after_first);
    ASSERT_EQ(s.run(second), "");
    s.close();
  }
  Session s = open_session(path);
  ASSERT_TRUE(s.conn);
  EXPECT_EQ(s.rows(rows), after_second);
  ASSERT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  ASSERT_EQ(s.run("VACUUM"), "");
  EXPECT_EQ(s.rows(rows), after_second);
  EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
  s.close();
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &stock, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(rows_of_stock(stock, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows_of_stock(stock, rows), after_second);
  sqlite3_close(stock);
}

}  // namespace
}  // namespace qorda_core::lib_test
