// Span: where a construct stands in the (NFC-normalised) query text. Byte
// offsets of its first byte and just past its last byte, and the 1-based line
// (LF bytes before it, plus one) and 1-based byte column of its first byte.
// Tokens, syntax-tree records, errors and warnings share it.
#pragma once

#include <cstddef>

namespace ombry_cal {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t line = 1;
  std::size_t column = 1;

  // The position used where an error must point at a token but input ended.
  static constexpr Span start_span() { return Span{0, 0, 1, 1}; }

  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace ombry_cal
