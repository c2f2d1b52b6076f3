// The pager over a write-ahead log: commits, spills, checkpoints, rollback
// and savepoints against the real log handle. Runs on the simulated
// back-end (immediate and deferred completions) and the syscall back-end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/core/io/sim.h"
#include "engine/core/io/unix.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/tests/storage_test_support.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage {
namespace {

using test::Backend;
using test::backend_name;

// One connection: its log handle, its pager and what the pager reads of it.
struct Conn {
  std::shared_ptr<WalFile> wal;
  std::unique_ptr<Pager> pager;
  ConnectionState state;
};

class PagerWalTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<test::TestBackend>(GetParam(), 5, "pager_wal_test");
    io_ = backend_->io;
    sim_ = backend_->sim;
    db_path_ = backend_->path("test.db");
    wal_path_ = db_path_ + "-wal";
    open_database();
  }

  void TearDown() override {
    conns_.clear();
    shared_.reset();
    db_.reset();
    backend_.reset();
  }

  // Opens (or reopens, as a new process would) the database and its log.
  void open_database() {
    conns_.clear();
    pool_ = BufferPool::begin_init(io_, 1 << 22);
    auto file = io_->open_file(db_path_, io::OpenFlags::Create, false);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    db_ = std::make_shared<DatabaseFile>(file.value());
    const bool fresh = file.value()->size().value() == 0;
    init_ = std::make_shared<InitPage1>(fresh ? default_page1() : nullptr);
    lock_ = std::make_shared<AllocatePage1Lock>();
    auto shared = open_shared_if_exists(*io_, wal_path_, io::OpenFlags::Create);
    ASSERT_TRUE(shared.ok()) << shared.error().to_string();
    shared_ = shared.value();
  }

  Conn& connect(std::size_t cache_pages = 2000) {
    auto c = std::make_unique<Conn>();
    c->wal =
        WalFile::create(io_, shared_, shared_->last_checksum, shared_->max_frame.load(), pool_);
    Pager::Options o;
    o.db_file = db_;
    o.wal = c->wal;
    o.io = io_;
    o.page_cache = std::make_unique<PageCache>(cache_pages);
    o.buffer_pool = pool_;
    o.allocate_page1_lock = lock_;
    o.init_page_1 = init_;
    c->pager = std::make_unique<Pager>(std::move(o));
    c->pager->set_page_size_cache(4096);  // what database open reads from the header
    conns_.push_back(std::move(c));
    return *conns_.back();
  }

  template <class F>
  auto run(F&& op) {
    return io::block(*io_, std::forward<F>(op));
  }

  // Reads page n within the connection's current transaction.
  PageRef read(Conn& c, std::size_t n) {
    auto r = run([&] { return c.pager->read_page(static_cast<std::int64_t>(n)); });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return nullptr;
    if (r.value().completion) {
      auto w = io_->wait_for_completion(r.value().completion);
      EXPECT_TRUE(w.ok()) << w.error().to_string();
    }
    return r.value().page;
  }

  VResult<void> begin_write(Conn& c) {
    TRY(c.pager->begin_read_tx());
    TRY(run([&] { return c.pager->maybe_allocate_page1(); }));
    TRY(c.pager->begin_write_tx(WAL_TX_TRY_RESTART));
    c.pager->materialize_savepoint_wal_positions();
    c.state.tx_state.store(TransactionState::write(false).encode());
    return {};
  }

  VResult<void> commit(Conn& c) {
    return run([&] { return c.pager->commit_tx(c.state, true); });
  }

  // Sets byte 0 of pages (allocating new ones past the end) to `value`.
  void write_pages(Conn& c, std::uint32_t first, std::uint32_t last, std::uint8_t value) {
    for (std::uint32_t n = first; n <= last; ++n) {
      const std::uint32_t size = run([&] {
                                   return c.pager->with_header([](const DatabaseHeader& h) {
                                     return h.database_size.get();
                                   });
                                 }).value();
      PageRef p;
      if (n > size) {
        auto a = run([&] { return c.pager->allocate_page(); });
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        p = a.value();
        ASSERT_EQ(p->id(), n);
      } else {
        p = read(c, n);
        ASSERT_TRUE(c.pager->add_dirty(p).ok());
      }
      p->get().as_ptr()[n == 1 ? 3000 : 0] = value;
    }
  }

  // A committed transaction writing `value` into pages first..last.
  void commit_pages(Conn& c, std::uint32_t first, std::uint32_t last, std::uint8_t value) {
    ASSERT_TRUE(begin_write(c).ok());
    write_pages(c, first, last, value);
    auto r = commit(c);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  std::uint8_t value_of(Conn& c, std::uint32_t n) {
    PageRef p = read(c, n);
    return p ? p->get().as_ptr()[n == 1 ? 3000 : 0] : 0xFF;
  }

  // Reads page n in a fresh read transaction.
  std::uint8_t committed_value(Conn& c, std::uint32_t n) {
    EXPECT_TRUE(c.pager->begin_read_tx().ok());
    std::uint8_t v = value_of(c, n);
    c.pager->end_read_tx();
    return v;
  }

  std::uint64_t file_size(const std::string& path) {
    auto f = io_->open_file(path, io::OpenFlags::None, false);
    return f.ok() ? f.value()->size().value() : 0;
  }

  std::unique_ptr<test::TestBackend> backend_;
  std::string db_path_, wal_path_;
  std::shared_ptr<io::IO> io_;
  std::shared_ptr<io::SimIO> sim_;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<DatabaseFile> db_;
  std::shared_ptr<InitPage1> init_;
  std::shared_ptr<AllocatePage1Lock> lock_;
  WalFileSharedRef shared_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

INSTANTIATE_TEST_SUITE_P(Backends, PagerWalTest,
                         testing::Values(Backend::Sim, Backend::SimDeferred, Backend::Unix),
                         backend_name);

TEST_P(PagerWalTest, CommitGoesToTheLogAndIsSeenByOtherConnectionsAndAfterReopen) {
  Conn& a = connect();
  commit_pages(a, 1, 3, 7);
  EXPECT_EQ(a.pager->dirty_page_count(), 0u);
  EXPECT_EQ(a.state.tx_state.load(), TransactionState::none().encode());
  EXPECT_EQ(file_size(db_path_), 4096u) << "only page 1 went to the database file";
  EXPECT_EQ(file_size(wal_path_), 32u + 3 * (4096 + 24));

  Conn& b = connect();
  EXPECT_EQ(committed_value(b, 2), 7);
  EXPECT_EQ(committed_value(b, 3), 7);

  open_database();
  Conn& c = connect();
  EXPECT_EQ(committed_value(c, 3), 7);
  EXPECT_EQ(committed_value(c, 1), 7);
}

TEST_P(PagerWalTest, SyncLevelDecidesTheLogFsyncAtCommit) {
  if (!sim_) GTEST_SKIP() << "counts syncs of the simulated disk";
  Conn& a = connect();
  struct Case {
    SyncMode mode;
    std::uint64_t syncs;
  };
  // The first commit of a log generation syncs its header whatever the level.
  commit_pages(a, 1, 2, 1);
  const Case cases[] = {{SyncMode::Off, 0}, {SyncMode::Normal, 0}, {SyncMode::Full, 1}};
  for (const auto& c : cases) {
    a.state.sync.store(static_cast<std::uint8_t>(c.mode));
    const std::uint64_t before = sim_->sync_count(wal_path_);
    commit_pages(a, 2, 2, 9);
    EXPECT_EQ(sim_->sync_count(wal_path_) - before, c.syncs) << static_cast<int>(c.mode);
  }
  // A transaction that changed nothing writes no frame.
  const std::uint64_t frames = a.wal->get_max_frame();
  ASSERT_TRUE(begin_write(a).ok());
  ASSERT_TRUE(commit(a).ok());
  EXPECT_EQ(a.wal->get_max_frame(), frames);
}

TEST_P(PagerWalTest, LargeTransactionIsWrittenInBatchesWithOneCommitFrame) {
  Conn& a = connect(4000);
  commit_pages(a, 1, 2500, 3);
  EXPECT_EQ(a.wal->get_max_frame(), 2500u);
  // Only the last frame carries the database size.
  auto wal = io_->open_file(wal_path_, io::OpenFlags::None, false).value();
  std::size_t commits = 0;
  for (std::uint64_t f = 1; f <= 2500; ++f) {
    auto buf = io::Buffer::new_temporary(24);
    auto c = wal->pread(wal_frame_offset(f, 4096),
                        io::Completion::new_read(
                            buf, [](io::ReadResult) { return std::optional<CompletionError>(); }));
    ASSERT_TRUE(io_->wait_for_completion(c.value()).ok());
    auto [h, rest] = parse_wal_frame_header(buf->as_slice());
    if (h.is_commit_frame()) {
      ++commits;
      EXPECT_EQ(f, 2500u);
      EXPECT_EQ(h.db_size, 2500u);
    }
  }
  EXPECT_EQ(commits, 1u);
  open_database();
  Conn& b = connect();
  EXPECT_EQ(committed_value(b, 2500), 3);
  EXPECT_EQ(committed_value(b, 1024), 3);
}

TEST_P(PagerWalTest, SpilledAndEvictedPagesAreWrittenAgainAtCommit) {
  Conn& a = connect(10);
  commit_pages(a, 1, 40, 5);
  EXPECT_EQ(a.pager->dirty_page_count(), 0u);
  // Spilled frames precede the commit's: more frames than pages.
  EXPECT_GT(a.wal->get_max_frame(), 40u);
  open_database();
  Conn& b = connect();
  for (std::uint32_t n = 2; n <= 40; ++n) EXPECT_EQ(committed_value(b, n), 5) << n;
}

TEST_P(PagerWalTest, NestedStatementLeavesTheCommitToTheOuterOne) {
  Conn& a = connect();
  ASSERT_TRUE(begin_write(a).ok());
  write_pages(a, 1, 2, 4);
  a.state.nested_statements.store(1);
  ASSERT_TRUE(commit(a).ok());
  EXPECT_EQ(a.pager->dirty_page_count(), 2u);
  EXPECT_TRUE(a.wal->holds_write_lock());
  a.state.nested_statements.store(0);
  ASSERT_TRUE(commit(a).ok());
  EXPECT_FALSE(a.wal->holds_write_lock());
}

TEST_P(PagerWalTest, RollbackDropsChangesAndSpilledFrames) {
  Conn& a = connect(10);
  commit_pages(a, 1, 5, 1);
  const std::uint64_t committed = a.wal->get_max_frame();
  ASSERT_TRUE(begin_write(a).ok());
  write_pages(a, 2, 30, 2);  // spills into the log
  EXPECT_GT(a.wal->get_max_frame(), committed);
  ASSERT_TRUE(a.pager->rollback_tx(a.state).ok());
  EXPECT_EQ(a.wal->get_max_frame(), committed);
  EXPECT_FALSE(a.wal->holds_write_lock());
  EXPECT_EQ(a.pager->dirty_page_count(), 0u);
  EXPECT_EQ(committed_value(a, 2), 1);
  EXPECT_EQ(committed_value(a, 5), 1);
  // The next transaction continues the committed log.
  commit_pages(a, 2, 2, 3);
  open_database();
  Conn& b = connect();
  EXPECT_EQ(committed_value(b, 2), 3);
  EXPECT_EQ(committed_value(b, 3), 1);
}

TEST_P(PagerWalTest, RollbackToASavepointTrimsTheLog) {
  Conn& a = connect(10);
  commit_pages(a, 1, 3, 1);
  ASSERT_TRUE(begin_write(a).ok());
  ASSERT_TRUE(a.pager->open_subjournal().ok());
  write_pages(a, 2, 2, 2);
  const std::uint32_t size = 3;
  ASSERT_TRUE(a.pager->open_savepoint_with_kind(SavepointKind::named("s", false), size, 9).ok());
  const std::uint64_t at_savepoint = a.wal->get_max_frame();
  write_pages(a, 2, 25, 3);  // spills frames after the savepoint
  EXPECT_GT(a.wal->get_max_frame(), at_savepoint);
  auto v = a.pager->rollback_to_named_savepoint("s");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(v.value(), 9u);
  EXPECT_EQ(a.wal->get_max_frame(), at_savepoint);
  EXPECT_EQ(value_of(a, 2), 2);
  EXPECT_EQ(value_of(a, 3), 1);
  ASSERT_TRUE(commit(a).ok());
  EXPECT_EQ(committed_value(a, 2), 2);
  EXPECT_EQ(
      run([&] {
        return a.pager->with_header([](const DatabaseHeader& h) { return h.database_size.get(); });
      }).value(),
      3u);
}

// Pages changed and spilled again within one transaction go back into their
// own frames: the log holds at most one frame per page of the transaction
// before the commit, whose frames then replace the spilled ones. A savepoint
// rolled back after such a rewrite still restores the older contents.
TEST_P(PagerWalTest, PagesSpilledAgainReuseTheirFrames) {
  Conn& a = connect(10);
  commit_pages(a, 1, 3, 1);
  const std::uint64_t committed = a.wal->get_max_frame();
  ASSERT_TRUE(begin_write(a).ok());
  ASSERT_TRUE(a.pager->open_subjournal().ok());
  for (std::uint8_t round : {2, 3, 4}) write_pages(a, 2, 30, round);
  EXPECT_GT(a.wal->get_max_frame(), committed);
  EXPECT_LE(a.wal->get_max_frame() - committed, 29u);
  ASSERT_TRUE(a.pager->open_savepoint_with_kind(SavepointKind::named("s", false), 30, 0).ok());
  write_pages(a, 2, 30, 5);
  write_pages(a, 2, 30, 6);
  EXPECT_LE(a.wal->get_max_frame() - committed, 29u);
  ASSERT_TRUE(a.pager->rollback_to_named_savepoint("s").ok());
  for (std::uint32_t n = 2; n <= 30; ++n) EXPECT_EQ(value_of(a, n), 4) << n;
  write_pages(a, 20, 20, 7);
  ASSERT_TRUE(commit(a).ok());
  // The commit's frames follow the committed end: one per page written.
  EXPECT_EQ(a.wal->get_max_frame(), committed + 30);
  open_database();
  Conn& b = connect();
  for (std::uint32_t n = 2; n <= 30; ++n) EXPECT_EQ(committed_value(b, n), n == 20 ? 7 : 4) << n;
  EXPECT_EQ(b.wal->get_max_frame(), committed + 30);
}

TEST_P(PagerWalTest, AutomaticCheckpointCopiesFramesIntoTheDatabaseFile) {
  Conn& a = connect();
  a.wal->set_checkpoint_threshold(4);
  a.state.sync.store(static_cast<std::uint8_t>(SyncMode::Normal));
  commit_pages(a, 1, 3, 1);
  commit_pages(a, 2, 6, 2);
  EXPECT_GE(file_size(db_path_), 6u * 4096);
  EXPECT_EQ(a.wal->backfill_frame(), a.wal->get_max_frame_in_wal());
  EXPECT_FALSE(a.pager->is_checkpointing());
  // The automatic checkpoint keeps the cache.
  EXPECT_GT(a.pager->with_page_cache([](PageCache& c) { return c.len(); }), 1u);
  open_database();
  Conn& b = connect();
  EXPECT_EQ(committed_value(b, 6), 2);
}

TEST_P(PagerWalTest, SynchronousOffStillPublishesTheBackfillSoTheLogRewinds) {
  Conn& a = connect();
  a.wal->set_checkpoint_threshold(4);
  a.state.sync.store(static_cast<std::uint8_t>(SyncMode::Off));
  for (int i = 0; i < 40; ++i) commit_pages(a, 1, 3, static_cast<std::uint8_t>(i));
  EXPECT_EQ(a.wal->backfill_frame(), a.wal->get_max_frame_in_wal());
  // Each restart rewinds the log, so it never holds more than a few commits.
  EXPECT_LE(file_size(wal_path_), 32u + 12 * (4096 + 24));
  EXPECT_EQ(committed_value(a, 3), 39);
}

TEST_P(PagerWalTest, CheckpointModes) {
  Conn& a = connect();
  commit_pages(a, 1, 4, 6);
  // Nothing copied yet: a passive checkpoint with nothing to do at sync OFF
  // finishes at once.
  auto passive =
      run([&] { return a.pager->checkpoint(CheckpointMode::passive(), SyncMode::Normal, false); });
  ASSERT_TRUE(passive.ok()) << passive.error().to_string();
  EXPECT_EQ(passive.value().wal_checkpoint_backfilled, 4u);
  EXPECT_EQ(a.wal->backfill_frame(), 4u);
  auto again =
      run([&] { return a.pager->checkpoint(CheckpointMode::passive(), SyncMode::Normal, false); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().wal_checkpoint_backfilled, 0u);

  commit_pages(a, 2, 2, 8);
  auto restart = a.pager->blocking_checkpoint(CheckpointMode::restart(), SyncMode::Normal);
  ASSERT_TRUE(restart.ok()) << restart.error().to_string();
  EXPECT_EQ(a.pager->with_page_cache([](PageCache& c) { return c.len(); }), 0u)
      << "blocking clears the cache";

  commit_pages(a, 3, 3, 9);
  auto truncate = a.pager->blocking_checkpoint(CheckpointMode::truncate(), SyncMode::Normal);
  ASSERT_TRUE(truncate.ok()) << truncate.error().to_string();
  EXPECT_EQ(file_size(wal_path_), 0u);
  EXPECT_EQ(file_size(db_path_), 4u * 4096);
  EXPECT_EQ(committed_value(a, 3), 9);
  EXPECT_EQ(committed_value(a, 2), 8);
  EXPECT_FALSE(a.pager->is_checkpointing());
}

TEST_P(PagerWalTest, FailedDatabaseFsyncNeverPublishesTheBackfill) {
  if (!sim_) GTEST_SKIP() << "needs injected faults";
  Conn& a = connect();
  commit_pages(a, 1, 4, 6);
  sim_->add_fault(io::SimFaultRule{
      .path_suffix = "test.db", .ops = io::SimOp::Sync, .fault = io::SimFault::Eio});
  auto r =
      run([&] { return a.pager->checkpoint(CheckpointMode::passive(), SyncMode::Normal, false); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(a.wal->backfill_frame(), 0u);
  // Calling again without clearing the state must not skip past the sync.
  auto again = a.pager->checkpoint(CheckpointMode::passive(), SyncMode::Normal, false);
  EXPECT_FALSE(again.ok() && again.value().is_done());
  EXPECT_EQ(a.wal->backfill_frame(), 0u);
  a.pager->cleanup_after_checkpoint_failure();
  EXPECT_FALSE(a.pager->is_checkpointing());
  // Nor may a restart rewind a log whose frames are not durable elsewhere.
  auto restart = a.pager->blocking_checkpoint(CheckpointMode::restart(), SyncMode::Normal);
  ASSERT_TRUE(restart.ok()) << restart.error().to_string();
  EXPECT_EQ(committed_value(a, 4), 6);
}

TEST_P(PagerWalTest, FailedLogFsyncAtCommitIsReportedWhenRetryIsOn) {
  if (!sim_) GTEST_SKIP() << "needs injected faults";
  Conn& a = connect();
  commit_pages(a, 1, 2, 1);
  a.state.retry_data_sync = true;
  sim_->add_fault(
      io::SimFaultRule{.path_suffix = "-wal", .ops = io::SimOp::Sync, .fault = io::SimFault::Eio});
  ASSERT_TRUE(begin_write(a).ok());
  write_pages(a, 2, 2, 5);
  auto r = commit(a);
  ASSERT_FALSE(r.ok());
  // A sync that fails inside the call is the commit's own error; a deferred
  // one is the completion's, which keeps the system's text of EIO.
  EXPECT_EQ(r.error().to_string(),
            GetParam() == Backend::SimDeferred
                ? "I/O error (sync): other error (" + std::string(std::strerror(EIO)) + ")"
                : std::string("I/O error (sync): other error"));
  ASSERT_TRUE(a.pager->rollback_tx(a.state).ok());
  EXPECT_EQ(committed_value(a, 2), 1);
}

TEST_P(PagerWalTest, FailedLogFsyncWithoutRetryStopsInsteadOfReportingSuccess) {
  if (GetParam() != Backend::Sim) GTEST_SKIP() << "one back-end is enough for a death test";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Conn& a = connect();
        commit_pages(a, 1, 2, 1);
        sim_->add_fault(io::SimFaultRule{
            .path_suffix = "-wal", .ops = io::SimOp::Sync, .fault = io::SimFault::Eio});
        if (!begin_write(a).ok()) return;
        write_pages(a, 2, 2, 5);
        (void)commit(a);
      },
      "fsync error \\(data_sync_retry=off\\)");
}

TEST_P(PagerWalTest, CheckpointCacheReuseNeedsTheExactFrame) {
  Conn& a = connect();
  commit_pages(a, 1, 2, 1);
  PageRef p2 = nullptr;
  ASSERT_TRUE(a.pager->begin_read_tx().ok());
  p2 = read(a, 2);
  a.pager->end_read_tx();
  const std::uint64_t tag = p2->wal_tag();
  ASSERT_TRUE(p2->has_wal_tag());
  auto hit = a.pager->cache_get_for_checkpoint(2, wal_tag_frame(tag), wal_tag_epoch(tag));
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit.value());
  EXPECT_FALSE(
      a.pager->cache_get_for_checkpoint(2, wal_tag_frame(tag) + 1, wal_tag_epoch(tag)).value());
  EXPECT_FALSE(
      a.pager->cache_get_for_checkpoint(2, wal_tag_frame(tag), wal_tag_epoch(tag) + 1).value());
  p2->set_dirty();
  EXPECT_FALSE(
      a.pager->cache_get_for_checkpoint(2, wal_tag_frame(tag), wal_tag_epoch(tag)).value());
  p2->clear_dirty();
}

TEST_P(PagerWalTest, ShutdownAndVacuumEntry) {
  Conn& a = connect();
  auto vac = a.pager->begin_vacuum_blocking_tx();
  ASSERT_FALSE(vac.ok());
  EXPECT_NE(vac.error().message().find("page 1 must already be allocated"), std::string::npos);
  commit_pages(a, 1, 3, 2);
  ASSERT_TRUE(a.pager->checkpoint_shutdown(0, SyncMode::Full).ok());
  EXPECT_GT(file_size(wal_path_), 0u) << "with the switch off close only syncs";
  ASSERT_TRUE(a.pager->checkpoint_shutdown(1, SyncMode::Full).ok());
  EXPECT_EQ(file_size(wal_path_), 0u);
  open_database();
  Conn& b = connect();
  EXPECT_EQ(committed_value(b, 3), 2);
}

}  // namespace
}  // namespace qorda_core::storage
