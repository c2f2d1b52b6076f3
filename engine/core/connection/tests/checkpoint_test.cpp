// PRAGMA wal_checkpoint and journal_mode through the Checkpoint and
// JournalMode instructions: a storage failure during a plain checkpoint is
// an error, not a "busy" row; refusals and the answers of the modes that do
// not apply keep the file as it was.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/io/sim.h"

namespace qorda_core {
namespace {

struct OnSim {
  std::shared_ptr<io::SimIO> sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = 3});
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  OnSim() {
    auto d = Database::open_file(sim, "/c.db", DatabaseOpenFlags{}, DatabaseFeatures{});
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    if (!d.ok()) return;
    db = d.value();
    conn = db->connect().value();
  }
  std::string run(const std::string& sql) const { return lib_test::run_on(*conn, sql); }
  std::string rows(const std::string& sql) const { return lib_test::rows_of(*conn, sql); }
};

TEST(Checkpoint, AStorageFailureOfAPlainCheckpointIsAnError) {
  OnSim s;
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"), "");
  // The log's frames cannot be written back into the database file.
  s.sim->add_fault({.path_suffix = "/c.db", .ops = io::SimOp::Write, .times = 0});
  const std::string failed = s.rows("PRAGMA wal_checkpoint");
  EXPECT_NE(failed.find("I/O"), std::string::npos) << failed;
  EXPECT_NE(failed.substr(0, 2), "1|") << failed;
  s.sim->clear_faults();
  // Nothing was lost: the rows are there, for this connection and for a
  // new one.
  EXPECT_EQ(s.rows("SELECT a FROM t ORDER BY a"), "1;2");
  auto other = s.db->connect().value();
  EXPECT_EQ(lib_test::rows_of(*other, "SELECT a FROM t ORDER BY a"), "1;2");
  // The failed checkpoint holds nothing back: the next one runs, from
  // another connection as from this one.
  const std::string later = lib_test::rows_of(*other, "PRAGMA wal_checkpoint");
  EXPECT_EQ(later.substr(0, 2), "0|") << later;
  const std::string again = s.rows("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(again, "0|0|0") << again;
}

TEST(Checkpoint, APlainCheckpointMovesEveryFrame) {
  OnSim s;
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"), "");
  const std::string done = s.rows("PRAGMA wal_checkpoint");
  ASSERT_EQ(done.substr(0, 2), "0|") << done;
  const std::string counts = done.substr(2);
  const auto bar = counts.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(counts.substr(0, bar), counts.substr(bar + 1)) << done;
  EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  EXPECT_EQ(s.rows("SELECT a FROM t ORDER BY a"), "1;2");
}

TEST(Checkpoint, InsideATransactionTheDatabaseIsLocked) {
  OnSim s;
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1)"), "");
  EXPECT_EQ(s.rows("PRAGMA wal_checkpoint"), "Runtime error: database table is locked");
  ASSERT_EQ(s.run("COMMIT"), "");
  EXPECT_EQ(s.rows("SELECT count(*) FROM t"), "1");
  // The temporary database has no log until it is used.
  EXPECT_EQ(s.rows("PRAGMA temp.wal_checkpoint"), "0|-1|-1");
}

TEST(JournalMode, ModesThatDoNotApplyAnswerTheCurrentOneAndChangeNothing) {
  OnSim s;
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(a)"), "");
  struct Case {
    const char* sql;
    const char* answer;
  } const cases[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA journal_mode = WAL", "wal"},
      {"PRAGMA journal_mode = delete", "wal"},
      {"PRAGMA journal_mode = truncate", "wal"},
      {"PRAGMA journal_mode = nonsense", "wal"},
      {"PRAGMA main.journal_mode", "wal"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.rows(c.sql), c.answer) << c.sql;
  // Header bytes 18 and 19 still say WAL.
  auto image = s.sim->volatile_image("/c.db");
  ASSERT_TRUE(image);
  ASSERT_GT(image->size(), 20u);
  EXPECT_EQ((*image)[18], 2);
  EXPECT_EQ((*image)[19], 2);
}

std::size_t wal_size(const OnSim& s) {
  auto image = s.sim->volatile_image("/c.db-wal");
  return image ? image->size() : 0;
}

TEST(Close, OnlyTheLastConnectionCheckpointsTheLog) {
  OnSim s;
  ASSERT_TRUE(s.conn);
  auto second = s.db->connect().value();
  ASSERT_EQ(s.run("CREATE TABLE t(a); INSERT INTO t VALUES (1)"), "");
  const std::size_t before = wal_size(s);
  ASSERT_GT(before, 0u);
  ASSERT_TRUE(second->close().ok());
  EXPECT_EQ(wal_size(s), before);
  EXPECT_EQ(s.db->connection_count(), 1u);
  // Closing twice is harmless and counts once.
  ASSERT_TRUE(second->close().ok());
  EXPECT_EQ(s.db->connection_count(), 1u);
  ASSERT_TRUE(s.conn->close().ok());
  EXPECT_EQ(s.db->connection_count(), 0u);
  EXPECT_EQ(wal_size(s), 0u);
  auto after = s.conn->checkpoint(storage::CheckpointMode::passive());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "Internal error: Connection closed");
  // The rows are in the database file itself now.
  auto again = Database::open_file(s.sim, "/c.db", DatabaseOpenFlags{}, DatabaseFeatures{});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(lib_test::rows_of(*again.value()->connect().value(), "SELECT a FROM t"), "1");
}

TEST(Close, CloseRollsBackAndADroppedConnectionGivesItsWriteSlotBack) {
  OnSim s;
  ASSERT_TRUE(s.conn);
  auto keeper = s.db->connect().value();
  ASSERT_EQ(s.run("CREATE TABLE t(a)"), "");
  {
    auto writer = s.db->connect().value();
    ASSERT_EQ(lib_test::run_on(*writer, "BEGIN; INSERT INTO t VALUES (1)"), "");
    // Dropped inside its write transaction, without close.
  }
  EXPECT_EQ(s.run("INSERT INTO t VALUES (2)"), "");
  auto closer = s.db->connect().value();
  ASSERT_EQ(lib_test::run_on(*closer, "BEGIN; INSERT INTO t VALUES (3)"), "");
  ASSERT_TRUE(closer->close().ok());
  EXPECT_EQ(s.run("INSERT INTO t VALUES (4)"), "");
  EXPECT_EQ(s.rows("SELECT a FROM t ORDER BY a"), "2;4");
  auto blocking = s.conn->checkpoint(storage::CheckpointMode::passive());
  ASSERT_TRUE(blocking.ok()) << blocking.error().to_string();
  EXPECT_EQ(blocking.value().wal_max_frame, blocking.value().wal_total_backfilled);
}

// A table of 20 rows of about a page each: every UPDATE of all of them
// commits some 20 frames to the log.
struct WideRows {
  lib_test::ScratchDir dir{"ombry_autockpt"};
  lib_test::Session s = lib_test::Session::open(dir.file("w.db"));

  WideRows() {
    EXPECT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, n INT, b BLOB);"
                    "INSERT INTO t SELECT value, 0, zeroblob(3000) FROM generate_series(1, 20)"),
              "");
  }
  std::string update() const { return s.run("UPDATE t SET n = n + 1"); }
  std::uintmax_t wal_bytes() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dir.file("w.db-wal"), ec);
    return ec ? 0 : n;
  }
};

TEST(AutoCheckpoint, ALongRunOfCommitsOnOneHandleKeepsTheLogBounded) {
  WideRows w;
  ASSERT_TRUE(w.s.conn);
  // The automatic checkpoint copies the log back once it passes 1000
  // frames; the next writer then starts the log over from its first frame,
  // so the file never holds much more than that.
  std::uintmax_t largest = 0;
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ(w.update(), "");
    largest = std::max(largest, w.wal_bytes());
  }
  constexpr std::uintmax_t kFrame = 24 + 4096;
  EXPECT_GT(largest, 900 * kFrame);
  EXPECT_LT(largest, 1100 * kFrame);
  EXPECT_EQ(w.s.rows("SELECT count(*), min(n), max(n), sum(length(b)) FROM t"), "20|250|250|60000");
  // What the restarted log holds is read back by a fresh open.
  const std::string path = w.dir.file("w.db");
  w.s.close();
  auto again = lib_test::Session::open(path);
  ASSERT_TRUE(again.conn);
  EXPECT_EQ(again.rows("SELECT count(*), min(n), max(n) FROM t"), "20|250|250");
  again.close();
}

TEST(AutoCheckpoint, AReaderInsideTheLogKeepsItFromStartingOver) {
  WideRows w;
  ASSERT_TRUE(w.s.conn);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(w.update(), "");
  // The reader's snapshot reads frames of the log: while it lasts no writer
  // may overwrite them, however many commits pass the checkpoint's mark.
  auto reader = w.s.db->connect().value();
  ASSERT_EQ(lib_test::run_on(*reader, "BEGIN"), "");
  ASSERT_EQ(lib_test::rows_of(*reader, "SELECT min(n), max(n) FROM t"), "10|10");
  for (int i = 0; i < 120; ++i) ASSERT_EQ(w.update(), "");
  EXPECT_EQ(lib_test::rows_of(*reader, "SELECT min(n), max(n), sum(length(b)) FROM t"),
            "10|10|60000");
  ASSERT_EQ(lib_test::run_on(*reader, "COMMIT"), "");
  EXPECT_EQ(lib_test::rows_of(*reader, "SELECT min(n), max(n) FROM t"), "130|130");
  // Once the reader has let go, the log starts over again.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(w.update(), "");
  EXPECT_EQ(w.s.rows("SELECT min(n), max(n) FROM t"), "250|250");
  ASSERT_TRUE(reader->close().ok());
}

}  // namespace
}  // namespace qorda_core
