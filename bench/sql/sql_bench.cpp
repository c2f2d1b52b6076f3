// The same SQL workloads on the stock SQLite library and on ours, both
// in-process on their own file with 4096-byte pages, WAL and synchronous
// FULL, prepared statements on both sides. Each workload runs once per
// engine; the "ratio" counter of the ours run is its time per iteration
// over the stock library's (recorded by the stock run just before).
//
// Workloads: prepare+step of a one-row SELECT; bulk INSERT of 100k rows in
// one transaction through one prepared statement; rowid lookups; index
// lookups; a full scan with a WHERE; INSERT OR REPLACE on a composite
// primary key (half the keys exist); UPDATE and DELETE of rows found by an
// index (each deleted row is put back, so the table keeps its size);
// CREATE INDEX over 1M rows (and its DROP INDEX); a store-shaped batch write
// (a grain row, its index rows and its text postings in one transaction);
// PRAGMA integrity_check over a file of about 100 MB that the stock library
// builds once and both engines then check; opening the filled file and
// running a first query; an ORDER BY over every row whose sort does not fit
// in memory; date and printf calls over every row; an insert loop of 20k
// rows into a table with a foreign key and an AFTER INSERT trigger.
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
constexpr int kTriggerRows = 20000;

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
    bool bind_text(int i, const std::string& v) {
      return sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) ==
             SQLITE_OK;
    }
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
    bool bind_text(int i, const std::string& v) {
      return st->bind_positional(static_cast<std::size_t>(i), Value::text(v)).ok();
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

constexpr int kBigRows = 1000000;

// The composite-key table: kRows rows over (ns, k).
template <class E>
bool fill_composite(E& e) {
  if (!e.exec("CREATE TABLE kv(ns INTEGER, k INTEGER, v TEXT, PRIMARY KEY (ns, k)); BEGIN"))
    return false;
  auto ins = e.prepare("INSERT INTO kv VALUES (?1, ?2, 'value')");
  if (!ins) return false;
  for (int i = 0; i < kRows; ++i) {
    if (!ins->bind(1, i % 100) || !ins->bind(2, i / 100) || ins->run() < 0) return false;
  }
  return e.exec("COMMIT");
}

template <class E>
bool fill_big(E& e) {
  if (!e.exec("CREATE TABLE big(a INTEGER PRIMARY KEY, b INTEGER, c TEXT); BEGIN")) return false;
  auto ins = e.prepare("INSERT INTO big VALUES (?1, ?2, 'a row of the big table')");
  if (!ins) return false;
  for (int i = 1; i <= kBigRows; ++i) {
    if (!ins->bind(1, i) || !ins->bind(2, (static_cast<std::int64_t>(i) * 7919) % kBigRows) ||
        ins->run() < 0)
      return false;
  }
  return e.exec("COMMIT");
}

// The writing workloads; false when the engine cannot run them.
template <class E>
bool run_write_workload(E& e, const std::string& workload, std::int64_t& k) {
  if (workload == "create_index_1m") {
    return e.exec("CREATE INDEX big_b ON big(b)") && e.exec("DROP INDEX big_b");
  }
  if (!e.exec("BEGIN")) return false;
  if (workload == "replace_composite") {
    auto st = e.prepare("INSERT OR REPLACE INTO kv VALUES (?1, ?2, 'replaced')");
    if (!st) return false;
    for (int i = 0; i < 1000; ++i, ++k) {
      // Every other key is new: k / 100 runs past the filled range.
      const std::int64_t key = (k * 104729) % (2 * kRows);
      if (!st->bind(1, key % 100) || !st->bind(2, key / 100) || st->run() < 0) return false;
    }
  } else if (workload == "update_by_index") {
    auto st = e.prepare("UPDATE t SET c = 'updated text' WHERE b = ?1");
    if (!st) return false;
    for (int i = 0; i < 1000; ++i, ++k) {
      if (!st->bind(1, (k * 104729) % kRows) || st->run() < 0) return false;
    }
  } else {
    auto del = e.prepare("DELETE FROM t WHERE b = ?1");
    auto put = e.prepare("INSERT INTO t(b, c) VALUES (?1, 'some text of a row')");
    if (!del || !put) return false;
    for (int i = 0; i < 1000; ++i, ++k) {
      const std::int64_t b = (k * 104729) % kRows;
      if (!del->bind(1, b) || del->run() < 0 || !put->bind(1, b) || put->run() < 0) return false;
    }
  }
  return e.exec("COMMIT");
}

template <class E>
void run_workload(benchmark::State& state, const std::string& workload, bool stock) {
  auto owner = std::make_unique<E>(bench_path(workload + (stock ? "_stock.db" : "_ours.db")));
  E& e = *owner;
  const bool bulk = workload == "bulk_insert";
  const bool writes = workload == "replace_composite" || workload == "update_by_index" ||
                      workload == "delete_by_index" || workload == "create_index_1m";
  const bool setup_ok = workload == "replace_composite"        ? fill_composite(e)
                        : workload == "create_index_1m"        ? fill_big(e)
                        : bulk || workload == "one_row_select" ? true
                                                               : fill(e);
  if (!setup_ok) {
    state.SkipWithError("the engine cannot run the set-up yet");
    return;
  }
  const std::string path = e.path;
  // Each open is a real one: no handle of this process keeps the file open.
  if (workload == "open_first_query") owner.reset();
  std::int64_t k = 1;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (writes) {
      if (!run_write_workload(e, workload, k)) {
        return state.SkipWithError("the engine cannot run the workload yet");
      }
    } else if (workload == "open_first_query") {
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
    } else if (workload == "trigger_fk_insert") {
      // An insert loop into a child table with one foreign key and one
      // AFTER INSERT trigger; both sides must end with one log row a row.
      state.PauseTiming();
      E fresh(
          bench_path(std::string("trig") + (stock ? "_s" : "_o") + std::to_string(k++) + ".db"));
      bool ok = fresh.exec(
          "PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT); "
          "CREATE TABLE t(a INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id), c TEXT); "
          "CREATE TABLE log(a INTEGER, pid INTEGER); "
          "CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN "
          "INSERT INTO log VALUES (NEW.a, NEW.pid); END; BEGIN");
      auto par = fresh.prepare("INSERT INTO p VALUES (?1, 'parent')");
      for (int i = 1; ok && par && i <= 100; ++i) ok = par->bind(1, i) && par->run() >= 0;
      ok = ok && par && fresh.exec("COMMIT; BEGIN");
      auto ins = fresh.prepare("INSERT INTO t VALUES (?1, ?2, 'some text of a row')");
      state.ResumeTiming();
      if (!ok || !ins) return state.SkipWithError("the engine cannot run the workload yet");
      for (int i = 1; i <= kTriggerRows; ++i) {
        if (!ins->bind(1, i) || !ins->bind(2, i % 100 + 1) || ins->run() < 0) {
          return state.SkipWithError("the engine cannot run the workload yet");
        }
      }
      if (!fresh.exec("COMMIT"))
        return state.SkipWithError("the engine cannot run the workload yet");
      state.PauseTiming();
      auto n = fresh.prepare(("SELECT 1 FROM (SELECT count(*) AS n FROM log) WHERE n = " +
                              std::to_string(kTriggerRows))
                                 .c_str());
      const bool counted = n && n->run() == 1;
      state.ResumeTiming();
      if (!counted) return state.SkipWithError("the log was not read back");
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

// One store-shaped write: the grain, its triple and head rows, five text
// postings and the operation-log row, in one transaction.
template <class E>
bool store_batch(E& e, std::int64_t seq) {
  if (!e.exec("BEGIN")) return false;
  auto grain = e.prepare(
      "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,text,blob) "
      "VALUES (?1,?2,1,0,?1,?3,?4,?5,?6,?7)");
  auto post = e.prepare("INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,1,1)");
  auto triple = e.prepare("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (1,?1,?2,?3,?4,1)");
  auto head = e.prepare("INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (1,?1,?2,?3,?4,?3)");
  auto op = e.prepare("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?1,1,?2,1)");
  if (!grain || !post || !triple || !head || !op) return false;
  const std::string hash = "h" + std::to_string(seq * 2654435761u);
  if (!grain->bind(1, seq) || !grain->bind_text(2, hash) || !grain->bind(3, seq % 97) ||
      !grain->bind(4, seq % 13) || !grain->bind(5, seq % 101) ||
      !grain->bind_text(6, "alice likes green tea in the morning") ||
      !grain->bind_text(7, std::string(200, 'b')) || grain->run() < 0) {
    return false;
  }
  for (int t = 0; t < 5; ++t) {
    if (!post->bind(1, (seq + t) % 1000) || !post->bind(2, seq) || post->run() < 0) return false;
  }
  if (!triple->bind(1, seq % 97) || !triple->bind(2, seq % 13) || !triple->bind(3, seq % 101) ||
      !triple->bind(4, seq) || triple->run() < 0) {
    return false;
  }
  if (!head->bind(1, seq % 97) || !head->bind(2, seq % 13) || !head->bind(3, seq) ||
      !head->bind_text(4, hash) || head->run() < 0) {
    return false;
  }
  if (!op->bind(1, seq) || !op->bind_text(2, hash) || op->run() < 0) return false;
  return e.exec("COMMIT");
}

const char* kStoreSchema =
    "CREATE TABLE grains(seq INTEGER PRIMARY KEY, hash BLOB, ns INTEGER, gtype INTEGER, "
    "created_at INTEGER, s INTEGER, p INTEGER, o INTEGER, vf INTEGER, vt INTEGER, svf INTEGER, "
    "svt INTEGER, superseded_by BLOB, supersedes BLOB, text TEXT, blob BLOB NOT NULL);"
    "CREATE UNIQUE INDEX idx_grains_hash ON grains(hash);"
    "CREATE INDEX idx_grains_ns_s ON grains(ns, s, p);"
    "CREATE TABLE fts_post(term INTEGER, seq INTEGER, ns INTEGER, tf INTEGER);"
    "CREATE INDEX idx_fts_post ON fts_post(term, ns);"
    "CREATE INDEX idx_fts_post_seq ON fts_post(seq);"
    "CREATE TABLE triples(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, cur INTEGER);"
    "CREATE INDEX idx_spo ON triples(ns,s,p,o,seq);"
    "CREATE INDEX idx_pos ON triples(ns,p,o,s,seq);"
    "CREATE TABLE heads(ns INTEGER, s INTEGER, p INTEGER, seq INTEGER, hash BLOB, "
    "created_at INTEGER, PRIMARY KEY(ns,s,p,seq));"
    "CREATE TABLE oplog(op_seq INTEGER PRIMARY KEY, hlc INTEGER, op INTEGER, hash BLOB, ns "
    "INTEGER);";

template <class E>
void run_store_batch(benchmark::State& state, bool stock) {
  E e(bench_path(std::string("store_batch") + (stock ? "_stock.db" : "_ours.db")));
  if (!e.exec(kStoreSchema)) return state.SkipWithError("the engine cannot run the set-up yet");
  std::int64_t seq = 1;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!store_batch(e, seq++))
      return state.SkipWithError("the engine cannot run the workload yet");
  }
  const double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  if (stock) {
    stock_times()["store_batch"] = per;
  } else if (stock_times()["store_batch"] > 0) {
    state.counters["ratio"] = per / stock_times()["store_batch"];
  }
}

// A file of about 100 MB: 400k rows of 200 bytes with an index, built once
// by the stock library in rollback-journal mode so that every page is in
// the main file.
const std::string& check_file() {
  static const std::string path = [] {
    const std::string p = bench_path("integrity_100mb.db");
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"
                 "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INTEGER);"
                 "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400000)"
                 " INSERT INTO t SELECT x, printf('%0200d', x), x % 1000 FROM n;"
                 "CREATE INDEX t_c ON t(c);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

template <class E>
void run_integrity(benchmark::State& state, bool stock) {
  E e(check_file());
  auto st = e.prepare("PRAGMA integrity_check");
  if (!st) return state.SkipWithError("the engine cannot run the workload yet");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (st->run() != 1) return state.SkipWithError("the check did not answer one row");
  }
  const double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  if (stock) {
    stock_times()["integrity_check"] = per;
  } else if (stock_times()["integrity_check"] > 0) {
    state.counters["ratio"] = per / stock_times()["integrity_check"];
  }
}

void register_all() {
  for (const char* w : {"one_row_select", "bulk_insert", "rowid_lookup", "index_lookup",
                        "full_scan", "replace_composite", "update_by_index", "delete_by_index",
                        "create_index_1m", "open_first_query", "sorter_spill", "date_functions",
                        "printf_functions", "trigger_fk_insert"}) {
    const std::string name = w;
    auto* stock = benchmark::RegisterBenchmark(
        ("sql/" + name + "/stock").c_str(),
        [name](benchmark::State& s) { run_workload<Stock>(s, name, true); });
    auto* ours = benchmark::RegisterBenchmark(
        ("sql/" + name + "/ours").c_str(),
        [name](benchmark::State& s) { run_workload<Ours>(s, name, false); });
    if (name == "bulk_insert" || name == "create_index_1m" || name == "trigger_fk_insert") {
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

void register_store_and_check() {
  benchmark::RegisterBenchmark("sql/store_batch/stock", [](benchmark::State& s) {
    run_store_batch<Stock>(s, true);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("sql/store_batch/ours", [](benchmark::State& s) {
    run_store_batch<Ours>(s, false);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("sql/integrity_check_100mb/stock",
                               [](benchmark::State& s) { run_integrity<Stock>(s, true); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("sql/integrity_check_100mb/ours",
                               [](benchmark::State& s) { run_integrity<Ours>(s, false); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

const bool registered = (register_all(), register_store_and_check(), true);

}  // namespace

BENCHMARK_MAIN();
