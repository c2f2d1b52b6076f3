#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fulltext/term_dictionary.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {
namespace {

TermInfoStore open_store(TermInfoStoreWriter& w) {
  auto bytes = w.serialize_to_vec();
  auto s = TermInfoStore::open(FileSlice::from_vec(bytes));
  EXPECT_TRUE(s.ok()) << s.error().message;
  return *s;
}

TEST(TermInfoStore, EmptyAndSingleTermLayouts) {
  TermInfoStoreWriter empty;
  EXPECT_EQ(empty.serialize_to_vec(), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(open_store(empty).num_terms(), 0u);

  TermInfoStoreWriter one;
  one.write_term_info({3, {10, 10}, {0, 0}});
  auto bytes = one.serialize_to_vec();
  ASSERT_EQ(bytes.size(), 16u + 39u);  // both widths 0: no bit data
  EXPECT_EQ(load_u64_le(bytes.data()), 39u);
  EXPECT_EQ(load_u64_le(bytes.data() + 8), 1u);
  EXPECT_EQ(load_u32_le(bytes.data() + 16 + 8), 3u);
  EXPECT_EQ(load_u64_le(bytes.data() + 16 + 12), 10u);
  EXPECT_EQ(bytes[16 + 36], 0);
  EXPECT_EQ(*TermInfoStore::open(FileSlice::from_vec(bytes))->get(0),
            (TermInfo{3, {10, 10}, {0, 0}}));
}

TEST(TermInfoStore, RandomRecordsRoundTripAcrossBlocks) {
  std::mt19937_64 rng(8);
  for (size_t n : {2u, 255u, 256u, 257u, 600u}) {
    TermInfoStoreWriter w;
    std::vector<TermInfo> infos;
    uint64_t p = rng() % 1000, q = 0;
    for (size_t i = 0; i < n; ++i) {
      TermInfo t;
      t.doc_freq = static_cast<uint32_t>(rng() % 100000);
      uint64_t plen = rng() % 5000, qlen = n % 2 ? 0 : rng() % 300;
      t.postings_range = {p, p + plen};
      t.positions_range = {q, q + qlen};
      p += plen;
      q += qlen;
      infos.push_back(t);
      w.write_term_info(t);
    }
    auto store = open_store(w);
    EXPECT_EQ(store.num_terms(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(*store.get(i), infos[i]) << n << " " << i;
    EXPECT_FALSE(store.get(n).ok());
  }
}

TEST(TermInfoStore, FiftySixBitOffsetsReadBack) {
  TermInfoStoreWriter w;
  const uint64_t big = (uint64_t{1} << 56) - 1;
  w.write_term_info({1, {0, 1}, {0, 0}});
  w.write_term_info({2, {1, big}, {0, 0}});
  auto store = open_store(w);
  EXPECT_EQ(*store.get(1), (TermInfo{2, {1, big}, {0, 0}}));
}

TEST(TermInfoStore, DamagedStoresAreRefused) {
  TermInfoStoreWriter w;
  for (uint32_t i = 0; i < 300; ++i) w.write_term_info({i, {i, i + 1}, {0, 0}});
  auto good = w.serialize_to_vec();
  auto bad_l = good;
  bad_l[0] = 40;  // not a whole number of headers
  EXPECT_FALSE(TermInfoStore::open(FileSlice::from_vec(bad_l)).ok());
  auto bad_n = good;
  bad_n[8] = 0xff;
  bad_n[9] = 0xff;  // more terms than headers cover
  EXPECT_FALSE(TermInfoStore::open(FileSlice::from_vec(bad_n)).ok());
  EXPECT_FALSE(TermInfoStore::open(FileSlice::from_vec(std::vector<uint8_t>(15))).ok());
  auto wide = good;
  wide[16 + 37] = 60;  // postings width beyond 56
  auto s = TermInfoStore::open(FileSlice::from_vec(wide));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->get(5).ok());
  auto far = good;
  far[16] = 0xff;  // bit data offset beyond the data: reads come back as zero padding or error
  auto s2 = TermInfoStore::open(FileSlice::from_vec(far));
  ASSERT_TRUE(s2.ok());
  (void)s2->get(5);
}

std::span<const uint8_t> sp(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<uint8_t> dict_bytes(const std::vector<std::string>& keys) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  auto b = std::move(TermDictionaryBuilder::create(w)).value();
  uint32_t i = 0;
  for (const auto& k : keys) {
    EXPECT_TRUE(b.insert(sp(k), TermInfo{++i, {i * 10, i * 10 + 10}, {i, i + 1}}).ok());
  }
  EXPECT_TRUE(b.finish().ok());
  return out;
}

TEST(TermDictionary, WritesAndReadsOrdinalsAndInfos) {
  auto bytes = dict_bytes({"apple", "banana", "cherry"});
  EXPECT_EQ(load_u32_le(bytes.data() + bytes.size() - 4), 1u);
  EXPECT_EQ(load_u32_le(bytes.data() + bytes.size() - 8), 1u);
  auto d = TermDictionary::open(FileSlice::from_vec(bytes));
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->num_terms(), 3u);
  EXPECT_EQ(d->term_ord(sp("banana")), 1u);
  EXPECT_EQ(d->get(sp("cherry"))->value(), (TermInfo{3, {30, 40}, {3, 4}}));
  EXPECT_FALSE(d->get(sp("durian"))->has_value());
  auto s = d->stream();
  std::vector<std::string> keys;
  while (s.advance()) {
    keys.emplace_back(s.key().begin(), s.key().end());
    EXPECT_EQ(s.value().doc_freq, s.term_ord() + 1);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"apple", "banana", "cherry"}));

  std::vector<uint8_t> out;
  VecWriter w(out);
  auto b = std::move(TermDictionaryBuilder::create(w)).value();
  ASSERT_TRUE(b.insert_key(sp("b")).ok());
  auto r = b.insert_key(sp("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
}

TEST(TermDictionary, EmptyDictionary) {
  ASSERT_EQ(empty_term_dict_file().size(), 63u);
  auto d = TermDictionary::empty();
  EXPECT_EQ(d.num_terms(), 0u);
  EXPECT_FALSE(d.term_ord(sp("")).has_value());
  EXPECT_FALSE(d.stream().advance());
}

TEST(TermDictionary, OpenErrors) {
  auto good = dict_bytes({"a"});
  auto with_type = [&](uint32_t t) {
    auto v = good;
    std::memcpy(v.data() + v.size() - 4, &t, 4);
    return v;
  };
  auto version2 = good;
  version2[version2.size() - 8] = 2;
  std::vector<uint8_t> short_fst(20, 0);
  append_u64_le(short_fst, 0);
  append_u64_le(short_fst, 0);
  append_u64_le(short_fst, 16);
  append_u32_le(short_fst, 1);
  append_u32_le(short_fst, 1);
  auto huge_store = good;
  huge_store[huge_store.size() - 16] = 0xff;
  huge_store[huge_store.size() - 9] = 0x7f;
  struct Case {
    std::vector<uint8_t> file;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {{1, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {with_type(2), IoErrorKind::Other,
       "Unsupported dictionary type, compiled tindrel with Fst, but got SSTable"},
      {with_type(7), IoErrorKind::Other, "Unsupported dictionary type, found 7"},
      {version2, IoErrorKind::Other, "Unsupported fst version, expected 1, found 2"},
      {short_fst, IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(Error opening FST: An unknown error occurred. This usually "
       "means you're trying\nto read data that isn't actually an encoded FST.)"},
      {huge_store, IoErrorKind::InvalidData, ""},
      {{1, 0, 0, 0, 1, 0, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = TermDictionary::open(FileSlice::from_vec(c.file));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(TermMerger, WalksDictionariesInStep) {
  auto d1 = *TermDictionary::open(FileSlice::from_vec(dict_bytes({"a", "b"})));
  auto d2 = *TermDictionary::open(FileSlice::from_vec(dict_bytes({"b", "c"})));
  std::vector<TermStreamer> inputs;
  inputs.push_back(d1.stream());
  inputs.push_back(d2.stream());
  TermMerger m(std::move(inputs));
  using IV = FstUnion::IndexedValue;
  std::vector<std::pair<std::string, std::vector<IV>>> got;
  while (m.advance()) got.push_back({std::string(m.key().begin(), m.key().end()), m.current()});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::vector<IV>>{"a", {{0, 0}}}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::vector<IV>>{"b", {{0, 1}, {1, 0}}}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::vector<IV>>{"c", {{1, 1}}}));
  EXPECT_EQ(m.dictionary(1).term_info_from_ord(1)->doc_freq, 2u);
}

}  // namespace
}  // namespace ombry::fulltext
