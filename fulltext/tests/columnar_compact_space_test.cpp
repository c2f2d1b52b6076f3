#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fulltext/columnar_compact_space.h"

namespace ombry::fulltext::columnar {
namespace {

std::vector<uint8_t> area_of(const std::vector<u128>& values) {
  std::vector<uint8_t> out;
  auto r = write_u128_value_area(iterable_of(values), out);
  EXPECT_TRUE(r.ok());
  return out;
}

std::shared_ptr<const CompactSpaceDecompressor> open_area(const std::vector<uint8_t>& bytes) {
  auto r = open_u128_values(OwnedBytes::copy_of(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : nullptr;
}

TEST(CompactSpace, PinnedAreaOfTwoValues) {
  // Rows holding 10 and 14: the gap of three is not worth a cut blank.
  auto bytes = area_of({10, 14});
  const std::vector<uint8_t> expected{0x82, 0x01, 0x29, 0,    0,    0,    0,    0,
                                      0,    0,    0,    0x8A, 0x8E, 0x82, 0x03, 0x81,
                                      0x8A, 0x84, 0x0F, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes, expected);
  auto d = open_area(bytes);
  EXPECT_EQ(d->compact_at(0), 1u);
  EXPECT_EQ(d->compact_at(1), 5u);
  EXPECT_TRUE(d->get_val(1) == 14);
}

TEST(CompactSpace, StretchesAndWidths) {
  const u128 max = kU128Max;
  struct Case {
    const char* what;
    std::vector<u128> values;
    std::vector<std::pair<u128, u128>> stretches;
    uint8_t num_bits;
  } cases[] = {
      {"no values", {}, {{0, 0}}, 1},
      {"one value, repeated", {77, 77, 77}, {{77, 77}}, 1},
      {"a gap of one is never cut", {10, 12}, {{10, 12}}, 2},
      {"a gap of three does not pay", {10, 14}, {{10, 14}}, 3},
      {"the two ends only", {0, max}, {{0, 0}, {max, max}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = area_of(c.values);
    auto d = open_area(bytes);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->space().ranges.size(), c.stretches.size());
    for (size_t i = 0; i < c.stretches.size(); ++i) {
      EXPECT_TRUE(d->space().ranges[i].value_low == c.stretches[i].first);
      EXPECT_TRUE(d->space().ranges[i].value_high == c.stretches[i].second);
    }
    const uint32_t amplitude = d->space().amplitude();
    EXPECT_EQ(32 - __builtin_clz(amplitude), c.num_bits);
    for (size_t i = 0; i < c.values.size(); ++i)
      EXPECT_TRUE(d->get_val(static_cast<uint32_t>(i)) == c.values[i]);
  }
  // Values spread over more than 32 bits: blanks are cut, whatever they cost.
  std::vector<u128> spread{0, u128{1} << 40, u128{1} << 80, (u128{1} << 100) + 5};
  auto d = open_area(area_of(spread));
  EXPECT_LE(d->space().amplitude(), 8u);
  for (size_t i = 0; i < spread.size(); ++i)
    EXPECT_TRUE(d->get_val(static_cast<uint32_t>(i)) == spread[i]);
}

TEST(CompactSpace, RangeSearch) {
  // Two clusters far apart: the gap between them is cut.
  std::vector<u128> values{100, 101, 105, u128{1} << 64, (u128{1} << 64) + 3, 101};
  auto d = open_area(area_of(values));
  ASSERT_GE(d->space().ranges.size(), 2u);
  auto search = [&](u128 lo, u128 hi) {
    std::vector<uint32_t> out{999};
    d->get_row_ids_for_value_range(lo, hi, 0, 100, out);
    return out;
  };
  EXPECT_EQ(search(101, 105), (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ(search(0, 100), (std::vector<uint32_t>{0}));
  EXPECT_EQ(search(1000, u128{1} << 64), (std::vector<uint32_t>{3}));  // starts in the cut gap
  EXPECT_EQ(search(1000, 5000), (std::vector<uint32_t>{999}));         // wholly inside the gap
  EXPECT_EQ(search(0, 50), (std::vector<uint32_t>{999}));              // below the minimum
  EXPECT_EQ(search(u128{1} << 70, kU128Max), (std::vector<uint32_t>{999}));
  EXPECT_EQ(search(7, 3), (std::vector<uint32_t>{999}));

  // Compact values as u64: the smallest is 1 and they order like the values.
  auto acc = open_u128_as_compact_u64(OwnedBytes::copy_of(area_of(values)));
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ((*acc)->min_value(), 1u);
  std::vector<uint32_t> rows;
  (*acc)->get_row_ids_for_value_range(0, (*acc)->get_val(1), 0, 6, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1, 5}));

  // Random values against a brute-force filter.
  std::mt19937_64 rng(2);
  std::vector<u128> rnd;
  for (int i = 0; i < 2000; ++i) rnd.push_back((u128{rng() % 8} << 90) + rng() % 3000);
  auto dr = open_area(area_of(rnd));
  for (int q = 0; q < 50; ++q) {
    u128 a = rnd[rng() % rnd.size()] + rng() % 5, b = rnd[rng() % rnd.size()];
    if (b < a) std::swap(a, b);
    std::vector<uint32_t> want;
    for (uint32_t i = 100; i < 1500; ++i) {
      if (a <= rnd[i] && rnd[i] <= b) want.push_back(i);
    }
    std::vector<uint32_t> got;
    dr->get_row_ids_for_value_range(a, b, 100, 1500, got);
    EXPECT_EQ(got, want);
  }
}

TEST(CompactSpace, DamagedAreasAreErrors) {
  auto good = area_of({10, 14});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"empty", {}, "Reach end of buffer while reading VInt"},
      {"no codec byte", {0x82}, "failed to fill whole buffer"},
      {"codec 2", {0x82, 0x02, 0, 0, 0, 0}, "Unknown compact space codec code 2"},
      {"under 4 bytes", {0x82, 0x01, 0x00}, nullptr},
      {"trailer longer than the area", {0x82, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x00}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open_u128_values(OwnedBytes::copy_of(c.bytes));
    ASSERT_FALSE(r.ok());
    if (c.message) EXPECT_EQ(r.error().message, c.message);
  }
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return open_u128_values(OwnedBytes::copy_of(b));
  };
  EXPECT_FALSE(with(14, 0x39).ok());  // num_bits 57
  EXPECT_FALSE(with(14, 0x21).ok());  // num_bits 33: beyond any compact value
  EXPECT_FALSE(with(12, 0xA0).ok());  // max 32 lies in no stretch
  EXPECT_FALSE(with(13, 0xFF).ok());  // more values than the packed bytes hold
  // Every cut of a valid area fails or reads in bounds.
  std::vector<u128> many;
  for (int i = 0; i < 300; ++i) many.push_back(u128(i * i) << (i % 70));
  auto bytes = area_of(many);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    auto r = open_u128_values(OwnedBytes::copy_of(part));
    if (r.ok()) {
      for (uint32_t i = 0; i < (*r)->num_vals(); ++i) (void)(*r)->get_val(i);
    }
  }
}

}  // namespace
}  // namespace ombry::fulltext::columnar
