// The cursor over the engine's own pager, through the adapter: a table and
// an index filled in one write transaction, committed to the write-ahead
// log, then opened by the stock SQLite library (a black box), which must
// find the file sound and read the same rows.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "engine/core/io/unix.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/storage/btree/tests/btree_test_util.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage::btree::testing {
namespace {

namespace fs = std::filesystem;
using types::SeekKey;
using types::SeekOp;

struct EngineDb {
  std::shared_ptr<io::IO> io = std::make_shared<io::UnixIO>();
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<DatabaseFile> db;
  std::shared_ptr<InitPage1> init;
  WalFileSharedRef shared;
  std::shared_ptr<WalFile> wal;
  std::shared_ptr<Pager> pager;
  std::shared_ptr<PagerAdapter> port;
  ConnectionState conn;

  explicit EngineDb(const std::string& path,
                    std::size_t cache_pages = PageCache::DEFAULT_CAPACITY) {
    pool = BufferPool::begin_init(io, 1 << 22);
    auto file = io->open_file(path, io::OpenFlags::Create | io::OpenFlags::NoLock, false);
    EXPECT_TRUE(file.ok()) << file.error().to_string();
    db = std::make_shared<DatabaseFile>(file.value());
    const bool fresh = file.value()->size().value() == 0;
    if (!fresh) {
      EXPECT_TRUE(pool->finalize_with_page_size(4096).ok());
    }
    init = std::make_shared<InitPage1>(fresh ? default_page1() : nullptr);
    auto s =
        open_shared_if_exists(*io, path + "-wal", io::OpenFlags::Create | io::OpenFlags::NoLock);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    shared = s.value();
    wal = WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
    Pager::Options o;
    o.db_file = db;
    o.wal = wal;
    o.io = io;
    o.buffer_pool = pool;
    o.init_page_1 = init;
    o.page_cache = std::make_unique<PageCache>(cache_pages);
    pager = std::make_shared<Pager>(std::move(o));
    pager->set_page_size_cache(4096);
    port = std::make_shared<PagerAdapter>(pager);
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

  void begin_write() {
    ASSERT_TRUE(pager->begin_read_tx().ok());
    run([&] { return pager->maybe_allocate_page1(); });
    ASSERT_TRUE(pager->begin_write_tx(0).ok());
    conn.tx_state.store(TransactionState::write(false).encode());
  }
  void commit() {
    run([&] { return pager->commit_tx(conn, true); });
  }
  // Schema rows (rowids 1, 2, ...) and a new schema cookie, so that the stock
  // library finds the trees.
  void publish_schema(const std::vector<ImmutableRecord>& rows) {
    auto schema = BTreeCursor::create(port, 1).value();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto rowid = static_cast<std::int64_t>(i + 1);
      run([&] { return schema->seek_end(); });
      run([&] { return schema->insert(BTreeKey::table_rowid(rowid, &rows[i])); });
    }
    PageRef page1 = run([&] { return pager->read_header_page(); });
    ASSERT_TRUE(pager->add_dirty(page1).ok());
    DatabaseHeader& h = DatabaseHeader::view_mut(page1->get().as_ptr());
    h.schema_cookie.set(h.schema_cookie.get() + 1);
  }
};

std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(RealPager, OurTreesCommittedThroughThePagerAreSound) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("btree_real_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  std::vector<std::vector<std::string>> expected;
  {
    EngineDb e(path);
    e.begin_write();
    const std::uint32_t table_root =
        e.run([&] { return e.pager->btree_create(CREATE_BTREE_TABLE); });
    const std::uint32_t index_root =
        e.run([&] { return e.pager->btree_create(CREATE_BTREE_INDEX); });
    auto table = BTreeCursor::create(e.port, table_root).value();
    auto index = BTreeCursor::create_index(e.port, index_root, index_info(1)).value();
    table->register_with_pager();
    index->register_with_pager();
    for (std::int64_t id = 1; id <= 400; ++id) {
      const std::string name = "name" + std::to_string((id * 7919) % 1000);
      const std::string body(id % 10 == 0 ? 6000 : 20, static_cast<char>('a' + id % 26));
      ImmutableRecord row = record_of({ValueRef::text(name), ValueRef::text(body)});
      e.run([&] { return table->seek(SeekKey::table_rowid(id), SeekOp::ge(true)); });
      e.run([&] { return table->insert(BTreeKey::table_rowid(id, &row)); });
      ImmutableRecord key = record_of({ValueRef::text(name), ValueRef::integer(id)});
      e.run([&] { return index->seek(SeekKey::index_key(key), SeekOp::ge(true)); });
      e.run([&] { return index->insert(BTreeKey::index_key(key)); });
    }
    // Deleted rows give pages back to the pager's freelist.
    for (std::int64_t id = 10; id <= 400; id += 20) {
      ASSERT_EQ(e.run([&] { return table->seek(SeekKey::table_rowid(id), SeekOp::ge(true)); }),
                types::SeekResult::Found);
      e.run([&] { return table->delete_entry(); });
      const std::string name = "name" + std::to_string((id * 7919) % 1000);
      ImmutableRecord key = record_of({ValueRef::text(name), ValueRef::integer(id)});
      ASSERT_EQ(e.run([&] { return index->seek(SeekKey::index_key(key), SeekOp::ge(true)); }),
                types::SeekResult::Found);
      e.run([&] { return index->delete_entry(); });
    }
    ImmutableRecord t_row = record_of({ValueRef::text("table"), ValueRef::text("t"),
                                       ValueRef::text("t"), ValueRef::integer(table_root),
                                       ValueRef::text("CREATE TABLE t(name TEXT, body TEXT)")});
    ImmutableRecord i_row = record_of({ValueRef::text("index"), ValueRef::text("t_name"),
                                       ValueRef::text("t"), ValueRef::integer(index_root),
                                       ValueRef::text("CREATE INDEX t_name ON t(name)")});
    e.publish_schema({t_row, i_row});
    // Our own reading of the rows, before the commit.
    e.run([&] { return table->rewind(); });
    while (table->has_record()) {
      const std::int64_t id = *e.run([&] { return table->rowid(); });
      const ImmutableRecord* rec = e.run([&] { return table->record(); });
      auto v = rec->get_values().value();
      expected.push_back({std::to_string(id), std::string(v[0].text_view()),
                          std::to_string(v[1].text_view().size())});
      e.run([&] { return table->next(); });
    }
    e.commit();
    e.pager->end_write_tx();
    e.pager->end_read_tx();
  }
  ASSERT_EQ(expected.size(), 380u);
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(query(path, "SELECT rowid, name, length(body) FROM t ORDER BY rowid"), expected);
  EXPECT_EQ(query(path, "SELECT count(*) FROM t INDEXED BY t_name WHERE name >= ''"),
            (std::vector<std::vector<std::string>>{{std::to_string(expected.size())}}));
  fs::remove_all(dir);
}

// Rows inserted in a scattered order through a cache far smaller than the
// tree: leaves are spilled, read back, changed and spilled again many times.
// Each goes back into its own frame, so at the commit the log holds one
// frame per page, and the stock library finds the file sound.
TEST(RealPager, ManySpillsOfTheSamePagesLeaveOneFramePerPage) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("btree_spill_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  constexpr std::int64_t kRows = 3000;
  auto body_of = [](std::int64_t id) {
    return std::string(static_cast<std::size_t>(40 + id % 50), static_cast<char>('a' + id % 26));
  };
  {
    EngineDb e(path, 12);
    e.begin_write();
    const std::uint32_t root = e.run([&] { return e.pager->btree_create(CREATE_BTREE_TABLE); });
    auto table = BTreeCursor::create(e.port, root).value();
    for (std::int64_t i = 0; i < kRows; ++i) {
      const std::int64_t id = (i * 1237) % kRows + 1;
      ImmutableRecord row = record_of({ValueRef::integer(id), ValueRef::text(body_of(id))});
      e.run([&] { return table->seek(SeekKey::table_rowid(id), SeekOp::ge(true)); });
      e.run([&] { return table->insert(BTreeKey::table_rowid(id, &row)); });
    }
    ImmutableRecord t_row =
        record_of({ValueRef::text("table"), ValueRef::text("t"), ValueRef::text("t"),
                   ValueRef::integer(root), ValueRef::text("CREATE TABLE t(a INTEGER, b TEXT)")});
    e.publish_schema({t_row});
    e.commit();
    e.pager->end_write_tx();
    e.pager->end_read_tx();
  }
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  const auto pages = query(path, "PRAGMA page_count");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(fs::file_size(path + "-wal"), 32 + std::stoull(pages[0][0]) * (4096 + 24));
  std::vector<std::vector<std::string>> expected;
  for (std::int64_t id = 1; id <= kRows; ++id)
    expected.push_back({std::to_string(id), std::to_string(id), body_of(id)});
  EXPECT_EQ(query(path, "SELECT rowid, a, b FROM t ORDER BY rowid"), expected);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
