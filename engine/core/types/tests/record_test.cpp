#include "engine/core/types/record.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record_codec.h"

namespace qorda_core::types {
namespace {

namespace ir = immutable_record;

std::vector<std::uint8_t> H(std::string_view hex) { return *ombry::hex::decode(hex); }

std::string record_hex(std::span<const Value> values) {
  auto r = ImmutableRecord::from_values(values);
  EXPECT_TRUE(r.ok());
  return ombry::hex::encode(r->get_payload());
}

TEST(Varint, Table) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8100"},
      {16383, "ff7f"},
      {16384, "818000"},
      {(1ULL << 56) - 1, "ffffffffffffff7f"},
      {1ULL << 56,
       "80c0808080808080"
       "00"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::uint8_t buf[9];
    const std::size_t n = codec::write_varint(buf, c.value);
    EXPECT_EQ(ombry::hex::encode(std::span<const std::uint8_t>(buf, n)), c.hex);
    EXPECT_EQ(codec::varint_len(c.value), n);
    const auto back = codec::read_varint(std::span<const std::uint8_t>(buf, n));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->len, n);
    // Cut short, it is refused.
    EXPECT_FALSE(codec::read_varint(std::span<const std::uint8_t>(buf, n - 1)));
  }
  // Nine bytes for a value that fits in eight are refused.
  EXPECT_FALSE(codec::read_varint(H("808080808080808001")));
}

TEST(RecordWriter, SerialTypesAndBytes) {
  struct Case {
    std::vector<Value> values;
    const char* hex;
  };
  const Case cases[] = {
      {{}, "01"},
      {{Value::integer(0)}, "0208"},
      {{Value::integer(1)}, "0209"},
      {{Value::integer(-1)}, "0201ff"},
      {{Value::integer(127)}, "02017f"},
      {{Value::integer(128)}, "02020080"},
      {{Value::integer(-32768)}, "02028000"},
      {{Value::integer(8388607)}, "02037fffff"},
      {{Value::integer(8388608)}, "020400800000"},
      {{Value::integer(140737488355327)}, "02057fffffffffff"},
      {{Value::integer(140737488355328)}, "02060000800000000000"},
      {{Value::integer(INT64_MIN)}, "02068000000000000000"},
      {{Value::from_f64(1.0)}, "02073ff0000000000000"},
      {{Value::text("abc")}, "0213616263"},
      {{Value::text("")}, "020d"},
      {{Value::blob({})}, "020c"},
      {{Value::blob({0xAB})}, "020eab"},
      {{Value::null(), Value::integer(2), Value::text("x")}, "0400010f0278"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(record_hex(c.values), c.hex);
  }
}

TEST(RecordWriter, HeaderSizeCrossesOneByte) {
  // Text of 57 bytes has serial type 127 (one byte), 58 bytes 129 (81 01).
  auto r57 = ImmutableRecord::from_values({ValueRef::text(std::string(57, 'a'))});
  EXPECT_EQ(r57->get_payload()[1], 127);
  const std::string t58(58, 'a');
  auto r58 = ImmutableRecord::from_values({ValueRef::text(t58)});
  EXPECT_EQ(r58->get_payload()[0], 3);
  EXPECT_EQ(r58->get_payload()[1], 0x81);
  EXPECT_EQ(r58->get_payload()[2], 0x01);

  // 126 serial-type bytes: header 127 in one byte; 127 bytes: header 129.
  std::vector<Value> nulls(126);
  auto a = ImmutableRecord::from_values(nulls);
  EXPECT_EQ(a->get_payload().size(), 127u);
  EXPECT_EQ(a->get_payload()[0], 127);
  nulls.emplace_back();
  auto b = ImmutableRecord::from_values(nulls);
  EXPECT_EQ(b->get_payload().size(), 129u);
  EXPECT_EQ(b->get_payload()[0], 0x81);
  EXPECT_EQ(b->get_payload()[1], 0x01);
  EXPECT_EQ(b->column_count(), 127u);
  EXPECT_TRUE(b->get_value(126)->is_null());
}

TEST(RecordWriter, RoundTripsThroughReaders) {
  const std::vector<Value> values = {
      Value::null(),
      Value::integer(0),
      Value::integer(1),
      Value::integer(-129),
      Value::integer(INT64_MAX),
      Value::from_f64(-0.5),
      Value::text("h\xC3\xA9"),
      Value::blob({0, 1, 2}),
      Value::text(std::string(300, 'z')),
  };
  auto rec = ImmutableRecord::from_values(values);
  ASSERT_TRUE(rec.ok());
  auto owned = ir::values_owned(rec->get_payload());
  ASSERT_TRUE(owned.ok());
  ASSERT_EQ(owned->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*owned)[i], values[i]) << i;
    EXPECT_EQ(*rec->get_value(i), values[i].as_ref()) << i;
  }
  auto range = rec->get_values_range(6, 8);
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0].text_view(), "h\xC3\xA9");
  auto [a, b] = *rec->get_two_values(2, 4);
  EXPECT_EQ(a, ValueRef::integer(1));
  EXPECT_EQ(b, ValueRef::integer(INT64_MAX));
  auto three = ir::three_values(rec->get_payload(), 0, 1, 3);
  EXPECT_EQ(std::get<2>(*three), ValueRef::integer(-129));
  EXPECT_TRUE(*ir::contains_null(rec->get_payload()));
  EXPECT_EQ((*ir::last_value(rec->get_payload()))->text_view().size(), 300u);

  // Columns after a two-byte serial type.
  auto after_long = ImmutableRecord::from_values(
      {ValueRef::text(std::string(300, 'z')), ValueRef::integer(7), ValueRef::text("ab")});
  EXPECT_EQ(*after_long->get_value(1), ValueRef::integer(7));
  EXPECT_EQ(after_long->get_value(2)->text_view(), "ab");
  EXPECT_EQ(after_long->get_value(3).error().message(), "Index out of bounds");
}

TEST(RecordObject, DebugCapacityAndRefill) {
  auto r = ImmutableRecord::from_values({ValueRef::integer(0)});
  EXPECT_EQ(r->debug(), "ImmutableRecord { payload: [2, 8] }");
  auto big = ImmutableRecord::from_values({ValueRef::text(std::string(30, 'a'))});
  EXPECT_EQ(big->debug(),
            "ImmutableRecord { payload: [2, 73, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, "
            "97, 97, 97, 97, 97, 97] ... (32 bytes total) }");

  auto rec = ImmutableRecord::with_capacity(64);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->is_invalidated());
  EXPECT_GE(rec->capacity(), 64u);
  const auto bytes = H("0208");
  ASSERT_TRUE(rec->start_serialization(bytes).ok());
  EXPECT_FALSE(rec->is_invalidated());
  const std::size_t cap = rec->capacity();
  rec->invalidate();
  EXPECT_TRUE(rec->is_invalidated());
  EXPECT_EQ(rec->capacity(), cap);  // the buffer is kept for the next row

  ImmutableRecord empty;
  ASSERT_TRUE(empty.start_serialization(H("01")).ok());
  EXPECT_GE(empty.capacity(), 8u);
}

// Where each column lies, asked in any order, and forgotten whenever the
// bytes change: a stale spot would read a column of the previous row.
TEST(RecordObject, ColumnSpotsFollowThePayload) {
  using Spot = std::optional<ImmutableRecord::ColumnSpot>;
  const auto at = [](std::uint64_t serial, std::size_t offset) {
    return Spot(ImmutableRecord::ColumnSpot{serial, offset, false});
  };
  const Spot absent = ImmutableRecord::ColumnSpot{0, 0, true};
  struct Case {
    const char* hex;
    std::vector<std::pair<std::size_t, Spot>> asks;  // in the order asked
  };
  const std::vector<Case> cases = {
      // 1-byte int 5, text "abcde", real 1.0: data from offset 4.
      {"04011707"
       "05"
       "6162636465"
       "3ff0000000000000",
       {{2, at(7, 10)}, {0, at(1, 4)}, {3, absent}, {1, at(23, 5)}, {9, absent}}},
      // No columns at all.
      {"01", {{0, absent}}},
      // A reserved serial type is answered for its own column only.
      {"030a0105", {{1, std::nullopt}, {0, at(10, 3)}}},
      // The second column starts past the payload.
      {"0306010102", {{0, at(6, 3)}, {1, std::nullopt}}},
      // The header claims more bytes than the payload holds.
      {"050101", {{0, std::nullopt}}},
      // The second serial type is a varint cut off by the header's end.
      {"03018105", {{0, at(1, 3)}, {1, std::nullopt}}},
  };
  for (const Case& c : cases) {
    ImmutableRecord r;
    ASSERT_TRUE(r.start_serialization(H(c.hex)).ok());
    for (const auto& [column, want] : c.asks) {
      const Spot got = r.column_spot(column);
      ASSERT_EQ(got.has_value(), want.has_value()) << c.hex << " column " << column;
      if (!want) continue;
      EXPECT_EQ(got->absent, want->absent) << c.hex << " column " << column;
      if (want->absent) continue;
      EXPECT_EQ(got->serial, want->serial) << c.hex << " column " << column;
      EXPECT_EQ(got->at, want->at) << c.hex << " column " << column;
    }
  }

  // Every way the bytes change: the next ask reads the new header.
  // (int 7, text "xy") against (text "abc", int 300, NULL).
  const auto first =
      H("03011107"
        "7879");
  const auto second =
      H("0413020061626301"
        "2c");
  const auto expect_second = [&](const ImmutableRecord& r, const char* how) {
    ASSERT_TRUE(r.column_spot(1).has_value()) << how;
    EXPECT_EQ(r.column_spot(1)->serial, 2u) << how;
    EXPECT_EQ(r.column_spot(1)->at, 7u) << how;
    EXPECT_EQ(r.column_spot(0)->serial, 19u) << how;
    EXPECT_EQ(r.column_spot(2)->serial, 0u) << how;
    EXPECT_TRUE(r.column_spot(3)->absent) << how;
  };
  const auto primed = [&] {
    auto r = ImmutableRecord::with_capacity(64);
    EXPECT_TRUE(r->start_serialization(first).ok());
    EXPECT_EQ(r->column_spot(1)->serial, 17u);
    EXPECT_EQ(r->column_spot(1)->at, 4u);
    EXPECT_TRUE(r->column_spot(2)->absent);
    return std::move(r).value();
  };
  {
    auto r = primed();
    ASSERT_TRUE(r.refill(second));
    expect_second(r, "refill");
  }
  {
    auto r = primed();
    r.invalidate();
    ASSERT_TRUE(r.start_serialization(second).ok());
    expect_second(r, "invalidate and serialize");
  }
  {
    auto r = primed();
    ASSERT_TRUE(r.assign_from_value_fn(3, [](std::size_t i) {
                   return i == 0 ? ValueRef::text("abc")
                                 : (i == 1 ? ValueRef::integer(300) : ValueRef::null());
                 }).ok());
    EXPECT_EQ(ombry::hex::encode(r.get_payload()), ombry::hex::encode(second));
    expect_second(r, "rebuilt from values");
  }
  {
    auto r = primed();
    ImmutableRecord other;
    ASSERT_TRUE(other.start_serialization(second).ok());
    r = other;
    expect_second(r, "copy-assigned");
    auto moved = primed();
    moved = std::move(other);
    expect_second(moved, "move-assigned");
    const ImmutableRecord copy(moved);
    expect_second(copy, "copied");
  }
}

struct ErrCase {
  const char* hex;
  VarloError::Kind kind;
  const char* message;
};

void expect_err(const VarloError& e, VarloError::Kind kind, std::string_view message) {
  EXPECT_EQ(e.kind(), kind) << e.to_string();
  EXPECT_EQ(e.message(), message);
}

TEST(RecordReaders, EmptyAndDegenerateRecords) {
  const std::vector<std::uint8_t> none = H("01");
  EXPECT_EQ(ir::column_count(none), 0u);
  EXPECT_TRUE(ir::values(none)->empty());
  EXPECT_FALSE(ir::last_value(none)->has_value());
  EXPECT_FALSE(*ir::contains_null(none));
  expect_err(ir::value(none, 0).error(), VarloError::Kind::InternalError, "Index out of bounds");
  EXPECT_FALSE(ir::value_opt(none, 0));

  const std::vector<std::uint8_t> empty;
  expect_err(ir::value(empty, 0).error(), VarloError::Kind::InternalError, "Record is invalidated");
  expect_err(ir::last_value(empty).error(), VarloError::Kind::InternalError,
             "Record is invalidated");
  expect_err(ir::values(empty).error(), VarloError::Kind::Corrupt, "Invalid varint");
  expect_err(ir::contains_null(empty).error(), VarloError::Kind::Corrupt, "Invalid varint");
  EXPECT_EQ(ir::column_count(empty), 0u);
  EXPECT_FALSE(ir::value_opt(empty, 0));
}

TEST(RecordReaders, BrokenHeaders) {
  const char* kTooSmall = "Payload too small for indicated header size";
  const auto zero = H("00");
  expect_err(ir::value(zero, 0).error(), VarloError::Kind::Corrupt, kTooSmall);
  expect_err(ir::values(zero).error(), VarloError::Kind::Corrupt, kTooSmall);
  expect_err(ir::contains_null(zero).error(), VarloError::Kind::Corrupt, kTooSmall);
  EXPECT_FALSE(ir::value_opt(zero, 0));
  EXPECT_EQ(ir::column_count(zero), 0u);

  const auto claims5 = H("050101");
  expect_err(ir::value(claims5, 0).error(), VarloError::Kind::Corrupt, kTooSmall);

  // Header size 3: serial type 1, then a varint with its high bit set and
  // nothing after it.
  const auto open_varint =
      H("030181"
        "05");
  expect_err(ir::values(open_varint).error(), VarloError::Kind::Corrupt, "Invalid varint");
  EXPECT_EQ(ir::column_count(open_varint), 1u);
  expect_err(ir::last_value(open_varint).error(), VarloError::Kind::Corrupt, "Invalid varint");

  // A nine-byte serial type below 2^56.
  const auto nine = H("0a808080808080808001");
  expect_err(ir::values(nine).error(), VarloError::Kind::Corrupt, "Invalid varint");
}

TEST(RecordReaders, SerialTypeAndDataFailures) {
  // Serial type 10 before the wanted column, then as the wanted column.
  const auto ten_first =
      H("030a01"
        "05");
  expect_err(ir::value(ten_first, 1).error(), VarloError::Kind::Corrupt, "Invalid serial type: 10");
  expect_err(ir::value(ten_first, 0).error(), VarloError::Kind::Corrupt,
             "Invalid serial type for integer");

  // Two 8-byte integers declared, 9 data bytes present.
  const auto short_data = H("03060601020304050607080900");
  const auto cut = std::span<const std::uint8_t>(short_data).first(3 + 5);
  expect_err(ir::value(cut, 1).error(), VarloError::Kind::Corrupt,
             "Data section too small for indicated serial type size");
  expect_err(ir::value(cut, 0).error(), VarloError::Kind::Corrupt, "Invalid 8-byte int");
  const auto text_short =
      H("0215"
        "6162");
  expect_err(ir::value(text_short, 0).error(), VarloError::Kind::Corrupt,
             "Invalid String value, length 2 < expected length 4");
  const auto blob_short =
      H("0210"
        "61");
  expect_err(ir::value(blob_short, 0).error(), VarloError::Kind::Corrupt, "Invalid Blob value");
  const auto float_short =
      H("0207"
        "3ff0");
  expect_err(ir::values(float_short).error(), VarloError::Kind::Corrupt, "Invalid 8-byte float");

  // Data after the last column is ignored.
  const auto trailing =
      H("0201"
        "05"
        "ffff");
  EXPECT_EQ(*ir::value(trailing, 0), ValueRef::integer(5));
  EXPECT_EQ(ir::values(trailing)->size(), 1u);

  // A stored NaN reads as NULL.
  const auto nan =
      H("0207"
        "7ff8000000000000");
  EXPECT_TRUE(ir::value(nan, 0)->is_null());
}

TEST(RecordReaders, RangesAndMultiColumnBounds) {
  auto rec = ImmutableRecord::from_values(
      {ValueRef::integer(10), ValueRef::integer(11), ValueRef::integer(12)});
  auto r = rec->get_values_range(2, 5);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], ValueRef::integer(12));
  EXPECT_TRUE(rec->get_values_range(4, 6)->empty());
  expect_err(rec->get_two_values(1, 7).error(), VarloError::Kind::InternalError,
             "index out of bound");
  expect_err(ir::three_values(rec->get_payload(), 0, 1, 3).error(), VarloError::Kind::InternalError,
             "index out of bound");
  expect_err(rec->get_value(3).error(), VarloError::Kind::InternalError, "Index out of bounds");
}

TEST(RecordReaders, ContainsNullStopsAtFirstNull) {
  // Second serial type 0, third a broken varint.
  const auto rec =
      H("04"
        "01"
        "00"
        "81");
  EXPECT_TRUE(*ir::contains_null(rec));
  const auto no_null =
      H("03"
        "01"
        "81");
  expect_err(ir::contains_null(no_null).error(), VarloError::Kind::Corrupt, "Invalid varint");
}

TEST(ValueIteratorTest, YieldsErrorsAndSizeHint) {
  // Column 0 text needing 4 bytes with 2 present; column 1 NULL.
  const auto rec =
      H("03"
        "15"
        "00"
        "6162");
  auto it = ValueIterator::create(rec);
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(it->size_hint(), 2u);
  auto first = it->next();
  ASSERT_TRUE(first && !first->ok());
  auto second = it->next();
  ASSERT_TRUE(second && second->ok());
  EXPECT_TRUE((*second)->is_null());
  EXPECT_FALSE(it->next());
}

}  // namespace
}  // namespace qorda_core::types
