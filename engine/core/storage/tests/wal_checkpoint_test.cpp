#include <gtest/gtest.h>

#include "engine/core/io/memory.h"
#include "engine/core/io/sim.h"
#include "engine/core/storage/tests/wal_test_util.h"
#include "engine/core/storage/wal_file.h"

namespace qorda_core::storage {
namespace {

using test::FileTarget;
using test::make_page;
using test::read_via_wal;
using test::run_checkpoint;
using test::write_tx;

constexpr std::uint32_t kPage = 512;

struct Db {
  std::shared_ptr<io::IO> io;
  WalFileSharedRef shared;
  std::shared_ptr<BufferPool> pool;
  io::FileRef db_file;
  std::unique_ptr<FileTarget> target;

  explicit Db(std::shared_ptr<io::IO> backend) : io(std::move(backend)) {
    pool = BufferPool::begin_init(io, 65536);
    (void)pool->finalize_with_page_size(kPage);
    shared = open_shared_if_exists(*io, "c.db-wal", io::OpenFlags::Create).value();
    db_file = io->open_file("c.db", io::OpenFlags::Create, false).value();
    target = std::make_unique<FileTarget>(*io, db_file, kPage);
  }
  std::shared_ptr<WalFile> conn() {
    return WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
  }
  // Byte 0 of page `id` in the database file (0 when absent).
  std::uint8_t db_byte(std::uint64_t id) {
    auto bytes = test::read_file(*io, "c.db");
    const std::size_t off = (id - 1) * kPage;
    return off < bytes.size() ? bytes[off] : 0;
  }
  std::uint64_t wal_size() { return shared->file->size().value(); }
};

class CheckpointTest : public ::testing::TestWithParam<int> {
 protected:
  static std::shared_ptr<io::IO> backend(int i) {
    if (i == 0) return std::make_shared<io::MemoryIO>();
    return std::make_shared<io::SimIO>(io::SimOptions{.seed = 5, .defer = true});
  }
  Db db{backend(GetParam())};
};

TEST_P(CheckpointTest, NothingToBackfillIsDoneAtOnceWithoutLocks) {
  auto c = db.conn();
  auto r = c->checkpoint_with(*db.target, CheckpointMode::passive());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->is_done());
  EXPECT_EQ(r->value().wal_checkpoint_backfilled, 0u);
  EXPECT_FALSE(r->value().maybe_guard.has_value());
  EXPECT_EQ(db.shared->checkpoint_lock.holders(), 0u);
}

TEST_P(CheckpointTest, PassiveCopiesTheNewestFrameOfEveryPage) {
  auto w = db.conn();
  // Page 1 in frames 1, 3 and 5; page 2 in frames 2 and 4.
  for (std::uint8_t v = 1; v <= 5; ++v)
    ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v % 2 ? 1 : 2, kPage, v)}, 2, kPage).ok());
  auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->wal_max_frame, 5u);
  EXPECT_EQ(r->wal_total_backfilled, 5u);
  EXPECT_EQ(r->wal_checkpoint_backfilled, 5u);
  ASSERT_TRUE(r->maybe_guard.has_value());  // kept for the caller's follow-up
  EXPECT_EQ(r->maybe_guard->kind(), CheckpointGuardKind::Read0);
  EXPECT_EQ(db.target->pages_written, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(db.db_byte(1), 5);
  EXPECT_EQ(db.db_byte(2), 4);
  // Not published: that waits for the database file's fsync.
  EXPECT_EQ(w->backfill_frame(), 0u);
  r->release_guard();
  EXPECT_EQ(db.shared->checkpoint_lock.holders(), 0u);
  w->publish_backfill(5);
  EXPECT_EQ(w->backfill_frame(), 5u);

  // A reader now reads everything from the database file.
  ASSERT_TRUE(w->begin_read_tx().ok());
  EXPECT_EQ(w->read_lock_index(), 0u);
  EXPECT_EQ(w->find_frame(1, std::nullopt).value(), std::nullopt);
  w->end_read_tx();
}

TEST_P(CheckpointTest, CachedImagesOfTheExactFrameAreNotReadFromTheLog) {
  auto w = db.conn();
  auto p1 = make_page(1, kPage, 7);
  auto p2 = make_page(2, kPage, 8);
  ASSERT_TRUE(write_tx(*db.io, *w, {p1, p2}, 2, kPage).ok());
  db.target->cached = {p1, p2};
  auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(db.target->cache_hits, 2);
  EXPECT_EQ(db.db_byte(2), 8);
}

TEST_P(CheckpointTest, FullStopsAtAReaderAndIsBusy) {
  auto w = db.conn();
  auto reader = db.conn();
  for (std::uint8_t v = 1; v <= 4; ++v)
    ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 10, kPage).ok());
  ASSERT_TRUE(reader->begin_read_tx().ok());  // pins frame 4
  for (std::uint8_t v = 5; v <= 8; ++v)
    ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 10, kPage).ok());
  auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::full());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::Busy);
  // Frames up to the pinned one were copied; nothing was published, and no
  // lock is left.
  EXPECT_EQ(db.db_byte(4), 4);
  EXPECT_EQ(db.db_byte(5), 0);
  EXPECT_EQ(w->backfill_frame(), 0u);
  EXPECT_EQ(db.shared->checkpoint_lock.holders(), 0u);
  EXPECT_EQ(db.shared->write_lock.holders(), 0u);
  EXPECT_EQ(w->checkpoint_state(), CheckpointStateKind::Start);
  // PASSIVE copies the same and keeps the guard for the caller.
  auto p = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->wal_total_backfilled, 4u);
  EXPECT_EQ(p->wal_max_frame, 8u);
  reader->end_read_tx();
}

TEST_P(CheckpointTest, RestartRewindsTheLogAndTheNextWriterStartsAtFrameOne) {
  auto w = db.conn();
  auto reader = db.conn();
  for (std::uint8_t v = 1; v <= 3; ++v)
    ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 3, kPage).ok());
  const WalHeader before = w->coordination()->wal_header();

  ASSERT_TRUE(reader->begin_read_tx().ok());
  auto busy = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::restart());
  ASSERT_FALSE(busy.ok());
  reader->end_read_tx();

  const int syncs = db.target->syncs;
  auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::restart());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(db.target->syncs, syncs + 1);  // the database file is durable before the rewind
  EXPECT_EQ(r->wal_checkpoint_backfilled, 3u);
  ASSERT_TRUE(r->maybe_guard.has_value());
  EXPECT_EQ(r->maybe_guard->kind(), CheckpointGuardKind::Writer);
  r->release_guard();
  const WalSnapshot s = w->coordination()->load_snapshot();
  EXPECT_EQ(s.max_frame, 0u);
  EXPECT_EQ(s.checkpoint_seq, before.checkpoint_seq + 1);
  EXPECT_EQ(w->coordination()->wal_header().salt_1, before.salt_1 + 1);

  // The next commit writes a new header, cuts the old frames and starts at
  // frame 1; a scan finds only the new generation.
  const std::uint64_t old_size = db.wal_size();
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(9, kPage, 9)}, 9, kPage).ok());
  EXPECT_EQ(w->get_max_frame(), 1u);
  EXPECT_LT(db.wal_size(), old_size);
  ASSERT_TRUE(reader->begin_read_tx().ok());
  EXPECT_EQ(read_via_wal(*db.io, *reader, 9, *db.pool), 9);
  EXPECT_EQ(read_via_wal(*db.io, *reader, 1, *db.pool), std::nullopt);
  reader->end_read_tx();
  auto again = open_shared_if_exists(*db.io, "c.db-wal", io::OpenFlags::None).value();
  EXPECT_EQ(again->max_frame.load(), 1u);
  EXPECT_EQ(again->header_copy().checkpoint_seq, before.checkpoint_seq + 1);
}

TEST_P(CheckpointTest, TruncateHonoursItsBoundAndTruncatesTheLog) {
  auto w = db.conn();
  for (std::uint8_t v = 1; v <= 3; ++v)
    ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 3, kPage).ok());
  auto bounded = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::truncate(2));
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().kind(), VarloError::Kind::Busy);
  EXPECT_EQ(db.shared->checkpoint_lock.holders(), 0u);

  auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::truncate(3));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  for (int step = 0; step < 3; ++step) {
    auto t = w->truncate_wal(*r, 0);
    ASSERT_TRUE(t.ok());
    if (step < 2) {
      ASSERT_TRUE(t->is_io());
      ASSERT_TRUE(db.io->wait_for_completion(t->io().single).ok());
    } else {
      EXPECT_TRUE(t->is_done());
    }
  }
  EXPECT_EQ(db.wal_size(), 0u);
  r->release_guard();
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(4, kPage, 4)}, 4, kPage).ok());
  EXPECT_EQ(db.wal_size(), wal_frame_offset(2, kPage));
}

INSTANTIATE_TEST_SUITE_P(Backends, CheckpointTest, ::testing::Values(0, 1), [](const auto& info) {
  return info.param == 0 ? "Memory" : "SimDeferred";
});

// A failed fsync of the database file must stop the restart: otherwise the
// next writer overwrites frames that never became durable.
TEST(CheckpointFaults, FailedDatabaseSyncNeverRewindsTheLog) {
  auto sim = std::make_shared<io::SimIO>();
  Db db(sim);
  auto w = db.conn();
  for (std::uint8_t v = 1; v <= 3; ++v)
    ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 3, kPage).ok());
  ASSERT_TRUE(sim->wait_for_completion(w->sync(0).value()).ok());
  const WalSnapshot before = w->coordination()->load_snapshot();
  sim->add_fault({.path_suffix = "c.db", .ops = io::SimOp::Sync, .fault = io::SimFault::Eio});
  for (auto mode : {CheckpointMode::restart(), CheckpointMode::truncate()}) {
    auto r =
        run_checkpoint(*db.io, *w, *db.target, mode, mode.kind == CheckpointMode::Kind::Truncate);
    ASSERT_FALSE(r.ok()) << mode.debug_string();
    EXPECT_EQ(r.error().kind(), VarloError::Kind::CompletionError);
    EXPECT_EQ(w->coordination()->load_snapshot(), before);
    EXPECT_EQ(db.shared->checkpoint_lock.holders(), 0u);
    EXPECT_EQ(db.shared->write_lock.holders(), 0u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(db.shared->read_locks[i].holders(), 0u);
    sim->add_fault({.path_suffix = "c.db", .ops = io::SimOp::Sync, .fault = io::SimFault::Eio});
  }
  sim->clear_faults();
  // The log cannot be truncated behind the caller's back either.
  CheckpointResult fake;
  auto t = w->truncate_wal(fake, 0);
  ASSERT_FALSE(t.ok());
  // The next writer appends after the old frames, and a crash keeps them.
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(4, kPage, 4)}, 4, kPage).ok());
  EXPECT_EQ(w->get_max_frame(), 4u);
  ASSERT_TRUE(sim->wait_for_completion(w->sync(0).value()).ok());
  sim->crash();
  auto scanned = open_shared_if_exists(*sim, "c.db-wal", io::OpenFlags::None).value();
  EXPECT_EQ(scanned->max_frame.load(), 4u);
}

TEST(CheckpointFaults, FailedPageWriteReleasesEverything) {
  auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = 2, .defer = true});
  Db db(sim);
  auto w = db.conn();
  ASSERT_TRUE(
      write_tx(*db.io, *w, {make_page(1, kPage, 1), make_page(5, kPage, 5)}, 5, kPage).ok());
  sim->add_fault({.path_suffix = "c.db", .ops = io::SimOp::Write, .fault = io::SimFault::Eio});
  auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(db.shared->checkpoint_lock.holders(), 0u);
  EXPECT_EQ(db.shared->read_locks[0].holders(), 0u);
  EXPECT_EQ(w->checkpoint_state(), CheckpointStateKind::Start);
  EXPECT_EQ(w->backfill_frame(), 0u);
  // A later attempt succeeds.
  EXPECT_TRUE(run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive()).ok());
}

// At synchronous=OFF nobody syncs or publishes after the copy; the log must
// still be rewound instead of growing with every commit.
TEST(CheckpointSyncOff, TheLogStaysBounded) {
  auto io = std::make_shared<io::MemoryIO>();
  Db db(io);
  db.target->off = true;
  auto w = db.conn();
  w->set_checkpoint_threshold(5);
  std::uint64_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(write_tx(*io, *w, {make_page(i % 4 + 1, kPage, static_cast<std::uint8_t>(i))}, 4,
                         kPage, WAL_TX_TRY_RESTART)
                    .ok());
    if (w->should_checkpoint()) {
      auto r = run_checkpoint(*io, *w, *db.target, CheckpointMode::passive());
      ASSERT_TRUE(r.ok());
    }
    largest = std::max(largest, db.wal_size());
  }
  EXPECT_EQ(db.target->syncs, 0);
  EXPECT_LE(largest, wal_frame_offset(8, kPage));
  EXPECT_EQ(db.db_byte(4), static_cast<std::uint8_t>(195));
}

TEST(CheckpointRecords, WriteBatchRuns) {
  WriteBatch b;
  b.insert(5, io::Buffer::new_temporary(1));
  EXPECT_EQ(b.run_count(), 1u);
  b.insert(7, io::Buffer::new_temporary(1));
  EXPECT_EQ(b.run_count(), 2u);
  b.insert(6, io::Buffer::new_temporary(1));
  EXPECT_EQ(b.run_count(), 1u);
  b.insert(6, io::Buffer::new_temporary(1));
  EXPECT_EQ(b.run_count(), 1u);
  b.insert(0, io::Buffer::new_temporary(1));
  EXPECT_EQ(b.run_count(), 2u);
  auto taken = b.take();
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken.front().first, 0u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.run_count(), 0u);
}

TEST(CheckpointRecords, ModeText) {
  struct Case {
    const char* text;
    std::optional<CheckpointMode::Kind> kind;
  };
  const Case cases[] = {{"passive", CheckpointMode::Kind::Passive},
                        {"FULL", CheckpointMode::Kind::Full},
                        {"ReStArT", CheckpointMode::Kind::Restart},
                        {"truncate", CheckpointMode::Kind::Truncate},
                        {"restart ", std::nullopt},
                        {" full", std::nullopt},
                        {"trunc", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    auto m = CheckpointMode::from_str(c.text);
    EXPECT_EQ(m.has_value(), c.kind.has_value()) << c.text;
    if (m && c.kind) {
      EXPECT_EQ(m->kind, *c.kind) << c.text;
    }
  }
  EXPECT_EQ(CheckpointMode::passive().debug_string(), "Passive { upper_bound_inclusive: None }");
  EXPECT_EQ(CheckpointMode::truncate(4).debug_string(),
            "Truncate { upper_bound_inclusive: Some(4) }");
}

TEST(CheckpointRecords, AutoCheckpointThreshold) {
  auto io = std::make_shared<io::MemoryIO>();
  Db db(io);
  auto w = db.conn();
  w->set_checkpoint_threshold(3);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(write_tx(*io, *w, {make_page(1, kPage, 1)}, 1, kPage).ok());
  EXPECT_FALSE(w->should_checkpoint());
  ASSERT_TRUE(write_tx(*io, *w, {make_page(1, kPage, 1)}, 1, kPage).ok());
  EXPECT_TRUE(w->should_checkpoint());
}

}  // namespace
}  // namespace qorda_core::storage
