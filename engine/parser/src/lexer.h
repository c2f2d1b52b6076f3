// The SQL lexer: cuts SQL text into tokens.
//
// Works on bytes and never allocates for a successful token: a token's value
// is a view into the input, which must outlive the lexer and its tokens.
// Blanks and comments come back as TK_NONE tokens. token_start() is the real
// first byte of the last token returned, also for blob literals, whose value
// holds only the hexadecimal digits.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "engine/parser/error.h"
#include "engine/parser/token.h"

namespace qorda_parser::lexer {

using error::Error;
using token::Token;

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // The next token, nothing once the input is used up, or an error. After an
  // error the offset is back at the failing token's first byte, except for an
  // unrecognized token, after which it is past the unrecognized run.
  ombry::Result<std::optional<Token>, Error> next();

  std::string_view input() const { return input_; }
  std::size_t offset() const { return offset_; }
  void set_offset(std::size_t offset) { offset_ = offset; }
  std::size_t token_start() const { return token_start_; }

 private:
  std::optional<Error> eat_number_digits(std::size_t run_start);
  std::optional<Error> eat_exponent();
  ombry::Result<std::optional<Token>, Error> number();
  ombry::Result<std::optional<Token>, Error> fraction(std::size_t start, std::size_t dot);
  ombry::Result<std::optional<Token>, Error> blob();
  ombry::Result<std::optional<Token>, Error> quoted(char quote);
  ombry::Result<std::optional<Token>, Error> variable();
  ombry::Result<std::optional<Token>, Error> fail(Error::Kind kind, std::size_t start,
                                                  std::size_t end, std::size_t reset_to);

  Token make(std::size_t start, token::TokenType type) {
    offset_ = pos_;
    return Token{input_.substr(start, pos_ - start), type};
  }
  int at(std::size_t i) const {
    return i < input_.size() ? static_cast<unsigned char>(input_[i]) : -1;
  }

  std::string_view input_;
  std::size_t offset_ = 0;
  std::size_t token_start_ = 0;
  std::size_t pos_ = 0;  // scan position inside next()
};

// Byte classes shared with the parser.
constexpr bool is_whitespace(int c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}
constexpr bool is_identifier_start(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
constexpr bool is_identifier_continue(int c) {
  return is_identifier_start(c) || (c >= '0' && c <= '9') || c == '$';
}
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace qorda_parser::lexer
