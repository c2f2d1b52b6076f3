// Bit sets and column masks: members below 64 stay in the inline word,
// larger ones live in overflow words that clearing trims and releases.
#include <gtest/gtest.h>

#include "engine/core/translate/plan/bitset.h"

namespace {

using qorda_core::translate::BitSet;
using qorda_core::translate::ColumnMask;
using qorda_core::translate::ROWID_SENTINEL;

BitSet bitset_test_of(std::initializer_list<std::size_t> members) {
  BitSet s;
  for (std::size_t m : members) s.set(m);
  return s;
}

TEST(BitSet, OverflowWordsAppearOnlyForLargeMembers) {
  BitSet s = bitset_test_of({63});
  EXPECT_FALSE(s.has_overflow());
  s.set(64);
  EXPECT_EQ(s.overflow_words(), 1u);
  EXPECT_TRUE(s.get(64));
  EXPECT_FALSE(s.get(65));

  BitSet big = bitset_test_of({200});
  EXPECT_EQ(big.overflow_words(), 3u);
  EXPECT_EQ(big.overflow_capacity(), 4u);
  EXPECT_TRUE(big.get(200));
  EXPECT_EQ(big.members(), std::vector<std::size_t>{200});
}

TEST(BitSet, ClearTrimsAndReleasesOverflow) {
  BitSet s = bitset_test_of({200});
  s.clear(200);
  EXPECT_FALSE(s.has_overflow());
  EXPECT_EQ(s, BitSet{});

  BitSet two = bitset_test_of({64, 200});
  two.clear(64);
  EXPECT_EQ(two.overflow_words(), 3u);
  EXPECT_EQ(two.members(), std::vector<std::size_t>{200});

  // The member's word does not exist: the set stays as it was.
  BitSet one = bitset_test_of({70});
  one.clear(300);
  EXPECT_EQ(one.overflow_words(), 1u);
  EXPECT_EQ(one.members(), std::vector<std::size_t>{70});
}

TEST(BitSet, IntersectsAndUnion) {
  struct Row {
    std::initializer_list<std::size_t> a, b;
    bool intersects;
  };
  const Row rows[] = {
      {{3}, {3, 100}, true},
      {{100}, {3}, false},
      {{64}, {64, 128}, true},
      {{1, 200}, {199}, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(bitset_test_of(r.a).intersects(bitset_test_of(r.b)), r.intersects);
  }

  BitSet s;
  s.union_with(bitset_test_of({5}));
  EXPECT_FALSE(s.has_overflow());
  EXPECT_EQ(s.members(), std::vector<std::size_t>{5});

  BitSet t = bitset_test_of({1});
  t.union_with(bitset_test_of({1, 70}));
  EXPECT_EQ(t.overflow_words(), 1u);
  EXPECT_EQ(t.members(), (std::vector<std::size_t>{1, 70}));
}

TEST(BitSet, IterationAndCopies) {
  BitSet s = bitset_test_of({130, 0, 64, 63});
  EXPECT_EQ(s.members(), (std::vector<std::size_t>{0, 63, 64, 130}));
  BitSet c = s.try_clone();
  EXPECT_EQ(c, s);
  EXPECT_EQ(c.overflow_capacity(), c.overflow_words());

  // all_members walks in ascending order across words and stops at the
  // first member its callback refuses.
  std::vector<std::size_t> seen;
  EXPECT_FALSE(s.all_members([&](std::size_t m) {
    seen.push_back(m);
    return m < 64;
  }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 63, 64}));
  EXPECT_TRUE(BitSet{}.all_members([](std::size_t) { return false; }));

  // A set whose overflow words were all cleared is empty and a subset of
  // any set.
  BitSet cleared = bitset_test_of({3, 70, 140});
  cleared.clear(140);
  cleared.clear(3);
  EXPECT_FALSE(cleared.empty());
  cleared.clear(70);
  EXPECT_TRUE(cleared.empty());
  EXPECT_TRUE(cleared.is_subset_of(BitSet{}));
  EXPECT_FALSE(bitset_test_of({70}).is_subset_of(bitset_test_of({6})));
  EXPECT_TRUE(bitset_test_of({6, 70}).is_subset_of(bitset_test_of({6, 70, 200})));
}

TEST(ColumnMask, RowidSentinelComesLast) {
  ColumnMask m = ColumnMask::from_positions({2, ROWID_SENTINEL, 0});
  EXPECT_TRUE(m.has_rowid_sentinel);
  EXPECT_EQ(m.bitset.members(), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(m.positions(), (std::vector<std::size_t>{0, 2, ROWID_SENTINEL}));
  EXPECT_FALSE(ColumnMask::from_positions({1}).has_rowid_sentinel);
}

}  // namespace
