// SQL token codes and tokens.
//
// A TokenType is a 16-bit code; a Token is a slice of the SQL text being lexed
// with its code. Tokens never own bytes: the text must outlive them. TokenSet
// is a constant bitset over codes for the parser's "may be a name" style tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorda_parser::token {

enum TokenType : std::uint16_t {
#define TOKEN(name, code, text) name = code,
#include "engine/parser/token_codes.inc"
#undef TOKEN
};

// The fixed text of a token type: the keyword in upper case or the
// punctuation; absent for the types whose text varies or stands for a class.
std::optional<std::string_view> as_str(TokenType t);

// The code's name ("TK_SELECT"); "TK_<code>" for a code that is never produced.
std::string_view token_name(TokenType t);

// How a syntax error names what it expected: "nothing", "a", "a or b",
// "a, b, or c". The order is kept; nothing is sorted or removed.
std::string format_expected_tokens(std::span<const TokenType> expected);

// An owned copy of token bytes; invalid UTF-8 becomes U+FFFD. Never fails.
std::string to_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Keyword code of an identifier-shaped word, or TK_ID. Pure, no allocation.
TokenType keyword_or_id_token(std::string_view word);

struct Token {
  std::string_view value;
  TokenType token_type = TK_NONE;

  bool operator==(const Token&) const = default;
};

// A set of token codes, built at compile time.
class TokenSet {
 public:
  constexpr TokenSet() = default;
  constexpr TokenSet(std::initializer_list<TokenType> types) {
    for (TokenType t : types) add(t);
  }
  constexpr TokenSet& add(TokenType t) {
    bits_[t >> 6] |= std::uint64_t{1} << (t & 63);
    return *this;
  }
  constexpr TokenSet operator|(const TokenSet& o) const {
    TokenSet r = *this;
    for (std::size_t i = 0; i < bits_.size(); ++i) r.bits_[i] |= o.bits_[i];
    return r;
  }
  constexpr bool contains(TokenType t) const {
    return (t >> 6) < static_cast<int>(bits_.size()) && ((bits_[t >> 6] >> (t & 63)) & 1) != 0;
  }
  constexpr std::size_t size() const {
    std::size_t n = 0;
    for (std::uint64_t w : bits_) n += static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
  }

 private:
  std::array<std::uint64_t, 4> bits_{};
};

}  // namespace qorda_parser::token
