// The JSON functions beside the stock library on the same statements over
// the same data: json_extract over 100k rows, json_each over wide arrays
// and json_group_array over 100k rows. Each iteration runs the statement on
// both engines, sides alternating which goes first; both answers (one row,
// one column, compared as text) must agree or the benchmark stops. The
// counters give our time over the stock time: the median ratio of the
// iterations and its spread (lowest and highest), by wall time (ratio) and
// by the thread's processor time (cpu_ratio).
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"

namespace {

namespace fs = std::filesystem;
using namespace qorda_sdk::rsapi;
using qorda_core::types::Value;

constexpr int kRows = 100000;
constexpr int kWideRows = 100;
constexpr int kWideLen = 1000;

std::string bench_path(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("json_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path p = dir / name;
  fs::remove(p);
  fs::remove(p.string() + "-journal");
  return p.string();
}

std::string doc_of(int i) {
  return "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i) +
         "\",\"tags\":[\"a\",\"b\",\"c\"],\"score\":" + std::to_string(i % 1000) +
         ".5,\"nested\":{\"x\":" + std::to_string(i % 7) + "}}";
}

std::string wide_of(int r) {
  std::string s = "[";
  for (int i = 0; i < kWideLen; ++i) {
    if (i) s += ",";
    s += std::to_string(r * kWideLen + i);
  }
  return s + "]";
}

struct Stock {
  sqlite3* db = nullptr;
  explicit Stock(const std::string& p) { sqlite3_open(p.c_str(), &db); }
  ~Stock() { sqlite3_close(db); }
  bool exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool insert(const std::string& table, int id, const std::string& doc) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "INSERT INTO " + table + " VALUES (?1, ?2)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }
  // The first column of the one row, as text; "error" when it fails.
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
    std::string out = "none";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }
};

struct Ours {
  std::shared_ptr<QordaDatabase> db;
  std::shared_ptr<QordaConnection> conn;
  explicit Ours(const std::string& p) {
    QordaDatabaseConfig c;
    c.path = p;
    db = QordaDatabase::create(std::move(c));
    if (!db->open().ok()) return;
    auto cn = db->connect();
    if (cn.ok()) conn = cn.value();
  }
  ~Ours() {
    if (conn) (void)conn->close();
  }
  bool exec(const std::string& sql) {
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
  bool insert(const std::string& table, int id, const std::string& doc) {
    auto p = conn->prepare_single("INSERT INTO " + table + " VALUES (?1, ?2)");
    if (!p.ok()) return false;
    auto& st = p.value();
    if (!st->bind_positional(1, Value::integer(id)).ok() ||
        !st->bind_positional(2, Value::text(doc)).ok()) {
      return false;
    }
    auto s = st->step();
    return s.ok();
  }
  std::string one(const std::string& sql) {
    if (!conn) return "error";
    auto p = conn->prepare_single(sql);
    if (!p.ok()) return "error";
    auto& st = p.value();
    auto s = st->step();
    if (!s.ok()) return "error";
    if (s.value() == StepStatus::Done) return "none";
    auto v = st->row_value(0);
    if (!v.ok()) return "error";
    return v.value().is_null() ? "NULL" : v.value().display();
  }
};

template <class E>
bool fill(E& e) {
  if (!e.exec("CREATE TABLE d(id INTEGER PRIMARY KEY, doc TEXT); "
              "CREATE TABLE w(id INTEGER PRIMARY KEY, doc TEXT); BEGIN")) {
    return false;
  }
  for (int i = 1; i <= kRows; ++i) {
    if (!e.insert("d", i, doc_of(i))) return false;
  }
  for (int r = 1; r <= kWideRows; ++r) {
    if (!e.insert("w", r, wide_of(r))) return false;
  }
  return e.exec("COMMIT");
}

const char* statement(const std::string& workload) {
  if (workload == "json_extract_100k") {
    return "SELECT sum(json_extract(doc, '$.id')) + sum(json_extract(doc, '$.nested.x')) + "
           "count(json_extract(doc, '$.tags[1]')) FROM d";
  }
  if (workload == "json_each_wide") {
    return "SELECT sum(j.value) FROM w, json_each(w.doc) AS j";
  }
  return "SELECT length(json_group_array(json_extract(doc, '$.name'))) FROM d";
}

// Wall time, and the calling thread's processor time: on a loaded machine
// the second leaves out the time a side spent waiting for a core.
struct Times {
  double wall = 0;
  double cpu = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
Times timed(F&& f) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_seconds();
  f();
  Times t;
  t.cpu = thread_cpu_seconds() - c0;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return t;
}

void run(benchmark::State& state, const std::string& workload) {
  Stock stock(bench_path(workload + "_stock.db"));
  Ours ours(bench_path(workload + "_ours.db"));
  if (!fill(stock) || !fill(ours)) {
    state.SkipWithError("the engine cannot run the set-up");
    return;
  }
  const std::string sql = statement(workload);
  std::vector<double> ratios;
  std::vector<double> cpu_ratios;
  double stock_total = 0;
  double ours_total = 0;
  bool stock_first = true;
  for (auto _ : state) {
    std::string a;
    std::string b;
    Times ts;
    Times to;
    if (stock_first) {
      ts = timed([&] { a = stock.one(sql); });
      to = timed([&] { b = ours.one(sql); });
    } else {
      to = timed([&] { b = ours.one(sql); });
      ts = timed([&] { a = stock.one(sql); });
    }
    stock_first = !stock_first;
    if (a != b || a == "error") {
      state.SkipWithError(("answers differ: stock " + a + ", ours " + b).c_str());
      return;
    }
    stock_total += ts.wall;
    ours_total += to.wall;
    if (ts.wall > 0) ratios.push_back(to.wall / ts.wall);
    if (ts.cpu > 0) cpu_ratios.push_back(to.cpu / ts.cpu);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const auto n = static_cast<double>(state.iterations());
  state.counters["stock_ms"] = stock_total / n * 1e3;
  state.counters["ours_ms"] = ours_total / n * 1e3;
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["ratio_lo"] = ratios.front();
  state.counters["ratio_hi"] = ratios.back();
  if (!cpu_ratios.empty()) {
    std::sort(cpu_ratios.begin(), cpu_ratios.end());
    state.counters["cpu_ratio"] = cpu_ratios[cpu_ratios.size() / 2];
    state.counters["cpu_ratio_lo"] = cpu_ratios.front();
    state.counters["cpu_ratio_hi"] = cpu_ratios.back();
  }
}

void BM_json_extract_100k(benchmark::State& s) { run(s, "json_extract_100k"); }
void BM_json_each_wide(benchmark::State& s) { run(s, "json_each_wide"); }
void BM_json_group_array_100k(benchmark::State& s) { run(s, "json_group_array_100k"); }

BENCHMARK(BM_json_extract_100k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_json_each_wide)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_json_group_array_100k)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
