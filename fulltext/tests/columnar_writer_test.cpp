#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "fulltext/columnar_reader.h"
#include "fulltext/columnar_writer.h"

namespace ombry::fulltext::columnar {
namespace {

std::vector<uint8_t> finish(ColumnarWriter& w, uint32_t num_rows) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  auto r = w.serialize(num_rows, sink);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return out;
}

ColumnarReader open_file(const std::vector<uint8_t>& bytes) {
  auto r = ColumnarReader::open(FileSlice::from_vec(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return *r;
}

DynamicColumn open_one(const ColumnarReader& r, std::string_view name, ColumnType t) {
  auto handles = r.read_columns(name);
  EXPECT_TRUE(handles.ok());
  for (const auto& h : *handles) {
    if (h.column_type() == t) {
      auto c = h.open();
      EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
      return *c;
    }
  }
  ADD_FAILURE() << "no column " << name;
  return DynamicColumn(ColumnType::U64, Column<uint64_t>{});
}

NumericalValue i64(int64_t v) { return NumericalValue{v}; }
NumericalValue u64(uint64_t v) { return NumericalValue{v}; }
NumericalValue f64(double v) { return NumericalValue{v}; }

TEST(ColumnarWriter, OperationStreams) {
  ColumnarWriter w;
  for (uint32_t r = 0; r < 3; ++r) w.record_numerical(r, "n", i64(0));
  w.record_numerical(0, "m", i64(-1));
  w.record_numerical(1, "m", u64(300));
  w.record_numerical(1, "m", f64(1.0));
  w.record_numerical(300, "m", i64(5));
  EXPECT_EQ(
      w.operation_bytes("n", ColumnType::I64),
      (std::vector<uint8_t>{0x00, 0x41, 0x00, 0x01, 0x01, 0x41, 0x00, 0x01, 0x02, 0x41, 0x00}));
  EXPECT_EQ(w.operation_bytes("m", ColumnType::I64),
            (std::vector<uint8_t>{0x00, 0x42, 0x00, 0x01,              // row 0, I64 -1
                                  0x01, 0x01, 0x43, 0x01, 0x2C, 0x01,  // row 1, U64 300
                                  0x49, 0x02, 0,    0,    0,    0,    0, 0, 0xF0, 0x3F,  // F64 1.0
                                  0x02, 0x2C, 0x01, 0x42, 0x00, 0x0A}));  // row 300, I64 5
  w.record_str(0, "s", "b");
  w.record_str(1, "s", "a");
  w.record_str(2, "s", "b");
  EXPECT_EQ(w.operation_bytes("s", ColumnType::Str),
            (std::vector<uint8_t>{0x00, 0x40, 0x01, 0x01, 0x41, 0x01, 0x01, 0x02, 0x40}));
  w.record_bool(0, "b", true);
  IpV6 ip;
  ip.bytes[15] = 7;
  w.record_ip_addr(0, "ip", ip);
  EXPECT_EQ(w.operation_bytes("b", ColumnType::Bool), (std::vector<uint8_t>{0x00, 0x41, 0x01}));
  auto ip_ops = w.operation_bytes("ip", ColumnType::IpAddr);
  ASSERT_EQ(ip_ops.size(), 18u);
  EXPECT_EQ(ip_ops[1], 0x50);
  EXPECT_EQ(ip_ops[17], 7);
}

TEST(ColumnarWriter, NumericalResolution) {
  struct Case {
    std::vector<NumericalValue> values;
    ColumnType type;
  } cases[] = {
      {{i64(-5), u64(7)}, ColumnType::I64},
      {{u64(uint64_t{1} << 63), i64(1)}, ColumnType::U64},
      {{i64(-1), u64(uint64_t{1} << 63)}, ColumnType::F64},
      {{u64(INT64_MAX)}, ColumnType::U64},
      {{i64(3), f64(0.5)}, ColumnType::F64},
  };
  for (const Case& c : cases) {
    ColumnarWriter w;
    for (uint32_t r = 0; r < c.values.size(); ++r) w.record_numerical(r, "x", c.values[r]);
    auto reader = open_file(finish(w, static_cast<uint32_t>(c.values.size())));
    auto handles = *reader.read_columns("x");
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].column_type(), c.type);
  }
  // I64 -1 and U64 5 are stored as their i64 images.
  ColumnarWriter w;
  w.record_numerical(0, "x", i64(-1));
  w.record_numerical(1, "x", u64(5));
  auto reader = open_file(finish(w, 2));
  auto raw = *(*reader.read_columns("x"))[0].open_u64_lenient();
  EXPECT_EQ(raw->values->to_vec(),
            (std::vector<uint64_t>{0x7FFFFFFFFFFFFFFFull, 0x8000000000000005ull}));
}

TEST(ColumnarWriter, BrokenContractsStop) {
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        w.record_column_type("x", ColumnType::U64, false);
        w.record_numerical(0, "x", i64(1));
      },
      "Input type forbidden. This column has been forced to type U64, received I64");
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        w.record_numerical(0, "x", u64(uint64_t{1} << 63));
        w.record_column_type("x", ColumnType::I64, false);
      },
      "is_type_accepted");
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        w.record_column_type("x", ColumnType::U64, true);
      },
      "sort_values_within_row is only allowed for Bytes and Str columns");
}

TEST(ColumnarWriter, MemoryUsage) {
  ColumnarWriter w;
  EXPECT_EQ(w.mem_usage(), 7340224u);
  w.record_str(0, "a", "x");
  EXPECT_EQ(w.mem_usage(), 7340256u);  // the new dictionary's 4 buckets
  w.record_str(0, "b", "x");
  EXPECT_EQ(w.mem_usage(), 7340288u);
  w.record_str(1, "a", "y");  // two columns: this call doubles the str map first
  EXPECT_EQ(w.mem_usage(), 7340320u);
}

TEST(ColumnarFile, LayoutAndOrder) {
  // No columns: an empty directory, its length, the rows, version and magic.
  ColumnarWriter empty;
  auto bytes = finish(empty, 3);
  ASSERT_GE(bytes.size(), 20u);
  const std::vector<uint8_t> tail(bytes.end() - 12, bytes.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{3, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
  EXPECT_EQ(load_u64_le(bytes.data() + bytes.size() - 20), bytes.size() - 20);
  auto r0 = open_file(bytes);
  EXPECT_EQ(r0.num_rows(), 3u);
  EXPECT_TRUE(r0.read_columns("x")->empty());

  ColumnarWriter w;
  w.record_numerical(0, "b", i64(1));
  w.record_str(0, "a", "t");
  w.record_numerical(0, "a", i64(2));
  w.record_numerical(0, "ab", i64(3));
  w.record_numerical(0, "a.b", i64(4));
  w.record_numerical(0, std::string("z\0z", 3), i64(5));  // no key can hold 0x00 in the name
  auto r = open_file(finish(w, 1));
  auto all = *r.all_columns();
  std::vector<std::pair<std::string, ColumnType>> got;
  for (auto& [name, h] : all) got.emplace_back(name, h.column_type());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{{"a", ColumnType::I64},
                                                                  {"a", ColumnType::Str},
                                                                  {"a.b", ColumnType::I64},
                                                                  {"ab", ColumnType::I64},
                                                                  {"b", ColumnType::I64}}));
  auto a = *r.read_columns("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].column_type(), ColumnType::I64);
  EXPECT_EQ(a[1].column_type(), ColumnType::Str);
}

TEST(ColumnarFile, PinnedRowidColumnAndDirectory) {
  // Three rows with rowids 10, 11, 12: a Full index, bitpacked i64 images
  // (2^63 + 10 upward, gcd 1, amplitude 2, width 2), the index length.
  ColumnarWriter w;
  w.record_column_type("rowid", ColumnType::I64, false);
  for (uint32_t r = 0; r < 3; ++r) w.record_numerical(r, "rowid", i64(10 + r));
  auto bytes = finish(w, 3);
  const std::vector<uint8_t> column{0x00,  // Full
                                    0x00, 0x0A, 0,    0,    0,    0,    0,
                                    0,    0,    0,    0x81, 0x81, 0x82, 0x83,  // codec, stats
                                    0x24,                                      // 0, 1, 2
                                    0x01, 0x00, 0x00, 0x00};                   // index length
  ASSERT_GT(bytes.size(), column.size() + 20);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(column.size())),
            column);
  // The directory follows the column data and ends where the footer begins.
  const uint64_t dir_len = load_u64_le(bytes.data() + bytes.size() - 20);
  EXPECT_EQ(column.size() + dir_len + 20, bytes.size());
  auto dir = *sstable::Dictionary<sstable::RangeSSTable>::open(FileSlice::from_vec(
      std::vector<uint8_t>(bytes.begin() + static_cast<long>(column.size()), bytes.end() - 20)));
  auto stream = *dir.stream();
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(std::vector<uint8_t>(stream.key().begin(), stream.key().end()),
            (std::vector<uint8_t>{'r', 'o', 'w', 'i', 'd', 0x00, 0x00}));
  EXPECT_EQ(*stream.value(), (sstable::ValueRange{0, column.size()}));
  EXPECT_FALSE(stream.advance());
  auto r = open_file(bytes);
  auto rowid = open_one(r, "rowid", ColumnType::I64);
  EXPECT_EQ(rowid.get<Column<int64_t>>()->values->to_vec(), (std::vector<int64_t>{10, 11, 12}));
}

TEST(ColumnarFile, DamagedDictionaryAndCodec) {
  ColumnarWriter w;
  w.record_str(0, "s", "a");
  w.record_numerical(0, "n", i64(1));
  auto r = open_file(finish(w, 1));
  auto str_bytes = (*r.read_columns("s"))[0].file_slice().read_bytes()->to_vec();
  const uint32_t dict_len = load_u32_le(str_bytes.data() + str_bytes.size() - 4);
  auto v4 = str_bytes;
  v4[dict_len - 4] = 4;  // the dictionary's version field
  auto bad = open_column_bytes(OwnedBytes::copy_of(v4), ColumnarFormatVersion::V2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Unsupported sstable version, expected one of [2, 3], found 4");
  EXPECT_EQ(bad.error().kind, IoErrorKind::Other);
  auto num_bytes = (*r.read_columns("n"))[0].file_slice().read_bytes()->to_vec();
  const uint32_t idx_len = load_u32_le(num_bytes.data() + num_bytes.size() - 4);
  num_bytes[idx_len] = 3;  // the codec byte
  auto bad_codec = open_column_u64(OwnedBytes::copy_of(num_bytes), ColumnarFormatVersion::V2);
  ASSERT_FALSE(bad_codec.ok());
  EXPECT_EQ(bad_codec.error().message, "Failed to read codec type");
  // Lengths beyond the body.
  for (auto b : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{0, 9, 0, 0, 0}}) {
    EXPECT_EQ(open_column_u64(OwnedBytes::copy_of(b), ColumnarFormatVersion::V2).error().kind,
              IoErrorKind::InvalidData);
    EXPECT_EQ(open_column_bytes(OwnedBytes::copy_of(b), ColumnarFormatVersion::V2).error().kind,
              IoErrorKind::InvalidData);
  }
}

TEST(ColumnarFile, RoundTripsEveryTypeAndCardinality) {
  const uint32_t num_rows = 9;
  // Per row: the values of the full, optional and multivalued columns.
  auto full_rows = [](uint32_t r) { return std::vector<uint32_t>{r}; };
  auto optional_rows = [](uint32_t r) {
    return r % 3 == 1 ? std::vector<uint32_t>{r} : std::vector<uint32_t>{};
  };
  auto multi_rows = [](uint32_t r) {
    std::vector<uint32_t> v;
    for (uint32_t k = 0; k < r % 4; ++k) v.push_back(r * 10 + k);
    return v;
  };
  struct Shape {
    const char* suffix;
    std::function<std::vector<uint32_t>(uint32_t)> rows;
    Cardinality card;
  } shapes[] = {{"full", full_rows, Cardinality::Full},
                {"opt", optional_rows, Cardinality::Optional},
                {"multi", multi_rows, Cardinality::Multivalued}};

  ColumnarWriter w;
  w.record_column_type("forced_f64", ColumnType::F64, false);
  // Small u64 values alone would resolve to I64.
  for (const Shape& s : shapes)
    w.record_column_type(std::string("u_") + s.suffix, ColumnType::U64, false);
  for (uint32_t r = 0; r < num_rows; ++r) {
    for (const Shape& s : shapes) {
      for (uint32_t x : s.rows(r)) {
        const std::string sfx = s.suffix;
        w.record_numerical(r, "i_" + sfx, i64(static_cast<int64_t>(x) - 40));
        w.record_numerical(r, "u_" + sfx, u64(uint64_t{x} * 1000));
        w.record_numerical(r, "f_" + sfx, f64(x + 0.25));
        w.record_bool(r, "b_" + sfx, x % 2 == 0);
        w.record_datetime(r, "d_" + sfx, static_cast<int64_t>(x) * -1'000'000'007);
        IpV6 ip;
        ip.bytes[0] = static_cast<uint8_t>(x % 3);
        ip.bytes[15] = static_cast<uint8_t>(x);
        w.record_ip_addr(r, "ip_" + sfx, ip);
        w.record_str(r, "s_" + sfx, "term" + std::to_string(x % 5));
        const std::vector<uint8_t> raw{static_cast<uint8_t>(x), 0xFF};
        w.record_bytes(r, "by_" + sfx, raw);
      }
    }
  }
  auto reader = open_file(finish(w, num_rows));
  EXPECT_EQ(reader.num_rows(), num_rows);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.suffix);
    const std::string sfx = s.suffix;
    auto check = [&](std::string_view name, ColumnType t, auto expected_of) {
      auto col = open_one(reader, name, t);
      EXPECT_EQ(col.column_index().cardinality(), s.card) << name;
      using Value = typename decltype(expected_of(0u))::value_type;
      const auto* typed = col.template get<Column<Value>>();
      ASSERT_NE(typed, nullptr) << name;
      for (uint32_t r = 0; r < num_rows; ++r) {
        std::vector<Value> want;
        for (uint32_t x : s.rows(r)) want.push_back(expected_of(x)[0]);
        EXPECT_EQ(typed->values_for_doc(r).to_vec(), want) << name << " row " << r;
      }
    };
    check("i_" + sfx, ColumnType::I64,
          [](uint32_t x) { return std::vector<int64_t>{int64_t(x) - 40}; });
    check("u_" + sfx, ColumnType::U64,
          [](uint32_t x) { return std::vector<uint64_t>{uint64_t{x} * 1000}; });
    check("f_" + sfx, ColumnType::F64, [](uint32_t x) { return std::vector<double>{x + 0.25}; });
    check("b_" + sfx, ColumnType::Bool, [](uint32_t x) { return std::vector<bool>{x % 2 == 0}; });
    check("d_" + sfx, ColumnType::DateTime,
          [](uint32_t x) { return std::vector<DateTime>{DateTime{int64_t(x) * -1'000'000'007}}; });
    check("ip_" + sfx, ColumnType::IpAddr, [](uint32_t x) {
      IpV6 ip;
      ip.bytes[0] = static_cast<uint8_t>(x % 3);
      ip.bytes[15] = static_cast<uint8_t>(x);
      return std::vector<IpV6>{ip};
    });
    for (auto [name, t] :
         {std::pair{"s_" + sfx, ColumnType::Str}, std::pair{"by_" + sfx, ColumnType::Bytes}}) {
      auto col = open_one(reader, name, t);
      const auto* bc = col.get<BytesColumn>();
      ASSERT_NE(bc, nullptr);
      EXPECT_EQ(bc->ordinal_column.index.cardinality(), s.card);
      auto terms = *bc->terms();
      for (uint32_t r = 0; r < num_rows; ++r) {
        std::vector<std::string> want, got;
        for (uint32_t x : s.rows(r)) {
          want.push_back(t == ColumnType::Str ? "term" + std::to_string(x % 5)
                                              : std::string{char(x), char(0xFF)});
        }
        for (uint64_t o : bc->term_ords(r).to_vec()) {
          ASSERT_LT(o, bc->num_terms());
          got.push_back(terms[o]);
        }
        EXPECT_EQ(got, want) << name << " row " << r;
      }
    }
  }
  // A forced column no document fills: present, Optional, without values.
  auto forced = open_one(reader, "forced_f64", ColumnType::F64);
  EXPECT_EQ(forced.column_index().cardinality(), Cardinality::Optional);
  EXPECT_EQ(forced.num_values(), 0u);
  // With 0 rows it stays Full.
  ColumnarWriter w0;
  w0.record_column_type("x", ColumnType::U64, false);
  auto r0 = open_file(finish(w0, 0));
  EXPECT_EQ(open_one(r0, "x", ColumnType::U64).column_index().cardinality(), Cardinality::Full);
}

TEST(ColumnarFile, DictionaryOrdinals) {
  ColumnarWriter w;
  w.record_str(0, "s", "b");
  w.record_str(1, "s", "a");
  w.record_str(2, "s", "b");
  w.record_column_type("sorted", ColumnType::Str, true);
  w.record_str(0, "sorted", "z");
  w.record_str(0, "sorted", "a");
  w.record_str(0, "unsorted", "z");
  w.record_str(0, "unsorted", "a");
  auto r = open_file(finish(w, 3));
  auto s = open_one(r, "s", ColumnType::Str);
  EXPECT_EQ(s.get<BytesColumn>()->ordinal_column.values->to_vec(),
            (std::vector<uint64_t>{1, 0, 1}));
  EXPECT_EQ(*s.get<BytesColumn>()->terms(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(open_one(r, "sorted", ColumnType::Str).get<BytesColumn>()->term_ords(0).to_vec(),
            (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(open_one(r, "unsorted", ColumnType::Str).get<BytesColumn>()->term_ords(0).to_vec(),
            (std::vector<uint64_t>{1, 0}));
  // Lenient u64 view of a text column: its ordinals.
  auto h = (*r.read_columns("s"))[0];
  EXPECT_EQ((*h.open_u64_lenient())->values->to_vec(), (std::vector<uint64_t>{1, 0, 1}));
}

TEST(ColumnarFile, DateTimeBodyEqualsI64) {
  ColumnarWriter w;
  for (uint32_t r = 0; r < 4; ++r) {
    w.record_datetime(r, "d", int64_t(r) * 1000 - 1500);
    w.record_numerical(r, "i", i64(int64_t(r) * 1000 - 1500));
  }
  auto r = open_file(finish(w, 4));
  auto d = *(*r.read_columns("d"))[0].file_slice().read_bytes();
  auto i = *(*r.read_columns("i"))[0].file_slice().read_bytes();
  EXPECT_EQ(d.to_vec(), i.to_vec());
  EXPECT_EQ((*r.read_columns("d"))[0].column_type(), ColumnType::DateTime);
}

TEST(ColumnarFile, DamagedFilesAreErrors) {
  ColumnarWriter w;
  w.record_numerical(0, "x", i64(1));
  const auto good = finish(w, 1);
  auto open_bytes = [](std::vector<uint8_t> b) {
    return ColumnarReader::open(FileSlice::from_vec(std::move(b)));
  };
  {
    auto b = good;
    b.back() = 0x43;
    EXPECT_EQ(open_bytes(b).error().message, "Invalid data");
  }
  {
    auto b = good;
    b[b.size() - 8] = 3;  // version 3
    EXPECT_EQ(open_bytes(b).error().message, "Invalid data");
  }
  EXPECT_FALSE(open_bytes({1, 2, 3}).ok());
  {
    auto b = good;
    b[b.size() - 20] = 0xFF;  // directory longer than the file
    EXPECT_EQ(open_bytes(b).error().kind, IoErrorKind::InvalidData);
  }
  // Directory keys with an unknown type code or a range outside the data.
  for (int variant = 0; variant < 2; ++variant) {
    std::vector<uint8_t> out;
    VecWriter sink(out);
    ColumnarSerializer ser(sink);
    std::vector<uint8_t> body{0};
    ASSERT_TRUE(
        ser.write_column("c", variant == 0 ? static_cast<ColumnType>(9) : ColumnType::U64, body)
            .ok());
    ASSERT_TRUE(ser.finish(1).ok());
    if (variant == 1) {
      out.erase(out.begin());  // the column's byte is gone: its range ends past the data
    }
    auto r = open_bytes(out);
    ASSERT_TRUE(r.ok());
    auto cols = r->read_columns("c");
    ASSERT_FALSE(cols.ok());
    if (variant == 0) {
      EXPECT_EQ(cols.error().message, "Unknown column code `9`");
    }
    EXPECT_FALSE(r->all_columns().ok());
  }
  // A damaged column opens as an error, never a read outside it.
  auto r = open_bytes(good);
  auto h = (*r->read_columns("x"))[0];
  auto col_bytes = h.file_slice().read_bytes()->to_vec();
  for (size_t cut = 0; cut < col_bytes.size(); ++cut) {
    std::vector<uint8_t> part(col_bytes.begin(), col_bytes.begin() + static_cast<long>(cut));
    DynamicColumnHandle damaged(FileSlice::from_vec(part), ColumnType::I64,
                                ColumnarFormatVersion::V2);
    EXPECT_FALSE(damaged.open().ok()) << cut;
  }
}

TEST(DynamicColumns, Coercion) {
  ColumnarWriter w;
  w.record_numerical(0, "u_big", u64(uint64_t{1} << 63));
  w.record_numerical(0, "u_edge", u64(INT64_MAX));
  w.record_column_type("u_max", ColumnType::U64, false);
  w.record_numerical(0, "u_max", u64(UINT64_MAX));
  w.record_numerical(0, "i_neg", i64(-1));
  w.record_column_type("i_pos", ColumnType::I64, false);
  w.record_numerical(0, "i_pos", i64(0));
  w.record_numerical(1, "i_pos", i64(5));
  w.record_str(0, "s", "x");
  w.record_bool(0, "b", true);
  auto r = open_file(finish(w, 2));
  auto get = [&](const char* n) { return (*(*r.read_columns(n))[0].open()); };
  EXPECT_FALSE(coerce_numerical(get("u_big"), NumericalType::I64).has_value());
  auto edge = coerce_numerical(get("u_edge"), NumericalType::I64);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->get<Column<int64_t>>()->values->to_vec(), (std::vector<int64_t>{INT64_MAX}));
  EXPECT_FALSE(coerce_numerical(get("i_neg"), NumericalType::U64).has_value());
  auto pos = coerce_numerical(get("i_pos"), NumericalType::U64);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->get<Column<uint64_t>>()->values->to_vec(), (std::vector<uint64_t>{0, 5}));
  auto as_f64 = coerce_numerical(get("u_max"), NumericalType::F64);
  EXPECT_EQ(as_f64->get<Column<double>>()->values->get_val(0), 18446744073709551616.0);
  // IP columns seen as u64: compact values, the smallest being 1.
  ColumnarWriter wi;
  for (uint32_t row = 0; row < 3; ++row) {
    IpV6 ip;
    ip.bytes[0] = static_cast<uint8_t>(row * 0x40);
    wi.record_ip_addr(row, "ip", ip);
  }
  auto ri = open_file(finish(wi, 3));
  auto lenient = *(*ri.read_columns("ip"))[0].open_u64_lenient();
  EXPECT_EQ(lenient->values->min_value(), 1u);
  EXPECT_EQ(lenient->values->to_vec(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(
      coerce_numerical(*(*ri.read_columns("ip"))[0].open(), NumericalType::U64).has_value());
  for (auto t : {NumericalType::I64, NumericalType::U64, NumericalType::F64}) {
    EXPECT_FALSE(coerce_numerical(get("s"), t).has_value());
    EXPECT_FALSE(coerce_numerical(get("b"), t).has_value());
  }
}

// Opened columns are shared read-only by search threads without locks.
TEST(ColumnarFile, ConcurrentReadsOfOneColumn) {
  ColumnarWriter w;
  for (uint32_t r = 0; r < 5000; ++r) {
    if (r % 3) w.record_numerical(r, "rowid", i64(int64_t(r) * 7));
    w.record_str(r, "tag", "t" + std::to_string(r % 13));
  }
  auto reader = open_file(finish(w, 5000));
  auto rowid = open_one(reader, "rowid", ColumnType::I64);
  auto tag = open_one(reader, "tag", ColumnType::Str);
  const auto& ids = *rowid.get<Column<int64_t>>();
  const auto& tags = *tag.get<BytesColumn>();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t r = t; r < 5000; r += 3) {
        auto got = ids.values_for_doc(r).to_vec();
        if (got != (r % 3 ? std::vector<int64_t>{int64_t(r) * 7} : std::vector<int64_t>{})) ++wrong;
        if (tags.term_ords(r).size() != 1) ++wrong;
      }
      std::vector<uint32_t> rows;
      ids.values->get_row_ids_for_value_range(0, 700, 0, ids.values->num_vals(), rows);
      if (rows.size() != 67) ++wrong;  // docs 1..100 not divisible by 3 hold 7..700
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ColumnarWriter, LongKeysAreCut) {
  // Names and values beyond 65,535 bytes are keyed by their first 65,535.
  ColumnarWriter w;
  const std::string name(70000, 'n'), value(70000, 'v');
  w.record_str(0, name, value);
  w.record_str(1, name.substr(0, 65535) + "other", value.substr(0, 65535));
  auto r = open_file(finish(w, 2));
  auto all = *r.all_columns();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, name.substr(0, 65535));
  auto col = *all[0].second.open();
  EXPECT_EQ(*col.get<BytesColumn>()->terms(), (std::vector<std::string>{value.substr(0, 65535)}));
  EXPECT_EQ(col.get<BytesColumn>()->ordinal_column.values->to_vec(), (std::vector<uint64_t>{0, 0}));
}

TEST(NumericalValue, FromStrAndDebug) {
  struct Case {
    const char* text;
    std::optional<std::string> debug;
  } cases[] = {
      {"42", "I64(42)"},
      {"+42", "I64(42)"},
      {"-0", "I64(0)"},
      {"9223372036854775808", "U64(9223372036854775808)"},
      {"18446744073709551616", "U64(18446744073709551615)"},
      {"-9223372036854775809", "I64(-9223372036854775808)"},
      {"1.0", "I64(1)"},
      {"9223372036854775808.0", "I64(9223372036854775807)"},
      {"1.5", "F64(1.5)"},
      {"1e3", "I64(1000)"},
      {"1e20", "F64(1e20)"},
      {"1e30", "F64(1e30)"},
      {"-2.5e-7", "F64(-2.5e-7)"},
      {"1e19", "U64(10000000000000000000)"},
      {"nan", "F64(NaN)"},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"abc", std::nullopt},
  };
  EXPECT_EQ(NumericalValue{1e16}.debug(), "F64(1e16)");
  EXPECT_EQ(NumericalValue{1.0}.debug(), "F64(1.0)");
  EXPECT_EQ(NumericalValue{-0.125}.debug(), "F64(-0.125)");
  for (const Case& c : cases) {
    auto v = NumericalValue::from_str(c.text);
    ASSERT_EQ(v.has_value(), c.debug.has_value()) << c.text;
    if (v) EXPECT_EQ(v->debug(), *c.debug) << c.text;
  }
}

}  // namespace
}  // namespace ombry::fulltext::columnar
