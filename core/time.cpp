#include "core/time.h"

#include "common/utf8.h"
#include "core/unicode.h"

namespace ombry_core::time {

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t y = month <= 2 ? year - 1 : year;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// A signed decimal integer filling s[begin, end): an optional sign, then
// at least one digit and nothing else.
std::optional<std::int64_t> slot(std::string_view s, std::size_t begin, std::size_t end) {
  if (end > s.size() || begin >= end) return std::nullopt;
  if (!ombry::utf8::is_char_boundary(s, begin) || !ombry::utf8::is_char_boundary(s, end))
    return std::nullopt;
  std::size_t i = begin;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    ++i;
  }
  if (i == end) return std::nullopt;
  std::int64_t v = 0;
  for (; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<std::int64_t> iso8601_to_ms(std::string_view text) {
  std::string_view s = unicode::trim(text);
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto year = slot(s, 0, 4);
  auto month = slot(s, 5, 7);
  auto day = slot(s, 8, 10);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  std::int64_t value = days_from_civil(*year, *month, *day) * 86400000;
  if (s.size() == 10 || (s[10] != 'T' && s[10] != ' ')) return value;

  if (s.size() < 19 || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto hours = slot(s, 11, 13);
  auto minutes = slot(s, 14, 16);
  auto seconds = slot(s, 17, 19);
  if (!hours || !minutes || !seconds) return std::nullopt;
  value += (*hours * 3600 + *minutes * 60 + *seconds) * 1000;
  if (s.size() == 19) return value;

  std::size_t zone = 19;
  if (s[19] == '.') {
    if (s.size() == 20) return value;
    std::size_t end = 20;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // The first three digits, padded on the right; later digits are dropped.
    std::int64_t ms = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      std::size_t at = 20 + k;
      ms = ms * 10 + (at < end ? s[at] - '0' : 0);
    }
    value += ms;
    if (end == s.size()) return value;
    zone = end;
  }

  char z = s[zone];
  if (z == 'Z' || z == 'z') return value;
  if (z != '+' && z != '-') return std::nullopt;
  std::size_t at = zone + 1;
  auto offset_hours = slot(s, at, at + 2);
  if (!offset_hours) return std::nullopt;
  at += 2;
  if (at < s.size() && s[at] == ':') ++at;
  std::int64_t offset_minutes = 0;
  if (at <= s.size() && s.size() - at >= 2) offset_minutes = slot(s, at, at + 2).value_or(0);
  std::int64_t offset = (*offset_hours * 3600 + offset_minutes * 60) * 1000;
  return z == '+' ? value - offset : value + offset;
}

}  // namespace ombry_core::time
