// The simulated back-end: durability, crashes torn at sectors, injected
// faults and deferred completions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/core/io/sim.h"

namespace qorda_core::io {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<SimIO> make(SimOptions o = {}) { return std::make_shared<SimIO>(o); }

VResult<void> write(IO& io, File& f, std::uint64_t pos, Bytes b) {
  Completion c = TRY(f.pwrite(pos, Buffer::create(std::move(b)), Completion::new_write(nullptr)));
  return io.wait_for_completion(c);
}
VResult<void> sync(IO& io, File& f) {
  Completion c = TRY(f.sync(Completion::new_sync(nullptr)));
  return io.wait_for_completion(c);
}
// Reads len bytes at pos; the count read and the bytes.
VResult<std::pair<std::int32_t, Bytes>> read(IO& io, File& f, std::uint64_t pos, std::size_t len) {
  auto buf = Buffer::new_temporary(len);
  std::int32_t n = -1;
  Completion c = TRY(
      f.pread(pos, Completion::new_read(buf, [&](ReadResult r) -> std::optional<CompletionError> {
                if (r.ok()) n = r.value().bytes;
                return std::nullopt;
              })));
  TRY(io.wait_for_completion(c));
  return std::make_pair(n, Bytes(buf->data(), buf->data() + buf->len()));
}

TEST(SimIO, SyncMakesDurableCrashDropsTheRest) {
  for (double survive : {0.0, 1.0}) {
    auto sim = make({.survive_rate = survive});
    auto f = sim->open_file("db", OpenFlags::Create, false).value();
    ASSERT_TRUE(write(*sim, *f, 0, Bytes(1024, 1)).ok());
    ASSERT_TRUE(sync(*sim, *f).ok());
    ASSERT_TRUE(write(*sim, *f, 512, Bytes(1024, 2)).ok());
    ASSERT_TRUE(f->truncate(1000, Completion::new_trunc(nullptr)).ok());
    EXPECT_EQ(sim->volatile_image("db")->size(), 1000u);
    EXPECT_EQ(*sim->durable_image("db"), Bytes(1024, 1));
    sim->crash();
    Bytes expect = Bytes(1024, 1);
    if (survive == 1.0) {
      expect.resize(1536, 2);
      std::fill(expect.begin() + 512, expect.end(), 2);
      expect.resize(1000);
    }
    EXPECT_EQ(*sim->volatile_image("db"), expect) << survive;
    // Handles from before the crash are dead; a reopen sees the image.
    EXPECT_FALSE(read(*sim, *f, 0, 10).ok());
    auto g = sim->open_file("db", OpenFlags::None, false).value();
    EXPECT_EQ(g->size().value(), expect.size());
  }
}

TEST(SimIO, CrashTearsWritesAtSectors) {
  // Every 512-byte sector of an unsynced write is either all old or all new.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    auto sim = make({.seed = seed});
    auto f = sim->open_file("db", OpenFlags::Create, false).value();
    ASSERT_TRUE(write(*sim, *f, 0, Bytes(8192, 0xAA)).ok());
    ASSERT_TRUE(sync(*sim, *f).ok());
    ASSERT_TRUE(write(*sim, *f, 256, Bytes(4096, 0xBB)).ok());  // unaligned: partial sectors
    sim->crash();
    Bytes img = *sim->volatile_image("db");
    ASSERT_EQ(img.size(), 8192u);
    for (std::size_t s = 256; s < 256 + 4096;) {
      std::size_t end = std::min<std::size_t>((s / 512 + 1) * 512, 256 + 4096);
      for (std::size_t i = s + 1; i < end; ++i)
        ASSERT_EQ(img[i], img[s]) << "seed " << seed << " byte " << i;
      s = end;
    }
    EXPECT_EQ(img[0], 0xAA);
    EXPECT_EQ(img[8191], 0xAA);
  }
}

TEST(SimIO, SameSeedSameCrash) {
  auto run = [](std::uint64_t seed) {
    auto sim = make({.seed = seed});
    auto f = sim->open_file("db", OpenFlags::Create, false).value();
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(write(*sim, *f, i * 512, Bytes(512, static_cast<std::uint8_t>(i + 1))).ok());
    sim->crash();
    return *sim->volatile_image("db");
  };
  EXPECT_EQ(run(7), run(7));
}

TEST(SimIO, PowerGoesAfterTheNthMutation) {
  auto sim = make();
  auto f = sim->open_file("wal", OpenFlags::Create, false).value();
  sim->crash_after(2);
  ASSERT_TRUE(write(*sim, *f, 0, Bytes(10, 1)).ok());
  ASSERT_TRUE(sync(*sim, *f).ok());  // the second mutation still lands
  EXPECT_TRUE(sim->powered_off());
  auto w = write(*sim, *f, 10, Bytes(10, 2));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().completion_error()->op(), "pwrite");
  EXPECT_FALSE(read(*sim, *f, 0, 10).ok());
  EXPECT_EQ(sim->mutating_ops(), 2u);
  sim->crash();
  EXPECT_FALSE(sim->powered_off());
  EXPECT_EQ(*sim->volatile_image("wal"), Bytes(10, 1));
  EXPECT_EQ(sim->sync_count("wal"), 1u);
}

TEST(SimIO, InjectedFaults) {
  auto sim = make();
  auto f = sim->open_file("main.db", OpenFlags::Create, false).value();
  ASSERT_TRUE(write(*sim, *f, 0, Bytes(4096, 3)).ok());

  // EIO through the completion, on the second matching read only.
  sim->add_fault(
      {.path_suffix = ".db", .ops = SimOp::Read, .skip = 1, .times = 1, .fault = SimFault::Eio});
  EXPECT_TRUE(read(*sim, *f, 0, 16).ok());
  auto bad = read(*sim, *f, 0, 16);
  ASSERT_FALSE(bad.ok());
  // Other is the kind of EIO: the system's text names the cause.
  EXPECT_EQ(bad.error().to_string(),
            "I/O error (pread): other error (" + std::string(std::strerror(EIO)) + ")");
  EXPECT_TRUE(read(*sim, *f, 0, 16).ok());
  sim->clear_faults();

  // Refused before it is under way: the completion stays unfinished.
  sim->add_fault({.ops = SimOp::Write, .fault = SimFault::EioSync});
  Completion c = Completion::new_write(nullptr);
  EXPECT_FALSE(f->pwrite(0, Buffer::create({1}), c).ok());
  EXPECT_FALSE(c.finished());
  sim->clear_faults();

  // Short read and short write report fewer bytes.
  sim->add_fault({.ops = SimOp::Read, .fault = SimFault::ShortRead});
  EXPECT_LT(read(*sim, *f, 0, 4096).value().first, 4096);
  sim->add_fault({.ops = SimOp::Write, .fault = SimFault::ShortWrite});
  std::int32_t n = -1;
  Completion w = f->pwrite(8192, Buffer::create(Bytes(100, 9)),
                           Completion::new_write([&](CompletionResult r) { n = r.value(); }))
                     .value();
  EXPECT_TRUE(w.succeeded());
  EXPECT_LT(n, 100);
  EXPECT_EQ(f->size().value(), 8192u + n);

  // A failed sync makes nothing durable.
  sim->clear_faults();
  sim->add_fault({.ops = SimOp::Sync, .fault = SimFault::Eio});
  EXPECT_FALSE(sync(*sim, *f).ok());
  EXPECT_TRUE(sim->durable_image("main.db")->empty());
  EXPECT_TRUE(sync(*sim, *f).ok());
  EXPECT_EQ(sim->durable_image("main.db")->size(), 8192u + n);
}

TEST(SimIO, DeferredCompletionsFinishInStep) {
  auto sim = make({.seed = 11, .defer = true, .ops_per_step = 1});
  auto f = sim->open_file("db", OpenFlags::Create, false).value();
  std::vector<int> order;
  std::vector<Completion> cs;
  for (int i = 0; i < 6; ++i) {
    cs.push_back(
        f->pwrite(i * 10, Buffer::create(Bytes(10, static_cast<std::uint8_t>(i))),
                  Completion::new_write([&order, i](CompletionResult) { order.push_back(i); }))
            .value());
    EXPECT_FALSE(cs.back().finished());
  }
  EXPECT_EQ(sim->pending(), 6u);
  EXPECT_TRUE(sim->volatile_image("db")->empty());  // nothing runs before step
  ASSERT_TRUE(sim->step().ok());
  EXPECT_EQ(order.size(), 1u);
  ASSERT_TRUE(sim->drain_completions(cs).ok());
  EXPECT_EQ(order.size(), 6u);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));  // out of order for this seed
  EXPECT_EQ(sim->volatile_image("db")->size(), 60u);

  // Cancelled operations never run.
  Completion c = f->pwrite(1000, Buffer::create({1}), Completion::new_write(nullptr)).value();
  std::vector<Completion> list{c};
  ASSERT_TRUE(sim->cancel(list).ok());
  EXPECT_EQ(sim->pending(), 0u);
  EXPECT_EQ(c.get_error()->kind(), CompletionError::Kind::Aborted);
  EXPECT_EQ(sim->volatile_image("db")->size(), 60u);

  // A crash finishes what was pending with EIO.
  Completion p = f->pwrite(0, Buffer::create({1}), Completion::new_write(nullptr)).value();
  sim->crash();
  EXPECT_TRUE(p.failed());
}

TEST(SimIO, WaitingForALostCompletionFailsInsteadOfHanging) {
  auto sim = make({.defer = true});
  Completion never = Completion::new_write(nullptr);  // issued to nobody
  auto w = sim->wait_for_completion(never);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), VarloError::Kind::InternalError);
  std::vector<Completion> list{never};
  EXPECT_FALSE(sim->drain_completions(list).ok());
}

TEST(SimIO, SyncOnlyCoversWritesThatHaveRun) {
  // A sync issued while a write is still in flight does not make that
  // write durable: callers must wait for writes before syncing.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    auto sim = make({.seed = seed, .defer = true, .ops_per_step = 1});
    auto f = sim->open_file("db", OpenFlags::Create, false).value();
    Completion w =
        f->pwrite(0, Buffer::create(Bytes(512, 2)), Completion::new_write(nullptr)).value();
    Completion s = f->sync(Completion::new_sync(nullptr)).value();
    while (!s.finished()) ASSERT_TRUE(sim->step().ok());
    EXPECT_EQ(sim->durable_image("db")->size(), w.finished() ? 512u : 0u) << seed;
    ASSERT_TRUE(sim->wait_for_completion(w).ok());
  }
}

}  // namespace
}  // namespace qorda_core::io
