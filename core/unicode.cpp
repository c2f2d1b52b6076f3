#include "core/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "common/ascii.h"
#include "common/utf8.h"

namespace ombry_core::unicode {

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
  auto d = ombry::utf8::decode(text, pos);
  if (!d) return std::nullopt;
  return DecodedChar{d->cp, d->len};
}

bool is_valid_utf8(std::string_view text) { return ombry::utf8::is_valid(text); }

void append_utf8(std::string& out, char32_t cp) { ombry::utf8::append(out, cp); }

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::optional<std::string> to_nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  if (!is_valid_utf8(text)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::nullopt;
  icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

bool is_white_space(char32_t cp) { return ombry::utf8::is_white_space(cp); }

std::string_view trim(std::string_view text) { return ombry::utf8::trim(text); }

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string ascii_lower(std::string_view text) { return ombry::ascii::lower(text); }

std::string ascii_upper(std::string_view text) { return ombry::ascii::upper(text); }

bool ascii_iequals(std::string_view a, std::string_view b) { return ombry::ascii::iequals(a, b); }

std::string to_lower(std::string_view text) {
  if (is_ascii(text) || !is_valid_utf8(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return ascii_lower(text);
  return out;
}

namespace {

bool is_printable(char32_t cp) {
  if (cp == 0x20) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  out += '{';
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
  out += '}';
}

}  // namespace

std::string escape_debug(std::string_view text, EscapeStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    auto d = decode_utf8(text, i);
    if (!d) {
      append_hex_escape(out, "\\x", static_cast<std::uint8_t>(text[i]));
      ++i;
      first = false;
      continue;
    }
    char32_t cp = d->cp;
    switch (cp) {
      case '\0':
        out += "\\0";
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
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += style == EscapeStyle::kIdentifier ? "\\'" : "'";
        break;
      default: {
        bool escape_mark = (style == EscapeStyle::kQuoted || first) &&
                           u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
        if (escape_mark || !is_printable(cp)) {
          append_hex_escape(out, "\\u", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, d->len));
        }
      }
    }
    i += d->len;
    first = false;
  }
  return out;
}

std::string quoted(std::string_view text) {
  return "\"" + escape_debug(text, EscapeStyle::kQuoted) + "\"";
}

}  // namespace ombry_core::unicode
