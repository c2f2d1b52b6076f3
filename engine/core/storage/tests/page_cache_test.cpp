// The page cache: clock eviction, what may never be evicted, stale entries,
// bulk removal and the spill check.
#include "engine/core/storage/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace qorda_core::storage {
namespace {

PageRef loaded(std::size_t id) {
  auto p = std::make_shared<Page>(id);
  p->get().buffer = io::Buffer::create(std::vector<std::uint8_t>(512, 0));
  p->set_loaded();
  return p;
}

// Inserts pages 1..n (or the given ids) and drops the test's references, so
// the cache holds the only one.
void fill(PageCache& c, std::initializer_list<std::size_t> ids) {
  for (std::size_t id : ids) ASSERT_TRUE(c.insert(id, loaded(id)).ok()) << id;
}

std::size_t counted_evictable(PageCache& c) {
  std::size_t n = 0;
  for (std::size_t k : c.keys()) {
    auto p = c.peek(k);
    if ((*p)->id() != 1 && (!(*p)->is_dirty() || (*p)->is_spilled())) ++n;
  }
  return n;
}

TEST(PageCache, ClockGivesRecentlyUsedPagesASecondChance) {
  PageCache c(2);
  fill(c, {2, 3});
  // Page 2 is hit; the next insert passes over it (lowering its level) and
  // evicts page 3.
  ASSERT_TRUE(c.get(2).ok());
  ASSERT_TRUE(c.insert(4, loaded(4)).ok());
  EXPECT_TRUE(c.contains_key(2));
  EXPECT_FALSE(c.contains_key(3));
  EXPECT_TRUE(c.contains_key(4));

  // With every page hit, the scan first lowers all levels and evicts later.
  ASSERT_TRUE(c.get(2).ok());
  ASSERT_TRUE(c.get(4).ok());
  ASSERT_TRUE(c.insert(5, loaded(5)).ok());
  EXPECT_EQ(c.len(), 2u);
  EXPECT_TRUE(c.contains_key(5));
  EXPECT_EQ(c.evictable_count(), counted_evictable(c));
}

TEST(PageCache, NothingEvictableMeansFullUntilForced) {
  PageCache c(3);
  auto held = loaded(2);  // a cursor holds it
  auto pinned = loaded(3);
  auto dirty = loaded(4);
  ASSERT_TRUE(c.insert(2, held).ok());
  ASSERT_TRUE(c.insert(3, pinned).ok());
  ASSERT_TRUE(c.insert(4, dirty).ok());
  pinned->pin();
  dirty->set_dirty();
  c.decrement_evictable();  // what add_dirty does for a cached page
  pinned.reset();
  dirty.reset();

  auto r = c.insert(5, loaded(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CacheError::Kind::Full);
  EXPECT_EQ(r.error().to_string(), "Page cache is full");
  EXPECT_EQ(c.len(), 3u);
  ASSERT_TRUE(c.force_insert_page(5, loaded(5)).ok());
  EXPECT_EQ(c.len(), 4u);
  EXPECT_EQ(c.evictable_count(), counted_evictable(c));

  // A dirty page that was spilled may go: its image is in the log.
  c.peek(4).value()->set_spilled();
  c.increment_evictable();
  held.reset();
  ASSERT_TRUE(c.evict_one().ok());
  ASSERT_TRUE(c.evict_one().ok());
  EXPECT_EQ(c.len(), 2u);
  EXPECT_TRUE(c.contains_key(3));  // still pinned
}

// Thousands of pages inserted and removed in a scrambled order, page
// numbers far apart and close together: every page cached is found, every
// page removed is gone, and the count agrees, whatever collided in the map.
TEST(PageCache, LookupsAfterManyInsertsAndRemovals) {
  PageCache c(100000);
  std::set<std::size_t> model;
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 20000; ++round) {
    // Dense numbers, and a few far ones that land anywhere in the table.
    const std::size_t id =
        round % 7 == 0 ? 2 + next() % 4000000000ull : 2 + static_cast<std::size_t>(next() % 3000);
    if (model.count(id) != 0 && next() % 2 == 0) {
      ASSERT_TRUE(c.delete_page(id).ok()) << id;
      model.erase(id);
    } else if (model.count(id) == 0) {
      ASSERT_TRUE(c.insert(id, loaded(id)).ok()) << id;
      model.insert(id);
    }
    if (round % 1000 == 999) {
      ASSERT_EQ(c.len(), model.size());
      for (std::size_t k = 2; k < 3002; ++k) ASSERT_EQ(c.contains_key(k), model.count(k) != 0) << k;
      for (std::size_t k : model) {
        auto p = c.peek(k);
        ASSERT_TRUE(p.has_value()) << k;
        ASSERT_EQ((*p)->id(), k);
      }
    }
  }
  std::vector<PageNumber> keys = c.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, std::vector<PageNumber>(model.begin(), model.end()));
  ASSERT_TRUE(c.truncate(1500).ok());
  for (std::size_t k = 2; k < 3002; ++k)
    EXPECT_EQ(c.contains_key(k), k <= 1500 && model.count(k) != 0) << k;
  ASSERT_TRUE(c.clear(false).ok());
  EXPECT_EQ(c.len(), 0u);
  EXPECT_FALSE(c.contains_key(2));
}

TEST(PageCache, PageOneStaysWhateverThePressure) {
  PageCache c(1);
  fill(c, {1});
  EXPECT_FALSE(c.insert(2, loaded(2)).ok());
  EXPECT_TRUE(c.contains_key(1));
  EXPECT_EQ(c.evictable_count(), 0u);
  EXPECT_FALSE(c.evict_one().ok());
}

TEST(PageCache, StaleEntriesDuplicatesAndRemoval) {
  PageCache c(100);
  auto failed_read = std::make_shared<Page>(7);  // neither loaded nor locked
  ASSERT_TRUE(c.insert(7, failed_read).ok());
  auto got = c.get(7);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
  EXPECT_FALSE(c.contains_key(7));

  auto p = loaded(8);
  ASSERT_TRUE(c.insert(8, p).ok());
  auto again = c.insert(8, p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), CacheError::Kind::KeyExists);
  EXPECT_FALSE(c.insert(8, loaded(8)).ok());
  EXPECT_EQ(c.len(), 1u);
  // Upsert replaces the page in place.
  auto replacement = loaded(8);
  ASSERT_TRUE(c.force_upsert_page(8, replacement).ok());
  EXPECT_EQ(c.peek(8).value(), replacement);

  fill(c, {9, 10, 11, 12});
  ASSERT_TRUE(c.truncate(10).ok());
  EXPECT_TRUE(c.contains_key(10));
  EXPECT_FALSE(c.contains_key(11));
  EXPECT_FALSE(c.contains_key(12));

  auto locked = loaded(20);
  locked->set_locked();
  ASSERT_TRUE(c.insert(20, locked).ok());
  EXPECT_EQ(c.delete_page(20).error().to_string(), "page 20 is locked");
  locked->clear_locked();
  locked->pin();
  EXPECT_EQ(c.delete_page(20).error().to_string(), "page 20 is pinned");
  locked->unpin_saturating();
  ASSERT_TRUE(c.delete_page(20).ok());
  EXPECT_FALSE(locked->is_loaded());  // a reader must read it again
  EXPECT_EQ(c.evictable_count(), counted_evictable(c));
}

TEST(PageCache, ClearRefusesDirtyPagesUnlessAsked) {
  PageCache c(10);
  fill(c, {2, 3});
  c.peek(3).value()->set_dirty();
  auto r = c.clear(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "page 3 is dirty");
  EXPECT_EQ(c.len(), 2u);
  ASSERT_TRUE(c.clear(true).ok());
  EXPECT_EQ(c.len(), 0u);
  EXPECT_EQ(c.evictable_count(), 0u);
  EXPECT_EQ(c.capacity(), 10u);
}

TEST(PageCache, DeleteCleanPagesAfterAWalFrame) {
  PageCache c(10);
  fill(c, {2, 3, 4, 5});
  c.peek(2).value()->set_wal_tag(0, 5);
  c.peek(3).value()->set_wal_tag(0, 9);
  c.peek(4).value()->set_wal_tag(0, 12);
  c.peek(4).value()->set_dirty();  // dirty pages are the rollback's business
  ASSERT_TRUE(c.delete_clean_pages_after_wal_frame(6).ok());
  EXPECT_TRUE(c.contains_key(2));
  EXPECT_FALSE(c.contains_key(3));
  EXPECT_TRUE(c.contains_key(4));
  EXPECT_TRUE(c.contains_key(5));  // not from the log at all
}

// A page evicted with its key order checked comes back checked when it is
// read again (the same bytes), until anything that may change what a read
// brings: a clear, a truncation, a rollback dropping log frames, a removal.
// An image evicted unchecked, an upsert of a written page and a read still
// under way come in unchecked.
TEST(PageCache, AnEvictedCheckedPageComesBackChecked) {
  using Step = void (*)(PageCache&);
  struct Case {
    const char* what;
    bool checked_when_evicted;
    Step between;  // after page 2's eviction, before it is read again
    bool loaded;   // the read has finished when the page is inserted
    bool back_checked;
  };
  const Case cases[] = {
      {"nothing between", true, nullptr, true, true},
      {"evicted unchecked", false, nullptr, true, false},
      {"read still under way", true, nullptr, false, false},
      {"cache cleared", true, [](PageCache& c) { ASSERT_TRUE(c.clear(false).ok()); }, true, false},
      {"truncated", true, [](PageCache& c) { ASSERT_TRUE(c.truncate(100).ok()); }, true, false},
      {"log frames dropped", true,
       [](PageCache& c) { ASSERT_TRUE(c.delete_clean_pages_after_wal_frame(0).ok()); }, true,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PageCache c(2);
    {
      auto two = loaded(2);
      if (k.checked_when_evicted) two->set_key_order_checked();
      ASSERT_TRUE(c.insert(2, two).ok());
    }
    fill(c, {3});
    ASSERT_TRUE(c.insert(4, loaded(4)).ok());  // evicts page 2
    ASSERT_FALSE(c.contains_key(2));
    if (k.between) k.between(c);
    auto again = std::make_shared<Page>(2);
    if (k.loaded) {
      again->get().buffer = io::Buffer::create(std::vector<std::uint8_t>(512, 0));
      again->set_loaded();
    } else {
      again->set_locked();
    }
    ASSERT_TRUE(c.insert(2, again).ok());
    EXPECT_EQ(again->is_key_order_checked(), k.back_checked);
    // The mark is used once: a removal and a read again bring it unchecked.
    again->clear_locked();
    again.reset();
    ASSERT_TRUE(c.delete_page(2).ok());
    auto third = loaded(2);
    ASSERT_TRUE(c.insert(2, third).ok());
    EXPECT_FALSE(third->is_key_order_checked());
  }
  // An upsert of a written page keeps its own state.
  PageCache c(2);
  {
    auto two = loaded(2);
    two->set_key_order_checked();
    ASSERT_TRUE(c.insert(2, two).ok());
  }
  fill(c, {3});
  ASSERT_TRUE(c.insert(4, loaded(4)).ok());
  auto written = loaded(2);
  ASSERT_TRUE(c.force_upsert_page(2, written).ok());
  EXPECT_FALSE(written->is_key_order_checked());
}

TEST(PageCache, SpillThresholdFollowsTheCapacity) {
  PageCache c;
  EXPECT_EQ(c.capacity(), 2000u);
  EXPECT_EQ(c.spill_threshold(), 1800u);
  c.set_capacity(10);
  EXPECT_EQ(c.spill_threshold(), 9u);
  c.set_capacity(1);
  EXPECT_EQ(c.spill_threshold(), 1u);
}

TEST(PageCache, SpillCheckNamesDirtyPagesInPageOrder) {
  PageCache c(10);  // threshold 9
  for (std::size_t id : {12, 5, 9, 2, 7, 3, 11, 4, 6, 8}) {
    auto p = loaded(id);
    ASSERT_TRUE(c.insert(id, p).ok());
    p->set_dirty();
    c.decrement_evictable();
  }
  auto r = c.check_spill(4);
  ASSERT_TRUE(r.ok());
  auto* pages = std::get_if<std::vector<PinGuard>>(&r.value());
  ASSERT_NE(pages, nullptr);
  ASSERT_EQ(pages->size(), 4u);
  for (std::size_t i = 1; i < pages->size(); ++i)
    EXPECT_LT((*pages)[i - 1]->id(), (*pages)[i]->id());
  for (const auto& g : *pages) EXPECT_EQ(g->pin_count(), 1u);
  // Candidates are pinned: a second check while they are held skips them.
  auto again = c.check_spill(100);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::get<std::vector<PinGuard>>(again.value()).size(), 6u);
  pages->clear();

  // Spilled pages are evictable, so no spill is needed any more.
  for (std::size_t k : c.keys()) {
    c.peek(k).value()->set_spilled();
    c.increment_evictable();
  }
  auto none = c.check_spill(100);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::holds_alternative<NoSpillNeeded>(none.value()));

  // Under pressure with nothing spillable: Full.
  PageCache full(2);
  auto held = loaded(2);
  auto held2 = loaded(3);
  ASSERT_TRUE(full.insert(2, held).ok());
  ASSERT_TRUE(full.insert(3, held2).ok());
  held->set_dirty();
  held2->set_dirty();
  full.decrement_evictable();
  full.decrement_evictable();
  auto f = full.check_spill(10);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), CacheError::Kind::Full);
}

}  // namespace
}  // namespace qorda_core::storage
