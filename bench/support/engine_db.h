// Our side of the storage benchmarks: one database file with its log over
// the syscall back-end, the real pager (cache of a given number of pages)
// and the port the B-tree cursor runs on. Beside it the stock library's
// side: a connection on a file of the same page size and cache, in WAL mode.
// Both sides work inside a transaction, so the figures are the trees' own
// cost, not that of opening and committing.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/io/unix.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

namespace ombry::bench {

// A fresh directory for one benchmark binary, removed by remove_bench_dir.
inline const std::filesystem::path& bench_dir(const char* name) {
  static const std::filesystem::path dir = [name] {
    auto d = std::filesystem::temp_directory_path() /
             (std::string(name) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline void remove_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-qshm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(path + suffix, ec);
  }
}

struct OurDb {
  std::shared_ptr<qorda_core::io::IO> io = std::make_shared<qorda_core::io::UnixIO>();
  std::shared_ptr<qorda_core::storage::BufferPool> pool;
  std::shared_ptr<qorda_core::storage::WalFile> wal;
  std::shared_ptr<qorda_core::storage::Pager> pager;
  std::shared_ptr<qorda_core::storage::btree::PagerAdapter> port;
  qorda_core::storage::ConnectionState conn;
  bool in_write = false;

  // A new, empty database at `path` (old files removed), the log never
  // checkpointed automatically.
  OurDb(const std::string& path, std::size_t cache_pages) {
    using namespace qorda_core::storage;
    remove_files(path);
    pool = BufferPool::begin_init(io, 1 << 24);
    auto file = io->open_file(path, qorda_core::io::OpenFlags::Create, false);
    if (!file.ok()) fail(file.error().to_string());
    auto shared = open_shared_if_exists(*io, path + "-wal", qorda_core::io::OpenFlags::Create);
    if (!shared.ok()) fail(shared.error().to_string());
    wal = WalFile::create(io, shared.value(), shared.value()->last_checksum,
                          shared.value()->max_frame.load(), pool);
    Pager::Options o;
    o.db_file = std::make_shared<DatabaseFile>(file.value());
    o.wal = wal;
    o.io = io;
    o.buffer_pool = pool;
    o.page_cache = std::make_unique<PageCache>(cache_pages);
    o.init_page_1 = std::make_shared<InitPage1>(default_page1());
    pager = std::make_shared<Pager>(std::move(o));
    pager->set_page_size_cache(4096);
    port = std::make_shared<btree::PagerAdapter>(pager);
    conn.auto_checkpoint.store(0);
    conn.sync.store(static_cast<std::uint8_t>(SyncMode::Normal));
  }
  ~OurDb() {
    if (in_write) commit();
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::abort();
  }

  template <class F>
  auto run(F&& op) {
    auto r = qorda_core::io::block(*io, std::forward<F>(op));
    if (!r.ok()) fail(r.error().to_string());
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(r).value();
  }

  void begin_write() {
    using namespace qorda_core::storage;
    if (!pager->begin_read_tx().ok()) fail("begin_read_tx");
    run([&] { return pager->maybe_allocate_page1(); });
    if (!pager->begin_write_tx(WAL_TX_TRY_RESTART).ok()) fail("begin_write_tx");
    conn.tx_state.store(TransactionState::write(false).encode());
    in_write = true;
  }
  void commit() {
    run([&] { return pager->commit_tx(conn, true); });
    in_write = false;
  }
  std::uint32_t create_table() {
    return run([&] { return pager->btree_create(qorda_core::storage::CREATE_BTREE_TABLE); });
  }
  std::uint32_t create_index() {
    return run([&] { return pager->btree_create(qorda_core::storage::CREATE_BTREE_INDEX); });
  }
};

// The stock library's side.
struct StockDb {
  sqlite3* db = nullptr;

  StockDb(const std::string& path, std::size_t cache_pages) {
    remove_files(path);
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) OurDb::fail("sqlite3_open");
    exec(
        "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        " PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=" +
        std::to_string(cache_pages) + ";");
  }
  ~StockDb() { sqlite3_close(db); }
  StockDb(const StockDb&) = delete;
  StockDb& operator=(const StockDb&) = delete;

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      OurDb::fail("sqlite: " + std::string(msg ? msg : "?") + " in " + sql);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) OurDb::fail(sql);
    return st;
  }
};

}  // namespace ombry::bench
