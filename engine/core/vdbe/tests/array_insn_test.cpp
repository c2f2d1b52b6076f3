// The array, struct, union and type-check instructions on a bare run state:
// what each writes for well-formed, ill-classed and malformed operands, and
// the texts of the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/schema/schema.h"
#include "engine/core/schema/table.h"
#include "engine/core/vdbe/array/array.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/parser/parser.h"

namespace qorda_core::vdbe {
namespace {

using types::Value;

Value blob(std::vector<std::uint8_t> b) { return Value::blob(std::move(b)); }
Value arr(const std::vector<Value>& elements) {
  return array::values_to_record_blob(elements).value();
}
Value text(const char* s) { return Value::text(std::string(s)); }

// One instruction over registers preloaded with `in`; the register file
// after it ran, or the error.
struct Ran {
  ProgramState state{8};
  Program program{nullptr, nullptr};
  std::optional<std::string> error;

  Ran(const std::vector<Value>& in, const Insn& insn) {
    for (std::size_t i = 0; i < in.size(); ++i) state.registers[i].set_value(in[i]);
    auto r = insn_handler(insn_kind(insn))(program, state, insn, nullptr);
    if (!r.ok()) {
      error = r.error().to_string();
      return;
    }
    EXPECT_EQ(state.pc, 1u);
  }
  const Value& at(std::size_t r) const { return state.registers[r].value(); }
};

std::string show(const Value& v) {
  if (v.is_blob()) {
    auto t = array::blob_to_text_array(v.as_blob());
    return t.ok() ? "array " + t.value() : "blob " + v.debug();
  }
  return v.debug();
}

TEST(ArrayInsn, MakeArrayBuildsTheBlobFormOfItsRegisters) {
  Ran three({Value::integer(1), Value::null(), text("x")}, insn::MakeArray{0, 3, 5});
  EXPECT_EQ(show(three.at(5)), "array {1,NULL,x}");
  Ran none({}, insn::MakeArray{0, 0, 5});
  EXPECT_EQ(none.at(5).as_blob(), std::vector<std::uint8_t>{0x01});
  Ran past({}, insn::MakeArray{6, 4, 0});
  EXPECT_EQ(past.error,
            "Internal error: MakeArray: register range 6..10 exceeds register file size 8");
  Ran wrap({}, insn::MakeArray{SIZE_MAX, 2, 0});
  EXPECT_EQ(wrap.error, "Internal error: MakeArray: register range overflow");
}

TEST(ArrayInsn, MakeArrayDynamicCountsOnlyPositiveIntegers) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::integer(-3), "array {}"},     {Value::null(), "array {}"},
      {Value::from_f64(2.0), "array {}"},   {text("2"), "array {}"},
      {Value::integer(2), "array {10,20}"},
  };
  for (const auto& [count, want] : cases) {
    Ran r({Value::integer(10), Value::integer(20), count}, insn::MakeArrayDynamic{0, 2, 6});
    EXPECT_EQ(show(r.at(6)), want) << count.debug();
  }
}

insn::ArrayEncode encode(const char* type, Affinity aff) {
  return insn::ArrayEncode{0, aff, std::make_shared<const std::string>(type),
                           std::make_shared<const std::string>("t"),
                           std::make_shared<const std::string>("c")};
}

TEST(ArrayInsn, ArrayEncodeConvertsChecksAndLimits) {
  const Affinity integer = Affinity::from_char('D');
  Ran ok({text("{1,\"2\",NULL}")}, encode("INTEGER", integer));
  EXPECT_EQ(ok.at(0), arr({Value::integer(1), Value::integer(2), Value::null()}));
  Ran bad_element({text("{1,abc}")}, encode("INTEGER", integer));
  EXPECT_EQ(bad_element.error, "Runtime error: cannot store TEXT value in INTEGER (19)");
  for (const Value& not_array : {text("abc"), Value::integer(5), blob({}), blob({0x05, 0x01})}) {
    Ran r({not_array}, encode("INTEGER", integer));
    EXPECT_EQ(r.error, "Runtime error: cannot store non-array value in INTEGER column t.c (19)")
        << not_array.debug();
  }
  Ran null({Value::null()}, encode("INTEGER", integer));
  EXPECT_TRUE(null.at(0).is_null());

  std::string big = "{";
  for (int i = 0; i < 100001; ++i) big += i ? ",1" : "1";
  big += "}";
  Ran too_many({Value::text(big)}, encode("INTEGER", integer));
  EXPECT_EQ(too_many.error,
            "Runtime error: array exceeds maximum element count (100000) for column t.c (19)");
  big.erase(big.size() - 3, 2);  // 100,000 elements
  Ran at_limit({Value::text(big)}, encode("INTEGER", integer));
  EXPECT_FALSE(at_limit.error) << *at_limit.error;
  EXPECT_EQ(array::compute_array_length(at_limit.at(0).as_ref()), 100000);
}

TEST(ArrayInsn, ArrayEncodeForAnyKeepsAWellFormedBlobAsItIs) {
  // A blob whose text element holds digits stays text: no affinity for ANY.
  const Value stored = arr({text("7"), Value::from_f64(1.5)});
  Ran kept({stored}, encode("any", Affinity::from_char('D')));
  EXPECT_EQ(kept.at(0), stored);
  Ran malformed({blob({0x03, 0x01})}, encode("ANY", Affinity::from_char('A')));
  EXPECT_EQ(malformed.error, "Runtime error: cannot store non-array value in ANY column t.c (19)");
  Ran parsed({text("{1,x}")}, encode("ANY", Affinity::from_char('A')));
  EXPECT_EQ(parsed.at(0), arr({Value::integer(1), text("x")}));
}

TEST(ArrayInsn, ArrayDecodeWritesTheTextFormOfBlobsOnly) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::integer(5), "Numeric(Integer(5))"},
      {text("text"), "Text(Text { value: \"text\", subtype: Text })"},
      {blob({0x01}), "Text(Text { value: \"{}\", subtype: Text })"},
      {blob({}), "Text(Text { value: \"{}\", subtype: Text })"},
      {arr({Value::integer(1), text("a b")}),
       "Text(Text { value: \"{1,\\\"a b\\\"}\", subtype: Text })"},
  };
  for (const auto& [in, want] : cases) {
    Ran r({in}, insn::ArrayDecode{0});
    EXPECT_EQ(r.at(0).debug(), want);
  }
  Ran corrupt({blob({0x09, 0x01})}, insn::ArrayDecode{0});
  EXPECT_EQ(corrupt.error, "Corrupt database: Payload too small for indicated header size");
}

TEST(ArrayInsn, ArrayElementReadsOneElementOrNull) {
  const Value a = arr({Value::integer(10), Value::integer(20), Value::integer(30)});
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::integer(1), "Numeric(Integer(10))"},
      {Value::integer(3), "Numeric(Integer(30))"},
      {Value::integer(4), "Null"},
      {Value::integer(0), "Null"},
      {Value::integer(-1), "Null"},
      {Value::null(), "Null"},
      {Value::from_f64(1.5), "Null"},
  };
  for (const auto& [index, want] : cases) {
    Ran r({a, index}, insn::ArrayElement{0, 1, 2});
    EXPECT_EQ(r.at(2).debug(), want) << index.debug();
  }
  for (const Value& not_blob : {text("{10,20,30}"), blob({0x02, 0x0a}), blob({0x02, 0x01})}) {
    Ran r({not_blob, Value::integer(1)}, insn::ArrayElement{0, 1, 2});
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.at(2).is_null()) << not_blob.debug();
  }
  // Text bytes that are not UTF-8 come back as a blob of the same bytes.
  Ran raw({blob({0x02, 0x0f, 0xff}), Value::integer(1)}, insn::ArrayElement{0, 1, 2});
  EXPECT_EQ(raw.at(2), blob({0xff}));
}

TEST(ArrayInsn, ArrayLengthCountsBothForms) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {text("{a,b}"), "Numeric(Integer(2))"},
      {arr({Value::null()}), "Numeric(Integer(1))"},
      {blob({}), "Null"},
      {Value::integer(3), "Null"},
      {text("nope"), "Null"},
  };
  for (const auto& [in, want] : cases) {
    Ran r({in}, insn::ArrayLength{0, 1});
    EXPECT_EQ(r.at(1).debug(), want) << in.debug();
  }
}

TEST(ArrayInsn, ArrayConcatJoinsBlobsAndElements) {
  const Value one_two = arr({Value::integer(1), Value::integer(2)});
  struct Case {
    Value l, r, want;
  };
  const std::vector<Case> cases = {
      {one_two, Value::integer(3), arr({Value::integer(1), Value::integer(2), Value::integer(3)})},
      {Value::integer(0), arr({Value::integer(1)}), arr({Value::integer(0), Value::integer(1)})},
      {one_two, one_two,
       arr({Value::integer(1), Value::integer(2), Value::integer(1), Value::integer(2)})},
      {Value::null(), text("a"), text("a")},
      {text("a"), Value::null(), text("a")},
      {Value::null(), Value::null(), Value::null()},
      {Value::integer(1), Value::integer(2), text("12")},
      {text("{1}"), text("{2}"), text("{1}{2}")},
  };
  for (const Case& c : cases) {
    Ran r({c.l, c.r}, insn::ArrayConcat{0, 1, 2});
    EXPECT_EQ(r.at(2), c.want) << c.l.debug() << " || " << c.r.debug();
  }
  Ran bad({blob({0x05}), Value::integer(1)}, insn::ArrayConcat{0, 1, 2});
  EXPECT_EQ(bad.error, "Corrupt database: Payload too small for indicated header size");
}

TEST(ArrayInsn, ArraySetElementReplacesButNeverExtends) {
  const Value a = arr({Value::integer(1), Value::integer(2), Value::integer(3)});
  Ran set({a, Value::integer(2), Value::null()}, insn::ArraySetElement{0, 1, 2, 3});
  EXPECT_EQ(set.at(3), arr({Value::integer(1), Value::null(), Value::integer(3)}));
  Ran past({a, Value::integer(5), Value::integer(9)}, insn::ArraySetElement{0, 1, 2, 3});
  EXPECT_EQ(past.at(3), a);
  Ran bad_index({a, text("x"), Value::integer(9)}, insn::ArraySetElement{0, 1, 2, 3});
  EXPECT_EQ(bad_index.at(3), a);
  Ran null({Value::null(), Value::integer(1), Value::integer(9)},
           insn::ArraySetElement{0, 1, 2, 3});
  EXPECT_TRUE(null.at(3).is_null());
  Ran not_blob({text("{1,2,3}"), Value::integer(2), Value::integer(9)},
               insn::ArraySetElement{0, 1, 2, 3});
  EXPECT_EQ(not_blob.error, "Internal error: ArraySetElement: expected blob array");
}

TEST(ArrayInsn, ArraySliceFollowsTheSqlFunction) {
  const Value a = arr({Value::integer(1), Value::integer(2), Value::integer(3), Value::integer(4)});
  Ran mid({a, Value::integer(2), Value::integer(3)}, insn::ArraySlice{0, 1, 2, 3});
  EXPECT_EQ(mid.at(3), arr({Value::integer(2), Value::integer(3)}));
  Ran from_text({text("{a,b,c}"), Value::integer(0), Value::integer(9)},
                insn::ArraySlice{0, 1, 2, 3});
  EXPECT_EQ(from_text.at(3), arr({text("a"), text("b"), text("c")}));
  Ran none({Value::integer(7), Value::integer(1), Value::integer(2)}, insn::ArraySlice{0, 1, 2, 3});
  EXPECT_TRUE(none.at(3).is_null());
}

TEST(StructInsn, StructFieldReadsOneFieldByPosition) {
  const Value two = arr({Value::integer(-7), text("b")});
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "Numeric(Integer(-7))"},
      {1, "Text(Text { value: \"b\", subtype: Text })"},
      {2, "Null"},
  };
  for (const auto& [field, want] : cases) {
    Ran r({two}, insn::StructField{0, field, 1});
    EXPECT_EQ(r.at(1).debug(), want);
  }
  Ran empty_record({blob({0x01})}, insn::StructField{0, 3, 1});
  EXPECT_TRUE(empty_record.at(1).is_null());
  Ran not_blob({text("x")}, insn::StructField{0, 0, 1});
  EXPECT_TRUE(not_blob.at(1).is_null());

  // A REAL field holding NaN bits reads as NULL.
  std::vector<std::uint8_t> nan = {0x02, 0x07};
  const double q = std::nan("");
  std::uint64_t bits;
  std::memcpy(&bits, &q, sizeof bits);
  for (int i = 7; i >= 0; --i) nan.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  Ran nan_field({blob(nan)}, insn::StructField{0, 0, 1});
  EXPECT_TRUE(nan_field.at(1).is_null());
}

TEST(StructInsn, StructFieldErrorsOnMalformedRecords) {
  const std::vector<std::tuple<std::vector<std::uint8_t>, std::size_t, std::string>> cases = {
      {{}, 0, "Corrupt database: Invalid varint"},
      {{0x05, 0x01}, 0, "Corrupt database: Payload too small for indicated header size"},
      {{0x02, 0x0a}, 0, "Corrupt database: Reserved serial type: 10"},
      {{0x03, 0x0a, 0x01, 0x05}, 1, "Corrupt database: Invalid serial type: 10"},
      {{0x02, 0x02, 0x01}, 0, "Corrupt database: Invalid 2-byte int"},
      {{0x02, 0x07, 0x00}, 0, "Corrupt database: Invalid 8-byte float"},
      {{0x02, 0x11, 0x61}, 0, "Corrupt database: Invalid Text value"},
      {{0x02, 0x10, 0x61}, 0, "Corrupt database: Invalid Blob value"},
      {{0x03, 0x06, 0x01},
       1,
       "Corrupt database: Data section too small for indicated serial type size"},
  };
  for (const auto& [bytes, field, want] : cases) {
    Ran r({blob(bytes)}, insn::StructField{0, field, 1});
    EXPECT_EQ(r.error, want) << "field " << field;
  }
}

TEST(UnionInsn, PackTagAndExtract) {
  Ran pack({Value::integer(7)}, insn::UnionPack{3, 0, 1});
  EXPECT_EQ(pack.at(1), blob({0x03, 0x02, 0x01, 0x07}));

  auto names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"a", "b", "c", "d"});
  Ran tag({blob({0x03, 0x02, 0x01, 0x07})}, insn::UnionTag{0, 1, names});
  EXPECT_EQ(tag.at(1), text("d"));
  for (const Value& v : {blob({0x05, 0x02, 0x01, 0x07}), blob({}), Value::integer(3)}) {
    Ran r({v}, insn::UnionTag{0, 1, names});
    EXPECT_TRUE(r.at(1).is_null()) << v.debug();
  }
  Ran unresolved({blob({0x00})}, insn::UnionTag{0, 1, nullptr});
  EXPECT_TRUE(unresolved.at(1).is_null());

  Ran hit({blob({0x03, 0x02, 0x01, 0x07})}, insn::UnionExtract{0, 3, 1});
  EXPECT_EQ(hit.at(1), Value::integer(7));
  // Another tag, an empty record, a tag without a record, no bytes, NULL.
  const std::vector<std::pair<Value, std::uint8_t>> misses = {
      {blob({0x03, 0x02, 0x01, 0x07}), 2},
      {blob({0x00, 0x01}), 0},
      {blob({0x00}), 0},
      {blob({}), 0},
      {Value::null(), 0},
  };
  for (const auto& [v, tag_wanted] : misses) {
    Ran r({v}, insn::UnionExtract{0, tag_wanted, 1});
    EXPECT_FALSE(r.error) << v.debug();
    EXPECT_TRUE(r.at(1).is_null()) << v.debug();
  }
  Ran broken({blob({0x00, 0x09, 0x01})}, insn::UnionExtract{0, 0, 1});
  EXPECT_EQ(broken.error, "Corrupt database: Payload too small for indicated header size");
}

std::shared_ptr<const schema::BTreeTable> strict_table(const std::string& sql) {
  auto t = schema::BTreeTable::from_sql(sql, 2);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().to_string());
  return std::make_shared<const schema::BTreeTable>(t.value());
}

TEST(TypeCheckInsn, StrictColumnsTakeOnlyTheirClassAfterAffinity) {
  auto t = strict_table(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b integer, c REAL, d TEXT, e BLOB, f ANY, g INT4) "
      "STRICT");
  struct Case {
    std::size_t column;
    Value in;
    std::optional<std::string> error;
    Value stored;
  };
  const std::vector<Case> cases = {
      {1, text("42"), std::nullopt, Value::integer(42)},
      {1, text("abc"), "Runtime error: cannot store TEXT value in integer column t.b (19)", {}},
      {1,
       Value::from_f64(2.5),
       "Runtime error: cannot store REAL value in integer column t.b (19)",
       {}},
      {2, Value::integer(5), std::nullopt, Value::from_f64(5.0)},
      {3, Value::integer(5), std::nullopt, text("5")},
      {4, Value::integer(5), "Runtime error: cannot store INT value in BLOB column t.e (19)", {}},
      {5, text("x"), std::nullopt, text("x")},
      {6, text("x"), std::nullopt, text("x")},
      {0, Value::null(), std::nullopt, Value::null()},
  };
  for (const Case& c : cases) {
    std::vector<Value> row(7);
    row[c.column] = c.in;
    Ran r(row, insn::TypeCheck{0, 7, false, t});
    EXPECT_EQ(r.error, c.error) << c.column << " " << c.in.debug();
    if (!c.error) EXPECT_EQ(r.at(c.column), c.stored) << c.column;
  }
}

TEST(TypeCheckInsn, KeyColumnsAndCountsBoundTheCheck) {
  auto t = strict_table("CREATE TABLE k(name TEXT PRIMARY KEY, n INT) STRICT");
  Ran null_key({Value::null(), Value::integer(1)}, insn::TypeCheck{0, 2, false, t});
  EXPECT_EQ(null_key.error, "Runtime error: NOT NULL constraint failed: k.name (19)");
  Ran only_first({text("a"), text("not a number")}, insn::TypeCheck{0, 1, false, t});
  EXPECT_FALSE(only_first.error);
  auto loose = strict_table("CREATE TABLE l(a INT)");
  Ran refused({Value::integer(1)}, insn::TypeCheck{0, 1, false, loose});
  EXPECT_EQ(refused.error, "Internal error: TypeCheck on a table that is not STRICT");
}

}  // namespace
}  // namespace qorda_core::vdbe
