// Power loss at every write, sync and truncate of a run of commits and
// checkpoints, on the simulated disk. After the crash the database must
// read as one whole commit (never a mix of two), and at synchronous FULL
// it must hold at least the last commit that was acknowledged.
#include <gtest/gtest.h>

#include <optional>

#include "engine/core/io/sim.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage {
namespace {

constexpr std::uint32_t kPages = 6;  // page 1 plus five data pages
constexpr int kCommits = 12;

struct Stack {
  std::shared_ptr<io::SimIO> io;
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<DatabaseFile> db;
  WalFileSharedRef shared;
  std::shared_ptr<WalFile> wal;
  std::unique_ptr<Pager> pager;
  ConnectionState conn;

  // Opens the files as they are now; false when the log cannot be opened.
  VResult<void> open(std::shared_ptr<io::SimIO> sim) {
    io = std::move(sim);
    pool = BufferPool::begin_init(io, 1 << 20);
    io::FileRef file = TRY(io->open_file("crash.db", io::OpenFlags::Create, false));
    db = std::make_shared<DatabaseFile>(file);
    const bool fresh = TRY(file->size()) == 0;
    shared = TRY(open_shared_if_exists(*io, "crash.db-wal", io::OpenFlags::Create));
    wal = WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
    wal->set_checkpoint_threshold(5);
    Pager::Options o;
    o.db_file = db;
    o.wal = wal;
    o.io = io;
    o.page_cache = std::make_unique<PageCache>(4);  // small: spills happen too
    o.buffer_pool = pool;
    o.init_page_1 = std::make_shared<InitPage1>(fresh ? default_page1() : nullptr);
    pager = std::make_unique<Pager>(std::move(o));
    pager->set_page_size_cache(4096);
    conn.retry_data_sync = true;
    return {};
  }

  template <class F>
  auto run(F&& op) {
    return io::block(*io, std::forward<F>(op));
  }

  VResult<PageRef> page(std::uint32_t n) {
    PageReadResult r = TRY(run([&] { return pager->read_page(n); }));
    if (r.completion) TRY(io->wait_for_completion(r.completion));
    return r.page;
  }

  // Commit k: page 1 remembers k, every data page holds k.
  VResult<void> commit(int k) {
    TRY(pager->begin_read_tx());
    TRY(run([&] { return pager->maybe_allocate_page1(); }));
    TRY(pager->begin_write_tx(WAL_TX_TRY_RESTART));
    conn.tx_state.store(TransactionState::write(false).encode());
    {
      HeaderRefMut h = TRY(run([&] { return HeaderRefMut::from_pager(*pager); }));
      h.get().user_version.set(k);
    }
    for (std::uint32_t n = 2; n <= kPages; ++n) {
      const std::uint32_t size = TRY(run([&] {
        return pager->with_header([](const DatabaseHeader& h) { return h.database_size.get(); });
      }));
      PageRef p;
      if (n > size) {
        p = TRY(run([&] { return pager->allocate_page(); }));
      } else {
        p = TRY(page(n));
        TRY(pager->add_dirty(p));
      }
      auto b = p->get().as_ptr();
      std::fill(b.begin(), b.end(), static_cast<std::uint8_t>(k));
    }
    return run([&] { return pager->commit_tx(conn, true); });
  }

  // The commit the database reads as, or an error text.
  std::variant<int, std::string> state() {
    auto r = pager->begin_read_tx();
    if (!r.ok()) return r.error().to_string();
    auto h = run([&] { return pager->with_header([](const DatabaseHeader& h) { return h; }); });
    if (!h.ok()) return h.error().to_string();
    const int k = h.value().user_version.get();
    if (k == 0) {
      if (h.value().database_size.get() > 1) return std::string("pages without a commit");
      return 0;
    }
    for (std::uint32_t n = 2; n <= kPages; ++n) {
      auto p = page(n);
      if (!p.ok()) return p.error().to_string();
      auto b = p.value()->get().as_ptr();
      for (std::uint8_t x : b) {
        if (x != k)
          return "page " + std::to_string(n) + " holds " + std::to_string(x) + " in commit " +
                 std::to_string(k);
      }
    }
    pager->end_read_tx();
    return k;
  }
};

void crash_loop(SyncMode mode, bool defer) {
  int crash_points = 0;
  for (std::uint64_t n = 1;; ++n) {
    auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = n, .defer = defer});
    int acknowledged = 0;
    {
      Stack s;
      ASSERT_TRUE(s.open(sim).ok());
      s.conn.sync.store(static_cast<std::uint8_t>(mode));
      sim->crash_after(n);
      for (int k = 1; k <= kCommits; ++k) {
        if (!s.commit(k).ok()) break;
        acknowledged = k;
      }
    }
    const bool finished = !sim->powered_off();
    sim->crash();
    // Power went while page 1 was first being written: no commit can have
    // been acknowledged, and the file is not yet a database.
    auto image = sim->volatile_image("crash.db");
    if (!image || image->size() < 4096 || !DatabaseHeader::view(*image).has_valid_magic() ||
        DatabaseHeader::view(*image).database_size.get() == 0) {
      EXPECT_EQ(acknowledged, 0) << "crash point " << n << ": page 1 lost after a commit";
      ++crash_points;
      continue;
    }
    Stack after;
    auto opened = after.open(sim);
    ASSERT_TRUE(opened.ok()) << "crash point " << n << ": " << opened.error().to_string();
    auto st = after.state();
    ASSERT_TRUE(std::holds_alternative<int>(st))
        << "crash point " << n << ": " << std::get<std::string>(st);
    const int k = std::get<int>(st);
    EXPECT_LE(k, std::min(acknowledged + 1, kCommits)) << "crash point " << n;
    if (mode == SyncMode::Full) {
      EXPECT_GE(k, acknowledged) << "crash point " << n << ": lost a durable commit";
    }
    ++crash_points;
    if (finished) break;
  }
  EXPECT_GT(crash_points, kCommits);
}

TEST(CrashTest, FullSyncKeepsEveryAcknowledgedCommit) { crash_loop(SyncMode::Full, false); }
TEST(CrashTest, FullSyncWithDeferredCompletions) { crash_loop(SyncMode::Full, true); }
TEST(CrashTest, NormalSyncNeverTearsACommit) { crash_loop(SyncMode::Normal, false); }
TEST(CrashTest, NormalSyncWithDeferredCompletions) { crash_loop(SyncMode::Normal, true); }

}  // namespace
}  // namespace qorda_core::storage
