// B-tree cursor workloads beside the stock SQLite library, paired so the
// ratio means something: our cursor runs over the real pager and log on a
// file, the library on a file of the same page size and cache, both inside a
// transaction; each pair works on the same number of rows with the same
// record bytes (table rows (a INTEGER, b TEXT of 60 bytes) keyed by rowid,
// index entries (x, y, rowid)). The library pays for its statement machinery
// on every row; `SELECT ?` is printed beside as the floor of that cost.
// Inserts time a whole fill of N rows and report the cost per row, for N
// doubling from 50k to 400k (it should grow with the tree's depth only).
// Our seeks and steps report their heap allocations (there should be none).
// The summary gives each pair twice: by wall time and by the thread's CPU
// time, the steadier figure on a loaded machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/engine_db.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/types/record.h"

namespace {

using namespace qorda_core;
using namespace qorda_core::storage;
using namespace qorda_core::storage::btree;
using ombry::bench::OurDb;
using ombry::bench::StockDb;
using types::ImmutableRecord;
using types::SeekKey;
using types::SeekOp;
using types::ValueRef;

constexpr std::size_t kCachePages = 2000;
constexpr std::int64_t kTreeRows = 100000;
// For the scan that reads its pages again on every pass.
constexpr std::size_t kSmallCachePages = 100;

std::string db_path(const char* name) {
  return (ombry::bench::bench_dir("btree_bench") / name).string();
}

const std::string& text60() {
  static const std::string t(60, 'r');
  return t;
}

ImmutableRecord row(std::int64_t a) {
  return ImmutableRecord::from_values({ValueRef::integer(a), ValueRef::text(text60())}).value();
}

// Nanoseconds per operation of every run, for the summary: "ours <key>",
// "stock <key>"; wall time, and the thread's CPU time beside it (on a shared,
// loaded machine the wall time mostly says how often the thread waited for
// a core).
std::map<std::string, double> g_ns;
std::map<std::string, double> g_cpu_ns;

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

class Stopwatch {
 public:
  void start() {
    t0_ = std::chrono::steady_clock::now();
    cpu0_ = thread_cpu_ns();
  }
  void stop() {
    total_ +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_).count();
    cpu_total_ += thread_cpu_ns() - cpu0_;
  }
  double total_ns() const { return total_; }
  double cpu_total_ns() const { return cpu_total_; }

 private:
  std::chrono::steady_clock::time_point t0_;
  double cpu0_ = 0;
  double total_ = 0;
  double cpu_total_ = 0;
};

// `ops`: the operations the stopwatch timed.
void record_result(benchmark::State& state, const std::string& key, const Stopwatch& sw,
                   double ops) {
  if (ops <= 0) ops = 1;
  state.counters["ns/op"] = sw.total_ns() / ops;
  state.counters["cpu ns/op"] = sw.cpu_total_ns() / ops;
  g_ns[key] = sw.total_ns() / ops;
  g_cpu_ns[key] = sw.cpu_total_ns() / ops;
}

// The size of a database's log just before its commit: how much the spills
// of the fill wrote into it.
double log_megabytes(const char* name) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(db_path(name) + "-wal", ec);
  return ec ? 0.0 : static_cast<double>(bytes) / 1e6;
}

// Rowids 0..n-1 in a fixed random order.
std::vector<std::int64_t> shuffled_ids(std::int64_t n) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(1));
  return ids;
}

// ---------------------------------------------------------------------------
// Our side.

struct OurTable {
  OurDb db;
  std::uint32_t root;
  std::unique_ptr<BTreeCursor> cursor;

  explicit OurTable(const char* name) : db(db_path(name), kCachePages) {
    db.begin_write();
    root = db.create_table();
    cursor = BTreeCursor::create(db.port, root).value();
  }
  void insert(std::int64_t id, const ImmutableRecord& rec, bool append) {
    if (append) {
      db.run([&] { return cursor->seek_end(); });
    } else {
      db.run([&] { return cursor->seek(SeekKey::table_rowid(id), SeekOp::ge(true)); });
    }
    db.run([&] { return cursor->insert(BTreeKey::table_rowid(id, &rec)); });
  }
  // Rows with rowids 0, 2, 4, ... committed, then a read transaction.
  void fill_even_and_commit(std::int64_t rows) {
    for (std::int64_t i = 0; i < rows; ++i) {
      ImmutableRecord rec = row(i * 2);
      insert(i * 2, rec, true);
    }
    db.commit();
    if (!db.pager->begin_read_tx().ok()) OurDb::fail("begin_read_tx");
  }
};

// Index entries (i % 1000, i / 1000, i) for i below kTreeRows, committed,
// then a read transaction.
struct OurIndex {
  OurDb db;
  std::unique_ptr<BTreeCursor> cursor;

  OurIndex() : db(db_path("ours_index.db"), kCachePages) {
    db.begin_write();
    const std::uint32_t root = db.create_index();
    auto info = std::make_shared<types::IndexInfo>();
    info->key_info.resize(3);
    info->has_rowid = true;
    info->num_cols = 3;
    cursor = BTreeCursor::create_index(db.port, root, info).value();
    for (std::int64_t i = 0; i < kTreeRows; ++i) {
      auto key = ImmutableRecord::from_values({ValueRef::integer(i % 1000),
                                               ValueRef::integer(i / 1000), ValueRef::integer(i)})
                     .value();
      db.run([&] { return cursor->seek(SeekKey::index_key(key), SeekOp::ge(true)); });
      db.run([&] { return cursor->insert(BTreeKey::index_key(key)); });
    }
    db.commit();
    if (!db.pager->begin_read_tx().ok()) OurDb::fail("begin_read_tx");
  }
};

void BM_Ours_Append(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  Stopwatch sw;
  for (auto _ : state) {
    state.PauseTiming();
    {
      OurTable t("ours_append.db");
      state.ResumeTiming();
      sw.start();
      for (std::int64_t id = 0; id < rows; ++id) {
        ImmutableRecord rec = row(id);
        t.insert(id, rec, true);
      }
      sw.stop();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  record_result(state, "ours append/" + std::to_string(rows), sw,
                static_cast<double>(state.iterations() * rows));
}

void BM_Ours_RandomInsert(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const auto ids = shuffled_ids(rows);
  Stopwatch sw;
  double log_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      OurTable t("ours_random.db");
      state.ResumeTiming();
      sw.start();
      for (std::int64_t id : ids) {
        ImmutableRecord rec = row(id);
        t.insert(id, rec, false);
      }
      sw.stop();
      state.PauseTiming();
      log_mb = log_megabytes("ours_random.db");
    }
    state.ResumeTiming();
  }
  state.counters["log MB"] = log_mb;
  record_result(state, "ours random insert/" + std::to_string(rows), sw,
                static_cast<double>(state.iterations() * rows));
}

// The trees the seeks and the scan read are built once per process: the
// benchmark library calls each function several times while it settles the
// iteration count, and a rebuild each time would put the fill into every
// profile of a seek.
std::unique_ptr<OurTable> g_ours_tree;
std::unique_ptr<OurIndex> g_ours_index;

OurTable& ours_tree() {
  if (!g_ours_tree) {
    g_ours_tree = std::make_unique<OurTable>("ours_tree.db");
    g_ours_tree->fill_even_and_commit(kTreeRows);
  }
  return *g_ours_tree;
}

void BM_Ours_RowidSeek(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  OurTable& t = ours_tree();
  std::mt19937_64 rng(2);
  std::int64_t found = 0;
  Stopwatch sw;
  const ombry::bench::AllocScope allocs;
  sw.start();
  for (auto _ : state) {
    const std::int64_t id = static_cast<std::int64_t>(rng() % kTreeRows) * 2 + (hit ? 0 : 1);
    found += t.db.run([&] { return t.cursor->seek(SeekKey::table_rowid(id), SeekOp::ge(true)); }) ==
             types::SeekResult::Found;
  }
  sw.stop();
  allocs.report(state);
  benchmark::DoNotOptimize(found);
  record_result(state, std::string("ours rowid seek ") + (hit ? "hit" : "miss"), sw,
                static_cast<double>(state.iterations()));
}

void BM_Ours_FullScan(benchmark::State& state) {
  OurTable& t = ours_tree();
  // One scan first, so the record buffer is warm and the scan allocates nothing.
  t.db.run([&] { return t.cursor->rewind(); });
  t.db.run([&] { return t.cursor->record(); });
  std::uint64_t bytes = 0;
  std::int64_t steps = 0;
  Stopwatch sw;
  const ombry::bench::AllocScope allocs;
  sw.start();
  for (auto _ : state) {
    t.db.run([&] { return t.cursor->rewind(); });
    while (t.cursor->has_record()) {
      const ImmutableRecord* rec = t.db.run([&] { return t.cursor->record(); });
      bytes += rec->get_value(1).value().text_view().size();
      t.db.run([&] { return t.cursor->next(); });
      ++steps;
    }
  }
  sw.stop();
  benchmark::DoNotOptimize(bytes);
  state.counters["allocs/row"] =
      static_cast<double>(allocs.since()) / static_cast<double>(steps ? steps : 1);
  record_result(state, "ours full scan (per row)", sw, static_cast<double>(steps ? steps : 1));
}

// The same scan with a cache far smaller than the tree (about 1,700 pages),
// so nearly every leaf is read again from the log: the page-read path's cost
// (cache miss, buffer, read, eviction). Its allocs/row should be 0 as well.
void BM_Ours_FullScanSmallCache(benchmark::State& state) {
  OurTable& t = ours_tree();
  t.db.pager->change_page_cache_size(kSmallCachePages);
  t.db.run([&] { return t.cursor->rewind(); });
  while (t.cursor->has_record()) t.db.run([&] { return t.cursor->next(); });
  std::uint64_t bytes = 0;
  std::int64_t steps = 0;
  Stopwatch sw;
  const ombry::bench::AllocScope allocs;
  sw.start();
  for (auto _ : state) {
    t.db.run([&] { return t.cursor->rewind(); });
    while (t.cursor->has_record()) {
      const ImmutableRecord* rec = t.db.run([&] { return t.cursor->record(); });
      bytes += rec->get_value(1).value().text_view().size();
      t.db.run([&] { return t.cursor->next(); });
      ++steps;
    }
  }
  sw.stop();
  benchmark::DoNotOptimize(bytes);
  state.counters["allocs/row"] =
      static_cast<double>(allocs.since()) / static_cast<double>(steps ? steps : 1);
  record_result(state, "ours scan, small cache", sw, static_cast<double>(steps ? steps : 1));
  t.db.pager->change_page_cache_size(kCachePages);
}

OurIndex& ours_index() {
  if (!g_ours_index) g_ours_index = std::make_unique<OurIndex>();
  return *g_ours_index;
}

void BM_Ours_IndexSeekTwoColumns(benchmark::State& state) {
  OurIndex& ix = ours_index();
  OurDb& db = ix.db;
  BTreeCursor* c = ix.cursor.get();
  std::mt19937_64 rng(3);
  std::int64_t found = 0;
  Stopwatch sw;
  const ombry::bench::AllocScope allocs;
  sw.start();
  for (auto _ : state) {
    const ValueRef key[] = {ValueRef::integer(static_cast<std::int64_t>(rng() % 1000)),
                            ValueRef::integer(static_cast<std::int64_t>(rng() % 100))};
    found += db.run([&] { return c->seek_unpacked(key, SeekOp::ge(false)); }) ==
             types::SeekResult::Found;
  }
  sw.stop();
  allocs.report(state);
  benchmark::DoNotOptimize(found);
  record_result(state, "ours index seek (x, y)", sw, static_cast<double>(state.iterations()));
}

// ---------------------------------------------------------------------------
// The stock library's side.

struct StockTable {
  StockDb db;
  explicit StockTable(const char* name) : db(db_path(name), kCachePages) {
    db.exec("CREATE TABLE t(a INTEGER, b TEXT); BEGIN;");
  }
  ~StockTable() { sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr); }
  void fill(const std::vector<std::int64_t>& ids, sqlite3_stmt* ins) {
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(ins, 1, id);
      sqlite3_bind_int64(ins, 2, id);
      sqlite3_bind_text(ins, 3, text60().data(), static_cast<int>(text60().size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) OurDb::fail(sqlite3_errmsg(db.db));
      sqlite3_reset(ins);
    }
  }
  // Rows with rowids 0, 2, 4, ... committed, then a read transaction.
  void fill_even_and_commit(std::int64_t rows) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) ids[static_cast<std::size_t>(i)] = i * 2;
    sqlite3_stmt* ins = db.prepare("INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)");
    fill(ids, ins);
    sqlite3_finalize(ins);
    db.exec("COMMIT; BEGIN;");
  }
};

void stock_insert(benchmark::State& state, const char* key, bool random) {
  const std::int64_t rows = state.range(0);
  std::vector<std::int64_t> ids;
  if (random) {
    ids = shuffled_ids(rows);
  } else {
    ids.resize(static_cast<std::size_t>(rows));
    std::iota(ids.begin(), ids.end(), 0);
  }
  Stopwatch sw;
  double log_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      StockTable t(random ? "stock_random.db" : "stock_append.db");
      sqlite3_stmt* ins = t.db.prepare("INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)");
      state.ResumeTiming();
      sw.start();
      t.fill(ids, ins);
      sw.stop();
      state.PauseTiming();
      log_mb = log_megabytes(random ? "stock_random.db" : "stock_append.db");
      sqlite3_finalize(ins);
    }
    state.ResumeTiming();
  }
  state.counters["log MB"] = log_mb;
  record_result(state, std::string("stock ") + key + "/" + std::to_string(rows), sw,
                static_cast<double>(state.iterations() * rows));
}

void BM_Stock_Append(benchmark::State& state) { stock_insert(state, "append", false); }
void BM_Stock_RandomInsert(benchmark::State& state) { stock_insert(state, "random insert", true); }

// The stock side's trees, also built once.
std::unique_ptr<StockTable> g_stock_tree;
std::unique_ptr<StockDb> g_stock_index;

StockTable& stock_tree() {
  if (!g_stock_tree) {
    g_stock_tree = std::make_unique<StockTable>("stock_tree.db");
    g_stock_tree->fill_even_and_commit(kTreeRows);
  }
  return *g_stock_tree;
}

void BM_Stock_RowidSeek(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  StockTable& t = stock_tree();
  sqlite3_stmt* q = t.db.prepare("SELECT 1 FROM t WHERE rowid = ?");
  std::mt19937_64 rng(2);
  std::int64_t found = 0;
  Stopwatch sw;
  sw.start();
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, static_cast<std::int64_t>(rng() % kTreeRows) * 2 + (hit ? 0 : 1));
    found += sqlite3_step(q) == SQLITE_ROW;
    sqlite3_reset(q);
  }
  sw.stop();
  benchmark::DoNotOptimize(found);
  sqlite3_finalize(q);
  record_result(state, std::string("stock rowid seek ") + (hit ? "hit" : "miss"), sw,
                static_cast<double>(state.iterations()));
}

void BM_Stock_FullScan(benchmark::State& state) {
  StockTable& t = stock_tree();
  sqlite3_stmt* q = t.db.prepare("SELECT b FROM t");
  std::uint64_t bytes = 0;
  std::int64_t steps = 0;
  Stopwatch sw;
  sw.start();
  for (auto _ : state) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(q, 0));
      ++steps;
    }
    sqlite3_reset(q);
  }
  sw.stop();
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(q);
  record_result(state, "stock full scan (per row)", sw, static_cast<double>(steps ? steps : 1));
}

void BM_Stock_FullScanSmallCache(benchmark::State& state) {
  StockTable& t = stock_tree();
  t.db.exec("PRAGMA cache_size=" + std::to_string(kSmallCachePages));
  sqlite3_stmt* q = t.db.prepare("SELECT b FROM t");
  while (sqlite3_step(q) == SQLITE_ROW) {
  }
  sqlite3_reset(q);
  std::uint64_t bytes = 0;
  std::int64_t steps = 0;
  Stopwatch sw;
  sw.start();
  for (auto _ : state) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(q, 0));
      ++steps;
    }
    sqlite3_reset(q);
  }
  sw.stop();
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(q);
  t.db.exec("PRAGMA cache_size=" + std::to_string(kCachePages));
  record_result(state, "stock scan, small cache", sw, static_cast<double>(steps ? steps : 1));
}

StockDb& stock_index() {
  if (g_stock_index) return *g_stock_index;
  g_stock_index = std::make_unique<StockDb>(db_path("stock_index.db"), kCachePages);
  StockDb& db = *g_stock_index;
  db.exec("CREATE TABLE u(x INTEGER, y INTEGER); CREATE INDEX ux ON u(x, y); BEGIN;");
  sqlite3_stmt* ins = db.prepare("INSERT INTO u(rowid, x, y) VALUES (?, ?, ?)");
  for (std::int64_t i = 0; i < kTreeRows; ++i) {
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, i % 1000);
    sqlite3_bind_int64(ins, 3, i / 1000);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  db.exec("COMMIT; BEGIN;");
  return db;
}

void BM_Stock_IndexSeekTwoColumns(benchmark::State& state) {
  StockDb& db = stock_index();
  sqlite3_stmt* q = db.prepare("SELECT rowid FROM u INDEXED BY ux WHERE x = ? AND y >= ? LIMIT 1");
  std::mt19937_64 rng(3);
  std::int64_t found = 0;
  Stopwatch sw;
  sw.start();
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, static_cast<std::int64_t>(rng() % 1000));
    sqlite3_bind_int64(q, 2, static_cast<std::int64_t>(rng() % 100));
    found += sqlite3_step(q) == SQLITE_ROW;
    sqlite3_reset(q);
  }
  sw.stop();
  benchmark::DoNotOptimize(found);
  sqlite3_finalize(q);
  record_result(state, "stock index seek (x, y)", sw, static_cast<double>(state.iterations()));
}

// What the library spends on a statement that touches no tree at all.
void BM_Stock_SelectParamFloor(benchmark::State& state) {
  StockDb db(db_path("stock_floor.db"), kCachePages);
  sqlite3_stmt* q = db.prepare("SELECT ?");
  std::int64_t sum = 0;
  Stopwatch sw;
  sw.start();
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, 7);
    if (sqlite3_step(q) == SQLITE_ROW) sum += sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
  }
  sw.stop();
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(q);
  record_result(state, "floor", sw, static_cast<double>(state.iterations()));
}

void fill_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t rows : {50000, 100000, 200000, 400000}) b->Arg(rows);
  b->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Stock_SelectParamFloor);
BENCHMARK(BM_Ours_Append)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stock_Append)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_RandomInsert)->Apply(fill_args);
BENCHMARK(BM_Stock_RandomInsert)->Apply(fill_args);
BENCHMARK(BM_Ours_RowidSeek)->Arg(1)->Arg(0)->ArgName("hit");
BENCHMARK(BM_Stock_RowidSeek)->Arg(1)->Arg(0)->ArgName("hit");
BENCHMARK(BM_Ours_FullScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stock_FullScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_FullScanSmallCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stock_FullScanSmallCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_IndexSeekTwoColumns);
BENCHMARK(BM_Stock_IndexSeekTwoColumns);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto* table : {&g_ns, &g_cpu_ns}) {
    const auto floor = table->find("floor");
    std::printf("\n%-28s %12s %12s %14s %8s\n",
                table == &g_ns ? "pair (wall ns per op)" : "pair (CPU ns per op)", "ours", "stock",
                "stock floor", "ratio");
    for (const auto& [key, ours] : *table) {
      if (key.rfind("ours ", 0) != 0) continue;
      const std::string rest = key.substr(5);
      const auto stock = table->find("stock " + rest);
      if (stock == table->end()) continue;
      std::printf("%-28s %12.1f %12.1f %14.1f %8.2f\n", rest.c_str(), ours, stock->second,
                  floor == table->end() ? 0.0 : floor->second,
                  stock->second > 0 ? ours / stock->second : 0.0);
    }
  }
  g_ours_tree.reset();
  g_ours_index.reset();
  g_stock_tree.reset();
  if (g_stock_index) g_stock_index->exec("COMMIT");
  g_stock_index.reset();
  std::error_code ec;
  std::filesystem::remove_all(ombry::bench::bench_dir("btree_bench"), ec);
  benchmark::Shutdown();
  return 0;
}
