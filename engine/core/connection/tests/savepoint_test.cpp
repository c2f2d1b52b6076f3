// Named savepoints on a real file: what a second connection and the stock
// library see while savepoints are open, released and rolled back, and the
// connection's frames through it all.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

class SavepointFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("t.db");
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), path_);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = db.value();
    one_ = db_->connect().value();
    ASSERT_EQ(ok(*one_, "CREATE TABLE t(a)"), "");
    // Made after the table, so its schema has it.
    two_ = db_->connect().value();
  }
  void TearDown() override {
    one_.reset();
    two_.reset();
    db_.reset();
  }

  static std::string ok(Connection& c, const std::string& sql) { return lib_test::run_on(c, sql); }
  // The single integer a query gives.
  static std::int64_t count(Connection& c, const std::string& sql) {
    auto s = c.prepare(sql);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return -1;
    auto rows = s.value()->run_collect_rows();
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    if (!rows.ok() || rows.value().empty()) return -1;
    return rows.value()[0][0].as_integer().value_or(-1);
  }
  // Closes our handles: the file is then the stock library's to read.
  void close_ours() {
    if (one_) ASSERT_TRUE(one_->close().ok());
    if (two_) ASSERT_TRUE(two_->close().ok());
    one_.reset();
    two_.reset();
    db_.reset();
  }
  // The same through the stock library on the file (ours closed).
  std::int64_t stock_count(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  lib_test::ScratchDir dir_{"savepoint"};
  std::string path_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> one_;
  std::shared_ptr<Connection> two_;
};

TEST_F(SavepointFile, ReleasingTheOutermostSavepointCommitsForEveryReader) {
  ASSERT_EQ(ok(*one_, "SAVEPOINT a"), "");
  EXPECT_FALSE(one_->auto_commit());
  ASSERT_EQ(ok(*one_, "INSERT INTO t VALUES (1), (2)"), "");
  ASSERT_EQ(ok(*one_, "SAVEPOINT b"), "");
  ASSERT_EQ(ok(*one_, "INSERT INTO t VALUES (3)"), "");
  EXPECT_EQ(one_->named_savepoints(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(count(*two_, "SELECT count(*) FROM t"), 0);

  ASSERT_EQ(ok(*one_, "RELEASE b"), "");
  EXPECT_EQ(one_->named_savepoints(), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(one_->auto_commit());
  EXPECT_EQ(count(*two_, "SELECT count(*) FROM t"), 0);

  ASSERT_EQ(ok(*one_, "RELEASE a"), "");
  EXPECT_TRUE(one_->auto_commit());
  EXPECT_TRUE(one_->named_savepoints().empty());
  EXPECT_EQ(count(*two_, "SELECT count(*) FROM t"), 3);
  close_ours();
  EXPECT_EQ(stock_count("SELECT count(*) FROM t"), 3);
}

TEST_F(SavepointFile, RollingBackToASavepointUndoesItsRowsAndTablesOnly) {
  ASSERT_EQ(ok(*one_, "BEGIN"), "");
  ASSERT_EQ(ok(*one_, "INSERT INTO t VALUES (1)"), "");
  ASSERT_EQ(ok(*one_, "CREATE TABLE kept(x)"), "");
  ASSERT_EQ(ok(*one_, "SAVEPOINT s"), "");
  // Enough rows to split pages, so that more than page 1 and the root come
  // back from the savepoint's journal.
  ASSERT_EQ(ok(*one_, "INSERT INTO t SELECT 'row' || a FROM t"), "");
  for (int i = 0; i < 9; ++i) ASSERT_EQ(ok(*one_, "INSERT INTO t SELECT a || a FROM t"), "");
  ASSERT_EQ(ok(*one_, "CREATE TABLE gone(y)"), "");
  ASSERT_EQ(ok(*one_, "INSERT INTO gone VALUES (1)"), "");
  EXPECT_EQ(count(*one_, "SELECT count(*) FROM t"), 1024);

  ASSERT_EQ(ok(*one_, "ROLLBACK TO s"), "");
  EXPECT_EQ(one_->named_savepoints(), (std::vector<std::string>{"s"}));
  EXPECT_EQ(count(*one_, "SELECT count(*) FROM t"), 1);
  EXPECT_NE(ok(*one_, "SELECT * FROM gone"), "");
  EXPECT_EQ(count(*one_, "SELECT count(*) FROM kept"), 0);
  // The savepoint is still there, and the transaction goes on after it.
  ASSERT_EQ(ok(*one_, "INSERT INTO kept VALUES (5)"), "");
  ASSERT_EQ(ok(*one_, "ROLLBACK TO s"), "");
  EXPECT_EQ(count(*one_, "SELECT count(*) FROM kept"), 0);
  ASSERT_EQ(ok(*one_, "INSERT INTO t VALUES (2)"), "");
  ASSERT_EQ(ok(*one_, "COMMIT"), "");
  EXPECT_TRUE(one_->named_savepoints().empty());

  close_ours();
  EXPECT_EQ(stock_count("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(stock_count("SELECT count(*) FROM sqlite_schema WHERE name = 'gone'"), 0);
  EXPECT_EQ(stock_count("SELECT count(*) FROM sqlite_schema WHERE name = 'kept'"), 1);
  EXPECT_EQ(stock_count("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
            1);
}

// A savepoint opened before the transaction took the write lock learns
// where the log stood when it does: rolling back to it then drops the
// frames that a full cache spilled meanwhile, instead of leaving them in
// the log for the commit to carry along.
TEST_F(SavepointFile, RollingBackToASavepointDropsTheFramesSpilledSinceIt) {
  ASSERT_EQ(ok(*one_, "PRAGMA cache_size = 200"), "");
  ASSERT_EQ(ok(*one_, "BEGIN"), "");
  ASSERT_EQ(ok(*one_, "SAVEPOINT s"), "");
  // About 500 pages of rows: far more than the cache holds.
  ASSERT_EQ(ok(*one_, "INSERT INTO t VALUES (randomblob(1000))"), "");
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(ok(*one_, "INSERT INTO t SELECT randomblob(1000) FROM t"), "");
  }
  ASSERT_EQ(ok(*one_, "ROLLBACK TO s"), "");
  ASSERT_EQ(ok(*one_, "INSERT INTO t VALUES (1)"), "");
  ASSERT_EQ(ok(*one_, "COMMIT"), "");
  EXPECT_EQ(count(*two_, "SELECT count(*) FROM t"), 1);
  // The log holds the table's creation and this one commit, a few pages.
  {
    auto checkpoint = one_->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().to_string();
    auto frames = checkpoint.value()->run_collect_rows();
    ASSERT_TRUE(frames.ok()) << frames.error().to_string();
    ASSERT_EQ(frames.value().size(), 1u);
    EXPECT_LT(frames.value()[0][1].as_integer().value_or(-1), 20);
  }
  close_ours();
  EXPECT_EQ(stock_count("SELECT count(*) FROM t"), 1);
  EXPECT_EQ(stock_count("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
            1);
}

TEST_F(SavepointFile, RollbackEndsTheSavepointsOfAReadOnlyTransaction) {
  ASSERT_EQ(ok(*one_, "SAVEPOINT a"), "");
  ASSERT_EQ(ok(*one_, "SELECT * FROM t"), "");
  ASSERT_EQ(ok(*one_, "ROLLBACK"), "");
  EXPECT_TRUE(one_->named_savepoints().empty());
  EXPECT_EQ(ok(*one_, "RELEASE a"), "Transaction error: no such savepoint: a");
  // A new savepoint starts from a clean stack: releasing it commits.
  ASSERT_EQ(ok(*one_, "SAVEPOINT b"), "");
  ASSERT_EQ(ok(*one_, "INSERT INTO t VALUES (1)"), "");
  ASSERT_EQ(ok(*one_, "RELEASE b"), "");
  EXPECT_TRUE(one_->auto_commit());
  EXPECT_EQ(count(*two_, "SELECT count(*) FROM t"), 1);
}

TEST_F(SavepointFile, AnInterruptIsReportedAsAnInterrupt) {
  one_->interrupt();
  auto r = one_->execute("SELECT * FROM t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::Interrupt) << r.error().to_string();
  auto s = two_->prepare("SELECT 1");
  ASSERT_TRUE(s.ok());
  two_->interrupt();
  auto rows = s.value()->run_collect_rows();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), VarloError::Kind::Interrupt) << rows.error().to_string();
}

}  // namespace
}  // namespace qorda_core
