// The checkpoint: which versions of a chain it writes, and whole
// checkpoints of random transactions (made through the multi-version
// cursors over a real database file) after which the stock SQLite library,
// a black box, finds the file sound and reads exactly the committed rows
// through the table and through its index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/mvcc/checkpoint/tests/checkpoint_fixture.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/log_test_support.h"

namespace qorda_core::mvcc::checkpoint_tests {
namespace {

namespace fs = std::filesystem;
using namespace checkpoint_testing;  // NOLINT(google-build-using-namespace): the shared fixture

// ---- version selection ----

RowVersion version(std::optional<std::uint64_t> b, std::optional<std::uint64_t> e,
                   bool resident = false) {
  RowVersion v;
  v.begin = b ? PackedTs::timestamp(*b) : PackedTs::none();
  v.end = e ? PackedTs::timestamp(*e) : PackedTs::none();
  v.btree_resident = resident;
  v.row = Row::table_row(RowID{-2, RowKey(std::int64_t{1})}, std::vector<std::uint8_t>{1, 0}, 0);
  return v;
}

TEST(CheckpointVersions, WhatAChainWrites) {
  MvStore store;
  const auto active = store.begin_tx().value();
  RowVersion open = version(std::nullopt, std::nullopt);
  open.begin = PackedTs::tx_id(active);
  struct Case {
    const char* what;
    std::vector<RowVersion> chain;
    std::uint64_t s, c;
    // The begin and end of the one version written, if any.
    std::optional<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> want;
  };
  using P = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
  const std::vector<Case> cases = {
      {"new since the last checkpoint", {version(30, {})}, 50, 20, P{30, {}}},
      {"untouched since the last checkpoint", {version(10, {})}, 50, 20, std::nullopt},
      {"in the B-tree, deleted since", {version(10, 30)}, 50, 20, P{10, 30}},
      {"made and deleted between checkpoints", {version(25, 30)}, 50, 20, std::nullopt},
      {"deleted before the last checkpoint", {version(5, 10)}, 50, 20, std::nullopt},
      {"overwritten since", {version(10, 30), version(30, {})}, 50, 20, P{30, {}}},
      {"made after the snapshot", {version(60, {})}, 50, 20, std::nullopt},
      {"deleted after the snapshot", {version(30, 60)}, 50, 20, P{30, {}}},
      {"writer still active", {open}, 50, 20, std::nullopt},
      {"first checkpoint writes the live row", {version(10, {})}, 50, 0, P{10, {}}},
      {"first checkpoint deletes a B-tree row", {version({}, 30, true)}, 50, 0, P{{}, 30}},
      {"tombstone before the last checkpoint", {version({}, 10, true)}, 50, 20, std::nullopt},
  };
  for (const auto& cs : cases) {
    const auto got = checkpointable_versions(store, cs.chain, cs.s, cs.c);
    ASSERT_EQ(got.size(), cs.want ? 1u : 0u) << cs.what;
    if (!cs.want) continue;
    auto ts = [](PackedTs p) -> std::optional<std::uint64_t> {
      auto v = p.unpack();
      if (!v) return std::nullopt;
      return v->value;
    };
    EXPECT_EQ(ts(got[0].begin), cs.want->first) << cs.what;
    EXPECT_EQ(ts(got[0].end), cs.want->second) << cs.what;
  }
  store.rollback_tx(active);
  epoch::flush();
}

// ---- whole checkpoints over a database file ----

std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::vector<std::vector<std::string>> table_rows(const Table& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& [rowid, r] : t) out.push_back({std::to_string(rowid), std::to_string(r.a), r.b});
  return out;
}

std::vector<std::vector<std::string>> index_rows(const Table& t) {
  std::vector<std::pair<std::int64_t, std::int64_t>> keys;
  for (const auto& [rowid, r] : t) keys.emplace_back(r.a, rowid);
  std::sort(keys.begin(), keys.end());
  std::vector<std::vector<std::string>> out;
  for (auto [a, rowid] : keys) out.push_back({std::to_string(a), std::to_string(rowid)});
  return out;
}

TEST(Checkpoint, RandomTransactionsReachTheFileSound) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("mvcc_ckpt_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  Db d(path);
  const Layout l = create_schema(d);
  auto store = std::make_shared<MvStore>();
  const std::int64_t roots[] = {l.table, l.index, l.meta};
  store->bootstrap_map_root_pages(roots);
  auto info = index_info();
  CheckpointOptions opts;
  opts.resolve = [&](MVTableId id) -> std::optional<CheckpointTarget> {
    if (id == -l.table || id == -l.meta) return CheckpointTarget{-id, nullptr};
    if (id == -l.index) return CheckpointTarget{-id, info};
    return std::nullopt;
  };
  opts.mvcc_meta_table = std::pair{-l.meta, std::size_t{2}};
  const std::string log_path = logical_log_path(path);
  opts.log = std::make_shared<LogicalLog>(
      d.io->open_file(log_path, io::OpenFlags::Create | io::OpenFlags::NoLock, false).value(),
      d.io);
  auto checkpoint = [&]() -> VResult<st::CheckpointResult> {
    CheckpointStateMachine m(d.pager, d.port, d.conn, store, opts);
    return io::block(*d.io, [&] { return m.step(); });
  };

  std::mt19937_64 rng(42);
  Table committed;
  std::uint64_t last_commit_ts = 0;
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    // A few transactions, each through the cursors, over the B-trees as the
    // last checkpoint left them.
    for (int t = 0; t < 4; ++t) {
      ASSERT_TRUE(d.pager->begin_read_tx().ok());
      const auto tx = store->begin_tx().value();
      Writer w{d,
               MvccLazyCursor::create(store, tx, -l.table, nullptr,
                                      bt::BTreeCursor::create(d.port, l.table).value())
                   .value(),
               MvccLazyCursor::create(store, tx, -l.index, info,
                                      bt::BTreeCursor::create_index(d.port, l.index, info).value())
                   .value()};
      Table mine = committed;
      for (int op = 0; op < 60; ++op) {
        const std::int64_t rowid = static_cast<std::int64_t>(rng() % 300) + 1;
        auto it = mine.find(rowid);
        if (it != mine.end() && rng() % 3 == 0) {
          w.erase(rowid, it->second);
          mine.erase(it);
        } else {
          // Some rows long enough to need overflow pages.
          const Row2 row{static_cast<std::int64_t>(rng() % 50),
                         std::string(rng() % 10 == 0 ? 5000 : 10, static_cast<char>('a' + round))};
          w.put(rowid, row, it == mine.end() ? std::nullopt : std::optional(it->second));
          mine[rowid] = row;
        }
      }
      w.table.reset();
      w.index.reset();
      d.pager->end_read_tx();
      if (rng() % 5 == 0) {
        store->rollback_tx(tx);
      } else {
        ASSERT_TRUE(commit(*store, tx).ok());
        committed = mine;
        last_commit_ts = store->last_committed_tx_ts.load();
        // The frame a commit leaves in the logical log.
        mvcc::testing::append(*d.io, *opts.log, mvcc::testing::table_record(last_commit_ts, {1}));
      }
    }
    ASSERT_GT(fs::file_size(log_path), 0u);
    // An open transaction keeps the checkpoint out, changing nothing.
    {
      const auto open = store->begin_tx().value();
      const std::size_t before = store->rows.len();
      auto busy = checkpoint();
      ASSERT_FALSE(busy.ok());
      EXPECT_EQ(busy.error().kind(), VarloError::Kind::Busy);
      EXPECT_EQ(store->rows.len(), before);
      store->rollback_tx(open);
    }
    auto r = checkpoint();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Nothing is left in the store; the B-trees hold it all.
    EXPECT_EQ(store->rows.len(), 0u);
    for (auto it = store->index_rows.iter(); auto m = it.next();) {
      EXPECT_EQ(m->value()->len(), 0u);
    }
    EXPECT_EQ(query(path, "PRAGMA integrity_check"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(query(path, "SELECT rowid, a, b FROM t ORDER BY rowid"), table_rows(committed));
    EXPECT_EQ(query(path, "SELECT a, rowid FROM t INDEXED BY t_a WHERE a >= 0 ORDER BY a, rowid"),
              index_rows(committed));
    // The recorded timestamp covers every commit and lies before any later
    // transaction's snapshot.
    const auto meta = query(path, "SELECT k, v FROM __qorda_internal_mvcc_meta");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0][0], "persistent_tx_ts_max");
    const std::uint64_t recorded = std::stoull(meta[0][1]);
    EXPECT_GE(recorded, last_commit_ts);
    EXPECT_EQ(recorded, store->durable_txid_max.load());
    const auto later = store->begin_tx().value();
    EXPECT_GT(store->get_tx(later)->begin_ts, recorded);
    store->rollback_tx(later);
    // The write-ahead log and the logical log are empty again.
    EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
    EXPECT_EQ(fs::file_size(log_path), 0u);
    EXPECT_EQ(opts.log->offset(), 0u);
  }
  // A checkpoint with nothing new writes nothing and keeps the file as it is.
  ASSERT_TRUE(checkpoint().ok());
  EXPECT_EQ(query(path, "SELECT rowid, a, b FROM t ORDER BY rowid"), table_rows(committed));
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  epoch::flush();
  fs::remove_all(dir);
}

// What the stock library reads back of t, in a form a state file holds.
std::vector<std::vector<std::string>> file_state(const std::string& path) {
  return query(path, "SELECT rowid, a, length(b), substr(b, 1, 1) FROM t ORDER BY rowid");
}

std::vector<std::vector<std::string>> state_of(const Table& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& [rowid, r] : t) {
    out.push_back(
        {std::to_string(rowid), std::to_string(r.a), std::to_string(r.b.size()), r.b.substr(0, 1)});
  }
  return out;
}

void write_state(const fs::path& file, const Table& t) {
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream o(tmp);
    for (const auto& row : state_of(t))
      o << row[0] << ' ' << row[1] << ' ' << row[2] << ' ' << row[3] << '\n';
  }
  fs::rename(tmp, file);
}

std::optional<std::vector<std::vector<std::string>>> read_state(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  std::string a, b, c, d;
  while (in >> a >> b >> c >> d) out.push_back({a, b, c, d});
  return out;
}

// The writer of the crash test, in a child process: transactions and
// checkpoints until it is killed. Before checkpoint k it leaves the state
// that checkpoint writes in "state_k", after it "done_k".
[[noreturn]] void crash_writer(const fs::path& dir, std::uint64_t seed) {
  const std::string path = (dir / "t.db").string();
  Db d(path);
  const Layout l = create_schema(d);
  auto store = std::make_shared<MvStore>();
  const std::int64_t roots[] = {l.table, l.index, l.meta};
  store->bootstrap_map_root_pages(roots);
  auto info = index_info();
  CheckpointOptions opts;
  opts.resolve = [&](MVTableId id) -> std::optional<CheckpointTarget> {
    if (id == -l.table || id == -l.meta) return CheckpointTarget{-id, nullptr};
    if (id == -l.index) return CheckpointTarget{-id, info};
    return std::nullopt;
  };
  opts.mvcc_meta_table = std::pair{-l.meta, std::size_t{2}};
  std::mt19937_64 rng(seed);
  Table committed;
  write_state(dir / "done_0", committed);
  for (int k = 1; k < 100000; ++k) {
    for (int t = 0; t < 3; ++t) {
      if (!d.pager->begin_read_tx().ok()) _exit(2);
      const auto tx = store->begin_tx().value();
      Writer w{d,
               MvccLazyCursor::create(store, tx, -l.table, nullptr,
                                      bt::BTreeCursor::create(d.port, l.table).value())
                   .value(),
               MvccLazyCursor::create(store, tx, -l.index, info,
                                      bt::BTreeCursor::create_index(d.port, l.index, info).value())
                   .value()};
      Table mine = committed;
      for (int op = 0; op < 40; ++op) {
        const std::int64_t rowid = static_cast<std::int64_t>(rng() % 200) + 1;
        auto it = mine.find(rowid);
        if (it != mine.end() && rng() % 3 == 0) {
          w.erase(rowid, it->second);
          mine.erase(it);
        } else {
          const Row2 row{static_cast<std::int64_t>(rng() % 50),
                         std::string(rng() % 8 == 0 ? 3000 : 12, static_cast<char>('a' + k % 26))};
          w.put(rowid, row, it == mine.end() ? std::nullopt : std::optional(it->second));
          mine[rowid] = row;
        }
      }
      w.table.reset();
      w.index.reset();
      d.pager->end_read_tx();
      // A failed check in the child ends it with a code the parent sees.
      if (::testing::Test::HasFailure()) _exit(5);
      if (!commit(*store, tx).ok()) _exit(3);
      committed = mine;
    }
    write_state(dir / ("state_" + std::to_string(k)), committed);
    CheckpointStateMachine m(d.pager, d.port, d.conn, store, opts);
    if (!io::block(*d.io, [&] { return m.step(); }).ok()) _exit(4);
    write_state(dir / ("done_" + std::to_string(k)), committed);
  }
  _exit(0);
}

// A writer killed at a random moment of its transactions and checkpoints:
// the file the stock library opens is sound and holds exactly the state of
// the last finished checkpoint, or of the one under way when it died.
TEST(Checkpoint, KilledWriterLeavesOneWholeCheckpoint) {
  std::mt19937_64 rng(9);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const fs::path dir = fs::path(::testing::TempDir()) /
                         ("mvcc_crash_" + std::to_string(getpid()) + "_" + std::to_string(run));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) crash_writer(dir, 100 + run);
    // Half the runs die inside a checkpoint (just after its state file
    // appears), the others anywhere after the first one.
    const bool in_checkpoint = run % 2 == 0;
    const int k = 1 + static_cast<int>(rng() % 3);
    const fs::path mark = dir / ((in_checkpoint ? "state_" : "done_") + std::to_string(k));
    for (int i = 0; i < 60000 && !fs::exists(mark); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(in_checkpoint ? rng() % 40000 : rng() % 400000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    int done = 0;
    while (fs::exists(dir / ("done_" + std::to_string(done + 1)))) ++done;
    const std::string path = (dir / "t.db").string();
    EXPECT_EQ(query(path, "PRAGMA integrity_check"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    const auto got = file_state(path);
    const auto last = read_state(dir / ("done_" + std::to_string(done)));
    const auto next = read_state(dir / ("state_" + std::to_string(done + 1)));
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(got == *last || (next && got == *next))
        << "after " << done << " checkpoints the file holds " << got.size() << " rows";
    EXPECT_EQ(query(path, "SELECT count(*) FROM t INDEXED BY t_a WHERE a >= 0"),
              (std::vector<std::vector<std::string>>{{std::to_string(got.size())}}));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qorda_core::mvcc::checkpoint_tests
