// The lock-free map: order, bounds, replacement and removal semantics, the
// lifetime of entries held across removal, and threaded stress whose
// outcome is checkable (disjoint key owners, contended single keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/skiplist/skiplist.h"

namespace qorda_core::mvcc {
namespace {

// Counts live values, so a test sees each value dropped exactly once.
struct Tracked {
  static std::atomic<int> live;
  std::int64_t v = 0;
  explicit Tracked(std::int64_t x) : v(x) { live.fetch_add(1); }
  Tracked(Tracked&& o) noexcept : v(o.v) { live.fetch_add(1); }
  Tracked(const Tracked& o) : v(o.v) { live.fetch_add(1); }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { live.fetch_sub(1); }
};
std::atomic<int> Tracked::live{0};

using Map = SkipMap<std::int64_t, Tracked>;

std::vector<std::int64_t> forward(Map::RangeT<std::int64_t> r) {
  std::vector<std::int64_t> out;
  while (auto e = r.next()) out.push_back(e->key());
  return out;
}
std::vector<std::int64_t> backward(Map::RangeT<std::int64_t> r) {
  std::vector<std::int64_t> out;
  while (auto e = r.next_back()) out.push_back(e->key());
  return out;
}

TEST(SkipMap, EmptyMapFindsNothing) {
  Map m;
  EXPECT_FALSE(m.get(std::int64_t{1}));
  EXPECT_FALSE(m.remove(std::int64_t{1}));
  EXPECT_TRUE(m.is_empty());
  EXPECT_EQ(m.len(), 0u);
  auto it = m.iter();
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next_back());
  // A later insert is seen by the same iterator.
  m.insert(std::int64_t{7}, Tracked(70));
  auto e = it.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key(), 7);
}

TEST(SkipMap, RandomOperationsMatchAnOrderedMap) {
  for (std::uint32_t seed : {1u, 2u, 3u, 99u}) {
    Map m;
    std::map<std::int64_t, std::int64_t> ref;
    std::mt19937 rng(seed);
    for (int i = 0; i < 4000; ++i) {
      const std::int64_t k = static_cast<std::int64_t>(rng() % 300) - 150;
      switch (rng() % 4) {
        case 0:
        case 1: {
          const auto v = static_cast<std::int64_t>(rng());
          m.insert(k, Tracked(v));
          ref[k] = v;
          break;
        }
        case 2: {
          auto e = m.remove(k);
          EXPECT_EQ(bool(e), ref.erase(k) == 1) << seed << " " << k;
          break;
        }
        default: {
          auto e = m.get_or_insert_with(k, [&] { return Tracked(k * 10); });
          ref.try_emplace(k, k * 10);
          EXPECT_EQ(e.value().v, ref[k]);
        }
      }
      auto g = m.get(k);
      auto r = ref.find(k);
      ASSERT_EQ(bool(g), r != ref.end());
      if (g) EXPECT_EQ(g->value().v, r->second);
    }
    EXPECT_EQ(m.len(), ref.size());
    std::vector<std::int64_t> want;
    for (auto& [k, v] : ref) want.push_back(k);
    EXPECT_EQ(forward(m.iter()), want) << seed;
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(backward(m.iter()), want) << seed;
  }
  epoch::flush();
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(SkipMap, RangeBounds) {
  using B = OwnedBound<std::int64_t>;
  struct Case {
    B lo, hi;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {B::included(5), B::included(5), {5}}, {B::excluded(5), B::unbounded(), {6}},
      {B::excluded(5), B::excluded(6), {}},  {B::included(6), B::included(4), {}},
      {B::unbounded(), B::excluded(5), {4}}, {B::included(3), B::included(9), {4, 5, 6}},
      {B::excluded(3), B::excluded(4), {}},  {B::unbounded(), B::unbounded(), {4, 5, 6}},
  };
  Map m;
  for (std::int64_t k : {4, 5, 6}) m.insert(k, Tracked(k));
  for (const auto& c : cases) {
    EXPECT_EQ(forward(m.range(c.lo, c.hi)), c.want);
    auto rev = c.want;
    std::reverse(rev.begin(), rev.end());
    EXPECT_EQ(backward(m.range(c.lo, c.hi)), rev);
  }
}

TEST(SkipMap, EndsMeetAndStayMet) {
  Map m;
  m.insert(std::int64_t{1}, Tracked(1));
  auto it = m.iter();
  ASSERT_TRUE(it.next());
  EXPECT_FALSE(it.next_back());
  EXPECT_FALSE(it.next());

  for (std::int64_t k : {2, 3, 4, 5}) m.insert(k, Tracked(k));
  auto both = m.iter();
  EXPECT_EQ(both.next()->key(), 1);
  EXPECT_EQ(both.next_back()->key(), 5);
  EXPECT_EQ(both.next()->key(), 2);
  EXPECT_EQ(both.next_back()->key(), 4);
  EXPECT_EQ(both.next()->key(), 3);
  EXPECT_FALSE(both.next_back());
  EXPECT_FALSE(both.next());
}

TEST(SkipMap, WalkWhileTheMapChanges) {
  Map m;
  for (std::int64_t k : {10, 20, 30, 40, 50}) m.insert(k, Tracked(k));
  auto it = m.iter();
  EXPECT_EQ(it.next()->key(), 10);
  EXPECT_EQ(it.next()->key(), 20);
  // The remembered head goes away: the walk resumes after its key.
  ASSERT_TRUE(m.remove(std::int64_t{20}));
  // Ahead of the walk: removed keys are skipped, inserted ones seen.
  ASSERT_TRUE(m.remove(std::int64_t{30}));
  m.insert(std::int64_t{35}, Tracked(35));
  // Behind it: never seen.
  m.insert(std::int64_t{15}, Tracked(15));
  EXPECT_EQ(it.next()->key(), 35);
  EXPECT_EQ(it.next_back()->key(), 50);
  // Between head and tail: seen.
  m.insert(std::int64_t{45}, Tracked(45));
  EXPECT_EQ(it.next()->key(), 40);
  EXPECT_EQ(it.next()->key(), 45);
  EXPECT_FALSE(it.next());
  // A none does not end the walk while the ends have not met.
  auto open = m.iter();
  while (open.next()) {
  }
  m.insert(std::int64_t{60}, Tracked(60));
  EXPECT_EQ(open.next()->key(), 60);
}

TEST(SkipMap, HeldEntryOutlivesReplacementAndRemoval) {
  epoch::flush();
  const int before = Tracked::live.load();
  {
    Map m;
    m.insert(std::int64_t{1}, Tracked(100));
    auto old = m.get(std::int64_t{1});
    m.insert(std::int64_t{1}, Tracked(200));
    EXPECT_EQ(m.len(), 1u);
    EXPECT_EQ(old->value().v, 100);
    EXPECT_TRUE(old->is_removed());
    EXPECT_EQ(m.get(std::int64_t{1})->value().v, 200);
    EXPECT_EQ(Tracked::live.load(), before + 2);
    auto removed = m.remove(std::int64_t{1});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->value().v, 200);
    EXPECT_FALSE(m.get(std::int64_t{1}));
    EXPECT_FALSE(m.remove(std::int64_t{1}));
    EXPECT_EQ(m.len(), 0u);
    epoch::flush();
    // Both values still held.
    EXPECT_EQ(Tracked::live.load(), before + 2);
    old.reset();
    removed.reset();
    epoch::flush();
    EXPECT_EQ(Tracked::live.load(), before);
  }
  epoch::flush();
  EXPECT_EQ(Tracked::live.load(), before);
}

TEST(SkipMap, GetOrInsertRunsTheProducerOnlyForAnAbsentKey) {
  Map m;
  int made = 0;
  auto a = m.get_or_insert_with(std::int64_t{3}, [&] {
    ++made;
    return Tracked(1);
  });
  auto b = m.get_or_insert_with(std::int64_t{3}, [&] {
    ++made;
    return Tracked(2);
  });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(b.value().v, 1);
  EXPECT_EQ(m.len(), 1u);
}

TEST(SkipMap, TowerHeights) {
  Map empty;
  // No set bit below bit 31: the draw is 32, cut to 3 in an empty list.
  EXPECT_EQ(empty.height_for_draw(0), 3u);
  EXPECT_EQ(empty.height_for_draw(1), 1u);
  EXPECT_EQ(empty.height_for_draw(2), 2u);
  EXPECT_EQ(empty.height_for_draw(4), 3u);
  // A list whose tallest tower is 2: a draw of 10 becomes 3.
  for (std::uint64_t s = 1; s < 1000; ++s) {
    Map m;
    m.set_seed(s);
    m.insert(std::int64_t{1}, Tracked(1));
    if (m.max_height() != 2) continue;
    EXPECT_EQ(m.height_for_draw(std::uint64_t{1} << 9), 3u);
    return;
  }
  FAIL() << "no seed drew a tower of 2";
}

TEST(SkipMap, ManyHeightsAreFreedWithTheirSize) {
  // Every height from 1 to 32 is allocated and freed (ASan checks sizes).
  Map m;
  for (std::uint64_t s = 1; s < 20000; ++s) {
    m.set_seed(s);
    m.insert(static_cast<std::int64_t>(s), Tracked(0));
  }
  for (std::uint64_t s = 1; s < 20000; s += 2) m.remove(static_cast<std::int64_t>(s));
  EXPECT_EQ(m.len(), 9999u);
  EXPECT_GE(m.max_height(), 10u);
}

TEST(SkipMapThreads, DisjointOwnersAgreeWithTheirOwnRecord) {
  constexpr int kThreads = 4;
  constexpr std::int64_t kKeys = 2048;
  Map m;
  std::atomic<bool> stop{false};
  std::atomic<int> disorder{0};
  std::vector<std::map<std::int64_t, std::int64_t>> own(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t + 1));
      auto& mine = own[t];
      for (int i = 0; i < 30000; ++i) {
        const std::int64_t k = static_cast<std::int64_t>(rng() % (kKeys / kThreads)) * kThreads + t;
        const int op = static_cast<int>(rng() % 3);
        if (op == 0) {
          const std::int64_t v = k * 100000 + i;
          m.insert(k, Tracked(v));
          mine[k] = v;
        } else if (op == 1) {
          auto e = m.remove(k);
          if (bool(e) != (mine.erase(k) == 1)) disorder.fetch_add(1);
        } else {
          auto e = m.get(k);
          auto r = mine.find(k);
          if (bool(e) != (r != mine.end()) || (e && e->value().v != r->second)) {
            disorder.fetch_add(1);
          }
        }
      }
    });
  }
  // Readers walk both ways while the owners write: strictly ordered keys
  // whose values belong to them.
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        auto it = m.iter();
        std::optional<std::int64_t> last;
        while (auto e = r == 0 ? it.next() : it.next_back()) {
          if (last && (r == 0 ? e->key() <= *last : e->key() >= *last)) disorder.fetch_add(1);
          if (e->value().v / 100000 != e->key()) disorder.fetch_add(1);
          last = e->key();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(disorder.load(), 0);
  std::map<std::int64_t, std::int64_t> all;
  for (auto& o : own) all.insert(o.begin(), o.end());
  std::vector<std::int64_t> got;
  for (auto it = m.iter(); auto e = it.next();) {
    got.push_back(e->key());
    EXPECT_EQ(e->value().v, all[e->key()]);
  }
  EXPECT_EQ(got.size(), all.size());
  EXPECT_EQ(m.len(), all.size());
}

TEST(SkipMapThreads, ContendedSingleKey) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 20; ++round) {
    Map m;
    std::vector<std::thread> ths;
    std::atomic<int> made{0};
    std::vector<std::int64_t> seen(kThreads);
    std::atomic<int> go{0};
    for (int t = 0; t < kThreads; ++t) {
      ths.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        auto e = m.get_or_insert_with(std::int64_t{42}, [&] {
          made.fetch_add(1);
          return Tracked(t);
        });
        seen[t] = e.value().v;
      });
    }
    for (auto& th : ths) th.join();
    // Exactly one value survives and everyone got it.
    for (auto v : seen) EXPECT_EQ(v, seen[0]);
    EXPECT_EQ(m.len(), 1u);
    ths.clear();

    go.store(0);
    for (int t = 0; t < kThreads; ++t) {
      ths.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        m.insert(std::int64_t{7}, Tracked(t));
      });
    }
    for (auto& th : ths) th.join();
    EXPECT_EQ(m.len(), 2u);
    EXPECT_EQ(forward(m.iter()), (std::vector<std::int64_t>{7, 42}));
    ths.clear();

    std::atomic<int> winners{0};
    go.store(0);
    for (int t = 0; t < kThreads; ++t) {
      ths.emplace_back([&] {
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        if (m.remove(std::int64_t{7})) winners.fetch_add(1);
      });
    }
    for (auto& th : ths) th.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(m.len(), 1u);
  }
  epoch::flush();
}

TEST(SkipMapThreads, GetNeverReturnsADyingNode) {
  Map m;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      m.insert(std::int64_t{5}, Tracked(i));
      if (i % 3 == 0) m.remove(std::int64_t{5});
    }
    stop.store(true);
  });
  std::thread reader([&] {
    std::int64_t last = -1;
    while (!stop.load()) {
      if (auto e = m.get(std::int64_t{5})) {
        // Values only grow: a stale node would go backwards.
        if (e->value().v < last) bad.fetch_add(1);
        last = e->value().v;
      }
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// Keys handed out in rising order, each looked up by its owner while the
// others insert behind it and remove theirs: a present key is always found.
TEST(SkipMapThreads, RisingKeysStayFoundWhileNeighboursComeAndGo) {
  constexpr int kThreads = 4;
  Map m;
  std::atomic<std::int64_t> next{1};
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        const std::int64_t k = next.fetch_add(1);
        m.insert(k, Tracked(k));
        for (int j = 0; j < 4; ++j) {
          auto e = m.get(k);
          if (!e || e->value().v != k) missed.fetch_add(1);
        }
        m.remove(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
}  // namespace qorda_core::mvcc
