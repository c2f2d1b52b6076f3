// The same SQL workloads on the stock SQLite library and on ours, both
// in-process on their own file with 4096-byte pages, WAL and synchronous
// FULL, prepared statements on both sides. Each workload runs once per
// engine; the "ratio" counter of the ours run is its time per iteration
// over the stock library's (recorded by the stock run just before).
//
// Workloads: prepare+step of a one-row SELECT; bulk INSERT of 100k rows in
// one transaction through one prepared statement; rowid lookups; index
// lookups; a full scan with a WHERE; opening the filled file and running a
// first query; an ORDER BY over every row whose sort does not fit in memory
// (the rows are about 3 MB of keys, past the sorter's 2 MB budget and the
// stock library's default 2 MB cache); date and printf calls over every row.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"

namespace {

namespace fs = std::filesystem;
using namespace qorda_sdk::rsapi;
using qorda_core::types::Value;

constexpr int kRows = 100000;

std::string bench_path(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("sql_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path p = dir / name;
  fs::remove(p);
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
  return p.string();
}

// Seconds per iteration of the stock run of each workload.
std::map<std::string, double>& stock_times() {
  static std::map<std::string, double> t;
  return t;
}

// ---------------------------------------------------------------------------
// One engine behind a small face: exec, prepare, bind an integer, step.

struct Stock {
  sqlite3* db = nullptr;
  std::string path;
  // `fresh`: the file is new (the path was just cleared); else reopened.
  explicit Stock(const std::string& p, bool fresh = true) : path(p) {
    sqlite3_open(path.c_str(), &db);
    if (fresh) exec("PRAGMA page_size=4096; PRAGMA journal_mode=WAL;");
    exec("PRAGMA synchronous=FULL;");
  }
  ~Stock() { sqlite3_close(db); }
  bool exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
    bool bind(int i, std::int64_t v) { return sqlite3_bind_int64(st, i, v) == SQLITE_OK; }
    // Steps to the end; the number of rows.
    int run() {
      int n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) ++n;
      sqlite3_reset(st);
      return n;
    }
  };
  std::unique_ptr<Stmt> prepare(const char* sql) {
    auto s = std::make_unique<Stmt>();
    if (sqlite3_prepare_v2(db, sql, -1, &s->st, nullptr) != SQLITE_OK) return nullptr;
    return s;
  }
};

struct Ours {
  std::shared_ptr<QordaDatabase> db;
  std::shared_ptr<QordaConnection> conn;
  std::string path;
  explicit Ours(const std::string& p, bool = true) : path(p) {
    QordaDatabaseConfig c;
    c.path = path;
    db = QordaDatabase::create(std::move(c));
    if (!db->open().ok()) return;
    auto cn = db->connect();
    if (cn.ok()) conn = cn.value();
  }
  ~Ours() {
    if (conn) (void)conn->close();
  }
  bool exec(const char* sql) {
    if (!conn) return false;
    std::string_view rest = sql;
    while (true) {
      auto p = conn->prepare_first(rest);
      if (!p.ok()) return false;
      if (!p.value()) return true;
      if (!p.value()->first->execute().ok()) return false;
      rest.remove_prefix(p.value()->second);
    }
  }
  struct Stmt {
    std::unique_ptr<QordaStatement> st;
    bool bind(int i, std::int64_t v) {
      return st->bind_positional(static_cast<std::size_t>(i), Value::integer(v)).ok();
    }
    int run() {
      int n = 0;
      while (true) {
        auto s = st->step();
        if (!s.ok()) return -1;
        if (s.value() == StepStatus::Done) break;
        ++n;
      }
      (void)st->reset();
      return n;
    }
  };
  std::unique_ptr<Stmt> prepare(const char* sql) {
    if (!conn) return nullptr;
    auto p = conn->prepare_single(sql);
    if (!p.ok()) return nullptr;
    auto s = std::make_unique<Stmt>();
    s->st = std::move(p).value();
    return s;
  }
};

// The table of every workload but the bulk insert: kRows rows, an index.
template <class E>
bool fill(E& e) {
  if (!e.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT); CREATE INDEX t_b ON t(b); "
              "BEGIN"))
    return false;
  auto ins = e.prepare("INSERT INTO t VALUES (?1, ?2, 'some text of a row')");
  if (!ins) return false;
  for (int i = 1; i <= kRows; ++i) {
    if (!ins->bind(1, i) || !ins->bind(2, (i * 7919) % kRows) || ins->run() < 0) return false;
  }
  return e.exec("COMMIT");
}

template <class E>
void run_workload(benchmark::State& state, const std::string& workload, bool stock) {
  auto owner = std::make_unique<E>(bench_path(workload + (stock ? "_stock.db" : "_ours.db")));
  E& e = *owner;
  const bool bulk = workload == "bulk_insert";
  if (!bulk && workload != "one_row_select" && !fill(e)) {
    state.SkipWithError("the engine cannot run the set-up yet");
    return;
  }
  const std::string path = e.path;
  // Each open is a real one: no handle of this process keeps the file open.
  if (workload == "open_first_query") owner.reset();
  std::int64_t k = 1;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (workload == "open_first_query") {
      E again(path, false);
      auto s = again.prepare("SELECT c FROM t WHERE a = 5000");
      if (!s || s->run() != 1) return state.SkipWithError("the engine cannot run the workload yet");
    } else if (workload == "sorter_spill" || workload == "date_functions" ||
               workload == "printf_functions") {
      const char* sql =
          workload == "sorter_spill" ? "SELECT c || b, a FROM t ORDER BY c || b DESC"
          : workload == "date_functions"
              ? "SELECT count(*) FROM t WHERE strftime('%Y-%m-%d %H:%M', a * 86, 'unixepoch', "
                "'+1 month', 'start of day') > date(b, 'unixepoch', 'weekday 3')"
              : "SELECT count(*) FROM t WHERE printf('%08d|%-12s|%.3f|%x', a, c, b / 7.0, b) "
                "<> ''";
      auto st = e.prepare(sql);
      if (!st) return state.SkipWithError("the engine cannot run the workload yet");
      const int want = workload == "sorter_spill" ? kRows : 1;
      if (st->run() != want) return state.SkipWithError("the engine cannot run the workload yet");
    } else if (workload == "one_row_select") {
      auto s = e.prepare("SELECT 1");
      if (!s || s->run() != 1) return state.SkipWithError("the engine cannot run the workload yet");
    } else if (bulk) {
      state.PauseTiming();
      E fresh(
          bench_path(std::string("bulk") + (stock ? "_s" : "_o") + std::to_string(k++) + ".db"));
      state.ResumeTiming();
      if (!fresh.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT); BEGIN")) {
        return state.SkipWithError("the engine cannot run the workload yet");
      }
      auto ins = fresh.prepare("INSERT INTO t VALUES (?1, ?2, 'some text of a row')");
      if (!ins) return state.SkipWithError("the engine cannot run the workload yet");
      for (int i = 1; i <= kRows; ++i) {
        if (!ins->bind(1, i) || !ins->bind(2, i * 3) || ins->run() < 0) {
          return state.SkipWithError("the engine cannot run the workload yet");
        }
      }
      if (!fresh.exec("COMMIT"))
        return state.SkipWithError("the engine cannot run the workload yet");
    } else {
      const char* sql = workload == "rowid_lookup"   ? "SELECT c FROM t WHERE a = ?1"
                        : workload == "index_lookup" ? "SELECT a FROM t WHERE b = ?1"
                                                     : "SELECT count(*) FROM t WHERE b % 7 = ?1";
      auto st = e.prepare(sql);
      if (!st) return state.SkipWithError("the engine cannot run the workload yet");
      const int n = workload == "full_scan" ? 1 : 1000;
      for (int i = 0; i < n; ++i) {
        if (!st->bind(1, (k * 104729) % (workload == "full_scan" ? 7 : kRows) +
                             (workload == "rowid_lookup"))) {
          return state.SkipWithError("bind failed");
        }
        ++k;
        if (st->run() < 0) return state.SkipWithError("the engine cannot run the workload yet");
      }
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per = state.iterations() > 0 ? secs / static_cast<double>(state.iterations()) : 0;
  if (stock) {
    stock_times()[workload] = per;
  } else if (auto it = stock_times().find(workload); it != stock_times().end() && it->second > 0) {
    state.counters["ratio"] = per / it->second;
  }
}

void register_all() {
  for (const char* w :
       {"one_row_select", "bulk_insert", "rowid_lookup", "index_lookup", "full_scan",
        "open_first_query", "sorter_spill", "date_functions", "printf_functions"}) {
    const std::string name = w;
    auto* stock = benchmark::RegisterBenchmark(
        ("sql/" + name + "/stock").c_str(),
        [name](benchmark::State& s) { run_workload<Stock>(s, name, true); });
    auto* ours = benchmark::RegisterBenchmark(
        ("sql/" + name + "/ours").c_str(),
        [name](benchmark::State& s) { run_workload<Ours>(s, name, false); });
    if (name == "bulk_insert") {
      stock->Iterations(3)->Unit(benchmark::kMillisecond);
      ours->Iterations(3)->Unit(benchmark::kMillisecond);
    } else if (name == "sorter_spill" || name == "date_functions" || name == "printf_functions") {
      stock->Unit(benchmark::kMillisecond);
      ours->Unit(benchmark::kMillisecond);
    } else {
      stock->Unit(benchmark::kMicrosecond);
      ours->Unit(benchmark::kMicrosecond);
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
