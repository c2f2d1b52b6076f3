#include "engine/core/types/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/types/compare.h"

namespace qorda_core::types {
namespace {

TEST(ValueDisplay, OwnedAndBorrowedForms) {
  struct Case {
    Value v;
    const char* owned;
    const char* borrowed;
  };
  const std::uint8_t bad[] = {0xFF, 0x41};
  const Case cases[] = {
      {Value::null(), "", "NULL"},
      {Value::integer(-42), "-42", "-42"},
      {Value::from_f64(1.0), "1.0", "1.0"},
      {Value::from_f64(1e16), "1.0e+16", "1e16"},
      {Value::from_f64(0.0001), "0.0001", "0.0001"},
      {Value::from_f64(0.00001), "1.0e-05", "1e-5"},
      {Value::from_f64(9999999999999998.0), "1.0e+16", "9999999999999998.0"},
      {Value::from_f64(std::numeric_limits<double>::infinity()), "Inf", "inf"},
      {Value::text("h\xC3\xA9"), "h\xC3\xA9", "h\xC3\xA9"},
      {Value::blob(Blob(bad, bad + 2)),
       "\xEF\xBF\xBD"
       "A",
       "\xEF\xBF\xBD"
       "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.display(), c.owned);
    EXPECT_EQ(c.v.as_ref().display(), c.borrowed);
  }
}

TEST(ValueDebug, OwnedAndBorrowedForms) {
  EXPECT_EQ(Value::null().debug(), "Null");
  EXPECT_EQ(Value::integer(5).debug(), "Numeric(Integer(5))");
  EXPECT_EQ(Value::from_f64(1.5).debug(), "Numeric(Float(NonNan(1.5)))");
  EXPECT_EQ(Value::text("a\"b\\\n", TextSubtype::Json).debug(),
            "Text(Text { value: \"a\\\"b\\\\\\n\", subtype: Json })");
  EXPECT_EQ(Value::blob({1, 2, 255}).debug(), "Blob([1, 2, 255])");
  EXPECT_EQ(ValueRef::null().debug(), "Null");
  EXPECT_EQ(ValueRef::integer(-3).debug(), "Integer(-3)");
  EXPECT_EQ(ValueRef::from_f64(1e16).debug(), "Float(1e16)");
  EXPECT_EQ(ValueRef::text("x\x01").debug(), "Text { data: \"x\\u{1}\", truncated: false }");
  EXPECT_EQ(Value::blob({}).as_ref().debug(), "Blob { data: [], truncated: false }");
}

TEST(ValueDebug, TruncationLimits) {
  const std::string t256(256, 'a');
  const std::string t257(257, 'a');
  EXPECT_EQ(ValueRef::text(t256).debug(), "Text { data: \"" + t256 + "\", truncated: false }");
  EXPECT_EQ(ValueRef::text(t257).debug(), "Text { data: \"" + t256 + "\", truncated: true }");
  const Blob b33(33, 7);
  const std::string d = ValueRef::blob(b33).debug();
  EXPECT_NE(d.find("truncated: true"), std::string::npos);
  EXPECT_EQ(std::count(d.begin(), d.end(), '7'), 32);
  // A cut inside a multi-byte character still gives text.
  std::string mb(255, 'a');
  mb += "\xC3\xA4";
  EXPECT_EQ(ValueRef::text(mb).debug(),
            "Text { data: \"" + std::string(255, 'a') + "\xEF\xBF\xBD\", truncated: true }");
}

TEST(ValueType, Names) {
  EXPECT_EQ(value_type_name(Value::null().value_type()), "NULL");
  EXPECT_EQ(value_type_name(Value::integer(1).value_type()), "INT");
  EXPECT_EQ(value_type_name(Value::from_f64(1).value_type()), "REAL");
  EXPECT_EQ(value_type_name(Value::text("").value_type()), "TEXT");
  EXPECT_EQ(value_type_name(ValueRef::blob({}).value_type()), "BLOB");
  EXPECT_EQ(value_type_name(ValueType::Error), "ERROR");
}

TEST(ValueOwnership, CopiesKeepSubtypeAndConstantText) {
  static constexpr std::string_view kConst = "built-in";
  const Value c = Value::constant_text(kConst);
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested.
  const Value copy = c;
  ASSERT_TRUE(copy.as_text().is_constant());
  EXPECT_EQ(copy.as_text().constant_data(), kConst.data());

  const Value j = Value::text("{}", TextSubtype::Json);
  const Value back = j.as_ref().to_owned();
  EXPECT_EQ(back.as_text().subtype(), TextSubtype::Json);
  EXPECT_FALSE(back.as_text().is_constant());
  EXPECT_EQ(back, j);
  EXPECT_TRUE(Value::from_f64(std::nan("")).is_null());
}

TEST(ValueConcat, Rules) {
  EXPECT_TRUE(Value::exec_concat(ValueRef::null(), ValueRef::text("a")).is_null());
  EXPECT_TRUE(Value::exec_concat(ValueRef::text("a"), ValueRef::null()).is_null());
  EXPECT_EQ(Value::exec_concat(ValueRef::integer(12), ValueRef::from_f64(3.5)).as_text().value(),
            "123.5");
  EXPECT_EQ(Value::exec_concat(ValueRef::from_f64(1e15), ValueRef::text("x")).as_text().value(),
            "1.0e+15x");
  const Blob a{1, 2}, b{3};
  EXPECT_EQ(Value::exec_concat(ValueRef::blob(a), ValueRef::blob(b)), Value::blob({1, 2, 3}));
  const Blob bad{0xFF};
  EXPECT_EQ(Value::exec_concat(ValueRef::blob(bad), ValueRef::text("A")).as_text().value(),
            "\xEF\xBF\xBD"
            "A");
}

TEST(NumericViews, FromValues) {
  using numeric::extract_int_value;
  using numeric::NullableInteger;
  EXPECT_EQ(Numeric::from_value(ValueRef::null()), std::nullopt);
  EXPECT_EQ(Numeric::from_value(ValueRef::text("abc")), Numeric::integer(0));
  EXPECT_EQ(Numeric::from_value(ValueRef::text(" 12abc")), Numeric::integer(12));
  EXPECT_EQ(Numeric::from_value(ValueRef::text("1.5x")), Numeric::from_f64(1.5));
  EXPECT_EQ(Numeric::from_value(ValueRef::text("9223372036854775807")),
            Numeric::integer(INT64_MAX));
  EXPECT_EQ(Numeric::from_value(ValueRef::text("9223372036854775808")),
            Numeric::from_f64(9223372036854775808.0));
  EXPECT_EQ(Numeric::from_value(ValueRef::text("-9223372036854775808")),
            Numeric::integer(INT64_MIN));
  const Blob b{'3', '.', '5'};
  EXPECT_EQ(Numeric::from_value(ValueRef::blob(b)), Numeric::from_f64(3.5));

  EXPECT_EQ(NullableInteger::from_value(ValueRef::null()), NullableInteger{});
  EXPECT_EQ(extract_int_value(ValueRef::null()), 0);
  EXPECT_EQ(extract_int_value(ValueRef::from_f64(1e300)), INT64_MAX);
  EXPECT_EQ(extract_int_value(ValueRef::from_f64(-3.9)), -3);
  EXPECT_EQ(extract_int_value(ValueRef::text(std::string(20, '9'))), INT64_MAX);
  EXPECT_EQ(extract_int_value(ValueRef::text("-" + std::string(20, '9'))), INT64_MIN);
  const Blob twelve{'1', '2'};
  EXPECT_EQ(extract_int_value(ValueRef::blob(twelve)), 12);
}

}  // namespace
}  // namespace qorda_core::types
