#include "engine/core/numeric/text_to_numeric.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/core/numeric/float_text.h"

namespace qorda_core::numeric {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool text_is_digit(char c) { return c >= '0' && c <= '9'; }

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at the front (0 when there is none).
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  if (b0 >= 0xC2 && b0 <= 0xDF && s.size() >= 2) {
    const char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    return (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80 && is_unicode_space(c) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return is_unicode_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the back (0 when there is none).
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    const auto b = static_cast<unsigned char>(tail[0]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return leading_space(tail) == len ? len : 0;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// The correctly rounded double of a numeric prefix (sign, digits, '.', exponent).
double parse_prefix(std::string_view p) {
  const bool negative = !p.empty() && p[0] == '-';
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) p.remove_prefix(1);
  double d = 0.0;
  const auto r = std::from_chars(p.data(), p.data() + p.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the reader of reals tells which.
    const auto approx = str_to_f64(p);
    d = approx && std::fabs(approx->value) >= 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -d : d;
}

}  // namespace

std::string_view trim_ascii_whitespace(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Numeric> checked_cast_text_to_numeric(std::string_view text, TextToNumericMode mode) {
  const std::string_view t = trim_unicode(text);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) return std::nullopt;
  bool digits = false;
  while (i < t.size() && text_is_digit(t[i])) {
    ++i;
    digits = true;
  }
  bool real_shaped = false;
  if (i < t.size() && t[i] == '.') {
    if (i + 1 < t.size() && (t[i + 1] == 'e' || t[i + 1] == 'E') && !digits) return std::nullopt;
    ++i;
    real_shaped = true;
    while (i < t.size() && text_is_digit(t[i])) {
      ++i;
      digits = true;
    }
  }
  if (!digits) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < t.size() && text_is_digit(t[j])) {
      while (j < t.size() && text_is_digit(t[j])) ++j;
      i = j;
      real_shaped = true;
    }
  }
  if (mode == TextToNumericMode::Whole && i != t.size()) return std::nullopt;
  const std::string_view prefix = t.substr(0, i);

  if (!real_shaped) {
    const CheckedI64 v = str_to_i64_checked(prefix);
    if (!v.overflow) return Numeric::integer(v.value);
    // Too large for 64 bits: the nearest double, as the stock library reads
    // it; rounding to 15 digits first would change the value.
    return Numeric::from_f64(parse_prefix(prefix));
  }
  const double d = parse_prefix(prefix);
  if (d == 0.0) return Numeric::integer(0);
  constexpr double kTwo51 = 2251799813685248.0;
  if (d >= -kTwo51 && d < kTwo51 && d == std::trunc(d)) {
    return Numeric::integer(static_cast<std::int64_t>(d));
  }
  return Numeric::from_f64(d);
}

}  // namespace qorda_core::numeric
