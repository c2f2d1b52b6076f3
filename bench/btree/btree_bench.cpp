// B-tree cursor workloads: sequential append, random insert, rowid seeks
// that hit and miss, a full scan and a two-column index seek, each with the
// heap allocations per operation (seeks and steps should make none). The
// same workloads run through the stock SQLite library on an in-memory
// database in the same binary, so the two can be read side by side; the
// library's figures include its statement machinery, ours are the cursor
// alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/tests/memory_pager_fixture.h"
#include "engine/core/types/record.h"

#ifdef OMBRY_BENCH_SQLITE
#include <sqlite3.h>
#endif

// Counting allocations, in this benchmark binary only.
static std::atomic<std::uint64_t> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qorda_core;
using namespace qorda_core::storage;
using namespace qorda_core::storage::btree;
using testing::MemoryPager;
using types::ImmutableRecord;
using types::SeekKey;
using types::SeekOp;
using types::ValueRef;

template <class F>
auto done(MemoryPager& pager, F&& op) {
  auto r = pager.drive(op);
  if (!r.ok()) std::abort();
  return std::move(r.value()).value();
}

ImmutableRecord row(std::int64_t id) {
  static const std::string text(60, 'r');
  return ImmutableRecord::from_values({ValueRef::integer(id), ValueRef::text(text)}).value();
}

struct Table {
  std::shared_ptr<MemoryPager> pager = MemoryPager::create({.page_size = 4096});
  std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  std::unique_ptr<BTreeCursor> cursor = BTreeCursor::create(pager, root).value();

  explicit Table(std::int64_t rows) {
    for (std::int64_t id = 0; id < rows; ++id) {
      ImmutableRecord rec = row(id * 2);
      done(*pager, [&] { return cursor->seek_end(); });
      done(*pager, [&] { return cursor->insert(BTreeKey::table_rowid(id * 2, &rec)); });
    }
  }
};

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_AppendRows(benchmark::State& state) {
  Table t(0);
  ImmutableRecord rec = row(0);
  std::int64_t id = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    ++id;
    done(*t.pager, [&] { return t.cursor->seek_end(); });
    done(*t.pager, [&] { return t.cursor->insert(BTreeKey::table_rowid(id, &rec)); });
  }
  report_allocations(state, before);
}
BENCHMARK(BM_AppendRows);

void BM_RandomInsert(benchmark::State& state) {
  Table t(0);
  ImmutableRecord rec = row(0);
  std::mt19937_64 rng(1);
  const auto before = g_allocations.load();
  for (auto _ : state) {
    const auto id = static_cast<std::int64_t>(rng() >> 1);
    done(*t.pager, [&] { return t.cursor->seek(SeekKey::table_rowid(id), SeekOp::ge(true)); });
    done(*t.pager, [&] { return t.cursor->insert(BTreeKey::table_rowid(id, &rec)); });
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RandomInsert);

void BM_RowidSeek(benchmark::State& state) {
  const std::int64_t rows = 100000;
  Table t(rows);
  const bool hit = state.range(0) == 1;
  std::mt19937_64 rng(2);
  std::int64_t found = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    const std::int64_t id = static_cast<std::int64_t>(rng() % rows) * 2 + (hit ? 0 : 1);
    found += done(*t.pager, [&] {
               return t.cursor->seek(SeekKey::table_rowid(id), SeekOp::ge(true));
             }) == types::SeekResult::Found;
  }
  benchmark::DoNotOptimize(found);
  report_allocations(state, before);
}
BENCHMARK(BM_RowidSeek)->Arg(1)->Arg(0)->ArgName("hit");

void BM_FullScan(benchmark::State& state) {
  const std::int64_t rows = 100000;
  Table t(rows);
  // Warm the record buffer once so that the scan itself allocates nothing.
  done(*t.pager, [&] { return t.cursor->rewind(); });
  done(*t.pager, [&] { return t.cursor->record(); });
  std::uint64_t bytes = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    done(*t.pager, [&] { return t.cursor->rewind(); });
    while (t.cursor->has_record()) {
      bytes += done(*t.pager, [&] { return t.cursor->record(); })->get_payload().size();
      done(*t.pager, [&] { return t.cursor->next(); });
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * rows);
  report_allocations(state, before);
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

void BM_IndexSeekTwoColumns(benchmark::State& state) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = std::make_shared<types::IndexInfo>();
  info->key_info.resize(3);
  info->has_rowid = true;
  info->num_cols = 3;
  auto c = BTreeCursor::create_index(pager, root, info).value();
  const std::int64_t rows = 100000;
  for (std::int64_t i = 0; i < rows; ++i) {
    auto key = ImmutableRecord::from_values(
                   {ValueRef::integer(i % 1000), ValueRef::integer(i / 1000), ValueRef::integer(i)})
                   .value();
    done(*pager, [&] { return c->seek(SeekKey::index_key(key), SeekOp::ge(true)); });
    done(*pager, [&] { return c->insert(BTreeKey::index_key(key)); });
  }
  std::mt19937_64 rng(3);
  std::int64_t found = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    const ValueRef key[] = {ValueRef::integer(static_cast<std::int64_t>(rng() % 1000)),
                            ValueRef::integer(static_cast<std::int64_t>(rng() % 100))};
    found += done(*pager, [&] { return c->seek_unpacked(key, SeekOp::ge(false)); }) ==
             types::SeekResult::Found;
  }
  benchmark::DoNotOptimize(found);
  report_allocations(state, before);
}
BENCHMARK(BM_IndexSeekTwoColumns);

#ifdef OMBRY_BENCH_SQLITE
// The same workloads through the stock library, for a ratio.
struct Lite {
  sqlite3* db = nullptr;
  Lite() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "PRAGMA page_size=4096; CREATE TABLE t(a INTEGER, b TEXT);", nullptr, nullptr,
                 nullptr);
  }
  ~Lite() { sqlite3_close(db); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    return st;
  }
  void fill(std::int64_t rows) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = prepare("INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)");
    const std::string text(60, 'r');
    for (std::int64_t id = 0; id < rows; ++id) {
      sqlite3_bind_int64(ins, 1, id * 2);
      sqlite3_bind_int64(ins, 2, id * 2);
      sqlite3_bind_text(ins, 3, text.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_Sqlite_AppendRows(benchmark::State& state) {
  Lite l;
  sqlite3_exec(l.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = l.prepare("INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)");
  const std::string text(60, 'r');
  std::int64_t id = 0;
  for (auto _ : state) {
    ++id;
    sqlite3_bind_int64(ins, 1, id);
    sqlite3_bind_int64(ins, 2, id);
    sqlite3_bind_text(ins, 3, text.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(l.db, "COMMIT", nullptr, nullptr, nullptr);
}
BENCHMARK(BM_Sqlite_AppendRows);

void BM_Sqlite_RandomInsert(benchmark::State& state) {
  Lite l;
  sqlite3_exec(l.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = l.prepare("INSERT OR REPLACE INTO t(rowid, a, b) VALUES (?, ?, ?)");
  const std::string text(60, 'r');
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const auto id = static_cast<std::int64_t>(rng() >> 1);
    sqlite3_bind_int64(ins, 1, id);
    sqlite3_bind_int64(ins, 2, id);
    sqlite3_bind_text(ins, 3, text.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(l.db, "COMMIT", nullptr, nullptr, nullptr);
}
BENCHMARK(BM_Sqlite_RandomInsert);

void BM_Sqlite_RowidSeek(benchmark::State& state) {
  const std::int64_t rows = 100000;
  Lite l;
  l.fill(rows);
  const bool hit = state.range(0) == 1;
  sqlite3_stmt* q = l.prepare("SELECT 1 FROM t WHERE rowid = ?");
  std::mt19937_64 rng(2);
  std::int64_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, static_cast<std::int64_t>(rng() % rows) * 2 + (hit ? 0 : 1));
    found += sqlite3_step(q) == SQLITE_ROW;
    sqlite3_reset(q);
  }
  benchmark::DoNotOptimize(found);
  sqlite3_finalize(q);
}
BENCHMARK(BM_Sqlite_RowidSeek)->Arg(1)->Arg(0)->ArgName("hit");

void BM_Sqlite_FullScan(benchmark::State& state) {
  const std::int64_t rows = 100000;
  Lite l;
  l.fill(rows);
  sqlite3_stmt* q = l.prepare("SELECT b FROM t");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    while (sqlite3_step(q) == SQLITE_ROW)
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(q, 0));
    sqlite3_reset(q);
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_Sqlite_FullScan)->Unit(benchmark::kMillisecond);

void BM_Sqlite_IndexSeekTwoColumns(benchmark::State& state) {
  Lite l;
  sqlite3_exec(l.db, "CREATE TABLE u(x INTEGER, y INTEGER); CREATE INDEX ux ON u(x, y);", nullptr,
               nullptr, nullptr);
  sqlite3_exec(l.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = l.prepare("INSERT INTO u(rowid, x, y) VALUES (?, ?, ?)");
  for (std::int64_t i = 0; i < 100000; ++i) {
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, i % 1000);
    sqlite3_bind_int64(ins, 3, i / 1000);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(l.db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = l.prepare("SELECT rowid FROM u INDEXED BY ux WHERE x = ? AND y >= ? LIMIT 1");
  std::mt19937_64 rng(3);
  std::int64_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, static_cast<std::int64_t>(rng() % 1000));
    sqlite3_bind_int64(q, 2, static_cast<std::int64_t>(rng() % 100));
    found += sqlite3_step(q) == SQLITE_ROW;
    sqlite3_reset(q);
  }
  benchmark::DoNotOptimize(found);
  sqlite3_finalize(q);
}
BENCHMARK(BM_Sqlite_IndexSeekTwoColumns);
#endif

}  // namespace

BENCHMARK_MAIN();
