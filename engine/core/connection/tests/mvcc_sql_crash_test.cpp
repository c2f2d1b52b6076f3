// A writer process in journal mode mvcc killed at a random moment of its
// commits and its explicit and automatic checkpoints: the reopened file holds every transaction
// whose COMMIT had returned, none partly, and at most the one in flight besides; after a checkpoint
// and the switch back to the write-ahead log the stock library finds the file sound.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core::lib_test {
namespace {

// The child: transactions of three rows each under one batch number, an
// explicit checkpoint every few (automatic ones instead for odd seeds);
// the batch number goes down the pipe once COMMIT returned. Never returns.
[[noreturn]] void crash_writer(const std::string& path, int out, unsigned seed) {
  Session s = Session::open(path);
  if (!s.conn) _exit(2);
  // Every other writer lets its commits fold a grown log into the file, so
  // the kill can also fall inside a commit's automatic checkpoint.
  if (seed % 2 == 1 && !s.run("PRAGMA mvcc_checkpoint_threshold = 16000").empty()) _exit(6);
  std::mt19937 rng(seed);
  for (std::int32_t batch = 1;; ++batch) {
    const std::string b = std::to_string(batch);
    const std::string pad(rng() % 3 == 0 ? 3000 : 20, 'x');
    const std::string sql = std::string(rng() % 2 ? "BEGIN CONCURRENT;" : "BEGIN;") +
                            "INSERT INTO t(batch, pad) VALUES (" + b + ", '" + pad + "'), (" + b +
                            ", 'b'), (" + b + ", 'c');" + "UPDATE total SET n = n + 3; COMMIT";
    if (const std::string r = s.run(sql); !r.empty()) {
      fprintf(stderr, "crash writer: %s\n", r.c_str());
      _exit(3);
    }
    if (write(out, &batch, sizeof batch) != sizeof batch) _exit(4);
    // Writers with automatic checkpoints run no explicit one.
    const bool explicit_checkpoint = rng() % 16 == 0 && seed % 2 == 0;
    if (explicit_checkpoint && s.rows("PRAGMA wal_checkpoint(TRUNCATE)") != "0|0|0") _exit(5);
  }
}

TEST(MvccSqlCrash, KilledWriterLeavesExactlyTheReturnedCommits) {
  std::mt19937 rng(20261217);
  std::int64_t all_returned = 0;
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ScratchDir dir("ombry_mvcc_crash");
    const std::string path = dir.file("c.db");
    {
      Session s = Session::open(path);
      ASSERT_TRUE(s.conn);
      ASSERT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, batch INTEGER, pad TEXT);"
                      "CREATE INDEX t_batch ON t(batch); CREATE TABLE total(n INTEGER);"
                      "INSERT INTO total VALUES (0)"),
                "");
      ASSERT_EQ(s.rows("PRAGMA journal_mode = mvcc"), "mvcc");
      s.close();
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      crash_writer(path, fds[1], static_cast<unsigned>(trial));
    }
    close(fds[1]);
    // The kill falls after the first commit, somewhere in the next ones.
    std::int32_t batch = 0, returned = 0;
    ASSERT_EQ(read(fds[0], &batch, sizeof batch), static_cast<ssize_t>(sizeof batch));
    returned = batch;
    usleep(static_cast<useconds_t>(rng() % 500000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    while (read(fds[0], &batch, sizeof batch) == sizeof batch) returned = batch;
    close(fds[0]);
    all_returned += returned;
    if (trial % 2 == 1) {
      // The automatic checkpoints kept the log near its threshold: at most
      // one frame (three rows, one padded) past it.
      std::error_code ec;
      const auto log_size = std::filesystem::file_size(path + "-log", ec);
      EXPECT_FALSE(ec);
      EXPECT_LT(log_size, 16000u + 4096u);
    }

    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    // A checkpoint the kill cut after its pager commit was finished by the
    // open: no frame is left in the write-ahead log.
    {
      std::error_code ec;
      const auto wal_size = std::filesystem::file_size(path + "-wal", ec);
      EXPECT_TRUE(ec || wal_size == 0) << wal_size;
    }
    // Every batch whole, numbered from 1 without a gap, up to the last
    // returned commit or the one after it.
    const std::string per_batch =
        s.rows("SELECT count(*), min(batch), max(batch), count(DISTINCT batch) FROM t");
    const std::string whole = s.rows(
        "SELECT count(*) FROM (SELECT batch FROM t GROUP BY batch "
        "HAVING count(*) <> 3)");
    EXPECT_EQ(whole, "0");
    const std::string n = s.rows("SELECT count(DISTINCT batch) FROM t");
    const int batches = std::stoi(n);
    EXPECT_TRUE(batches == returned || batches == returned + 1)
        << per_batch << " returned " << returned;
    if (batches > 0) {
      EXPECT_EQ(s.rows("SELECT min(batch), max(batch) FROM t"), "1|" + std::to_string(batches));
    }
    EXPECT_EQ(s.rows("SELECT n FROM total"), std::to_string(3 * batches));
    EXPECT_EQ(s.rows("SELECT count(*) FROM t WHERE batch > 0"), std::to_string(3 * batches));
    EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    s.close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(rows_of_stock(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(rows_of_stock(db, "SELECT count(*) FROM t"), std::to_string(3 * batches));
    sqlite3_close(db);
  }
  // The writers got far enough to be killed between commits.
  EXPECT_GT(all_returned, 6);
}

}  // namespace
}  // namespace qorda_core::lib_test
