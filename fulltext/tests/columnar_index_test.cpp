#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "fulltext/columnar_column_index.h"
#include "fulltext/columnar_optional_index.h"

namespace ombry::fulltext::columnar {
namespace {

std::vector<uint8_t> store(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  std::vector<uint8_t> out;
  serialize_optional_index(iterable_of(rows), num_rows, out);
  return out;
}

OptionalIndex open_opt(const std::vector<uint8_t>& bytes) {
  auto r = open_optional_index(OwnedBytes::copy_of(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : OptionalIndex::empty(0);
}

// Rank, membership, select and iteration against the plain row list.
void check_against(const OptionalIndex& idx, const std::vector<uint32_t>& rows, uint32_t num_rows,
                   std::mt19937_64& rng) {
  ASSERT_EQ(idx.num_rows(), num_rows);
  ASSERT_EQ(idx.num_non_null_rows(), rows.size());
  EXPECT_EQ(idx.non_null_rows(), rows);
  std::vector<uint32_t> probes{0, num_rows, num_rows + 1};
  if (num_rows > 0) probes.push_back(num_rows - 1);
  for (int i = 0; i < 300 && num_rows > 0; ++i)
    probes.push_back(static_cast<uint32_t>(rng() % num_rows));
  for (uint32_t r : rows) probes.push_back(r);
  for (uint32_t p : probes) {
    const auto it = std::lower_bound(rows.begin(), rows.end(), p);
    const uint32_t rank = static_cast<uint32_t>(it - rows.begin());
    const bool present = it != rows.end() && *it == p;
    EXPECT_EQ(idx.rank(p), p >= num_rows ? rows.size() : rank) << p;
    if (p < num_rows) {
      EXPECT_EQ(idx.contains(p), present) << p;
      EXPECT_EQ(idx.rank_if_exists(p), present ? std::optional<uint32_t>(rank) : std::nullopt) << p;
    }
  }
  // One cursor over increasing ranks (with repeats), and fresh selects.
  auto cursor = idx.select_cursor();
  for (uint32_t k = 0; k < rows.size(); k += 1 + static_cast<uint32_t>(rng() % 97)) {
    EXPECT_EQ(cursor.select(k), rows[k]);
    EXPECT_EQ(cursor.select(k), rows[k]);
    EXPECT_EQ(idx.select(k), rows[k]);
  }
}

TEST(OptionalIndex, PinnedLayouts) {
  // No non-null row: the VInt and a block count of 0.
  EXPECT_EQ(store({}, 10), (std::vector<uint8_t>{0x8A, 0x00, 0x00}));
  // Rows 1 and 3 of 4: a sparse block, meta = block 0 | (2 - 1) << 16, count 1.
  EXPECT_EQ(store({1, 3}, 4), (std::vector<uint8_t>{0x84, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                                                    0x00, 0x01, 0x00}));

  struct Case {
    uint32_t count;
    size_t data_bytes;
  } thresholds[] = {{5119, 10238}, {5120, 10240}, {65536, 10240}};
  for (const Case& c : thresholds) {
    std::vector<uint32_t> rows(c.count);
    for (uint32_t i = 0; i < c.count; ++i)
      rows[i] = static_cast<uint32_t>((uint64_t{i} * 65536) / c.count);
    auto bytes = store(rows, 65536);
    // VInt 65536 takes 3 bytes; then the data, one meta and the count.
    ASSERT_EQ(bytes.size(), 3 + c.data_bytes + 4 + 2) << c.count;
    const uint32_t meta = load_u32_le(bytes.data() + 3 + c.data_bytes);
    EXPECT_EQ(meta >> 16, c.count - 1);
    std::mt19937_64 rng(c.count);
    check_against(open_opt(bytes), rows, 65536, rng);
  }

  // A dense block whose first row lies in mini-block 5: mini-blocks 0..4 are
  // empty with rank 0, and mini-block 6 has rank 64.
  std::vector<uint32_t> dense;
  for (uint32_t i = 5 * 64; i < 5 * 64 + 6000; ++i) dense.push_back(i);
  auto bytes = store(dense, 70000);
  const uint8_t* d = bytes.data() + 3;
  for (int m = 0; m < 5; ++m) {
    EXPECT_EQ(load_u64_le(d + 10 * m), 0u);
    EXPECT_EQ(d[10 * m + 8] | d[10 * m + 9] << 8, 0);
  }
  EXPECT_EQ(load_u64_le(d + 50), ~uint64_t{0});
  EXPECT_EQ(d[68] | d[69] << 8, 64);
}

TEST(OptionalIndex, BlocksAndRoundTrips) {
  std::mt19937_64 rng(17);
  // Block counts follow num_rows; rows only in block 3 leave blocks 0..2 empty.
  for (uint32_t n : {0u, 1u, 65536u, 65537u}) {
    auto idx = open_opt(store({}, n));
    EXPECT_EQ(idx.num_non_null_rows(), 0u);
    for (uint32_t p : {0u, n / 2, n}) EXPECT_EQ(idx.rank(p), 0u);
  }
  check_against(open_opt(store({3 * 65536 + 7, 3 * 65536 + 9}, 4 * 65536)),
                {3 * 65536 + 7, 3 * 65536 + 9}, 4 * 65536, rng);

  struct Shape {
    uint32_t num_rows;
    double density;
  } shapes[] = {{1000, 0.5}, {200000, 0.01}, {200000, 0.3}, {300000, 0.95}, {131072, 0.078}};
  for (const Shape& s : shapes) {
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < s.num_rows; ++r) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < s.density) rows.push_back(r);
    }
    check_against(open_opt(store(rows, s.num_rows)), rows, s.num_rows, rng);
  }
  // Mixed: a dense block between sparse and empty ones.
  std::vector<uint32_t> mixed{5, 70};
  for (uint32_t r = 65536; r < 65536 + 30000; r += 2) mixed.push_back(r);
  mixed.push_back(3 * 65536 + 1);
  check_against(open_opt(store(mixed, 4 * 65536)), mixed, 4 * 65536, rng);
}

TEST(OptionalIndex, DamagedBytesAreErrors) {
  auto valid = store({1, 3}, 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"under 2 bytes", {0x00}},
      {"unterminated VInt", {0x01, 0x00, 0x00}},
      {"metas beyond the bytes", {0x84, 0x05, 0x00}},
      {"block id at the block count", {0x84, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"data shorter than the meta says", {0x84, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
      {"data longer than the metas say",
       {0x84, 0x01, 0x00, 0x03, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    auto r = open_optional_index(OwnedBytes::copy_of(c.bytes));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << c.what;
  }
  EXPECT_EQ(open_optional_index(OwnedBytes::copy_of(std::vector<uint8_t>{0x01, 0x00, 0x00}))
                .error()
                .message,
            "Reach end of buffer while reading VInt");
  // A dense block whose stored mini-block rank is damaged never ranks a row
  // past the index's non-null count.
  std::vector<uint32_t> dense(6000);
  for (uint32_t i = 0; i < dense.size(); ++i) dense[i] = i;
  auto db = store(dense, 8000);
  db[2 + 10 * 50 + 8] = 0xFF;  // mini-block 50's rank
  db[2 + 10 * 50 + 9] = 0xFF;
  auto damaged_idx = open_opt(db);
  EXPECT_EQ(damaged_idx.rank(50 * 64 + 1), 6000u);
  EXPECT_EQ(damaged_idx.rank_if_exists(50 * 64 + 1), std::optional<uint32_t>(6000));
  EXPECT_EQ(damaged_idx.rank(49 * 64 + 1), 49u * 64 + 1);
  // A stored row at or past num_rows (only damage writes one) is absent, as
  // rank() already treats it.
  auto past = open_opt({0x83, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(past.rank(5), 1u);
  EXPECT_FALSE(past.contains(5));
  EXPECT_EQ(past.rank_if_exists(5), std::nullopt);
  // Two metas out of order.
  std::vector<uint32_t> two{1, 65536 + 1};
  auto b = store(two, 3 * 65536);
  const size_t metas = b.size() - 2 - 8;
  std::swap_ranges(b.begin() + static_cast<long>(metas), b.begin() + static_cast<long>(metas) + 4,
                   b.begin() + static_cast<long>(metas) + 4);
  EXPECT_FALSE(open_optional_index(OwnedBytes::copy_of(b)).ok());
}

ColumnIndex open_idx(const std::vector<uint8_t>& bytes,
                     ColumnarFormatVersion v = ColumnarFormatVersion::V2) {
  auto r = open_column_index(OwnedBytes::copy_of(bytes), v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : ColumnIndex();
}

// Serializes a multivalued index from per-doc value counts.
std::vector<uint8_t> multivalued(const std::vector<uint32_t>& counts) {
  std::vector<uint32_t> docs, offsets{0};
  for (uint32_t d = 0; d < counts.size(); ++d) {
    if (counts[d] == 0) continue;
    docs.push_back(d);
    offsets.push_back(offsets.back() + counts[d]);
  }
  std::vector<uint8_t> out;
  SerializableColumnIndex idx{SerializableMultivalueIndex{
      SerializableOptionalIndex{iterable_of(docs), static_cast<uint32_t>(counts.size())},
      iterable_of(offsets)}};
  EXPECT_TRUE(serialize_column_index(idx, out).ok());
  return out;
}

TEST(ColumnIndex, KindsAnswerRowQueries) {
  std::vector<uint8_t> full;
  ASSERT_EQ(*serialize_column_index({SerializableColumnIndex::Full{}}, full), 1u);
  EXPECT_EQ(full, (std::vector<uint8_t>{0}));
  auto f = open_idx(full);
  EXPECT_EQ(f.cardinality(), Cardinality::Full);
  EXPECT_EQ(f.value_row_ids(7), (RowRange{7, 8}));
  EXPECT_EQ(f.docid_range_to_rowids(2, 5), (RowRange{2, 5}));

  std::vector<uint8_t> opt_bytes;
  std::vector<uint32_t> rows{1, 4, 5};
  const uint32_t written =
      *serialize_column_index({SerializableOptionalIndex{iterable_of(rows), 8}}, opt_bytes);
  EXPECT_EQ(written, opt_bytes.size());
  auto o = open_idx(opt_bytes);
  EXPECT_EQ(o.cardinality(), Cardinality::Optional);
  EXPECT_EQ(o.value_row_ids(4), (RowRange{1, 2}));
  EXPECT_EQ(o.value_row_ids(3), (RowRange{}));
  EXPECT_TRUE(o.has_value(5));
  EXPECT_FALSE(o.has_value(0));
  EXPECT_EQ(o.docid_range_to_rowids(2, 8), (RowRange{1, 3}));  // rank of num_docs = all values
  std::vector<uint32_t> ranks{0, 2};
  o.select_batch_in_place(0, ranks);
  EXPECT_EQ(ranks, (std::vector<uint32_t>{1, 5}));

  // An optional index where no document has a value.
  std::vector<uint8_t> none_bytes;
  (void)serialize_column_index({SerializableOptionalIndex{iterable_of(std::vector<uint32_t>{}), 6}},
                               none_bytes);
  auto none = open_idx(none_bytes);
  for (uint32_t d = 0; d < 6; ++d) EXPECT_EQ(none.value_row_ids(d), (RowRange{}));
  EXPECT_EQ(none.docid_range_to_rowids(0, 6), (RowRange{}));

  // Multivalued: docs with 2, 1, 0, 3 values.
  auto m = open_idx(multivalued({2, 1, 0, 3}));
  EXPECT_EQ(m.cardinality(), Cardinality::Multivalued);
  EXPECT_EQ(m.value_row_ids(0), (RowRange{0, 2}));
  EXPECT_EQ(m.value_row_ids(1), (RowRange{2, 3}));
  EXPECT_EQ(m.value_row_ids(2), (RowRange{}));  // not an empty range at its offset
  EXPECT_FALSE(m.has_value(2));
  EXPECT_EQ(m.value_row_ids(3), (RowRange{3, 6}));
  EXPECT_EQ(m.docid_range_to_rowids(1, 4), (RowRange{2, 6}));
  std::vector<uint32_t> vrows{3, 4, 5};  // all three belong to doc 3
  m.select_batch_in_place(1, vrows);
  EXPECT_EQ(vrows, (std::vector<uint32_t>{3}));
  std::vector<uint32_t> spread{1, 2, 3, 5};
  m.select_batch_in_place(0, spread);
  EXPECT_EQ(spread, (std::vector<uint32_t>{0, 1, 3}));

  // Empty (a column the segment lacks).
  auto e = ColumnIndex::empty(4);
  EXPECT_EQ(e.cardinality(), Cardinality::Optional);
  EXPECT_EQ(ColumnIndex::empty(0).cardinality(), Cardinality::Full);
  EXPECT_FALSE(e.has_value(1));
  std::vector<uint32_t> some{1, 2};
  e.select_batch_in_place(0, some);
  EXPECT_TRUE(some.empty());
}

TEST(ColumnIndex, VersionOneStartOffsets) {
  // Form 1: start offsets over all documents; docs 0..2 have 2, 0, 1 values.
  std::vector<uint8_t> bytes{2};
  std::vector<uint32_t> offsets{0, 2, 2, 3};
  ASSERT_TRUE(serialize_u32_based_column_values(iterable_of(offsets), kOffsetCodecs, bytes).ok());
  auto idx = open_idx(bytes, ColumnarFormatVersion::V1);
  EXPECT_EQ(idx.value_row_ids(0), (RowRange{0, 2}));
  EXPECT_EQ(idx.value_row_ids(1), (RowRange{2, 2}));  // an empty range at its offset in this form
  EXPECT_EQ(idx.value_row_ids(2), (RowRange{2, 3}));
  EXPECT_EQ(idx.value_row_ids(3), (RowRange{}));  // beyond the offsets
  EXPECT_EQ(idx.docid_range_to_rowids(1, 3), (RowRange{2, 3}));
  std::vector<uint32_t> rows{0, 1, 2};
  idx.select_batch_in_place(0, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 2}));
}

TEST(ColumnIndex, DamagedBytesAreErrors) {
  auto empty = open_column_index(OwnedBytes(), ColumnarFormatVersion::V2);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(empty.error().message, "Failed to deserialize column index. Empty buffer.");
  auto code3 =
      open_column_index(OwnedBytes::copy_of(std::vector<uint8_t>{3}), ColumnarFormatVersion::V2);
  ASSERT_FALSE(code3.ok());
  EXPECT_EQ(code3.error().message, "Invalid data");

  auto good = multivalued({1, 2});
  std::vector<std::vector<uint8_t>> bad{
      {2, 0, 0},                    // shorter than its length field
      {2, 0xFF, 0xFF, 0x00, 0x00},  // length beyond the body
  };
  // A length pointing inside the offsets: the halves no longer agree.
  auto shifted = good;
  shifted[shifted.size() - 4] += 1;
  bad.push_back(shifted);
  for (const auto& b : bad) {
    auto r = open_column_index(OwnedBytes::copy_of(b), ColumnarFormatVersion::V2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }
}

}  // namespace
}  // namespace ombry::fulltext::columnar
