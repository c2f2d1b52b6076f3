#include "engine/core/numeric/decimal/decimal.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace qorda_core::numeric::decimal {
namespace {

DecimalNumber D(std::string_view text) {
  auto d = parse_decimal(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : DecimalNumber();
}

void expect_constraint(const VarloError& e, std::string_view message) {
  EXPECT_EQ(e.kind(), VarloError::Kind::Constraint);
  EXPECT_EQ(e.message(), message);
  EXPECT_EQ(e.to_string(), "Runtime error: " + std::string(message));
}

TEST(DecimalText, Grammar) {
  struct Case {
    const char* text;
    const char* mantissa;  // nullptr: refused
    std::int64_t scale;
  };
  const Case cases[] = {
      {"-12.50", "-1250", 2},
      {"1.5e2", "15", -1},
      {"1_000", "1000", 0},
      {"5.", "5", 0},
      {"+.5", "5", 1},
      {"0", "0", 0},
      {"-0.00", "0", 2},
      {"1_.5_", "15", 1},
      {"1.2E-3", "12", 4},
      {"007", "7", 0},
      {"", nullptr, 0},
      {" 1", nullptr, 0},
      {"1 ", nullptr, 0},
      {"1e", nullptr, 0},
      {".", nullptr, 0},
      {"_1", nullptr, 0},
      {"0x1", nullptr, 0},
      {"1e1_0", nullptr, 0},
      {"+-1", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {".e1", nullptr, 0},
      {"1e99999999999999999999", nullptr, 0},
      {"1e-1000001", nullptr, 0},
      {"1e1000000", "1", -1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_decimal(c.text);
    if (!c.mantissa) {
      ASSERT_FALSE(r.ok());
      expect_constraint(r.error(), "invalid numeric value: \"" + std::string(c.text) + "\"");
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->mantissa_string(), c.mantissa);
    EXPECT_EQ(r->scale(), c.scale);
  }
  EXPECT_FALSE(D("-0").negative());
}

TEST(DecimalBlob, LayoutAndRoundTrip) {
  EXPECT_EQ(ombry::hex::encode(bigdecimal_to_blob(D("-1.5"))),
            "0101"
            "0100000000000000"
            "01000000"
            "0f000000");
  EXPECT_EQ(ombry::hex::encode(bigdecimal_to_blob(D("0"))),
            "0100"
            "0000000000000000"
            "00000000");
  for (const char* t : {"0", "-1.5", "123456789012345678901234567890.123", "4294967296",
                        "-18446744073709551616", "1e-1000000", "7e1000000"}) {
    const DecimalNumber d = D(t);
    auto back = blob_to_bigdecimal(bigdecimal_to_blob(d));
    ASSERT_TRUE(back.ok()) << t;
    EXPECT_EQ(*back, d) << t;
  }
}

TEST(DecimalBlob, ReaderChecksInOrder) {
  struct Case {
    std::string hex;
    const char* message;
  };
  const Case cases[] = {
      {"01000000000000000000000000", "invalid numeric blob: too short"},
      {"0200"
       "0000000000000000"
       "00000000",
       "unsupported numeric blob version: 2"},
      {"0100"
       "41420f0000000000"
       "00000000",
       "invalid numeric blob: scale 1000001 out of range"},
      {"0100"
       "0000000000000000"
       "01000100",
       "invalid numeric blob: limb count 65537 exceeds maximum 65536"},
      {"0100"
       "0000000000000000"
       "01000000",
       "invalid numeric blob: expected 18 bytes, got 14"},
      {"0100"
       "0000000000000000"
       "00000000"
       "00",
       "invalid numeric blob: expected 14 bytes, got 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = blob_to_bigdecimal(*ombry::hex::decode(c.hex));
    ASSERT_FALSE(r.ok());
    expect_constraint(r.error(), c.message);
  }
  // -1000000 is accepted; a zero magnitude has no sign; any odd sign byte is negative;
  // zero top limbs are dropped.
  EXPECT_EQ(blob_to_bigdecimal(*ombry::hex::decode("0100"
                                                   "c0bdf0ffffffffff"
                                                   "00000000"))
                ->scale(),
            -1000000);
  auto zero =
      blob_to_bigdecimal(*ombry::hex::decode("0101"
                                             "0000000000000000"
                                             "01000000"
                                             "00000000"));
  EXPECT_TRUE(zero->is_zero());
  EXPECT_FALSE(zero->negative());
  auto neg =
      blob_to_bigdecimal(*ombry::hex::decode("0103"
                                             "0000000000000000"
                                             "02000000"
                                             "0500000000000000"));
  EXPECT_TRUE(neg->negative());
  EXPECT_EQ(neg->limbs().size(), 1u);
  EXPECT_EQ(neg->mantissa_string(), "-5");
}

TEST(DecimalPrecisionScale, RescaleTruncatesAndChecks) {
  auto r = validate_precision_scale(D("123.456"), 5, 2);
  EXPECT_EQ(format_numeric(*r), "123.45");
  expect_constraint(validate_precision_scale(D("123.456"), 4, 2).error(),
                    "numeric value out of range: precision 4, scale 2");
  expect_constraint(validate_precision_scale(D("1"), 0, 7).error(),
                    "numeric precision must be positive, got 0");
  expect_constraint(validate_precision_scale(D("1"), 3, -1).error(),
                    "numeric scale must be non-negative, got -1");
  expect_constraint(validate_precision_scale(D("1"), 3, 4).error(),
                    "numeric scale (4) must not exceed precision (3)");
  EXPECT_EQ(format_numeric(*validate_precision_scale(D("1.239"), 5, 2)), "1.23");
  EXPECT_EQ(format_numeric(*validate_precision_scale(D("-1.239"), 5, 2)), "-1.23");
  EXPECT_EQ(format_numeric(*validate_precision_scale(D("0.004"), 5, 2)), "0.00");
  EXPECT_EQ(format_numeric(*validate_precision_scale(D("0"), 5, 3)), "0.000");
  EXPECT_EQ(format_numeric(*validate_precision_scale(D("12e3"), 7, 2)), "12000.00");
  expect_constraint(validate_precision_scale(D("12e3"), 6, 2).error(),
                    "numeric value out of range: precision 6, scale 2");
  // 99.999 at p = 3: 100 needs 3 digits only after truncation to q = 0.
  EXPECT_EQ(format_numeric(*validate_precision_scale(D("999.999"), 3, 0)), "999");
}

TEST(DecimalPrecisionScale, HugeRescalesAreRefusedWithoutMaterialising) {
  // A scale of 10^18 would need 10^18 digits: refused from the digit count.
  const std::int64_t big = 1000000000000000000;
  expect_constraint(validate_precision_scale(D("1"), big, big).error(),
                    "numeric value out of range: precision " + std::to_string(big) + ", scale " +
                        std::to_string(big));
  expect_constraint(validate_precision_scale(D("0"), big, big).error(),
                    "numeric value out of range: precision " + std::to_string(big) + ", scale " +
                        std::to_string(big));
  // Far truncation gives zero without dividing by a huge power.
  EXPECT_TRUE(validate_precision_scale(D("5e-1000000"), 3, 0)->is_zero());
  // Scaling up to the limit of what a blob can hold still works.
  EXPECT_EQ(validate_precision_scale(D("1e-1000000"), 1000001, 1000000)->scale(), 1000000);
}

TEST(DecimalFormat, PlainNotation) {
  struct Case {
    const char* text;
    const char* out;
  };
  const Case cases[] = {
      {"-123", "-123"},   {"12e2", "1200"},   {"1.50", "1.50"}, {"0.000", "0.000"},
      {"-0.05", "-0.05"}, {"123.4", "123.4"}, {"0.5", "0.5"},   {"-7.000", "-7.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_numeric(D(c.text)), c.out) << c.text;
}

TEST(DecimalFromReal, ShortestTextWithoutExponent) {
  EXPECT_EQ(decimal_from_f64(0.1)->mantissa_string(), "1");
  EXPECT_EQ(decimal_from_f64(0.1)->scale(), 1);
  auto big = decimal_from_f64(1e20);
  EXPECT_EQ(big->mantissa_string(), "100000000000000000000");
  EXPECT_EQ(big->scale(), 0);
  EXPECT_EQ(format_numeric(*decimal_from_f64(-2.5e-3)), "-0.0025");
  EXPECT_EQ(decimal_from_f64(5e-324)->scale(), 324);
  EXPECT_TRUE(decimal_from_f64(-0.0)->is_zero());
  EXPECT_FALSE(decimal_from_f64(1.0 / 0.0).ok());
}

TEST(DecimalArithmetic, ExactSumsProductsAndOrder) {
  EXPECT_EQ(format_numeric(*add(D("0.1"), D("0.2"))), "0.3");
  EXPECT_EQ(format_numeric(*sub(D("1"), D("0.001"))), "0.999");
  EXPECT_EQ(format_numeric(*mul(D("1.5"), D("-1.5"))), "-2.25");
  EXPECT_EQ(compare(D("1.50"), D("1.5")), std::strong_ordering::equal);
  EXPECT_EQ(compare(D("-2"), D("1e-1000000")), std::strong_ordering::less);
  EXPECT_EQ(compare(D("1e1000000"), D("9.99e999999")), std::strong_ordering::greater);
  EXPECT_EQ(compare(D("-1e1000000"), D("-9.99e999999")), std::strong_ordering::less);
  EXPECT_EQ(compare(D("0"), D("-0.0")), std::strong_ordering::equal);
  // A result the stored form cannot hold is refused.
  EXPECT_FALSE(add(D("1e1000000"), D("1e-1000000")).ok());
  EXPECT_FALSE(mul(D("1e-999999"), D("1e-2")).ok());
  EXPECT_EQ(mul(D("1e-999999"), D("1e-1"))->scale(), 1000000);
}

}  // namespace
}  // namespace qorda_core::numeric::decimal
