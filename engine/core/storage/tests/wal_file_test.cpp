#include "engine/core/storage/wal_file.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/core/io/memory.h"
#include "engine/core/io/sim.h"
#include "engine/core/storage/tests/wal_test_util.h"

namespace qorda_core::storage {
namespace {

using test::commit_pages;
using test::make_page;
using test::read_via_wal;
using test::write_tx;

using test::kPage;

// One database's log with any number of connections, on a chosen back-end.
struct Db {
  std::shared_ptr<io::IO> io;
  WalFileSharedRef shared;
  std::shared_ptr<BufferPool> pool;
  std::string path = "t.db-wal";

  explicit Db(std::shared_ptr<io::IO> backend) : io(std::move(backend)) {
    pool = BufferPool::begin_init(io, 65536);
    (void)pool->finalize_with_page_size(kPage);
    auto s = open_shared_if_exists(*io, path, io::OpenFlags::Create);
    EXPECT_TRUE(s.ok());
    shared = s.value();
  }
  std::shared_ptr<WalFile> conn() {
    return WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
  }
};

std::vector<std::shared_ptr<io::IO>> backends() {
  return {std::make_shared<io::MemoryIO>(),
          std::make_shared<io::SimIO>(io::SimOptions{.seed = 11, .defer = true})};
}

class WalFileTest : public ::testing::TestWithParam<int> {
 protected:
  Db db{backends()[static_cast<std::size_t>(GetParam())]};
};

TEST_P(WalFileTest, EmptyLogReadsEverythingFromTheDatabaseFile) {
  auto c = db.conn();
  EXPECT_EQ(c->read_lock_index(), WalFile::NO_LOCK_HELD);
  EXPECT_EQ(c->checkpoint_threshold(), 1000u);
  EXPECT_EQ(c->get_min_frame(), 0u);
  ASSERT_TRUE(c->begin_read_tx().ok());
  EXPECT_EQ(c->read_lock_index(), 0u);
  EXPECT_EQ(c->get_min_frame(), 1u);
  EXPECT_EQ(c->get_max_frame(), 0u);
  for (std::uint64_t p : {1, 2, 100})
    EXPECT_EQ(c->find_frame(p, std::nullopt).value(), std::nullopt);
  c->end_read_tx();
  c->end_read_tx();  // harmless
  EXPECT_FALSE(c->holds_read_lock());
}

TEST_P(WalFileTest, CommitsAreSeenByNewSnapshotsOnly) {
  auto a = db.conn();
  auto b = db.conn();
  ASSERT_TRUE(
      write_tx(*db.io, *a, {make_page(1, kPage, 0x11), make_page(2, kPage, 0x22)}, 2, kPage).ok());

  // b's first transaction sees the commit and reports a change.
  auto changed = b->begin_read_tx();
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed.value());
  EXPECT_EQ(read_via_wal(*db.io, *b, 1, *db.pool), 0x11);
  EXPECT_EQ(read_via_wal(*db.io, *b, 2, *db.pool), 0x22);
  EXPECT_EQ(read_via_wal(*db.io, *b, 3, *db.pool), std::nullopt);

  // a commits again while b keeps its snapshot.
  ASSERT_TRUE(write_tx(*db.io, *a, {make_page(1, kPage, 0x33)}, 2, kPage).ok());
  EXPECT_EQ(read_via_wal(*db.io, *b, 1, *db.pool), 0x11);
  // b cannot write on its stale snapshot; the writer slot is free again.
  auto stale = b->begin_write_tx(0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), VarloError::Kind::BusySnapshot);
  EXPECT_FALSE(b->holds_write_lock());
  b->end_read_tx();

  ASSERT_TRUE(b->begin_read_tx().value());
  EXPECT_EQ(read_via_wal(*db.io, *b, 1, *db.pool), 0x33);
  b->end_read_tx();
  // No commit in between: unchanged.
  ASSERT_TRUE(b->begin_read_tx().ok());
  b->end_read_tx();
  EXPECT_FALSE(b->begin_read_tx().value());
  b->end_read_tx();
}

TEST_P(WalFileTest, OneWriterAtATime) {
  auto a = db.conn();
  auto b = db.conn();
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(b->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  auto busy = b->begin_write_tx(0);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), VarloError::Kind::Busy);
  a->end_write_tx();
  EXPECT_TRUE(b->begin_write_tx(0).ok());
  b->end_write_tx();
  a->end_read_tx();
  b->end_read_tx();
}

TEST_P(WalFileTest, FramesReadBackWithTheirTagsAndCommitSizes) {
  auto a = db.conn();
  std::vector<PageRef> pages = {make_page(7, kPage, 1), make_page(3, kPage, 2),
                                make_page(9, kPage, 3)};
  ASSERT_TRUE(write_tx(*db.io, *a, pages, 9, kPage).ok());
  ASSERT_TRUE(write_tx(*db.io, *a, {make_page(7, kPage, 4)}, 9, kPage).ok());
  // Committed pages are clean and carry their frame.
  EXPECT_FALSE(pages[0]->is_dirty());
  EXPECT_EQ(wal_tag_frame(pages[1]->wal_tag()), 2u);

  ASSERT_TRUE(a->begin_read_tx().ok());
  std::vector<std::uint8_t> raw(kPage + WAL_FRAME_HEADER_SIZE);
  std::vector<std::uint32_t> sizes;
  for (std::uint64_t f = 1; f <= 4; ++f) {
    ASSERT_TRUE(db.io->wait_for_completion(a->read_frame_raw(f, raw).value()).ok());
    sizes.push_back(parse_wal_frame_header(raw).first.db_size);
  }
  // Only the last frame of each commit carries the database size.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{0, 0, 9, 9}));
  EXPECT_EQ(a->changed_pages_after(0).value(), (std::vector<std::uint32_t>{7, 3, 9}));
  EXPECT_TRUE(a->changed_pages_after(4).value().empty());

  PageRef p = test::empty_page(7);
  const std::uint32_t epoch = a->coordination()->checkpoint_epoch();
  ASSERT_TRUE(db.io->wait_for_completion(a->read_frame(4, p, *db.pool).value()).ok());
  EXPECT_EQ(test::first_byte(p), 4);
  EXPECT_EQ(p->wal_tag(), make_wal_tag(epoch, 4));
  EXPECT_FALSE(p->is_locked());

  // One read for consecutive frames; a frame of another page fails them all.
  std::vector<PageRef> batch = {test::empty_page(7), test::empty_page(3), test::empty_page(9)};
  ASSERT_TRUE(
      db.io->wait_for_completion(a->read_frames_batch(1, batch, *db.pool, nullptr).value()).ok());
  EXPECT_EQ(test::first_byte(batch[2]), 3);
  EXPECT_EQ(wal_tag_frame(batch[2]->wal_tag()), 3u);
  std::vector<PageRef> wrong = {test::empty_page(3), test::empty_page(4), test::empty_page(7)};
  auto c = a->read_frames_batch(2, wrong, *db.pool, nullptr);
  ASSERT_TRUE(c.ok());
  auto w = db.io->wait_for_completion(c.value());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "WAL frame page mismatch at frame 3: expected page 4, got 9");
  for (const auto& q : wrong) {
    EXPECT_FALSE(q->is_loaded());
    EXPECT_FALSE(q->is_locked());
    EXPECT_FALSE(q->has_wal_tag());
  }
  a->end_read_tx();
}

TEST_P(WalFileTest, ShortFrameReadLeavesThePageUnloaded) {
  auto a = db.conn();
  ASSERT_TRUE(
      write_tx(*db.io, *a, {make_page(1, kPage, 1), make_page(2, kPage, 2)}, 2, kPage).ok());
  auto file = a->wal_file().value();
  const std::uint64_t cut = wal_frame_offset(2, kPage) + 100;
  ASSERT_TRUE(
      db.io
          ->wait_for_completion(
              file->truncate(cut, io::Completion::new_trunc([](io::CompletionResult) {})).value())
          .ok());
  ASSERT_TRUE(a->begin_read_tx().ok());
  PageRef p = test::empty_page(2);
  auto w = db.io->wait_for_completion(a->read_frame(2, p, *db.pool).value());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "I/O error: short read on WAL frame at offset " +
                                       std::to_string(wal_frame_offset(2, kPage)) +
                                       ": expected 512 bytes, got 76");
  EXPECT_FALSE(p->is_locked());
  EXPECT_FALSE(p->is_loaded());
  EXPECT_FALSE(p->has_wal_tag());
  a->end_read_tx();
}

TEST_P(WalFileTest, SpilledFramesJoinTheCommitOrAreRolledBack) {
  auto a = db.conn();
  auto b = db.conn();
  ASSERT_TRUE(write_tx(*db.io, *a, {make_page(1, kPage, 1)}, 1, kPage).ok());
  const WalSnapshot committed = a->coordination()->load_snapshot();

  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  const PageSize ps = PageSize::from_bytes(kPage).value();
  std::vector<PageRef> spill = {make_page(2, kPage, 2), make_page(3, kPage, 3)};
  ASSERT_TRUE(db.io->wait_for_completion(a->append_frames_vectored(spill, ps).value()).ok());
  EXPECT_EQ(a->get_max_frame(), 3u);
  EXPECT_EQ(a->find_frame(2, std::nullopt).value(), 2u);  // the writer sees its spill
  a->rollback(std::nullopt);
  EXPECT_EQ(a->get_max_frame(), committed.max_frame);
  EXPECT_EQ(a->get_last_checksum(), committed.last_checksum);
  EXPECT_EQ(a->find_frame(2, std::nullopt).value(), std::nullopt);

  // Spill again, then commit: the commit's frames follow the spilled ones.
  ASSERT_TRUE(db.io->wait_for_completion(a->append_frames_vectored(spill, ps).value()).ok());
  ASSERT_TRUE(commit_pages(*db.io, *a, {make_page(4, kPage, 4)}, 4, kPage).ok());
  EXPECT_EQ(a->get_max_frame(), 4u);
  a->end_write_tx();
  a->end_read_tx();
  ASSERT_TRUE(b->begin_read_tx().ok());
  EXPECT_EQ(read_via_wal(*db.io, *b, 3, *db.pool), 3);
  EXPECT_EQ(read_via_wal(*db.io, *b, 4, *db.pool), 4);
  b->end_read_tx();

  // The log scans back to the same state.
  auto again = open_shared_if_exists(*db.io, db.path, io::OpenFlags::None);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->max_frame.load(), 4u);
}

// A page spilled again in the same transaction goes back into its own frame,
// so the log does not grow; the commit then rebuilds the checksum chain from
// the committed end, and the log read back from the file holds the commit.
TEST_P(WalFileTest, SpillingAPageAgainWritesItsFrameInPlace) {
  auto a = db.conn();
  auto b = db.conn();
  ASSERT_TRUE(write_tx(*db.io, *a, {make_page(1, kPage, 1)}, 1, kPage).ok());
  const std::size_t frame_bytes = kPage + 24;
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  const PageSize ps = PageSize::from_bytes(kPage).value();
  auto spill = [&](std::vector<PageRef> pages) {
    return db.io->wait_for_completion(a->append_frames_vectored(pages, ps).value()).ok();
  };
  ASSERT_TRUE(spill({make_page(2, kPage, 2), make_page(3, kPage, 3), make_page(4, kPage, 4)}));
  EXPECT_EQ(a->get_max_frame(), 4u);
  // Page 2 alone again, then pages 3 and 4 (adjacent frames, one write)
  // beside a page new to the log.
  ASSERT_TRUE(spill({make_page(2, kPage, 0x22)}));
  EXPECT_EQ(a->get_max_frame(), 4u);
  ASSERT_TRUE(
      spill({make_page(3, kPage, 0x33), make_page(4, kPage, 0x44), make_page(5, kPage, 5)}));
  EXPECT_EQ(a->get_max_frame(), 5u);
  EXPECT_EQ(test::read_file(*db.io, db.path).size(), 32 + 5 * frame_bytes);
  for (auto [page, frame] : {std::pair{2, 2}, {3, 3}, {4, 4}, {5, 5}})
    EXPECT_EQ(a->find_frame(page, std::nullopt).value(), std::optional<std::uint64_t>(frame));
  EXPECT_EQ(read_via_wal(*db.io, *a, 2, *db.pool), 0x22);
  EXPECT_EQ(read_via_wal(*db.io, *a, 4, *db.pool), 0x44);

  // The commit carries every page spilled, and starts right after the
  // committed frame 1.
  ASSERT_TRUE(commit_pages(*db.io, *a,
                           {make_page(2, kPage, 0x22), make_page(3, kPage, 0x33),
                            make_page(4, kPage, 0x44), make_page(5, kPage, 0x55)},
                           5, kPage)
                  .ok());
  EXPECT_EQ(a->get_max_frame(), 5u);
  a->end_write_tx();
  a->end_read_tx();
  ASSERT_TRUE(b->begin_read_tx().ok());
  for (auto [page, fill] : {std::pair{1, 1}, {2, 0x22}, {3, 0x33}, {4, 0x44}, {5, 0x55}})
    EXPECT_EQ(read_via_wal(*db.io, *b, page, *db.pool), std::optional<std::uint8_t>(fill));
  b->end_read_tx();

  // A scan of the file accepts every frame up to the commit.
  auto again = open_shared_if_exists(*db.io, db.path, io::OpenFlags::None);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->max_frame.load(), 5u);
  EXPECT_EQ(again.value()->last_checksum, a->get_last_checksum());

  // The next transaction spills a page of the last commit: that frame is
  // committed, so it is appended, not overwritten.
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  ASSERT_TRUE(spill({make_page(2, kPage, 0x66)}));
  EXPECT_EQ(a->get_max_frame(), 6u);
  a->rollback(std::nullopt);
  a->end_write_tx();
  a->end_read_tx();
  ASSERT_TRUE(b->begin_read_tx().ok());
  EXPECT_EQ(read_via_wal(*db.io, *b, 2, *db.pool), 0x22);
  b->end_read_tx();
}

// A transaction rolled back after rewriting frames leaves the committed log
// as it was, and the next commit chains on from it again.
TEST_P(WalFileTest, RollbackAfterAnInPlaceSpillKeepsTheCommittedLog) {
  auto a = db.conn();
  ASSERT_TRUE(write_tx(*db.io, *a, {make_page(1, kPage, 1)}, 1, kPage).ok());
  const WalSnapshot committed = a->coordination()->load_snapshot();
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  const PageSize ps = PageSize::from_bytes(kPage).value();
  for (std::uint8_t fill : {2, 3}) {
    ASSERT_TRUE(db.io
                    ->wait_for_completion(a->append_frames_vectored(
                                               std::vector<PageRef>{make_page(2, kPage, fill)}, ps)
                                              .value())
                    .ok());
  }
  EXPECT_EQ(a->get_max_frame(), 2u);
  a->rollback(std::nullopt);
  EXPECT_EQ(a->get_max_frame(), committed.max_frame);
  EXPECT_EQ(a->find_frame(2, std::nullopt).value(), std::nullopt);
  // Frames appended after the committed end as usual.
  ASSERT_TRUE(
      db.io
          ->wait_for_completion(
              a->append_frames_vectored(std::vector<PageRef>{make_page(3, kPage, 3)}, ps).value())
          .ok());
  ASSERT_TRUE(commit_pages(*db.io, *a, {make_page(4, kPage, 4)}, 4, kPage).ok());
  EXPECT_EQ(a->get_max_frame(), 3u);
  a->end_write_tx();
  a->end_read_tx();
  auto again = open_shared_if_exists(*db.io, db.path, io::OpenFlags::None);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->max_frame.load(), 3u);
}

TEST_P(WalFileTest, SavepointRollbackKeepsEarlierFramesOfTheTransaction) {
  auto a = db.conn();
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  const PageSize ps = PageSize::from_bytes(kPage).value();
  ASSERT_TRUE(db.io->wait_for_completion(*a->prepare_wal_start(ps).value()).ok());
  ASSERT_TRUE(db.io->wait_for_completion(a->prepare_wal_finish(0).value()).ok());
  ASSERT_TRUE(
      db.io
          ->wait_for_completion(
              a->append_frames_vectored(std::vector<PageRef>{make_page(2, kPage, 2)}, ps).value())
          .ok());
  const SavepointWalPosition sp{a->get_max_frame(), a->get_last_checksum(),
                                a->get_checkpoint_seq()};
  ASSERT_TRUE(
      db.io
          ->wait_for_completion(
              a->append_frames_vectored(std::vector<PageRef>{make_page(3, kPage, 3)}, ps).value())
          .ok());
  a->rollback(sp);
  EXPECT_EQ(a->get_max_frame(), 1u);
  EXPECT_EQ(a->find_frame(3, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(a->find_frame(2, std::nullopt).value(), 1u);
  a->rollback(std::nullopt);
  a->end_write_tx();
  a->end_read_tx();
}

TEST_P(WalFileTest, ImportingRawFrames) {
  auto a = db.conn();
  std::vector<std::uint8_t> img(kPage, 0x42);
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  ASSERT_TRUE(a->write_frame_raw(*db.pool, 1, 5, 0, img, kPage, 0).ok());
  ASSERT_TRUE(a->write_frame_raw(*db.pool, 2, 6, 6, img, kPage, 0).ok());
  EXPECT_EQ(a->coordination()->load_snapshot().max_frame, 2u);  // the commit frame published it
  // Re-importing identical content is a no-op; different content conflicts.
  EXPECT_TRUE(a->write_frame_raw(*db.pool, 1, 5, 0, img, kPage, 0).ok());
  std::vector<std::uint8_t> other(kPage, 0x43);
  auto conflict = a->write_frame_raw(*db.pool, 1, 5, 0, other, kPage, 0);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().to_string(),
            "Conflict: frame content differs from the WAL: frame_id=1");
  auto ahead = a->write_frame_raw(*db.pool, 4, 5, 0, img, kPage, 0);
  ASSERT_FALSE(ahead.ok());
  EXPECT_EQ(ahead.error().kind(), VarloError::Kind::InvalidArgument);
  auto bad = a->write_frame_raw(*db.pool, 3, 5, 0, img, 1000, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Corrupt database: invalid page size: 1000");
  a->end_write_tx();
  a->end_read_tx();
}

TEST_P(WalFileTest, SyncClearsDirtyOnlyOnSuccess) {
  auto a = db.conn();
  ASSERT_TRUE(write_tx(*db.io, *a, {make_page(1, kPage, 1)}, 1, kPage).ok());
  EXPECT_TRUE(a->is_dirty());
  ASSERT_TRUE(db.io->wait_for_completion(a->sync(0).value()).ok());
  EXPECT_FALSE(a->is_dirty());
  EXPECT_FALSE(a->is_syncing());
}

INSTANTIATE_TEST_SUITE_P(Backends, WalFileTest, ::testing::Values(0, 1), [](const auto& info) {
  return info.param == 0 ? "Memory" : "SimDeferred";
});

TEST(WalFileFaults, FailedLogSyncKeepsDirtyAndFailedHeaderSyncKeepsTheHeaderUnwritten) {
  auto sim = std::make_shared<io::SimIO>();
  Db db(sim);
  auto a = db.conn();
  sim->add_fault({.path_suffix = "t.db-wal", .ops = io::SimOp::Sync, .fault = io::SimFault::Eio});
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  const PageSize ps = PageSize::from_bytes(kPage).value();
  ASSERT_TRUE(db.io->wait_for_completion(*a->prepare_wal_start(ps).value()).ok());
  EXPECT_FALSE(db.io->wait_for_completion(a->prepare_wal_finish(0).value()).ok());
  EXPECT_FALSE(a->coordination()->wal_is_initialized());
  // The next attempt writes the header again.
  auto again = a->prepare_wal_start(ps);
  ASSERT_TRUE(again.ok() && again->has_value());
  ASSERT_TRUE(db.io->wait_for_completion(**again).ok());
  ASSERT_TRUE(db.io->wait_for_completion(a->prepare_wal_finish(0).value()).ok());
  ASSERT_TRUE(commit_pages(*db.io, *a, {make_page(1, kPage, 1)}, 1, kPage).ok());
  sim->add_fault({.path_suffix = "t.db-wal", .ops = io::SimOp::Sync, .fault = io::SimFault::Eio});
  EXPECT_FALSE(db.io->wait_for_completion(a->sync(0).value()).ok());
  EXPECT_TRUE(a->is_dirty());
  EXPECT_FALSE(a->is_syncing());
  a->end_write_tx();
  a->end_read_tx();
}

TEST(WalFileFaults, ShortHeaderWriteFailsTheHeaderCompletion) {
  auto sim = std::make_shared<io::SimIO>();
  Db db(sim);
  auto a = db.conn();
  sim->add_fault(
      {.path_suffix = "t.db-wal", .ops = io::SimOp::Write, .fault = io::SimFault::ShortWrite});
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(a->begin_write_tx(0).ok());
  auto start = a->prepare_wal_start(PageSize::from_bytes(kPage).value());
  ASSERT_TRUE(start.ok() && start->has_value());
  auto w = db.io->wait_for_completion(**start);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "I/O error: partial write");
  a->end_write_tx();
  a->end_read_tx();
}

// An IO that counts the pauses of the read-transaction back-off.
class CountingIO : public io::MemoryIO {
 public:
  void yield_now() override { ++yields; }
  void sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  int yields = 0;
  std::vector<std::int64_t> sleeps;
};

TEST(WalFileReadTx, PersistentContentionBacksOffThenIsBusy) {
  auto io = std::make_shared<CountingIO>();
  Db db(io);
  auto a = db.conn();
  ASSERT_TRUE(db.shared->read_locks[0].try_write());  // a checkpointer holds mark 0
  auto r = a->begin_read_tx();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::Busy);
  EXPECT_EQ(io->yields, 4);
  ASSERT_EQ(io->sleeps.size(), 91u);
  EXPECT_EQ(io->sleeps.front(), 39);
  EXPECT_EQ(io->sleeps[1], 156);
  EXPECT_EQ(io->sleeps.back(), 322959);
  EXPECT_FALSE(a->holds_read_lock());
  EXPECT_EQ(db.shared->vacuum_lock.holders(), 0u);
  db.shared->read_locks[0].unlock();
}

TEST(WalFileReadTx, VacuumExcludesReadersAtOnce) {
  auto io = std::make_shared<CountingIO>();
  Db db(io);
  auto reader = db.conn();
  auto vacuum = db.conn();
  ASSERT_TRUE(reader->begin_read_tx().ok());
  auto busy = vacuum->begin_vacuum_blocking_tx();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), VarloError::Kind::Busy);
  reader->end_read_tx();

  ASSERT_TRUE(vacuum->begin_vacuum_blocking_tx().ok());
  EXPECT_TRUE(vacuum->holds_write_lock());
  auto r = reader->begin_read_tx();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::Busy);
  EXPECT_TRUE(io->sleeps.empty());  // no back-off while VACUUM runs
  vacuum->end_write_tx();
  vacuum->release_vacuum_lock();
  EXPECT_TRUE(reader->begin_read_tx().ok());
  reader->end_read_tx();
}

TEST(WalFileReadTx, VacuumAgainstACheckpointHoldingTheWriteLockIsBusy) {
  Db db(std::make_shared<io::MemoryIO>());
  auto vacuum = db.conn();
  auto g = vacuum->coordination()->acquire_checkpoint_guard(CheckpointMode::full());
  ASSERT_TRUE(g.ok());
  auto busy = vacuum->begin_vacuum_blocking_tx();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), VarloError::Kind::Busy);
  EXPECT_EQ(db.shared->vacuum_lock.holders(), 0u);
  vacuum->coordination()->release_checkpoint_guard(true);
}

TEST(WalFileDeath, ProtocolErrorsAreFatal) {
  Db db(std::make_shared<io::MemoryIO>());
  auto a = db.conn();
  EXPECT_DEATH((void)a->begin_write_tx(0),
               "must have a read transaction to begin a write transaction");
  ASSERT_TRUE(a->begin_read_tx().ok());
  EXPECT_DEATH((void)a->begin_read_tx(),
               "cannot start a new read tx without ending an existing one");
  EXPECT_DEATH((void)a->find_frame(1, 5),
               "frame_watermark must be <= than current WAL max_frame value");
  a->end_read_tx();
}

}  // namespace
}  // namespace qorda_core::storage
