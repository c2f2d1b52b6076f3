// A failed statement inside an explicit transaction is undone from the
// statement journal. When that undo itself fails (the journal cannot be
// read back), the statement's changes must not stay in the open
// transaction: the whole transaction is rolled back.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/io/memory.h"
#include "engine/core/io/sim.h"

namespace qorda_core {
namespace {

// An in-memory file whose reads fail once `armed` is set.
class UndoArmedFile : public io::File {
 public:
  UndoArmedFile(io::FileRef inner, std::shared_ptr<bool> armed)
      : inner_(std::move(inner)), armed_(std::move(armed)) {}
  VResult<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  VResult<void> unlock_file() override { return inner_->unlock_file(); }
  VResult<io::Completion> pread(std::uint64_t pos, io::Completion c) override {
    if (*armed_)
      return ombry::err(VarloError::completion(CompletionError::io_from_errno(EIO, "pread")));
    return inner_->pread(pos, std::move(c));
  }
  VResult<io::Completion> pwrite(std::uint64_t pos, io::BufferRef buf, io::Completion c) override {
    return inner_->pwrite(pos, std::move(buf), std::move(c));
  }
  VResult<io::Completion> sync(io::Completion c, std::uint8_t mode) override {
    return inner_->sync(std::move(c), mode);
  }
  VResult<io::Completion> pwritev(std::uint64_t pos, std::vector<io::BufferRef> bufs,
                                  io::Completion c) override {
    return inner_->pwritev(pos, std::move(bufs), std::move(c));
  }
  VResult<std::uint64_t> size() override { return inner_->size(); }
  VResult<io::Completion> truncate(std::uint64_t len, io::Completion c) override {
    return inner_->truncate(len, std::move(c));
  }

 private:
  io::FileRef inner_;
  std::shared_ptr<bool> armed_;
};

// The in-memory back-end the pager keeps its statement journal on.
class UndoArmedMemoryIO : public io::MemoryIO {
 public:
  explicit UndoArmedMemoryIO(std::shared_ptr<bool> armed) : armed_(std::move(armed)) {}
  VResult<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    auto f = TRY(io::MemoryIO::open_file(path, flags, direct));
    return io::FileRef(std::make_shared<UndoArmedFile>(std::move(f), armed_));
  }

 private:
  std::shared_ptr<bool> armed_;
};

// The database on a simulated disk; its statement journal on the armed
// in-memory back-end.
class UndoSim : public io::SimIO {
 public:
  UndoSim() : io::SimIO(io::SimOptions{.seed = 5}) {}
  std::shared_ptr<io::MemoryIO> get_memory_io() override {
    return std::make_shared<UndoArmedMemoryIO>(armed);
  }
  std::shared_ptr<bool> armed = std::make_shared<bool>(false);
};

TEST(StatementUndo, AnUndoThatFailsRollsTheTransactionBack) {
  auto sim = std::make_shared<UndoSim>();
  auto d = Database::open_file(sim, "/u.db", DatabaseOpenFlags{}, DatabaseFeatures{});
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  auto conn = d.value()->connect().value();
  ASSERT_EQ(lib_test::run_on(*conn, "CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES (1)"), "");
  ASSERT_EQ(lib_test::run_on(*conn, "BEGIN; INSERT INTO t VALUES (2)"), "");
  // The control: a failed statement whose undo works leaves the
  // transaction open with the earlier statement's row.
  EXPECT_NE(lib_test::run_on(*conn, "INSERT INTO t VALUES (3), (1)"), "");
  EXPECT_FALSE(conn->auto_commit());
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT a FROM t ORDER BY a"), "1;2");
  // The same failure while the statement journal cannot be read back.
  *sim->armed = true;
  EXPECT_NE(lib_test::run_on(*conn, "INSERT INTO t VALUES (4), (1)"), "");
  *sim->armed = false;
  EXPECT_TRUE(conn->auto_commit());
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT a FROM t ORDER BY a"), "1");
  EXPECT_NE(lib_test::run_on(*conn, "COMMIT"), "");
  // The connection goes on working.
  ASSERT_EQ(lib_test::run_on(*conn, "INSERT INTO t VALUES (5)"), "");
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT a FROM t ORDER BY a"), "1;5");
}

// A one-row INSERT checks everything before its first write, so it runs
// without a statement journal; a storage fault between its writes (here the
// index page it must read after the table's row went in) cannot be undone
// on its own and takes the whole transaction, never leaving the row in the
// table without its index entry. A constraint failure, before any write,
// keeps the transaction.
TEST(StatementUndo, AFaultBetweenTheWritesOfAJournalFreeInsertRollsTheTransactionBack) {
  auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = 7});
  {
    auto d = Database::open_file(sim, "/f.db", DatabaseOpenFlags{}, DatabaseFeatures{});
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    auto conn = d.value()->connect().value();
    ASSERT_EQ(lib_test::run_on(*conn,
                               "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT UNIQUE, c TEXT); "
                               "CREATE INDEX t_c ON t(c); BEGIN"),
              "");
    for (int i = 1; i <= 2000; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(lib_test::run_on(*conn, "INSERT INTO t VALUES (" + n + ", 'b" + n + "', 'c" +
                                            std::to_string(i * 7919 % 2000) + "')"),
                "");
    }
    ASSERT_EQ(lib_test::run_on(*conn, "COMMIT"), "");
    ASSERT_TRUE(conn->close().ok());
  }
  auto d = Database::open_file(sim, "/f.db", DatabaseOpenFlags{}, DatabaseFeatures{});
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  auto conn = d.value()->connect().value();
  ASSERT_EQ(lib_test::run_on(*conn, "BEGIN; INSERT INTO t VALUES (3000, 'b3000', 'c1')"), "");
  // A constraint failure: nothing written, the transaction and its row stay.
  EXPECT_NE(lib_test::run_on(*conn, "INSERT INTO t VALUES (3001, 'b5', 'c2')"), "");
  EXPECT_FALSE(conn->auto_commit());
  // The table's pages and the unique index's are in the cache now (a scan
  // by rowid and the lookup of the row's b); the other index's pages are not.
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT count(*) FROM t WHERE id > 0"), "2001");
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT count(*) FROM t WHERE b = 'b2'"), "1");
  sim->add_fault({.ops = io::SimOp::Read, .times = 0});
  EXPECT_NE(lib_test::run_on(*conn, "INSERT INTO t VALUES (3002, 'b3002', 'c999x')"), "");
  sim->clear_faults();
  EXPECT_TRUE(conn->auto_commit());
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT count(*) FROM t"), "2000");
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT count(*) FROM t INDEXED BY t_c WHERE c >= ''"),
            "2000");
  EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qorda_core
