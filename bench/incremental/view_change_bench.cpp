// One base-row change under a materialized view, at 10k, 100k and 1M base
// rows: an UPDATE of one row found by its key, inside a transaction of 200
// such changes (so the time is the change's own, not a commit's sync). The
// view filters and projects the table (a third of its rows). "kept" is the view kept by its
// circuit (the change recorded, merged into the view at commit);
// "whole" is the same rows under an ORDER BY, a shape recomputed whole on
// every write, as every view was before; "bare" is the same change with no
// view, the floor the kept path stands on. Time per change; the kept path
// should stay flat as the table grows, the whole path grow with it. After
// the run the view's rows are checked against its SELECT. "grouped" is a
// GROUP BY view with count, sum, min and max kept by its circuit, and
// "grouped_whole" the same under an ORDER BY, recomputed whole; the first
// change after the view is made rebuilds its state and is not timed.
// "joined" is a join of the table with a second table of 10 rows by an
// equality, kept by its circuit, and "joined_whole" the same
// under an ORDER BY, recomputed whole.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"

namespace {

namespace fs = std::filesystem;
using namespace qorda_sdk::rsapi;
using qorda_core::types::Value;

constexpr int kChangesPerTxn = 200;

std::string bench_path(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("incremental_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path p = dir / name;
  fs::remove(p);
  fs::remove(p.string() + "-wal");
  return p.string();
}

struct Db {
  std::shared_ptr<QordaDatabase> db;
  std::shared_ptr<QordaConnection> conn;
  explicit Db(const std::string& path) {
    QordaDatabaseConfig c;
    c.path = path;
    c.experimental_features = "views";
    db = QordaDatabase::create(std::move(c));
    if (!db->open().ok()) return;
    auto cn = db->connect();
    if (cn.ok()) conn = cn.value();
  }
  ~Db() {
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
  std::unique_ptr<QordaStatement> prepare(const std::string& sql) {
    auto p = conn->prepare_single(sql);
    if (!p.ok()) return nullptr;
    return std::move(p).value();
  }
  // The integer the one-row `sql` gives; none on failure or another value.
  std::optional<std::int64_t> integer(const std::string& sql) {
    auto st = prepare(sql);
    if (!st) return std::nullopt;
    auto s = st->step();
    if (!s.ok() || s.value() != StepStatus::Row) return std::nullopt;
    auto v = st->row_value(0);
    if (!v.ok()) return std::nullopt;
    return v.value().as_integer();
  }
};

bool fill(Db& d, std::int64_t rows) {
  // A page cache that holds the table and the view's state: the figure is
  // the work of the change, not the re-reading of pages a smaller cache let
  // go (which grows with the table for the bare UPDATE as much).
  if (!d.exec("PRAGMA synchronous=OFF; PRAGMA cache_size=-524288; CREATE TABLE t(id INTEGER "
              "PRIMARY KEY, g INT, x INT, s TEXT); BEGIN"))
    return false;
  auto ins = d.prepare("INSERT INTO t VALUES (?1, ?1 % 10, ?1 * 7 % 1000, 'row text')");
  if (!ins) return false;
  for (std::int64_t i = 1; i <= rows; ++i) {
    if (!ins->bind_positional(1, Value::integer(i)).ok() || !ins->execute().ok() ||
        !ins->reset().ok())
      return false;
  }
  if (!d.exec("COMMIT")) return false;
  // The table the joined view meets each row of t in, by g.
  std::string dims = "CREATE TABLE d(k INT, name TEXT); INSERT INTO d VALUES ";
  for (int i = 0; i < 10; ++i) {
    dims += (i ? ", (" : "(") + std::to_string(i) + ", 'name " + std::to_string(i) + "')";
  }
  return d.exec(dims);
}

enum class Shape { Bare, Kept, Whole, Grouped, GroupedWhole, Joined, JoinedWhole };

void view_change(benchmark::State& state, Shape shape) {
  const bool whole =
      shape == Shape::Whole || shape == Shape::GroupedWhole || shape == Shape::JoinedWhole;
  const bool grouped = shape == Shape::Grouped || shape == Shape::GroupedWhole;
  const bool joined = shape == Shape::Joined || shape == Shape::JoinedWhole;
  const std::int64_t rows = state.range(0);
  Db d(bench_path(std::to_string(static_cast<int>(shape)) + "_" + std::to_string(rows) + ".db"));
  const std::string select =
      grouped  ? "SELECT g AS id, count(*) AS dx, sum(x) + min(x) * 1000 + max(x) AS total FROM "
                 "t GROUP BY g"
      : joined ? "SELECT t.id AS id, t.x * 2 AS dx, d.name AS s FROM t JOIN d ON d.k = t.g"
               : "SELECT id, x * 2 AS dx, s FROM t WHERE x > 666";
  const std::string view = shape == Shape::Bare ? "CREATE TABLE v(id, dx, s)"
                                                : "CREATE MATERIALIZED VIEW v AS " + select +
                                                      (whole ? " ORDER BY id" : "");
  if (!fill(d, rows) || !d.exec(view)) {
    state.SkipWithError("setup failed");
    return;
  }
  // The kept shapes are kept by their circuits (their schema row names
  // the state table); the ORDER BY shapes are recomputed whole.
  if (shape != Shape::Bare) {
    const auto by_circuit = d.integer(
        "SELECT tbl_name = '__qorda_internal_dbsp_state_v1_v' FROM sqlite_schema WHERE name = 'v'");
    if (!by_circuit || (*by_circuit == 1) == whole) {
      state.SkipWithError("the view is not kept the way the shape says");
      return;
    }
  }
  auto upd = d.prepare("UPDATE t SET x = x + 1 WHERE id = ?1");
  if (!upd) {
    state.SkipWithError("prepare failed");
    return;
  }
  // The first change builds the state of a view kept per group or join.
  if ((grouped || joined) && !d.exec("UPDATE t SET x = x + 1 WHERE id = 1")) {
    state.SkipWithError("first change failed");
    return;
  }
  std::int64_t k = 1;
  const int per_txn = whole ? 1 : kChangesPerTxn;
  for (auto _ : state) {
    if (!d.exec("BEGIN")) state.SkipWithError("begin failed");
    for (int i = 0; i < per_txn; ++i) {
      k = (k * 48271) % rows + 1;
      if (!upd->bind_positional(1, Value::integer(k)).ok() || !upd->execute().ok() ||
          !upd->reset().ok()) {
        state.SkipWithError("update failed");
        break;
      }
    }
    if (!d.exec("COMMIT")) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * per_txn);
  // Seconds of wall time per change (printed with an SI prefix).
  state.counters["per_change"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_txn),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  const std::string sums = "SELECT count(*) * 1000003 + sum(id * dx) + sum(" +
                           std::string(grouped ? "total" : "length(s)") + ") FROM ";
  const auto got = d.integer(sums + "v");
  if (shape != Shape::Bare && (!got || got != d.integer(sums + "(" + select + ")"))) {
    state.SkipWithError("the view's rows differ from its SELECT");
  }
}

void BM_bare(benchmark::State& state) { view_change(state, Shape::Bare); }
void BM_kept(benchmark::State& state) { view_change(state, Shape::Kept); }
void BM_whole(benchmark::State& state) { view_change(state, Shape::Whole); }
void BM_grouped(benchmark::State& state) { view_change(state, Shape::Grouped); }
void BM_grouped_whole(benchmark::State& state) { view_change(state, Shape::GroupedWhole); }
void BM_joined(benchmark::State& state) { view_change(state, Shape::Joined); }
void BM_joined_whole(benchmark::State& state) { view_change(state, Shape::JoinedWhole); }

BENCHMARK(BM_bare)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kept)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whole)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(5)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_grouped)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grouped_whole)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_joined)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_joined_whole)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
