#include <cmath>
#include <limits>

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "cal/number_format.h"
#include "cal/render/grain_view.h"
#include "cal/templates/chars.h"
#include "cal/templates/json_value.h"
#include "cal/templates/pattern_cache.h"
#include "cal/templates/render.h"
#include "cal/text.h"
#include "common/quote.h"
#include "common/utf8.h"

namespace ombry_cal::templates {

namespace {

using Json = nlohmann::json;
using Kind = ResolvedValue::Kind;

constexpr std::size_t kMaxGetPathSegments = 8;
constexpr std::size_t kMaxFormatBytes = 256;
constexpr std::uint64_t kDefaultTruncate = 80;

std::optional<std::int64_t> number_of(const ResolvedValue& v) {
  if (v.kind() == Kind::Int) return v.int_value();
  if (v.kind() == Kind::Float) return json_value::saturating_i64(v.float_value());
  return std::nullopt;
}

std::string_view arg(const Filter& f, std::size_t i) {
  return i < f.args.size() ? std::string_view(f.args[i]) : std::string_view();
}

// How deep arrays and objects nest in a JSON text, strings skipped; stops
// counting once past `bound`. Lets the get filter refuse deep documents
// before the (recursive) JSON reader sees them.
bool nesting_within(std::string_view text, std::size_t bound) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escape = false;
  for (char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > bound) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

ResolvedValue get_filter(const ResolvedValue& v, const Filter& f) {
  std::string_view path = arg(f, 0);
  if (path.empty()) return {};
  std::string input = extract_input(v);
  if (!nesting_within(input, kMaxGetJsonDepth)) return {};
  Json doc = Json::parse(input, nullptr, false);
  if (doc.is_discarded()) return {};
  const Json* at = &doc;
  std::size_t segments = 0;
  std::size_t from = 0;
  while (true) {
    std::size_t dot = path.find('.', from);
    std::string_view seg =
        path.substr(from, dot == std::string_view::npos ? path.npos : dot - from);
    if (++segments > kMaxGetPathSegments) return {};
    if (at->is_object()) {
      auto it = at->find(seg);
      if (it == at->end()) return {};
      at = &*it;
    } else if (at->is_array()) {
      auto i = chars::parse_unsigned(seg);
      if (!i || *i >= at->size()) return {};
      at = &(*at)[static_cast<std::size_t>(*i)];
    } else {
      return {};
    }
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return json_value::from_json(*at, json_value::Arrays::as_text);
}

std::string json_quote(std::string_view s) {
  return ombry::quote::backslashed(s, ombry::quote::Escapes::QuoteBackslash);
}

std::string json_filter(const ResolvedValue& v) {
  switch (v.kind()) {
    case Kind::Str:
      return json_quote(v.text());
    case Kind::Float:
      return number_format::plain(v.float_value());
    case Kind::Int:
      return std::to_string(v.int_value());
    case Kind::Bool:
      return v.bool_value() ? "true" : "false";
    case Kind::List: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i) out.push_back(',');
        out += json_quote(v.items()[i]);
      }
      return out + "]";
    }
    case Kind::Missing:
      break;
  }
  return "null";
}

std::string split_filter(const ResolvedValue& v, const Filter& f) {
  std::string_view sep = arg(f, 0);
  if (sep.empty()) return {};
  std::uint64_t index = chars::parse_unsigned(arg(f, 1)).value_or(0);
  std::string input = extract_input(v);
  std::string_view rest = input;
  for (std::uint64_t i = 0;; ++i) {
    std::size_t at = rest.find(sep);
    if (i == index) return std::string(chars::trim(rest.substr(0, at)));
    if (at == std::string_view::npos) return {};
    rest.remove_prefix(at + sep.size());
  }
}

std::string match_filter(const ResolvedValue& v, const Filter& f) {
  std::string_view pattern = arg(f, 0);
  if (pattern.empty()) return {};
  std::uint64_t group = chars::parse_unsigned(arg(f, 1)).value_or(0);
  auto re = cached_pattern(pattern);
  if (!re) return {};
  if (group > static_cast<std::uint64_t>(re->NumberOfCapturingGroups())) return {};
  std::string input = extract_input(v);
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group) + 1);
  if (!re->Match(input, 0, input.size(), re2::RE2::UNANCHORED, groups.data(),
                 static_cast<int>(groups.size())))
    return {};
  const re2::StringPiece& g = groups.back();
  if (g.data() == nullptr) return {};
  return std::string(g.data(), g.size());
}

std::string between_filter(const ResolvedValue& v, const Filter& f) {
  if (f.args.size() < 2 || f.args[0].empty() || f.args[1].empty()) return {};
  std::string input = extract_input(v);
  std::size_t open = input.find(f.args[0]);
  if (open == std::string::npos) return {};
  std::size_t body = open + f.args[0].size();
  std::size_t close = input.find(f.args[1], body);
  if (close == std::string::npos) return {};
  return input.substr(body, close - body);
}

std::string truncate_filter(const ResolvedValue& v, const Filter& f, DisclosureLevel level) {
  std::uint64_t n = kDefaultTruncate;
  if (f.raw_arg)
    if (auto parsed = chars::parse_unsigned(*f.raw_arg)) n = *parsed;
  if (level == DisclosureLevel::Summary) n = std::min<std::uint64_t>(n, 40);
  if (level == DisclosureLevel::Headlines) n = std::min<std::uint64_t>(n, 80);
  std::string text = v.to_display();
  if (chars::count_chars(text) <= n) return text;
  return std::string(chars::first_chars(text, static_cast<std::size_t>(n))) + "...";
}

std::string percent_filter(const ResolvedValue& v) {
  if (v.kind() == Kind::Float) {
    double x = v.float_value() * 100.0;
    std::uint32_t p = 0;
    if (std::isnan(x) || x <= 0.0) {
      p = 0;
    } else if (x >= 4294967295.0) {
      p = std::numeric_limits<std::uint32_t>::max();
    } else {
      p = static_cast<std::uint32_t>(x);
    }
    return std::to_string(p) + "%";
  }
  if (v.kind() == Kind::Int) {
    std::int64_t p;
    if (__builtin_mul_overflow(v.int_value(), std::int64_t{100}, &p))
      p = v.int_value() < 0 ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
    return std::to_string(p) + "%";
  }
  return v.to_display();
}

std::string unicode_upper(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string first_line(std::string input) {
  std::size_t end = input.find_first_of("\r\n");
  if (end != std::string::npos) input.resize(end);
  return input;
}

}  // namespace

std::string extract_input(const ResolvedValue& value) {
  std::string text = value.to_display();
  return std::string(ombry::utf8::prefix_within(text, kFilterInputBytes));
}

std::string format_epoch(std::int64_t secs, std::string_view format) {
  if (secs < 0) return "<invalid date>";
  if (format.size() > kMaxFormatBytes) return "<format too long>";
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Days to a proleptic Gregorian date, by 400-year eras.
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto two = [](std::int64_t n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? "0" + s : s;
  };
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    char spec = format[i + 1];
    switch (spec) {
      case 'Y': {
        std::string y = std::to_string(year);
        out += std::string(y.size() < 4 ? 4 - y.size() : 0, '0') + y;
        break;
      }
      case 'm':
        out += two(month);
        break;
      case 'd':
        out += two(day);
        break;
      case 'H':
        out += two(rem / 3600);
        break;
      case 'M':
        out += two(rem / 60 % 60);
        break;
      case 'S':
        out += two(rem % 60);
        break;
      default:
        out.push_back('%');
        out.push_back(spec);
        break;
    }
    ++i;
  }
  return out;
}

TplResult<ResolvedValue> apply_filter(const ResolvedValue& v, const Filter& f,
                                      const TemplateContext& ctx) {
  const std::string& n = f.name;
  if (n == "get") return get_filter(v, f);
  if (n == "date") {
    auto ms = number_of(v);
    if (!ms) return ResolvedValue::str(v.to_display());
    std::int64_t secs = *ms / 1000;
    if (*ms % 1000 < 0) --secs;  // the floor, not truncation
    return ResolvedValue::str(format_epoch(secs, f.raw_arg ? *f.raw_arg : "%Y-%m-%d"));
  }
  if (n == "json") return ResolvedValue::str(json_filter(v));
  if (n == "join") {
    if (v.kind() != Kind::List) return ResolvedValue::str(v.to_display());
    std::string sep = f.raw_arg ? *f.raw_arg : ", ";
    std::string out;
    for (std::size_t i = 0; i < v.items().size(); ++i) out += (i ? sep : "") + v.items()[i];
    return ResolvedValue::str(std::move(out));
  }
  if (n == "split") return ResolvedValue::str(split_filter(v, f));
  if (n == "match") return ResolvedValue::str(match_filter(v, f));
  if (n == "percent") return ResolvedValue::str(percent_filter(v));
  if (n == "default") {
    if (v.truthy()) return v;
    return ResolvedValue::str(f.raw_arg ? *f.raw_arg : std::string());
  }
  if (n == "between") return ResolvedValue::str(between_filter(v, f));
  if (n == "truncate") return ResolvedValue::str(truncate_filter(v, f, ctx.disclosure));
  if (n == "relative") {
    auto t = number_of(v);
    if (!t) return ResolvedValue::str(v.to_display());
    std::uint64_t now = ctx.now;
    auto now_i = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(now);
    return ResolvedValue::str(humanize::humanize_time(*t, now_i));
  }
  if (n == "humanize") return ResolvedValue::str(humanize::humanize_relation(v.to_display()));
  if (n == "uppercase") return ResolvedValue::str(unicode_upper(v.to_display()));
  if (n == "lowercase") return ResolvedValue::str(text::unicode_lower(v.to_display()));
  if (n == "first_line") return ResolvedValue::str(first_line(extract_input(v)));
  if (n == "strip_prefix" || n == "strip_suffix") {
    std::string input = extract_input(v);
    std::string_view affix = arg(f, 0);
    if (n == "strip_prefix" && std::string_view(input).starts_with(affix))
      input.erase(0, affix.size());
    if (n == "strip_suffix" && std::string_view(input).ends_with(affix))
      input.resize(input.size() - affix.size());
    return ResolvedValue::str(std::move(input));
  }
  return ombry::err(cal_error(CalErrorKind::UnknownTemplateFilter, n));
}

}  // namespace ombry_cal::templates
