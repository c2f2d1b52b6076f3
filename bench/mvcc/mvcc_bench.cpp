// Multi-version mode against the plain B-tree path.
//
//   BM_MvccRead/threads:N     N transactions at once, each scanning a table
//                             of 10,000 rows through the multi-version cursor
//   BM_MvccWrite/threads:N    N transactions at once, each replacing 8 rows
//                             of its own through the cursor and committing
//   BM_BtreeRead, BM_BtreeWrite
//                             the same scan and the same 8-row transaction
//                             on one connection over the pager and its log
//                             (synchronous OFF; one writer at a time there)
//   BM_CommitLatency          the commit alone of an 8-row transaction;
//                             counters p50_us and p99_us
//   BM_Checkpoint100k         a checkpoint of 100,000 committed versions
//                             into the table's B-tree (synchronous NORMAL)
//
// The store's commit here is in memory: its logical-log append is not part
// of these figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/io/unix.h"
#include "engine/core/mvcc/checkpoint/checkpoint.h"
#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

namespace {

namespace fs = std::filesystem;
namespace mv = qorda_core::mvcc;
namespace st = qorda_core::storage;
namespace bt = qorda_core::storage::btree;
namespace io = qorda_core::io;
using qorda_core::types::ImmutableRecord;
using qorda_core::types::ValueRef;

constexpr std::int64_t kRows = 10000;
constexpr int kRowsPerTx = 8;
constexpr mv::MVTableId kTable = -2;

ImmutableRecord row_record(std::int64_t k, std::int64_t gen) {
  const std::string body(40, static_cast<char>('a' + k % 26));
  return ImmutableRecord::from_values(
             {ValueRef::integer(k), ValueRef::integer(gen), ValueRef::text(body)})
      .value();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mvcc_bench: %s failed\n", what);
    std::abort();
  }
}

bool commit(mv::MvStore& store, std::uint64_t tx) {
  auto m = store.commit_tx(tx);
  for (;;) {
    auto s = m->step();
    if (!s.ok()) return false;
    if (s.value().is_done()) return true;
  }
}

template <class F>
auto done(F&& op) {
  auto r = op();
  must(r.ok() && r.value().is_done(), "a store-only cursor step");
  return std::move(r.value()).value();
}

std::shared_ptr<mv::MvStore> g_store;

// A store holding kRows committed rows of one table (no B-tree beneath).
std::shared_ptr<mv::MvStore> filled_store() {
  auto store = std::make_shared<mv::MvStore>();
  const auto tx = store->begin_tx().value();
  auto c = mv::MvccLazyCursor::create(store, tx, kTable, nullptr, nullptr).value();
  for (std::int64_t k = 1; k <= kRows; ++k) {
    const auto r = row_record(k, 0);
    done([&] { return c->insert(bt::BTreeKey::table_rowid(k, &r)); });
  }
  c.reset();
  must(commit(*store, tx), "the fill's commit");
  return store;
}

void BM_MvccRead(benchmark::State& state) {
  if (state.thread_index() == 0) g_store = filled_store();
  std::int64_t rows = 0;
  for (auto _ : state) {
    const auto tx = g_store->begin_tx().value();
    auto c = mv::MvccLazyCursor::create(g_store, tx, kTable, nullptr, nullptr).value();
    done([&] { return c->rewind(); });
    while (c->has_record()) {
      benchmark::DoNotOptimize(done([&] { return c->record(); }));
      ++rows;
      done([&] { return c->next(); });
    }
    c.reset();
    must(commit(*g_store, tx), "a reader's commit");
  }
  state.SetItemsProcessed(rows);
  if (state.thread_index() == 0) g_store.reset();
}
BENCHMARK(BM_MvccRead)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_MvccWrite(benchmark::State& state) {
  if (state.thread_index() == 0) g_store = filled_store();
  // Each thread replaces rows of its own slice: no write-write conflicts.
  const std::int64_t slice = kRows / state.threads();
  const std::int64_t base = 1 + state.thread_index() * slice;
  std::int64_t gen = 0, conflicts = 0;
  for (auto _ : state) {
    ++gen;
    const auto tx = g_store->begin_tx().value();
    auto c = mv::MvccLazyCursor::create(g_store, tx, kTable, nullptr, nullptr).value();
    for (int i = 0; i < kRowsPerTx; ++i) {
      const std::int64_t k = base + (gen * kRowsPerTx + i) % slice;
      const auto r = row_record(k, gen);
      done([&] { return c->insert(bt::BTreeKey::table_rowid(k, &r)); });
    }
    c.reset();
    if (!commit(*g_store, tx)) {
      g_store->rollback_tx(tx);
      ++conflicts;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerTx);
  state.counters["conflicts"] = static_cast<double>(conflicts);
  if (state.thread_index() == 0) g_store.reset();
}
BENCHMARK(BM_MvccWrite)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_CommitLatency(benchmark::State& state) {
  auto store = filled_store();
  std::vector<double> us;
  std::int64_t gen = 0;
  for (auto _ : state) {
    ++gen;
    const auto tx = store->begin_tx().value();
    auto c = mv::MvccLazyCursor::create(store, tx, kTable, nullptr, nullptr).value();
    for (int i = 0; i < kRowsPerTx; ++i) {
      const std::int64_t k = 1 + (gen * kRowsPerTx + i) % kRows;
      const auto r = row_record(k, gen);
      done([&] { return c->insert(bt::BTreeKey::table_rowid(k, &r)); });
    }
    c.reset();
    const auto t0 = std::chrono::steady_clock::now();
    must(commit(*store, tx), "a commit");
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_CommitLatency);

// ---- the plain path: one connection over the pager and its log ----

struct Plain {
  std::string path;
  std::shared_ptr<io::IO> io = std::make_shared<io::UnixIO>();
  std::shared_ptr<st::BufferPool> pool;
  std::shared_ptr<st::Pager> pager;
  std::shared_ptr<bt::PagerAdapter> port;
  st::ConnectionState conn;
  std::int64_t root = 0;

  explicit Plain(const std::string& name) {
    path = (fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".db")).string();
    for (const char* s : {"", "-wal", "-shm", "-qshm"}) fs::remove(path + s);
    pool = st::BufferPool::begin_init(io, 1 << 24);
    auto file = io->open_file(path, io::OpenFlags::Create | io::OpenFlags::NoLock, false).value();
    auto shared =
        st::open_shared_if_exists(*io, path + "-wal", io::OpenFlags::Create | io::OpenFlags::NoLock)
            .value();
    st::Pager::Options o;
    o.db_file = std::make_shared<st::DatabaseFile>(file);
    o.wal = st::WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
    o.io = io;
    o.buffer_pool = pool;
    o.init_page_1 = std::make_shared<st::InitPage1>(st::default_page1());
    o.page_cache = std::make_unique<st::PageCache>(4096);
    pager = std::make_shared<st::Pager>(std::move(o));
    pager->set_page_size_cache(4096);
    port = std::make_shared<bt::PagerAdapter>(pager);
    conn.auto_checkpoint.store(0);
    conn.sync.store(static_cast<std::uint8_t>(st::SyncMode::Off));
  }
  ~Plain() {
    port.reset();
    pager.reset();
    for (const char* s : {"", "-wal", "-shm", "-qshm"}) fs::remove(path + s);
  }
  template <class F>
  auto run(F&& op) {
    auto r = io::block(*io, std::forward<F>(op));
    must(r.ok(), "a pager step");
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(r).value();
  }
  void begin() {
    must(pager->begin_read_tx().ok(), "begin_read_tx");
    run([&] { return pager->maybe_allocate_page1(); });
    must(pager->begin_write_tx(0).ok(), "begin_write_tx");
    conn.tx_state.store(st::TransactionState::write(false).encode());
  }
  void end() {
    run([&] { return pager->commit_tx(conn, true); });
    pager->end_write_tx();
    pager->end_read_tx();
  }
  void create_table() {
    begin();
    root = run([&] { return pager->btree_create(st::CREATE_BTREE_TABLE); });
    end();
  }
  void fill() {
    begin();
    auto c = bt::BTreeCursor::create(port, root).value();
    for (std::int64_t k = 1; k <= kRows; ++k) {
      const auto r = row_record(k, 0);
      run([&] { return c->seek_end(); });
      run([&] { return c->insert(bt::BTreeKey::table_rowid(k, &r)); });
    }
    c.reset();
    end();
  }
};

void BM_BtreeRead(benchmark::State& state) {
  Plain p("mvcc_bench_read");
  p.create_table();
  p.fill();
  std::int64_t rows = 0;
  for (auto _ : state) {
    must(p.pager->begin_read_tx().ok(), "begin_read_tx");
    auto c = bt::BTreeCursor::create(p.port, p.root).value();
    p.run([&] { return c->rewind(); });
    while (c->has_record()) {
      benchmark::DoNotOptimize(p.run([&] { return c->record(); }));
      ++rows;
      p.run([&] { return c->next(); });
    }
    c.reset();
    p.pager->end_read_tx();
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_BtreeRead)->UseRealTime();

void BM_BtreeWrite(benchmark::State& state) {
  Plain p("mvcc_bench_write");
  p.create_table();
  p.fill();
  std::int64_t gen = 0;
  for (auto _ : state) {
    ++gen;
    p.begin();
    auto c = bt::BTreeCursor::create(p.port, p.root).value();
    for (int i = 0; i < kRowsPerTx; ++i) {
      const std::int64_t k = 1 + (gen * kRowsPerTx + i) % kRows;
      const auto r = row_record(k, gen);
      p.run([&] {
        return c->seek(qorda_core::types::SeekKey::table_rowid(k),
                       qorda_core::types::SeekOp::ge(true));
      });
      p.run([&] { return c->insert(bt::BTreeKey::table_rowid(k, &r)); });
    }
    c.reset();
    p.end();
    if (gen % 1000 == 0) {
      state.PauseTiming();
      auto r = p.pager->blocking_checkpoint(st::CheckpointMode::truncate(), st::SyncMode::Off);
      must(r.ok(), "a log checkpoint");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerTx);
}
BENCHMARK(BM_BtreeWrite)->UseRealTime();

void BM_Checkpoint100k(benchmark::State& state) {
  constexpr std::int64_t kVersions = 100000;
  std::unique_ptr<Plain> p;
  std::shared_ptr<mv::MvStore> store;
  for (auto _ : state) {
    state.PauseTiming();
    store.reset();
    p.reset();
    p = std::make_unique<Plain>("mvcc_bench_ckpt");
    p->create_table();
    store = std::make_shared<mv::MvStore>();
    const std::int64_t roots[] = {p->root};
    store->bootstrap_map_root_pages(roots);
    {
      const auto tx = store->begin_tx().value();
      auto c = mv::MvccLazyCursor::create(store, tx, -p->root, nullptr, nullptr).value();
      for (std::int64_t k = 1; k <= kVersions; ++k) {
        const auto r = row_record(k, 1);
        done([&] { return c->insert(bt::BTreeKey::table_rowid(k, &r)); });
      }
      c.reset();
      must(commit(*store, tx), "the fill's commit");
    }
    mv::CheckpointOptions opts;
    opts.sync_mode = st::SyncMode::Normal;
    state.ResumeTiming();
    {
      mv::CheckpointStateMachine m(p->pager, p->port, p->conn, store, opts);
      must(io::block(*p->io, [&] { return m.step(); }).ok(), "the checkpoint");
    }
    must(store->rows.len() == 0, "the checkpoint's clean-up");
  }
  state.SetItemsProcessed(state.iterations() * kVersions);
}
BENCHMARK(BM_Checkpoint100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
