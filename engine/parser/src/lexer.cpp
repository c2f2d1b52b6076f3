#include "engine/parser/src/lexer.h"

namespace qorda_parser::lexer {

using ombry::Result;
using token::TokenType;
using namespace token;

using Next = Result<std::optional<Token>, Error>;

Next Lexer::fail(Error::Kind kind, std::size_t start, std::size_t end, std::size_t reset_to) {
  offset_ = reset_to;
  return ombry::err(
      Error::lexer(kind, error::Span{start, end - start}, input_.substr(start, end - start)));
}

Next Lexer::next() {
  const std::size_t start = offset_;
  token_start_ = start;
  pos_ = start;
  if (start >= input_.size()) return std::optional<Token>{};
  const int c = at(pos_);

  if (is_whitespace(c)) {
    while (is_whitespace(at(pos_))) ++pos_;
    return std::optional<Token>(make(start, TK_NONE));
  }

  auto one = [&](TokenType t) {
    pos_ = start + 1;
    return std::optional<Token>(make(start, t));
  };
  auto two = [&](TokenType t) {
    pos_ = start + 2;
    return std::optional<Token>(make(start, t));
  };
  const int c1 = at(start + 1);

  switch (c) {
    case '(':
      return one(TK_LP);
    case ')':
      return one(TK_RP);
    case ';':
      return one(TK_SEMI);
    case '+':
      return one(TK_PLUS);
    case '*':
      return one(TK_STAR);
    case '%':
      return one(TK_REM);
    case ',':
      return one(TK_COMMA);
    case '~':
      return one(TK_BITNOT);
    case '[':
      return one(TK_LBRACKET);
    case ']':
      return one(TK_RBRACKET);
    case '-':
      if (c1 == '>') {
        if (at(start + 2) == '>') {
          pos_ = start + 3;
          return std::optional<Token>(make(start, TK_PTR));
        }
        return two(TK_PTR);
      }
      if (c1 == '-') {
        pos_ = start + 2;
        while (pos_ < input_.size() && input_[pos_] != '\n') ++pos_;
        if (pos_ < input_.size()) ++pos_;  // the line feed belongs to the comment
        return std::optional<Token>(make(start, TK_NONE));
      }
      return one(TK_MINUS);
    case '/':
      if (c1 == '*') {
        const std::size_t close = input_.find("*/", start + 2);
        pos_ = close == std::string_view::npos ? input_.size() : close + 2;
        return std::optional<Token>(make(start, TK_NONE));
      }
      return one(TK_SLASH);
    case '=':
      return c1 == '=' ? two(TK_EQ) : one(TK_EQ);
    case '<':
      if (c1 == '=') return two(TK_LE);
      if (c1 == '>') return two(TK_NE);
      if (c1 == '<') return two(TK_LSHIFT);
      return one(TK_LT);
    case '>':
      if (c1 == '=') return two(TK_GE);
      if (c1 == '>') return two(TK_RSHIFT);
      return one(TK_GT);
    case '!':
      if (c1 == '=') return two(TK_NE);
      return fail(Error::Kind::ExpectedEqualsSign, start, start + 1, start);
    case '|':
      return c1 == '|' ? two(TK_CONCAT) : one(TK_BITOR);
    case '&':
      return c1 == '&' ? two(TK_ARRAY_OVERLAP) : one(TK_BITAND);
    case '@':
      if (c1 == '>') return two(TK_ARRAY_CONTAINS);
      return variable();
    case ':':
      if (is_identifier_start(c1)) return variable();
      return one(TK_COLON);
    case '$':
    case '?':
      return variable();
    case '\'':
    case '"':
    case '`':
      return quoted(static_cast<char>(c));
    case '.':
      if (is_digit(c1)) return fraction(start, start);
      return one(TK_DOT);
    case '#':
      pos_ = start + 1;
      while (is_identifier_continue(at(pos_))) ++pos_;
      return std::optional<Token>(make(start, TK_ILLEGAL));
    default:
      break;
  }
  if (is_digit(c)) return number();
  if ((c == 'x' || c == 'X') && c1 == '\'') return blob();
  if (is_identifier_start(c)) {
    pos_ = start + 1;
    while (is_identifier_continue(at(pos_))) ++pos_;
    return std::optional<Token>(
        make(start, keyword_or_id_token(input_.substr(start, pos_ - start))));
  }
  // A byte that starts no token: report the run up to the next blank and go
  // past it, so a caller that keeps lexing does not meet it again.
  pos_ = start;
  while (pos_ < input_.size() && !is_whitespace(at(pos_))) ++pos_;
  return fail(Error::Kind::UnrecognizedToken, start, pos_, pos_);
}

std::optional<Error> Lexer::eat_number_digits(std::size_t run_start) {
  std::size_t s = run_start;
  for (;;) {
    while (is_digit(at(pos_))) ++pos_;
    if (at(pos_) != '_') return std::nullopt;
    ++pos_;
    if (!is_digit(at(pos_))) {
      return Error::lexer(Error::Kind::BadNumber, error::Span{s, pos_ - s},
                          input_.substr(s, pos_ - s));
    }
    s = pos_;
  }
}

std::optional<Error> Lexer::eat_exponent() {
  const std::size_t p = pos_;
  ++pos_;  // e or E
  if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
  const std::size_t digits = pos_;
  if (auto e = eat_number_digits(digits)) return e;
  if (pos_ == digits || is_identifier_start(at(pos_))) {
    return Error::lexer(Error::Kind::BadExponentPart, error::Span{p, pos_ - p},
                        input_.substr(p, pos_ - p));
  }
  return std::nullopt;
}

Next Lexer::fraction(std::size_t start, std::size_t dot) {
  pos_ = dot + 1;
  if (auto e = eat_number_digits(pos_)) {
    offset_ = start;
    return ombry::err(std::move(*e));
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    if (auto e = eat_exponent()) {
      offset_ = start;
      return ombry::err(std::move(*e));
    }
  } else if (is_identifier_start(at(pos_))) {
    return fail(Error::Kind::BadFractionalPart, dot, pos_, start);
  }
  return std::optional<Token>(make(start, TK_FLOAT));
}

Next Lexer::number() {
  const std::size_t start = pos_;
  if (at(start) == '0' && (at(start + 1) == 'x' || at(start + 1) == 'X')) {
    pos_ = start + 2;
    if (at(pos_) == '_') return fail(Error::Kind::BadNumber, pos_, pos_, start);
    if (!is_hex_digit(at(pos_))) {
      return fail(Error::Kind::MalformedHexInteger, start, start + 2, start);
    }
    for (;;) {
      const std::size_t group = pos_;
      while (is_hex_digit(at(pos_))) ++pos_;
      if (at(pos_) != '_') break;
      ++pos_;
      if (!is_hex_digit(at(pos_))) return fail(Error::Kind::BadNumber, group, pos_, start);
    }
    if (is_identifier_start(at(pos_))) return fail(Error::Kind::BadNumber, start, pos_, start);
    return std::optional<Token>(make(start, TK_INTEGER));
  }
  pos_ = start + 1;
  if (auto e = eat_number_digits(pos_)) {
    offset_ = start;
    return ombry::err(std::move(*e));
  }
  const int c = at(pos_);
  if (c == '.') {
    const int after = at(pos_ + 1);
    if (!is_digit(after) && after != 'e' && after != 'E') {
      ++pos_;
      return std::optional<Token>(make(start, TK_FLOAT));
    }
    return fraction(start, pos_);
  }
  if (c == 'e' || c == 'E') {
    if (auto e = eat_exponent()) {
      offset_ = start;
      return ombry::err(std::move(*e));
    }
    return std::optional<Token>(make(start, TK_FLOAT));
  }
  if (is_identifier_start(c)) return fail(Error::Kind::BadNumber, start, pos_, start);
  return std::optional<Token>(make(start, TK_INTEGER));
}

Next Lexer::blob() {
  const std::size_t start = pos_;
  pos_ = start + 2;
  const std::size_t digits = pos_;
  while (is_hex_digit(at(pos_))) ++pos_;
  const std::size_t end = pos_;
  if (at(pos_) != '\'') return fail(Error::Kind::UnterminatedLiteral, start, end, start);
  ++pos_;
  if ((end - digits) % 2 != 0) return fail(Error::Kind::UnrecognizedToken, start, pos_, pos_);
  offset_ = pos_;
  return std::optional<Token>(Token{input_.substr(digits, end - digits), TK_BLOB});
}

Next Lexer::quoted(char quote) {
  const std::size_t start = pos_;
  std::size_t i = start + 1;
  for (;;) {
    const std::size_t close = input_.find(quote, i);
    if (close == std::string_view::npos) {
      return fail(Error::Kind::UnterminatedLiteral, start, input_.size(), start);
    }
    if (close + 1 < input_.size() && input_[close + 1] == quote) {
      i = close + 2;  // a doubled quote stands for one
      continue;
    }
    pos_ = close + 1;
    return std::optional<Token>(make(start, quote == '\'' ? TK_STRING : TK_ID));
  }
}

Next Lexer::variable() {
  const std::size_t start = pos_;
  pos_ = start + 1;
  if (input_[start] == '?') {
    while (is_digit(at(pos_))) ++pos_;
    return std::optional<Token>(make(start, TK_VARIABLE));
  }
  while (is_identifier_continue(at(pos_))) ++pos_;
  if (pos_ == start + 1) return fail(Error::Kind::BadVariableName, start, start + 1, start);
  return std::optional<Token>(make(start, TK_VARIABLE));
}

}  // namespace qorda_parser::lexer
