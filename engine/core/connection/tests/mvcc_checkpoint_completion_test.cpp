// A checkpoint in journal mode mvcc cut by power loss after every write,
// sync and truncate in turn: the next open finishes whatever reached the
// write-ahead log, so the log is empty right after the open, the rows are
// exactly the committed ones, and the database file alone (as the stock
// library reads it) holds either the state before the checkpoint or the
// state after it. A logical log whose header is damaged fails the open.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/io/sim.h"

namespace qorda_core::lib_test {
namespace {

constexpr const char* kDb = "/m.db";
constexpr const char* kWal = "/m.db-wal";
constexpr const char* kLog = "/m.db-log";

// Run in WAL mode before the switch; n holds the numbers 1 to 40.
const char* const kSetup =
    "CREATE TABLE n(value INTEGER PRIMARY KEY);"
    "INSERT INTO n VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10),(11),(12),(13),(14),(15),"
    "(16),(17),(18),(19),(20),(21),(22),(23),(24),(25),(26),(27),(28),(29),(30),(31),(32),(33),"
    "(34),(35),(36),(37),(38),(39),(40);"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, pad TEXT); CREATE INDEX t_v ON t(v);"
    "INSERT INTO t(v, pad) SELECT 'w' || value, replace(hex(zeroblob(300)), '0', 'p') FROM n";
// Committed in mvcc mode and checkpointed: the file's state before.
const char* const kFirst =
    "BEGIN; INSERT INTO t(v, pad) SELECT 'm' || value, replace(hex(zeroblob(900)), '0', 'q') "
    "FROM n WHERE value <= 30; UPDATE t SET v = 'u' || id WHERE id % 7 = 0; COMMIT";
// Committed after that checkpoint; the cut checkpoint writes these.
const char* const kSecond =
    "BEGIN; DELETE FROM t WHERE id % 5 = 0; UPDATE t SET pad = 'short', v = 'x' || id "
    "WHERE id % 3 = 0; INSERT INTO t(id, v, pad) SELECT 100 + value, 'n' || value, "
    "replace(hex(zeroblob(1500)), '0', 'r') FROM n WHERE value <= 12; COMMIT";
const char* const kRows = "SELECT id, v, length(pad) FROM t ORDER BY id";

// The stock library's rows after the statements given.
std::string stock_rows(const std::vector<const char*>& sqls) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* sql : sqls) {
    EXPECT_EQ(run_on_stock(db, sql), "") << sql;
  }
  std::string out = rows_of_stock(db, kRows);
  sqlite3_close(db);
  return out;
}

std::shared_ptr<Database> open_on(const std::shared_ptr<io::SimIO>& sim, std::string& error,
                                  bool read_only = false) {
  DatabaseOpenFlags flags;
  if (read_only) flags.bits = DatabaseOpenFlags::READ_ONLY;
  auto d = Database::open_file(sim, kDb, flags, DatabaseFeatures{});
  if (!d.ok()) {
    error = d.error().to_string();
    return nullptr;
  }
  return d.value();
}

std::size_t size_of(const io::SimIO& sim, const char* path) {
  auto image = sim.durable_image(path);
  return image ? image->size() : 0;
}

// The database file's durable bytes, as the stock library reads them with
// no log beside it.
std::string stock_rows_of_file(const io::SimIO& sim, const ScratchDir& dir, std::string& check) {
  auto image = sim.durable_image(kDb);
  if (!image || image->size() < 100) return "no file";
  (*image)[18] = 1;  // rollback journal: the file is read alone
  (*image)[19] = 1;
  const std::string path = dir.file("copy.db");
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image->data()),
              static_cast<std::streamsize>(image->size()));
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "stock open failed";
  }
  check = rows_of_stock(db, "PRAGMA integrity_check");
  std::string out = rows_of_stock(db, kRows);
  sqlite3_close(db);
  return out;
}

// A fresh database brought to the point where the checkpoint under test
// starts: one checkpoint behind it, one transaction in the logical log.
std::shared_ptr<io::SimIO> prepared(std::uint64_t seed) {
  auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = seed});
  std::string error;
  auto db = open_on(sim, error);
  EXPECT_TRUE(db) << error;
  if (!db) return sim;
  auto conn = db->connect().value();
  EXPECT_EQ(run_on(*conn, kSetup), "");
  EXPECT_EQ(rows_of(*conn, "PRAGMA journal_mode = mvcc"), "mvcc");
  EXPECT_EQ(run_on(*conn, kFirst), "");
  EXPECT_EQ(rows_of(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  EXPECT_EQ(run_on(*conn, kSecond), "");
  return sim;
}

// The three files' durable images in a new simulated disk.
std::shared_ptr<io::SimIO> copy_of(const io::SimIO& from) {
  auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = 1});
  for (const char* path : {kDb, kWal, kLog}) {
    if (auto image = from.durable_image(path)) sim->set_file(path, *image);
  }
  return sim;
}

TEST(MvccCheckpointCompletion, PowerLossAtEveryPointOfACheckpoint) {
  ScratchDir dir("ombry_mvcc_ckpt_completion");
  const std::string before = stock_rows({kSetup, kFirst});
  const std::string after = stock_rows({kSetup, kFirst, kSecond});
  ASSERT_NE(before, after);
  int finished_at_open = 0;
  int read_only_refusals = 0;
  int broken_log_refusals = 0;
  bool ran_through = false;
  for (std::uint64_t k = 1; !ran_through && k < 400; ++k) {
    SCOPED_TRACE("power lost after operation " + std::to_string(k));
    auto sim = prepared(k);
    {
      std::string error;
      auto db = open_on(sim, error);
      ASSERT_TRUE(db) << error;
      auto conn = db->connect().value();
      // A failed sync is an error to return here, not the end of the
      // process.
      conn->set_data_sync_retry(true);
      sim->crash_after(k);
      const std::string r = rows_of(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
      ran_through = !sim->powered_off();
      if (ran_through) EXPECT_EQ(r, "0|0|0");
    }
    sim->crash();
    const bool frames_left = size_of(*sim, kWal) > 32;
    std::string file_check;
    const std::string file_before_open = stock_rows_of_file(*sim, dir, file_check);
    if (frames_left) {
      // The log's frames are a checkpoint's committed pages or a torn
      // tail; a read-only open may not finish the checkpoint.
      std::string error;
      auto ro = open_on(copy_of(*sim), error, true);
      if (!ro) {
        EXPECT_NE(error.find("Cannot reconcile interrupted MVCC checkpoint in read-only mode"),
                  std::string::npos)
            << error;
        ++read_only_refusals;
        // A logical log that is gone is one the checkpoint had emptied
        // already: the frames hold every commit.
        auto gone = copy_of(*sim);
        ASSERT_TRUE(gone->remove_file(kLog).ok());
        if (auto db = open_on(gone, error)) {
          EXPECT_EQ(rows_of(*db->connect().value(), kRows), after);
          EXPECT_EQ(size_of(*gone, kWal), 0u);
        } else {
          ADD_FAILURE() << error;
        }
        // A damaged header is not trusted.
        auto damaged = copy_of(*sim);
        auto log = sim->durable_image(kLog).value_or(std::vector<std::uint8_t>{});
        log.resize(std::max<std::size_t>(log.size(), 56));
        log[20] ^= 0x5a;
        damaged->set_file(kLog, log);
        EXPECT_FALSE(open_on(damaged, error));
        EXPECT_NE(error.find("WAL has committed frames but logical log header is invalid"),
                  std::string::npos)
            << error;
        ++broken_log_refusals;
      }
    }
    std::string error;
    auto db = open_on(sim, error);
    ASSERT_TRUE(db) << error;
    // The open left no frame behind, and the file alone is sound.
    EXPECT_EQ(size_of(*sim, kWal), 0u);
    std::string check;
    const std::string file_rows = stock_rows_of_file(*sim, dir, check);
    EXPECT_EQ(check, "ok");
    EXPECT_TRUE(file_rows == before || file_rows == after) << file_rows;
    if (frames_left && file_before_open != file_rows) ++finished_at_open;
    auto conn = db->connect().value();
    EXPECT_EQ(rows_of(*conn, kRows), after);
    EXPECT_EQ(rows_of(*conn, "PRAGMA integrity_check"), "ok");
    // The store goes on: a later checkpoint folds everything in.
    EXPECT_EQ(rows_of(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(stock_rows_of_file(*sim, dir, check), after);
    EXPECT_EQ(check, "ok");
  }
  EXPECT_TRUE(ran_through);
  // Some cuts fell after the pager commit and before the log's
  // truncation, and the open finished those checkpoints.
  EXPECT_GT(finished_at_open, 0);
  EXPECT_GT(read_only_refusals, 0);
  EXPECT_GT(broken_log_refusals, 0);
}

}  // namespace
}  // namespace qorda_core::lib_test
