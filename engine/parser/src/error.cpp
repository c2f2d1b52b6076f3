#include "engine/parser/error.h"

#include <algorithm>

#include "common/quote.h"

namespace qorda_parser::error {

namespace {

std::string_view lexer_template(Error::Kind k) {
  switch (k) {
    case Error::Kind::UnrecognizedToken:
      return "unrecognized token";
    case Error::Kind::UnterminatedLiteral:
      return "non-terminated literal";
    case Error::Kind::UnterminatedBracket:
      return "non-terminated bracket";
    case Error::Kind::UnterminatedBlockComment:
      return "non-terminated block comment";
    case Error::Kind::BadVariableName:
      return "bad variable name";
    case Error::Kind::BadNumber:
      return "bad number";
    case Error::Kind::BadFractionalPart:
      return "bad fractional part";
    case Error::Kind::BadExponentPart:
      return "bad exponent part";
    case Error::Kind::ExpectedEqualsSign:
      return "expected = sign";
    case Error::Kind::MalformedHexInteger:
      return "malformed hex integer";
    default:
      return "";
  }
}

void append_quoted(std::string& out, std::string_view s) {
  ombry::quote::append_backslashed(out, s, ombry::quote::Escapes::Named);
}

void append_span(std::string& out, Span s) {
  out += "Span { offset: " + std::to_string(s.offset) + ", len: " + std::to_string(s.len) + " }";
}

}  // namespace

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::UnrecognizedToken:
      return "UnrecognizedToken";
    case Error::Kind::UnterminatedLiteral:
      return "UnterminatedLiteral";
    case Error::Kind::UnterminatedBracket:
      return "UnterminatedBracket";
    case Error::Kind::UnterminatedBlockComment:
      return "UnterminatedBlockComment";
    case Error::Kind::BadVariableName:
      return "BadVariableName";
    case Error::Kind::BadNumber:
      return "BadNumber";
    case Error::Kind::BadFractionalPart:
      return "BadFractionalPart";
    case Error::Kind::BadExponentPart:
      return "BadExponentPart";
    case Error::Kind::ExpectedEqualsSign:
      return "ExpectedEqualsSign";
    case Error::Kind::MalformedHexInteger:
      return "MalformedHexInteger";
    case Error::Kind::ParseUnexpectedEOF:
      return "ParseUnexpectedEOF";
    case Error::Kind::ParseUnexpectedToken:
      return "ParseUnexpectedToken";
    case Error::Kind::Custom:
      return "Custom";
    case Error::Kind::ParseError:
      return "ParseError";
  }
  return "?";
}

Error Error::lexer(Kind kind, Span span, std::string_view token_bytes) {
  Error e;
  e.kind_ = kind;
  e.span_ = span;
  e.token_text_ = token::to_utf8(token_bytes);
  e.offset_ = span.offset;
  return e;
}

Error Error::unexpected_eof() { return Error{}; }

Error Error::unexpected_token(Span parsed_offset, token::TokenType got,
                              std::span<const token::TokenType> expected, std::string token_text,
                              std::size_t offset) {
  Error e;
  e.kind_ = Kind::ParseUnexpectedToken;
  e.span_ = parsed_offset;
  e.got_ = got;
  e.expected_ = expected;
  e.token_text_ = std::move(token_text);
  e.offset_ = offset;
  e.expected_display_ = token::format_expected_tokens(expected);
  return e;
}

Error Error::custom(std::string message) {
  Error e;
  e.kind_ = Kind::Custom;
  e.message_ = std::move(message);
  return e;
}

Error Error::parse_error(std::string message) {
  Error e;
  e.kind_ = Kind::ParseError;
  e.message_ = std::move(message);
  return e;
}

std::string Error::to_string() const {
  if (is_lexer_error()) {
    std::string out(lexer_template(kind_));
    out += " '";
    out += token_text_;
    out += "' at offset ";
    out += std::to_string(offset_);
    return out;
  }
  switch (kind_) {
    case Kind::ParseUnexpectedEOF:
      return "incomplete input";
    case Kind::ParseUnexpectedToken:
      return "near \"" + token_text_ + "\": syntax error";
    case Kind::Custom:
      return message_;
    case Kind::ParseError:
      return "Parse error: " + message_;
    default:
      return "";
  }
}

std::string Error::debug_string() const {
  std::string out(kind_name(kind_));
  if (is_lexer_error()) {
    out += " { span: ";
    append_span(out, span_);
    out += ", token_text: ";
    append_quoted(out, token_text_);
    out += ", offset: " + std::to_string(offset_) + " }";
  } else if (kind_ == Kind::ParseUnexpectedToken) {
    out += " { parsed_offset: ";
    append_span(out, span_);
    out += ", got: ";
    out += token::token_name(got_);
    out += ", expected: [";
    for (std::size_t i = 0; i < expected_.size(); ++i) {
      if (i > 0) out += ", ";
      out += token::token_name(expected_[i]);
    }
    out += "], token_text: ";
    append_quoted(out, token_text_);
    out += ", offset: " + std::to_string(offset_) + ", expected_display: ";
    append_quoted(out, expected_display_);
    out += " }";
  } else if (kind_ == Kind::Custom || kind_ == Kind::ParseError) {
    out += "(";
    append_quoted(out, message_);
    out += ")";
  }
  return out;
}

bool Error::operator==(const Error& o) const {
  return kind_ == o.kind_ && span_ == o.span_ && token_text_ == o.token_text_ &&
         offset_ == o.offset_ && got_ == o.got_ &&
         std::equal(expected_.begin(), expected_.end(), o.expected_.begin(), o.expected_.end()) &&
         message_ == o.message_;
}

}  // namespace qorda_parser::error
