#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fulltext/arena.h"

namespace ombry::fulltext {
namespace {

TEST(Arena, PagesAndAddresses) {
  MemoryArena a;
  EXPECT_EQ(a.allocate_space(10), 0u);
  EXPECT_EQ(a.allocate_space(kPageSize - 20), 10u);
  // Does not fit the last page's 10 free bytes: a new page, that space unused.
  EXPECT_EQ(a.allocate_space(11), 1u << 20);
  EXPECT_EQ(a.num_pages(), 2u);
  EXPECT_EQ(a.mem_usage(), 2 * kPageSize);
  EXPECT_EQ(*a.at(5), 0);  // zero-filled
}

TEST(Arena, ExpUnrolledLinkedListBlocks) {
  MemoryArena a;
  ExpUnrolledLinkedList l;
  std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  l.extend_from_slice(a, std::span(nine).first(8));
  EXPECT_EQ(l.remaining, 0);
  EXPECT_EQ(l.block_count, 3u);
  l.extend_from_slice(a, std::span(nine).subspan(8));
  EXPECT_EQ(l.block_count, 4u);
  EXPECT_EQ(a.read<uint32_t>(l.head + 8), l.tail - 1);  // the link slot holds block 2's address
  std::vector<uint8_t> out;
  l.read_to_end(a, out);
  EXPECT_EQ(out, nine);

  ExpUnrolledLinkedList big;
  std::mt19937 rng(15);
  std::vector<uint8_t> data(200000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 3000);
    big.extend_from_slice(a, std::span(data).subspan(at, n));
    at += n;
  }
  std::vector<uint8_t> back;
  big.read_to_end(a, back);
  EXPECT_EQ(back, data);
  EXPECT_GT(big.block_count, 16u);  // beyond 32 KiB blocks
  ExpUnrolledLinkedList empty;
  back.clear();
  empty.read_to_end(a, back);
  EXPECT_TRUE(back.empty());
}

TEST(Arena, HashMapGrowsAndCounts) {
  EXPECT_EQ(SharedArenaHashMap(1000).table_len(), 512u);
  EXPECT_EQ(SharedArenaHashMap().table_len(), 4u);
  ArenaHashMap m;
  auto bump = [](std::optional<uint32_t> v) { return v.value_or(0) + 1; };
  auto key = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::string k1 = "a", k2 = "b", k3 = "c", k4 = "d", k5 = "e";
  m.mutate_or_create<uint32_t>(key(k1), bump);
  m.mutate_or_create<uint32_t>(key(k2), bump);
  m.mutate_or_create<uint32_t>(key(k3), bump);
  MemoryArena arena;
  SharedArenaHashMap sm;
  std::vector<size_t> lens;
  for (const auto* k : {&k1, &k2, &k3, &k4, &k5}) {
    sm.mutate_or_create<uint32_t>(key(*k), arena, bump);
    lens.push_back(sm.table_len());
  }
  // The third key doubles 4 buckets to 8 first, the fifth grows them to 16.
  EXPECT_EQ(lens, (std::vector<size_t>{4, 4, 8, 8, 16}));
  std::map<std::string, uint32_t> counts;
  std::mt19937 rng(16);
  ArenaHashMap words(4);
  for (int i = 0; i < 20000; ++i) {
    std::string w = "w" + std::to_string(rng() % 3000);
    counts[w]++;
    words.mutate_or_create<uint32_t>(key(w), bump);
  }
  EXPECT_EQ(words.len(), counts.size());
  size_t seen = 0;
  words.for_each([&](std::span<const uint8_t> k, Addr v) {
    std::string s(k.begin(), k.end());
    EXPECT_EQ(words.arena().read<uint32_t>(v), counts[s]);
    ++seen;
  });
  EXPECT_EQ(seen, counts.size());
  std::string long1(70000, 'x'), long2 = std::string(65535, 'x') + "different";
  ArenaHashMap lm;
  lm.mutate_or_create<uint32_t>(key(long1), bump);
  EXPECT_EQ(lm.mutate_or_create<uint32_t>(key(long2), bump), 2u);
  EXPECT_EQ(lm.len(), 1u);
  EXPECT_DEATH(SharedArenaHashMap(0), "assertion failed: n > 0");
}

TEST(Arena, MurmurHash2KnownValue) {
  // MurmurHash2 of the empty key with this seed is the final mix of seed ^ 0.
  uint32_t h = 0xC13F64AFu;
  h ^= h >> 13;
  h *= 0x5BD1E995;
  h ^= h >> 15;
  EXPECT_EQ(murmurhash2({}), h);
}

}  // namespace
}  // namespace ombry::fulltext
