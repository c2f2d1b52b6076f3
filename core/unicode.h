// Unicode helpers shared by the grain model and the format: UTF-8 checks,
// NFC, White_Space trimming, character classes, full lower-casing, and the
// escaped spelling of texts inside messages. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombry_core::unicode {

struct DecodedChar {
  char32_t cp;
  std::size_t len;  // bytes taken, 1 to 4
};

// Decodes the character that starts at byte `pos`; nothing when the bytes
// there are not a well-formed UTF-8 sequence (overlong forms, surrogates and
// values above U+10FFFF are ill-formed).
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

// Unicode NFC; nothing when the text is not valid UTF-8. ASCII is returned as is.
std::optional<std::string> to_nfc(std::string_view text);

// The White_Space property.
bool is_white_space(char32_t cp);
// Removes leading and trailing White_Space characters. Bytes that are not
// valid UTF-8 stop the trim at that end.
std::string_view trim(std::string_view text);

// Alphabetic or Numeric (general categories Nd, Nl, No), ASCII included.
bool is_alphanumeric(char32_t cp);

// Full lower-casing in the root locale (final sigma included); invalid UTF-8
// falls back to lower-casing the ASCII letters only.
std::string to_lower(std::string_view text);
// Lower-cases the ASCII letters only.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

enum class EscapeStyle {
  // Identifier style: escapes ' as well; a combining mark is escaped only in
  // first position.
  kIdentifier,
  // Quoted-text style: ' stays; every combining mark is escaped.
  kQuoted,
};

// Backslash escapes for \ and ", \t \r \n \0, and \u{hex} (lower case, no
// leading zeros) for characters that do not print: controls, format,
// private-use, surrogate and unassigned code points, space separators other
// than U+0020, line and paragraph separators. Bytes that are not UTF-8 are
// written as \x{hex}.
std::string escape_debug(std::string_view text, EscapeStyle style);
// The text in double quotes, escaped in the quoted-text style.
std::string quoted(std::string_view text);

}  // namespace ombry_core::unicode
