// The per-thread free lists behind buffer, completion and page records: a
// block given back is the next one taken on that thread, a list holds at
// most its limit, a block freed on another thread stays with that thread,
// and the records that use the lists come back intact.
#include "engine/core/io/block_recycler.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/io/buffer.h"
#include "engine/core/io/completions.h"

namespace qorda_core::io {
namespace {

// A size no other user of the lists has, so the tests see only their own
// blocks.
using RecyclerOf72 = BlockRecycler<72>;

TEST(BlockRecyclerTest, AGivenBlockIsTheNextTakenOnThatThread) {
  void* a = RecyclerOf72::take();
  void* b = RecyclerOf72::take();
  ASSERT_NE(a, b);
  RecyclerOf72::give(a);
  RecyclerOf72::give(b);
  // Last in, first out.
  EXPECT_EQ(RecyclerOf72::take(), b);
  EXPECT_EQ(RecyclerOf72::take(), a);
  RecyclerOf72::give(a);
  RecyclerOf72::give(b);
}

TEST(BlockRecyclerTest, AListKeepsAtMostItsLimit) {
  const std::size_t n = RecyclerOf72::kLimit + 8;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(RecyclerOf72::take());
  for (void* p : blocks) RecyclerOf72::give(p);
  // The first kLimit given are kept (taken back in reverse order); the
  // rest went back to the heap.
  std::set<void*> kept(blocks.begin(), blocks.begin() + RecyclerOf72::kLimit);
  for (std::size_t i = 0; i < RecyclerOf72::kLimit; ++i) {
    void* p = RecyclerOf72::take();
    EXPECT_EQ(p, blocks[RecyclerOf72::kLimit - 1 - i]);
    EXPECT_EQ(kept.count(p), 1u);
  }
  for (std::size_t i = 0; i < RecyclerOf72::kLimit; ++i) RecyclerOf72::give(blocks[i]);
}

TEST(BlockRecyclerTest, ABlockFreedOnAnotherThreadStaysThere) {
  void* mine = RecyclerOf72::take();
  void* theirs = RecyclerOf72::take();
  void* taken_there = nullptr;
  std::thread([&] {
    RecyclerOf72::give(theirs);
    taken_there = RecyclerOf72::take();
    RecyclerOf72::give(taken_there);
  }).join();
  EXPECT_EQ(taken_there, theirs);
  RecyclerOf72::give(mine);
  EXPECT_EQ(RecyclerOf72::take(), mine);
  RecyclerOf72::give(mine);
}

TEST(BlockRecyclerTest, RecycledRecordsStartFresh) {
  // A buffer and a read completion made, dropped and made again: the second
  // ones are whole new objects whatever block they landed in.
  for (int round = 0; round < 3; ++round) {
    BufferRef b = Buffer::create({1, 2, 3});
    EXPECT_EQ(b->len(), 3u);
    EXPECT_EQ(b->as_slice()[2], 3);
    auto target = std::make_shared<int>(round);
    std::weak_ptr<int> watch = target;
    int seen = -1;
    Completion c = Completion::new_read(
        b,
        [&seen, p = target.get()](ReadResult r) -> std::optional<CompletionError> {
          seen = r.ok() ? *p : -2;
          return std::nullopt;
        },
        std::move(target));
    EXPECT_FALSE(c.finished());
    c.complete(3);
    EXPECT_TRUE(c.succeeded());
    EXPECT_EQ(seen, round);
    // The completion keeps the callback's target alive until it goes.
    EXPECT_FALSE(watch.expired());
    c = Completion();
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace qorda_core::io
