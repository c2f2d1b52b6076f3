#include "engine/core/numeric/decimal/decimal.h"

#include <gmp.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace qorda_core::numeric::decimal {

namespace {

// Decimal digits a numeric blob can hold at most (65536 limbs of 32 bits).
constexpr std::uint64_t kMaxDigits = 631306;

VarloError constraint(std::string text) { return VarloError::constraint(std::move(text)); }

class Mpz {
 public:
  Mpz() { mpz_init(z_); }
  ~Mpz() { mpz_clear(z_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return z_; }
  mpz_srcptr get() const { return z_; }

 private:
  mpz_t z_;
};

void to_mpz(const DecimalNumber& d, Mpz& out) {
  if (d.is_zero()) {
    mpz_set_ui(out.get(), 0);
    return;
  }
  mpz_import(out.get(), d.limbs().size(), -1, sizeof(std::uint32_t), 0, 0, d.limbs().data());
  if (d.negative()) mpz_neg(out.get(), out.get());
}

DecimalNumber from_mpz(const Mpz& z, std::int64_t scale) {
  const int sign = mpz_sgn(z.get());
  if (sign == 0) return DecimalNumber::from_limbs(false, {}, scale);
  const std::size_t bits = mpz_sizeinbase(z.get(), 2);
  std::vector<std::uint32_t> limbs((bits + 31) / 32);
  std::size_t count = 0;
  mpz_export(limbs.data(), &count, -1, sizeof(std::uint32_t), 0, 0, z.get());
  limbs.resize(count);
  return DecimalNumber::from_limbs(sign < 0, std::move(limbs), scale);
}

void pow10(Mpz& out, std::uint64_t k) { mpz_ui_pow_ui(out.get(), 10, k); }

// Exact count of decimal digits of |z| (zero has one).
std::uint64_t digit_count(const Mpz& z) {
  if (mpz_sgn(z.get()) == 0) return 1;
  std::uint64_t n = mpz_sizeinbase(z.get(), 10);  // exact or one too many
  if (n > 1) {
    Mpz p;
    pow10(p, n - 1);
    if (mpz_cmpabs(z.get(), p.get()) < 0) --n;
  }
  return n;
}

// An upper bound on the decimal digits of |z| (cheap).
std::uint64_t digit_bound(const Mpz& z) { return mpz_sizeinbase(z.get(), 10); }

std::string to_decimal(const Mpz& z) {
  std::string s(mpz_sizeinbase(z.get(), 10) + 2, '\0');
  mpz_get_str(s.data(), 10, z.get());
  s.resize(std::strlen(s.c_str()));
  return s;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

VarloError invalid_text(std::string_view text) {
  return constraint("invalid numeric value: \"" + std::string(text) + "\"");
}

VarloError result_out_of_range() { return constraint("numeric result out of range"); }

// Brings both mantissas to the larger scale.
VResult<std::int64_t> align(const DecimalNumber& a, const DecimalNumber& b, Mpz& x, Mpz& y) {
  to_mpz(a, x);
  to_mpz(b, y);
  const std::int64_t s = a.scale() > b.scale() ? a.scale() : b.scale();
  Mpz* lower = a.scale() < b.scale() ? &x : &y;
  const auto k = static_cast<std::uint64_t>(s - (a.scale() < b.scale() ? a.scale() : b.scale()));
  if (k > 0 && mpz_sgn(lower->get()) != 0) {
    if (digit_bound(*lower) + k > kMaxDigits + 1) return ombry::err(result_out_of_range());
    Mpz p;
    pow10(p, k);
    mpz_mul(lower->get(), lower->get(), p.get());
  }
  return s;
}

VResult<DecimalNumber> checked_result(const Mpz& z, std::int64_t scale) {
  if (scale > kMaxScale || scale < -kMaxScale ||
      mpz_sizeinbase(z.get(), 2) > std::uint64_t{kMaxLimbs} * 32) {
    return ombry::err(result_out_of_range());
  }
  return from_mpz(z, scale);
}

}  // namespace

DecimalNumber DecimalNumber::from_i64(std::int64_t v, std::int64_t scale) {
  const std::uint64_t mag = v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)
                                  : static_cast<std::uint64_t>(v);
  return from_limbs(v < 0, {static_cast<std::uint32_t>(mag), static_cast<std::uint32_t>(mag >> 32)},
                    scale);
}

DecimalNumber DecimalNumber::from_limbs(bool negative, std::vector<std::uint32_t> limbs,
                                        std::int64_t scale) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  DecimalNumber d;
  d.negative_ = negative && !limbs.empty();
  d.limbs_ = std::move(limbs);
  d.scale_ = scale;
  return d;
}

std::string DecimalNumber::mantissa_string() const {
  Mpz z;
  to_mpz(*this, z);
  return to_decimal(z);
}

std::vector<std::uint8_t> bigdecimal_to_blob(const DecimalNumber& d) {
  std::vector<std::uint8_t> out;
  out.reserve(14 + 4 * d.limbs().size());
  out.push_back(1);
  out.push_back(d.negative() ? 1 : 0);
  put_le(out, static_cast<std::uint64_t>(d.scale()), 8);
  put_le(out, d.limbs().size(), 4);
  for (std::uint32_t limb : d.limbs()) put_le(out, limb, 4);
  return out;
}

VResult<DecimalNumber> blob_to_bigdecimal(std::span<const std::uint8_t> b) {
  if (b.size() < 14) return ombry::err(constraint("invalid numeric blob: too short"));
  if (b[0] != 1) {
    return ombry::err(constraint("unsupported numeric blob version: " + std::to_string(b[0])));
  }
  const auto scale = static_cast<std::int64_t>(get_le(b, 2, 8));
  if (scale < -kMaxScale || scale > kMaxScale) {
    return ombry::err(
        constraint("invalid numeric blob: scale " + std::to_string(scale) + " out of range"));
  }
  const std::uint64_t n = get_le(b, 10, 4);
  if (n > kMaxLimbs) {
    return ombry::err(constraint("invalid numeric blob: limb count " + std::to_string(n) +
                                 " exceeds maximum " + std::to_string(kMaxLimbs)));
  }
  const std::uint64_t expected = 14 + 4 * n;
  if (b.size() != expected) {
    return ombry::err(constraint("invalid numeric blob: expected " + std::to_string(expected) +
                                 " bytes, got " + std::to_string(b.size())));
  }
  std::vector<std::uint32_t> limbs(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < limbs.size(); ++i) {
    limbs[i] = static_cast<std::uint32_t>(get_le(b, 14 + 4 * i, 4));
  }
  return DecimalNumber::from_limbs((b[1] & 1) != 0, std::move(limbs), scale);
}

VResult<DecimalNumber> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The first character must be a digit, or a point followed by a digit.
  if (i >= text.size()) return ombry::err(invalid_text(text));
  if (!is_digit(text[i]) && !(text[i] == '.' && i + 1 < text.size() && is_digit(text[i + 1]))) {
    return ombry::err(invalid_text(text));
  }
  std::string digits;
  std::int64_t fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      digits += c;
      if (in_fraction) ++fraction_digits;
    } else if (c == '_' && !digits.empty()) {
      continue;
    } else if (c == '.' && !in_fraction) {
      in_fraction = true;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i >= text.size() || !is_digit(text[i])) return ombry::err(invalid_text(text));
    for (; i < text.size() && is_digit(text[i]); ++i) {
      const int d = text[i] - '0';
      if (__builtin_mul_overflow(exponent, 10, &exponent) ||
          __builtin_add_overflow(exponent, exp_negative ? -d : d, &exponent)) {
        return ombry::err(invalid_text(text));
      }
    }
  }
  if (i != text.size()) return ombry::err(invalid_text(text));
  std::int64_t scale;
  if (__builtin_sub_overflow(fraction_digits, exponent, &scale)) {
    return ombry::err(invalid_text(text));
  }
  // Scales a numeric blob cannot hold would make every later step unbounded.
  if (scale > kMaxScale || scale < -kMaxScale) return ombry::err(invalid_text(text));
  Mpz z;
  mpz_set_str(z.get(), digits.c_str(), 10);
  if (negative) mpz_neg(z.get(), z.get());
  return from_mpz(z, scale);
}

VResult<DecimalNumber> decimal_from_f64(double d) {
  if (!std::isfinite(d)) return ombry::err(constraint("invalid numeric value: "));
  if (d == 0.0) return DecimalNumber();
  // Shortest round-trip digits, then written out without an exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  std::string digits;
  bool negative = false;
  for (char c : s.substr(0, e)) {
    if (c == '-') negative = true;
    if (is_digit(c)) digits += c;
  }
  const int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  // value = 0.d1d2... x 10^(exponent + 1)
  const auto n = static_cast<std::int64_t>(digits.size());
  const std::int64_t int_digits = exponent + 1;
  std::int64_t scale;
  if (int_digits >= n) {
    digits.append(static_cast<std::size_t>(int_digits - n), '0');
    scale = 0;
  } else {
    scale = n - int_digits;
  }
  Mpz z;
  mpz_set_str(z.get(), digits.c_str(), 10);
  if (negative) mpz_neg(z.get(), z.get());
  return from_mpz(z, scale);
}

VResult<DecimalNumber> validate_precision_scale(const DecimalNumber& d, std::int64_t p,
                                                std::int64_t q) {
  if (p < 1)
    return ombry::err(constraint("numeric precision must be positive, got " + std::to_string(p)));
  if (q < 0) {
    return ombry::err(constraint("numeric scale must be non-negative, got " + std::to_string(q)));
  }
  if (q > p) {
    return ombry::err(constraint("numeric scale (" + std::to_string(q) +
                                 ") must not exceed precision (" + std::to_string(p) + ")"));
  }
  const VarloError out_of_range = constraint("numeric value out of range: precision " +
                                             std::to_string(p) + ", scale " + std::to_string(q));
  // A result scale the stored form cannot hold is out of range as well.
  if (q > kMaxScale) return ombry::err(out_of_range);
  if (d.is_zero()) return DecimalNumber::from_limbs(false, {}, q);

  Mpz m;
  to_mpz(d, m);
  const std::int64_t s = d.scale();
  if (q > s) {
    const auto k = static_cast<std::uint64_t>(q - s);
    // Digits of the result are known before any is produced.
    const std::uint64_t digits = digit_count(m) + k;
    if (digits > static_cast<std::uint64_t>(p) || digits > kMaxDigits) {
      return ombry::err(out_of_range);
    }
    Mpz f;
    pow10(f, k);
    mpz_mul(m.get(), m.get(), f.get());
  } else if (q < s) {
    const auto k = static_cast<std::uint64_t>(s - q);
    if (k >= digit_count(m)) {
      mpz_set_ui(m.get(), 0);  // every digit dropped
    } else {
      Mpz f;
      pow10(f, k);
      mpz_tdiv_q(m.get(), m.get(), f.get());
    }
  }
  if (digit_count(m) > static_cast<std::uint64_t>(p)) return ombry::err(out_of_range);
  return from_mpz(m, q);
}

std::string format_numeric(const DecimalNumber& d) {
  Mpz m;
  to_mpz(d, m);
  const std::int64_t s = d.scale();
  if (s == 0) return to_decimal(m);
  if (s < 0) {
    const std::int64_t k = -s < kMaxScale ? -s : kMaxScale;
    Mpz f;
    pow10(f, static_cast<std::uint64_t>(k));
    mpz_mul(m.get(), m.get(), f.get());
    return to_decimal(m);
  }
  const bool negative = mpz_sgn(m.get()) < 0;
  mpz_abs(m.get(), m.get());
  const std::string digits = to_decimal(m);
  const auto n = static_cast<std::int64_t>(digits.size());
  std::string out = negative ? "-" : "";
  if (n > s) {
    out.append(digits, 0, static_cast<std::size_t>(n - s));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n - s));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(s - n), '0');
    out += digits;
  }
  return out;
}

VResult<DecimalNumber> add(const DecimalNumber& a, const DecimalNumber& b) {
  Mpz x, y;
  const std::int64_t s = TRY(align(a, b, x, y));
  mpz_add(x.get(), x.get(), y.get());
  return checked_result(x, s);
}

VResult<DecimalNumber> sub(const DecimalNumber& a, const DecimalNumber& b) {
  Mpz x, y;
  const std::int64_t s = TRY(align(a, b, x, y));
  mpz_sub(x.get(), x.get(), y.get());
  return checked_result(x, s);
}

VResult<DecimalNumber> mul(const DecimalNumber& a, const DecimalNumber& b) {
  Mpz x, y;
  to_mpz(a, x);
  to_mpz(b, y);
  mpz_mul(x.get(), x.get(), y.get());
  return checked_result(x, a.scale() + b.scale());
}

std::strong_ordering compare(const DecimalNumber& a, const DecimalNumber& b) {
  const int sa = a.is_zero() ? 0 : (a.negative() ? -1 : 1);
  const int sb = b.is_zero() ? 0 : (b.negative() ? -1 : 1);
  if (sa != sb || sa == 0) return sa <=> sb;
  Mpz x, y;
  to_mpz(a, x);
  to_mpz(b, y);
  // The position of the leading digit decides unless it is the same; then
  // the scales differ by no more than the digit counts, so aligning is cheap.
  const auto lead_a = static_cast<std::int64_t>(digit_count(x)) - a.scale();
  const auto lead_b = static_cast<std::int64_t>(digit_count(y)) - b.scale();
  if (lead_a != lead_b) {
    const auto magnitude = lead_a <=> lead_b;
    return sa < 0 ? 0 <=> magnitude : magnitude;
  }
  Mpz p;
  if (a.scale() < b.scale()) {
    pow10(p, static_cast<std::uint64_t>(b.scale() - a.scale()));
    mpz_mul(x.get(), x.get(), p.get());
  } else if (b.scale() < a.scale()) {
    pow10(p, static_cast<std::uint64_t>(a.scale() - b.scale()));
    mpz_mul(y.get(), y.get(), p.get());
  }
  const int c = mpz_cmp(x.get(), y.get());
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace qorda_core::numeric::decimal
