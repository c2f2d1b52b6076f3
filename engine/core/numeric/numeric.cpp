#include "engine/core/numeric/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/numeric/double_double.h"
#include "engine/core/numeric/float_text.h"

namespace qorda_core::numeric {

namespace {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool numeric_is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

std::optional<Numeric> real_result(double v) { return Numeric::from_f64(v); }

}  // namespace

std::optional<StrToF64> str_to_f64(std::string_view text) {
  const std::string_view t = trim(text);
  std::size_t i = 0;
  double sign = 1.0;
  std::uint64_t w = 0;
  std::int64_t n = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') sign = -1.0;
    ++i;
  }

  bool saw_digit = false;
  bool dropping = false;
  for (; i < t.size() && numeric_is_digit(t[i]); ++i) {
    saw_digit = true;
    const auto d = static_cast<std::uint64_t>(t[i] - '0');
    if (!dropping && w <= (UINT64_MAX - d) / 10) {
      w = w * 10 + d;
    } else {
      // The significand is full: the digit only scales the value.
      dropping = true;
      ++n;
    }
  }
  bool real_shaped = false;
  if (i < t.size() && t[i] == '.') {
    const bool digit_before = saw_digit;
    ++i;
    bool digit_after = false;
    for (; i < t.size() && numeric_is_digit(t[i]); ++i) {
      digit_after = true;
      if (w < 1844674407370955160ULL) {
        w = w * 10 + static_cast<std::uint64_t>(t[i] - '0');
        --n;
      }
    }
    saw_digit = saw_digit || digit_after;
    real_shaped = digit_before || digit_after;
  }
  if (!saw_digit) return std::nullopt;

  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    bool negative_exp = false;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) {
      negative_exp = t[j] == '-';
      ++j;
    }
    if (j < t.size() && numeric_is_digit(t[j])) {
      std::int64_t e = 0;
      for (; j < t.size() && numeric_is_digit(t[j]); ++j) {
        if (e < 1000) e = e * 10 + (t[j] - '0');
        if (e > 1000) e = 1000;
      }
      n += negative_exp ? -e : e;
      real_shaped = true;
      i = j;
    }
  }

  const bool complete = i == t.size();
  NumericTextForm form;
  if (real_shaped) {
    form = complete ? NumericTextForm::Real : NumericTextForm::RealPrefix;
  } else {
    form = complete ? NumericTextForm::Integer : NumericTextForm::IntegerPrefix;
  }

  if (n > 0) {
    while (n > 0 && w < 1844674407370954956ULL) {
      w *= 10;
      --n;
    }
  } else if (n < 0) {
    while (n < 0 && w % 10 == 0) {
      w /= 10;
      ++n;
    }
  }

  DoubleDouble dd = DoubleDouble::from_u64(w);
  // Beyond +-20000 every result is already infinite or zero.
  dd.scale_pow10(static_cast<int>(std::clamp<std::int64_t>(n, -20000, 20000)));
  double r = (dd.hi + dd.lo) * sign;
  if (std::isnan(r)) r = sign * std::numeric_limits<double>::infinity();
  return StrToF64{r, form};
}

CheckedI64 str_to_i64_checked(std::string_view text) {
  const std::string_view t = trim(text);
  CheckedI64 r;
  if (t.empty()) return r;
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  } else if (!numeric_is_digit(t[0])) {
    return r;
  }
  // Accumulate the magnitude; 2^63 is allowed only for a negative number.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t mag = 0;
  bool over = false;
  for (; i < t.size() && numeric_is_digit(t[i]); ++i) {
    const auto d = static_cast<std::uint64_t>(t[i] - '0');
    if (over) continue;
    if (mag > (limit - d) / 10) {
      over = true;
    } else {
      mag = mag * 10 + d;
    }
  }
  if (over) {
    r.overflow = true;
    r.negative = negative;
    return r;
  }
  r.value = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return r;
}

std::int64_t f64_to_i64_saturating(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

std::optional<Numeric> Numeric::checked_add(Numeric rhs) const {
  if (is_integer() && rhs.is_integer()) {
    std::int64_t r;
    if (!__builtin_add_overflow(i_, rhs.i_, &r)) return Numeric::integer(r);
  }
  return real_result(to_f64() + rhs.to_f64());
}

std::optional<Numeric> Numeric::checked_sub(Numeric rhs) const {
  if (is_integer() && rhs.is_integer()) {
    std::int64_t r;
    if (!__builtin_sub_overflow(i_, rhs.i_, &r)) return Numeric::integer(r);
  }
  return real_result(to_f64() - rhs.to_f64());
}

std::optional<Numeric> Numeric::checked_mul(Numeric rhs) const {
  if (is_integer() && rhs.is_integer()) {
    std::int64_t r;
    if (!__builtin_mul_overflow(i_, rhs.i_, &r)) return Numeric::integer(r);
  }
  return real_result(to_f64() * rhs.to_f64());
}

std::optional<Numeric> Numeric::checked_div(Numeric rhs) const {
  if (is_integer() && rhs.is_integer()) {
    const bool traps = rhs.i_ == 0 || (i_ == INT64_MIN && rhs.i_ == -1);
    if (!traps) return Numeric::integer(i_ / rhs.i_);
  }
  const double divisor = rhs.to_f64();
  if (divisor == 0.0) return std::nullopt;
  return real_result(to_f64() / divisor);
}

std::string Numeric::debug() const {
  if (is_integer()) return "Integer(" + std::to_string(i_) + ")";
  return "Float(NonNan(" + format_float_shortest(f_) + "))";
}

}  // namespace qorda_core::numeric
