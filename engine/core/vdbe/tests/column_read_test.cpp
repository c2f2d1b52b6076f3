// Column over records held by a pseudo cursor: each serial type decodes to
// its value, a column past the end of the header reads the instruction's
// default (or NULL), and damaged records are Corrupt with the reader's text.
// The records are written byte by byte here, so headers with multi-byte
// serial types and damaged ones are read as well as the usual short ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/storage/pager.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/core/vdbe/tests/stub_port.h"

namespace qorda_core::vdbe {
namespace {

using types::Value;

// The record of `header` (the serial types, after the header-size byte) and
// `data`; the header size is one byte.
std::vector<std::uint8_t> column_read_record(const std::vector<std::uint8_t>& serials,
                                             const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> r;
  r.push_back(static_cast<std::uint8_t>(serials.size() + 1));
  r.insert(r.end(), serials.begin(), serials.end());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Runs Column on cursor 0, a pseudo cursor over register 0 holding `bytes`;
// the value lands in register 1. The error text when it fails.
struct ColumnReadOutcome {
  std::optional<Value> value;
  std::string error;
};

ColumnReadOutcome column_read_run(const std::vector<std::uint8_t>& bytes, std::size_t column,
                                  std::optional<Value> fallback = std::nullopt,
                                  Value before = Value::null()) {
  auto port = std::make_shared<test_support::StubPort>();
  Program program{nullptr, port};
  ProgramState state{2, 1};
  auto rec = types::ImmutableRecord::with_capacity(bytes.size());
  EXPECT_TRUE(rec.ok());
  types::ImmutableRecord record = std::move(rec).value();
  EXPECT_TRUE(record.start_serialization(bytes).ok());
  state.registers[0].set_record(std::move(record));
  state.registers[1].set_value(std::move(before));
  state.cursors[0] = Cursor::pseudo(PseudoCursor{0, 8});
  const Insn insn = insn::Column{0, column, 1, std::move(fallback)};
  auto r = insn_handler(insn_kind(insn))(program, state, insn, nullptr);
  if (!r.ok()) return {std::nullopt, r.error().to_string()};
  EXPECT_EQ(state.pc, 1u);
  return {state.registers[1].value(), ""};
}

TEST(ColumnRead, EachSerialTypeDecodesToItsValue) {
  // 1, 2, 3, 4, 6 and 8-byte integers, a real, 0 and 1 without data bytes,
  // a blob, a text and NULL, in one record.
  const std::vector<std::uint8_t> serials = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12 + 2 * 2, 13 + 2 * 3, 0};
  std::vector<std::uint8_t> data = {0xFF,                                // -1
                                    0x01, 0x00,                          // 256
                                    0x01, 0x00, 0x00,                    // 65536
                                    0x80, 0x00, 0x00, 0x00,              // -2^31
                                    0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // 2^32
                                    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const double real = 2.5;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &real, sizeof bits);
  for (int s = 56; s >= 0; s -= 8) data.push_back(static_cast<std::uint8_t>(bits >> s));
  data.insert(data.end(), {0xAB, 0xCD, 'x', 'y', 'z'});
  const auto bytes = column_read_record(serials, data);
  const Value expected[] = {Value::integer(-1),
                            Value::integer(256),
                            Value::integer(65536),
                            Value::integer(-2147483648LL),
                            Value::integer(4294967296LL),
                            Value::integer(9223372036854775807LL),
                            Value::from_f64(2.5),
                            Value::integer(0),
                            Value::integer(1),
                            Value::blob({0xAB, 0xCD}),
                            Value::text("xyz"),
                            Value::null()};
  // Whatever the register held before (each kind, a longer text, a text
  // of another subtype, a constant text), the read leaves exactly the value.
  const Value befores[] = {Value::null(),
                           Value::integer(5),
                           Value::from_f64(0.5),
                           Value::text("a text longer than any column", types::TextSubtype::Json),
                           Value::constant_text("k"),
                           Value::blob({1, 2, 3, 4, 5, 6, 7})};
  for (std::size_t c = 0; c < std::size(expected); ++c) {
    for (const Value& before : befores) {
      SCOPED_TRACE(std::to_string(c) + " over " + before.debug());
      const auto got = column_read_run(bytes, c, std::nullopt, before);
      ASSERT_EQ(got.error, "");
      EXPECT_EQ(got.value->debug(), expected[c].debug());
    }
  }
}

TEST(ColumnRead, PastTheHeaderReadsTheDefaultOrNull) {
  const auto bytes = column_read_record({1, 1}, {7, 8});
  struct Case {
    std::size_t column;
    std::optional<Value> fallback;
    Value expected;
  };
  const Case cases[] = {
      {1, Value::integer(99), Value::integer(8)},  // present: the stored value wins
      {2, Value::integer(99), Value::integer(99)},
      {5, Value::text("d"), Value::text("d")},
      {2, std::nullopt, Value::null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // The register held text before: the read replaces it whatever it was.
    const auto got = column_read_run(bytes, c.column, c.fallback, Value::text("old"));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.value->debug(), c.expected.debug());
  }
}

TEST(ColumnRead, MultiByteSerialTypesAndHeaderSize) {
  // A 100-byte text has serial type 213, a two-byte varint; 70 such
  // columns make a header of more than 127 bytes, so its size is a
  // two-byte varint too.
  const std::string text(100, 'q');
  std::vector<std::uint8_t> serials;
  std::vector<std::uint8_t> data;
  for (int c = 0; c < 70; ++c) {
    serials.insert(serials.end(), {0x81, 0x55});  // 213
    data.insert(data.end(), text.begin(), text.end());
    data.back() = static_cast<std::uint8_t>('A' + c % 26);
  }
  serials.push_back(1);
  data.push_back(42);
  const std::size_t header = serials.size() + 2;
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(0x80 | (header >> 7)),
                                     static_cast<std::uint8_t>(header & 0x7F)};
  bytes.insert(bytes.end(), serials.begin(), serials.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  for (std::size_t c : {std::size_t{0}, std::size_t{1}, std::size_t{69}}) {
    SCOPED_TRACE(c);
    const auto got = column_read_run(bytes, c);
    ASSERT_EQ(got.error, "");
    std::string want = text;
    want.back() = static_cast<char>('A' + c % 26);
    EXPECT_EQ(got.value->debug(), Value::text(want).debug());
  }
  const auto last = column_read_run(bytes, 70);
  ASSERT_EQ(last.error, "");
  EXPECT_EQ(last.value->debug(), Value::integer(42).debug());
}

TEST(ColumnRead, DamagedRecordsAreCorrupt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t bits = 0;
  std::memcpy(&bits, &nan, sizeof bits);
  std::vector<std::uint8_t> nan_bytes;
  for (int s = 56; s >= 0; s -= 8) nan_bytes.push_back(static_cast<std::uint8_t>(bits >> s));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t column;
    std::string error;  // empty: reads NULL
  };
  const Case cases[] = {
      {"reserved type asked for", column_read_record({1, 10}, {5}), 1,
       "Corrupt database: Reserved serial type: 10"},
      {"reserved type before the column", column_read_record({11, 1}, {5}), 1,
       "Corrupt database: Invalid serial type: 11"},
      {"text past the payload", column_read_record({1, 13 + 2 * 5}, {5, 'a', 'b'}), 1,
       "Corrupt database: Invalid Text value"},
      {"earlier columns past the data", column_read_record({13 + 2 * 10, 1}, {'a', 'b'}), 1,
       "Corrupt database: Data section too small for indicated serial type size"},
      {"integer cut short", column_read_record({4}, {1, 2}), 0,
       "Corrupt database: Invalid 4-byte int"},
      {"a NaN real", column_read_record({7}, nan_bytes), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = column_read_run(c.bytes, c.column);
    EXPECT_EQ(got.error, c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(got.value);
      EXPECT_TRUE(got.value->is_null());
    }
  }
}

}  // namespace
}  // namespace qorda_core::vdbe
