// The one error type of the SQL lexer and parser.
//
// Positions are 0-based byte offsets into the SQL text. The display text is
// what a user of the engine sees for malformed SQL; the engine's own error
// wraps it unchanged. The expected-token list of an unexpected-token error is
// a constant list owned by the parser and is never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/parser/token.h"

namespace qorda_parser::error {

struct Span {
  std::size_t offset = 0;
  std::size_t len = 0;

  bool operator==(const Span&) const = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    UnrecognizedToken,
    UnterminatedLiteral,
    UnterminatedBracket,
    UnterminatedBlockComment,
    BadVariableName,
    BadNumber,
    BadFractionalPart,
    BadExponentPart,
    ExpectedEqualsSign,
    MalformedHexInteger,
    ParseUnexpectedEOF,
    ParseUnexpectedToken,
    Custom,
    ParseError,
  };

  // One of the ten lexer kinds; the text is made lossy UTF-8 here.
  static Error lexer(Kind kind, Span span, std::string_view token_bytes);
  static Error unexpected_eof();
  static Error unexpected_token(Span parsed_offset, token::TokenType got,
                                std::span<const token::TokenType> expected, std::string token_text,
                                std::size_t offset);
  static Error custom(std::string message);
  static Error parse_error(std::string message);

  Kind kind() const { return kind_; }
  bool is_lexer_error() const { return kind_ <= Kind::MalformedHexInteger; }
  // The offending bytes of a lexer error, or the unexpected token's span.
  Span span() const { return span_; }
  const std::string& token_text() const { return token_text_; }
  std::size_t offset() const { return offset_; }
  token::TokenType got() const { return got_; }
  std::span<const token::TokenType> expected() const { return expected_; }
  const std::string& expected_display() const { return expected_display_; }
  // The message of Custom and ParseError.
  const std::string& message() const { return message_; }

  std::string to_string() const;
  std::string debug_string() const;

  bool operator==(const Error& o) const;

 private:
  Kind kind_ = Kind::ParseUnexpectedEOF;
  Span span_{};
  std::string token_text_;
  std::size_t offset_ = 0;
  token::TokenType got_ = token::TK_NONE;
  std::span<const token::TokenType> expected_{};
  std::string expected_display_;
  std::string message_;
};

std::string_view kind_name(Error::Kind kind);

}  // namespace qorda_parser::error
