// Text and blob functions: trimming, searching, case, lengths, replace,
// substr, soundex, unicode, hex, quoting, Unicode escapes, char, concat,
// repeat and padding. Lengths and positions count characters; unusable
// input gives NULL, never an error, except where a size exceeds the value
// limit (TooBig) or an escape is malformed.
#include <algorithm>
#include <cmath>

#include "common/ascii.h"
#include "engine/core/functions/internal.h"
#include "engine/core/numeric/float_text.h"
#include "engine/core/vdbe/execute/cast.h"

namespace qorda_core::functions::detail {

namespace {

enum class Side { Both, Left, Right };

VResult<Value> trim(Args a, Side side) {
  if (a[0].is_null()) return Value::null();
  std::string s = text_of(a[0]);
  std::vector<char32_t> set{U' '};
  if (a.size() == 2) {
    if (a[1].is_null()) return Value::null();
    set.clear();
    const std::string p = text_of(a[1]);
    for (std::size_t i = 0; i < p.size();) set.push_back(next_char(p, i));
  }
  auto in_set = [&](char32_t c) { return std::find(set.begin(), set.end(), c) != set.end(); };
  std::size_t begin = 0, end = s.size();
  if (side != Side::Right) {
    while (begin < end) {
      std::size_t i = begin;
      if (!in_set(next_char(s, i))) break;
      begin = i;
    }
  }
  if (side != Side::Left) {
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      std::size_t i = start;
      if (!in_set(next_char(s, i))) break;
      end = start;
    }
  }
  return Value::text(s.substr(begin, end - begin));
}
VResult<Value> fn_trim(Args a, const Ctx&) { return trim(a, Side::Both); }
VResult<Value> fn_ltrim(Args a, const Ctx&) { return trim(a, Side::Left); }
VResult<Value> fn_rtrim(Args a, const Ctx&) { return trim(a, Side::Right); }

VResult<Value> fn_instr(Args a, const Ctx&) {
  if (a[0].is_null() || a[1].is_null()) return Value::null();
  if (a[0].is_blob() && a[1].is_blob()) {
    auto h = a[0].bytes();
    auto n = a[1].bytes();
    if (n.empty()) return Value::integer(1);
    auto it = std::search(h.begin(), h.end(), n.begin(), n.end());
    if (it == h.end()) return Value::integer(0);
    return Value::integer(static_cast<std::int64_t>(it - h.begin()) + 1);
  }
  const std::string h = text_of(a[0]);
  const std::string n = text_of(a[1]);
  const std::size_t at = h.find(n);
  if (at == std::string::npos) return Value::integer(0);
  return Value::integer(static_cast<std::int64_t>(char_count(std::string_view(h).substr(0, at))) +
                        1);
}

VResult<Value> case_map(Args a, bool upper) {
  if (a[0].is_null()) return Value::null();
  const std::string text = text_of(a[0]);
  return Value::text(upper ? ombry::ascii::upper(text) : ombry::ascii::lower(text));
}
VResult<Value> fn_upper(Args a, const Ctx&) { return case_map(a, true); }
VResult<Value> fn_lower(Args a, const Ctx&) { return case_map(a, false); }

VResult<Value> fn_length(Args a, const Ctx&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_blob()) return Value::integer(static_cast<std::int64_t>(v.bytes().size()));
  const std::string text = text_of(v);
  return Value::integer(static_cast<std::int64_t>(char_count(before_nul(text))));
}

VResult<Value> fn_octet_length(Args a, const Ctx&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_blob() || v.is_text())
    return Value::integer(static_cast<std::int64_t>(v.bytes().size()));
  return Value::integer(static_cast<std::int64_t>(text_of(v).size()));
}

VResult<Value> fn_replace(Args a, const Ctx&) {
  if (a[0].is_null() || a[1].is_null() || a[2].is_null()) return Value::null();
  Value x = vdbe::exec_cast(a[0], "TEXT");
  const Value from = vdbe::exec_cast(a[1], "TEXT");
  const Value to = vdbe::exec_cast(a[2], "TEXT");
  const std::string_view f = from.as_text().value();
  if (f.empty() || f[0] == '\0') return x;
  const std::string_view s = x.as_text().value();
  const std::string_view r = to.as_text().value();
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t at = s.find(f, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out.append(r);
    i = at + f.size();
  }
  out.append(s.substr(i));
  if (static_cast<std::int64_t>(out.size()) > kMaxValueLength) {
    return ombry::err(VarloError::too_big());
  }
  return Value::text(std::move(out));
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

VResult<Value> fn_substr(Args a, const Ctx&) {
  if (a[0].is_null() || a[1].is_null() || (a.size() == 3 && a[2].is_null())) {
    return Value::null();
  }
  auto as_int = [](const ValueRef& v) -> std::optional<std::int64_t> {
    Value c = vdbe::exec_cast(v, "INT");
    return c.as_integer();
  };
  auto start = as_int(a[1]);
  std::optional<std::int64_t> len;
  if (a.size() == 3) len = as_int(a[2]);
  if (!start || (a.size() == 3 && !len)) return Value::null();
  const bool blob = a[0].is_blob();
  const std::string text = blob ? std::string() : text_of(a[0]);
  const std::string_view seq = blob ? std::string_view() : before_nul(text);
  const std::int64_t n = blob ? static_cast<std::int64_t>(a[0].bytes().size())
                              : static_cast<std::int64_t>(char_count(seq));
  const std::int64_t s = *start;
  std::int64_t p1 = 0;
  std::int64_t p2 = len.value_or(1000000000);
  if (s < 0) {
    p1 = sat_add(s, n);
    if (p1 < 0) {
      if (len && *len < 0) {
        p2 = 0;
      } else {
        p2 = sat_add(p2, p1);
      }
      p1 = 0;
    }
  } else if (s > 0) {
    p1 = s - 1;
  } else if (len && *len > 0) {
    p2 = p2 - 1;
  }
  if (p2 < 0) {
    if (p2 == INT64_MIN || -p2 > p1) {
      p2 = p1;
      p1 = 0;
    } else {
      p2 = -p2;
      p1 = p1 - p2;
    }
  }
  const std::int64_t from = std::clamp<std::int64_t>(p1, 0, n);
  const std::int64_t to = std::clamp<std::int64_t>(sat_add(p1, p2), 0, n);
  if (to <= from) return blob ? Value::blob({}) : Value::text(std::string());
  if (blob) {
    auto b = a[0].bytes();
    return Value::blob(types::Blob(b.begin() + from, b.begin() + to));
  }
  const std::size_t bf = char_offset(seq, static_cast<std::size_t>(from));
  const std::size_t bt = char_offset(seq, static_cast<std::size_t>(to));
  return Value::text(std::string(seq.substr(bf, bt - bf)));
}

int soundex_code(char c) {
  switch (c | 0x20) {
    case 'b':
    case 'f':
    case 'p':
    case 'v':
      return 1;
    case 'c':
    case 'g':
    case 'j':
    case 'k':
    case 'q':
    case 's':
    case 'x':
    case 'z':
      return 2;
    case 'd':
    case 't':
      return 3;
    case 'l':
      return 4;
    case 'm':
    case 'n':
      return 5;
    case 'r':
      return 6;
    default:
      return 0;
  }
}

VResult<Value> fn_soundex(Args a, const Ctx&) {
  const Value unknown = Value::constant_text("?000");
  if (!a[0].is_text()) return unknown;
  const std::string_view s = a[0].text_view();
  if (s.empty()) return unknown;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return unknown;
  }
  std::string code(1, static_cast<char>(s[0] >= 'a' ? s[0] - 32 : s[0]));
  int last = soundex_code(s[0]);
  for (std::size_t i = 1; i < s.size() && code.size() < 4; ++i) {
    const char l = static_cast<char>(s[i] | 0x20);
    if (l == 'h' || l == 'w') continue;
    const int k = soundex_code(s[i]);
    if (k == 0) {
      last = 0;
      continue;
    }
    if (k != last) code.push_back(static_cast<char>('0' + k));
    last = k;
  }
  while (code.size() < 4) code.push_back('0');
  return Value::text(std::move(code));
}

VResult<Value> fn_unicode(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  const std::string s = text_of(a[0]);
  if (s.empty() || s[0] == '\0') return Value::null();
  std::size_t i = 0;
  return Value::integer(static_cast<std::int64_t>(next_char(s, i)));
}

constexpr char kHex[] = "0123456789ABCDEF";

std::string hex_of(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

VResult<Value> fn_hex(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::text(std::string());
  if (a[0].is_blob() || a[0].is_text()) return Value::text(hex_of(a[0].bytes()));
  const std::string s = text_of(a[0]);
  return Value::text(hex_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

VResult<Value> fn_unhex(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  if (a.size() == 1) {
    const std::string full = text_of(a[0]);
    const std::string_view s = before_nul(full);
    if (s.size() % 2 != 0) return Value::null();
    types::Blob out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
      const int h = hex_digit(static_cast<unsigned char>(s[i]));
      const int l = hex_digit(static_cast<unsigned char>(s[i + 1]));
      if (h < 0 || l < 0) return Value::null();
      out.push_back(static_cast<std::uint8_t>(h * 16 + l));
    }
    return Value::blob(std::move(out));
  }
  if (!a[1].is_text()) return Value::null();
  const std::string s = text_of(a[0]);
  const std::string_view ignore = a[1].text_view();
  std::vector<char32_t> skip;
  for (std::size_t i = 0; i < ignore.size();) skip.push_back(next_char(ignore, i));
  types::Blob out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_char(s, i);
    const int h = hex_digit(c);
    if (h < 0) {
      if (std::find(skip.begin(), skip.end(), c) != skip.end()) continue;
      return Value::null();
    }
    if (i >= s.size()) return Value::null();
    const int l = hex_digit(next_char(s, i));
    if (l < 0) return Value::null();
    out.push_back(static_cast<std::uint8_t>(h * 16 + l));
  }
  return Value::blob(std::move(out));
}

std::string quote_text(std::string_view s) {
  std::string out = "'";
  for (char c : before_nul(s)) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

std::string quote_value(const ValueRef& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_numeric().as_integer());
  if (v.is_float()) {
    const double d = v.as_numeric().as_float();
    std::string s = numeric::format_float(d);
    auto back = numeric::str_to_f64(s);
    if (back && back->value == d) return s;
    return numeric::format_float_scientific(d, 19);
  }
  if (v.is_text()) return quote_text(v.text_view());
  return "X'" + hex_of(v.bytes()) + "'";
}

VResult<Value> fn_quote(Args a, const Ctx&) { return Value::text(quote_value(a[0])); }

VResult<Value> fn_unistr_quote(Args a, const Ctx&) {
  if (a[0].is_text()) {
    const std::string_view s = before_nul(a[0].text_view());
    const bool control = std::any_of(s.begin(), s.end(), [](char c) { return c >= 1 && c < 32; });
    if (control) {
      std::string out = "unistr('";
      for (char c : s) {
        if (c >= 1 && c < 32) {
          static constexpr char kLower[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kLower[(c >> 4) & 15]);
          out.push_back(kLower[c & 15]);
        } else if (c == '\'') {
          out += "''";
        } else if (c == '\\') {
          out += "\\\\";
        } else {
          out.push_back(c);
        }
      }
      out += "')";
      return Value::text(std::move(out));
    }
  }
  return Value::text(quote_value(a[0]));
}

VResult<Value> fn_unistr(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  const std::string s = text_of(a[0]);
  auto bad = [] { return ombry::err(VarloError::parse("invalid Unicode escape")); };
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    ++i;
    if (i >= s.size()) return bad();
    std::size_t digits = 4;
    if (s[i] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    if (s[i] == 'u') {
      ++i;
    } else if (s[i] == 'U') {
      digits = 8;
      ++i;
    } else if (s[i] == '+') {
      digits = 6;
      ++i;
    }
    if (i + digits > s.size()) return bad();
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hex_digit(static_cast<unsigned char>(s[i + k]));
      if (d < 0) return bad();
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    i += digits;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return bad();
    append_utf8(out, cp);
  }
  return Value::text(std::move(out));
}

VResult<Value> fn_char(Args a, const Ctx&) {
  std::string out;
  for (const auto& v : a) {
    if (v.is_null()) {
      out.push_back('\0');
    } else if (v.is_integer()) {
      const std::int64_t c = v.as_numeric().as_integer();
      const bool bad = c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
      append_utf8(out, bad ? 0xFFFD : static_cast<char32_t>(c));
    }
  }
  return Value::text(std::move(out));
}

VResult<Value> fn_concat(Args a, const Ctx&) {
  std::string out;
  for (const auto& v : a) {
    if (!v.is_null()) out += text_of(v);
  }
  if (static_cast<std::int64_t>(out.size()) > kMaxValueLength) {
    return ombry::err(VarloError::too_big());
  }
  return Value::text(std::move(out));
}

VResult<Value> fn_concat_ws(Args a, const Ctx&) {
  if (a.empty() || a[0].is_null() || a[0].is_blob()) return Value::null();
  const std::string sep = text_of(a[0]);
  std::string out;
  bool first = true;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i].is_null() || a[i].is_blob()) continue;
    if (!first) out += sep;
    out += text_of(a[i]);
    first = false;
  }
  if (static_cast<std::int64_t>(out.size()) > kMaxValueLength) {
    return ombry::err(VarloError::too_big());
  }
  return Value::text(std::move(out));
}

// The count of repeat and pad: NULL for NULL or a blob, an empty result for
// a text that is not a whole integer.
struct Count {
  bool null = false;
  bool empty = false;
  std::int64_t n = 0;
};
Count count_of(const ValueRef& v) {
  if (v.is_null() || v.is_blob()) return {true, false, 0};
  auto n = count_argument(v);
  if (!n) return {false, true, 0};
  return {false, false, *n};
}

VResult<Value> fn_repeat(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  const Count c = count_of(a[1]);
  if (c.null) return Value::null();
  if (c.empty || c.n < 1) return Value::text(std::string());
  const std::string s = text_of(a[0]);
  if (s.empty()) return Value::text(std::string());
  // The size is checked before anything is allocated.
  if (c.n > kMaxValueLength / static_cast<std::int64_t>(s.size())) {
    return ombry::err(VarloError::too_big());
  }
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(c.n));
  for (std::int64_t i = 0; i < c.n; ++i) out += s;
  return Value::text(std::move(out));
}

VResult<Value> pad(Args a, bool left) {
  if (a[0].is_null()) return Value::null();
  const Count c = count_of(a[1]);
  if (c.null) return Value::null();
  if (c.empty || c.n < 1) return Value::text(std::string());
  const std::string s = text_of(a[0]);
  const auto n = static_cast<std::int64_t>(char_count(s));
  if (n >= c.n) return Value::text(s.substr(0, char_offset(s, static_cast<std::size_t>(c.n))));
  std::string fill = " ";
  if (a.size() >= 3) {
    if (a[2].is_null()) return Value::null();
    fill = text_of(a[2]);
  }
  if (fill.empty()) return Value::text(s);
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < fill.size();) {
    const std::size_t start = i;
    next_char(fill, i);
    chars.push_back(std::string_view(fill).substr(start, i - start));
  }
  const std::int64_t need = c.n - n;
  // Each fill character takes up to four bytes.
  if (c.n > kMaxValueLength || need > (kMaxValueLength - static_cast<std::int64_t>(s.size())) / 4) {
    return ombry::err(VarloError::too_big());
  }
  std::string padding;
  for (std::int64_t i = 0; i < need; ++i)
    padding += chars[static_cast<std::size_t>(i) % chars.size()];
  return Value::text(left ? padding + s : s + padding);
}
VResult<Value> fn_lpad(Args a, const Ctx&) { return pad(a, true); }
VResult<Value> fn_rpad(Args a, const Ctx&) { return pad(a, false); }

VResult<Value> fn_string_reverse(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  const std::string s = text_of(a[0]);
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    next_char(s, i);
    chars.push_back(std::string_view(s).substr(start, i - start));
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
  return Value::text(std::move(out));
}

constexpr ScalarDef kText[] = {
    {"trim", 1, 2, true, fn_trim},
    {"btrim", 1, 2, true, fn_trim},
    {"ltrim", 1, 2, true, fn_ltrim},
    {"rtrim", 1, 2, true, fn_rtrim},
    {"instr", 2, 2, true, fn_instr},
    {"strpos", 2, 2, true, fn_instr},
    {"upper", 1, 1, true, fn_upper},
    {"lower", 1, 1, true, fn_lower},
    {"length", 1, 1, true, fn_length},
    {"char_length", 1, 1, true, fn_length},
    {"character_length", 1, 1, true, fn_length},
    {"octet_length", 1, 1, true, fn_octet_length},
    {"replace", 3, 3, true, fn_replace},
    {"substr", 2, 3, true, fn_substr},
    {"substring", 2, 3, true, fn_substr},
    {"soundex", 1, 1, true, fn_soundex},
    {"unicode", 1, 1, true, fn_unicode},
    {"hex", 1, 1, true, fn_hex},
    {"unhex", 1, 2, true, fn_unhex},
    {"quote", 1, 1, true, fn_quote},
    {"unistr", 1, 1, true, fn_unistr},
    {"unistr_quote", 1, 1, true, fn_unistr_quote},
    {"char", 0, kVariadic, true, fn_char},
    {"chr", 0, kVariadic, true, fn_char},
    {"concat", 1, kVariadic, true, fn_concat},
    {"concat_ws", 2, kVariadic, true, fn_concat_ws},
    {"repeat", 2, 2, true, fn_repeat},
    {"lpad", 2, 3, true, fn_lpad},
    {"rpad", 2, 3, true, fn_rpad},
    {"string_reverse", 1, 1, true, fn_string_reverse},
    {"reverse", 1, 1, true, fn_string_reverse},
};

}  // namespace

std::span<const ScalarDef> text_scalars() { return kText; }

}  // namespace qorda_core::functions::detail
