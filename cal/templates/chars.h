// Text helpers of the template module: templates are read as characters
// (Unicode scalar values), positions count characters, and text that is not
// valid UTF-8 is carried through byte for byte (each stray byte one
// character, never white space). Internal to cal/templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombry_cal::templates::chars {

// The byte offset of every character, plus the text's length at the end.
class CharIndex {
 public:
  explicit CharIndex(std::string_view text);
  std::size_t size() const { return offsets_.size() - 1; }
  // Whether character i is the single ASCII byte c.
  bool is(std::size_t i, char c) const {
    return i < size() && offsets_[i + 1] - offsets_[i] == 1 && text_[offsets_[i]] == c;
  }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(offsets_[from], offsets_[to] - offsets_[from]);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> offsets_;
};

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
// Whether the text holds a Unicode white-space character; its byte offset.
std::optional<std::size_t> find_space(std::string_view s);
std::size_t count_chars(std::string_view s);
// The first n characters.
std::string_view first_chars(std::string_view s, std::size_t n);
// One or more ASCII digits after an optional "+", fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);

}  // namespace ombry_cal::templates::chars
