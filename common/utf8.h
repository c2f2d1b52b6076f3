// UTF-8 for every module: decoding one character, validation, the lossy
// reading that replaces each ill-formed sequence by U+FFFD, encoding, the
// White_Space property and trimming it. Well-formed means the Unicode
// definition: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated or stray continuation bytes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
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
// The character that starts at byte `i`, stepping `i` past it, read the
// permissive way SQL's text functions read stored text: the lead byte alone
// gives the length, so overlong forms and surrogates decode as written; a
// byte that starts no sequence, or one with too few continuation bytes
// after it, reads as U+FFFD and steps one byte. `i` must be before the end.
inline char32_t next_permissive(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}
// Every character of `text` appended to `out`; false (with `out` holding
// what came before) at the first ill-formed sequence.
bool decode_all(std::string_view text, std::u32string& out);
// Byte offset of the first ill-formed sequence, if any.
std::optional<std::size_t> find_invalid(std::string_view text);
bool is_valid(std::string_view text);
// How the lossy reading replaces what is ill-formed: one U+FFFD for each
// maximal ill-formed subpart (the Unicode recommendation), or one for each
// byte that starts no well-formed sequence.
enum class Replacement : std::uint8_t { PerSubpart, PerByte };
// The text with what is ill-formed replaced by U+FFFD.
std::string to_lossy(std::string_view text, Replacement how = Replacement::PerSubpart);
// Appends the encoding of a scalar value.
void append(std::string& out, char32_t cp);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a character: while the first byte left out is a continuation
// byte (10xxxxxx) the cut steps back one byte, so it never grows, and text
// that is not UTF-8 is cut with no other check.
inline std::string_view prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Whether byte `pos` starts a character or is the end: it is no
// continuation byte (10xxxxxx). Past the end counts as the end.
inline bool is_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}
// The characters of `text`, counted as the bytes that are no continuation
// byte, so text that is not UTF-8 is counted with no other check.
inline std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The White_Space property.
bool is_white_space(char32_t cp);
// Removes leading and trailing White_Space characters; an ill-formed
// sequence stops the trim at that end.
std::string_view trim(std::string_view text);

}  // namespace ombry::utf8
