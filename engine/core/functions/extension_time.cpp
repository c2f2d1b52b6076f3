// The time functions of the built-in extension set: an instant with
// nanosecond precision that crosses SQL as a 13-byte blob (version byte 1,
// big-endian seconds since 0001-01-01T00:00:00Z, big-endian nanoseconds),
// durations as integer nanoseconds, and the constructors, field readers,
// arithmetic, truncation, rounding, renderings and parsing over them.
// Every failure is an error or NULL, never an abort: the calendar
// arithmetic checks every product and sum against the supported years.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/functions/internal.h"

namespace qorda_core::functions::detail {

namespace {

constexpr std::int64_t kNanos = 1000000000;
constexpr std::int64_t kDaySeconds = 86400;
// Unix time of 0001-01-01T00:00:00Z.
constexpr std::int64_t kEraOffset = 62135596800;
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;
// The largest span, in seconds, that a construction step may add.
constexpr std::int64_t kMaxStepSeconds = 9223372036854775;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct Civil {
  std::int64_t year;
  std::int64_t month;  // 1..12
  std::int64_t day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
std::int64_t month_days(std::int64_t y, std::int64_t m) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// One instant in UTC: unix seconds and the nanoseconds field (at or above
// 10^9 only for a leap second, at a second of the minute of 59).
struct Time {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  std::int64_t days() const { return floor_div(seconds, kDaySeconds); }
  std::int64_t second_of_day() const { return floor_mod(seconds, kDaySeconds); }
  Civil civil() const { return civil_from_days(days()); }
  auto key() const { return std::pair(seconds, nanos); }
};

bool year_supported(std::int64_t y) { return y >= kMinYear && y <= kMaxYear; }
bool seconds_supported(std::int64_t s) {
  // Far beyond the calendar the division below would still be exact, but
  // the year test must not see an overflowed day count.
  if (s > 9000000000000 || s < -9000000000000) return false;
  return year_supported(civil_from_days(floor_div(s, kDaySeconds)).year);
}

std::optional<Time> make_time(std::int64_t seconds, std::int64_t nanos) {
  if (!seconds_supported(seconds)) return std::nullopt;
  if (nanos < 0 || nanos > 1999999999) return std::nullopt;
  if (nanos >= kNanos && floor_mod(seconds, 60) != 59) return std::nullopt;
  return Time{seconds, static_cast<std::uint32_t>(nanos)};
}

// Seconds plus a carry of nanoseconds, each checked.
std::optional<Time> add_nanos(const Time& t, std::int64_t secs, std::int64_t nanos) {
  std::int64_t s = 0;
  if (__builtin_add_overflow(t.seconds, secs, &s)) return std::nullopt;
  std::int64_t n = static_cast<std::int64_t>(t.nanos % kNanos) + nanos;
  if (__builtin_add_overflow(s, floor_div(n, kNanos), &s)) return std::nullopt;
  n = floor_mod(n, kNanos);
  return make_time(s, n);
}

VarloError text_error(std::string text) { return VarloError::extension(std::move(text)); }
VResult<Value> fail(std::string text) { return ombry::err(text_error(std::move(text))); }
// The two errors that carry only a code.
VResult<Value> fail_code1() { return fail("Error"); }
VResult<Value> fail_code2() { return fail("Invalid Argument"); }

VResult<Time> from_blob(std::span<const std::uint8_t> b) {
  if (b.size() != 13) return ombry::err(text_error("invalid time blob size"));
  if (b[0] != 1) return ombry::err(text_error("mismatch time blob version"));
  std::uint64_t raw = 0;
  for (std::size_t i = 1; i < 9; ++i) raw = (raw << 8) | b[i];
  std::uint32_t nanos = 0;
  for (std::size_t i = 9; i < 13; ++i) nanos = (nanos << 8) | b[i];
  std::int64_t unix_seconds = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(raw), kEraOffset, &unix_seconds)) {
    return ombry::err(text_error("invalid datetime format"));
  }
  auto t = make_time(unix_seconds, nanos);
  if (!t) return ombry::err(text_error("invalid datetime format"));
  return *t;
}

Value to_blob(const Time& t) {
  types::Blob b(13);
  b[0] = 1;
  const auto raw = static_cast<std::uint64_t>(t.seconds + kEraOffset);
  for (std::size_t i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(raw >> (56 - 8 * i));
  for (std::size_t i = 0; i < 4; ++i) b[9 + i] = static_cast<std::uint8_t>(t.nanos >> (24 - 8 * i));
  return Value::blob(std::move(b));
}

Time now_time() {
  using namespace std::chrono;
  const std::int64_t ns =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return Time{floor_div(ns, kNanos), static_cast<std::uint32_t>(floor_mod(ns, kNanos))};
}

// The first of the month `months` months after January of year 1.
std::optional<std::int64_t> first_of_month_days(std::int64_t months) {
  const std::int64_t y = 1 + floor_div(months, 12);
  if (!year_supported(y)) return std::nullopt;
  return days_from_civil(y, 1 + floor_mod(months, 12), 1);
}

// Components carry over: day 0 is the last day of the month before, hour 24
// is the next midnight; year 0 and month 0 add nothing.
std::optional<Time> time_date(std::int32_t year, std::int32_t month, std::int64_t day,
                              std::int64_t hour, std::int64_t minute, std::int64_t second,
                              std::int64_t nanos) {
  std::int64_t months = 0;
  if (year != 0) {
    const std::int64_t y1 = static_cast<std::int64_t>(year) - 1;
    if ((y1 < 0 ? -y1 : y1) > 178956970) return std::nullopt;
    months = y1 * 12;
    if (!first_of_month_days(months)) return std::nullopt;
  }
  if (month != 0) months += static_cast<std::int64_t>(month) - 1;
  const auto start = first_of_month_days(months);
  if (!start) return std::nullopt;
  Time t{*start * kDaySeconds, 0};
  const std::pair<std::int64_t, std::int64_t> steps[] = {
      {day - 1, kDaySeconds}, {hour, 3600}, {minute, 60}, {second, 1}};
  for (const auto& [count, unit] : steps) {
    std::int64_t secs = 0;
    if (__builtin_mul_overflow(count, unit, &secs)) return std::nullopt;
    if (secs > kMaxStepSeconds || secs < -kMaxStepSeconds) return std::nullopt;
    auto next = add_nanos(t, secs, 0);
    if (!next) return std::nullopt;
    t = *next;
  }
  return add_nanos(t, 0, nanos);
}

std::int64_t weekday(const Time& t) { return floor_mod(t.days() + 4, 7); }
std::int64_t yearday(const Time& t) {
  const Civil c = t.civil();
  return t.days() - days_from_civil(c.year, 1, 1) + 1;
}
// The ISO 8601 week date's year and week: the week's Thursday decides both.
std::pair<std::int64_t, std::int64_t> iso_week(const Time& t) {
  const std::int64_t wd = weekday(t) == 0 ? 7 : weekday(t);
  const std::int64_t thursday = t.days() + (4 - wd);
  const std::int64_t y = civil_from_days(thursday).year;
  return {y, (thursday - days_from_civil(y, 1, 1)) / 7 + 1};
}

enum class Field {
  Millennium,
  Century,
  Decade,
  Year,
  Quarter,
  Month,
  Week,
  Day,
  Hour,
  Minute,
  Second,
  Milli,
  Micro,
  Nano,
  IsoYear,
  IsoWeek,
  IsoDow,
  YearDay,
  Weekday,
  Epoch,
};

// Exact, lower-case names only.
std::optional<Field> field_of(std::string_view s, bool for_trunc) {
  struct Name {
    std::string_view name;
    Field field;
    bool get;
    bool trunc;
  };
  static constexpr Name kNames[] = {
      {"millennium", Field::Millennium, true, true},
      {"century", Field::Century, true, true},
      {"decade", Field::Decade, true, true},
      {"year", Field::Year, true, true},
      {"quarter", Field::Quarter, true, true},
      {"month", Field::Month, true, true},
      {"week", Field::Week, false, true},
      {"day", Field::Day, true, true},
      {"hour", Field::Hour, true, true},
      {"minute", Field::Minute, true, true},
      {"second", Field::Second, true, true},
      {"millisecond", Field::Milli, true, true},
      {"milli", Field::Milli, true, true},
      {"microsecond", Field::Micro, true, true},
      {"micro", Field::Micro, true, true},
      {"nanosecond", Field::Nano, true, false},
      {"nano", Field::Nano, true, false},
      {"isoyear", Field::IsoYear, true, false},
      {"isoweek", Field::IsoWeek, true, false},
      {"isodow", Field::IsoDow, true, false},
      {"yearday", Field::YearDay, true, false},
      {"weekday", Field::Weekday, true, false},
      {"epoch", Field::Epoch, true, false},
  };
  for (const auto& n : kNames) {
    if (n.name == s && (for_trunc ? n.trunc : n.get)) return n.field;
  }
  return std::nullopt;
}

Value time_get(const Time& t, Field f) {
  const Civil c = t.civil();
  const std::int64_t sod = t.second_of_day();
  switch (f) {
    case Field::Millennium:
      return Value::integer(c.year / 1000);
    case Field::Century:
      return Value::integer(c.year / 100);
    case Field::Decade:
      return Value::integer(c.year / 10);
    case Field::Year:
      return Value::integer(c.year);
    case Field::Quarter:
      return Value::integer((c.month + 2) / 3);
    case Field::Month:
      return Value::integer(c.month);
    case Field::Day:
      return Value::integer(c.day);
    case Field::Hour:
      return Value::integer(sod / 3600);
    case Field::Minute:
      return Value::integer((sod / 60) % 60);
    case Field::Second:
      return Value::from_f64(static_cast<double>(sod % 60) + static_cast<double>(t.nanos) / 1e9);
    case Field::Milli:
      return Value::integer((t.nanos / 1000000) % 1000);
    case Field::Micro:
      return Value::integer((t.nanos / 1000) % 1000000);
    case Field::Nano:
      return Value::integer(t.nanos % kNanos);
    case Field::IsoYear:
      return Value::integer(iso_week(t).first);
    case Field::IsoWeek:
      return Value::integer(iso_week(t).second);
    case Field::IsoDow:
    case Field::Weekday:
      return Value::integer(weekday(t));
    case Field::YearDay:
      return Value::integer(yearday(t));
    case Field::Epoch:
      return Value::from_f64(static_cast<double>(t.seconds) + static_cast<double>(t.nanos) / 1e9);
    case Field::Week:
      break;
  }
  return Value::null();
}

std::optional<Time> trunc_field(const Time& t, Field f) {
  const Civil c = t.civil();
  const std::int64_t sod = t.second_of_day();
  const auto y = static_cast<std::int32_t>(c.year);
  const auto m = static_cast<std::int32_t>(c.month);
  const std::int64_t h = sod / 3600, mi = (sod / 60) % 60, s = sod % 60;
  switch (f) {
    case Field::Millennium:
      return time_date(y / 1000 * 1000, 1, 1, 0, 0, 0, 0);
    case Field::Century:
      return time_date(y / 100 * 100, 1, 1, 0, 0, 0, 0);
    case Field::Decade:
      return time_date(y / 10 * 10, 1, 1, 0, 0, 0, 0);
    case Field::Year:
      return time_date(y, 1, 1, 0, 0, 0, 0);
    case Field::Quarter:
      return time_date(y, m - ((m - 1) % 3), 1, 0, 0, 0, 0);
    case Field::Month:
      return time_date(y, m, 1, 0, 0, 0, 0);
    case Field::Week: {
      const auto [iso_year, week] = iso_week(t);
      auto start = time_date(static_cast<std::int32_t>(iso_year), 1, 1, 0, 0, 0, 0);
      if (!start) return std::nullopt;
      return add_nanos(*start, (week - 1) * 7 * kDaySeconds, 0);
    }
    case Field::Day:
      return time_date(y, m, c.day, 0, 0, 0, 0);
    case Field::Hour:
      return time_date(y, m, c.day, h, 0, 0, 0);
    case Field::Minute:
      return time_date(y, m, c.day, h, mi, 0, 0);
    case Field::Second:
      return time_date(y, m, c.day, h, mi, s, 0);
    case Field::Milli:
      return time_date(y, m, c.day, h, mi, s, t.nanos / 1000000 * 1000000);
    case Field::Micro:
      return time_date(y, m, c.day, h, mi, s, t.nanos / 1000 * 1000);
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> unix_nanos(const Time& t) {
  std::int64_t n = 0;
  if (__builtin_mul_overflow(t.seconds, kNanos, &n)) return std::nullopt;
  if (__builtin_add_overflow(n, static_cast<std::int64_t>(t.nanos), &n)) return std::nullopt;
  return n;
}

Time from_unix_nanos(std::int64_t n) {
  return Time{floor_div(n, kNanos), static_cast<std::uint32_t>(floor_mod(n, kNanos))};
}

// Truncation (`round` false) or rounding to a multiple of `d` nanoseconds
// counted from 1970; a half rounds up.
VResult<Time> to_multiple(const Time& t, std::int64_t d, bool round) {
  const auto n = unix_nanos(t);
  if (d <= 0 || !n) return ombry::err(text_error("rounding error"));
  const std::int64_t r = *n % d;
  if (r == 0) return t;
  const std::int64_t down = r > 0 ? r : d + r;
  const std::int64_t up = r > 0 ? d - r : -r;
  std::int64_t out = 0;
  if (round && up <= down) {
    if (__builtin_add_overflow(*n, up, &out)) return ombry::err(text_error("rounding error"));
  } else if (__builtin_sub_overflow(*n, down, &out)) {
    return ombry::err(text_error("rounding error"));
  }
  return from_unix_nanos(out);
}

// Months added with the day clamped to the last of the resulting month.
std::optional<Time> add_months_clamped(const Time& t, std::int64_t months) {
  const Civil c = t.civil();
  const std::int64_t index = (c.year - 1) * 12 + (c.month - 1) + months;
  const std::int64_t y = 1 + floor_div(index, 12);
  const std::int64_t m = 1 + floor_mod(index, 12);
  if (!year_supported(y)) return std::nullopt;
  const std::int64_t d = std::min(c.day, month_days(y, m));
  return make_time(days_from_civil(y, m, d) * kDaySeconds + t.second_of_day(), t.nanos);
}

VResult<Time> time_add_date(Time t, std::int32_t years, std::int32_t months, std::int64_t days) {
  const VarloError creation = text_error("time creation error");
  if (years != 0) {
    const std::int64_t y = years;
    if ((y < 0 ? -y : y) * 12 > INT32_MAX) return ombry::err(creation);
    auto next = add_months_clamped(t, y * 12);
    if (!next) return ombry::err(creation);
    t = *next;
  }
  if (months != 0) {
    if (months == INT32_MIN) return ombry::err(creation);
    auto next = add_months_clamped(t, months);
    if (!next) return ombry::err(creation);
    t = *next;
  }
  std::int64_t secs = 0;
  if (__builtin_mul_overflow(days, kDaySeconds, &secs) || secs > kMaxStepSeconds ||
      secs < -kMaxStepSeconds) {
    return ombry::err(creation);
  }
  auto next = add_nanos(t, secs, 0);
  if (!next) return ombry::err(creation);
  return *next;
}

enum class Layout { Iso, DateTime, Date, TimeOfDay };

std::string two(std::int64_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
  return b;
}

VResult<std::string> render(const Time& t, std::int32_t offset, Layout layout) {
  if (offset < -86399 || offset > 86399) return ombry::err(text_error("invalid datetime format"));
  const Time local{t.seconds + offset, t.nanos};
  const Civil c = local.civil();
  const std::int64_t sod = local.second_of_day();
  char year[24];
  std::snprintf(year, sizeof year, c.year < 0 ? "%05lld" : "%04lld",
                static_cast<long long>(c.year));
  const std::string date = std::string(year) + "-" + two(c.month) + "-" + two(c.day);
  // A leap second shows as second 60.
  const std::int64_t sec = sod % 60 + (t.nanos >= kNanos ? 1 : 0);
  const std::string clock = two(sod / 3600) + ":" + two((sod / 60) % 60) + ":" + two(sec);
  switch (layout) {
    case Layout::Date:
      return date;
    case Layout::TimeOfDay:
      return clock;
    case Layout::DateTime:
      return date + " " + clock;
    case Layout::Iso:
      break;
  }
  std::string out = date + "T" + clock;
  if (t.nanos % kNanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", static_cast<unsigned>(t.nanos % kNanos));
    out += frac;
  }
  if (offset == 0) return out + "Z";
  const std::int32_t a = offset < 0 ? -offset : offset;
  return out + (offset < 0 ? "-" : "+") + two(a / 3600) + ":" + two((a / 60) % 60);
}

// --- Parsing: RFC 3339, then "Y-m-d H:M:S", "Y-m-d" and "H:M:S". ---

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool lit_any(char a, char b) { return lit(a) || lit(b); }
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    return v;
  }
};

std::optional<std::int64_t> parse_date(Cursor& c) {
  bool negative = false;
  if (c.lit('-')) negative = true;
  auto y = c.digits(4, 6);
  if (!y || !c.lit('-')) return std::nullopt;
  auto m = c.digits(2, 2);
  if (!m || !c.lit('-')) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d) return std::nullopt;
  const std::int64_t year = negative ? -*y : *y;
  if (*m < 1 || *m > 12 || *d < 1 || *d > month_days(year, *m)) return std::nullopt;
  if (!year_supported(year)) return std::nullopt;
  return days_from_civil(year, *m, *d);
}

std::optional<std::int64_t> parse_clock(Cursor& c) {
  auto h = c.digits(2, 2);
  if (!h || !c.lit(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi || !c.lit(':')) return std::nullopt;
  auto s = c.digits(2, 2);
  if (!s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return *h * 3600 + *mi * 60 + *s;
}

std::optional<Time> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto days = parse_date(c);
  if (!days || !c.lit_any('T', 't')) return std::nullopt;
  auto clock = parse_clock(c);
  if (!clock) return std::nullopt;
  std::int64_t nanos = 0;
  if (c.lit('.')) {
    const std::size_t start = c.i;
    auto f = c.digits(1, 9);
    if (!f) return std::nullopt;
    for (std::size_t n = c.i - start; n < 9; ++n) *f *= 10;
    nanos = *f;
    while (!c.done() && text[c.i] >= '0' && text[c.i] <= '9') ++c.i;  // beyond nanoseconds
  }
  std::int64_t offset = 0;
  if (!c.lit_any('Z', 'z')) {
    const bool negative = c.lit('-');
    if (!negative && !c.lit('+')) return std::nullopt;
    auto oh = c.digits(2, 2);
    if (!oh || !c.lit(':')) return std::nullopt;
    auto om = c.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
  }
  if (!c.done()) return std::nullopt;
  return make_time(*days * kDaySeconds + *clock - offset, nanos);
}

std::optional<Time> parse_time_text(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return t;
  {
    Cursor c{text};
    auto days = parse_date(c);
    if (days && c.lit(' ')) {
      auto clock = parse_clock(c);
      if (clock && c.done()) return make_time(*days * kDaySeconds + *clock, 0);
    }
  }
  {
    Cursor c{text};
    auto days = parse_date(c);
    if (days && c.done()) return make_time(*days * kDaySeconds, 0);
  }
  Cursor c{text};
  auto clock = parse_clock(c);
  if (clock && c.done()) return make_time(days_from_civil(1, 1, 1) * kDaySeconds + *clock, 0);
  return std::nullopt;
}

// --- Argument checks. ---

VResult<Time> time_arg(const ValueRef& v, std::string_view not_time) {
  if (!v.is_blob()) return ombry::err(text_error(std::string(not_time)));
  return from_blob(v.bytes());
}

constexpr std::string_view kOnlyTime = "parameter should be a time blob";
constexpr std::string_view kFirstTime = "1st parameter: should be a time blob";
constexpr std::string_view kSecondTime = "2nd parameter: should be a time blob";
constexpr std::string_view kAllIntegers = "all parameters should be integers";

VResult<std::int64_t> int_arg(const ValueRef& v, std::string_view message) {
  if (!v.is_integer()) return ombry::err(text_error(std::string(message)));
  return *v.as_integer();
}

std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

Value time_or_null(const std::optional<Time>& t) { return t ? to_blob(*t) : Value::null(); }

// --- The SQL functions. ---

VResult<Value> fn_time_now(Args, const Ctx&) { return to_blob(now_time()); }

VResult<Value> components(Args a) {
  if (a.size() != 3 && a.size() != 6 && a.size() != 7 && a.size() != 8) return fail_code2();
  std::int64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < a.size(); ++i) v[i] = TRY(int_arg(a[i], kAllIntegers));
  std::int64_t second = v[5];
  if (a.size() == 8 &&
      __builtin_sub_overflow(second, static_cast<std::int64_t>(low32(v[7])), &second)) {
    return Value::null();
  }
  return time_or_null(time_date(low32(v[0]), low32(v[1]), v[2], v[3], v[4], second, v[6]));
}

VResult<Value> fn_time_date(Args a, const Ctx&) { return components(a); }
VResult<Value> fn_make_date(Args a, const Ctx&) { return components(a); }
VResult<Value> fn_make_timestamp(Args a, const Ctx&) { return components(a); }

VResult<Value> fn_time_unix(Args a, const Ctx&) {
  if (a.empty() || a.size() > 2) return fail_code2();
  const std::int64_t secs = TRY(int_arg(a[0], kAllIntegers));
  std::int64_t nanos = 0;
  if (a.size() == 2) nanos = static_cast<std::uint32_t>(TRY(int_arg(a[1], kAllIntegers)));
  auto t = make_time(secs, nanos);
  if (!t) return fail_code1();
  return to_blob(*t);
}

template <std::int64_t kUnit>
VResult<Value> fn_from_unit(Args a, const Ctx&) {
  const std::int64_t n = TRY(int_arg(a[0], "parameter should be an integer"));
  const std::int64_t secs = floor_div(n, kUnit);
  auto t = make_time(secs, (n - secs * kUnit) * (kNanos / kUnit));
  if (!t) return fail_code1();
  return to_blob(*t);
}

VResult<Value> fn_time_parse(Args a, const Ctx&) {
  if (!a[0].is_text()) return fail_code1();
  auto t = parse_time_text(a[0].text_view());
  if (!t) return fail("error parsing datetime string");
  return to_blob(*t);
}

VResult<Value> fn_time_get(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kFirstTime));
  if (!a[1].is_text()) return fail("2nd parameter: should be a field name");
  auto f = field_of(a[1].text_view(), false);
  if (!f) return fail("Matching variant not found");
  return time_get(t, *f);
}

template <Field kField>
VResult<Value> fn_get_one(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kOnlyTime));
  return time_get(t, kField);
}

VResult<Value> fn_time_get_second(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kOnlyTime));
  return Value::integer(t.second_of_day() % 60);
}

VResult<Value> fn_time_get_nano(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kOnlyTime));
  return Value::integer(t.nanos);
}

template <std::int64_t kPerSecond>
VResult<Value> fn_to_unit(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kOnlyTime));
  if constexpr (kPerSecond == kNanos) {
    auto n = unix_nanos(t);
    if (!n) return fail_code1();
    return Value::integer(*n);
  } else {
    return Value::integer(t.seconds * kPerSecond + t.nanos / (kNanos / kPerSecond));
  }
}

enum class Cmp { After, Before, Equal, Compare };

template <Cmp kCmp>
VResult<Value> fn_compare(Args a, const Ctx&) {
  const Time x = TRY(time_arg(a[0], kFirstTime));
  const Time y = TRY(time_arg(a[1], kSecondTime));
  switch (kCmp) {
    case Cmp::After:
      return Value::integer(x.key() > y.key() ? 1 : 0);
    case Cmp::Before:
      return Value::integer(x.key() < y.key() ? 1 : 0);
    case Cmp::Equal:
      return Value::integer(x.key() == y.key() ? 1 : 0);
    case Cmp::Compare:
      return Value::integer(x.key() < y.key() ? -1 : (x.key() > y.key() ? 1 : 0));
  }
  return Value::null();
}

// First minus second in nanoseconds, saturating.
Value difference(const Time& x, const Time& y) {
  std::int64_t secs = 0, out = 0;
  const std::int64_t nanos = static_cast<std::int64_t>(x.nanos) - y.nanos;
  if (__builtin_sub_overflow(x.seconds, y.seconds, &secs) ||
      __builtin_mul_overflow(secs, kNanos, &out) || __builtin_add_overflow(out, nanos, &out)) {
    return Value::integer(x.key() > y.key() ? INT64_MAX : INT64_MIN);
  }
  return Value::integer(out);
}

VResult<Value> fn_time_sub(Args a, const Ctx&) {
  const Time x = TRY(time_arg(a[0], kFirstTime));
  const Time y = TRY(time_arg(a[1], kSecondTime));
  return difference(x, y);
}

VResult<Value> fn_time_since(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kOnlyTime));
  return difference(now_time(), t);
}

VResult<Value> fn_time_until(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kOnlyTime));
  return difference(t, now_time());
}

VResult<Value> fn_time_add(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kFirstTime));
  const std::int64_t d = TRY(int_arg(a[1], "2nd parameter: should be an integer"));
  auto sum = add_nanos(t, floor_div(d, kNanos), floor_mod(d, kNanos));
  if (!sum) return fail("time out of range");
  return to_blob(*sum);
}

VResult<Value> fn_time_add_date(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kFirstTime));
  const std::int64_t years = TRY(int_arg(a[1], "2nd parameter: should be an integer"));
  std::int64_t months = 0, days = 0;
  if (a.size() > 2) months = TRY(int_arg(a[2], "3rd parameter: should be an integer"));
  if (a.size() > 3) days = TRY(int_arg(a[3], "4th parameter: should be an integer"));
  return to_blob(TRY(time_add_date(t, low32(years), low32(months), days)));
}

VResult<Value> fn_time_trunc(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kFirstTime));
  if (a[1].is_integer()) return to_blob(TRY(to_multiple(t, *a[1].as_integer(), false)));
  if (!a[1].is_text()) return fail("2nd parameter: should be a field name");
  auto f = field_of(a[1].text_view(), true);
  if (!f) return fail("Matching variant not found");
  return time_or_null(trunc_field(t, *f));
}

VResult<Value> fn_time_round(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kFirstTime));
  const std::int64_t d = TRY(int_arg(a[1], "2nd parameter: should be an integer"));
  return to_blob(TRY(to_multiple(t, d, true)));
}

template <Layout kLayout>
VResult<Value> fn_render(Args a, const Ctx&) {
  const Time t = TRY(time_arg(a[0], kFirstTime));
  std::int64_t offset = 0;
  if (a.size() > 1) offset = TRY(int_arg(a[1], "2nd parameter: should be an integer"));
  return Value::text(TRY(render(t, low32(offset), kLayout)));
}

template <std::int64_t kValue>
VResult<Value> fn_duration(Args, const Ctx&) {
  return Value::integer(kValue);
}

// In the order the set registers them. The counts are checked when a call
// is compiled; time_date's inner gaps (4 and 5) are refused when it runs.
constexpr ScalarDef kTime[] = {
    {"time_now", 0, 0, false, fn_time_now},
    {"time_date", 3, 8, false, fn_time_date},
    {"make_date", 3, 3, false, fn_make_date},
    {"make_timestamp", 6, 6, false, fn_make_timestamp},
    {"time_get", 2, 2, false, fn_time_get},
    {"time_get_year", 1, 1, false, fn_get_one<Field::Year>},
    {"time_get_month", 1, 1, false, fn_get_one<Field::Month>},
    {"time_get_day", 1, 1, false, fn_get_one<Field::Day>},
    {"time_get_hour", 1, 1, false, fn_get_one<Field::Hour>},
    {"time_get_minute", 1, 1, false, fn_get_one<Field::Minute>},
    {"time_get_second", 1, 1, false, fn_time_get_second},
    {"time_get_nano", 1, 1, false, fn_time_get_nano},
    {"time_get_weekday", 1, 1, false, fn_get_one<Field::Weekday>},
    {"time_get_yearday", 1, 1, false, fn_get_one<Field::YearDay>},
    {"time_get_isoyear", 1, 1, false, fn_get_one<Field::IsoYear>},
    {"time_get_isoweek", 1, 1, false, fn_get_one<Field::IsoWeek>},
    {"time_unix", 1, 2, false, fn_time_unix},
    {"to_timestamp", 1, 1, false, fn_time_unix},
    {"time_milli", 1, 1, false, fn_from_unit<1000>},
    {"time_micro", 1, 1, false, fn_from_unit<1000000>},
    {"time_nano", 1, 1, false, fn_from_unit<kNanos>},
    {"time_to_unix", 1, 1, false, fn_to_unit<1>},
    {"time_to_milli", 1, 1, false, fn_to_unit<1000>},
    {"time_to_micro", 1, 1, false, fn_to_unit<1000000>},
    {"time_to_nano", 1, 1, false, fn_to_unit<kNanos>},
    {"time_after", 2, 2, false, fn_compare<Cmp::After>},
    {"time_before", 2, 2, false, fn_compare<Cmp::Before>},
    {"time_compare", 2, 2, false, fn_compare<Cmp::Compare>},
    {"time_equal", 2, 2, false, fn_compare<Cmp::Equal>},
    {"dur_ns", 0, 0, false, fn_duration<1>},
    {"dur_us", 0, 0, false, fn_duration<1000>},
    {"dur_ms", 0, 0, false, fn_duration<1000000>},
    {"dur_s", 0, 0, false, fn_duration<kNanos>},
    {"dur_m", 0, 0, false, fn_duration<60 * kNanos>},
    {"dur_h", 0, 0, false, fn_duration<3600 * kNanos>},
    {"time_add", 2, 2, false, fn_time_add},
    {"time_add_date", 2, 4, false, fn_time_add_date},
    {"time_sub", 2, 2, false, fn_time_sub},
    {"time_since", 1, 1, false, fn_time_since},
    {"time_until", 1, 1, false, fn_time_until},
    {"time_trunc", 2, 2, false, fn_time_trunc},
    {"time_round", 2, 2, false, fn_time_round},
    {"time_fmt_iso", 1, 2, false, fn_render<Layout::Iso>},
    {"time_fmt_datetime", 1, 2, false, fn_render<Layout::DateTime>},
    {"time_fmt_date", 1, 2, false, fn_render<Layout::Date>},
    {"time_fmt_time", 1, 2, false, fn_render<Layout::TimeOfDay>},
    {"time_parse", 1, 1, false, fn_time_parse},
};

}  // namespace

std::span<const ScalarDef> time_scalars() { return kTime; }

}  // namespace qorda_core::functions::detail
