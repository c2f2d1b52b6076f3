#include <gtest/gtest.h>

#include "engine/core/numeric/decimal/decimal.h"
#include "engine/core/types/value.h"

namespace qorda_core::types {
namespace {

using numeric::decimal::bigdecimal_to_blob;
using numeric::decimal::format_numeric;
using numeric::decimal::value_to_bigdecimal;

TEST(ValueToDecimal, EveryKind) {
  EXPECT_EQ(value_to_bigdecimal(Value::null()).error().to_string(),
            "Runtime error: cannot convert to numeric: \"\"");
  auto min = value_to_bigdecimal(Value::integer(INT64_MIN));
  EXPECT_EQ(min->mantissa_string(), "-9223372036854775808");
  EXPECT_EQ(min->scale(), 0);
  EXPECT_EQ(format_numeric(*value_to_bigdecimal(Value::from_f64(0.1))), "0.1");
  EXPECT_EQ(format_numeric(*value_to_bigdecimal(Value::from_f64(1e20))), "100000000000000000000");
  EXPECT_EQ(value_to_bigdecimal(Value::from_f64(1.0 / 0.0)).error().message(),
            "invalid numeric value: Inf");
  EXPECT_EQ(format_numeric(*value_to_bigdecimal(Value::text("-12.50"))), "-12.50");
  EXPECT_EQ(value_to_bigdecimal(Value::text(" 1")).error().message(),
            "invalid numeric value: \" 1\"");
  const auto stored = value_to_bigdecimal(Value::text("3.25"));
  EXPECT_EQ(*value_to_bigdecimal(Value::blob(bigdecimal_to_blob(*stored))), *stored);
  EXPECT_EQ(value_to_bigdecimal(Value::blob({1, 2})).error().message(),
            "invalid numeric blob: too short");
}

}  // namespace
}  // namespace qorda_core::types
