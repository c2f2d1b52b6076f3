// Recovery of a write-ahead log of 50,000 frames at open: our scan against
// the stock SQLite library rebuilding its WAL index, on the same database
// and log, in the same run. The log is written once by the stock library
// (4096-byte pages, commits of two frames) and kept warm in the page cache.
//
//   BM_WalRecovery/ours      open_shared_if_exists over the log
//   BM_WalRecovery/sqlite    open + first read with the -shm file removed
//   BM_WalRecoveryRatio      both per iteration; counter ours_over_sqlite
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/core/io/unix.h"
#include "engine/core/storage/wal_scan.h"

namespace {

namespace fs = std::filesystem;
using qorda_core::io::OpenFlags;

constexpr int kFrames = 50000;

struct Fixture {
  fs::path dir;
  std::string db, wal;
  long frames = 0;

  Fixture() {
    dir = fs::temp_directory_path() / ("bench_wal_recovery_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "b.db").string();
    wal = db + "-wal";
    sqlite3* c = nullptr;
    if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) std::abort();
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    exec(c,
         "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
         "PRAGMA synchronous=OFF; CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB);");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(c, "INSERT INTO t(b) VALUES (zeroblob(3000))", -1, &ins, nullptr);
    while (fs::exists(wal) ? static_cast<long>((fs::file_size(wal) - 32) / 4120) < kFrames : true) {
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_close(c);
    frames = static_cast<long>((fs::file_size(wal) - 32) / 4120);
  }
  ~Fixture() { fs::remove_all(dir); }

  static void exec(sqlite3* c, const char* sql) {
    if (sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  std::uint64_t recover_ours() {
    qorda_core::io::UnixIO io;
    auto s = qorda_core::storage::open_shared_if_exists(io, wal, OpenFlags::NoLock);
    if (!s.ok()) std::abort();
    return s.value()->max_frame.load();
  }

  void recover_sqlite() {
    fs::remove(db + "-shm");
    sqlite3* c = nullptr;
    if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) std::abort();
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    exec(c, "SELECT count(*) FROM sqlite_master");
    sqlite3_close(c);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WalRecoveryOurs(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.recover_ours());
  state.counters["frames"] = static_cast<double>(f.frames);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(f.frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WalRecoveryOurs)->Unit(benchmark::kMillisecond);

void BM_WalRecoverySqlite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) f.recover_sqlite();
  state.counters["frames"] = static_cast<double>(f.frames);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(f.frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WalRecoverySqlite)->Unit(benchmark::kMillisecond);

// Both sides in every iteration, so the ratio compares equal conditions.
void BM_WalRecoveryRatio(benchmark::State& state) {
  auto& f = fixture();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.recover_ours());
    auto t1 = std::chrono::steady_clock::now();
    f.recover_sqlite();
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["ours_over_sqlite"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_WalRecoveryRatio)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
