// Query shapes the optimizer and the loop emitters decide, on the stock
// SQLite library and on ours in one run, each on its own file with
// 4096-byte pages, WAL and synchronous FULL: index range scans, a
// three-table join, GROUP BY, ORDER BY ... LIMIT over N rows, and an
// equality join of two N-row tables that no index serves. Each shape
// runs at N and 2N rows; the "growth" counter is the time at 2N over the
// time at N (about 2 for a linear plan, about 1 for a seek). On our side
// "allocs_per_step" counts heap allocations per executed instruction
// during the timed runs (the hot path should allocate nothing).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/alloc_count.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"
#include "engine/core/io/unix.h"

namespace {

namespace fs = std::filesystem;
using qorda_core::types::Value;

std::string bench_path(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("sql_opt_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path p = dir / name;
  fs::remove(p);
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
  return p.string();
}

struct Stock {
  sqlite3* db = nullptr;
  explicit Stock(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    exec("PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  }
  ~Stock() { sqlite3_close(db); }
  bool exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
    bool bind(int i, std::int64_t v) { return sqlite3_bind_int64(st, i, v) == SQLITE_OK; }
    int run() {
      int n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) ++n;
      sqlite3_reset(st);
      return n;
    }
    std::uint64_t steps() const { return 0; }
  };
  std::unique_ptr<Stmt> prepare(const char* sql) {
    auto s = std::make_unique<Stmt>();
    if (sqlite3_prepare_v2(db, sql, -1, &s->st, nullptr) != SQLITE_OK) return nullptr;
    return s;
  }
};

struct Ours {
  std::shared_ptr<qorda_core::Database> db;
  std::shared_ptr<qorda_core::Connection> conn;
  explicit Ours(const std::string& path) {
    auto io = std::make_shared<qorda_core::io::UnixIO>();
    qorda_core::DatabaseOpenFlags flags;
    flags.bits = qorda_core::DatabaseOpenFlags::CREATE;
    auto d = qorda_core::Database::open_file(io, path, flags);
    if (!d.ok()) return;
    db = d.value();
    auto c = db->connect();
    if (c.ok()) conn = c.value();
  }
  bool exec(const char* sql) {
    if (!conn) return false;
    std::string_view rest = sql;
    while (!rest.empty()) {
      auto st = conn->prepare(rest);
      if (!st.ok()) return rest.find_first_not_of(" \n;") == std::string_view::npos;
      if (!st.value()->run_collect_rows().ok()) return false;
      rest.remove_prefix(st.value()->consumed_len());
    }
    return true;
  }
  struct Stmt {
    std::unique_ptr<qorda_core::Statement> st;
    bool bind(int i, std::int64_t v) {
      return st->bind_at(static_cast<std::size_t>(i), Value::integer(v)).ok();
    }
    int run() {
      auto rows = st->run_collect_rows();
      (void)st->reset();
      return rows.ok() ? static_cast<int>(rows.value().size()) : -1;
    }
    std::uint64_t steps() const { return st->vm_steps(); }
  };
  std::unique_ptr<Stmt> prepare(const char* sql) {
    if (!conn) return nullptr;
    auto p = conn->prepare(sql);
    if (!p.ok()) return nullptr;
    auto s = std::make_unique<Stmt>();
    s->st = std::move(p).value();
    return s;
  }
};

// p, q: n rows each, joined on k (every key on two rows of q, half of the
// keys of p) with no index on either side.
template <class E>
bool fill_pair(E& e, int n) {
  if (!e.exec("CREATE TABLE p(k INTEGER, v INTEGER); CREATE TABLE q(k INTEGER, w INTEGER); BEGIN"))
    return false;
  auto ip = e.prepare("INSERT INTO p VALUES (?1, ?2)");
  auto iq = e.prepare("INSERT INTO q VALUES (?1, ?2)");
  if (!ip || !iq) return false;
  for (int i = 1; i <= n; ++i) {
    const std::int64_t scrambled = (static_cast<std::int64_t>(i) * 7919) % n;
    if (!ip->bind(1, scrambled) || !ip->bind(2, i) || ip->run() < 0) return false;
    if (!iq->bind(1, scrambled / 2) || !iq->bind(2, i) || iq->run() < 0) return false;
  }
  return e.exec("COMMIT");
}

// t: n rows with an index on b; u, m, g: a three-table join of n/10 users,
// n memberships (indexed by user) and 100 groups.
template <class E>
bool fill(E& e, int n) {
  if (!e.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT); CREATE INDEX t_b ON t(b);"
              "CREATE TABLE u(id INTEGER PRIMARY KEY, name TEXT);"
              "CREATE TABLE m(u_id INTEGER, g_id INTEGER); CREATE INDEX m_u ON m(u_id);"
              "CREATE TABLE g(id INTEGER PRIMARY KEY, title TEXT); BEGIN"))
    return false;
  auto ins = e.prepare("INSERT INTO t VALUES (?1, ?2, 'some text of a row')");
  auto user = e.prepare("INSERT INTO u VALUES (?1, 'user')");
  auto member = e.prepare("INSERT INTO m VALUES (?1, ?2)");
  auto group = e.prepare("INSERT INTO g VALUES (?1, 'group')");
  if (!ins || !user || !member || !group) return false;
  for (int i = 1; i <= n; ++i) {
    if (!ins->bind(1, i) || !ins->bind(2, (static_cast<std::int64_t>(i) * 7919) % n) ||
        ins->run() < 0)
      return false;
    if (!member->bind(1, 1 + i % (n / 10)) || !member->bind(2, 1 + i % 100) || member->run() < 0)
      return false;
  }
  for (int i = 1; i <= n / 10; ++i) {
    if (!user->bind(1, i) || user->run() < 0) return false;
  }
  for (int i = 1; i <= 100; ++i) {
    if (!group->bind(1, i) || group->run() < 0) return false;
  }
  return e.exec("COMMIT");
}

struct Shape {
  const char* name;
  const char* sql;
  int repeat;         // executions per iteration
  bool bound;         // takes ?1, a start value below n
  bool pair = false;  // reads p and q (fill_pair) instead of the other tables
};

const Shape kShapes[] = {
    {"index_range", "SELECT sum(a) FROM t WHERE b BETWEEN ?1 AND ?1 + 99", 100, true},
    {"join3",
     "SELECT count(*) FROM u JOIN m ON m.u_id = u.id JOIN g ON g.id = m.g_id "
     "WHERE u.id BETWEEN ?1 AND ?1 + 9",
     100, true},
    {"group_by", "SELECT b % 100, count(*) FROM t GROUP BY b % 100", 1, false},
    {"order_by_limit", "SELECT a, b FROM t ORDER BY b DESC LIMIT 10", 1, false},
    {"equi_join_no_index", "SELECT count(*), sum(v), sum(w) FROM p JOIN q ON q.k = p.k", 1, false,
     true},
};

// Seconds per iteration by "shape/rows/engine".
std::map<std::string, double>& times() {
  static std::map<std::string, double> t;
  return t;
}

template <class E>
void run_shape(benchmark::State& state, const Shape& shape, int n, bool stock) {
  const std::string engine = stock ? "stock" : "ours";
  E e(bench_path(std::string(shape.name) + "_" + std::to_string(n) + "_" + engine + ".db"));
  if (!(shape.pair ? fill_pair(e, n) : fill(e, n)))
    return state.SkipWithError("the engine cannot run the set-up yet");
  auto st = e.prepare(shape.sql);
  if (!st) return state.SkipWithError("the engine cannot prepare the shape yet");
  std::int64_t k = 1;
  const std::uint64_t steps0 = st->steps();
  const std::uint64_t allocs0 = ombry::bench::allocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < shape.repeat; ++i) {
      if (shape.bound && !st->bind(1, (k++ * 104729) % (n / 10 - 10) + 1))
        return state.SkipWithError("bind failed");
      if (st->run() < 0) return state.SkipWithError("the engine cannot run the shape yet");
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per = state.iterations() ? secs / static_cast<double>(state.iterations()) : 0.0;
  const std::string key = std::string(shape.name) + "/" + engine;
  times()[key + "/" + std::to_string(n)] = per;
  if (auto half = times().find(key + "/" + std::to_string(n / 2));
      half != times().end() && half->second > 0) {
    state.counters["growth"] = per / half->second;
  }
  if (!stock) {
    if (auto s = times().find(std::string(shape.name) + "/stock/" + std::to_string(n));
        s != times().end() && s->second > 0) {
      state.counters["ratio"] = per / s->second;
    }
    const std::uint64_t steps = st->steps() - steps0;
    if (steps > 0) {
      state.counters["allocs_per_step"] =
          static_cast<double>(ombry::bench::allocations() - allocs0) / static_cast<double>(steps);
    }
  }
}

void register_all() {
  const int base =
      std::getenv("OMBRY_BENCH_ROWS") ? std::atoi(std::getenv("OMBRY_BENCH_ROWS")) : 500000;
  for (const Shape& shape : kShapes) {
    for (int n : {base, 2 * base}) {
      const std::string name = std::string("sql_opt/") + shape.name + "/" + std::to_string(n);
      benchmark::RegisterBenchmark((name + "/stock").c_str(), [&shape, n](benchmark::State& s) {
        run_shape<Stock>(s, shape, n, true);
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((name + "/ours").c_str(), [&shape, n](benchmark::State& s) {
        run_shape<Ours>(s, shape, n, false);
      })->Unit(benchmark::kMillisecond);
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
