// The checkpoint: which versions of a chain it writes, and whole
// checkpoints of random transactions (made through the multi-version
// cursors over a real database file) after which the stock SQLite library,
// a black box, finds the file sound and reads exactly the committed rows
// through the table and through its index.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/io/unix.h"
#include "engine/core/mvcc/checkpoint/checkpoint.h"
#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::mvcc::checkpoint_tests {
namespace {

namespace fs = std::filesystem;
namespace st = storage;
namespace bt = storage::btree;
using types::ImmutableRecord;
using types::ValueRef;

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

ImmutableRecord rec(std::initializer_list<ValueRef> values) {
  return ImmutableRecord::from_values(values).value();
}

// One database file over the engine's own pager, write-ahead log and the
// port the B-tree cursors run on.
struct Db {
  std::shared_ptr<io::IO> io = std::make_shared<io::UnixIO>();
  std::shared_ptr<st::BufferPool> pool;
  std::shared_ptr<st::Pager> pager;
  std::shared_ptr<bt::PagerAdapter> port;
  st::ConnectionState conn;

  explicit Db(const std::string& path) {
    pool = st::BufferPool::begin_init(io, 1 << 22);
    auto file = io->open_file(path, io::OpenFlags::Create | io::OpenFlags::NoLock, false);
    if (!file.ok()) std::abort();
    auto db = std::make_shared<st::DatabaseFile>(file.value());
    const bool fresh = file.value()->size().value() == 0;
    if (!fresh && !pool->finalize_with_page_size(4096).ok()) std::abort();
    auto init = std::make_shared<st::InitPage1>(fresh ? st::default_page1() : nullptr);
    auto shared =
        st::open_shared_if_exists(*io, path + "-wal", io::OpenFlags::Create | io::OpenFlags::NoLock)
            .value();
    auto wal = st::WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
    st::Pager::Options o;
    o.db_file = db;
    o.wal = wal;
    o.io = io;
    o.buffer_pool = pool;
    o.init_page_1 = init;
    o.page_cache = std::make_unique<st::PageCache>(st::PageCache::DEFAULT_CAPACITY);
    pager = std::make_shared<st::Pager>(std::move(o));
    pager->set_page_size_cache(4096);
    port = std::make_shared<bt::PagerAdapter>(pager);
    conn.auto_checkpoint.store(0);
  }

  template <class F>
  auto run(F&& op) {
    auto r = io::block(*io, std::forward<F>(op));
    if (!r.ok()) {
      ADD_FAILURE() << r.error().to_string();
      std::abort();
    }
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(r).value();
  }
};

struct Layout {
  std::int64_t table = 0, index = 0, meta = 0;
};

// t(a INTEGER, b TEXT) with index t_a on t(a), and the metadata table.
Layout create_schema(Db& d) {
  Layout l;
  EXPECT_TRUE(d.pager->begin_read_tx().ok());
  d.run([&] { return d.pager->maybe_allocate_page1(); });
  EXPECT_TRUE(d.pager->begin_write_tx(0).ok());
  d.conn.tx_state.store(st::TransactionState::write(false).encode());
  l.table = d.run([&] { return d.pager->btree_create(st::CREATE_BTREE_TABLE); });
  l.index = d.run([&] { return d.pager->btree_create(st::CREATE_BTREE_INDEX); });
  l.meta = d.run([&] { return d.pager->btree_create(st::CREATE_BTREE_TABLE); });
  const std::vector<ImmutableRecord> rows = {
      rec({ValueRef::text("table"), ValueRef::text("t"), ValueRef::text("t"),
           ValueRef::integer(l.table), ValueRef::text("CREATE TABLE t(a INTEGER, b TEXT)")}),
      rec({ValueRef::text("index"), ValueRef::text("t_a"), ValueRef::text("t"),
           ValueRef::integer(l.index), ValueRef::text("CREATE INDEX t_a ON t(a)")}),
      rec({ValueRef::text("table"), ValueRef::text("__qorda_internal_mvcc_meta"),
           ValueRef::text("__qorda_internal_mvcc_meta"), ValueRef::integer(l.meta),
           ValueRef::text("CREATE TABLE __qorda_internal_mvcc_meta(k TEXT, v INTEGER)")}),
  };
  {
    auto schema = bt::BTreeCursor::create(d.port, 1).value();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto rowid = static_cast<std::int64_t>(i + 1);
      d.run([&] { return schema->seek_end(); });
      d.run([&] { return schema->insert(bt::BTreeKey::table_rowid(rowid, &rows[i])); });
    }
  }
  st::PageRef page1 = d.run([&] { return d.pager->read_header_page(); });
  EXPECT_TRUE(d.pager->add_dirty(page1).ok());
  st::DatabaseHeader& h = st::DatabaseHeader::view_mut(page1->get().as_ptr());
  h.schema_cookie.set(h.schema_cookie.get() + 1);
  d.run([&] { return d.pager->commit_tx(d.conn, true); });
  d.pager->end_write_tx();
  d.pager->end_read_tx();
  return l;
}

std::shared_ptr<const types::IndexInfo> index_info() {
  auto info = std::make_shared<types::IndexInfo>();
  info->key_info.resize(2);
  info->has_rowid = true;
  info->num_cols = 2;
  return info;
}

struct Row2 {
  std::int64_t a;
  std::string b;
  bool operator==(const Row2&) const = default;
};
using Table = std::map<std::int64_t, Row2>;

VResult<void> commit(MvStore& store, std::uint64_t tx) {
  auto m = store.commit_tx(tx);
  for (;;) {
    auto s = m->step();
    if (!s.ok()) return ombry::err(s.error());
    if (s.value().is_done()) return {};
  }
}

// Writes through the two multi-version cursors of one transaction, keeping
// the index in step with the table.
struct Writer {
  Db& d;
  std::unique_ptr<MvccLazyCursor> table, index;

  void put(std::int64_t rowid, const Row2& row, const std::optional<Row2>& old) {
    if (old) erase_index(rowid, old->a);
    auto r = rec({ValueRef::integer(row.a), ValueRef::text(row.b)});
    d.run([&] { return table->insert(bt::BTreeKey::table_rowid(rowid, &r)); });
    auto k = rec({ValueRef::integer(row.a), ValueRef::integer(rowid)});
    d.run([&] { return index->insert(bt::BTreeKey::index_key(k)); });
  }
  void erase(std::int64_t rowid, const Row2& old) {
    ASSERT_EQ(d.run([&] {
      return table->seek(types::SeekKey::table_rowid(rowid), types::SeekOp::ge(true));
    }),
              types::SeekResult::Found);
    d.run([&] { return table->delete_entry(); });
    erase_index(rowid, old.a);
  }
  void erase_index(std::int64_t rowid, std::int64_t a) {
    auto k = rec({ValueRef::integer(a), ValueRef::integer(rowid)});
    ASSERT_EQ(d.run([&] {
      return index->seek(types::SeekKey::index_key(k), types::SeekOp::ge(true));
    }),
              types::SeekResult::Found);
    d.run([&] { return index->delete_entry(); });
  }
};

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
  std::atomic<std::uint64_t> durable{0};
  auto info = index_info();
  CheckpointOptions opts;
  opts.resolve = [&](MVTableId id) -> std::optional<CheckpointTarget> {
    if (id == -l.table || id == -l.meta) return CheckpointTarget{-id, nullptr};
    if (id == -l.index) return CheckpointTarget{-id, info};
    return std::nullopt;
  };
  opts.mvcc_meta_table = std::pair{-l.meta, std::size_t{2}};
  opts.durable_txid_max = &durable;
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
      Writer w{d, MvccLazyCursor::create(store, tx, -l.table, nullptr,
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
      }
    }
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
    EXPECT_EQ(recorded, durable.load());
    const auto later = store->begin_tx().value();
    EXPECT_GT(store->get_tx(later)->begin_ts, recorded);
    store->rollback_tx(later);
    // The write-ahead log is empty again.
    EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
  }
  // A checkpoint with nothing new writes nothing and keeps the file as it is.
  ASSERT_TRUE(checkpoint().ok());
  EXPECT_EQ(query(path, "SELECT rowid, a, b FROM t ORDER BY rowid"), table_rows(committed));
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  epoch::flush();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qorda_core::mvcc::checkpoint_tests
