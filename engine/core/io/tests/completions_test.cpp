// Completion outcomes, groups, wakers, the block driver and the default
// vectored write, on back-ends that finish inside the call and later.
#include <gtest/gtest.h>

#include <thread>

#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/io/memory.h"
#include "engine/core/io/sim.h"

namespace qorda_core::io {
namespace {

CompletionError eio() { return CompletionError::io(IoErrorKind::Other, "pwrite"); }

// Counts the calls of a write-style callback and keeps the last result.
struct Probe {
  int calls = 0;
  std::optional<CompletionResult> last;
  WriteComplete cb() {
    return [this](CompletionResult r) {
      ++calls;
      last = std::move(r);
    };
  }
};

TEST(Completion, NullIsFinishedAndSucceeded) {
  Completion c;
  EXPECT_TRUE(c.finished());
  EXPECT_TRUE(c.succeeded());
  EXPECT_FALSE(c.get_error());
  auto p = c.poll(Waker{});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->ok());
}

TEST(Completion, FirstCallbackWinsSecondOnlyWakes) {
  Probe probe;
  Completion c = Completion::new_write(probe.cb());
  EXPECT_FALSE(c.finished());
  c.complete(10);
  c.error(eio());
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.last->value(), 10);
  EXPECT_TRUE(c.succeeded());

  int woken = 0;
  Waker w{&woken, [](const void* d) { ++*static_cast<int*>(const_cast<void*>(d)); }};
  c.set_waker(w);  // already finished: wakes at once
  EXPECT_EQ(woken, 1);
}

TEST(Completion, ReadCallbackErrorBecomesOutcome) {
  auto buf = Buffer::new_temporary(16);
  Completion c = Completion::new_read(buf, [](ReadResult r) -> std::optional<CompletionError> {
    EXPECT_TRUE(r.ok());
    return CompletionError::short_read(3, 16, r.value().bytes);
  });
  c.complete(4);
  ASSERT_TRUE(c.finished());
  EXPECT_FALSE(c.succeeded());
  MemoryIO io;
  auto w = io.wait_for_completion(c);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "I/O error: short read on page 3: expected 16 bytes, got 4");
}

TEST(Completion, PollRegistersWakerAndFinishingWakesIt) {
  Completion c = Completion::new_sync(nullptr);
  int woken = 0;
  Waker w{&woken, [](const void* d) { ++*static_cast<int*>(const_cast<void*>(d)); }};
  EXPECT_FALSE(c.poll(w).has_value());
  c.complete(0);
  EXPECT_EQ(woken, 1);
  auto p = c.poll(w);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->ok());
}

TEST(Completion, ReplacedWakerIsWokenSameTaskIsKept) {
  Completion c = Completion::new_write(nullptr);
  int a = 0, b = 0;
  auto inc = [](const void* d) { ++*static_cast<int*>(const_cast<void*>(d)); };
  c.set_waker(Waker{&a, inc});
  c.set_waker(Waker{&a, inc});  // same task: kept, nobody woken
  EXPECT_EQ(a, 0);
  c.set_waker(Waker{&b, inc});  // another task: the old one is woken
  EXPECT_EQ(a, 1);
  c.complete(0);
  EXPECT_EQ(b, 1);
}

TEST(CompletionGroup, EmptyGroupCallsBackAtOnceWithNull) {
  Probe probe;
  Completion g = CompletionGroup(probe.cb()).build();
  EXPECT_TRUE(g.is_null());
  EXPECT_TRUE(g.succeeded());
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.last->value(), 0);
}

TEST(CompletionGroup, MembersFinishedBeforeBuild) {
  // Succeeded members (and null ones) finish the group during build.
  {
    Probe probe;
    Completion a = Completion::new_write(nullptr);
    a.complete(1);
    CompletionGroup grp(probe.cb());
    grp.add(a);
    grp.add(Completion());
    Completion g = std::move(grp).build();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(g.finished());
    EXPECT_TRUE(g.succeeded());
  }
  // A member that had already failed fails the group during build.
  {
    Probe probe;
    Completion bad = Completion::new_write(nullptr);
    bad.error(eio());
    Completion pending = Completion::new_write(nullptr);
    CompletionGroup grp(probe.cb());
    grp.add(pending);
    grp.add(bad);
    Completion g = std::move(grp).build();
    EXPECT_EQ(probe.calls, 1);
    ASSERT_FALSE(probe.last->ok());
    EXPECT_TRUE(g.finished());
    EXPECT_FALSE(g.succeeded());
    MemoryIO io;
    auto w = io.wait_for_completion(g);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(*w.error().completion_error(), eio());
    // The unlinked pending member finishing later changes nothing.
    pending.complete(5);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(g.finished());
  }
}

TEST(CompletionGroup, FirstErrorWinsCallbackOnceAfterLast) {
  Probe probe;
  Completion a = Completion::new_write(nullptr), b = Completion::new_write(nullptr),
             c = Completion::new_write(nullptr);
  CompletionGroup grp(probe.cb());
  grp.add(a);
  grp.add(b);
  grp.add(c);
  Completion g = std::move(grp).build();
  int woken = 0;
  g.set_waker(Waker{&woken, [](const void* d) { ++*static_cast<int*>(const_cast<void*>(d)); }});
  b.error(CompletionError::io(IoErrorKind::NotFound, "pread"));
  EXPECT_EQ(woken, 1);  // progress
  a.error(eio());
  EXPECT_EQ(probe.calls, 0);
  EXPECT_FALSE(g.finished());
  c.complete(3);
  EXPECT_EQ(probe.calls, 1);
  ASSERT_FALSE(probe.last->ok());
  EXPECT_EQ(probe.last->error(), CompletionError::io(IoErrorKind::NotFound, "pread"));
  EXPECT_EQ(*g.get_error(), CompletionError::io(IoErrorKind::NotFound, "pread"));
}

TEST(CompletionGroup, NestedGroupsFinishTheOuter) {
  Probe outer_probe;
  Completion a = Completion::new_write(nullptr), b = Completion::new_write(nullptr);
  CompletionGroup inner_grp(nullptr);
  inner_grp.add(a);
  Completion inner = std::move(inner_grp).build();
  CompletionGroup outer_grp(outer_probe.cb());
  outer_grp.add(inner);
  outer_grp.add(b);
  Completion outer = std::move(outer_grp).build();
  b.complete(1);
  EXPECT_FALSE(outer.finished());
  a.complete(1);
  EXPECT_TRUE(inner.finished());
  EXPECT_TRUE(outer.succeeded());
  EXPECT_EQ(outer_probe.calls, 1);
}

TEST(CompletionGroupDeathTest, LinkingTwiceIsFatal) {
  Completion a = Completion::new_write(nullptr);
  CompletionGroup g1(nullptr);
  g1.add(a);
  Completion first = std::move(g1).build();
  CompletionGroup g2(nullptr);
  g2.add(a);
  EXPECT_DEATH((void)std::move(g2).build(), "completion can only be linked once");
}

TEST(CompletionGroup, MembersFinishingOnOtherThreads) {
  // Members finish concurrently with each other and with build; the group
  // callback still runs exactly once with every member accounted for.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    std::vector<Completion> members;
    for (int i = 0; i < 8; ++i) members.push_back(Completion::new_write(nullptr));
    CompletionGroup grp([&](CompletionResult) { calls.fetch_add(1); });
    for (auto& m : members) grp.add(m);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { members[i].complete(i); });
    Completion g = std::move(grp).build();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(g.finished());
    EXPECT_TRUE(g.succeeded());
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(IO, DefaultCancelAborts) {
  MemoryIO io;
  Completion a = Completion::new_write(nullptr),
             b = Completion::new_read(Buffer::new_temporary(8), nullptr);
  std::vector<Completion> list{a, b};
  ASSERT_TRUE(io.cancel(list).ok());
  auto w = io.wait_for_completion(a);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "Completion was aborted");
  EXPECT_TRUE(b.failed());
}

// An operation that needs two completions before it is done with 7.
struct TwoStep {
  FileRef file;
  int stage = 0;
  std::vector<Completion> seen;
  VResult<IOResult<int>> operator()() {
    if (stage < 2) {
      ++stage;
      auto buf = Buffer::new_temporary(4);
      Completion c = TRY(file->pread(0, Completion::new_read(buf, nullptr)));
      seen.push_back(c);
      return IOResult<int>::IO(c);
    }
    return IOResult<int>::Done(7);
  }
};

TEST(IO, BlockDrivesOnBothKindsOfBackEnd) {
  for (bool defer : {false, true}) {
    auto sim = std::make_shared<SimIO>(SimOptions{.seed = 3, .defer = defer});
    FileRef f = sim->open_file("x", OpenFlags::Create, false).value();
    TwoStep op{f, 0, {}};
    auto r = block(*sim, [&] { return op(); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 7);
    ASSERT_EQ(op.seen.size(), 2u);
    for (auto& c : op.seen) EXPECT_TRUE(c.finished());
  }
}

TEST(IO, BlockEndsWithTheFirstError) {
  // An error from a completion ends the loop.
  auto sim = std::make_shared<SimIO>(SimOptions{.defer = true});
  sim->add_fault({.ops = SimOp::Read, .fault = SimFault::Eio});
  FileRef f = sim->open_file("x", OpenFlags::Create, false).value();
  TwoStep op{f, 0, {}};
  auto r = sim->block([&] { return op(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().completion_error()->kind(), CompletionError::Kind::IOError);
  EXPECT_EQ(op.stage, 1);
  // An error from the operation itself ends it too.
  int calls = 0;
  auto r2 = block(*sim, [&]() -> VResult<IOResult<void>> {
    ++calls;
    return ombry::err(VarloError::busy());
  });
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().to_string(), "Database is busy");
  EXPECT_EQ(calls, 1);
}

TEST(IO, TryIoPropagatesCompletionsAndValues) {
  Completion pending = Completion::new_write(nullptr);
  bool ready = false;
  auto inner = [&]() -> VResult<IOResult<int>> {
    if (!ready) return IOResult<int>::IO(pending);
    return IOResult<int>::Done(5);
  };
  auto outer = [&]() -> VResult<IOResult<int>> {
    int v = TRY_IO(inner());
    return IOResult<int>::Done(v * 2);
  };
  auto r = outer();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().is_io());
  EXPECT_TRUE(r.value().io().single == pending);
  ready = true;
  auto r2 = outer();
  ASSERT_TRUE(r2.value().is_done());
  EXPECT_EQ(r2.value().value(), 10);
}

// A file whose only write is pwrite, so File's default pwritev is used.
class RecordingFile : public File {
 public:
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;
  int fail_at = -1;
  VResult<void> lock_file(bool) override { return {}; }
  VResult<void> unlock_file() override { return {}; }
  VResult<Completion> pread(std::uint64_t, Completion c) override { return c; }
  VResult<Completion> pwrite(std::uint64_t pos, BufferRef buf, Completion c) override {
    if (static_cast<int>(writes.size()) == fail_at) return ombry::err(VarloError::internal("boom"));
    writes.emplace_back(pos, buf->len());
    c.complete(static_cast<std::int32_t>(buf->len()));
    return c;
  }
  VResult<Completion> sync(Completion c, std::uint8_t) override { return c; }
  VResult<std::uint64_t> size() override { return 0; }
  VResult<Completion> truncate(std::uint64_t, Completion c) override { return c; }
};

TEST(File, DefaultPwritev) {
  RecordingFile f;
  Probe none;
  auto r0 = f.pwritev(100, {}, Completion::new_write(none.cb()));
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(none.last->value(), 0);
  EXPECT_TRUE(f.writes.empty());

  Probe three;
  auto r = f.pwritev(
      100, {Buffer::new_temporary(10), Buffer::new_temporary(20), Buffer::new_temporary(30)},
      Completion::new_write(three.cb()));
  ASSERT_TRUE(r.ok());
  using W = std::pair<std::uint64_t, std::size_t>;
  EXPECT_EQ(f.writes, (std::vector<W>{{100, 10}, {110, 20}, {130, 30}}));
  EXPECT_EQ(three.calls, 1);
  EXPECT_EQ(three.last->value(), 60);

  // A piece refused before it is under way aborts the whole write.
  RecordingFile g;
  g.fail_at = 1;
  Completion c = Completion::new_write(nullptr);
  auto bad = g.pwritev(0, {Buffer::new_temporary(1), Buffer::new_temporary(1)}, c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(c.get_error()->kind(), CompletionError::Kind::Aborted);
}

TEST(FileId, PathHashIsStableAndDistinct) {
  EXPECT_EQ(FileId::from_path_hash("/a/b.db"), FileId::from_path_hash("/a/b.db"));
  EXPECT_NE(FileId::from_path_hash("/a/b.db"), FileId::from_path_hash("/a/c.db"));
  EXPECT_EQ(FileId::from_path_hash("x").dev, 0u);
}

TEST(FileId, SipHash13MatchesReference) {
  // Reference values: CPython's bytes hash (SipHash-1-3) with a zero key.
  EXPECT_EQ(FileId::from_path_hash("abc").ino, 17224545590736200989ull);
  EXPECT_EQ(FileId::from_path_hash("/tmp/x.db").ino, 13836169445437355297ull);
  std::vector<std::uint8_t> msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(siphash13(msg, 0, 0), 17514137373579004394ull);
}

}  // namespace
}  // namespace qorda_core::io
