#include "engine/core/numeric/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "engine/core/numeric/double_double.h"

namespace qorda_core::numeric {

std::variant<std::string, FloatDecomposition> decompose_float(double x, int precision) {
  if (std::isnan(x)) return std::string();
  if (std::isinf(x)) return std::string(x > 0 ? "Inf" : "-Inf");
  if (x == 0.0) return std::string("0.0");

  const double a = std::fabs(x);
  DoubleDouble dd{a, 0.0};
  std::int32_t k = 0;
  // Bring hi into the range of 18- and 19-digit integers.
  if (a > 9.223372036854775e18) {
    while (dd.hi > 9.223372036854774e118) {
      dd.mul(1e-100, -1.9991899802602883e-117);
      k += 100;
    }
    while (dd.hi > 9.223372036854774e28) {
      dd.mul(1e-10, -3.643219731549774e-27);
      k += 10;
    }
    while (dd.hi > 9.223372036854775e18) {
      dd.mul(0.1, -5.551115123125783e-18);
      k += 1;
    }
  } else {
    while (dd.hi < 9.223372036854775e-83) {
      dd.mul(1e100, -1.5902891109759918e83);
      k -= 100;
    }
    while (dd.hi < 92233720.36854775) {
      dd.mul(1e10, 0.0);
      k -= 10;
    }
    while (dd.hi < 9.223372036854775e17) {
      dd.mul(10.0, 0.0);
      k -= 1;
    }
  }
  std::uint64_t m = static_cast<std::uint64_t>(dd.hi);
  if (dd.lo >= 0) {
    m += static_cast<std::uint64_t>(dd.lo);
  } else {
    m -= static_cast<std::uint64_t>(-dd.lo);
  }

  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, m);
  (void)ec;
  std::string digits(buf, end);
  k += static_cast<std::int32_t>(digits.size());

  if (precision < 1) precision = 1;
  if (digits.size() > static_cast<std::size_t>(precision)) {
    const bool round_up = digits[static_cast<std::size_t>(precision)] >= '5';
    digits.resize(static_cast<std::size_t>(precision));
    if (round_up) {
      std::size_t pos = digits.size();
      bool carry = true;
      while (carry && pos > 0) {
        --pos;
        if (digits[pos] == '9') {
          digits[pos] = '0';
        } else {
          ++digits[pos];
          carry = false;
        }
      }
      if (carry) {
        digits.insert(digits.begin(), '1');
        ++k;
      }
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return FloatDecomposition{std::move(digits), k - 1, x < 0};
}

std::string format_float_scientific(double x, int precision) {
  auto d = decompose_float(x, precision);
  if (auto* text = std::get_if<std::string>(&d)) return std::move(*text);
  auto& f = std::get<FloatDecomposition>(d);
  std::string out;
  if (f.negative) out += '-';
  out += f.digits[0];
  out += '.';
  if (f.digits.size() > 1) {
    out.append(f.digits, 1);
  } else {
    out += '0';
  }
  out += 'e';
  out += f.exponent > 0 ? '+' : '-';
  const std::int32_t e = f.exponent < 0 ? -f.exponent : f.exponent;
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

std::string format_float(double x) {
  auto d = decompose_float(x, 15);
  if (auto* text = std::get_if<std::string>(&d)) return std::move(*text);
  auto& f = std::get<FloatDecomposition>(d);
  if (f.exponent < -4 || f.exponent > 14) return format_float_scientific(x, 15);

  const std::int64_t n = static_cast<std::int64_t>(f.exponent) + 1;  // integer digits
  const auto len = static_cast<std::int64_t>(f.digits.size());
  std::string out;
  if (f.negative) out += '-';
  if (n <= 0) {
    out += '0';
  } else {
    out.append(f.digits, 0, static_cast<std::size_t>(std::min(n, len)));
    if (n > len) out.append(static_cast<std::size_t>(n - len), '0');
  }
  out += '.';
  if (n < 0) out.append(static_cast<std::size_t>(-n), '0');
  const std::int64_t skip = n > 0 ? n : 0;
  if (skip < len) {
    out.append(f.digits, static_cast<std::size_t>(skip));
  } else {
    out += '0';
  }
  return out;
}

std::string format_float_shortest(double x) {
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (std::isnan(x)) return "NaN";
  const bool negative = std::signbit(x);
  const double a = std::fabs(x);

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]NN".
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  (void)ec;
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const std::size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(s.substr(epos + 1)).c_str());

  std::string out;
  if (negative) out += '-';
  if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  if (a == 0.0) return out + "0.0";
  const int n = exponent + 1;  // integer digits
  const int len = static_cast<int>(digits.size());
  if (n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
    return out;
  }
  if (n >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(n - len), '0');
    out += ".0";
    return out;
  }
  out.append(digits, 0, static_cast<std::size_t>(n));
  out += '.';
  out.append(digits, static_cast<std::size_t>(n));
  return out;
}

}  // namespace qorda_core::numeric
