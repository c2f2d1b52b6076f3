// printf(format, ...) and its alias format(): C-style directives plus the
// SQL ones (%q, %Q, %w), ordinals (%r), the thousands separator "," and the
// "!" flag (more digits, a decimal part that is trimmed but never empty).
// Floats are decoded into decimal digits by scaling in double-double
// arithmetic, so no big numbers are needed. Widths and precisions are
// capped, which bounds the work per directive. Never fails.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/functions/internal.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::functions::detail {

namespace {

constexpr std::int64_t kMaxWidth = 1000000;
constexpr std::int64_t kMaxFloatPrecision = 1000;

std::int64_t coerce_to_i64(const ValueRef& v) {
  if (v.is_null()) return 0;
  if (v.is_integer()) return v.as_numeric().as_integer();
  if (v.is_float()) return numeric::f64_to_i64_saturating(v.as_numeric().as_float());
  return numeric::str_to_i64_checked(text_of(v)).saturated();
}

double coerce_to_f64(const ValueRef& v) {
  auto n = numeric::Numeric::from_value(v);
  return n ? n->to_f64() : 0.0;
}

std::string truncate_to_precision(std::string s, std::optional<std::int64_t> precision) {
  if (!precision) return s;
  s.resize(char_offset(s, static_cast<std::size_t>(*precision)));
  return s;
}

std::string pad_with_precision(std::string digits, std::optional<std::int64_t> precision) {
  const std::size_t want = precision ? static_cast<std::size_t>(*precision) : 1;
  if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
  return digits;
}

std::string insert_commas(const std::string& digits) {
  if (digits.size() < 4) return digits;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string escape_control_chars(std::string_view s) {
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out.push_back(kLower[u >> 4]);
      out.push_back(kLower[u & 15]);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string doubled(std::string_view s, char q) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == q) out.push_back(q);
  }
  return out;
}

void strip_trailing_zeros(std::string& s, bool keep_point) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') {
    if (keep_point) {
      s.push_back('0');
    } else {
      s.pop_back();
    }
  }
}

void ensure_decimal_strip_zeros(std::string& s) {
  if (s.find('.') == std::string::npos) {
    s += ".0";
    return;
  }
  strip_trailing_zeros(s, true);
}

// ---------------------------------------------------------------------------
// Decimal digits of a non-negative double.

struct Decoded {
  std::vector<int> digits;  // most significant first
  int exp = 0;              // value = 0.d1d2... x 10^exp
};

struct DD {
  double hi, lo;
};

void split(double a, double& h, double& l) {
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  bits &= ~((std::uint64_t{1} << 26) - 1);
  std::memcpy(&h, &bits, sizeof h);
  l = a - h;
}

// (hi + lo) x (p + q), with the product hi x p exact (Dekker).
DD mul(DD x, double p, double q) {
  double hh, hl, ph, pl;
  split(x.hi, hh, hl);
  split(p, ph, pl);
  const double prod = x.hi * p;
  double err = ((hh * ph - prod) + hh * pl + hl * ph) + hl * pl;
  err += x.hi * q + x.lo * p;
  const double hi = prod + err;
  return {hi, err - (hi - prod)};
}

std::uint64_t to_u64(double d) {
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}

Decoded fp_decode(double x, int round, int max_digits) {
  Decoded r;
  if (std::isinf(x)) {
    r.digits = {9};
    r.exp = 1000;
    return r;
  }
  if (x == 0) {
    r.digits = {0};
    return r;
  }
  DD v{x, 0};
  int e = 0;
  if (x > 9.223372036854775e18) {
    while (v.hi > 9.223372036854774e118) {
      v = mul(v, 1e-100, -1.9991899802602883e-117);
      e += 100;
    }
    while (v.hi > 9.223372036854774e28) {
      v = mul(v, 1e-10, -3.643219731549774e-27);
      e += 10;
    }
    while (v.hi > 9.223372036854775e18) {
      v = mul(v, 1e-1, -5.551115123125783e-18);
      e += 1;
    }
  } else {
    while (v.hi < 9.223372036854775e-83) {
      v = mul(v, 1e100, -1.5902891109759918e83);
      e -= 100;
    }
    while (v.hi < 92233720.36854775) {
      v = mul(v, 1e10, 0);
      e -= 10;
    }
    while (v.hi < 9.223372036854775e17) {
      v = mul(v, 10, 0);
      e -= 1;
    }
  }
  std::uint64_t n = to_u64(v.hi);
  const std::int64_t lo = numeric::f64_to_i64_saturating(v.lo);
  n = lo < 0 ? n - static_cast<std::uint64_t>(-lo) : n + static_cast<std::uint64_t>(lo);
  const std::string s = n == 0 ? std::string() : std::to_string(n);
  for (char c : s) r.digits.push_back(c - '0');
  r.exp = e + static_cast<int>(s.size());

  int position;
  bool do_round = true;
  if (round <= 0) {
    if (round == r.exp) {
      if (r.digits.empty() || r.digits[0] < 5) {
        do_round = false;
        position = 0;
      } else {
        r.digits.insert(r.digits.begin(), 0);
        r.exp += 1;
        position = 1;
      }
    } else {
      position = r.exp - round;
      if (position <= 0) do_round = false;
    }
  } else {
    position = round;
  }
  const int limit = std::min(position, max_digits);
  if (do_round && static_cast<int>(r.digits.size()) > limit && limit >= 0) {
    const auto i = static_cast<std::size_t>(limit);
    std::size_t keep = i;
    if (r.digits[i] >= 5) {
      std::size_t k = i;
      bool carry = true;
      while (carry && k > 0) {
        --k;
        if (++r.digits[k] == 10) {
          r.digits[k] = 0;
        } else {
          carry = false;
        }
      }
      if (carry) {
        r.digits.insert(r.digits.begin(), 1);
        r.exp += 1;
        keep = i + 1;
      }
    }
    r.digits.resize(keep);
  }
  while (r.digits.size() > 1 && r.digits.back() == 0) r.digits.pop_back();
  if (r.digits.empty()) r.digits.push_back(0);
  return r;
}

int digit_at(const Decoded& d, int i) {
  return i >= 0 && i < static_cast<int>(d.digits.size()) ? d.digits[static_cast<std::size_t>(i)]
                                                         : 0;
}

// The integer part (the first exp digits) and `frac` fraction digits.
std::string fixed_digits(const Decoded& d, std::int64_t frac, bool point) {
  std::string out;
  if (d.exp <= 0) {
    out = "0";
  } else {
    for (int i = 0; i < d.exp; ++i) out.push_back(static_cast<char>('0' + digit_at(d, i)));
  }
  if (frac > 0 || point) out.push_back('.');
  for (std::int64_t k = 0; k < frac; ++k) {
    // Fraction digit k is digit exp + k of the decoded list.
    out.push_back(static_cast<char>('0' + digit_at(d, d.exp + static_cast<int>(k))));
  }
  return out;
}

std::string format_fixed(double x, std::int64_t precision, int max_digits) {
  if (x == 0) {
    std::string s = "0";
    if (precision > 0) s += "." + std::string(static_cast<std::size_t>(precision), '0');
    return s;
  }
  const Decoded d = fp_decode(x, -static_cast<int>(precision), max_digits);
  return fixed_digits(d, precision, false);
}

std::string exp_mantissa(const Decoded& d, std::int64_t precision, bool alt, bool alt2) {
  std::string m(1, static_cast<char>('0' + digit_at(d, 0)));
  if (precision > 0 || alt || alt2) {
    m.push_back('.');
    for (std::int64_t k = 1; k <= precision; ++k) {
      m.push_back(static_cast<char>('0' + digit_at(d, static_cast<int>(k))));
    }
    if (alt2) strip_trailing_zeros(m, true);
  }
  return m;
}

std::string exponent_text(char letter, int e) {
  std::string out(1, letter);
  out.push_back(e < 0 ? '-' : '+');
  std::string digits = std::to_string(e < 0 ? -e : e);
  if (digits.size() < 2) digits.insert(0, 1, '0');
  return out + digits;
}

// ---------------------------------------------------------------------------
// One directive.

struct Spec {
  bool plus = false, blank = false, alt = false, alt2 = false, comma = false, left = false,
       zero = false;
  std::int64_t width = 0;
  std::optional<std::int64_t> precision;
};

void apply_width(std::string& out, const std::string& prefix, const std::string& body,
                 std::int64_t width, bool left, bool zero, bool integer) {
  const auto len = static_cast<std::int64_t>(char_count(prefix) + char_count(body));
  if (len >= width) {
    out += prefix;
    out += body;
    return;
  }
  const auto pad = static_cast<std::size_t>(width - len);
  if (zero && (!left || integer)) {
    out += prefix;
    out.append(pad, '0');
    out += body;
  } else if (!left) {
    out.append(pad, ' ');
    out += prefix;
    out += body;
  } else {
    out += prefix;
    out += body;
    out.append(pad, ' ');
  }
}

std::string sign_prefix(bool negative, const Spec& s) {
  if (negative) return "-";
  if (s.plus) return "+";
  if (s.blank) return " ";
  return "";
}

std::string in_base(std::uint64_t v, unsigned base, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back((upper ? kUpper : kLower)[v % base]);
    v /= base;
  }
  return std::string(out.rbegin(), out.rend());
}

void format_decimal(std::string& out, std::string digits, const std::string& prefix,
                    const Spec& s) {
  digits = pad_with_precision(std::move(digits), s.precision);
  if (!s.comma) {
    apply_width(out, prefix, digits, s.width, s.left, s.zero, true);
    return;
  }
  if (s.zero && s.width > 0) {
    const auto want = s.width - static_cast<std::int64_t>(prefix.size());
    if (static_cast<std::int64_t>(digits.size()) < want) {
      digits.insert(0, static_cast<std::size_t>(want) - digits.size(), '0');
    }
    out += prefix;
    out += insert_commas(digits);
    return;
  }
  apply_width(out, prefix, insert_commas(digits), s.width, s.left, false, true);
}

void format_float(std::string& out, char conv, double x, const Spec& s) {
  if (std::isnan(x)) {
    apply_width(out, "", s.zero ? "null" : "NaN", s.width, s.left, false, false);
    return;
  }
  const bool negative = x < 0;
  if (std::isinf(x) && !s.zero) {
    apply_width(out, sign_prefix(negative, s), "Inf", s.width, s.left, false, false);
    return;
  }
  const double ax = std::fabs(x);
  const int max_digits = s.alt2 ? 26 : 16;
  const std::int64_t precision = std::min(s.precision.value_or(6), kMaxFloatPrecision);
  std::string body;
  if (conv == 'f') {
    body = format_fixed(ax, precision, max_digits);
    if (s.alt2) {
      if (precision > 0) {
        ensure_decimal_strip_zeros(body);
      } else {
        body += ".0";
      }
    } else if (precision == 0 && s.alt) {
      body += ".";
    }
    if (s.comma) {
      const std::size_t dot = body.find('.');
      const std::string ip = body.substr(0, dot);
      body = insert_commas(ip) + (dot == std::string::npos ? "" : body.substr(dot));
    }
    bool sign = negative;
    if (negative && s.alt && !s.plus && !s.blank &&
        body.find_first_not_of("0.,") == std::string::npos) {
      sign = false;
    }
    apply_width(out, sign_prefix(sign, s), body, s.width, s.left, s.zero, false);
    return;
  }
  const char letter = (conv == 'E' || conv == 'G') ? 'E' : 'e';
  if (conv == 'e' || conv == 'E') {
    if (ax == 0) {
      body = "0";
      if (precision > 0 || s.alt || s.alt2) {
        body += "." + std::string(static_cast<std::size_t>(precision), '0');
      }
      if (s.alt2) ensure_decimal_strip_zeros(body);
      body += exponent_text(letter, 0);
    } else {
      const Decoded d = fp_decode(ax, static_cast<int>(precision) + 1, max_digits);
      body = exp_mantissa(d, precision, s.alt, s.alt2) + exponent_text(letter, d.exp - 1);
    }
    apply_width(out, sign_prefix(negative, s), body, s.width, s.left, s.zero, false);
    return;
  }
  // g and G.
  std::int64_t p =
      s.precision ? (*s.precision == 0 ? 1 : std::min(*s.precision, kMaxFloatPrecision)) : 6;
  if (ax == 0) {
    body = "0";
    if (s.alt || s.alt2 || p > 1) body += "." + std::string(static_cast<std::size_t>(p - 1), '0');
    // Only a fraction loses its zeros: zero at precision 0 or 1 still prints "0".
    if (!s.alt && body.find('.') != std::string::npos) strip_trailing_zeros(body, s.alt2);
  } else {
    const Decoded d = fp_decode(ax, static_cast<int>(p), max_digits);
    const int X = d.exp - 1;
    if (X < -4 || X > p - 1) {
      std::string m = exp_mantissa(d, p - 1, s.alt, s.alt2);
      if (!s.alt && m.find('.') != std::string::npos) strip_trailing_zeros(m, s.alt2);
      body = m + exponent_text(letter, X);
    } else {
      const std::int64_t F = p - 1 - X;
      body = fixed_digits(d, F, s.alt || s.alt2);
      if (!s.alt && body.find('.') != std::string::npos) strip_trailing_zeros(body, s.alt2);
      if (s.comma) {
        const std::size_t dot = body.find('.');
        body =
            insert_commas(body.substr(0, dot)) + (dot == std::string::npos ? "" : body.substr(dot));
      }
    }
  }
  apply_width(out, sign_prefix(negative, s), body, s.width, s.left, s.zero, false);
}

VResult<Value> exec_printf(Args a, const Ctx&) {
  if (a.empty() || a[0].is_null()) return Value::null();
  const std::string fmt = text_of(a[0]);
  if (fmt.empty()) return Value::null();
  std::size_t next_arg = 1;
  auto take = [&]() -> ValueRef {
    if (next_arg < a.size()) return a[next_arg++];
    ++next_arg;
    return ValueRef::null();
  };
  auto have_arg = [&] { return next_arg < a.size(); };
  std::string out;
  bool processed = false;
  std::size_t i = 0;
  while (i < fmt.size()) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i++]);
      processed = true;
      continue;
    }
    ++i;
    if (i == fmt.size()) {
      out.push_back('%');
      break;
    }
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      processed = true;
      continue;
    }
    Spec s;
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == ' ') {
        s.blank = true;
        s.plus = false;
      } else if (c == '+') {
        s.plus = true;
        s.blank = false;
      } else if (c == '!') {
        s.alt2 = true;
      } else if (c == '#') {
        s.alt = true;
      } else if (c == ',') {
        s.comma = true;
      } else if (c == '-') {
        s.left = true;
      } else if (c == '0') {
        s.zero = true;
      } else {
        break;
      }
    }
    auto parse_number = [&]() -> std::optional<std::uint64_t> {
      if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return std::nullopt;
      std::uint64_t v = 0;
      for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<unsigned>(fmt[i] - '0'), &v)) {
          v = UINT64_MAX;
        }
      }
      return v;
    };
    auto cap = [](std::uint64_t v) {
      return static_cast<std::int64_t>(std::min<std::uint64_t>(v, kMaxWidth));
    };
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      if (have_arg()) {
        const auto w = static_cast<std::int32_t>(static_cast<std::uint32_t>(coerce_to_i64(take())));
        if (w < 0) {
          s.left = true;
          s.width =
              w == INT32_MIN ? 0 : std::min<std::int64_t>(-static_cast<std::int64_t>(w), kMaxWidth);
        } else {
          s.width = std::min<std::int64_t>(w, kMaxWidth);
        }
      }
    } else if (auto w = parse_number()) {
      s.width = cap(*w);
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        s.precision = 0;
        if (have_arg()) {
          const auto p =
              static_cast<std::int32_t>(static_cast<std::uint32_t>(coerce_to_i64(take())));
          s.precision = p == INT32_MIN ? 0
                                       : std::min<std::int64_t>(
                                             p < 0 ? -static_cast<std::int64_t>(p) : p, kMaxWidth);
        }
      } else if (auto p = parse_number()) {
        s.precision = cap(*p);
      } else {
        s.precision = 0;
      }
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l')) ++i;
    if (i == fmt.size()) break;  // ends inside the directive: unknown
    const char conv = fmt[i++];
    switch (conv) {
      case 'd':
      case 'i': {
        const std::int64_t v = coerce_to_i64(take());
        const std::uint64_t mag =
            v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        format_decimal(out, std::to_string(mag), sign_prefix(v < 0, s), s);
        break;
      }
      case 'u': {
        const auto v = static_cast<std::uint64_t>(coerce_to_i64(take()));
        format_decimal(out, std::to_string(v), "", s);
        break;
      }
      case 'x':
      case 'X':
      case 'p':
      case 'o': {
        const auto v = static_cast<std::uint64_t>(coerce_to_i64(take()));
        const std::string digits =
            pad_with_precision(in_base(v, conv == 'o' ? 8 : 16, conv != 'x'), s.precision);
        if (!s.alt || v == 0) {
          apply_width(out, "", digits, s.width, s.left, s.zero, true);
          break;
        }
        const std::string prefix = conv == 'X' ? "0X" : conv == 'o' ? "0" : "0x";
        if (!s.zero) {
          apply_width(out, prefix, digits, s.width, s.left, false, true);
        } else {
          std::string padded = digits;
          if (static_cast<std::int64_t>(padded.size()) < s.width) {
            padded.insert(0, static_cast<std::size_t>(s.width) - padded.size(), '0');
          }
          out += prefix + padded;
        }
        break;
      }
      case 'r': {
        const std::int64_t v = coerce_to_i64(take());
        const std::uint64_t mag =
            v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        std::optional<std::int64_t> p;
        if (s.precision) p = std::max<std::int64_t>(*s.precision - 2, 0);
        std::string digits = pad_with_precision(std::to_string(mag), p);
        const char* suffix = "th";
        if (mag % 100 < 11 || mag % 100 > 13) {
          if (mag % 10 == 1) suffix = "st";
          if (mag % 10 == 2) suffix = "nd";
          if (mag % 10 == 3) suffix = "rd";
        }
        const std::string prefix = sign_prefix(v < 0, s);
        if (s.zero) {
          const std::int64_t extra = s.width - static_cast<std::int64_t>(prefix.size()) -
                                     static_cast<std::int64_t>(digits.size()) - 2;
          if (extra > 0) digits.insert(0, static_cast<std::size_t>(extra), '0');
          out += prefix + digits + suffix;
        } else {
          apply_width(out, prefix, digits + suffix, s.width, s.left, false, false);
        }
        break;
      }
      case 'c': {
        const ValueRef v = take();
        const std::string t = text_of(v);
        if (t.empty() || t[0] == '\0') break;
        std::size_t k = 0;
        next_char(t, k);
        const std::string ch = t.substr(0, k);
        std::string body;
        const std::int64_t times = std::max<std::int64_t>(s.precision.value_or(1), 1);
        for (std::int64_t n = 0; n < times; ++n) body += ch;
        apply_width(out, "", body, s.width, s.left, false, false);
        break;
      }
      case 's':
      case 'z': {
        const ValueRef v = take();
        std::string t;
        if (v.is_blob()) {
          auto b = v.bytes();
          std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
          t = numeric::utf8_lossy(before_nul(raw));
        } else {
          t = text_of(v);
        }
        apply_width(out, "", truncate_to_precision(std::move(t), s.precision), s.width, s.left,
                    false, false);
        break;
      }
      case 'q':
      case 'Q':
      case 'w': {
        const ValueRef v = take();
        std::string body;
        if (v.is_null()) {
          body = truncate_to_precision(conv == 'Q' ? "NULL" : "(NULL)", s.precision);
        } else {
          const std::string t = truncate_to_precision(text_of(v), s.precision);
          if (conv == 'w') {
            body = doubled(t, '"');
          } else if (conv == 'q') {
            body = doubled(t, '\'');
            if (s.alt) body = escape_control_chars(body);
          } else {
            body = doubled(t, '\'');
            const bool control = std::any_of(body.begin(), body.end(), [](char c) {
              return static_cast<unsigned char>(c) < 0x20;
            });
            if (s.alt && control) {
              body = "unistr('" + escape_control_chars(body) + "')";
            } else {
              body = "'" + body + "'";
            }
          }
        }
        apply_width(out, "", body, s.width, s.left, false, false);
        break;
      }
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        format_float(out, conv, coerce_to_f64(take()), s);
        break;
      case 'n':
        break;
      default:
        if (!processed) return Value::null();
        return Value::text(std::move(out));
    }
    processed = true;
    if (static_cast<std::int64_t>(out.size()) > kMaxValueLength) {
      return ombry::err(VarloError::too_big());
    }
  }
  if (i == fmt.size() && !out.empty()) return Value::text(std::move(out));
  if (!processed && out.empty()) return Value::null();
  return Value::text(std::move(out));
}

constexpr ScalarDef kPrintf[] = {
    {"printf", 0, kVariadic, true, exec_printf},
    {"format", 0, kVariadic, true, exec_printf},
};

}  // namespace

std::span<const ScalarDef> printf_scalars() { return kPrintf; }

}  // namespace qorda_core::functions::detail
