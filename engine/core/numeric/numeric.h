// Numbers of SQL values: the Numeric type with overflow-safe arithmetic, the
// integer views, and the two text readers everything numeric stands on.
// str_to_f64 reads the longest numeric prefix as a double (the one reader of
// reals from text); str_to_i64_checked reads an integer prefix with overflow
// detection. Both are pure and thread-safe. The conversions from a SQL value
// (from_value, extract_int_value) are declared here and defined with the value
// types in engine/core/types, which this library sits below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorda_core::types {
class Value;
class ValueRef;
}  // namespace qorda_core::types

namespace qorda_core::numeric {

// A double that is never NaN (infinities are allowed).
class NonNan {
 public:
  // nullopt for a NaN.
  static std::optional<NonNan> make(double v) {
    if (v != v) return std::nullopt;
    return NonNan(v);
  }
  double get() const { return v_; }
  bool operator==(const NonNan&) const = default;

 private:
  explicit NonNan(double v) : v_(v) {}
  double v_;
};

// An integer or a non-NaN real. An absent std::optional<Numeric> is SQL NULL.
class Numeric {
 public:
  enum class Kind : std::uint8_t { Integer, Float };

  static Numeric integer(std::int64_t v) { return Numeric(v); }
  static Numeric real(NonNan v) { return Numeric(v.get()); }
  // nullopt for a NaN.
  static std::optional<Numeric> from_f64(double v) {
    if (v != v) return std::nullopt;
    return Numeric(v);
  }

  // Text and blobs count as the number their text reads as; NULL is absent.
  static std::optional<Numeric> from_value(const types::ValueRef& v);
  static std::optional<Numeric> from_value(const types::Value& v);

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_float() const { return kind_ == Kind::Float; }
  // The integer of an Integer (undefined for a Float: check kind first).
  std::int64_t as_integer() const { return i_; }
  // The double of a Float (undefined for an Integer).
  double as_float() const { return f_; }
  // The value as a double, the integer rounded to nearest.
  double to_f64() const { return kind_ == Kind::Integer ? static_cast<double>(i_) : f_; }

  // Integer overflow falls back to the real operation; a NaN result is NULL.
  std::optional<Numeric> checked_add(Numeric rhs) const;
  std::optional<Numeric> checked_sub(Numeric rhs) const;
  std::optional<Numeric> checked_mul(Numeric rhs) const;
  // Division by zero is NULL; INT64_MIN / -1 is the real 2^63.
  std::optional<Numeric> checked_div(Numeric rhs) const;

  // "Integer(5)" or "Float(NonNan(1.5))".
  std::string debug() const;

  // Same kind and same bits (an exact identity, not the SQL order).
  bool operator==(const Numeric& o) const {
    return kind_ == o.kind_ && (kind_ == Kind::Integer ? i_ == o.i_ : f_ == o.f_);
  }

 private:
  explicit Numeric(std::int64_t v) : kind_(Kind::Integer), i_(v) {}
  explicit Numeric(double v) : kind_(Kind::Float), f_(v) {}
  Kind kind_;
  union {
    std::int64_t i_;
    double f_;
  };
};

// NULL or a 64-bit integer: the integer view of a value for bit operations
// and remainders.
struct NullableInteger {
  std::optional<std::int64_t> value;

  static NullableInteger from_value(const types::ValueRef& v);
  static NullableInteger from_value(const types::Value& v);
  bool is_null() const { return !value.has_value(); }
  bool operator==(const NullableInteger&) const = default;
};

// The integer view of a value: NULL is 0, reals truncate with saturation,
// text reads its integer prefix with saturation.
std::int64_t extract_int_value(const types::ValueRef& v);
std::int64_t extract_int_value(const types::Value& v);

// What str_to_f64 saw.
enum class NumericTextForm : std::uint8_t { Real, Integer, RealPrefix, IntegerPrefix };

struct StrToF64 {
  double value;  // never NaN
  NumericTextForm form;
};

// The longest numeric prefix of the text, after trimming white space
// (U+0009..U+000D, U+0020), as a correctly scaled double. Absent when no digit
// stands where the number must start.
std::optional<StrToF64> str_to_f64(std::string_view text);

// The result of str_to_i64_checked: an integer, or an overflow with its sign.
struct CheckedI64 {
  std::int64_t value = 0;
  bool overflow = false;
  bool negative = false;  // meaningful for an overflow

  // The value, or the 64-bit limit on the side of the overflow.
  std::int64_t saturated() const {
    if (!overflow) return value;
    return negative ? INT64_MIN : INT64_MAX;
  }
  bool operator==(const CheckedI64&) const = default;
};

// The optionally signed integer prefix of the trimmed text; 0 when there is
// none. Never fails.
CheckedI64 str_to_i64_checked(std::string_view text);

// Converts toward zero with saturation at the 64-bit limits; NaN gives 0.
// (2^63 and above saturate high, -2^63 and below saturate low.)
std::int64_t f64_to_i64_saturating(double d);

// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

}  // namespace qorda_core::numeric
