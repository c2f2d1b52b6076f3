// Multi-version mode through SQL, on against off, on one file shared by
// 1, 2, 4 and 8 connections (one thread each):
//
//   BM_SqlRead/<on>/threads:N   each connection sums a column of a 10,000-row
//                               table in its own autocommit SELECT
//   BM_SqlWrite/<on>/threads:N  each connection updates 8 rows of its own
//                               range in one transaction (BEGIN CONCURRENT
//                               with the mode on, BEGIN otherwise; a busy or
//                               conflicting commit is retried and counted in
//                               the `retries` counter)
//   BM_SqlCommitLatency/<on>    COMMIT alone of an 8-row transaction on one
//                               connection; counters p50_us and p99_us
//   BM_SqlCheckpoint100k        PRAGMA wal_checkpoint(TRUNCATE) of 100,000
//                               rows committed in the mode
//
// <on> is 1 for journal mode mvcc, 0 for wal. Both sides run with
// synchronous OFF (the checkpoint with NORMAL), the same statements and data.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"
#include "engine/core/io/unix.h"

namespace {

namespace fs = std::filesystem;
using qorda_core::Connection;
using qorda_core::Database;
using qorda_core::VarloError;

constexpr int kRows = 10000;
constexpr int kRowsPerTx = 8;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mvcc_sql_bench: %s\n", what.c_str());
  std::abort();
}

enum class Outcome : std::uint8_t { Ok, Retry };

// Runs every statement of `sql`; busy and conflict errors ask for a retry,
// anything else stops the run.
Outcome exec(Connection& c, std::string_view sql) {
  while (!sql.empty()) {
    auto st = c.prepare(sql);
    if (!st.ok()) {
      if (sql.find_first_not_of(" \n;") == std::string_view::npos) return Outcome::Ok;
      fail("prepare: " + st.error().to_string());
    }
    auto r = st.value()->run_collect_rows();
    if (!r.ok()) {
      const auto k = r.error().kind();
      if (k == VarloError::Kind::Busy || k == VarloError::Kind::BusySnapshot ||
          k == VarloError::Kind::WriteWriteConflict ||
          k == VarloError::Kind::CommitDependencyAborted) {
        return Outcome::Retry;
      }
      fail("run: " + r.error().to_string());
    }
    sql.remove_prefix(st.value()->consumed_len());
  }
  return Outcome::Ok;
}

void must(Connection& c, std::string_view sql) {
  if (exec(c, sql) != Outcome::Ok) fail("busy during setup");
}

// One file per side, made once and shared by the threads of a benchmark.
struct Shared {
  std::string dir;
  std::shared_ptr<Database> db;
};

std::mutex g_mu;
Shared g_side[2];

std::shared_ptr<Connection> connect(Database& db) {
  auto c = db.connect();
  if (!c.ok()) fail("connect: " + c.error().to_string());
  must(*c.value(), "PRAGMA synchronous = OFF");
  return c.value();
}

Database& side(bool on) {
  std::lock_guard lock(g_mu);
  Shared& s = g_side[on ? 1 : 0];
  if (s.db) return *s.db;
  s.dir = (fs::temp_directory_path() /
           ("ombry_mvcc_sql_bench_" + std::to_string(getpid()) + (on ? "_on" : "_off")))
              .string();
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  qorda_core::DatabaseOpenFlags flags;
  flags.bits = qorda_core::DatabaseOpenFlags::CREATE;
  auto d = Database::open_file(std::make_shared<qorda_core::io::UnixIO>(), s.dir + "/b.db", flags);
  if (!d.ok()) fail("open: " + d.error().to_string());
  s.db = d.value();
  auto c = connect(*s.db);
  must(*c, "PRAGMA journal_mode = wal");
  must(*c, "CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, body TEXT)");
  must(*c, "BEGIN");
  auto ins = c->prepare("INSERT INTO t VALUES (?1, 0, 'a row body of some forty characters..')");
  if (!ins.ok()) fail("prepare insert");
  for (int k = 1; k <= kRows; ++k) {
    (void)ins.value()->bind_at(1, qorda_core::types::Value::integer(k));
    if (!ins.value()->run_collect_rows().ok()) fail("insert");
    (void)ins.value()->reset();
  }
  must(*c, "COMMIT");
  if (on) must(*c, "PRAGMA journal_mode = 'mvcc'");
  (void)c->close();
  return *s.db;
}

void BM_SqlRead(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  auto c = connect(side(on));
  auto st = c->prepare("SELECT sum(g), count(*) FROM t");
  if (!st.ok()) fail("prepare read");
  for (auto _ : state) {
    auto rows = st.value()->run_collect_rows();
    if (!rows.ok() || rows.value().size() != 1) fail("read");
    (void)st.value()->reset();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)c->close();
}
BENCHMARK(BM_SqlRead)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

std::string write_tx(bool on, int thread, std::int64_t gen) {
  // Each thread owns 1,000 rows and walks them 8 at a time.
  const int base = thread * 1000 + 1 + static_cast<int>(gen % 125) * kRowsPerTx;
  std::string sql = on ? "BEGIN CONCURRENT;" : "BEGIN;";
  sql += "UPDATE t SET g = g + 1 WHERE id BETWEEN " + std::to_string(base) + " AND " +
         std::to_string(base + kRowsPerTx - 1) + ";";
  return sql;
}

void BM_SqlWrite(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  auto c = connect(side(on));
  std::int64_t gen = 0, retries = 0;
  for (auto _ : state) {
    for (;;) {
      if (exec(*c, write_tx(on, state.thread_index(), gen)) == Outcome::Ok &&
          exec(*c, "COMMIT") == Outcome::Ok) {
        break;
      }
      ++retries;
      if (!c->auto_commit()) (void)exec(*c, "ROLLBACK");
      std::this_thread::yield();
    }
    ++gen;
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerTx);
  state.counters["retries"] = static_cast<double>(retries);
  (void)c->close();
}
BENCHMARK(BM_SqlWrite)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_SqlCommitLatency(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  auto c = connect(side(on));
  auto commit = c->prepare("COMMIT");
  if (!commit.ok()) fail("prepare commit");
  std::vector<double> us;
  std::int64_t gen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (exec(*c, write_tx(on, 7, gen++)) != Outcome::Ok) fail("write before commit");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!commit.value()->run_collect_rows().ok()) fail("commit");
    const auto t1 = std::chrono::steady_clock::now();
    (void)commit.value()->reset();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  (void)c->close();
}
BENCHMARK(BM_SqlCommitLatency)->Arg(0)->Arg(1);

void BM_SqlCheckpoint100k(benchmark::State& state) {
  const std::string dir =
      (fs::temp_directory_path() / ("ombry_mvcc_sql_ckpt_" + std::to_string(getpid()))).string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    qorda_core::DatabaseOpenFlags flags;
    flags.bits = qorda_core::DatabaseOpenFlags::CREATE;
    auto d = Database::open_file(std::make_shared<qorda_core::io::UnixIO>(), dir + "/c.db", flags);
    if (!d.ok()) fail("open");
    auto c = connect(*d.value());
    must(*c, "PRAGMA journal_mode = wal");
    must(*c, "CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, body TEXT)");
    must(*c, "PRAGMA journal_mode = 'mvcc'");
    must(*c, "PRAGMA mvcc_checkpoint_threshold = -1");
    auto ins = c->prepare("INSERT INTO t VALUES (?1, 0, 'a row body of some forty characters..')");
    if (!ins.ok()) fail("prepare insert");
    for (int k = 1; k <= 100000; ++k) {
      if (k % 1000 == 1) must(*c, "BEGIN");
      (void)ins.value()->bind_at(1, qorda_core::types::Value::integer(k));
      if (!ins.value()->run_collect_rows().ok()) fail("insert");
      (void)ins.value()->reset();
      if (k % 1000 == 0) must(*c, "COMMIT");
    }
    must(*c, "PRAGMA synchronous = NORMAL");
    state.ResumeTiming();
    must(*c, "PRAGMA wal_checkpoint(TRUNCATE)");
    state.PauseTiming();
    (void)c->close();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SqlCheckpoint100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Shared& s : g_side) {
    s.db.reset();
    if (!s.dir.empty()) fs::remove_all(s.dir);
  }
  return 0;
}
