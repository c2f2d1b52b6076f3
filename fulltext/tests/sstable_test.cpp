#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "fulltext/sstable.h"
#include "fulltext/vint.h"

namespace ombry::fulltext::sstable {
namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> sp(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <class T, class V>
Bytes write_table(const std::vector<std::string>& keys, const std::vector<V>& values) {
  Bytes out;
  VecWriter vw(out);
  Writer<T> w(vw);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto r = w.insert(keys[i], values[i]);
    EXPECT_TRUE(r.ok()) << r.error().message;
  }
  EXPECT_TRUE(w.finish().ok());
  return out;
}

Bytes void_table(const std::vector<std::string>& keys) {
  return write_table<VoidSSTable>(keys, std::vector<VoidValue>(keys.size()));
}

template <class T = VoidSSTable>
Dictionary<T> open_dict(const Bytes& b) {
  auto d = Dictionary<T>::open(FileSlice::from_vec(b));
  EXPECT_TRUE(d.ok()) << d.error().message;
  return std::move(*d);
}

template <class T>
std::vector<std::pair<std::string, uint64_t>> drain(Result<Streamer<T>, IoError> s) {
  EXPECT_TRUE(s.ok());
  std::vector<std::pair<std::string, uint64_t>> out;
  while (s->advance()) {
    auto k = s->key();
    out.emplace_back(std::string(k.begin(), k.end()), s->term_ord());
  }
  EXPECT_FALSE(s->error().has_value());
  return out;
}

TermOrdLookup exact(uint64_t o) { return {TermOrdLookup::Kind::Exact, o}; }
TermOrdLookup greater(uint64_t o) { return {TermOrdLookup::Kind::Greater, o}; }

TEST(SSTableLayout, EmptyAndOneBlockTablesByteForByte) {
  // terminator; FST length 0, index offset 4, 0 keys, version 3
  Bytes empty = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(void_table({}), empty);
  auto d0 = open_dict(empty);
  EXPECT_EQ(*d0.term_ord_or_next(sp("x")), greater(0));
  EXPECT_EQ(*d0.term_ord_or_next(sp("")), greater(0));
  EXPECT_TRUE(drain(d0.stream()).empty());

  // "", "abc", "abd": headers 0x00, 0x30 "abc", keep 2 add 1 = 0x12 "d"
  Bytes one = {8, 0, 0, 0, 0, 0x00, 0x30, 'a', 'b', 'c', 0x12, 'd', 0, 0, 0, 0};
  for (uint64_t v : {uint64_t{0}, uint64_t{16}, uint64_t{3}}) append_u64_le(one, v);
  append_u32_le(one, 3);
  EXPECT_EQ(void_table({"", "abc", "abd"}), one);
  auto d1 = open_dict(one);
  EXPECT_EQ(*d1.term_ord_or_next(sp("")), exact(0));
  EXPECT_EQ(*d1.term_ord_or_next(sp("ab")), greater(1));
  EXPECT_EQ(*d1.term_ord_or_next(sp("abd")), exact(2));
  EXPECT_EQ(*d1.term_ord_or_next(sp("abe")), greater(3));  // one block: the key count
}

TEST(SSTableLayout, KeyHeadersAndRangeValues) {
  struct Case {
    std::string prev, key;
    Bytes entry;
  };
  const std::string k15(15, 'k'), k16(16, 'k');
  const std::vector<Case> cases = {
      {"", "a", {0x10, 'a'}},
      {k15, k15 + "x", {0x1F, 'x'}},
      {"", std::string(15, 'x'),
       []() {
         Bytes b = {0xF0};
         b.insert(b.end(), 15, 'x');
         return b;
       }()},
      {k16, k16 + "x", {0x01, 16, 1, 'x'}},
      {"a", "a" + std::string(16, 'y'),
       []() {
         Bytes b = {0x01, 1, 16};
         b.insert(b.end(), 16, 'y');
         return b;
       }()},
      {k15, k15 + std::string(15, 'z'),
       []() {
         Bytes b = {0xFF};
         b.insert(b.end(), 15, 'z');
         return b;
       }()},
  };
  for (const auto& c : cases) {
    Bytes t = void_table({c.prev, c.key});
    // block: u32 length, flag, the first key's entry, then the case's entry
    Bytes first_entry;
    const size_t plen = c.prev.size();
    if (plen <= 15) {
      first_entry.push_back(static_cast<uint8_t>(plen << 4));
    } else {
      first_entry = {0x01, 0, static_cast<uint8_t>(plen)};
    }
    first_entry.insert(first_entry.end(), c.prev.begin(), c.prev.end());
    Bytes expect = first_entry;
    expect.insert(expect.end(), c.entry.begin(), c.entry.end());
    ASSERT_GE(t.size(), 5 + expect.size());
    EXPECT_EQ(load_u32_le(t.data()), expect.size() + 1) << c.key;
    EXPECT_EQ(Bytes(t.begin() + 5, t.begin() + 5 + static_cast<long>(expect.size())), expect)
        << c.key;
  }

  // 0..5, 5..9, 9..9: count 4, start 0, lengths 5, 4, 0; then the key entries
  Bytes t =
      write_table<RangeSSTable>({"a", "b", "c"}, std::vector<ValueRange>{{0, 5}, {5, 9}, {9, 9}});
  Bytes expect = {4, 0, 5, 4, 0, 0x10, 'a', 0x10, 'b', 0x10, 'c'};
  EXPECT_EQ(Bytes(t.begin() + 5, t.begin() + 5 + static_cast<long>(expect.size())), expect);
  auto d = open_dict<RangeSSTable>(t);
  auto s = d.stream();
  ASSERT_TRUE(s.ok());
  std::vector<ValueRange> got;
  while (s->advance()) got.push_back(*s->value());
  EXPECT_EQ(got, (std::vector<ValueRange>{{0, 5}, {5, 9}, {9, 9}}));
}

TEST(SSTableLayout, CompressionThresholdAndUpperKeyShortening) {
  struct Case {
    size_t key_len;
    bool random;
    uint8_t flag;
  };
  // one key with the long header (0x01, 0, 2-byte length): payload = 4 + key length
  std::mt19937 rng(3);
  for (const Case& c : {Case{2044, false, 0}, Case{2045, false, 1}, Case{2045, true, 0}}) {
    std::string key(c.key_len, 'a');
    if (c.random) {
      for (auto& ch : key) ch = static_cast<char>(rng() % 256);
    }
    Bytes t = void_table({key});
    EXPECT_EQ(t[4], c.flag) << c.key_len;
    if (c.flag == 0) {
      EXPECT_EQ(load_u32_le(t.data()), c.key_len + 4 + 1);
    } else {
      EXPECT_LT(load_u32_le(t.data()), c.key_len + 4 + 1);
    }
    EXPECT_EQ(*open_dict(t).term_ord_or_next(sp(key)), exact(0));
  }

  struct Short {
    std::string upper, next, expect;
  };
  const std::vector<Short> shorts = {
      {"abcxyz", "abd", "abcy"},
      {"abc", "abd", "abc"},
      {std::string("ab\x01\x02", 4), "ac", std::string("ab\x02", 3)},
      {std::string("a\x00\xFF\xFF", 4), std::string("a\x01", 2), std::string("a\x00\xFF\xFF", 4)},
  };
  for (const auto& c : shorts) {
    Bytes u(c.upper.begin(), c.upper.end());
    shorten_upper_key(u, sp(c.next));
    EXPECT_EQ(std::string(u.begin(), u.end()), c.expect) << c.upper;
  }
}

TEST(SSTableIndex, BlockAddressGroups) {
  // equal sizes and counts: zero deviations, widths 1, residuals equal to the bias 1
  for (size_t n : {128u, 129u}) {
    BlockAddrStoreWriter w;
    for (size_t i = 0; i < n; ++i)
      ASSERT_TRUE(w.write_block_meta({i * 100, i * 100 + 100, i * 7}).ok());
    ASSERT_TRUE(w.flush_block().ok());
    Bytes out;
    VecWriter vw(out);
    ASSERT_TRUE(w.serialize(vw).ok());
    const uint64_t m = load_u64_le(out.data());
    ASSERT_EQ(m, (n == 128 ? 1u : 2u) * kGroupRecordLen);
    const uint8_t* r = out.data() + 8;
    EXPECT_EQ(load_u64_le(r), 0u);
    EXPECT_EQ(load_u32_le(r + 24), 100u);
    EXPECT_EQ(load_u32_le(r + 28), 7u);
    EXPECT_EQ(r[32], 1);
    EXPECT_EQ(r[33], 1);
    EXPECT_EQ(r[34] | (r[35] << 8), 127);
    // 127 * 2 + 1 bits of ones = 32 bytes, the last holding 7 bits
    const uint8_t* data = out.data() + 8 + m;
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[31], 0x7F);
    if (n == 129) {
      const uint8_t* r2 = r + kGroupRecordLen;
      EXPECT_EQ(load_u64_le(r2), 32u);  // the second run starts after the first
      EXPECT_EQ(load_u64_le(r2 + 8), 12800u);
      EXPECT_EQ(load_u64_le(r2 + 16), 128u * 7);
      EXPECT_EQ(r2[34] | (r2[35] << 8), 0);
      EXPECT_EQ(out.size(), 8 + m + 32 + 1);  // one offset residual
    }
    auto store = BlockAddrStore::open(OwnedBytes::from_vec(out));
    ASSERT_TRUE(store.ok());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(store->get(i), (BlockAddr{i * 100, i * 100 + 100, i * 7})) << i;
    }
    EXPECT_FALSE(store->get(n).has_value());
    EXPECT_EQ(store->binary_search_ord(128 * 7)->first, n == 129 ? 128u : 127u);
    EXPECT_EQ(store->binary_search_ord(13)->first, 1u);
    EXPECT_EQ(store->binary_search_ord(1u << 30)->first, n - 1);
  }

  std::mt19937_64 rng(5);
  for (size_t n : {1u, 2u, 127u, 300u}) {
    BlockAddrStoreWriter w;
    std::vector<BlockAddr> addrs;
    uint64_t s = rng() % 1000, o = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t len = 1 + rng() % (i % 3 ? 5000 : 50);
      addrs.push_back({s, s + len, o});
      s += len;
      o += 1 + rng() % 400;
      ASSERT_TRUE(w.write_block_meta(addrs.back()).ok());
    }
    ASSERT_TRUE(w.flush_block().ok());
    Bytes out;
    VecWriter vw(out);
    ASSERT_TRUE(w.serialize(vw).ok());
    auto store = BlockAddrStore::open(OwnedBytes::from_vec(out));
    ASSERT_TRUE(store.ok());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(store->get(i), addrs[i]) << n << " " << i;
  }
}

TEST(SSTableRoundTrip, RandomTablesAnswerLookupsAndStreams) {
  std::mt19937_64 rng(11);
  for (size_t n : {1u, 50u, 3000u, 60000u}) {
    std::set<std::string> set;
    while (set.size() < n) {
      std::string k(rng() % 26, 'a');
      for (auto& c : k) c = static_cast<char>("abcz\x00\xFF"[rng() % 6]);
      set.insert(k);
    }
    std::vector<std::string> keys(set.begin(), set.end());
    std::vector<ValueRange> vals;
    uint64_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t len = rng() % 9;
      vals.push_back({at, at + len});
      at += len;
    }
    Bytes t = write_table<RangeSSTable>(keys, vals);
    auto d = open_dict<RangeSSTable>(t);
    EXPECT_EQ(d.num_terms(), n);
    const bool one_block = load_u64_le(t.data() + t.size() - 28) == 0;
    if (n == 60000) {
      EXPECT_GT(*d.index().locate_with_key(sp(keys.back())), 128u);  // two groups
    }
    for (size_t i = 0; i < n; i += 1 + n / 500) {
      EXPECT_EQ(*d.term_ord_or_next(sp(keys[i])), exact(i)) << i;
    }
    for (int probe = 0; probe < 300; ++probe) {
      std::string k(rng() % 13, 'a');
      for (auto& c : k) c = static_cast<char>("abcdz\x00\xFF"[rng() % 7]);
      const auto it = std::lower_bound(keys.begin(), keys.end(), k, [](auto& a, auto& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return uint8_t(x) < uint8_t(y); });
      });
      const uint64_t o = static_cast<uint64_t>(it - keys.begin());
      auto got = *d.term_ord_or_next(sp(k));
      if (it != keys.end() && *it == k) {
        EXPECT_EQ(got, exact(o));
      } else if (it == keys.end()) {
        EXPECT_EQ(got, greater(one_block ? n : UINT64_MAX));
      } else {
        EXPECT_EQ(got, greater(o)) << k;
      }
    }
    // whole stream with values
    auto s = d.stream();
    ASSERT_TRUE(s.ok());
    size_t i = 0;
    while (s->advance()) {
      ASSERT_LT(i, n);
      EXPECT_EQ(std::string(s->key().begin(), s->key().end()), keys[i]);
      EXPECT_EQ(s->term_ord(), i);
      EXPECT_EQ(*s->value(), vals[i]);
      ++i;
    }
    EXPECT_EQ(i, n);
    // bounded streams
    for (int r = 0; r < 20; ++r) {
      size_t a = rng() % n, b = rng() % n;
      if (a > b) std::swap(a, b);
      const bool a_ex = rng() % 2, b_ex = rng() % 2;
      auto sb = d.stream_builder();
      if (a_ex)
        sb.gt(sp(keys[a]));
      else
        sb.ge(sp(keys[a]));
      if (b_ex)
        sb.lt(sp(keys[b]));
      else
        sb.le(sp(keys[b]));
      std::vector<std::pair<std::string, uint64_t>> want;
      for (size_t j = a + a_ex; j + b_ex <= b && j < n; ++j) want.emplace_back(keys[j], j);
      EXPECT_EQ(drain(sb.into_stream()), want) << a << " " << b;
      // a limit narrows the bytes read but keeps the first keys in range
      auto lim = d.stream_builder();
      lim.ge(sp(keys[a])).limit(3);
      auto got = drain(lim.into_stream());
      ASSERT_GE(got.size(), std::min<size_t>(3, n - a));
      for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], (std::pair{keys[a + j], a + j}));

      auto ob =
          d.term_bounds_to_ord(a_ex ? Bound::excluded(sp(keys[a])) : Bound::included(sp(keys[a])),
                               b_ex ? Bound::excluded(sp(keys[b])) : Bound::included(sp(keys[b])));
      ASSERT_TRUE(ob.ok());
      EXPECT_EQ(ob->first,
                (OrdBound{a_ex ? OrdBound::Kind::Excluded : OrdBound::Kind::Included, a}));
      EXPECT_EQ(ob->second,
                (OrdBound{b_ex ? OrdBound::Kind::Excluded : OrdBound::Kind::Included, b}));
    }
  }
}

TEST(SSTableRoundTrip, BlockCutsAndOrdinalBoundsOnAbsentKeys) {
  // 100 keys of 99 bytes without a common prefix: 102-byte entries (long
  // header 0x01, 0, 99); a block is cut after 40 entries (4080 bytes)
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(static_cast<char>(i + 1) + std::string(98, 'q'));
  Bytes t = void_table(keys);
  EXPECT_EQ(t[4], 1);  // 4080 bytes of repetitive keys compress
  auto d = open_dict(t);
  const auto& idx = d.index();
  EXPECT_EQ(idx.block_addr(1)->first_ordinal, 40u);
  EXPECT_EQ(idx.block_addr(2)->first_ordinal, 80u);
  EXPECT_EQ(idx.block_of_ord(40), 1u);
  EXPECT_EQ(idx.block_of_ord(79), 1u);
  EXPECT_EQ(idx.block_of_ord(1000), 2u);
  EXPECT_EQ(idx.locate_with_key(sp(keys[39])), 0u);
  EXPECT_EQ(idx.locate_with_key(sp(keys[39] + "x")), 0u);  // below the upper key "\x28r"
  EXPECT_EQ(idx.locate_with_key(sp("\x28s")), 1u);         // between two upper keys
  EXPECT_FALSE(idx.locate_with_key(sp(keys[99] + "x")).has_value());
  // above block 0's last key but not above its shortened upper key "\x28r"
  EXPECT_EQ(*d.term_ord_or_next(sp("\x28r")), greater(40));
  EXPECT_EQ(*d.term_ord_or_next(sp("zzz")), greater(UINT64_MAX));

  auto b = d.term_bounds_to_ord(Bound::excluded(sp(keys[5])), Bound::included(sp("\x33")));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first, (OrdBound{OrdBound::Kind::Excluded, 5}));
  EXPECT_EQ(b->second, (OrdBound{OrdBound::Kind::Excluded, 50}));
  auto g = drain(d.stream_builder().gt(sp("\x28r")).into_stream());
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g.front().second, 40u);
}

TEST(SSTableWriter, OutOfOrderKeysAndBrokenRangesAreRefused) {
  Bytes out;
  VecWriter vw(out);
  Writer<VoidSSTable> w(vw);
  ASSERT_TRUE(w.insert("b", {}).ok());
  auto r = w.insert("a", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Keys should be increasing. (\"b\" > \"a\")");
  EXPECT_FALSE(w.insert("b", {}).ok());
  ASSERT_TRUE(w.insert("c", {}).ok());
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(drain(open_dict(out).stream()).size(), 2u);

  Bytes out2;
  VecWriter vw2(out2);
  Writer<RangeSSTable> rw(vw2);
  ASSERT_TRUE(rw.insert("a", {0, 4}).ok());
  EXPECT_FALSE(rw.insert("b", {5, 6}).ok());
  EXPECT_FALSE(rw.insert("", {0, 4}).ok());
  EXPECT_EQ(rw.num_terms(), 1u);
}

TEST(SSTableReader, DamagedTablesGiveErrors) {
  auto open_err = [](const Bytes& b) {
    auto d = Dictionary<VoidSSTable>::open(FileSlice::from_vec(b));
    return d.ok() ? std::string("ok") : d.error().message;
  };
  EXPECT_EQ(open_err(Bytes(19, 0)), "failed to fill whole buffer");
  Bytes bad_version = void_table({});
  bad_version[28] = 7;
  EXPECT_EQ(open_err(bad_version), "Unsupported sstable version, expected one of [2, 3], found 7");
  Bytes far = void_table({});
  far[12] = 200;
  EXPECT_EQ(open_err(far), "SSTable corruption");
  Bytes short_v3(20, 0);
  short_v3[16] = 3;  // index offset 0: no room for the FST length
  EXPECT_EQ(open_err(short_v3), "SSTable corruption");

  // a table of several blocks whose FST length runs past its index
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back(std::to_string(100000 + i));
  Bytes multi = void_table(keys);
  Bytes big_fst = multi;
  big_fst[big_fst.size() - 28 + 6] = 1;
  EXPECT_EQ(open_err(big_fst), "SSTable corruption");

  // block contents, behind a valid one-block footer
  auto with_block = [](Bytes block) {
    const uint64_t off = block.size();
    for (int i = 0; i < 8; ++i) block.push_back(0);
    append_u64_le(block, off - 4);
    append_u64_le(block, 1);
    append_u32_le(block, 3);
    return block;
  };
  struct Case {
    Bytes data;
    std::string error;  // empty: ends cleanly
  };
  Bytes huge = {0, 0, 0, 0, 1, 0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0};
  huge[0] = static_cast<uint8_t>(huge.size() - 4);
  huge.insert(huge.end(), 4, 0);
  const std::vector<Case> cases = {
      {{9, 0, 0, 0, 0, 0x10, 'a', 0, 0, 0, 0}, "failed to read block content"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, ""},  // a length of 1 ends the table
      {{3, 0, 0, 0, 0, 0x50, 'a', 0, 0, 0, 0}, "SSTable corruption"},  // suffix past payload
      {huge, "SSTable corruption"},  // declares 2^40 bytes: refused before allocating
      {{5, 0, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 0}, "Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    Bytes t = with_block(c.data);
    auto d = Dictionary<VoidSSTable>::open(FileSlice::from_vec(t));
    ASSERT_TRUE(d.ok()) << d.error().message;
    auto s = d->stream();
    ASSERT_TRUE(s.ok());
    while (s->advance()) {
    }
    EXPECT_EQ(s->error() ? s->error()->message : "", c.error);
    auto l = d->term_ord_or_next(sp("a"));
    EXPECT_EQ(l.ok() ? "" : l.error().message, c.error);
  }
}

}  // namespace
}  // namespace ombry::fulltext::sstable

namespace ombry::fulltext::sstable {
namespace {

// Version 2 tables are read only: their index is a table of block addresses.
Bytes v2_table(const Bytes& index_block) {
  Bytes t = {5, 0, 0, 0, 0, 0x10, 'a', 0x10, 'b', 0, 0, 0, 0};
  t.insert(t.end(), index_block.begin(), index_block.end());
  t.insert(t.end(), {0, 0, 0, 0});
  append_u64_le(t, 13);
  append_u64_le(t, 2);
  append_u32_le(t, 2);
  return t;
}

TEST(SSTableReader, VersionTwoIndex) {
  // one address: count 1, start 0, length 9, first ordinal 0; upper key "b"
  auto d = open_dict(v2_table({7, 0, 0, 0, 0, 1, 0, 9, 0, 0x10, 'b'}));
  EXPECT_EQ(d.index().block_addr(0), (BlockAddr{0, 9, 0}));
  EXPECT_EQ(*d.term_ord_or_next(sp("")), greater(0));
  EXPECT_EQ(*d.term_ord_or_next(sp("b")), exact(1));
  EXPECT_EQ(*d.term_ord_or_next(sp("c")), greater(UINT64_MAX));
  EXPECT_EQ(drain(d.stream()), (std::vector<std::pair<std::string, uint64_t>>{{"a", 0}, {"b", 1}}));

  // two keys but one address
  auto bad = Dictionary<VoidSSTable>::open(
      FileSlice::from_vec(v2_table({9, 0, 0, 0, 0, 1, 0, 9, 0, 0x10, 'b', 0x10, 'c'})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "SSTable corruption");
}

}  // namespace
}  // namespace ombry::fulltext::sstable
