#include <gtest/gtest.h>

#include "fulltext/bitset.h"
#include "fulltext/bytes.h"
#include "fulltext/values.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {
namespace {

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  std::string s;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') s += *p;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

TEST(VInt, EncodesTheDocumentedBytesAndDecodesBack) {
  struct Case {
    uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "80"},
      {1, "81"},
      {127, "FF"},
      {128, "00 81"},
      {300, "2C 82"},
      {16383, "7F FF"},
      {16384, "00 00 81"},
      {4294967295ull, "7F 7F 7F 7F 8F"},
      {uint64_t{1} << 63, "00 00 00 00 00 00 00 00 00 81"},
      {~uint64_t{0}, "7F 7F 7F 7F 7F 7F 7F 7F 7F 81"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    VInt::serialize_into_vec(c.value, out);
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    std::vector<uint8_t> tail = out;
    tail.push_back(0x55);
    ByteReader r(tail);
    auto v = VInt::deserialize(r);
    ASSERT_TRUE(v.ok()) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(r.remaining(), 1u);
  }
}

TEST(VInt, RefusesTruncatedAndOverlongInput) {
  struct Case {
    const char* bytes;
    IoErrorKind kind;
    const char* message;
  } cases[] = {
      {"", IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"00 00", IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      // No stop bit within 10 bytes: never a shift past bit 63.
      {"00 00 00 00 00 00 00 00 00 00 00 81", IoErrorKind::InvalidData, nullptr},
      // A tenth byte carrying more than bit 63.
      {"7F 7F 7F 7F 7F 7F 7F 7F 7F 82", IoErrorKind::InvalidData, nullptr},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    ByteReader r(bytes);
    auto v = VInt::deserialize(r);
    ASSERT_FALSE(v.ok()) << c.bytes;
    EXPECT_EQ(v.error().kind, c.kind);
    if (c.message) {
      EXPECT_EQ(v.error().message, c.message);
    }
  }
  auto six = hex("00 00 00 00 00 81");
  ByteReader r(six);
  EXPECT_FALSE(VInt::deserialize_u32(r).ok());
  auto max32 = hex("7F 7F 7F 7F 8F");
  ByteReader r2(max32);
  EXPECT_EQ(*VInt::deserialize_u32(r2), 4294967295u);
  auto over32 = hex("7F 7F 7F 7F 9F");
  ByteReader r3(over32);
  EXPECT_FALSE(VInt::deserialize_u32(r3).ok());
}

TEST(VInt, U128RoundTrips) {
  unsigned __int128 values[] = {0, 127, 128, static_cast<unsigned __int128>(~uint64_t{0}) + 1,
                                ~static_cast<unsigned __int128>(0)};
  for (auto v : values) {
    std::vector<uint8_t> out;
    VIntU128::serialize_into_vec(v, out);
    EXPECT_LE(out.size(), 19u);
    ByteReader r(out);
    auto back = VIntU128::deserialize(r);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == v);
  }
}

TEST(FileSlice, NarrowsWithoutCopying) {
  auto slice = FileSlice::from_vec({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(slice.len(), 10u);
  auto [head, rest] = slice.split(0);
  EXPECT_TRUE(head.is_empty());
  EXPECT_EQ(rest.len(), 10u);
  auto [all, none] = slice.split(10);
  EXPECT_EQ(all.len(), 10u);
  EXPECT_TRUE(none.is_empty());
  auto mid = slice.sub_slice(2, 8).sub_slice(1, 3);
  auto bytes = mid.read_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->to_vec(), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(slice.read_bytes_slice({0, 10})->len(), 10u);
  EXPECT_EQ(slice.read_bytes_slice({4, 4})->len(), 0u);
  FileSlice inverted(slice.handle(), 5, 3);
  EXPECT_EQ(inverted.len(), 0u);
  EXPECT_TRUE(inverted.is_empty());
  EXPECT_EQ(slice.sub_slice(1, 3).debug(), "FileSlice(OwnedBytes(len=10), 1..3)");
}

TEST(FileSliceDeathTest, RangesBeyondTheWindowStop) {
  auto slice = FileSlice::from_vec(std::vector<uint8_t>(10));
  EXPECT_DEATH((void)slice.split(11), "assertion failed: end <= orig_range.end");
  EXPECT_DEATH((void)slice.read_bytes_slice({0, 11}),
               "end of requested range exceeds the fileslice length \\(11 > 10\\)");
  EXPECT_DEATH((void)slice.sub_slice(11, 12), "assertion failed: start <= orig_range.end");
  EXPECT_DEATH((void)slice.sub_slice(5, 4), "assertion failed: end >= start");
}

TEST(BitSet, SerializedFormIteratesBelowTheBound) {
  // Bound 70, bits 0, 63, 64, 69 and 70 set: 70 is at the bound and skipped.
  std::vector<uint8_t> bytes;
  append_u32_le(bytes, 70);
  append_u64_le(bytes, (uint64_t{1} << 63) | 1);
  append_u64_le(bytes, 1 | (uint64_t{1} << 5) | (uint64_t{1} << 6));
  auto set = ReadOnlyBitSet::open(OwnedBytes::from_vec(bytes));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->to_vec(), (std::vector<uint32_t>{0, 63, 64, 69}));
  EXPECT_TRUE(set->contains(69));
  EXPECT_FALSE(set->contains(70));
  EXPECT_FALSE(set->contains(1000));
  EXPECT_EQ(set->len(), 4u);

  BitSet written(70);
  for (uint32_t e : {0u, 63u, 64u, 69u, 70u}) written.insert(e);
  auto out = written.serialize();
  EXPECT_EQ(out.size(), 4u + 16u);
  EXPECT_EQ(ReadOnlyBitSet::open(OwnedBytes::from_vec(out))->to_vec(),
            (std::vector<uint32_t>{0, 63, 64, 69}));
  EXPECT_EQ(BitSet::with_all(70).len(), 70u);
  EXPECT_EQ(BitSet(0).serialize(), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(BitSet, DamagedFilesAreRefused) {
  for (size_t n : {0, 1, 3, 5, 11, 13}) {
    auto set = ReadOnlyBitSet::open(OwnedBytes::from_vec(std::vector<uint8_t>(n)));
    ASSERT_FALSE(set.ok()) << n;
    EXPECT_EQ(set.error().kind, IoErrorKind::InvalidData);
  }
  // A bound beyond the words present: elements without a word are absent.
  std::vector<uint8_t> bytes;
  append_u32_le(bytes, 1000);
  append_u64_le(bytes, ~uint64_t{0});
  auto set = ReadOnlyBitSet::open(OwnedBytes::from_vec(bytes));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->len(), 64u);
  EXPECT_FALSE(set->contains(500));
}

TEST(BitSet, Intersection) {
  BitSet a(100), b(100);
  a.insert(1);
  a.insert(70);
  b.insert(70);
  b.insert(99);
  auto ra = *ReadOnlyBitSet::open(OwnedBytes::from_vec(a.serialize()));
  auto rb = *ReadOnlyBitSet::open(OwnedBytes::from_vec(b.serialize()));
  EXPECT_EQ(intersect_bitsets(ra, rb).to_vec(), std::vector<uint32_t>{70});
  BitSet c(100);
  c.insert(2);
  auto rc = *ReadOnlyBitSet::open(OwnedBytes::from_vec(c.serialize()));
  EXPECT_TRUE(intersect_bitsets(ra, rc).to_vec().empty());
  auto rd = *ReadOnlyBitSet::open(OwnedBytes::from_vec(BitSet(90).serialize()));
  EXPECT_DEATH((void)intersect_bitsets(ra, rd), "left == right");
}

TEST(Values, ByteCountText) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.00 KB"},
               {1500, "1.50 KB"},
               {999999, "1000.00 KB"},
               {1000000000000000ull, "1.00 PB"},
               {2500000, "2.50 MB"},
               {3000000000ull, "3.00 GB"},
               {4000000000000ull, "4.00 TB"}};
  for (const auto& c : cases) EXPECT_EQ(ByteCount{c.n}.debug(), c.text);
}

TEST(Values, DateTimeText) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500000000, "1970-01-01T00:00:01.5Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTime{c.nanos}.debug(), c.text);
  // 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(DateTime::from_utc(2024, 2, 29, 10, 0, 0, 0, 7200).debug(), "2024-02-29T08:00:00Z");
}

}  // namespace
}  // namespace ombry::fulltext
