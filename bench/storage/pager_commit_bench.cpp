// Commits of k changed pages through our pager and log, at synchronous
// NORMAL and FULL, beside the stock SQLite library committing the same
// number of changed pages in WAL mode on the same kind of file. Both sides
// count the fsyncs they issue; the summary prints the time ratio and the
// fsyncs per commit of each.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "engine/core/io/unix.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

using namespace qorda_core;
using namespace qorda_core::storage;
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_our_syncs{0};
std::atomic<std::uint64_t> g_sqlite_syncs{0};

fs::path bench_dir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pager_commit_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// ---------------------------------------------------------------------------
// Our side: the syscall back-end with every file's syncs counted.

class CountingFile : public io::File {
 public:
  explicit CountingFile(io::FileRef inner) : inner_(std::move(inner)) {}
  VResult<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  VResult<void> unlock_file() override { return inner_->unlock_file(); }
  VResult<io::Completion> pread(std::uint64_t pos, io::Completion c) override {
    return inner_->pread(pos, c);
  }
  VResult<io::Completion> pwrite(std::uint64_t pos, io::BufferRef buf, io::Completion c) override {
    return inner_->pwrite(pos, std::move(buf), c);
  }
  VResult<io::Completion> sync(io::Completion c, std::uint8_t mode) override {
    g_our_syncs.fetch_add(1);
    return inner_->sync(c, mode);
  }
  VResult<io::Completion> pwritev(std::uint64_t pos, std::vector<io::BufferRef> bufs,
                                  io::Completion c) override {
    return inner_->pwritev(pos, std::move(bufs), c);
  }
  VResult<std::uint64_t> size() override { return inner_->size(); }
  VResult<io::Completion> truncate(std::uint64_t len, io::Completion c) override {
    return inner_->truncate(len, c);
  }

 private:
  io::FileRef inner_;
};

class CountingIO : public io::UnixIO {
 public:
  VResult<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    io::FileRef f = TRY(UnixIO::open_file(path, flags, direct));
    return io::FileRef(std::make_shared<CountingFile>(std::move(f)));
  }
};

struct OurDb {
  std::shared_ptr<io::IO> io = std::make_shared<CountingIO>();
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<WalFile> wal;
  std::unique_ptr<Pager> pager;
  ConnectionState conn;

  template <class F>
  auto run(F&& op) {
    return io::block(*io, std::forward<F>(op));
  }

  OurDb(const std::string& path, SyncMode mode, std::uint32_t pages) {
    for (const char* suffix : {"", "-wal"}) fs::remove(path + suffix);
    pool = BufferPool::begin_init(io, 1 << 24);
    auto file = io->open_file(path, io::OpenFlags::Create, false).value();
    auto shared = open_shared_if_exists(*io, path + "-wal", io::OpenFlags::Create).value();
    wal = WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
    Pager::Options o;
    o.db_file = std::make_shared<DatabaseFile>(file);
    o.wal = wal;
    o.io = io;
    o.buffer_pool = pool;
    o.init_page_1 = std::make_shared<InitPage1>(default_page1());
    pager = std::make_unique<Pager>(std::move(o));
    pager->set_page_size_cache(4096);
    conn.sync.store(static_cast<std::uint8_t>(mode));
    commit([&] {
      for (std::uint32_t i = 0; i < pages; ++i) (void)run([&] { return pager->allocate_page(); });
    });
  }

  template <class F>
  void commit(F&& body) {
    if (!pager->begin_read_tx().ok()) std::abort();
    if (!run([&] { return pager->maybe_allocate_page1(); }).ok()) std::abort();
    if (!pager->begin_write_tx(WAL_TX_TRY_RESTART).ok()) std::abort();
    conn.tx_state.store(TransactionState::write(false).encode());
    body();
    if (!run([&] { return pager->commit_tx(conn, true); }).ok()) std::abort();
  }

  void touch(std::uint32_t first, std::uint32_t count, std::uint8_t value) {
    for (std::uint32_t n = first; n < first + count; ++n) {
      auto r = run([&] { return pager->read_page(n); });
      if (!r.ok()) std::abort();
      if (r.value().completion && !io->wait_for_completion(r.value().completion).ok()) std::abort();
      if (!pager->add_dirty(r.value().page).ok()) std::abort();
      r.value().page->get().as_ptr()[64] = value;
    }
  }
};

// ---------------------------------------------------------------------------
// The stock library's side: its unix VFS behind a shim that counts xSync.

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_vfs* g_real_vfs = nullptr;
sqlite3_io_methods g_shim_methods;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int shim_close(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  sqlite3_free(r);
  return rc;
}
int shim_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
int shim_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 s) {
  return real_of(f)->pMethods->xTruncate(real_of(f), s);
}
int shim_sync(sqlite3_file* f, int flags) {
  g_sqlite_syncs.fetch_add(1);
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int shim_size(sqlite3_file* f, sqlite3_int64* s) {
  return real_of(f)->pMethods->xFileSize(real_of(f), s);
}
int shim_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int shim_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int shim_check(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int shim_fcntl(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int shim_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_caps(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int shim_shm_map(sqlite3_file* f, int pg, int sz, int ext, void volatile** pp) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, ext, pp);
}
int shim_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}

int shim_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  shim->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real_vfs->szOsFile));
  std::memset(shim->real, 0, static_cast<std::size_t>(g_real_vfs->szOsFile));
  int rc = g_real_vfs->xOpen(g_real_vfs, name, shim->real, flags, out_flags);
  shim->base.pMethods = rc == SQLITE_OK ? &g_shim_methods : nullptr;
  if (rc != SQLITE_OK) sqlite3_free(shim->real);
  return rc;
}

sqlite3_vfs g_shim_vfs;

void register_shim() {
  static bool done = false;
  if (done) return;
  done = true;
  g_real_vfs = sqlite3_vfs_find(nullptr);
  g_shim_methods = sqlite3_io_methods{
      2,         shim_close,   shim_read,     shim_write,       shim_truncate,  shim_sync,
      shim_size, shim_lock,    shim_unlock,   shim_check,       shim_fcntl,     shim_sector,
      shim_caps, shim_shm_map, shim_shm_lock, shim_shm_barrier, shim_shm_unmap, nullptr,
      nullptr};
  g_shim_vfs = *g_real_vfs;
  g_shim_vfs.zName = "counting";
  g_shim_vfs.szOsFile = sizeof(ShimFile);
  g_shim_vfs.xOpen = shim_open;
  g_shim_vfs.pNext = nullptr;
  sqlite3_vfs_register(&g_shim_vfs, 0);
}

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", msg ? msg : "?");
    std::abort();
  }
}

// One row per page: a blob that fills a 4096-byte leaf on its own.
sqlite3* open_sqlite(const std::string& path, SyncMode mode, std::uint32_t pages) {
  register_shim();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") !=
      SQLITE_OK) {
    std::abort();
  }
  exec(db, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL;");
  exec(db, mode == SyncMode::Full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;");
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad BLOB);");
  exec(db, "BEGIN");
  for (std::uint32_t i = 0; i < pages; ++i) {
    exec(db, ("INSERT INTO t VALUES (" + std::to_string(i) + ", 0, zeroblob(3000))").c_str());
  }
  exec(db, "COMMIT");
  return db;
}

// Results kept for the summary: mean seconds and fsyncs per commit.
struct Result {
  double seconds = 0;
  double fsyncs = 0;
};
std::map<std::string, Result> g_results;

SyncMode mode_of(const benchmark::State& s) {
  return s.range(1) == 2 ? SyncMode::Full : SyncMode::Normal;
}
std::string key_of(const benchmark::State& s) {
  return "k=" + std::to_string(s.range(0)) + (s.range(1) == 2 ? " FULL" : " NORMAL");
}

void BM_OurCommit(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  OurDb db((bench_dir() / "ours.db").string(), mode_of(state), k);
  std::uint8_t v = 0;
  const std::uint64_t syncs_before = g_our_syncs.load();
  std::uint64_t commits = 0;
  for (auto _ : state) {
    ++v;
    db.commit([&] { db.touch(2, k, v); });
    ++commits;
  }
  const double fsyncs =
      static_cast<double>(g_our_syncs.load() - syncs_before) / static_cast<double>(commits);
  state.counters["fsyncs_per_commit"] = fsyncs;
  state.counters["pages"] = k;
  g_results["ours " + key_of(state)].fsyncs = fsyncs;
}

void BM_SqliteCommit(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  sqlite3* db = open_sqlite((bench_dir() / "stock.db").string(), mode_of(state), k);
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id < ?", -1, &upd, nullptr);
  int v = 0;
  const std::uint64_t syncs_before = g_sqlite_syncs.load();
  std::uint64_t commits = 0;
  for (auto _ : state) {
    sqlite3_bind_int(upd, 1, ++v);
    sqlite3_bind_int(upd, 2, static_cast<int>(k));
    if (sqlite3_step(upd) != SQLITE_DONE) std::abort();
    sqlite3_reset(upd);
    ++commits;
  }
  sqlite3_finalize(upd);
  sqlite3_close(db);
  const double fsyncs =
      static_cast<double>(g_sqlite_syncs.load() - syncs_before) / static_cast<double>(commits);
  state.counters["fsyncs_per_commit"] = fsyncs;
  state.counters["pages"] = k;
  g_results["stock " + key_of(state)].fsyncs = fsyncs;
}

void args(benchmark::internal::Benchmark* b) {
  for (int k : {1, 10, 100}) {
    for (int mode : {1, 2}) b->Args({k, mode});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_OurCommit)->Apply(args);
BENCHMARK(BM_SqliteCommit)->Apply(args);

// Collects the mean time per iteration of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      const bool ours = name.rfind("BM_OurCommit", 0) == 0;
      // Names look like "BM_OurCommit/10/2".
      auto slash = name.find('/');
      auto second = name.find('/', slash + 1);
      const std::string k = name.substr(slash + 1, second - slash - 1);
      const std::string mode = name.substr(second + 1, 1) == "2" ? " FULL" : " NORMAL";
      auto& r = g_results[std::string(ours ? "ours " : "stock ") + "k=" + k + mode];
      r.seconds = run.GetAdjustedRealTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-14s %14s %14s %10s %12s %12s\n", "commit", "ours (us)", "stock (us)", "ratio",
              "ours fsync", "stock fsync");
  for (const auto& [key, ours] : g_results) {
    if (key.rfind("ours ", 0) != 0) continue;
    const std::string rest = key.substr(5);
    auto it = g_results.find("stock " + rest);
    if (it == g_results.end()) continue;
    const double ratio = it->second.seconds > 0 ? ours.seconds / it->second.seconds : 0;
    std::printf("%-14s %14.1f %14.1f %10.2f %12.2f %12.2f\n", rest.c_str(), ours.seconds,
                it->second.seconds, ratio, ours.fsyncs, it->second.fsyncs);
  }
  fs::remove_all(bench_dir());
  benchmark::Shutdown();
  return 0;
}
