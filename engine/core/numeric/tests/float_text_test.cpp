#include "engine/core/numeric/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/numeric/numeric.h"

namespace qorda_core::numeric {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FormatFloat, FifteenDigitsAlwaysShownAsReal) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "1.0e-05"},
      {1e14, "100000000000000.0"},
      {1e15, "1.0e+15"},
      {1.5e300, "1.5e+300"},
      {1e-100, "1.0e-100"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {1.2345678901234568e17, "1.23456789012346e+17"},
      {9.999999999999999, "10.0"},
      {-0.0, "0.0"},
      {0.0, "0.0"},
      {kInf, "Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), ""},
      {1.7976931348623157e308, "1.79769313486232e+308"},
      {4.9e-324, "4.94065645841247e-324"},
      {0.5, "0.5"},
      {12345.678, "12345.678"},
      {9.223372036854775807e18, "9.22337203685478e+18"},
      // Far exponents: digits of the double-double scaling, which may differ
      // from the exact expansion in the 17th digit (6.04086579425300480...e298).
      {6.040865794253005e298, "6.04086579425301e+298"},
      {-5.416140240094815e250, "-5.41614024009482e+250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_float(c.x), c.text);
  }
}

TEST(FormatFloat, ScientificAtPrecision) {
  EXPECT_EQ(format_float_scientific(1.5, 19), "1.5e-00");
  EXPECT_EQ(format_float_scientific(0.1, 19), "1.000000000000000055e-01");
  EXPECT_EQ(format_float_scientific(123.0, 15), "1.23e+02");
  EXPECT_EQ(format_float_scientific(-kInf, 15), "-Inf");
}

TEST(FormatFloat, DecomposeRoundsHalfUpOnDigits) {
  auto d = std::get<FloatDecomposition>(decompose_float(0.125, 2));
  EXPECT_EQ(d.digits, "13");
  EXPECT_EQ(d.exponent, -1);
  d = std::get<FloatDecomposition>(decompose_float(-999.5, 3));
  EXPECT_EQ(d.digits, "1");
  EXPECT_EQ(d.exponent, 3);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(std::get<std::string>(decompose_float(-0.0, 15)), "0.0");
}

TEST(FormatFloat, FifteenDigitTextReadsBackWhenFifteenDigitsSuffice) {
  const double xs[] = {0.1, 0.2, 0.3, 1.5e-7, 3.14159265358979, 6.02214076e23, 1e-200, 2.5e-5};
  for (double x : xs) {
    const auto r = str_to_f64(format_float(x));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, x) << format_float(x);
  }
}

TEST(FormatFloatShortest, PlainBetweenTenToMinusFourAndTenToSixteen) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {1e16, "1e16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {-2.25e300, "-2.25e300"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {9999999999999998.0, "9999999999999998.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_float_shortest(c.x), c.text);
  }
}

}  // namespace
}  // namespace qorda_core::numeric
