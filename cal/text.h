// Small text helpers of the query front end: ASCII case folding, UTF-8
// decoding and validation, Unicode white space, debug quoting and Unicode
// lower-casing. Internal to cal/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"

namespace ombry_cal::text {

inline char ascii_lower(char c) { return ombry::ascii::to_lower(c); }
inline char ascii_upper(char c) { return ombry::ascii::to_upper(c); }
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
// Equal after folding ASCII letters; other bytes compare unchanged.
bool iequals(std::string_view a, std::string_view b);

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// Decodes one UTF-8 scalar value at `i`. Returns the code point and sets
// `len`; returns nullopt for a malformed sequence (overlong forms,
// surrogates, values above U+10FFFF, truncation, stray continuation bytes).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len);
// Byte offset of the first malformed UTF-8 sequence, if any.
std::optional<std::size_t> find_invalid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);
// Number of Unicode scalar values (bytes that are not continuation bytes).
std::size_t count_chars(std::string_view s);

// A debug-quoted string: double quotes around it; backslash, double quote,
// TAB, CR, LF and NUL as two-character escapes; other control and
// non-printable characters as \u{hex}; printable characters unchanged.
std::string debug_quote(std::string_view s);

// Unicode lower case (root locale) of valid UTF-8 text.
std::string unicode_lower(std::string_view s);

}  // namespace ombry_cal::text
