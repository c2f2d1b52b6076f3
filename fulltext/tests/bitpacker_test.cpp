#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fulltext/bitpacker.h"

namespace ombry::fulltext {
namespace {

using bitpack128::Impl;

std::vector<uint8_t> pack_linear(const std::vector<uint64_t>& values, uint8_t w) {
  std::vector<uint8_t> out;
  BitPacker p;
  for (auto v : values) p.write(v, w, out);
  p.flush(out);
  return out;
}

TEST(BitUnpacker, WidthsAndReads) {
  for (int w : {57, 60, 63}) EXPECT_FALSE(BitUnpacker::create(static_cast<uint8_t>(w)).ok());
  auto zero = *BitUnpacker::create(0);
  EXPECT_EQ(zero.get(12345, {}), 0u);
  auto full = *BitUnpacker::create(64);
  EXPECT_EQ(full.mask(), ~uint64_t{0});
  auto bytes = pack_linear({~uint64_t{0}, 5}, 64);
  EXPECT_EQ(full.get(0, bytes), ~uint64_t{0});
  EXPECT_EQ(full.get(1, bytes), 5u);
  // Beyond the data reads as zero padding, never out of bounds.
  EXPECT_EQ(full.get(2, bytes), 0u);
  EXPECT_EQ(full.get(1u << 30, bytes), 0u);

  // Value layout pinned: width 3, values 1..5 -> bits 001 010 011 100 101 LSB first.
  auto w3 = pack_linear({1, 2, 3, 4, 5}, 3);
  EXPECT_EQ(w3, (std::vector<uint8_t>{0xD1, 0x58}));
}

TEST(BitUnpacker, RandomRoundTripsAtEveryWidth) {
  std::mt19937_64 rng(1);
  for (int w = 0; w <= 64; ++w) {
    if (w > 56 && w < 64) continue;
    auto u = *BitUnpacker::create(static_cast<uint8_t>(w));
    std::vector<uint64_t> values(rng() % 300 + 1);
    for (auto& v : values) v = rng() & u.mask();
    auto bytes = pack_linear(values, static_cast<uint8_t>(w));
    ASSERT_EQ(bytes.size(), (values.size() * w + 7) / 8);
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(u.get(static_cast<uint32_t>(i), bytes), values[i]) << w << " " << i;
  }
}

std::vector<uint32_t> naive_range(const std::vector<uint64_t>& values, uint64_t lo, uint64_t hi,
                                  uint32_t start, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t i = start; i < end; ++i)
    if (lo <= values[i] && values[i] <= hi) out.push_back(i);
  return out;
}

TEST(BitUnpacker, RangeFilterMatchesTheNaiveSelectionOnBothPaths) {
  std::mt19937_64 rng(2);
  for (int w : {0, 1, 3, 8, 13, 31, 32, 33, 40, 56}) {
    auto u = *BitUnpacker::create(static_cast<uint8_t>(w));
    std::vector<uint64_t> values(200);
    for (auto& v : values) v = rng() & u.mask();
    auto bytes = pack_linear(values, static_cast<uint8_t>(w));
    for (int trial = 0; trial < 30; ++trial) {
      uint32_t start = static_cast<uint32_t>(rng() % 200);
      uint32_t end = static_cast<uint32_t>(rng() % 201);
      uint64_t a = values[rng() % 200], b = values[rng() % 200];
      uint64_t lo = std::min(a, b), hi = std::max(a, b);
      auto want = naive_range(values, lo, hi, start, end);
      for (bool scalar : {false, true}) {
        BitUnpacker::set_force_scalar(scalar);
        std::vector<uint32_t> got = {99, 98};
        ASSERT_TRUE(u.get_ids_for_value_range(lo, hi, start, end, bytes, got).ok());
        EXPECT_EQ(got, want) << w << " " << start << ".." << end;
      }
    }
  }
  BitUnpacker::set_force_scalar(false);
}

TEST(BitUnpacker, RangeFilterEdges) {
  auto u = *BitUnpacker::create(8);
  std::vector<uint64_t> values = {0, 5, 10, 255, 5, 7, 9, 10, 11, 0};
  auto bytes = pack_linear(values, 8);
  std::vector<uint32_t> out;
  ASSERT_TRUE(u.get_ids_for_value_range(5, 10, 0, 10, bytes, out).ok());
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 4, 5, 6, 7}));
  ASSERT_TRUE(u.get_ids_for_value_range(uint64_t{1} << 32, ~uint64_t{0}, 0, 10, bytes, out).ok());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(u.get_ids_for_value_range(200, ~uint64_t{0}, 0, 10, bytes, out).ok());
  EXPECT_EQ(out, std::vector<uint32_t>{3});
  ASSERT_TRUE(u.get_ids_for_value_range(0, 100, 5, 5, bytes, out).ok());
  EXPECT_TRUE(out.empty());
  auto r = u.get_ids_for_value_range(0, 100, 0, 11, bytes, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Requested index is out of bounds.");
  auto z = *BitUnpacker::create(0);
  ASSERT_TRUE(z.get_ids_for_value_range(0, 0, 3, 7, {}, out).ok());
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 4, 5, 6}));
  ASSERT_TRUE(z.get_ids_for_value_range(1, 9, 3, 7, {}, out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(Bitpack128, PinnedLayout) {
  // Width 1, integer i = i mod 2 ... lane l holds integers l, l+4, ...: lanes
  // 0 and 2 are all zero, lanes 1 and 3 all ones.
  uint32_t in[128];
  for (int i = 0; i < 128; ++i) in[i] = i % 2;
  uint8_t out[16 * 32];
  for (Impl impl : {Impl::Scalar, Impl::Vector}) {
    ASSERT_EQ(bitpack128::pack(in, 1, out, impl), 16u);
    std::vector<uint8_t> got(out, out + 16);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff,
                                         0xff, 0xff}));
  }
  // Width 3: integer i = i div 4 (lane-independent); each lane packs 0..31 at 3 bits.
  for (int i = 0; i < 128; ++i) in[i] = (i / 4) & 7;
  for (Impl impl : {Impl::Scalar, Impl::Vector}) {
    bitpack128::pack(in, 3, out, impl);
    // Lane word 0: values 0..7,0..2 at 3 bits = 0b...; first word of every lane equal.
    uint32_t w0 = 0;
    for (int j = 0; j < 11; ++j) w0 |= static_cast<uint32_t>(j & 7) << (3 * j);  // bit 33 cut
    for (int lane = 0; lane < 4; ++lane) {
      uint32_t got;
      std::memcpy(&got, out + 4 * lane, 4);
      EXPECT_EQ(got, w0) << lane;
    }
  }
}

TEST(Bitpack128, VectorAndScalarAreByteIdenticalAndRoundTrip) {
  std::mt19937 rng(3);
  for (int width = 0; width <= 32; ++width) {
    for (int trial = 0; trial < 20; ++trial) {
      uint32_t in[128];
      uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
      for (auto& v : in) v = rng() & mask;
      uint8_t a[16 * 32], b[16 * 32];
      std::memset(a, 0xAA, sizeof a);
      std::memset(b, 0x55, sizeof b);
      bitpack128::pack(in, static_cast<uint8_t>(width), a, Impl::Scalar);
      bitpack128::pack(in, static_cast<uint8_t>(width), b, Impl::Vector);
      ASSERT_EQ(0, std::memcmp(a, b, 16 * width)) << width;
      for (Impl impl : {Impl::Scalar, Impl::Vector}) {
        uint32_t back[128];
        bitpack128::unpack(a, static_cast<uint8_t>(width), back, impl);
        ASSERT_EQ(0, std::memcmp(in, back, sizeof in)) << width;
      }
      EXPECT_LE(bitpack128::num_bits(in), width);
    }
  }
}

TEST(Bitpack128, StrictlySortedDeltas) {
  std::mt19937 rng(4);
  uint32_t docs[128];
  uint32_t d = rng() % 1000;
  for (auto& x : docs) x = (d += 1 + rng() % 50);
  // The first block of a term takes 2^32-1 as the document before it.
  for (uint32_t initial : {~0u, docs[0] - 1 - 7}) {
    uint8_t w = bitpack128::num_bits_strictly_sorted(initial, docs);
    uint8_t buf[16 * 32];
    uint8_t buf2[16 * 32];
    bitpack128::pack_strictly_sorted(initial, docs, w, buf, Impl::Scalar);
    bitpack128::pack_strictly_sorted(initial, docs, w, buf2, Impl::Vector);
    ASSERT_EQ(0, std::memcmp(buf, buf2, 16 * w));
    uint32_t back[128];
    bitpack128::unpack_strictly_sorted(initial, buf, w, back);
    EXPECT_EQ(0, std::memcmp(docs, back, sizeof docs));
  }
  uint32_t consecutive[128];
  for (uint32_t i = 0; i < 128; ++i) consecutive[i] = 10 + i;
  EXPECT_EQ(bitpack128::num_bits_strictly_sorted(9, consecutive), 0);
  EXPECT_EQ(bitpack128::num_bits_strictly_sorted(~0u, consecutive), 4);  // first delta is 10
}

}  // namespace
}  // namespace ombry::fulltext
