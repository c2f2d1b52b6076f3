// Random transactions of several connections, every read and write made
// through the multi-version cursor over a B-tree that checkpoints keep
// refilling, against a reference of snapshot isolation: each read and each
// whole scan of a committed transaction equals the state committed before
// it began overlaid with its own writes; no two transactions that ran side
// by side both commit a write of one key; and the file ends as the
// committed transactions applied in commit order.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/mvcc/checkpoint/tests/checkpoint_fixture.h"
#include "engine/core/mvcc/skiplist/epoch.h"

namespace qorda_core::mvcc::cursor_model_tests {
namespace {

namespace fs = std::filesystem;
using namespace checkpoint_testing;  // NOLINT(google-build-using-namespace): the shared fixture

using State = std::map<std::int64_t, std::int64_t>;

struct Tx {
  std::uint64_t id = 0, begin_ts = 0, end_ts = 0;
  bool committed = false;
  // Reads as (key, value seen, own writes then); scans as the whole view.
  std::vector<std::tuple<std::int64_t, std::optional<std::int64_t>,
                         std::map<std::int64_t, std::optional<std::int64_t>>>>
      reads;
  std::vector<std::pair<State, std::map<std::int64_t, std::optional<std::int64_t>>>> scans;
  std::map<std::int64_t, std::optional<std::int64_t>> writes;
};

State overlay(State s, const std::map<std::int64_t, std::optional<std::int64_t>>& own) {
  for (const auto& [k, v] : own) {
    if (v) {
      s[k] = *v;
    } else {
      s.erase(k);
    }
  }
  return s;
}

bool benign(const VarloError& e) {
  return e.kind() == VarloError::Kind::WriteWriteConflict ||
         e.kind() == VarloError::Kind::CommitDependencyAborted;
}

// One connection: at most one transaction at a time, every read and
// write through its multi-version cursor. Finished transactions go to the
// shared history.
struct Connection {
  std::shared_ptr<MvStore> store;
  io::IO& io;
  MVTableId table_id;
  // The cursor's B-tree, or none for a table that lives in the store only.
  std::function<std::unique_ptr<bt::CursorTrait>()> btree;
  std::vector<Tx>& history;
  std::mutex& history_mu;
  std::size_t conflicts = 0, commit_refusals = 0;
  std::optional<Tx> tx;
  std::unique_ptr<MvccLazyCursor> c;

  Connection(std::shared_ptr<MvStore> s, io::IO& i, MVTableId id,
             std::function<std::unique_ptr<bt::CursorTrait>()> b, std::vector<Tx>& h,
             std::mutex& mu)
      : store(std::move(s)), io(i), table_id(id), btree(std::move(b)), history(h), history_mu(mu) {}

  template <class F>
  auto run(F&& op) {
    auto r = io::block(io, std::forward<F>(op));
    if (!r.ok()) {
      ADD_FAILURE() << r.error().to_string();
      std::abort();
    }
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(r).value();
  }

  void close(bool commit_it) {
    c.reset();
    Tx t = std::move(*tx);
    tx.reset();
    if (commit_it) {
      auto m = store->commit_tx(t.id);
      for (;;) {
        auto s = m->step();
        if (!s.ok()) {
          EXPECT_TRUE(benign(s.error())) << s.error().to_string();
          ++commit_refusals;
          store->rollback_tx(t.id);
          break;
        }
        if (s.value().is_done()) {
          t.committed = true;
          t.end_ts = m->end_ts();
          break;
        }
        std::this_thread::yield();
      }
    } else {
      store->rollback_tx(t.id);
    }
    std::lock_guard lock(history_mu);
    history.push_back(std::move(t));
  }

  void fail(const VarloError& e) {
    EXPECT_TRUE(benign(e)) << e.to_string();
    ++conflicts;
    close(false);
  }

  void step(std::mt19937_64& rng, std::int64_t keys) {
    if (!tx) {
      auto id = store->begin_tx();
      ASSERT_TRUE(id.ok());
      tx = Tx{};
      tx->id = id.value();
      tx->begin_ts = store->get_tx(id.value())->begin_ts;
      c = MvccLazyCursor::create(store, id.value(), table_id, nullptr, btree ? btree() : nullptr)
              .value();
      return;
    }
    Tx& t = *tx;
    MvccLazyCursor& cur = *c;
    const std::int64_t k = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(keys));
    const auto roll = rng() % 100;
    if (roll < 25) {
      const auto r =
          run([&] { return cur.seek(types::SeekKey::table_rowid(k), types::SeekOp::ge(true)); });
      std::optional<std::int64_t> got;
      if (r == types::SeekResult::Found) {
        const ImmutableRecord* rec = run([&] { return cur.record(); });
        ASSERT_NE(rec, nullptr);
        got = rec->get_value(1).value().as_integer();
      }
      t.reads.emplace_back(k, got, t.writes);
    } else if (roll < 35) {
      State seen;
      const bool back = rng() % 2 == 0;
      run([&] { return back ? cur.last() : cur.rewind(); });
      while (cur.has_record()) {
        const std::int64_t rowid = *run([&] { return cur.rowid(); });
        const ImmutableRecord* rec = run([&] { return cur.record(); });
        ASSERT_NE(rec, nullptr);
        seen[rowid] = *rec->get_value(1).value().as_integer();
        run([&] { return back ? cur.prev() : cur.next(); });
      }
      t.scans.emplace_back(std::move(seen), t.writes);
    } else if (roll < 65) {
      const std::int64_t v = static_cast<std::int64_t>(rng() % 1000);
      const auto r = rec({ValueRef::integer(k), ValueRef::integer(v)});
      auto w = io::block(io, [&] { return cur.insert(bt::BTreeKey::table_rowid(k, &r)); });
      if (!w.ok()) {
        fail(w.error());
        return;
      }
      t.writes[k] = v;
    } else if (roll < 80) {
      const auto r =
          run([&] { return cur.seek(types::SeekKey::table_rowid(k), types::SeekOp::ge(true)); });
      if (r != types::SeekResult::Found) return;
      auto del = io::block(io, [&] { return cur.delete_entry(); });
      if (!del.ok()) {
        fail(del.error());
        return;
      }
      t.writes[k] = std::nullopt;
    } else if (roll < 95) {
      close(true);
    } else {
      close(false);
    }
  }
};

// The reference checks over a finished history; the committed transactions
// in commit order.
std::vector<const Tx*> check_history(const std::vector<Tx>& history) {
  // Snapshots are built in begin order by applying the commits in commit
  // order as the snapshots pass them.
  std::vector<const Tx*> by_end, by_begin;
  for (const auto& t : history) {
    if (!t.committed) continue;
    by_end.push_back(&t);
    by_begin.push_back(&t);
  }
  std::sort(by_end.begin(), by_end.end(), [](auto* a, auto* b) { return a->end_ts < b->end_ts; });
  std::sort(by_begin.begin(), by_begin.end(),
            [](auto* a, auto* b) { return a->begin_ts < b->begin_ts; });
  int faults = 0;
  State snap;
  std::size_t applied = 0;
  for (const Tx* t : by_begin) {
    for (; applied < by_end.size() && by_end[applied]->end_ts < t->begin_ts; ++applied) {
      snap = overlay(std::move(snap), by_end[applied]->writes);
    }
    for (const auto& [k, got, own] : t->reads) {
      const State view = overlay(snap, own);
      auto it = view.find(k);
      const std::optional<std::int64_t> want =
          it == view.end() ? std::nullopt : std::optional(it->second);
      if (got != want && ++faults < 5) {
        ADD_FAILURE() << "read of " << k << " at " << t->begin_ts << " got "
                      << (got ? std::to_string(*got) : "none") << " want "
                      << (want ? std::to_string(*want) : "none");
      }
    }
    for (const auto& [seen, own] : t->scans) {
      if (seen != overlay(snap, own) && ++faults < 5) {
        ADD_FAILURE() << "a scan at " << t->begin_ts << " saw " << seen.size() << " rows";
      }
    }
  }
  // Writers of one key in commit order: each must have begun after the one
  // before it committed (two side by side would overlap as neighbours).
  std::map<std::int64_t, const Tx*> last_writer;
  for (const Tx* t : by_end) {
    for (const auto& [k, v] : t->writes) {
      const Tx*& prev = last_writer[k];
      if (prev != nullptr && prev->end_ts > t->begin_ts && ++faults < 5) {
        ADD_FAILURE() << "transactions side by side both committed a write of " << k;
      }
      prev = t;
    }
  }
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(faults, 0);
  return by_end;
}

TEST(MvccCursorModel, ConnectionsOverCheckpointedBtrees) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("mvcc_model_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  Db d(path);
  d.conn.sync.store(static_cast<std::uint8_t>(st::SyncMode::Off));
  const Layout l = create_schema(d);
  auto store = std::make_shared<MvStore>();
  const std::int64_t roots[] = {l.table};
  store->bootstrap_map_root_pages(roots);
  CheckpointOptions opts;
  opts.sync_mode = st::SyncMode::Off;
  std::mt19937_64 rng(77);
  std::vector<Tx> history;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Connection>(
        store, *d.io, -l.table,
        [&] {
          return std::unique_ptr<bt::CursorTrait>(bt::BTreeCursor::create(d.port, l.table).value());
        },
        history, mu));
  }
  ASSERT_TRUE(d.pager->begin_read_tx().ok());
  std::uint64_t checkpoints = 0;
  for (std::uint64_t ops = 0; ops < 100000; ++ops) {
    if (ops % 5000 == 4999) {
      // Everyone finishes; the store goes into the B-tree.
      for (auto& cn : conns) {
        if (cn->tx) cn->close(true);
      }
      d.pager->end_read_tx();
      CheckpointStateMachine m(d.pager, d.port, d.conn, store, opts);
      auto r = io::block(*d.io, [&] { return m.step(); });
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      ++checkpoints;
      ASSERT_TRUE(d.pager->begin_read_tx().ok());
      continue;
    }
    conns[rng() % conns.size()]->step(rng, 12);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (auto& cn : conns) {
    if (cn->tx) cn->close(true);
  }
  d.pager->end_read_tx();
  EXPECT_GE(checkpoints, 19u);
  const auto by_end = check_history(history);
  EXPECT_GT(by_end.size(), 1000u);
  // Both kinds of refusal happened: a write meeting another's, and a
  // commit finding one.
  std::size_t conflicts = 0, refusals = 0;
  for (const auto& cn : conns) {
    conflicts += cn->conflicts;
    refusals += cn->commit_refusals;
  }
  EXPECT_GT(conflicts, 0u);
  EXPECT_GT(refusals, 0u);
  // The file as it ends, through the stock library.
  CheckpointStateMachine m(d.pager, d.port, d.conn, store, opts);
  ASSERT_TRUE(io::block(*d.io, [&] { return m.step(); }).ok());
  State want;
  for (const Tx* t : by_end) want = overlay(std::move(want), t->writes);
  std::vector<std::vector<std::string>> rows;
  for (const auto& [k, v] : want) rows.push_back({std::to_string(k), std::to_string(v)});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rowid, b FROM t ORDER BY rowid", -1, &stmt, nullptr),
            SQLITE_OK);
  std::vector<std::vector<std::string>> got;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    got.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(got, rows);
  epoch::flush();
  fs::remove_all(dir);
}

// The same connections on threads of their own, over a table that lives in
// the store only: cursors walk chains that other threads change meanwhile,
// and read rows of writers that may still fail their commits.
TEST(MvccCursorModel, ConnectionsOnThreads) {
  io::UnixIO io;
  auto store = std::make_shared<MvStore>();
  std::vector<Tx> history;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Connection cn(store, io, -2, nullptr, history, mu);
      std::mt19937_64 rng(500 + static_cast<std::uint64_t>(t));
      for (int i = 0; i < 5000; ++i) cn.step(rng, 10);
      if (cn.tx) cn.close(true);
    });
  }
  for (auto& th : threads) th.join();
  const auto by_end = check_history(history);
  EXPECT_GT(by_end.size(), 100u);
  EXPECT_EQ(store->txs.len(), 0u);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc::cursor_model_tests
