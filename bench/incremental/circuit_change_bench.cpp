// The time of one base-row change pushed through a view's compiled circuit
// and committed into its state table, at 10k, 100k and 1M base rows. The
// state table and its index live on the B-tree tests' in-memory pager, so
// the figure is the circuit's and the state B-trees' work, not the disk's.
// Each change is an UPDATE of one row (its old row out, its new one in).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/persistence.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/tests/memory_pager_fixture.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;
namespace inc = qorda_core::incremental;
using types::Value;

struct Store {
  std::shared_ptr<storage::btree::testing::MemoryPager> pager =
      storage::btree::testing::MemoryPager::create({});
  std::uint32_t table = pager->create_btree(storage::PageType::TableLeaf);
  std::uint32_t index = pager->create_btree(storage::PageType::IndexLeaf);
  std::shared_ptr<types::IndexInfo> info = [] {
    auto i = std::make_shared<types::IndexInfo>();
    i->key_info.assign(4, types::KeyInfo{});
    i->has_rowid = true;
    i->num_cols = 4;
    i->is_unique = true;
    return i;
  }();

  inc::DbspStateCursors cursors() const {
    inc::DbspStateCursors c;
    c.table_cursor = storage::btree::BTreeCursor::create(pager, table).value();
    c.index_cursor = storage::btree::BTreeCursor::create_index(pager, index, info).value();
    auto p = pager;
    c.wait = [p](io::IOCompletions&) -> VResult<void> {
      p->run_io();
      return {};
    };
    return c;
  }
};

inc::DbspCircuit compile(const std::string& sql) {
  auto cat = schema::Schema::with_options();
  (void)cat->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(g INTEGER, x INTEGER)");
  (void)cat->handle_schema_row("table", "d", "d", 3, "CREATE TABLE d(k INTEGER, name TEXT)");
  (void)cat->populate_indices();
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  translate::logical::LogicalPlanBuilder builder(*cat);
  auto plan = builder.build_select(*cmd.value()->stmt.get_if<qorda_parser::ast::Select>());
  inc::DbspCompiler compiler;
  auto c = compiler.compile(*plan.value());
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", c.error().to_string().c_str());
    std::abort();
  }
  return std::move(c).value();
}

void run(benchmark::State& state, const char* sql) {
  const std::int64_t n = state.range(0);
  inc::DbspCircuit circuit = compile(sql);
  Store store;
  // Filled once: n rows of t in 10 groups, d's 10 rows.
  inc::DeltaSet fill;
  inc::Delta t;
  for (std::int64_t i = 1; i <= n; ++i) t.insert(i, {Value::integer(i % 10), Value::integer(i)});
  inc::Delta d;
  for (std::int64_t k = 0; k < 10; ++k) {
    d.insert(k + 1, {Value::integer(k), Value::text("n" + std::to_string(k))});
  }
  fill.insert("t", std::move(t));
  fill.insert("d", std::move(d));
  {
    inc::DbspStateCursors c = store.cursors();
    if (!circuit.commit(fill, &c).ok()) std::abort();
  }
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> x(static_cast<std::size_t>(n) + 1);
  for (std::int64_t i = 1; i <= n; ++i) x[static_cast<std::size_t>(i)] = i;
  for (auto _ : state) {
    const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
    auto& cur = x[static_cast<std::size_t>(id)];
    inc::Delta change;
    change.remove(id, {Value::integer(id % 10), Value::integer(cur)});
    cur += n;  // a new value: a MIN/MAX candidate of its own
    change.insert(id, {Value::integer(id % 10), Value::integer(cur)});
    inc::DeltaSet one;
    one.insert("t", std::move(change));
    inc::DbspStateCursors c = store.cursors();
    auto out = circuit.commit(one, &c);
    if (!out.ok()) std::abort();
    benchmark::DoNotOptimize(out.value().size());
  }
}

void BM_circuit_grouped(benchmark::State& s) {
  run(s, "SELECT g, count(*), sum(x), min(x), max(x) FROM t GROUP BY g");
}
void BM_circuit_joined(benchmark::State& s) {
  run(s, "SELECT t.x, d.name FROM t JOIN d ON d.k = t.g");
}
void BM_circuit_distinct(benchmark::State& s) {
  run(s, "SELECT g, count(DISTINCT x) FROM t GROUP BY g");
}

BENCHMARK(BM_circuit_grouped)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_circuit_joined)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_circuit_distinct)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
