// Random transactions from several connections on one database in journal
// mode mvcc, checked read by read against a small reference of snapshot
// isolation: each transaction reads the rows committed before it began and
// its own writes; a commit never overwrites a row another transaction
// committed after this one began; a refused write or commit is refused only
// where another transaction's write to the same row (or, for a plain
// transaction, another writer or a newer commit) accounts for it. At the end
// the file is reopened, checkpointed and read by the stock library.
//
// OMBRY_MVCC_MODEL_OPS sets the number of operations (a short run by
// default); OMBRY_MVCC_MODEL_SEED the seed.
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core::lib_test {
namespace {

using Rows = std::map<int, std::string>;

struct ModelTx {
  bool concurrent = false;
  // A plain transaction holds the store's writer slot from its first write.
  bool exclusive = false;
  std::uint64_t begin_seq = 0;
  Rows snapshot;
  std::map<int, std::optional<std::string>> local;
  std::vector<std::pair<std::string, std::map<int, std::optional<std::string>>>> savepoints;

  Rows view() const {
    Rows r = snapshot;
    for (const auto& [k, v] : local) {
      if (v) {
        r[k] = *v;
      } else {
        r.erase(k);
      }
    }
    return r;
  }
};

struct Model {
  Rows committed;
  std::uint64_t seq = 0;
  // The keys each commit wrote, by its sequence number.
  std::vector<std::pair<std::uint64_t, std::set<int>>> commits;
  std::vector<std::optional<ModelTx>> txs;

  bool committed_since(std::uint64_t begin, int key) const {
    for (const auto& [s, keys] : commits) {
      if (s > begin && keys.count(key)) return true;
    }
    return false;
  }
  bool committed_since(std::uint64_t begin) const {
    return !commits.empty() && commits.back().first > begin;
  }
  bool other_wrote(std::size_t me, int key) const {
    for (std::size_t i = 0; i < txs.size(); ++i) {
      if (i != me && txs[i] && txs[i]->local.count(key)) return true;
    }
    return false;
  }
  // Another open plain transaction holds the store's single writer slot.
  bool other_exclusive(std::size_t me) const {
    for (std::size_t i = 0; i < txs.size(); ++i) {
      if (i != me && txs[i] && txs[i]->exclusive) return true;
    }
    return false;
  }
  void commit(const std::map<int, std::optional<std::string>>& writes) {
    ++seq;
    std::set<int> keys;
    for (const auto& [k, v] : writes) {
      keys.insert(k);
      if (v) {
        committed[k] = *v;
      } else {
        committed.erase(k);
      }
    }
    commits.emplace_back(seq, std::move(keys));
  }
};

std::string show_rows(const Rows& r) {
  std::string out;
  for (const auto& [k, v] : r) out += (out.empty() ? "" : ";") + std::to_string(k) + "|" + v;
  return out;
}

std::uint64_t model_env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

constexpr const char* kDependencyAborted = "Commit dependency aborted";
constexpr const char* kModelConflict = "Write-write conflict";
constexpr const char* kModelBusy = "Database is busy";

TEST(MvccSqlModel, RandomTransactionsMatchSnapshotIsolation) {
  const std::uint64_t ops = model_env_or("OMBRY_MVCC_MODEL_OPS", 1500);
  const std::uint64_t seed = model_env_or("OMBRY_MVCC_MODEL_SEED", 7);
  SCOPED_TRACE("seed " + std::to_string(seed));
  ScratchDir dir("ombry_mvcc_model");
  const std::string path = dir.file("m.db");
  Session s = Session::open(path);
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v)"), "");
  ASSERT_EQ(s.rows("PRAGMA journal_mode = mvcc"), "mvcc");
  constexpr std::size_t kConnections = 4;
  constexpr int kKeys = 12;
  std::vector<std::shared_ptr<Connection>> conns = {s.conn};
  while (conns.size() < kConnections) conns.push_back(s.db->connect().value());
  Model m;
  m.txs.resize(kConnections);
  std::mt19937_64 rng(seed);
  std::uint64_t value_no = 0, commits_ok = 0, writes_ok = 0, refused = 0;

  auto check_read = [&](std::size_t i, const Rows& want, const char* what) {
    const std::string got = rows_of(*conns[i], "SELECT id, v FROM t ORDER BY id");
    if (got != show_rows(want)) {
      ADD_FAILURE() << what << " on connection " << i << ": got " << got << " want "
                    << show_rows(want);
      return false;
    }
    return true;
  };
  // The write a statement makes on the rows `view`; its SQL and effect.
  auto pick_write = [&](const Rows& view) {
    const int k = static_cast<int>(rng() % kKeys);
    const std::string v = "v" + std::to_string(++value_no);
    if (view.count(k) && rng() % 3 == 0) {
      return std::tuple{k, std::optional<std::string>(),
                        "DELETE FROM t WHERE id = " + std::to_string(k)};
    }
    if (view.count(k)) {
      return std::tuple{k, std::optional<std::string>(v),
                        "UPDATE t SET v = '" + v + "' WHERE id = " + std::to_string(k)};
    }
    return std::tuple{k, std::optional<std::string>(v),
                      "INSERT INTO t VALUES (" + std::to_string(k) + ", '" + v + "')"};
  };

  for (std::uint64_t op = 0; op < ops && !HasFailure(); ++op) {
    const std::size_t i = rng() % kConnections;
    Connection& c = *conns[i];
    auto& tx = m.txs[i];
    const unsigned roll = rng() % 100;
    if (!tx) {
      if (roll < 30) {
        const bool concurrent = roll < 15;
        ASSERT_EQ(run_on(c, concurrent ? "BEGIN CONCURRENT" : "BEGIN"), "");
        tx = ModelTx{concurrent, false, m.seq, m.committed, {}, {}};
        // The first read fixes a plain transaction's snapshot.
        check_read(i, tx->view(), "first read");
      } else if (roll < 70) {
        auto [k, v, sql] = pick_write(m.committed);
        const std::string r = run_on(c, sql);
        if (r.empty()) {
          ++writes_ok;
          m.commit({{k, v}});
        } else {
          ++refused;
          const bool why = (r == kModelConflict && m.other_wrote(i, k)) ||
                           (r == kModelBusy && m.other_exclusive(i));
          EXPECT_TRUE(why) << sql << ": " << r;
        }
      } else {
        check_read(i, m.committed, "autocommit read");
      }
      continue;
    }
    if (roll < 30) {
      check_read(i, tx->view(), "read");
    } else if (roll < 65) {
      auto [k, v, sql] = pick_write(tx->view());
      const std::string r = run_on(c, sql);
      const bool was_exclusive = tx->exclusive;
      if (!tx->concurrent && r != kModelBusy) tx->exclusive = true;
      if (r.empty()) {
        ++writes_ok;
        tx->local[k] = v;
      } else {
        ++refused;
        const bool conflict =
            r == kModelConflict && (m.other_wrote(i, k) || m.committed_since(tx->begin_seq, k));
        const bool busy = r == kModelBusy && !tx->concurrent && !was_exclusive &&
                          (m.other_exclusive(i) || m.committed_since(tx->begin_seq));
        EXPECT_TRUE(conflict || busy) << sql << ": " << r;
      }
    } else if (roll < 73) {
      const std::string name = "s" + std::to_string(tx->savepoints.size());
      ASSERT_EQ(run_on(c, "SAVEPOINT " + name), "");
      tx->savepoints.emplace_back(name, tx->local);
    } else if (roll < 78 && !tx->savepoints.empty()) {
      const std::size_t at = rng() % tx->savepoints.size();
      ASSERT_EQ(run_on(c, "ROLLBACK TO " + tx->savepoints[at].first), "");
      tx->local = tx->savepoints[at].second;
      tx->savepoints.resize(at + 1);
    } else if (roll < 82 && !tx->savepoints.empty()) {
      const std::size_t at = rng() % tx->savepoints.size();
      ASSERT_EQ(run_on(c, "RELEASE " + tx->savepoints[at].first), "");
      tx->savepoints.resize(at);
    } else if (roll < 94) {
      const std::string r = run_on(c, "COMMIT");
      bool lost_update = false;
      for (const auto& [k, v] : tx->local) lost_update |= m.committed_since(tx->begin_seq, k);
      if (r.empty()) {
        ++commits_ok;
        EXPECT_FALSE(lost_update) << "a commit overwrote a newer commit";
        if (!tx->local.empty()) m.commit(tx->local);
      } else {
        ++refused;
        const bool why =
            r == kModelConflict && !tx->local.empty() && (lost_update || m.other_exclusive(i));
        EXPECT_TRUE(why) << "COMMIT: " << r;
      }
      tx.reset();
    } else {
      ASSERT_EQ(run_on(c, "ROLLBACK"), "");
      tx.reset();
    }
  }
  for (std::size_t i = 0; i < kConnections; ++i) {
    if (m.txs[i]) ASSERT_EQ(run_on(*conns[i], "ROLLBACK"), "");
  }
  // The run did commit and did refuse.
  EXPECT_GT(commits_ok + writes_ok, ops / 10);
  RecordProperty("refused", static_cast<int>(refused));
  for (auto& c : conns) (void)c->close();
  conns.clear();
  s.close();

  Session again = Session::open(path);
  ASSERT_TRUE(again.conn);
  EXPECT_EQ(again.rows("SELECT id, v FROM t ORDER BY id"), show_rows(m.committed));
  EXPECT_EQ(again.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  EXPECT_EQ(again.rows("PRAGMA journal_mode = wal"), "wal");
  again.close();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(rows_of_stock(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows_of_stock(db, "SELECT id, v FROM t ORDER BY id"), show_rows(m.committed));
  sqlite3_close(db);
}

}  // namespace
}  // namespace qorda_core::lib_test

namespace qorda_core::lib_test {
namespace {

// Transfers between accounts from several threads, each on its own
// connection, with BEGIN CONCURRENT: every snapshot a reader takes holds
// the same total, a refused commit leaves nothing behind, and the file
// after reopen and checkpoint holds the committed transfers.
TEST(MvccSqlModel, ConcurrentTransfersOnThreadsKeepTheTotal) {
  ScratchDir dir("ombry_mvcc_threads");
  const std::string path = dir.file("m.db");
  Session s = Session::open(path);
  ASSERT_TRUE(s.conn);
  constexpr int kAccounts = 8;
  constexpr int kTotal = kAccounts * 100;
  ASSERT_EQ(
      s.run("CREATE TABLE acct(id INTEGER PRIMARY KEY, bal INTEGER NOT NULL);"
            "INSERT INTO acct VALUES (1, 100), (2, 100), (3, 100), (4, 100), (5, 100), (6, 100), "
            "(7, 100), (8, 100)"),
      "");
  ASSERT_EQ(s.rows("PRAGMA journal_mode = mvcc"), "mvcc");
  constexpr int kWriters = 3, kReaders = 2, kRounds = 150;
  std::atomic<int> committed{0}, refused{0}, bad_totals{0}, other_errors{0};
  std::mutex first_error_mu;
  std::string first_error;
  auto note = [&](const std::string& what) {
    ++other_errors;
    std::lock_guard lock(first_error_mu);
    if (first_error.empty()) first_error = what;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters + kReaders; ++w) {
    auto conn = s.db->connect().value();
    threads.emplace_back([conn, w, &committed, &refused, &bad_totals, &note] {
      std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
      for (int round = 0; round < kRounds; ++round) {
        if (w >= kWriters) {
          if (const std::string r = run_on(*conn, "BEGIN"); !r.empty()) {
            note("BEGIN: " + r);
            continue;
          }
          const std::string total = rows_of(*conn, "SELECT sum(bal) FROM acct");
          // A read of a commit still being written depends on it: when
          // that commit fails, so does the reader's, and what it read
          // does not count.
          const std::string r = run_on(*conn, "COMMIT");
          if (r == kDependencyAborted) continue;
          if (!r.empty()) note("read COMMIT: " + r);
          if (total != std::to_string(kTotal)) ++bad_totals;
          continue;
        }
        const int from = static_cast<int>(rng() % kAccounts) + 1;
        const int to = from % kAccounts + 1;
        const std::string amount = std::to_string(rng() % 10 + 1);
        std::string r = run_on(*conn, "BEGIN CONCURRENT");
        if (r.empty()) {
          r = run_on(*conn, "UPDATE acct SET bal = bal - " + amount + " WHERE id = " +
                                std::to_string(from) + "; UPDATE acct SET bal = bal + " + amount +
                                " WHERE id = " + std::to_string(to));
        }
        if (r.empty()) r = run_on(*conn, "COMMIT");
        if (r.empty()) {
          ++committed;
        } else if (r == "Write-write conflict" || r == "Database is busy" ||
                   r == kDependencyAborted) {
          ++refused;
          if (!conn->auto_commit()) (void)run_on(*conn, "ROLLBACK");
        } else {
          note("transfer: " + r);
          if (!conn->auto_commit()) (void)run_on(*conn, "ROLLBACK");
        }
      }
      (void)conn->close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_totals.load(), 0);
  EXPECT_EQ(other_errors.load(), 0) << first_error;
  EXPECT_GT(committed.load(), 0);
  EXPECT_EQ(s.rows("SELECT sum(bal) FROM acct"), std::to_string(kTotal));
  const std::string balances = s.rows("SELECT id, bal FROM acct ORDER BY id");
  s.close();
  Session again = Session::open(path);
  ASSERT_TRUE(again.conn);
  EXPECT_EQ(again.rows("SELECT id, bal FROM acct ORDER BY id"), balances);
  EXPECT_EQ(again.rows("PRAGMA journal_mode = wal"), "wal");
  again.close();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(rows_of_stock(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(rows_of_stock(db, "SELECT id, bal FROM acct ORDER BY id"), balances);
  sqlite3_close(db);
}

}  // namespace
}  // namespace qorda_core::lib_test
