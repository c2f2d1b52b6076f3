// A database file over the engine's own pager and write-ahead log, and
// writers that change a table and its index through multi-version cursors,
// for the checkpoint's tests here and beside the SQL engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/io/unix.h"
#include "engine/core/mvcc/checkpoint/checkpoint.h"
#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::mvcc::checkpoint_testing {

namespace st = storage;
namespace bt = storage::btree;
using types::ImmutableRecord;
using types::ValueRef;

inline ImmutableRecord rec(std::initializer_list<ValueRef> values) {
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
    auto wal =
        st::WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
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
inline Layout create_schema(Db& d) {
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

inline std::shared_ptr<const types::IndexInfo> index_info() {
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

inline VResult<void> commit(MvStore& store, std::uint64_t tx) {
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
    ASSERT_EQ(
        d.run([&] { return index->seek(types::SeekKey::index_key(k), types::SeekOp::ge(true)); }),
        types::SeekResult::Found);
    d.run([&] { return index->delete_entry(); });
  }
};

}  // namespace qorda_core::mvcc::checkpoint_testing
