// The connection counts the statements that hold its write side: a
// savepoint cannot open, be released or be rolled back to while another of
// its statements is in the middle of writing, and every way a writing run
// ends gives its count back.
#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

class WriterAccounting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), dir_.file("t.db"));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = db.value();
    conn_ = db_->connect().value();
    ASSERT_EQ(run("CREATE TABLE t(a NOT NULL)"), "");
  }
  void TearDown() override {
    conn_.reset();
    db_.reset();
  }
  std::string run(const std::string& sql) { return lib_test::run_on(*conn_, sql); }
  std::unique_ptr<Statement> at_first_row(const std::string& sql) {
    auto s = conn_->prepare(sql);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    auto r = s.value()->step();
    while (r.ok() && r.value() == StepResult::IO) {
      EXPECT_TRUE(s.value()->run_once().ok());
      r = s.value()->step();
    }
    EXPECT_TRUE(r.ok() && r.value() == StepResult::Row);
    return std::move(s).value();
  }

  lib_test::ScratchDir dir_{"writers"};
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(WriterAccounting, ASavepointWaitsForAWriterInProgress) {
  ASSERT_EQ(run("BEGIN"), "");
  auto writer = at_first_row("INSERT INTO t VALUES (1), (2) RETURNING a");
  EXPECT_EQ(conn_->active_writes(), 1);
  EXPECT_EQ(run("SAVEPOINT s"), "cannot open savepoint - SQL statements in progress");
  ASSERT_TRUE(writer->reset().ok());
  EXPECT_EQ(conn_->active_writes(), 0);
  EXPECT_EQ(run("SAVEPOINT s; RELEASE s; COMMIT"), "");
}

TEST_F(WriterAccounting, AReaderInProgressDoesNotCount) {
  ASSERT_EQ(run("INSERT INTO t VALUES (1), (2)"), "");
  auto reader = at_first_row("SELECT a FROM t");
  EXPECT_EQ(conn_->active_writes(), 0);
  EXPECT_EQ(run("SAVEPOINT s"), "");
  EXPECT_EQ(run("RELEASE s"), "");
}

TEST_F(WriterAccounting, EveryEndOfAWritingRunGivesItsCountBack) {
  // Done, a failed run, and a statement dropped half-way.
  EXPECT_EQ(run("INSERT INTO t VALUES (1)"), "");
  EXPECT_EQ(conn_->active_writes(), 0);
  EXPECT_NE(run("INSERT INTO t VALUES (NULL)").find("NOT NULL constraint failed: t.a"),
            std::string::npos);
  EXPECT_EQ(conn_->active_writes(), 0);
  {
    auto dropped = at_first_row("INSERT INTO t VALUES (3), (4) RETURNING a");
    EXPECT_EQ(conn_->active_writes(), 1);
  }
  EXPECT_EQ(conn_->active_writes(), 0);
  EXPECT_EQ(run("SAVEPOINT s; RELEASE s"), "");
}

}  // namespace
}  // namespace qorda_core
