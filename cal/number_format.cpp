#include "cal/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace ombry_cal::number_format {

namespace {

// Large enough for any shortest form of a double, fixed notation included
// (up to 309 integer digits plus sign).
constexpr std::size_t kBuf = 400;

template <class F>
std::string shortest(F v, std::chars_format fmt, bool general) {
  char buf[kBuf];
  std::to_chars_result r =
      general ? std::to_chars(buf, buf + kBuf, v) : std::to_chars(buf, buf + kBuf, v, fmt);
  return std::string(buf, r.ptr);
}

const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

void append_json(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[kBuf];
  auto r = std::to_chars(buf, buf + kBuf, v);
  out.append(buf, r.ptr);
  // A JSON float always shows a fractional part or an exponent.
  if (std::memchr(buf, '.', r.ptr - buf) == nullptr &&
      std::memchr(buf, 'e', r.ptr - buf) == nullptr)
    out += ".0";
}

std::string json(double v) {
  std::string s;
  append_json(s, v);
  return s;
}

std::string plain(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return shortest(v, std::chars_format::fixed, false);
}

std::string debug(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  double a = std::fabs(v);
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    std::string s = shortest(v, std::chars_format::fixed, false);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // 1.5e+16 -> 1.5e16, 1e-05 -> 1e-5.
  std::string s = shortest(v, std::chars_format::scientific, false);
  std::size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  std::size_t k = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? 1 : 0;
  while (k + 1 < exp.size() && exp[k] == '0') ++k;
  return mant + "e" + (neg ? "-" : "") + exp.substr(k);
}

std::string plain_f32(float v) {
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  return shortest(v, std::chars_format::fixed, false);
}

}  // namespace ombry_cal::number_format
