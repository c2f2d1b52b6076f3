#include "engine/core/schema/ident.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/ascii.h"
#include "common/quote.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/token.h"

namespace qorda_core::schema {

namespace {

bool contains_folded(std::string_view hay, std::string_view upper_needle) {
  if (upper_needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + upper_needle.size() <= hay.size(); ++i) {
    if (eq_ignore_ascii_case(hay.substr(i, upper_needle.size()), upper_needle)) return true;
  }
  return false;
}

}  // namespace

std::string normalize_ident(std::string_view ident) { return ombry::ascii::lower(ident); }

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  return ombry::ascii::iequals(a, b);
}

std::string doubled_single_quotes(std::string_view text) {
  return ombry::quote::doubled(text, '\'');
}

std::string quote_identifier(std::string_view ident) {
  bool plain = !ident.empty() && !(ident[0] >= '0' && ident[0] <= '9');
  for (char c : ident) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) plain = false;
  }
  if (plain && qorda_parser::token::keyword_or_id_token(ident) == qorda_parser::token::TK_ID) {
    return std::string(ident);
  }
  std::string out = "\"";
  for (char c : ident) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

VResult<std::string> parse_string(const qorda_parser::ast::Expr& expr) {
  if (auto* n = expr.get_if<qorda_parser::ast::Expr::Name>()) {
    if (n->name.quote == '\'') return n->name.value;
  }
  return ombry::err(VarloError::invalid_argument(
      "string parameter expected, got " + qorda_parser::ast::debug_string(expr) + " instead"));
}

std::string decode_percent(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Invalid UTF-8 sequences become U+FFFD.
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) ok = false;
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::pair<Type, bool> type_from_name(std::string_view name) {
  if (eq_ignore_ascii_case(name, "INTEGER")) return {Type::Integer, true};
  if (name.empty()) return {Type::Blob, false};
  if (name.size() < 3) return {Type::Numeric, false};
  if (contains_folded(name, "INT")) return {Type::Integer, false};
  if (name.size() < 4) return {Type::Numeric, false};
  for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
    auto w = name.substr(i, 4);
    if (eq_ignore_ascii_case(w, "BLOB")) return {Type::Blob, false};
    if (eq_ignore_ascii_case(w, "CHAR") || eq_ignore_ascii_case(w, "CLOB") ||
        eq_ignore_ascii_case(w, "TEXT")) {
      return {Type::Text, false};
    }
    if (eq_ignore_ascii_case(w, "DOUB") || eq_ignore_ascii_case(w, "FLOA") ||
        eq_ignore_ascii_case(w, "REAL")) {
      return {Type::Real, false};
    }
  }
  return {Type::Numeric, false};
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t b = 0, e = text.size();
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

namespace {

// Unicode White_Space characters at the front of `t`: the byte length of one,
// or 0 when `t` does not start with one.
std::size_t white_space_at(std::string_view t, std::size_t i) {
  auto b = static_cast<unsigned char>(t[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  auto starts = [&](std::string_view s) { return t.substr(i, s.size()) == s; };
  static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto s : kMulti) {
    if (starts(s)) return s.size();
  }
  // U+2000 to U+200A.
  if (starts("\xE2\x80") && i + 2 < t.size()) {
    auto c = static_cast<unsigned char>(t[i + 2]);
    if (c >= 0x80 && c <= 0x8A) return 3;
  }
  return 0;
}

std::string_view trim_unicode_whitespace(std::string_view t) {
  std::size_t b = 0;
  while (b < t.size()) {
    auto n = white_space_at(t, b);
    if (n == 0) break;
    b += n;
  }
  t = t.substr(b);
  // Trailing: try every sequence that ends at the end.
  bool trimmed = true;
  while (trimmed && !t.empty()) {
    trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
      std::size_t at = t.size() - len;
      if (white_space_at(t, at) == len) {
        t = t.substr(0, at);
        trimmed = true;
        break;
      }
    }
  }
  return t;
}

}  // namespace

CastNumeric checked_cast_text_to_numeric(std::string_view text, bool require_whole) {
  std::string_view t = trim_unicode_whitespace(text);
  if (t.empty() || t[0] == 'e' || t[0] == 'E') return std::monostate{};
  if (t.size() >= 2 && t[0] == '.' && (t[1] == 'e' || t[1] == 'E')) return std::monostate{};
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  std::size_t digits_start = i;
  bool seen_point = false, seen_exp = false;
  while (i < t.size()) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      ++i;
    } else if (c == '.' && !seen_point && !seen_exp) {
      seen_point = true;
      ++i;
    } else if ((c == 'e' || c == 'E') && !seen_exp) {
      seen_exp = true;
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    } else {
      break;
    }
  }
  if (i == digits_start) return std::monostate{};
  std::string_view prefix = t.substr(0, i);
  if (require_whole && i != t.size()) return std::monostate{};
  std::string_view num = prefix;
  if (seen_exp) {
    if (!num.empty() && (num.back() == '+' || num.back() == '-')) num.remove_suffix(1);
    if (!num.empty() && (num.back() == 'e' || num.back() == 'E')) num.remove_suffix(1);
  }
  if (seen_point || seen_exp) {
    std::string s(num);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) v = 0.0;
    if (v == 0.0) return std::int64_t{0};
    if (std::isinf(v)) return v;
    constexpr double kLimit = 2251799813685248.0;  // 2^51
    if (std::floor(v) == v && v >= -kLimit && v < kLimit) return static_cast<std::int64_t>(v);
    return v;
  }
  // Integers accumulate downwards so the most negative value is exact.
  std::int64_t acc = 0;
  bool overflow = false;
  for (std::size_t k = digits_start; k < num.size(); ++k) {
    int d = num[k] - '0';
    if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      overflow = true;
      break;
    }
    acc = acc * 10 - d;
  }
  if (!overflow) {
    if (negative) return acc;
    if (acc == std::numeric_limits<std::int64_t>::min()) {
      overflow = true;
    } else {
      return -acc;
    }
  }
  // Past 64 bits the text becomes the nearest double, as the stock
  // library reads it; rounding to 15 digits would change the value.
  std::string s(num);
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace qorda_core::schema
