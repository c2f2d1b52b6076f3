#include "cal/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/ascii.h"
#include "common/utf8.h"

namespace ombry_cal::text {

std::string to_ascii_lower(std::string_view s) { return ombry::ascii::lower(s); }

std::string to_ascii_upper(std::string_view s) { return ombry::ascii::upper(s); }

bool iequals(std::string_view a, std::string_view b) { return ombry::ascii::iequals(a, b); }

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto d = ombry::utf8::decode(s, i);
  if (!d) return std::nullopt;
  len = d->len;
  return d->cp;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view s) {
  return ombry::utf8::find_invalid(s);
}

void append_utf8(std::string& out, char32_t cp) { ombry::utf8::append(out, cp); }

bool is_unicode_space(char32_t cp) { return ombry::utf8::is_white_space(cp); }

std::string_view trim_unicode_space(std::string_view s) { return ombry::utf8::trim(s); }

std::size_t count_chars(std::string_view s) { return ombry::utf8::count_chars(s); }

namespace {

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    std::size_t len;
    auto cp = decode_utf8(s, i, len);
    if (!cp) {  // not reachable for validated text; keep the byte visible
      append_hex_escape(out, static_cast<unsigned char>(s[i]));
      ++i;
      first = false;
      continue;
    }
    switch (*cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // A combining mark that would attach to the opening quote is shown
        // escaped, as are characters that print nothing visible.
        if (!is_printable(*cp) ||
            (first && u_hasBinaryProperty(static_cast<UChar32>(*cp), UCHAR_GRAPHEME_EXTEND)))
          append_hex_escape(out, *cp);
        else
          out.append(s.substr(i, len));
    }
    i += len;
    first = false;
  }
  out.push_back('"');
  return out;
}

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace ombry_cal::text
