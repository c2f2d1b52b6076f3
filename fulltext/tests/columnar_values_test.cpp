#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fulltext/columnar_values.h"

namespace ombry::fulltext::columnar {
namespace {

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::vector<uint8_t> encode(const std::vector<uint64_t>& values,
                            std::span<const CodecType> codecs = kNumericCodecs) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(serialize_u64_based_column_values(iterable_of(values), codecs, out).ok());
  return out;
}

ColumnValuesPtr<uint64_t> open(const std::vector<uint8_t>& bytes) {
  auto r = load_u64_column_values(OwnedBytes::copy_of(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : nullptr;
}

TEST(ColumnCodecs, PinnedLayouts) {
  std::vector<uint64_t> thousand(1000);
  for (uint64_t i = 0; i < 1000; ++i) thousand[i] = 1000 + 3 * i;
  struct Case {
    const char* what;
    std::vector<uint64_t> values;
    std::span<const CodecType> codecs;
    std::string bytes;
  } cases[] = {
      {"no values: bitpacked (4) beats blockwise (8)", {}, kNumericCodecs, "00 80 81 80 80"},
      {"one value: width 0, empty body", {42}, kNumericCodecs, "00 AA 81 80 81"},
      {"gcd 200, width 2", {100, 300, 500}, kNumericCodecs, "00 E4 48 81 82 83 24"},
      // The gcd saving brings the blockwise estimate to 0; two blocks of slope
      // 2^32 on the normalized values, intercepts 0 and 512, width 0.
      {"blockwise with gcd 3", thousand, kNumericCodecs,
       "02 68 87 83 67 87 68 87  00 00 00 00 90 80 00  00 00 00 00 90 00 84 00  0F 00 00 00"},
      {"linear offsets", thousand, kOffsetCodecs,
       "01 68 87 83 67 87 68 87  00 00 00 00 B0  68 87  00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = encode(c.values, c.codecs);
    EXPECT_EQ(bytes, hex(c.bytes));
    auto col = open(bytes);
    ASSERT_TRUE(col);
    EXPECT_EQ(col->to_vec(), c.values);
  }
}

TEST(ColumnCodecs, Statistics) {
  struct Case {
    std::vector<uint64_t> values;
    ColumnStats stats;
  } cases[] = {
      {{}, {1, 0, 0, 0}},           {{7}, {1, 7, 7, 1}},
      {{7, 7, 7}, {1, 7, 7, 3}},    {{100, 300, 500}, {200, 100, 500, 3}},
      {{10, 4, 22}, {6, 4, 22, 3}}, {{5, 9, 6}, {1, 5, 9, 3}},
  };
  for (const Case& c : cases) {
    StatsCollector s;
    for (auto v : c.values) s.collect(v);
    EXPECT_EQ(s.stats(), c.stats);
  }
}

TEST(ColumnCodecs, LineFitting) {
  EXPECT_EQ(Line::train(std::vector<uint64_t>{99}), (Line{0, 0}));
  // Falling: the slope is the complement of ((first - last) << 32) / (n - 1).
  Line falling = Line::train(std::vector<uint64_t>{10, 8, 6});
  EXPECT_EQ(falling.slope, ~((uint64_t{4} << 32) / 2));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_LE(10 - 2 * i - falling.eval(i), 1u);
  // A rise beyond 2^32 gets no slope at all.
  EXPECT_EQ(Line::train(std::vector<uint64_t>{0, uint64_t{1} << 40}).slope, 0u);
}

TEST(ColumnCodecs, CodecChoice) {
  // Fewer than 512 values never train the linear estimator.
  std::vector<uint64_t> ramp(511);
  for (uint64_t i = 0; i < ramp.size(); ++i) ramp[i] = 1'000'000 + 977 * i;
  EXPECT_EQ(encode(ramp, kOffsetCodecs)[0], 0);
  ramp.push_back(1'000'000 + 977 * 511);
  EXPECT_EQ(encode(ramp, kOffsetCodecs)[0], 1);
  // A last block of one value: slope 0 and intercept 0, the value is all residual.
  std::vector<uint64_t> blocks(513);
  std::mt19937_64 rng(3);
  for (auto& v : blocks) v = rng() >> 8;
  auto bytes = encode(blocks);
  EXPECT_EQ(open(bytes)->to_vec(), blocks);
  // An amplitude of 2^56 or more packs at width 64.
  std::vector<uint64_t> wide{0, uint64_t{1} << 56, 3};
  auto wb = encode(wide);
  ASSERT_EQ(wb[0], 0);
  const ColumnStats wide_stats{1, 0, uint64_t{1} << 56, 3};
  EXPECT_EQ(wb.size(), 1 + wide_stats.num_bytes() + 24);
  EXPECT_EQ(open(wb)->to_vec(), wide);
}

TEST(ColumnCodecs, RandomRoundTripsAndRangeSearch) {
  std::mt19937_64 rng(11);
  auto brute = [](const std::vector<uint64_t>& v, uint64_t lo, uint64_t hi, uint32_t from,
                  uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < std::min<size_t>(to, v.size()); ++i) {
      if (lo <= v[i] && v[i] <= hi) out.push_back(i);
    }
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    const size_t n = rng() % 1500;
    std::vector<uint64_t> v(n);
    const int shape = round % 5;
    for (size_t i = 0; i < n; ++i) {
      switch (shape) {
        case 0:
          v[i] = rng() % 1000;
          break;
        case 1:
          v[i] = 5000 + 7 * i + rng() % 3;
          break;  // rising with noise
        case 2:
          v[i] = 1'000'000 - 13 * i;
          break;  // falling
        case 3:
          v[i] = (rng() % 50) * 1'000'000'007ull;
          break;  // large gcd
        default:
          v[i] = rng();
          break;  // full width
      }
    }
    for (auto codecs :
         {std::span<const CodecType>(kNumericCodecs), std::span<const CodecType>(kOffsetCodecs)}) {
      auto bytes = encode(v, codecs);
      auto col = open(bytes);
      ASSERT_TRUE(col);
      ASSERT_EQ(col->to_vec(), v) << "round " << round << " codec " << int(bytes[0]);
      if (n == 0) continue;
      for (int q = 0; q < 4; ++q) {
        uint64_t a = v[rng() % n], b = v[rng() % n];
        const uint32_t from = static_cast<uint32_t>(rng() % n);
        const uint32_t to = static_cast<uint32_t>(from + rng() % (n + 10));
        std::vector<uint32_t> got{12345};
        col->get_row_ids_for_value_range(std::min(a, b), std::max(a, b), from, to, got);
        EXPECT_EQ(got, brute(v, std::min(a, b), std::max(a, b), from, to));
      }
      std::vector<uint32_t> none{1};
      col->get_row_ids_for_value_range(10, 5, 0, static_cast<uint32_t>(n), none);
      EXPECT_TRUE(none.empty());
      if (col->min_value() > 0) {
        col->get_row_ids_for_value_range(0, col->min_value() - 1, 0, static_cast<uint32_t>(n),
                                         none);
        EXPECT_TRUE(none.empty());
      }
    }
  }
}

TEST(ColumnCodecs, BatchReads) {
  auto col = open(encode({5, 6, 7, 8, 9, 10}));
  std::vector<uint32_t> rows{5, 0, 3, 3, 1};
  std::vector<uint64_t> out(5);
  col->get_vals(rows, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{10, 5, 8, 8, 6}));
  std::vector<std::optional<uint64_t>> opt(5);
  col->get_vals_opt(rows, opt);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(opt[i], out[i]);
  std::vector<uint64_t> range(3);
  col->get_range(2, range);
  EXPECT_EQ(range, (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_DEATH(col->get_vals(rows, std::span<uint64_t>(out).first(2)),
               "assertion failed: indexes.len\\(\\) == output.len\\(\\)");
}

TEST(ColumnCodecs, DamagedBodiesAreErrors) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;  // null: any invalid-data error
  } cases[] = {
      {"empty", "", "Failed to read codec type"},
      {"codec 3", "03 80 81 80 80", "Failed to read codec type"},
      {"gcd 0", "00 80 80 80 80", "GCD of 0 is forbidden"},
      {"truncated statistics", "00 80 81", "Reach end of buffer while reading VInt"},
      {"unterminated VInt", "00 01 02", "Reach end of buffer while reading VInt"},
      {"bitpacked body short", "00 80 81 87 8A 00", nullptr},  // 10 rows of width 3 need 4 bytes
      {"linear without width", "01 80 81 80 81 80 80", "failed to fill whole buffer"},
      {"linear width 60", "01 80 81 80 81 80 80 3C 00 00 00 00 00 00 00 00", nullptr},
      {"blockwise body under 4 bytes", "02 80 81 80 81 00", nullptr},
      {"blockwise metadata longer than body", "02 80 81 80 81 FF 00 00 00", nullptr},
      {"blockwise width beyond data", "02 80 81 80 81 80 80 08 03 00 00 00", nullptr},
      {"blockwise width 57", "02 80 81 80 81 00 80 80 39 03 00 00 00", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = load_u64_column_values(OwnedBytes::copy_of(hex(c.bytes)));
    ASSERT_FALSE(r.ok());
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
    if (std::string(c.what) != "linear without width") {
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    }
  }
  // A body decoding beyond its statistics (width 2 holds 3, amplitude is 2)
  // reads within them: callers size lookups by the statistics.
  auto beyond = load_u64_column_values(OwnedBytes::copy_of(hex("00 80 81 82 81 03")));
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ((*beyond)->get_val(0), 2u);
  // Every cut of valid encodings either fails or reads in bounds.
  std::mt19937_64 rng(5);
  std::vector<uint64_t> v(1100);
  for (auto& x : v) x = rng() % 100000;
  for (auto codecs :
       {std::span<const CodecType>(kNumericCodecs), std::span<const CodecType>(kOffsetCodecs)}) {
    auto bytes = encode(v, codecs);
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
      std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      auto r = load_u64_column_values(OwnedBytes::copy_of(part));
      if (r.ok()) {
        for (uint32_t i = 0; i < (*r)->num_vals(); ++i) (void)(*r)->get_val(i);
      }
    }
  }
}

TEST(MonotonicMappings, InternalForms) {
  struct I64Case {
    int64_t v;
    uint64_t u;
  } i64s[] = {{-1, 0x7FFFFFFFFFFFFFFFull},
              {0, 0x8000000000000000ull},
              {INT64_MIN, 0},
              {INT64_MAX, UINT64_MAX}};
  for (auto c : i64s) {
    EXPECT_EQ(to_u64(c.v), c.u);
    EXPECT_EQ(value_from_u64<int64_t>(c.u), c.v);
    EXPECT_EQ(to_u64(DateTime{c.v}), c.u);
  }
  struct F64Case {
    double v;
    uint64_t u;
  } f64s[] = {{1.0, 0xBFF0000000000000ull},       {-1.0, 0x400FFFFFFFFFFFFFull},
              {0.0, 0x8000000000000000ull},       {-0.0, 0x7FFFFFFFFFFFFFFFull},
              {-INFINITY, 0x000FFFFFFFFFFFFFull}, {INFINITY, 0xFFF0000000000000ull}};
  for (auto c : f64s) EXPECT_EQ(to_u64(c.v), c.u) << c.v;
  for (uint64_t bits : {0x7FF8000000000001ull, 0xFFF8000000000123ull, 0x0000000000000001ull,
                        0x8000000000000001ull}) {
    EXPECT_EQ(std::bit_cast<uint64_t>(value_from_u64<double>(to_u64(std::bit_cast<double>(bits)))),
              bits);
  }
  EXPECT_TRUE(value_from_u64<bool>(2));
  EXPECT_FALSE(value_from_u64<bool>(0));
  EXPECT_EQ(value_from_u64<uint32_t>(0x1234567890ull), 0x34567890u);
  IpV6 one;
  one.bytes[15] = 1;
  EXPECT_TRUE(ip_to_u128(one) == 1);
  IpV6 mapped;
  mapped.bytes[10] = mapped.bytes[11] = 0xFF;
  EXPECT_TRUE(ip_to_u128(mapped) == 0xFFFF00000000ull);
  EXPECT_EQ(ip_from_u128(ip_to_u128(mapped)), mapped);
}

TEST(MonotonicMappings, TypedViewsKeepOrderAndRanges) {
  // i64 values crossing zero stay one internal range.
  std::vector<int64_t> ints{-5, 3, -1, 0, 7, -9};
  std::vector<uint64_t> raw;
  for (auto v : ints) raw.push_back(to_u64(v));
  auto col = map_from_u64<int64_t>(open(encode(raw)));
  EXPECT_EQ(col->to_vec(), ints);
  EXPECT_EQ(col->min_value(), -9);
  EXPECT_EQ(col->max_value(), 7);
  std::vector<uint32_t> rows;
  col->get_row_ids_for_value_range(-1, 3, 0, 6, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 3}));

  // i64 read as f64: bounds truncate toward zero.
  auto as_f64 = std::make_shared<MonotonicMappingColumn<double, int64_t, MapI64ToF64>>(col);
  as_f64->get_row_ids_for_value_range(0.5, 3.5, 0, 6, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 3}));
  as_f64->get_row_ids_for_value_range(-2.5, -0.5, 0, 6, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{2, 3}));

  // A bool view over u64 bounds [0, 5] searches [false, true].
  auto bools = map_from_u64<bool>(open(encode({0, 1, 2, 0})));
  EXPECT_EQ(bools->to_vec(), (std::vector<bool>{false, true, true, false}));
  EXPECT_TRUE(bools->max_value());
  auto back = map_to_u64<bool>(bools);
  back->get_row_ids_for_value_range(0, 5, 0, 4, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1, 3}));  // the stored 2 lies outside [0, 1]

  EXPECT_EQ(MapU64ToF64::backward(-3.0), 0u);
  EXPECT_EQ(MapU64ToF64::backward(NAN), 0u);
  EXPECT_EQ(MapU64ToF64::backward(1e30), UINT64_MAX);
  EXPECT_EQ(MapI64ToF64::backward(-1e30), INT64_MIN);
  EXPECT_EQ(MapI64ToF64::backward(NAN), 0);
}

}  // namespace
}  // namespace ombry::fulltext::columnar
