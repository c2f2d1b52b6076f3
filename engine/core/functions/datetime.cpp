// Date and time functions: date, time, datetime, julianday, unixepoch,
// strftime and timediff over one date-time record (julian-day milliseconds
// plus calendar fields), the parser of time-value texts and the modifiers.
// Every failure (an unparsable value or modifier, a date outside the years
// -4713 to 9999) gives NULL, never an error.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/ascii.h"
#include "engine/core/functions/datetime.h"
#include "engine/core/functions/internal.h"
#include "engine/core/io/io.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::functions {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int64_t kUnixEpochJd = 210866760000000;
constexpr std::int64_t kMaxJd = 464269060799999;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::int64_t sat_i64(double d) { return numeric::f64_to_i64_saturating(d); }

// A standard floating-point number filling the whole text.
std::optional<double> whole_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto r = numeric::str_to_f64(s);
  if (!r) return std::nullopt;
  if (r->form != numeric::NumericTextForm::Real && r->form != numeric::NumericTextForm::Integer) {
    return std::nullopt;
  }
  if (is_ws(s.front()) || is_ws(s.back()) || s.front() == '\v' || s.back() == '\v') {
    return std::nullopt;
  }
  return r->value;
}

}  // namespace

void DateTime::reset_error() {
  *this = DateTime{};
  is_error = true;
}

void DateTime::compute_jd() {
  if (valid_jd) return;
  int Y = 2000, M = 1, D = 1;
  if (valid_ymd) {
    Y = y;
    M = m;
    D = d;
  }
  if (Y < -4713 || Y > 9999 || raw_s) {
    reset_error();
    return;
  }
  if (M < 3) {
    Y -= 1;
    M += 12;
  }
  const std::int64_t A = (static_cast<std::int64_t>(Y) * 36525 + 172251900) / 100;
  const std::int64_t B = (static_cast<std::int64_t>(M) * 306001 + 306001) / 10000;
  const std::int64_t days = A + B + D + (Y + 4800) / 400 - (Y + 4800) / 100;
  jd = days * kMsPerDay - 128433600000;
  valid_jd = true;
  if (valid_hms) {
    jd += static_cast<std::int64_t>(h) * 3600000 + static_cast<std::int64_t>(min) * 60000 +
          sat_i64(s * 1000 + 0.5);
    if (tz != 0) {
      jd -= static_cast<std::int64_t>(tz) * 60000;
      valid_ymd = false;
      valid_hms = false;
      tz = 0;
      is_utc = true;
      is_local = false;
    }
  }
}

void DateTime::compute_ymd() {
  if (valid_ymd) return;
  if (!valid_jd) {
    y = 2000;
    m = 1;
    d = 1;
  } else if (static_cast<std::uint64_t>(jd) > static_cast<std::uint64_t>(kMaxJd)) {
    reset_error();
    return;
  } else {
    const std::int64_t Z = (jd + 43200000) / kMsPerDay;
    const auto G = static_cast<std::int64_t>((static_cast<double>(Z) + 32044.75) / 36524.25);
    const std::int64_t B = Z + G - (G + 48) / 4 + 1498;
    const auto C = static_cast<std::int64_t>((static_cast<double>(B) - 122.1) / 365.25);
    const std::int64_t Dd = (36525 * (C & 32767)) / 100;
    const auto E = static_cast<std::int64_t>(static_cast<double>(B - Dd) / 30.6001);
    const auto X1 = static_cast<std::int64_t>(30.6001 * static_cast<double>(E));
    d = static_cast<int>(B - Dd - X1);
    m = static_cast<int>(E < 14 ? E - 1 : E - 13);
    y = static_cast<int>(m > 2 ? C - 4716 : C - 4715);
    // A number read as a julian day is interpreted now: a modifier that
    // recomputes the julian day from these fields must not fail on it.
    raw_s = false;
  }
  valid_ymd = true;
}

void DateTime::compute_hms() {
  if (valid_hms) return;
  compute_jd();
  const std::int64_t T = (jd + 43200000) % kMsPerDay;
  s = static_cast<double>(T % 60000) / 1000.0;
  min = static_cast<int>(T / 60000 % 60);
  h = static_cast<int>(T / 3600000);
  valid_hms = true;
}

void DateTime::compute_ymd_hms() {
  compute_ymd();
  compute_hms();
}

void DateTime::compute_floor() {
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  n_floor = 0;
  if (d < 29) return;
  switch (m) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return;
    case 2:
      n_floor = d - (leap ? 29 : 28);
      return;
    default:
      n_floor = d == 31 ? 1 : 0;
      return;
  }
}

void DateTime::clear_date_time_zone(bool keep_floor) {
  valid_ymd = false;
  valid_hms = false;
  tz = 0;
  if (!keep_floor) n_floor = 0;
}

void DateTime::set_now(std::int64_t unix_ms) {
  jd = (unix_ms < 0 ? 0 : unix_ms) + kUnixEpochJd;
  valid_jd = true;
  is_utc = true;
  valid_ymd = false;
  valid_hms = false;
  tz = 0;
}

void DateTime::set_number(double x, bool is_integer) {
  s = x;
  raw_s = true;
  const bool ok = is_integer ? (x >= 0 && x <= 5373484) : (x >= 0 && x < 5373484.5);
  if (ok) {
    jd = sat_i64(x * kMsPerDay + 0.5);
    valid_jd = true;
  }
}

namespace {

// `n` digits whose value lies in [lo, hi]; moves `s` past them.
bool get_digits(std::string_view& s, int n, int lo, int hi, int& out) {
  if (static_cast<int>(s.size()) < n) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  s.remove_prefix(static_cast<std::size_t>(n));
  out = v;
  return true;
}

bool trailing_garbage(std::string_view s) {
  for (char c : s) {
    if (!is_ws(c)) return true;
  }
  return false;
}

bool parse_hh_mm_ss(std::string_view s, DateTime& dt) {
  int hh, mm, ss = 0;
  double frac = 0;
  if (!get_digits(s, 2, 0, 24, hh)) return false;
  if (s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!get_digits(s, 2, 0, 59, mm)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!get_digits(s, 2, 0, 59, ss)) return false;
    if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
      s.remove_prefix(1);
      double scale = 1;
      double v = 0;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        v = v * 10 + (s[0] - '0');
        scale *= 10;
        s.remove_prefix(1);
      }
      frac = v / scale;
      if (frac > 0.999) frac = 0.999;
    }
  }
  dt.h = hh;
  dt.min = mm;
  dt.s = ss + frac;
  dt.valid_hms = true;
  dt.valid_jd = false;
  while (!s.empty() && is_ws(s[0])) s.remove_prefix(1);
  if (s.empty()) return true;
  if (s[0] == 'Z' || s[0] == 'z') {
    s.remove_prefix(1);
    if (trailing_garbage(s)) return false;
    dt.is_utc = true;
    dt.tz = 0;
    return true;
  }
  if (s[0] == '+' || s[0] == '-') {
    const int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int zh, zm;
    if (!get_digits(s, 2, 0, 14, zh)) return false;
    if (s.empty() || s[0] != ':') return false;
    s.remove_prefix(1);
    if (!get_digits(s, 2, 0, 59, zm)) return false;
    if (trailing_garbage(s)) return false;
    dt.tz = sign * (zh * 60 + zm);
    if (dt.tz == 0) dt.is_utc = true;
    return true;
  }
  return false;
}

bool parse_date(std::string_view s, DateTime& dt) {
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  int Y, M, D;
  if (!get_digits(s, 4, 0, 9999, Y)) return false;
  if (s.empty() || s[0] != '-') return false;
  s.remove_prefix(1);
  if (!get_digits(s, 2, 1, 12, M)) return false;
  if (s.empty() || s[0] != '-') return false;
  s.remove_prefix(1);
  if (!get_digits(s, 2, 1, 31, D)) return false;
  DateTime t = dt;
  bool has_time = false;
  if (!s.empty()) {
    while (!s.empty() && (is_ws(s[0]) || s[0] == 'T')) s.remove_prefix(1);
    if (!s.empty()) {
      if (!parse_hh_mm_ss(s, t)) return false;
      has_time = true;
    }
  }
  dt = t;
  dt.y = neg ? -Y : Y;
  dt.m = M;
  dt.d = D;
  dt.valid_ymd = true;
  dt.valid_jd = false;
  if (!has_time) dt.valid_hms = false;
  dt.compute_floor();
  if (dt.tz != 0) dt.compute_jd();
  return true;
}

}  // namespace

bool parse_date_or_time(std::string_view text, DateTime& dt, std::int64_t now_unix_ms) {
  if (parse_date(text, dt)) return true;
  {
    DateTime t = dt;
    if (parse_hh_mm_ss(text, t)) {
      dt = t;
      return true;
    }
  }
  if (ombry::ascii::iequals(text, "now")) {
    dt.set_now(now_unix_ms);
    return true;
  }
  const std::string_view trimmed = trim_ws(text);
  if (auto x = whole_number(trimmed)) {
    dt.s = *x;
    dt.raw_s = true;
    if (*x >= 0 && *x < 5373484.5) {
      dt.jd = sat_i64(*x * kMsPerDay + 0.5);
      dt.valid_jd = true;
    }
    return true;
  }
  if (ombry::ascii::iequals(text, "subsec") || ombry::ascii::iequals(text, "subsecond")) {
    dt.use_subsec = true;
    dt.set_now(now_unix_ms);
    return true;
  }
  return false;
}

namespace {

void auto_adjust_date(DateTime& dt) {
  if (!dt.raw_s || dt.valid_jd) {
    dt.raw_s = false;
    return;
  }
  if (dt.s >= -2.1086676e11 && dt.s <= 253402300799.0) {
    dt.jd = sat_i64(dt.s * 1000 + static_cast<double>(kUnixEpochJd) + 0.5);
    dt.valid_jd = true;
    dt.valid_ymd = false;
    dt.valid_hms = false;
    dt.raw_s = false;
    dt.tz = 0;
  }
}

// Month arithmetic: `months` added to the month, carried into the year.
void add_months(DateTime& dt, std::int64_t months) {
  std::int64_t mm = dt.m + months;
  std::int64_t years = 0;
  if (mm > 12) {
    years = (mm - 1) / 12;
    mm = (mm - 1) % 12 + 1;
  } else if (mm < 1) {
    years = -((12 - mm) / 12);
    mm = mm + (-years) * 12;
  }
  dt.y = static_cast<int>(dt.y + years);
  dt.m = static_cast<int>(mm);
}

void add_ms(DateTime& dt, double ms) {
  dt.compute_jd();
  dt.jd += sat_i64(ms < 0 ? ms - 0.5 : ms + 0.5);
  dt.clear_date_time_zone();
}

// Local offset from UTC, in seconds, of `unix_s` seconds after the epoch;
// nullopt when the instant maps to no single local time.
std::optional<std::int64_t> local_offset(std::int64_t unix_s) {
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return static_cast<std::int64_t>(tm.tm_gmtoff);
}

bool parse_modifier(DateTime& dt, std::string_view text, std::size_t index) {
  if (text.empty()) return false;
  const char first = ombry::ascii::to_lower(text[0]);
  if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
    std::string_view t = trim_ws(text);
    // Date shift: [+-]YYYY-MM-DD[ HH:MM[:SS[.fff]]].
    {
      std::string_view u = t;
      int sign = 1;
      if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
        sign = u[0] == '-' ? -1 : 1;
        u.remove_prefix(1);
      }
      if (u.size() >= 10 && u[4] == '-' && u[7] == '-' && (u.size() == 10 || u[10] == ' ')) {
        std::string_view v = u;
        int Y, M, D;
        if (!get_digits(v, 4, 0, 9999, Y)) return false;
        v.remove_prefix(1);
        if (!get_digits(v, 2, 0, 11, M)) return false;
        v.remove_prefix(1);
        if (!get_digits(v, 2, 0, 30, D)) return false;
        dt.compute_ymd_hms();
        dt.valid_jd = false;
        dt.y += sign * Y;
        add_months(dt, sign * M);
        dt.compute_floor();
        dt.compute_jd();
        dt.jd += static_cast<std::int64_t>(sign) * D * kMsPerDay;
        if (!v.empty()) {
          while (!v.empty() && is_ws(v[0])) v.remove_prefix(1);
          DateTime tmp;
          if (!parse_hh_mm_ss(v, tmp)) return false;
          const std::int64_t ms = static_cast<std::int64_t>(tmp.h) * 3600000 +
                                  static_cast<std::int64_t>(tmp.min) * 60000 +
                                  static_cast<std::int64_t>(tmp.s * 1000);
          dt.jd += sign * ms;
        }
        dt.clear_date_time_zone(true);
        return true;
      }
    }
    // Time shift: [+-]HH:MM[:SS[.fff]].
    if (t.find(':') != std::string_view::npos) {
      std::string_view u = t;
      int sign = 1;
      if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
        sign = u[0] == '-' ? -1 : 1;
        u.remove_prefix(1);
      }
      DateTime tmp;
      if (parse_hh_mm_ss(u, tmp)) {
        dt.compute_jd();
        const std::int64_t ms = static_cast<std::int64_t>(tmp.h) * 3600000 +
                                static_cast<std::int64_t>(tmp.min) * 60000 +
                                static_cast<std::int64_t>(tmp.s * 1000);
        dt.jd += sign * ms;
        dt.clear_date_time_zone();
        return true;
      }
    }
    // A number and a unit.
    std::size_t sp = 0;
    while (sp < t.size() && !is_ws(t[sp])) ++sp;
    auto n = whole_number(t.substr(0, sp));
    std::string_view rest = t.substr(sp);
    while (!rest.empty() && is_ws(rest[0])) rest.remove_prefix(1);
    std::size_t unit_end = 0;
    while (unit_end < rest.size() && !is_ws(rest[unit_end])) ++unit_end;
    const std::string_view unit = rest.substr(0, unit_end);
    if (!n) return false;
    const double x = *n;
    struct Unit {
      const char* one;
      const char* many;
      double limit;
      double ms;
    };
    static constexpr Unit kUnits[] = {
        {"second", "seconds", 4.6427e14, 1000.0}, {"minute", "minutes", 7.7379e12, 60000.0},
        {"hour", "hours", 1.2897e11, 3600000.0},  {"day", "days", 5373485, 86400000.0},
        {"month", "months", 176546, 0},           {"year", "years", 14713, 0},
    };
    for (const Unit& u : kUnits) {
      if (!ombry::ascii::iequals(unit, u.one) && !ombry::ascii::iequals(unit, u.many)) continue;
      if (!(std::fabs(x) < u.limit)) return false;
      if (u.ms > 0) {
        add_ms(dt, x * u.ms);
        return true;
      }
      const bool months = u.one[0] == 'm';
      dt.compute_ymd_hms();
      const auto whole = static_cast<std::int64_t>(x);
      if (months) {
        add_months(dt, whole);
      } else {
        dt.y = static_cast<int>(dt.y + whole);
      }
      dt.compute_floor();
      dt.valid_jd = false;
      dt.compute_jd();
      const double frac = x - static_cast<double>(whole);
      if (std::fabs(frac) > 2.220446049250313e-16) {
        const double ms = frac * (months ? 30.0 : 365.0) * kMsPerDay;
        dt.jd += sat_i64(ms < 0 ? ms - 0.5 : ms + 0.5);
      }
      // What the day overflowed its month by stays for a later "floor".
      dt.clear_date_time_zone(true);
      return true;
    }
    return false;
  }
  if (ombry::ascii::iequals(text, "auto")) {
    if (index != 0) return false;
    auto_adjust_date(dt);
    return true;
  }
  if (ombry::ascii::iequals(text, "ceiling")) {
    dt.compute_jd();
    dt.clear_date_time_zone();
    return true;
  }
  if (ombry::ascii::iequals(text, "floor")) {
    dt.compute_jd();
    if (dt.n_floor != 0) dt.jd -= static_cast<std::int64_t>(dt.n_floor) * kMsPerDay;
    dt.clear_date_time_zone();
    return true;
  }
  if (ombry::ascii::iequals(text, "julianday")) {
    if (index != 0 || !dt.valid_jd || !dt.raw_s) return false;
    dt.raw_s = false;
    return true;
  }
  if (ombry::ascii::iequals(text, "localtime")) {
    if (dt.is_local) return true;
    dt.compute_jd();
    auto off = local_offset((dt.jd - kUnixEpochJd) / 1000);
    if (off) dt.jd += *off * 1000;
    dt.clear_date_time_zone();
    dt.is_utc = false;
    dt.is_local = true;
    return true;
  }
  if (ombry::ascii::iequals(text, "utc")) {
    if (dt.is_utc) return true;
    dt.compute_jd();
    auto off = local_offset((dt.jd - kUnixEpochJd) / 1000);
    if (off) dt.jd -= *off * 1000;
    dt.clear_date_time_zone();
    dt.is_utc = true;
    dt.is_local = false;
    return true;
  }
  if (ombry::ascii::iequals(text, "subsec") || ombry::ascii::iequals(text, "subsecond")) {
    dt.use_subsec = true;
    return true;
  }
  if (text.size() > 9 && ombry::ascii::iequals(text.substr(0, 9), "start of ")) {
    if (!dt.valid_jd && !dt.valid_ymd && !dt.valid_hms) return false;
    const std::string_view what = text.substr(9);
    if (!ombry::ascii::iequals(what, "day") && !ombry::ascii::iequals(what, "month") &&
        !ombry::ascii::iequals(what, "year"))
      return false;
    dt.compute_ymd();
    dt.valid_hms = true;
    dt.h = 0;
    dt.min = 0;
    dt.s = 0;
    dt.raw_s = false;
    dt.tz = 0;
    dt.n_floor = 0;
    dt.valid_jd = false;
    if (ombry::ascii::iequals(what, "year")) {
      dt.m = 1;
      dt.d = 1;
    } else if (ombry::ascii::iequals(what, "month")) {
      dt.d = 1;
    }
    return true;
  }
  if (ombry::ascii::iequals(text, "unixepoch")) {
    if (index != 0 || !dt.raw_s) return false;
    dt.jd = sat_i64(dt.s * 1000 + static_cast<double>(kUnixEpochJd) + 0.5);
    dt.valid_jd = true;
    dt.valid_ymd = false;
    dt.valid_hms = false;
    dt.raw_s = false;
    dt.tz = 0;
    return true;
  }
  if (text.size() > 8 && ombry::ascii::iequals(text.substr(0, 8), "weekday ")) {
    auto n = whole_number(trim_ws(text.substr(8)));
    if (!n || *n < 0 || *n >= 7 || std::trunc(*n) != *n) return false;
    const auto N = static_cast<std::int64_t>(*n);
    dt.compute_ymd_hms();
    dt.valid_jd = false;
    dt.compute_jd();
    const std::int64_t W = ((dt.jd + 129600000) / kMsPerDay) % 7;
    dt.jd += (N >= W ? N - W : N - W + 7) * kMsPerDay;
    dt.clear_date_time_zone();
    return true;
  }
  return false;
}

using detail::Args;
using detail::Ctx;
using types::Value;
using types::ValueRef;

std::int64_t now_unix_ms(const Ctx&) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The record of a time value; false gives a NULL result.
bool time_value(const ValueRef& v, DateTime& dt, const Ctx& c) {
  if (v.is_integer()) {
    dt.set_number(static_cast<double>(v.as_numeric().as_integer()), true);
    return true;
  }
  if (v.is_float()) {
    dt.set_number(v.as_numeric().as_float(), false);
    return true;
  }
  if (v.is_text()) return parse_date_or_time(v.text_view(), dt, now_unix_ms(c));
  return false;
}

bool apply_modifiers(Args a, std::size_t first, DateTime& dt) {
  for (std::size_t i = first; i < a.size(); ++i) {
    if (!a[i].is_text()) return false;
    if (!parse_modifier(dt, a[i].text_view(), i - first)) return false;
  }
  return true;
}

std::string pad_int(std::int64_t v, int width) {
  char buf[32];
  if (v < 0) {
    std::snprintf(buf, sizeof buf, "-%0*lld", width, static_cast<long long>(-v));
  } else {
    std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  }
  return buf;
}

// Zero-padded to `width` characters with a minus sign counted in them.
std::string pad_within(std::int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

std::string date_part(const DateTime& dt) {
  return pad_int(dt.y, 4) + "-" + pad_int(dt.m, 2) + "-" + pad_int(dt.d, 2);
}

std::string seconds_text(double s, bool subsec) {
  char buf[32];
  if (subsec) {
    std::snprintf(buf, sizeof buf, "%06.3f", s);
  } else {
    std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(s));
  }
  return buf;
}

std::string time_part(const DateTime& dt) {
  return pad_int(dt.h, 2) + ":" + pad_int(dt.min, 2) + ":" + seconds_text(dt.s, dt.use_subsec);
}

enum class Output { Date, Time, DateTime, JulianDay, UnixEpoch };

template <Output O>
VResult<Value> fn_datetime(Args a, const Ctx& c) {
  DateTime dt;
  if (a.empty()) {
    dt.set_now(now_unix_ms(c));
  } else {
    if (!time_value(a[0], dt, c)) return Value::null();
    if (!apply_modifiers(a, 1, dt)) return Value::null();
  }
  dt.compute_jd();
  if (dt.is_error || static_cast<std::uint64_t>(dt.jd) > static_cast<std::uint64_t>(kMaxJd)) {
    return Value::null();
  }
  if (a.size() <= 1 && dt.valid_ymd && dt.d > 28) dt.valid_ymd = false;
  if (O == Output::JulianDay) return Value::from_f64(static_cast<double>(dt.jd) / kMsPerDay);
  if (O == Output::UnixEpoch) {
    const std::int64_t u = dt.jd - kUnixEpochJd;
    if (dt.use_subsec) return Value::from_f64(static_cast<double>(u) / 1000.0);
    return Value::integer(u / 1000);
  }
  dt.compute_ymd_hms();
  if (dt.is_error) return Value::null();
  switch (O) {
    case Output::Date:
      return Value::text(date_part(dt));
    case Output::Time:
      return Value::text(time_part(dt));
    default:
      return Value::text(date_part(dt) + " " + time_part(dt));
  }
}

int day_of_year(const DateTime& dt) {
  DateTime jan1;
  jan1.y = dt.y;
  jan1.m = 1;
  jan1.d = 1;
  jan1.valid_ymd = true;
  jan1.compute_jd();
  DateTime day;
  day.y = dt.y;
  day.m = dt.m;
  day.d = dt.d;
  day.valid_ymd = true;
  day.compute_jd();
  return static_cast<int>((day.jd - jan1.jd) / kMsPerDay);  // from 0
}

// The ISO 8601 week-numbering year and week of the date.
void iso_week(const DateTime& dt, int& year, int& week) {
  const std::int64_t monday_dow = ((dt.jd + 43200000) / kMsPerDay) % 7;
  DateTime th;
  th.jd = dt.jd + (3 - monday_dow) * kMsPerDay;
  th.valid_jd = true;
  if (th.jd > kMaxJd) th.reset_error();
  th.compute_ymd();
  year = th.y;
  week = day_of_year(th) / 7 + 1;
}

std::string julian_text(double j) {
  char buf[64];
  const double mag = std::fabs(j);
  if (mag >= 1000000 && mag < 10000000) {
    std::snprintf(buf, sizeof buf, "%.9f", j);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  // The shortest text that reads back as the same real, in plain notation.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, j);
    if (std::strtod(buf, nullptr) == j) break;
  }
  std::string s = buf;
  if (s.find('e') != std::string::npos) {
    std::snprintf(buf, sizeof buf, "%.17f", j);
    s = buf;
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
  }
  return s;
}

VResult<Value> fn_strftime(Args a, const Ctx& c) {
  if (a.empty() || a[0].is_null()) return Value::null();
  const std::string fmt = detail::text_of(a[0]);
  DateTime dt;
  if (a.size() < 2) {
    dt.set_now(now_unix_ms(c));
  } else if (a[1].is_text() && ombry::ascii::iequals(a[1].text_view(), "now")) {
    dt.set_now(now_unix_ms(c));
  } else if (a[1].is_text() && whole_number(a[1].text_view())) {
    dt.set_number(*whole_number(a[1].text_view()), false);
  } else if (!time_value(a[1], dt, c)) {
    return Value::null();
  }
  if (!apply_modifiers(a, 2, dt)) return Value::null();
  dt.compute_jd();
  // A julian day before day 0 or beyond the year 9999 is out of range, as
  // for the other date and time functions: its weekday and day of the year
  // would be nonsense.
  if (dt.is_error || static_cast<std::uint64_t>(dt.jd) > static_cast<std::uint64_t>(kMaxJd)) {
    return Value::null();
  }
  dt.compute_ymd_hms();
  // A date beyond the supported range has no fields to format.
  if (dt.is_error) return Value::null();
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    if (++i == fmt.size()) return Value::null();
    char buf[64];
    const int hour12 = dt.h % 12 == 0 ? 12 : dt.h % 12;
    const std::int64_t sunday_dow = ((dt.jd + 129600000) / kMsPerDay) % 7;
    const std::int64_t monday_dow = ((dt.jd + 43200000) / kMsPerDay) % 7;
    switch (fmt[i]) {
      case 'd':
        out += pad_int(dt.d, 2);
        break;
      case 'e':
        std::snprintf(buf, sizeof buf, "%2d", dt.d);
        out += buf;
        break;
      case 'f':
        std::snprintf(buf, sizeof buf, "%06.3f", std::min(dt.s, 59.999));
        out += buf;
        break;
      case 'F':
        out += pad_within(dt.y, 4) + "-" + pad_int(dt.m, 2) + "-" + pad_int(dt.d, 2);
        break;
      case 'g': {
        int y, w;
        iso_week(dt, y, w);
        out += pad_within(y % 100, 2);
        break;
      }
      case 'G': {
        int y, w;
        iso_week(dt, y, w);
        out += pad_within(y, 4);
        break;
      }
      case 'H':
        out += pad_int(dt.h, 2);
        break;
      case 'I':
        out += pad_int(hour12, 2);
        break;
      case 'j':
        out += pad_int(day_of_year(dt) + 1, 3);
        break;
      case 'J':
        out += julian_text(static_cast<double>(dt.jd) / kMsPerDay);
        break;
      case 'k':
        std::snprintf(buf, sizeof buf, "%2d", dt.h);
        out += buf;
        break;
      case 'l':
        std::snprintf(buf, sizeof buf, "%2d", hour12);
        out += buf;
        break;
      case 'm':
        out += pad_int(dt.m, 2);
        break;
      case 'M':
        out += pad_int(dt.min, 2);
        break;
      case 'p':
        out += dt.h < 12 ? "AM" : "PM";
        break;
      case 'P':
        out += dt.h < 12 ? "am" : "pm";
        break;
      case 'R':
        out += pad_int(dt.h, 2) + ":" + pad_int(dt.min, 2);
        break;
      case 's':
        if (dt.use_subsec) {
          std::snprintf(buf, sizeof buf, "%.3f",
                        static_cast<double>(dt.jd - kUnixEpochJd) / 1000.0);
          out += buf;
        } else {
          out += std::to_string((dt.jd - kUnixEpochJd) / 1000);
        }
        break;
      case 'S':
        out += pad_int(static_cast<int>(dt.s), 2);
        break;
      case 'T':
        out +=
            pad_int(dt.h, 2) + ":" + pad_int(dt.min, 2) + ":" + pad_int(static_cast<int>(dt.s), 2);
        break;
      case 'u':
        out += std::to_string(sunday_dow == 0 ? 7 : sunday_dow);
        break;
      case 'U':
        out += pad_int((day_of_year(dt) + 7 - sunday_dow) / 7, 2);
        break;
      case 'V': {
        int y, w;
        iso_week(dt, y, w);
        out += pad_int(w, 2);
        break;
      }
      case 'w':
        out += std::to_string(sunday_dow);
        break;
      case 'W':
        out += pad_int((day_of_year(dt) + 7 - monday_dow) / 7, 2);
        break;
      case 'Y':
        out += pad_within(dt.y, 4);
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        return Value::null();
    }
  }
  return Value::text(std::move(out));
}

VResult<Value> fn_timediff(Args a, const Ctx& c) {
  if (a.size() != 2) return Value::null();
  DateTime x, y;
  if (!time_value(a[0], x, c) || !time_value(a[1], y, c)) return Value::null();
  x.compute_jd();
  y.compute_jd();
  if (x.is_error || y.is_error) return Value::null();
  x.compute_ymd_hms();
  y.compute_ymd_hms();
  const bool positive = x.jd >= y.jd;
  const DateTime& L = positive ? x : y;
  const DateTime& E = positive ? y : x;
  int months = L.m - E.m;
  int years = L.y - E.y;
  if (months < 0) {
    months += 12;
    years -= 1;
  }
  auto shifted = [&](int yy, int mm) {
    DateTime t = E;
    t.valid_jd = false;
    t.y += yy;
    add_months(t, mm);
    t.compute_jd();
    return t.jd;
  };
  std::int64_t s = shifted(years, months);
  while (s > L.jd) {
    months -= 1;
    if (months < 0) {
      months = 11;
      years -= 1;
    }
    s = shifted(years, months);
  }
  const std::int64_t R = L.jd - s;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%c%04d-%02d-%02lld %02lld:%02lld:%06.3f", positive ? '+' : '-',
                years, months, static_cast<long long>(R / kMsPerDay),
                static_cast<long long>(R % kMsPerDay / 3600000),
                static_cast<long long>(R % 3600000 / 60000),
                static_cast<double>(R % 60000) / 1000.0);
  return Value::text(buf);
}

constexpr detail::ScalarDef kDateTime[] = {
    {"date", 0, detail::kVariadic, false, fn_datetime<Output::Date>},
    {"time", 0, detail::kVariadic, false, fn_datetime<Output::Time>},
    {"datetime", 0, detail::kVariadic, false, fn_datetime<Output::DateTime>},
    {"julianday", 0, detail::kVariadic, false, fn_datetime<Output::JulianDay>},
    {"unixepoch", 0, detail::kVariadic, false, fn_datetime<Output::UnixEpoch>},
    {"strftime", 1, detail::kVariadic, false, fn_strftime},
    {"timediff", 2, 2, false, fn_timediff},
};

}  // namespace

std::span<const detail::ScalarDef> detail::datetime_scalars() { return kDateTime; }

}  // namespace qorda_core::functions
