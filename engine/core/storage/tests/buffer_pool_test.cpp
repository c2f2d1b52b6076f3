// Buffers, the per-thread cache of freed buffers, arenas and the pool.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/core/io/memory.h"
#include "engine/core/storage/buffer_pool.h"
#include "engine/core/storage/slot_bitmap.h"

namespace qorda_core::storage {
namespace {

using io::Buffer;
using io::BufferRef;

class PoolTest : public ::testing::Test {
 protected:
  // Each test starts and ends with this thread's cache at the default size.
  void SetUp() override { io::temp_buffer_cache::reinit(4096); }
  void TearDown() override { io::temp_buffer_cache::reinit(4096); }
  io::IORef io_ = std::make_shared<io::MemoryIO>();
};

TEST_F(PoolTest, ArenaSizeBounds) {
  EXPECT_NE(BufferPool::begin_init(io_, 65536), nullptr);
  EXPECT_NE(BufferPool::begin_init(io_, 33554431), nullptr);
  EXPECT_DEATH(BufferPool::begin_init(io_, 65535),
               "Arena size out of valid range \\| arena_size=65535, min=65536, max=33554432");
  EXPECT_DEATH(BufferPool::begin_init(io_, 33554432), "Arena size out of valid range");
}

TEST_F(PoolTest, ArenaGeometry) {
  struct Case {
    std::size_t page, arena;
    std::uint32_t slots;
    std::size_t page_total, frame_total;
  };
  for (const Case& c :
       {Case{4096, 3145728, 768, 3145728, 3164160}, Case{65536, 3145728, 64, 4194304, 4195840},
        Case{512, 65536, 128, 65536, 68608}}) {
    auto pool = BufferPool::begin_init(io_, c.arena);
    ASSERT_TRUE(pool->finalize_with_page_size(c.page).ok());
    ASSERT_NE(pool->page_arena(), nullptr);
    ASSERT_NE(pool->frame_arena(), nullptr);
    EXPECT_EQ(pool->page_arena()->slot_count(), c.slots);
    EXPECT_EQ(pool->frame_arena()->slot_count(), c.slots);
    EXPECT_EQ(pool->page_arena()->total_len(), c.page_total);
    EXPECT_EQ(pool->frame_arena()->total_len(), c.frame_total);
    EXPECT_EQ(pool->frame_arena()->slot_size(), c.page + 24);
    io::temp_buffer_cache::reinit(4096);
  }
}

TEST_F(PoolTest, FrameArenaOverHardLimit) {
  auto pool = BufferPool::begin_init(io_, 33554431);
  auto r = pool->finalize_with_page_size(4096);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Internal error: Failed to create WAL frame arena: arena size 33751040 B exceeds hard "
            "limit of 33554432 B");
  ASSERT_NE(pool->page_arena(), nullptr);
  EXPECT_EQ(pool->page_arena()->slot_count(), 8192u);
  EXPECT_EQ(pool->frame_arena(), nullptr);
  EXPECT_EQ(pool->get_page()->kind(), Buffer::Kind::Pooled);
  EXPECT_EQ(pool->get_wal_frame()->kind(), Buffer::Kind::Heap);
  // Later calls change nothing and do not retry.
  EXPECT_TRUE(pool->finalize_with_page_size(4096).ok());
  EXPECT_EQ(pool->frame_arena(), nullptr);
}

TEST_F(PoolTest, FullArenaFallsBackToHeap) {
  auto pool = BufferPool::begin_init(io_, 65536);
  // Before the page size is fixed everything comes from the heap.
  EXPECT_EQ(pool->allocate(4096)->kind(), Buffer::Kind::Heap);
  ASSERT_TRUE(pool->finalize_with_page_size(4096).ok());
  std::vector<BufferRef> held;
  std::set<const std::uint8_t*> addrs;
  for (std::uint32_t i = 0; i < pool->page_arena()->slot_count(); ++i) {
    held.push_back(pool->get_page());
    ASSERT_EQ(held.back()->kind(), Buffer::Kind::Pooled);
    addrs.insert(held.back()->data());
  }
  EXPECT_EQ(addrs.size(), held.size());  // every slot handed out once
  EXPECT_EQ(pool->page_arena()->allocated(), 64u);
  BufferRef extra = pool->get_page();
  EXPECT_EQ(extra->kind(), Buffer::Kind::Heap);
  EXPECT_EQ(extra->len(), 4096u);
  const std::uint8_t* freed = held[17]->data();
  held.erase(held.begin() + 17);
  BufferRef again = pool->get_page();
  EXPECT_EQ(again->kind(), Buffer::Kind::Pooled);
  EXPECT_EQ(again->data(), freed);
  // Smaller lengths take a whole page slot; frame lengths the frame arena.
  EXPECT_EQ(pool->allocate(100)->kind(), Buffer::Kind::Heap);  // page arena is full again
  auto frame = pool->allocate(4120);
  EXPECT_EQ(frame->kind(), Buffer::Kind::Pooled);
  EXPECT_EQ(frame->arena_id(), pool->frame_arena()->id());
  EXPECT_DEATH(pool->allocate(0), "Cannot allocate zero-length buffer");
}

TEST_F(PoolTest, ArenaOutlivesPool) {
  BufferRef b;
  {
    auto pool = BufferPool::begin_init(io_, 65536);
    ASSERT_TRUE(pool->finalize_with_page_size(4096).ok());
    b = pool->get_page();
  }
  b->as_mut_slice()[4095] = 7;  // the arena's memory is still mapped
  EXPECT_EQ(b->as_slice()[4095], 7);
}

TEST_F(PoolTest, SecondFinalizeKeepsTheFirst) {
  auto pool = BufferPool::begin_init(io_, 65536);
  ASSERT_TRUE(pool->finalize_with_page_size(4096).ok());
  const Arena* arena = pool->page_arena();
  ASSERT_TRUE(pool->finalize_with_page_size(8192).ok());
  EXPECT_EQ(pool->page_size(), 4096u);
  EXPECT_EQ(pool->page_arena(), arena);
  EXPECT_EQ(pool->page_arena()->slot_size(), 4096u);
}

TEST_F(PoolTest, ThreadCacheRecyclesFreedHeapBuffers) {
  const std::uint8_t* addr;
  {
    BufferRef b = Buffer::new_temporary(4096);
    b->as_mut_slice()[0] = 0x5A;
    addr = b->data();
  }
  BufferRef again = Buffer::new_temporary(4096);
  EXPECT_EQ(again->data(), addr);
  EXPECT_EQ(again->as_slice()[0], 0x5A);  // not cleared
  again.reset();
  std::thread([&] {
    BufferRef other = Buffer::new_temporary(4096);
    EXPECT_NE(other->data(), addr);
    EXPECT_EQ(other->as_slice()[0], 0);
  }).join();
  // Other sizes are not cached.
  { BufferRef odd = Buffer::new_temporary(1000); }
  EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 1u);
  EXPECT_EQ(io::temp_buffer_cache::cached_frames(), 0u);
  { BufferRef frame = Buffer::new_temporary(4120); }
  EXPECT_EQ(io::temp_buffer_cache::cached_frames(), 1u);
}

TEST_F(PoolTest, FinalizeRetargetsThisThreadsCache) {
  { BufferRef b = Buffer::new_temporary(4096); }
  auto pool = BufferPool::begin_init(io_, 65536);
  ASSERT_TRUE(pool->finalize_with_page_size(8192).ok());
  EXPECT_EQ(io::temp_buffer_cache::page_size(), 8192u);
  EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 0u);  // old allocations freed
  {
    BufferRef a = Buffer::new_temporary(4096), b = Buffer::new_temporary(8192),
              c = Buffer::new_temporary(8216);
  }
  EXPECT_EQ(io::temp_buffer_cache::cached_pages(), 1u);
  EXPECT_EQ(io::temp_buffer_cache::cached_frames(), 1u);
}

TEST_F(PoolTest, BufferKinds) {
  auto data =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4});
  BufferRef shared = Buffer::new_shared(io::SharedBufferData::new_view(data, 1));
  EXPECT_EQ(shared->len(), 3u);
  EXPECT_EQ(shared->as_slice()[0], 2);
  EXPECT_EQ(shared->debug_string(), "Shared(len=3)");
  EXPECT_DEATH(shared->as_mut_slice(), "Buffer::Shared is immutable");
  EXPECT_DEATH(io::SharedBufferData::new_view(data, 5),
               "SharedBufferData::new_view: start \\(5\\) > data.len\\(\\) \\(4\\)");

  BufferRef view = Buffer::new_heap_view(4120, 24);
  EXPECT_EQ(view->len(), 4096u);
  EXPECT_EQ(view->debug_string(), "HeapView(24..4120, view_len=4096)");
  view->as_mut_slice()[0] = 1;

  BufferRef heap = Buffer::create({0xAB, 0x01});
  EXPECT_EQ(heap->debug_string(), "Heap(ab01, len=2)");
  auto pool = BufferPool::begin_init(io_, 65536);
  ASSERT_TRUE(pool->finalize_with_page_size(4096).ok());
  EXPECT_EQ(pool->allocate(100)->debug_string(), "Pooled(len=100)");
}

TEST(SlotBitmap, HintAndReuse) {
  SlotBitmap bm(128);
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(bm.try_alloc(), i);
  EXPECT_EQ(bm.hint(), 1u);  // first word used up
  EXPECT_EQ(bm.try_alloc(), 64u);
  bm.free(3);
  EXPECT_EQ(bm.hint(), 0u);
  EXPECT_EQ(bm.try_alloc(), 3u);
  EXPECT_DEATH(bm.free(200), "free_one out of bounds");
  EXPECT_DEATH(bm.free(100), "must not already be marked free");
}

TEST(SlotBitmap, ConcurrentAllocFreeNeverHandsOutASlotTwice) {
  SlotBitmap bm(256);
  std::vector<std::atomic<int>> owners(256);
  std::atomic<bool> twice{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto s = bm.try_alloc();
        if (!s) continue;
        if (owners[*s].fetch_add(1) != 0) twice = true;
        owners[*s].fetch_sub(1);
        bm.free(*s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(twice.load());
  for (std::uint32_t i = 0; i < 256; ++i) EXPECT_TRUE(bm.is_free(i));
}

}  // namespace
}  // namespace qorda_core::storage
