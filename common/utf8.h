// UTF-8 for every module: decoding one character, validation, the lossy
// reading that replaces each ill-formed sequence by U+FFFD, encoding, the
// White_Space property and trimming it. Well-formed means the Unicode
// definition: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated or stray continuation bytes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombry::utf8 {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken, 1 to 4
};

// The character that starts at byte `pos`; nothing when the bytes there do
// not form a well-formed sequence (or `pos` is past the end).
std::optional<Decoded> decode(std::string_view text, std::size_t pos);
// Byte offset of the first ill-formed sequence, if any.
std::optional<std::size_t> find_invalid(std::string_view text);
bool is_valid(std::string_view text);
// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string to_lossy(std::string_view text);
// Appends the encoding of a scalar value.
void append(std::string& out, char32_t cp);

// The White_Space property.
bool is_white_space(char32_t cp);
// Removes leading and trailing White_Space characters; an ill-formed
// sequence stops the trim at that end.
std::string_view trim(std::string_view text);

}  // namespace ombry::utf8
