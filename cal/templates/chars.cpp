#include "cal/templates/chars.h"

#include "cal/text.h"

namespace ombry_cal::templates::chars {

namespace {

// The length of the character at i and whether it is white space.
std::size_t char_at(std::string_view s, std::size_t i, bool& space) {
  std::size_t len = 1;
  auto cp = text::decode_utf8(s, i, len);
  if (!cp) {
    len = 1;
    space = false;
  } else {
    space = text::is_unicode_space(*cp);
  }
  return len;
}

}  // namespace

CharIndex::CharIndex(std::string_view text) : text_(text) {
  offsets_.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    offsets_.push_back(i);
    bool space;
    i += char_at(text, i, space);
  }
  offsets_.push_back(text.size());
}

std::string_view trim(std::string_view s) {
  std::size_t first = s.size();
  std::size_t last_end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    bool space;
    std::size_t len = char_at(s, i, space);
    if (!space) {
      if (first == s.size()) first = i;
      last_end = i + len;
    }
    i += len;
  }
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, last_end - first);
}

std::optional<std::size_t> find_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    bool space;
    std::size_t len = char_at(s, i, space);
    if (space) return i;
    i += len;
  }
  return std::nullopt;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    bool space;
    i += char_at(s, i, space);
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    bool space;
    i += char_at(s, i, space);
  }
  return s.substr(0, i);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace ombry_cal::templates::chars
