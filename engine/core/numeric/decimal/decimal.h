// Exact decimal numbers (SQL NUMERIC/DECIMAL with precision and scale) and
// their stored form, the numeric blob:
//
//   offset 0  u8   version, always 1
//   offset 1  u8   sign, 1 when negative (zero is written as 0)
//   offset 2  i64  scale s, little-endian
//   offset 10 u32  limb count n, little-endian
//   offset 14 4n   magnitude in base 2^32, least significant limb first
//
// A DecimalNumber is m x 10^-s with m a signed arbitrary-precision integer.
// Every failure is VarloError::Constraint with a fixed message; nothing is
// partially produced. Work is bounded: scales stay within +-1000000 and no
// operation materialises more digits than a numeric blob can hold.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"

namespace qorda_core::types {
class Value;
}

namespace qorda_core::numeric::decimal {

inline constexpr std::int64_t kMaxScale = 1000000;
inline constexpr std::uint32_t kMaxLimbs = 65536;

class DecimalNumber {
 public:
  DecimalNumber() = default;  // zero, scale 0

  static DecimalNumber from_i64(std::int64_t v, std::int64_t scale = 0);
  // Drops most significant zero limbs; a zero magnitude has no sign.
  static DecimalNumber from_limbs(bool negative, std::vector<std::uint32_t> limbs,
                                  std::int64_t scale);

  bool negative() const { return negative_; }
  bool is_zero() const { return limbs_.empty(); }
  std::int64_t scale() const { return scale_; }
  // Magnitude, least significant limb first, without a zero top limb.
  std::span<const std::uint32_t> limbs() const { return limbs_; }
  // The mantissa in decimal with its sign ("-1250").
  std::string mantissa_string() const;

  // Same mantissa and scale (1.50 and 1.5 differ).
  bool operator==(const DecimalNumber&) const = default;

 private:
  bool negative_ = false;
  std::vector<std::uint32_t> limbs_;
  std::int64_t scale_ = 0;
};

std::vector<std::uint8_t> bigdecimal_to_blob(const DecimalNumber& d);
VResult<DecimalNumber> blob_to_bigdecimal(std::span<const std::uint8_t> blob);

// NULL fails; integers are exact with scale 0; reals through their shortest
// round-trip text; text by the decimal grammar; blobs as numeric blobs.
// (Defined with the value types in engine/core/types.)
VResult<DecimalNumber> value_to_bigdecimal(const types::Value& v);

// "[+-]digits[.digits][e[+-]digits]" with '_' allowed among the digits after
// the first; nothing before or after. Scales beyond +-1000000 are refused.
VResult<DecimalNumber> parse_decimal(std::string_view text);
// The shortest decimal text that reads back as the real, without exponent.
VResult<DecimalNumber> decimal_from_f64(double d);

// Rescales to q (truncating toward zero) and checks that at most p digits
// remain.
VResult<DecimalNumber> validate_precision_scale(const DecimalNumber& d, std::int64_t p,
                                                std::int64_t q);

// Plain notation, exactly s fraction digits for s > 0.
std::string format_numeric(const DecimalNumber& d);

// Exact sum, difference and product; the sum takes the larger scale, the
// product the sum of the scales.
VResult<DecimalNumber> add(const DecimalNumber& a, const DecimalNumber& b);
VResult<DecimalNumber> sub(const DecimalNumber& a, const DecimalNumber& b);
VResult<DecimalNumber> mul(const DecimalNumber& a, const DecimalNumber& b);
// The numeric order (1.50 and 1.5 are equal).
std::strong_ordering compare(const DecimalNumber& a, const DecimalNumber& b);

}  // namespace qorda_core::numeric::decimal
