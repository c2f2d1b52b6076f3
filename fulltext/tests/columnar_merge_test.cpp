#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fulltext/columnar_merge.h"
#include "fulltext/columnar_writer.h"

namespace ombry::fulltext::columnar {
namespace {

// One recorded value, replayable into any writer.
using Record = std::function<void(ColumnarWriter&, uint32_t row)>;
struct Segment {
  std::vector<std::vector<Record>> rows;  // per row, its values in order
  std::vector<bool> alive;
};

std::vector<uint8_t> write_rows(
    const std::vector<const std::vector<Record>*>& rows,
    const std::vector<std::pair<std::string, ColumnType>>& forced = {}) {
  ColumnarWriter w;
  for (const auto& [name, t] : forced) w.record_column_type(name, t, false);
  for (uint32_t r = 0; r < rows.size(); ++r) {
    for (const Record& rec : *rows[r]) rec(w, r);
  }
  std::vector<uint8_t> out;
  VecWriter sink(out);
  EXPECT_TRUE(w.serialize(static_cast<uint32_t>(rows.size()), sink).ok());
  return out;
}

ReadOnlyBitSet alive_set(const std::vector<bool>& alive) {
  BitSet b(static_cast<uint32_t>(alive.size()));
  for (uint32_t i = 0; i < alive.size(); ++i) {
    if (alive[i]) b.insert(i);
  }
  return *ReadOnlyBitSet::open(OwnedBytes::from_vec(b.serialize()));
}

std::vector<uint8_t> merge_files(const std::vector<std::vector<uint8_t>>& files,
                                 const MergeRowOrder& order,
                                 const std::vector<RequiredColumn>& required = {}) {
  std::vector<ColumnarReader> readers;
  for (const auto& f : files) readers.push_back(*ColumnarReader::open(FileSlice::from_vec(f)));
  std::vector<const ColumnarReader*> ptrs;
  for (const auto& r : readers) ptrs.push_back(&r);
  std::vector<uint8_t> out;
  VecWriter sink(out);
  auto r = merge_columnar_files(ptrs, required, order, sink);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return out;
}

Record num(std::string name, NumericalValue v) {
  return [=](ColumnarWriter& w, uint32_t r) { w.record_numerical(r, name, v); };
}
Record str(std::string name, std::string v) {
  return [=](ColumnarWriter& w, uint32_t r) { w.record_str(r, name, v); };
}

Segment random_segment(std::mt19937_64& rng, uint32_t n, bool deletions, int seg) {
  Segment s;
  s.rows.resize(n);
  s.alive.assign(n, true);
  const bool big_u64 = seg % 2 == 1;  // big values in every row of this segment's "mix"
  for (uint32_t r = 0; r < n; ++r) {
    auto& row = s.rows[r];
    if (deletions && rng() % 3 == 0) s.alive[r] = false;
    row.push_back(num("rowid", NumericalValue{int64_t(seg) * 1000 + r}));
    if (rng() % 4 != 0) row.push_back(num("opt", NumericalValue{int64_t(rng() % 50) - 25}));
    for (uint64_t k = rng() % 3; k > 0; --k)
      row.push_back(num("multi", NumericalValue{double(rng() % 100) / 4}));
    row.push_back(num("mix", big_u64 ? NumericalValue{(uint64_t{1} << 63) + rng() % 9}
                                     : NumericalValue{int64_t(rng() % 9)}));
    for (uint64_t k = rng() % 3; k > 0; --k)
      row.push_back(str("tag", "t" + std::to_string(rng() % 12)));
    if (rng() % 2) row.push_back(str("only" + std::to_string(seg), "x" + std::to_string(r % 3)));
    const bool flag = rng() % 2;
    row.push_back([=](ColumnarWriter& w, uint32_t r2) { w.record_bool(r2, "flag", flag); });
    const int64_t ts = int64_t(rng() % 1000) * 1'000'000 - 300'000'000;
    row.push_back([=](ColumnarWriter& w, uint32_t r2) { w.record_datetime(r2, "when", ts); });
    if (rng() % 3) {
      IpV6 ip;
      ip.bytes[0] = static_cast<uint8_t>(rng() % 2 ? 0x20 : 0);
      ip.bytes[15] = static_cast<uint8_t>(rng() % 40);
      row.push_back([=](ColumnarWriter& w, uint32_t r2) { w.record_ip_addr(r2, "ip", ip); });
    }
    const std::vector<uint8_t> blob{static_cast<uint8_t>(rng() % 5)};
    row.push_back([=](ColumnarWriter& w, uint32_t r2) { w.record_bytes(r2, "blob", blob); });
  }
  return s;
}

// Merging equals writing the surviving rows afresh, byte for byte.
TEST(ColumnarMerge, EqualsReindexingLiveRows) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 12; ++round) {
    const bool deletions = round % 2 == 1;
    const int num_segments = 1 + round % 4;
    std::vector<Segment> segs;
    std::vector<std::vector<uint8_t>> files;
    std::vector<uint32_t> counts;
    for (int s = 0; s < num_segments; ++s) {
      segs.push_back(random_segment(rng, static_cast<uint32_t>(rng() % 40), deletions, s));
      std::vector<const std::vector<Record>*> rows;
      for (const auto& r : segs.back().rows) rows.push_back(&r);
      files.push_back(write_rows(rows));
      counts.push_back(static_cast<uint32_t>(rows.size()));
    }
    std::vector<const std::vector<Record>*> live;
    MergeRowOrder order;
    if (deletions) {
      ShuffledMergeOrder sh;
      for (int s = 0; s < num_segments; ++s) {
        // The first input carries no alive set: all its rows survive.
        for (uint32_t r = 0; r < segs[s].rows.size(); ++r) {
          if (s != 0 && !segs[s].alive[r]) continue;
          sh.row_addrs.push_back({uint32_t(s), r});
          live.push_back(&segs[s].rows[r]);
        }
        sh.alive_sets.push_back(s == 0 ? std::nullopt : std::optional(alive_set(segs[s].alive)));
      }
      order = std::move(sh);
    } else {
      order = StackMergeOrder::from_row_counts(counts);
      for (auto& s : segs) {
        for (auto& r : s.rows) live.push_back(&r);
      }
    }
    EXPECT_EQ(merge_files(files, order), write_rows(live)) << "round " << round;
  }
}

TEST(ColumnarMerge, StackedIndexes) {
  auto collect = [](const Iterable<uint32_t>& it) {
    std::vector<uint32_t> v;
    it([&](uint32_t x) { v.push_back(x); });
    return v;
  };
  EXPECT_EQ(merge_column_index({}, StackMergeOrder{}).cardinality(), Cardinality::Full);
  {
    std::vector<ColumnIndex> idx{ColumnIndex(ColumnIndex::Full{}), ColumnIndex::empty(50)};
    const MergeRowOrder order = StackMergeOrder::from_row_counts(std::vector<uint32_t>{100, 50});
    auto m = merge_column_index(idx, order);  // borrows the order
    auto* o = std::get_if<SerializableOptionalIndex>(&m.repr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->num_rows, 150u);
    auto rows = collect(o->non_null_row_ids);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.back(), 99u);
  }
  {
    std::vector<ColumnIndex> idx{ColumnIndex::empty(0), ColumnIndex(ColumnIndex::Full{})};
    EXPECT_EQ(merge_column_index(idx, StackMergeOrder::from_row_counts(std::vector<uint32_t>{0, 3}))
                  .cardinality(),
              Cardinality::Full);
  }
  {
    std::vector<uint8_t> opt;
    std::vector<uint32_t> r{1, 3};
    (void)serialize_column_index({SerializableOptionalIndex{iterable_of(r), 4}}, opt);
    std::vector<ColumnIndex> idx{
        *open_column_index(OwnedBytes::copy_of(opt), ColumnarFormatVersion::V2),
        ColumnIndex(ColumnIndex::Full{})};
    const MergeRowOrder order = StackMergeOrder::from_row_counts(std::vector<uint32_t>{4, 2});
    auto m = merge_column_index(idx, order);
    EXPECT_EQ(collect(std::get<SerializableOptionalIndex>(m.repr).non_null_row_ids),
              (std::vector<uint32_t>{1, 3, 4, 5}));
  }
  {
    std::vector<uint32_t> docs{0, 1, 3}, offs{0, 2, 3, 6};
    std::vector<uint8_t> mv;
    (void)serialize_column_index(
        {SerializableMultivalueIndex{SerializableOptionalIndex{iterable_of(docs), 4},
                                     iterable_of(offs)}},
        mv);
    std::vector<ColumnIndex> idx{
        *open_column_index(OwnedBytes::copy_of(mv), ColumnarFormatVersion::V2)};
    const MergeRowOrder order = StackMergeOrder::from_row_counts(std::vector<uint32_t>{4});
    auto m = merge_column_index(idx, order);
    const auto& s = std::get<SerializableMultivalueIndex>(m.repr);
    EXPECT_EQ(collect(s.doc_ids_with_values.non_null_row_ids), docs);
    EXPECT_EQ(collect(s.start_offsets), offs);

    // Shuffled: survivors with one value each count as Full, one without as Optional.
    ShuffledMergeOrder one_each{{{0, 0}, {0, 3}}, {alive_set({true, false, false, false})}};
    EXPECT_EQ(merge_column_index(idx, one_each).cardinality(),
              Cardinality::Multivalued);  // doc 0 has 2
    ShuffledMergeOrder single{{{0, 1}}, {alive_set({false, true, false, false})}};
    EXPECT_EQ(merge_column_index(idx, single).cardinality(), Cardinality::Full);
    ShuffledMergeOrder gap{{{0, 1}, {0, 2}}, {alive_set({false, true, true, false})}};
    EXPECT_EQ(merge_column_index(idx, gap).cardinality(), Cardinality::Optional);
    ShuffledMergeOrder nobody{{}, {alive_set({false, false, false, false})}};
    EXPECT_EQ(merge_column_index(idx, nobody).cardinality(), Cardinality::Full);
    ShuffledMergeOrder no_set{{{0, 1}}, {std::nullopt}};
    EXPECT_EQ(merge_column_index(idx, no_set).cardinality(), Cardinality::Multivalued);
  }
}

ColumnarReader reader_of(const std::vector<uint8_t>& bytes) {
  return *ColumnarReader::open(FileSlice::from_vec(bytes));
}

std::vector<uint8_t> one_column(const std::vector<NumericalValue>& values,
                                std::optional<ColumnType> forced) {
  std::vector<std::vector<Record>> rows;
  for (const auto& v : values) rows.push_back({num("x", v)});
  std::vector<const std::vector<Record>*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  std::vector<std::pair<std::string, ColumnType>> f;
  if (forced) f.emplace_back("x", *forced);
  return write_rows(ptrs, f);
}

TEST(ColumnarMerge, NumericTypeUnification) {
  auto i64s = [](int64_t lo, int64_t hi) {
    std::vector<NumericalValue> v;
    for (int64_t x = lo; x <= hi; ++x) v.push_back({x});
    return v;
  };
  struct Case {
    std::vector<NumericalValue> a;
    std::vector<NumericalValue> b;  // forced U64
    ColumnType merged;
  } cases[] = {
      {i64s(-3, 7), {{uint64_t{0}}, {uint64_t{1} << 63}}, ColumnType::F64},
      {i64s(0, 5), {{uint64_t{0}}, {uint64_t{INT64_MAX}}}, ColumnType::U64},
      {i64s(-1, 1), {{uint64_t{0}}, {uint64_t{100}}}, ColumnType::I64},
  };
  for (const Case& c : cases) {
    auto merged = merge_files({one_column(c.a, ColumnType::I64), one_column(c.b, ColumnType::U64)},
                              StackMergeOrder::from_row_counts(std::vector<uint32_t>{
                                  uint32_t(c.a.size()), uint32_t(c.b.size())}));
    auto r = reader_of(merged);
    auto cols = *r.read_columns("x");
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].column_type(), c.merged);
    EXPECT_EQ(cols[0].open()->num_values(), c.a.size() + c.b.size());
  }
}

TEST(ColumnarMerge, RequiredColumnsAndErrors) {
  std::vector<std::vector<uint8_t>> none;
  // No inputs: no column and 0 rows; a required column is still written.
  auto empty = reader_of(merge_files(none, StackMergeOrder{}));
  EXPECT_EQ(empty.num_rows(), 0u);
  EXPECT_TRUE(empty.all_columns()->empty());
  auto req = reader_of(
      merge_files(none, StackMergeOrder{}, {{"s", ColumnType::Str}, {"n", ColumnType::U64}}));
  ASSERT_EQ(req.all_columns()->size(), 2u);
  auto s = (*req.read_columns("s"))[0].open();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->get<BytesColumn>()->num_terms(), 0u);

  // A required column no input holds, over 3 rows: Optional without values.
  auto f = one_column({{int64_t{1}}, {int64_t{2}}, {int64_t{3}}}, std::nullopt);
  auto r = reader_of(merge_files({f}, StackMergeOrder::from_row_counts(std::vector<uint32_t>{3}),
                                 {{"y", ColumnType::F64}}));
  auto y = (*r.read_columns("y"))[0].open();
  EXPECT_EQ(y->column_index().cardinality(), Cardinality::Optional);
  EXPECT_EQ(y->num_values(), 0u);

  std::vector<ColumnarReader> readers{reader_of(one_column({{int64_t{-1}}}, std::nullopt))};
  std::vector<const ColumnarReader*> ptrs{&readers[0]};
  auto run = [&](const std::vector<RequiredColumn>& required) {
    std::vector<uint8_t> out;
    VecWriter sink(out);
    return merge_columnar_files(ptrs, required,
                                StackMergeOrder::from_row_counts(std::vector<uint32_t>{1}), sink);
  };
  auto neg = run({{"x", ColumnType::U64}});
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(neg.error().message, "");
  auto conflict = run({{"z", ColumnType::I64}, {"z", ColumnType::U64}});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message,
            "Required column conflicts with another required column of the same type category.");
  EXPECT_TRUE(run({{"z", ColumnType::I64}, {"z", ColumnType::Str}}).ok());
  auto wrong = run({{"x", ColumnType::Bool}});
  EXPECT_TRUE(wrong.ok());  // another category: its own, empty column
  ShuffledMergeOrder mismatched{{{0, 0}}, {}};
  std::vector<uint8_t> out;
  VecWriter sink(out);
  EXPECT_FALSE(merge_columnar_files(ptrs, {}, mismatched, sink).ok());
}

TEST(ColumnarMerge, ColumnsOfDeletedRowsOnly) {
  // Input 0's U64 column holds its value only in a deleted row: it plays no
  // part in the merged type, and alone it disappears.
  std::vector<std::vector<Record>> a_rows{{num("x", NumericalValue{uint64_t{1} << 63})},
                                          {num("y", NumericalValue{int64_t{1}})}};
  auto a = write_rows({&a_rows[0], &a_rows[1]});
  auto b = one_column({{int64_t{-1}}}, std::nullopt);
  ShuffledMergeOrder both{{{0, 1}, {1, 0}}, {alive_set({false, true}), std::nullopt}};
  auto merged = reader_of(merge_files({a, b}, both));
  auto x = *merged.read_columns("x");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].column_type(), ColumnType::I64);
  EXPECT_EQ(x[0].open()->get<Column<int64_t>>()->values_for_doc(1).to_vec(),
            (std::vector<int64_t>{-1}));
  ShuffledMergeOrder alone{{{0, 1}}, {alive_set({false, true})}};
  auto merged_alone = reader_of(merge_files({a}, alone));
  EXPECT_TRUE(merged_alone.read_columns("x")->empty());
  EXPECT_EQ(merged_alone.read_columns("y")->size(), 1u);
  EXPECT_EQ(merged_alone.num_rows(), 1u);
}

TEST(ColumnarMerge, Dictionaries) {
  auto file = [](std::vector<std::string> terms) {
    std::vector<std::vector<Record>> rows;
    for (auto& t : terms) rows.push_back({str("s", t)});
    std::vector<const std::vector<Record>*> ptrs;
    for (auto& r : rows) ptrs.push_back(&r);
    return write_rows(ptrs);
  };
  // Stacked {a, c} and {b, c}: a, b, c; ordinals 0, 2 and 1, 2.
  auto merged =
      reader_of(merge_files({file({"a", "c"}), file({"b", "c"})},
                            StackMergeOrder::from_row_counts(std::vector<uint32_t>{2, 2})));
  auto col = (*merged.read_columns("s"))[0].open();
  EXPECT_EQ(*col->get<BytesColumn>()->terms(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(col->get<BytesColumn>()->ordinal_column.values->to_vec(),
            (std::vector<uint64_t>{0, 2, 1, 2}));
  // c used only by deleted rows: gone, and d closes the gap.
  ShuffledMergeOrder sh{{{0, 0}, {1, 0}, {1, 2}},
                        {alive_set({true, false}), alive_set({true, false, true})}};
  auto m2 = reader_of(merge_files({file({"a", "c"}), file({"b", "c", "d"})}, sh));
  auto c2 = (*m2.read_columns("s"))[0].open();
  EXPECT_EQ(*c2->get<BytesColumn>()->terms(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(c2->get<BytesColumn>()->ordinal_column.values->to_vec(),
            (std::vector<uint64_t>{0, 1, 2}));
  // One name as I64 in one input and Str in another: two columns, numeric first.
  std::vector<std::vector<Record>> text_rows{{str("x", "q")}};
  auto text_file = write_rows({&text_rows[0]});
  auto m3 = reader_of(merge_files({one_column({{int64_t{4}}}, std::nullopt), text_file},
                                  StackMergeOrder::from_row_counts(std::vector<uint32_t>{1, 1})));
  std::vector<std::pair<std::string, ColumnType>> got;
  const auto cols3 = *m3.all_columns();
  for (const auto& [n, h] : cols3) got.emplace_back(n, h.column_type());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{{"x", ColumnType::I64},
                                                                  {"x", ColumnType::Str}}));
}

}  // namespace
}  // namespace ombry::fulltext::columnar
