#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "fulltext/fst.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {
namespace {

using Pairs = std::vector<std::pair<std::string, uint64_t>>;

Fst open_ok(const Pairs& pairs) {
  auto img = build_fst(pairs);
  EXPECT_TRUE(img.ok());
  auto f = Fst::open(OwnedBytes::from_vec(*img));
  EXPECT_TRUE(f.ok());
  return *f;
}

std::span<const uint8_t> sp(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Pairs collect(FstStream& s) {
  Pairs out;
  while (auto kv = s.next())
    out.emplace_back(std::string(kv->first.begin(), kv->first.end()), kv->second);
  return out;
}

TEST(Fst, NoKeysImageIsPinned) {
  auto img = *build_fst({});
  std::vector<uint8_t> want;
  append_u64_le(want, 2);
  append_u64_le(want, 0);
  for (uint8_t b : {0, 0, 0}) want.push_back(b);
  append_u64_le(want, 0);
  append_u64_le(want, 18);
  EXPECT_EQ(img, want);
  auto f = *Fst::open(OwnedBytes::from_vec(img));
  EXPECT_EQ(f.len(), 0u);
  EXPECT_FALSE(f.get("").has_value());
  EXPECT_TRUE(collect(*f.stream()).empty());
}

TEST(Fst, EmptyKeyImages) {
  auto img = *build_fst({{"", 0}});
  ASSERT_EQ(img.size(), 32u);
  auto f = *Fst::open(OwnedBytes::from_vec(img));
  EXPECT_EQ(f.root_addr(), 0u);
  EXPECT_EQ(f.get(""), 0u);
  EXPECT_EQ(collect(*f.stream()), (Pairs{{"", 0}}));
  // With output 5: a final any-transition root with a 1-byte final output.
  auto img5 = *build_fst({{"", 5}});
  std::vector<uint8_t> nodes(img5.begin() + 16, img5.end() - 16);
  EXPECT_EQ(nodes, (std::vector<uint8_t>{5, 0x01, 0, 0x40}));
  auto f5 = *Fst::open(OwnedBytes::from_vec(img5));
  EXPECT_EQ(f5.get(""), 5u);
  EXPECT_EQ(f5.empty_final_output(), 5u);
}

TEST(Fst, SmallImagesArePinned) {
  // "a"->7: the root is a one-transition node to the empty node (delta 0 in
  // one byte), input 'a' coded (code 5), output 7 in one byte.
  auto a = *build_fst({{"a", 7}});
  std::vector<uint8_t> nodes(a.begin() + 16, a.end() - 16);
  EXPECT_EQ(nodes, (std::vector<uint8_t>{0x07, 0x00, 0x11, 0x85}));
  EXPECT_EQ(load_u64_le(a.data() + a.size() - 8), 19u);
  // "a"->7, "ab"->3: edge on 'a' carries 3, its node is final with 4.
  auto f = open_ok({{"a", 7}, {"ab", 3}});
  EXPECT_EQ(f.get("a"), 7u);
  EXPECT_EQ(f.get("ab"), 3u);
  EXPECT_FALSE(f.get("b").has_value());
  EXPECT_FALSE(f.get("").has_value());
  auto root = *f.node(f.root_addr());
  auto t = root.transition(f.bytes().data(), 0);
  EXPECT_EQ(t.input, 'a');
  EXPECT_EQ(t.output, 3u);
  auto child = *f.node(t.addr);
  EXPECT_TRUE(child.is_final);
  EXPECT_EQ(child.final_output, 4u);
  // A key with an uncoded input byte stores it explicitly: one-trans-next
  // chain for "\x01\x02" with output 0.
  auto raw = *build_fst({{std::string("\x01\x02", 2), 0}});
  std::vector<uint8_t> raw_nodes(raw.begin() + 16, raw.end() - 16);
  EXPECT_EQ(raw_nodes, (std::vector<uint8_t>{0x00, 0x10, 0x02, 0x80, 0x01, 0xC0}));
}

TEST(Fst, NodeWidthsCountsAndIndex) {
  for (int n : {32, 33, 63, 64, 256}) {
    Pairs pairs;
    for (int i = 0; i < n; ++i) pairs.push_back({std::string(1, static_cast<char>(i)), 0});
    auto img = *build_fst(pairs);
    auto f = *Fst::open(OwnedBytes::from_vec(img));
    auto root = *f.node(f.root_addr());
    EXPECT_EQ(root.ntrans, static_cast<uint32_t>(n));
    EXPECT_EQ(root.has_index, n > 32);
    EXPECT_EQ(root.o, 0);  // every output 0
    const uint8_t state = img[f.root_addr()];
    if (n >= 64) {
      EXPECT_EQ(state & 0x3f, 0);
      EXPECT_EQ(img[f.root_addr() - 1], n == 256 ? 1 : n);
    } else {
      EXPECT_EQ(state & 0x3f, n);
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(f.get(std::string(1, static_cast<char>(i))), 0u);
    EXPECT_EQ(collect(*f.stream()).size(), static_cast<size_t>(n));
  }
}

TEST(Fst, SharedSuffixesAreWrittenOnce) {
  auto shared = *build_fst({{"shop", 0}, {"stop", 0}, {"top", 0}});
  auto f = *Fst::open(OwnedBytes::from_vec(shared));
  for (const char* k : {"shop", "stop", "top"}) EXPECT_EQ(f.get(k), 0u);
  EXPECT_FALSE(f.get("sto").has_value());
  // Without sharing "op" twice more would need more bytes than the whole image.
  auto alone = *build_fst({{"shop", 0}});
  EXPECT_LT(shared.size(), 3 * (alone.size() - 32) + 32);
}

TEST(Fst, InsertErrors) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  auto b = std::move(FstBuilder::create(w)).value();
  ASSERT_TRUE(b.insert(sp("b"), 1).ok());
  auto dup = b.insert(sp("b"), 2);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "Error inserting duplicate key: b.");
  auto ooo = b.insert(sp("a"), 2);
  ASSERT_FALSE(ooo.ok());
  EXPECT_EQ(ooo.error().text(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in "
            "lexicographic order.");
  EXPECT_EQ(ooo.error().to_io().kind, IoErrorKind::Other);
  auto empty = b.insert({}, 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, FstError::Kind::OutOfOrder);
  std::vector<uint8_t> bad = {0xff, 0x01};
  EXPECT_EQ(display_key(bad), "[255, 1]");
}

TEST(Fst, OpenChecks) {
  EXPECT_EQ(Fst::open(OwnedBytes::from_vec(std::vector<uint8_t>(31))).error().kind,
            FstError::Kind::NotAnFst);
  for (uint64_t version : {0, 3}) {
    std::vector<uint8_t> img = *build_fst({{"x", 1}});
    std::memcpy(img.data(), &version, 8);
    auto r = Fst::open(OwnedBytes::from_vec(img));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FstError::Kind::UnsupportedVersion);
    EXPECT_EQ(r.error().text().substr(0, 62),
              "Error opening FST: expected API version 2, got API version " +
                  std::to_string(version) + ".\n");
  }
  std::vector<uint8_t> root0 = *build_fst({{"x", 1}});
  std::memset(root0.data() + root0.size() - 8, 0, 8);
  EXPECT_EQ(Fst::open(OwnedBytes::from_vec(root0)).error().kind, FstError::Kind::NotAnFst);
  EXPECT_EQ(Fst::open(OwnedBytes::from_vec(*build_fst({{"", 0}}))).ok(), true);
}

TEST(Fst, StreamBounds) {
  auto f = open_ok({{"", 9}, {"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}, {"ba", 5}, {"c", 6}});
  auto range = [&](Bound lo, Bound hi) { return collect(*f.stream(lo, hi)); };
  auto inc = [](const char* k) { return Bound::included(sp(k)); };
  auto exc = [](const char* k) { return Bound::excluded(sp(k)); };
  EXPECT_EQ(range({}, exc("")), Pairs{});
  EXPECT_EQ(range(inc(""), inc("a")), (Pairs{{"", 9}, {"a", 1}}));
  EXPECT_EQ(range(exc(""), inc("a")), (Pairs{{"a", 1}}));
  EXPECT_EQ(range(inc("aa"), {}), (Pairs{{"ab", 2}, {"abc", 3}, {"b", 4}, {"ba", 5}, {"c", 6}}));
  EXPECT_EQ(range(inc("ab"), inc("b")), (Pairs{{"ab", 2}, {"abc", 3}, {"b", 4}}));
  EXPECT_EQ(range(exc("ab"), exc("b")), (Pairs{{"abc", 3}}));
  EXPECT_EQ(range(inc("d"), {}), Pairs{});
  EXPECT_EQ(range(inc("bz"), {}), (Pairs{{"c", 6}}));
  EXPECT_EQ(range({}, inc("b")).back(), (std::pair<std::string, uint64_t>{"b", 4}));
  EXPECT_EQ(range({}, exc("b")).back(), (std::pair<std::string, uint64_t>{"abc", 3}));
}

// Keys starting with a given byte.
class StartsWith final : public Automaton {
 public:
  explicit StartsWith(uint8_t b) : b_(b) {}
  State start() const override { return 0; }
  State accept(State s, uint8_t byte) const override {
    if (s == 0) return byte == b_ ? 1 : 2;
    return s;
  }
  bool is_match(State s) const override { return s == 1; }
  bool is_alive(State s) const override { return s != 2; }

 private:
  uint8_t b_;
};

TEST(Fst, AutomatonStream) {
  auto f = open_ok({{"a", 1}, {"ab", 2}, {"b", 4}, {"ba", 5}, {"bb", 6}, {"c", 7}});
  StartsWith aut('b');
  EXPECT_EQ(collect(*f.stream({}, {}, &aut)), (Pairs{{"b", 4}, {"ba", 5}, {"bb", 6}}));
}

TEST(Fst, RandomKeySetsRoundTrip) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    std::map<std::string, uint64_t> m;
    int n = rng() % 400;
    for (int i = 0; i < n; ++i) {
      std::string k;
      int len = rng() % 8;
      for (int j = 0; j < len; ++j)
        k.push_back(static_cast<char>(trial % 2 ? 'a' + rng() % 4 : rng() % 256));
      m[k] = trial % 3 == 0 ? 0 : (rng() % 5 == 0 ? (uint64_t{1} << (rng() % 64)) : rng() % 1000);
    }
    Pairs pairs(m.begin(), m.end());
    auto f = open_ok(pairs);
    EXPECT_EQ(f.len(), pairs.size());
    for (const auto& [k, v] : pairs) EXPECT_EQ(f.get(k), v) << trial;
    EXPECT_FALSE(f.get(std::string("zzzzzzzzz")).has_value());
    EXPECT_EQ(collect(*f.stream()), pairs);
    // A random range against the map.
    std::string lo(1, static_cast<char>('a' + rng() % 4)), hi = lo + "c";
    Pairs want;
    for (const auto& kv : pairs)
      if (kv.first >= lo && kv.first < hi) want.push_back(kv);
    EXPECT_EQ(collect(*f.stream(Bound::included(sp(lo)), Bound::excluded(sp(hi)))), want);
  }
}

TEST(Fst, DamagedImagesNeverReadOutside) {
  std::mt19937 rng(6);
  auto good = *build_fst({{"apple", 1}, {"banana", 2}, {"cherry", 300}, {"date", 70000}});
  for (int trial = 0; trial < 2000; ++trial) {
    auto img = good;
    int flips = 1 + rng() % 4;
    for (int i = 0; i < flips; ++i)
      img[16 + rng() % (img.size() - 16)] = static_cast<uint8_t>(rng());
    auto f = Fst::open(OwnedBytes::from_vec(img));
    if (!f.ok()) continue;
    (void)f->get("banana");
    auto s = f->stream();
    for (int i = 0; i < 1000 && s->next(); ++i) {
    }
  }
}

TEST(FstUnion, MergesStreamsByKey) {
  auto f1 = open_ok({{"a", 1}, {"c", 3}});
  auto f2 = open_ok({{"a", 0}, {"b", 2}});
  std::vector<std::unique_ptr<Streamer>> streams;
  streams.push_back(f1.stream());
  streams.push_back(f2.stream());
  FstUnion u(std::move(streams));
  using IV = FstUnion::IndexedValue;
  std::vector<std::pair<std::string, std::vector<IV>>> got;
  while (auto kv = u.next())
    got.push_back({std::string(kv->first.begin(), kv->first.end()),
                   std::vector<IV>(kv->second.begin(), kv->second.end())});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "a");
  EXPECT_EQ(got[0].second, (std::vector<IV>{{1, 0}, {0, 1}}));  // increasing value order
  EXPECT_EQ(got[1].first, "b");
  EXPECT_EQ(got[1].second, (std::vector<IV>{{1, 2}}));
  EXPECT_EQ(got[2].first, "c");
  EXPECT_EQ(got[2].second, (std::vector<IV>{{0, 3}}));
}

}  // namespace
}  // namespace ombry::fulltext
