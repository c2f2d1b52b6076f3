#include "engine/core/numeric/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/core/numeric/float_text.h"

namespace qorda_core::numeric {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct F64Case {
  const char* text;
  bool present;
  double value;
  NumericTextForm form;
};

TEST(StrToF64, ReadsPrefixesAndForms) {
  using F = NumericTextForm;
  const F64Case cases[] = {
      {"  12  ", true, 12.0, F::Integer},
      {"12abc", true, 12.0, F::IntegerPrefix},
      {"abc", false, 0, F::Integer},
      {"", false, 0, F::Integer},
      {"+", false, 0, F::Integer},
      {"-", false, 0, F::Integer},
      {".", false, 0, F::Integer},
      {"e5", false, 0, F::Integer},
      {"Inf", false, 0, F::Integer},
      {"NaN", false, 0, F::Integer},
      {"1.", true, 1.0, F::Real},
      {".5", true, 0.5, F::Real},
      {"-.5", true, -0.5, F::Real},
      {"1e", true, 1.0, F::IntegerPrefix},
      {"1e+", true, 1.0, F::IntegerPrefix},
      {"1e5", true, 100000.0, F::Real},
      {"1.5e", true, 1.5, F::RealPrefix},
      {"1.5e3xyz", true, 1500.0, F::RealPrefix},
      {"0x10", true, 0.0, F::IntegerPrefix},
      {"1e400", true, kInf, F::Real},
      {"-1e400", true, -kInf, F::Real},
      {"1e-400", true, 0.0, F::Real},
      {"1e99999", true, kInf, F::Real},
      {"123456789012345678901234567890", true, 1.2345678901234568e29, F::Integer},
      {"\t\n\v\f\r7\r\f\v\n\t", true, 7.0, F::Integer},
      {"7\xC2\xA0", true, 7.0, F::IntegerPrefix},
      {"0.1", true, 0.1, F::Real},
      {"2.2250738585072014e-308", true, 2.2250738585072014e-308, F::Real},
      {"4.9e-324", true, 4.9e-324, F::Real},
      {"1.7976931348623157e308", true, 1.7976931348623157e308, F::Real},
      {"9007199254740993", true, 9007199254740992.0, F::Integer},
      {"-0", true, -0.0, F::Integer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = str_to_f64(c.text);
    ASSERT_EQ(r.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(std::signbit(r->value), std::signbit(c.value));
    EXPECT_EQ(r->form, c.form);
  }
}

TEST(StrToF64, DoubleDoubleScalingBitExact) {
  // Expected bits from an independent model of the reader. The decimal
  // scaling keeps about 106 bits, so a result may lie an ulp or two from the
  // nearest double (1e-300 reads one ulp low): the reader is bit-exact to its
  // algorithm, not correctly rounded.
  struct Case {
    const char* text;
    std::uint64_t bits;
  };
  const Case cases[] = {
      {"1e-300", 0x01a56e1fc2f8f358ULL},                          // 9.999999999999999e-301
      {"-1.1831722723762523e-237", 0x8ebed168e7eb032fULL},        // -1.1831722723762526e-237
      {"0.1", 0x3fb999999999999aULL},                             // 0.1
      {"3.141592653589793", 0x400921fb54442d18ULL},               // 3.141592653589793
      {"123456789012345678901234567890", 0x45f8ee90ff6c373eULL},  // 1.2345678901234568e+29
      {"1.7976931348623157e308", 0x7fefffffffffffffULL},          // 1.7976931348623157e+308
      {"2.2250738585072014e-308", 0x0010000000000000ULL},         // 2.2250738585072014e-308
      {"4.9e-324", 0x0000000000000001ULL},                        // 5e-324
      {"1e-323", 0x0000000000000002ULL},                          // 1e-323
      {"2.5e-310", 0x00002e055c9a3f6cULL},                        // 2.5e-310
      {"18446744073709551616", 0x43f0000000000000ULL},            // 1.8446744073709552e+19
      {"1.23456789e-50", 0x359279eca9ca7641ULL},                  // 1.23456789e-50
      {"8.98846567431158e307", 0x7fe0000000000000ULL},            // 8.98846567431158e+307
      {"0.000001", 0x3eb0c6f7a0b5ed8dULL},                        // 1e-06
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = str_to_f64(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->value), c.bits);
  }
}

TEST(StrToI64Checked, ReadsIntegerPrefixWithOverflow) {
  struct Case {
    const char* text;
    CheckedI64 want;
  };
  const Case cases[] = {
      {"", {0, false, false}},
      {"   ", {0, false, false}},
      {"abc", {0, false, false}},
      {"-", {0, false, false}},
      {"+7x", {7, false, false}},
      {" -42 ", {-42, false, false}},
      {"0000123", {123, false, false}},
      {"12.9", {12, false, false}},
      {"9223372036854775807", {INT64_MAX, false, false}},
      {"-9223372036854775808", {INT64_MIN, false, false}},
      {"9223372036854775808", {0, true, false}},
      {"-9223372036854775809", {0, true, true}},
      {"99999999999999999999", {0, true, false}},
      {"\v5\v", {5, false, false}},
      {"\xC2\xA0"
       "5",
       {0, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str_to_i64_checked(c.text), c.want);
  }
  EXPECT_EQ(str_to_i64_checked("99999999999999999999").saturated(), INT64_MAX);
  EXPECT_EQ(str_to_i64_checked("-99999999999999999999").saturated(), INT64_MIN);
}

TEST(NumericArithmetic, OverflowFallsBackToRealAndNaNIsNull) {
  const auto I = Numeric::integer;
  auto R = [](double d) { return *Numeric::from_f64(d); };
  EXPECT_EQ(I(INT64_MAX).checked_add(I(1)), R(9223372036854775808.0));
  EXPECT_EQ(I(INT64_MIN).checked_sub(I(1)), R(-9223372036854775808.0));
  EXPECT_EQ(I(INT64_MAX).checked_mul(I(2)), R(18446744073709551614.0));
  EXPECT_EQ(I(2).checked_add(I(3)), I(5));
  EXPECT_EQ(I(2).checked_add(R(0.5)), R(2.5));
  EXPECT_EQ(I(1).checked_div(I(0)), std::nullopt);
  EXPECT_EQ(R(1.0).checked_div(I(0)), std::nullopt);
  EXPECT_EQ(I(1).checked_div(R(-0.0)), std::nullopt);
  EXPECT_EQ(I(INT64_MIN).checked_div(I(-1)), R(9223372036854775808.0));
  EXPECT_EQ(I(7).checked_div(I(-2)), I(-3));
  EXPECT_EQ(I(-7).checked_div(I(2)), I(-3));
  EXPECT_EQ(R(kInf).checked_sub(R(kInf)), std::nullopt);
  EXPECT_EQ(R(kInf).checked_mul(I(0)), std::nullopt);
  EXPECT_EQ(R(kInf).checked_add(I(1)), R(kInf));
}

TEST(NumericDebug, Forms) {
  EXPECT_EQ(Numeric::integer(-5).debug(), "Integer(-5)");
  EXPECT_EQ(Numeric::from_f64(1.5)->debug(), "Float(NonNan(1.5))");
  EXPECT_EQ(Numeric::from_f64(1.0)->debug(), "Float(NonNan(1.0))");
}

TEST(SaturatingConversion, Edges) {
  EXPECT_EQ(f64_to_i64_saturating(1e300), INT64_MAX);
  EXPECT_EQ(f64_to_i64_saturating(-1e300), INT64_MIN);
  EXPECT_EQ(f64_to_i64_saturating(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(f64_to_i64_saturating(9223372036854774784.0), 9223372036854774784LL);
  EXPECT_EQ(f64_to_i64_saturating(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(f64_to_i64_saturating(std::nan("")), 0);
  EXPECT_EQ(f64_to_i64_saturating(-3.99), -3);
  EXPECT_EQ(f64_to_i64_saturating(kInf), INT64_MAX);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc", true},
      {"\xFF"
       "A",
       R + "A", false},
      {"\xC3\xA4", "\xC3\xA4", true},
      {"\xC3", R, false},
      {"\xE2\x82", R, false},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       R + "A", false},
      {"\xED\xA0\x80", R + R + R, false},  // a surrogate is not UTF-8
      {"\xC0\xAF", R + R, false},          // overlong
      {"\xF4\x90\x80\x80", R + R + R + R, false},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

}  // namespace
}  // namespace qorda_core::numeric
