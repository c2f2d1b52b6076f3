#include "engine/core/storage/wal_coordination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "engine/core/io/memory.h"

namespace qorda_core::storage {
namespace {

struct Coord {
  WalFileSharedRef shared = std::make_shared<WalFileShared>();
  InProcessWalCoordination c{shared};
  io::MemoryIO io;

  Coord() { shared->enabled = true; }
  // Publishes a committed state as a writer would.
  WalSnapshot commit(std::uint64_t max_frame, std::uint64_t nbackfills = 0) {
    c.publish_commit(max_frame, {7, static_cast<std::uint32_t>(max_frame)},
                     shared->transaction_count.load() + 1);
    c.publish_backfill(nbackfills);
    return c.load_snapshot();
  }
  QordaRwLock& mark(std::size_t i) { return shared->read_locks[i]; }
};

TEST(QordaRwLock, SharedExclusiveAndValue) {
  QordaRwLock l(5);
  EXPECT_EQ(l.value(), 5u);
  EXPECT_TRUE(l.try_read());
  EXPECT_TRUE(l.try_read());
  EXPECT_EQ(l.holders(), 4u);
  EXPECT_FALSE(l.try_write());
  l.unlock();
  l.unlock();
  ASSERT_TRUE(l.try_write());
  EXPECT_FALSE(l.try_read());  // fails at once while a writer holds it
  l.set_value(9);
  EXPECT_EQ(l.value(), 9u);
  EXPECT_EQ(l.holders(), 1u);
  l.unlock();
  EXPECT_EQ(l.raw(), std::uint64_t{9} << 32);
  EXPECT_EQ(l.to_string(), "QordaRwLock(" + std::to_string(std::uint64_t{9} << 32) + ")");
}

TEST(QordaRwLockDeath, BrokenProtocolIsFatal) {
  QordaRwLock l;
  EXPECT_DEATH(l.unlock(), "unlock called with no readers or writers");
  EXPECT_DEATH(l.set_value(1), "must hold exclusive lock");
}

TEST(InProcessCoordination, FullyBackfilledSnapshotTakesMarkZero) {
  Coord t;
  const WalSnapshot empty = t.c.load_snapshot();
  auto lock = t.c.try_begin_read_tx(empty);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->is_mark0());
  t.c.end_read_tx(*lock);

  // A checkpointer holding mark 0 exclusively makes it busy.
  ASSERT_TRUE(t.mark(0).try_write());
  EXPECT_FALSE(t.c.try_begin_read_tx(empty).has_value());
  t.mark(0).unlock();
  EXPECT_EQ(t.mark(0).holders(), 0u);
}

TEST(InProcessCoordination, ReaderClaimsAMarkAtItsMaxFrame) {
  Coord t;
  const WalSnapshot s = t.commit(10);
  auto lock = t.c.try_begin_read_tx(s);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->index(), 1u);
  EXPECT_EQ(t.mark(1).value(), 10u);
  EXPECT_EQ(t.mark(1).holders(), 2u);
  EXPECT_EQ(t.c.min_pinned_read_frame(), 10u);
  t.c.end_read_tx(*lock);
  EXPECT_EQ(t.c.min_pinned_read_frame(), std::nullopt);
}

TEST(InProcessCoordination, JoinsTheBestHeldMarkWhenNoneCanBeClaimed) {
  Coord t;
  const WalSnapshot s = t.commit(20);
  // Every mark held shared by other readers, with values below 20.
  const std::uint32_t values[] = {0, 3, 12, 12, 5};
  for (std::size_t i = 1; i < 5; ++i) {
    ASSERT_TRUE(t.mark(i).try_write());
    t.mark(i).set_value(values[i]);
    t.mark(i).unlock();
    ASSERT_TRUE(t.mark(i).try_read());
  }
  auto lock = t.c.try_begin_read_tx(s);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->index(), 2u);  // 12 is the best; mark 2 wins the tie
  EXPECT_EQ(t.mark(2).value(), 12u);
  t.c.end_read_tx(*lock);

  // All marks unused and none can be taken: busy.
  for (std::size_t i = 1; i < 5; ++i) {
    t.mark(i).unlock();
    ASSERT_TRUE(t.mark(i).try_write());
    t.mark(i).set_value(READ_MARK_UNUSED);
    t.mark(i).unlock();
    ASSERT_TRUE(t.mark(i).try_read());
  }
  EXPECT_FALSE(t.c.try_begin_read_tx(s).has_value());
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(t.mark(i).holders(), 2u) << i;
}

TEST(InProcessCoordination, CommitDuringBeginMakesItBusyAndReleasesTheMark) {
  Coord t;
  const WalSnapshot s = t.commit(4);
  t.commit(6);  // published after the snapshot was loaded
  EXPECT_FALSE(t.c.try_begin_read_tx(s).has_value());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(t.mark(i).holders(), 0u) << i;
}

TEST(InProcessCoordination, SafeCheckpointFrameResetsFreeMarksAndStopsAtReaders) {
  Coord t;
  t.commit(30);
  const std::uint32_t values[] = {0, 4, 7, READ_MARK_UNUSED, 40};
  for (std::size_t i = 1; i < 5; ++i) {
    ASSERT_TRUE(t.mark(i).try_write());
    t.mark(i).set_value(values[i]);
    t.mark(i).unlock();
  }
  // No reader: marks below 30 are reset (mark 1 to 30, others unused).
  EXPECT_EQ(t.c.determine_max_safe_checkpoint_frame(30), 30u);
  EXPECT_EQ(t.mark(1).value(), 30u);
  EXPECT_EQ(t.mark(2).value(), READ_MARK_UNUSED);
  EXPECT_EQ(t.mark(3).value(), READ_MARK_UNUSED);
  EXPECT_EQ(t.mark(4).value(), 40u);  // at or above M: untouched

  // A reader on mark 2 at 7 holds the checkpoint there.
  ASSERT_TRUE(t.mark(2).try_write());
  t.mark(2).set_value(7);
  t.mark(2).unlock();
  ASSERT_TRUE(t.mark(2).try_read());
  EXPECT_EQ(t.c.determine_max_safe_checkpoint_frame(30), 7u);
  EXPECT_EQ(t.mark(2).value(), 7u);
  EXPECT_EQ(t.c.min_pinned_read_frame(), 7u);
}

TEST(InProcessCoordination, RestartIsBusyWhileAReaderHoldsAMark) {
  Coord t;
  t.commit(5, 5);
  ASSERT_TRUE(t.mark(0).try_write());
  ASSERT_TRUE(t.mark(3).try_read());
  const WalHeader before = t.c.wal_header();
  auto r = t.c.begin_restart(t.io);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::Busy);
  EXPECT_EQ(t.mark(1).holders(), 0u);
  EXPECT_EQ(t.mark(2).holders(), 0u);
  EXPECT_EQ(t.c.wal_header(), before);
  EXPECT_EQ(t.c.load_snapshot().max_frame, 5u);
  t.mark(3).unlock();

  // Without readers: a new generation, marks 1..4 held until end_restart.
  const std::uint64_t tx_count = t.shared->transaction_count.load();
  auto ok = t.c.begin_restart(t.io);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->max_frame, 0u);
  EXPECT_EQ(ok->nbackfills, 0u);
  EXPECT_EQ(ok->checkpoint_seq, before.checkpoint_seq + 1);
  EXPECT_EQ(ok->transaction_count, tx_count);
  EXPECT_EQ(t.c.wal_header().salt_1, before.salt_1 + 1);
  EXPECT_FALSE(t.c.wal_is_initialized());
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(t.mark(i).is_write_locked()) << i;
  t.c.end_restart();
  EXPECT_EQ(t.mark(1).value(), 0u);
  EXPECT_EQ(t.mark(2).value(), READ_MARK_UNUSED);
  t.mark(0).unlock();
}

TEST(InProcessCoordination, RestartForWriteNeedsTheOnlyMarkZeroHold) {
  Coord t;
  t.commit(3, 3);
  ASSERT_TRUE(t.mark(0).try_read());  // the caller
  ASSERT_TRUE(t.mark(0).try_read());  // someone else
  auto none = t.c.try_restart_log_for_write(t.io);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(t.mark(0).holders(), 4u);
  t.mark(0).unlock();

  auto done = t.c.try_restart_log_for_write(t.io);
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->max_frame, 0u);
  EXPECT_EQ(t.mark(0).holders(), 2u);  // the caller's hold is back
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(t.mark(i).holders(), 0u);
  t.mark(0).unlock();
}

TEST(InProcessCoordination, FrameIndex) {
  Coord t;
  for (std::uint64_t f = 1; f <= 9; ++f) t.c.cache_frame(f % 3 + 1, f);  // pages 2,3,1,2,3,1,...
  // Page 1: frames 3, 6, 9.
  EXPECT_EQ(t.c.find_frame(1, 1, 9, std::nullopt), 9u);
  EXPECT_EQ(t.c.find_frame(1, 1, 8, std::nullopt), 6u);
  EXPECT_EQ(t.c.find_frame(1, 7, 8, std::nullopt), std::nullopt);
  // A watermark lifts the lower bound.
  EXPECT_EQ(t.c.find_frame(1, 7, 9, 4), 3u);
  EXPECT_EQ(t.c.find_frame(99, 1, 9, std::nullopt), std::nullopt);

  auto latest = t.c.iter_latest_frames(4, 8);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{1, 6}, {2, 7}, {3, 8}};
  EXPECT_EQ(latest, want);

  // Reusing frame 5 forgets frames 5..9 first.
  t.c.cache_frame(7, 5);
  EXPECT_EQ(t.c.find_frame(1, 1, 9, std::nullopt), 3u);
  EXPECT_EQ(t.c.find_frame(7, 1, 9, std::nullopt), 5u);
  EXPECT_EQ(t.shared->max_cached_frame.load(), 5u);

  t.c.rollback_cache(0);
  EXPECT_TRUE(t.c.iter_latest_frames(0, 100).empty());
  EXPECT_EQ(t.shared->max_cached_frame.load(), 0u);
}

// Many pages (the index grows several times) and cuts that drop some pages
// whole while others keep older frames: every lookup must match a plain
// model of the rule, the newest frame within the bounds.
TEST(InProcessCoordination, FrameIndexMatchesAModelThroughGrowthAndCuts) {
  Coord t;
  std::map<std::uint64_t, std::vector<std::uint64_t>> model;
  std::mt19937_64 rng(7);
  std::uint64_t next_frame = 1;
  const auto model_find = [&](std::uint64_t page, std::uint64_t lower,
                              std::uint64_t upper) -> std::optional<std::uint64_t> {
    auto it = model.find(page);
    if (it == model.end()) return std::nullopt;
    for (auto f = it->second.rbegin(); f != it->second.rend(); ++f) {
      if (*f > upper) continue;
      if (*f < lower) return std::nullopt;
      return *f;
    }
    return std::nullopt;
  };
  const auto model_cut = [&](std::uint64_t first_dropped) {
    for (auto it = model.begin(); it != model.end();) {
      while (!it->second.empty() && it->second.back() >= first_dropped) it->second.pop_back();
      it = it->second.empty() ? model.erase(it) : std::next(it);
    }
  };
  // 3000 scattered pages, the second half only in frames a cut removes:
  // their slots empty out among the first half's, across two regrowths.
  std::vector<std::uint64_t> scattered;
  for (int i = 0; i < 3000; ++i) scattered.push_back(2 + rng() % 100000000);
  std::sort(scattered.begin(), scattered.end());
  scattered.erase(std::unique(scattered.begin(), scattered.end()), scattered.end());
  std::shuffle(scattered.begin(), scattered.end(), rng);
  for (std::uint64_t page : scattered) {
    t.c.cache_frame(page, next_frame);
    model[page].push_back(next_frame++);
  }
  const std::uint64_t half = scattered.size() / 2;
  t.c.rollback_cache(half);
  model_cut(half + 1);
  ASSERT_EQ(model.size(), half);
  for (std::uint64_t page : scattered)
    ASSERT_EQ(t.c.find_frame(page, 1, half, std::nullopt), model_find(page, 1, half))
        << "page " << page;
  model.clear();
  t.c.rollback_cache(0);
  next_frame = 1;
  for (int round = 0; round < 6; ++round) {
    // A few hundred new frames over up to 700 pages, hot pages repeating.
    for (int i = 0; i < 400; ++i) {
      const std::uint64_t page = rng() % 2 == 0 ? 1 + rng() % 20 : 1 + rng() % 700;
      t.c.cache_frame(page, next_frame);
      model[page].push_back(next_frame);
      ++next_frame;
    }
    // Cut back by a random amount, as a rollback does.
    const std::uint64_t keep = next_frame - 1 - rng() % 300;
    t.c.rollback_cache(keep);
    model_cut(keep + 1);
    next_frame = keep + 1;
    for (std::uint64_t page = 0; page <= 705; ++page) {
      const std::uint64_t upper = 1 + rng() % next_frame;
      const std::uint64_t lower = 1 + rng() % upper;
      ASSERT_EQ(t.c.find_frame(page, lower, upper, std::nullopt), model_find(page, lower, upper))
          << "round " << round << " page " << page << " [" << lower << ", " << upper << "]";
      ASSERT_EQ(t.c.find_frame(page, 1, next_frame, std::nullopt), model_find(page, 1, next_frame))
          << "round " << round << " page " << page;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
    for (const auto& [page, frames] : model) want.emplace_back(page, frames.back());
    EXPECT_EQ(t.c.iter_latest_frames(1, next_frame), want) << "round " << round;
  }
}

TEST(InProcessCoordination, PreparingTheHeader) {
  Coord t;
  auto h = t.c.prepare_wal_header(t.io, 1);  // the stored form of 65536
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->page_size, 65536u);
  EXPECT_EQ(h->magic, WAL_MAGIC_LE);
  EXPECT_TRUE(h->salt_1 != 0 || h->salt_2 != 0);
  EXPECT_EQ(wal_header_checksum(*h), h->checksum());
  EXPECT_EQ(t.c.load_snapshot().last_checksum, h->checksum());
  t.c.mark_initialized();
  EXPECT_FALSE(t.c.prepare_wal_header(t.io, 4096).has_value());

  // After a restart the restart's salts and sequence are kept.
  ASSERT_TRUE(t.mark(0).try_write());
  auto r = t.c.begin_restart(t.io);
  ASSERT_TRUE(r.ok());
  t.c.end_restart();
  t.mark(0).unlock();
  const WalHeader restarted = t.c.wal_header();
  auto h2 = t.c.prepare_wal_header(t.io, 4096);
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(h2->salt_1, restarted.salt_1);
  EXPECT_EQ(h2->salt_2, restarted.salt_2);
  EXPECT_EQ(h2->checkpoint_seq, 1u);
  EXPECT_EQ(h2->page_size, 65536u);
  EXPECT_EQ(wal_header_checksum(*h2), h2->checksum());
}

TEST(InProcessCoordination, CheckpointGuards) {
  struct Case {
    CheckpointMode mode;
    bool reader_on_mark0;
    bool writer;
    bool busy;
    CheckpointGuardKind kind;
  };
  const Case cases[] = {
      {CheckpointMode::passive(), false, false, false, CheckpointGuardKind::Read0},
      {CheckpointMode::passive(), false, true, false, CheckpointGuardKind::Read0},
      {CheckpointMode::passive(), true, false, true, CheckpointGuardKind::Read0},
      {CheckpointMode::full(), false, true, true, CheckpointGuardKind::Writer},
      {CheckpointMode::restart(), false, false, false, CheckpointGuardKind::Writer},
      {CheckpointMode::truncate(), true, false, true, CheckpointGuardKind::Writer},
  };
  for (const Case& c : cases) {
    Coord t;
    if (c.reader_on_mark0) {
      ASSERT_TRUE(t.mark(0).try_read());
    }
    if (c.writer) {
      ASSERT_TRUE(t.c.try_begin_write_tx());
    }
    auto g = t.c.acquire_checkpoint_guard(c.mode);
    SCOPED_TRACE(c.mode.debug_string());
    if (c.busy) {
      ASSERT_FALSE(g.ok());
      EXPECT_EQ(g.error().kind(), VarloError::Kind::Busy);
      EXPECT_EQ(t.shared->checkpoint_lock.holders(), 0u);
      EXPECT_EQ(t.mark(0).holders(), c.reader_on_mark0 ? 2u : 0u);
      EXPECT_EQ(t.shared->write_lock.holders(), c.writer ? 1u : 0u);
      continue;
    }
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, c.kind);
    // A second checkpointer is busy.
    EXPECT_FALSE(t.c.acquire_checkpoint_guard(CheckpointMode::passive()).ok());
    t.c.release_checkpoint_guard(*g == CheckpointGuardKind::Writer);
    EXPECT_EQ(t.shared->checkpoint_lock.holders(), 0u);
    EXPECT_EQ(t.mark(0).holders(), 0u);
    // A Read0 release never touches the writer's lock.
    EXPECT_EQ(t.shared->write_lock.holders(), c.writer ? 1u : 0u);
  }
}

TEST(InProcessCoordination, VacuumGuardFromHeldLockReleasesItOnFailure) {
  Coord t;
  ASSERT_TRUE(t.shared->checkpoint_lock.try_write());
  ASSERT_TRUE(t.c.try_begin_write_tx());
  auto g = t.c.acquire_vacuum_checkpoint_guard_from_held_lock();
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(t.shared->checkpoint_lock.holders(), 0u);
  EXPECT_EQ(t.mark(0).holders(), 0u);
  t.c.end_write_tx();
}

TEST(InProcessCoordinationDeath, ReadMarkRangeIsFatal) {
  Coord t;
  WalSnapshot s;
  s.max_frame = std::uint64_t{1} << 32;
  EXPECT_DEATH(t.c.try_begin_read_tx(s), "max_frame exceeds u32 read mark range");
}

}  // namespace
}  // namespace qorda_core::storage
