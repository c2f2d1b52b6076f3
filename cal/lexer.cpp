#include "cal/lexer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "cal/text.h"

namespace ombry_cal {

namespace {

using text::is_ascii_digit;
using text::is_ascii_letter;
using text::is_word_char;

bool is_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_bidi_control(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Number of hexadecimal digits at `i`, at most 64.
std::size_t hex_run(std::string_view t, std::size_t i) {
  std::size_t k = 0;
  while (k < 64 && i + k < t.size() && is_hex(t[i + k])) ++k;
  return k;
}

std::string lower_hex(std::string_view s) { return text::to_ascii_lower(s); }

// A number whose decimal conversion left the double range: infinity when its
// magnitude is above one, zero otherwise.
double out_of_range_value(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  std::size_t i = neg ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  long long int_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) {
    if (found || s[i] != '0') {
      found = true;
      ++int_digits;
    }
    ++i;
  }
  long long frac_zeros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) {
      if (!found && s[i] == '0')
        ++frac_zeros;
      else
        found = true;
      ++i;
    }
  }
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    while (i < s.size() && is_ascii_digit(s[i])) {
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (eneg) exp = -exp;
  }
  magnitude = (int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1)) + exp;
  double v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -v : v;
}

double convert_number(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return out_of_range_value(s);
  return v;
}

// The body of a section keyword, when a well-formed brace block follows it.
// `i` is just after the keyword; on success `end` is just after the "}".
std::optional<std::string> section_body(std::string_view t, std::size_t i, std::size_t& end) {
  std::size_t n = t.size();
  while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  if (i >= n || t[i] != '{' || i + 1 >= n) return std::nullopt;
  std::size_t open = i;
  std::size_t depth = 1;
  std::size_t k = open + 1;
  std::size_t close = 0;
  bool closed = false;
  while (k < n) {
    char c = t[k];
    if (c == '}') {
      if (k + 1 < n && t[k + 1] == '}') {
        k += 2;  // "}}" is an escape
        continue;
      }
      if (depth == 1) {
        close = k;
        closed = true;
        break;
      }
      --depth;
      ++k;
    } else if (c == '{') {
      if (k + 1 < n && t[k + 1] == '{') {
        k += 2;  // "{{" is an escape
        continue;
      }
      ++depth;
      ++k;
    } else {
      ++k;
    }
  }
  if (!closed) return std::nullopt;
  std::string_view body = t.substr(open + 1, close - open - 1);
  // A line break right after "{" and right before "}" is layout, not content.
  std::size_t b = 0;
  while (b < body.size() && (body[b] == ' ' || body[b] == '\t' || body[b] == '\r')) ++b;
  if (b < body.size() && body[b] == '\n') body.remove_prefix(b + 1);
  std::size_t e = body.size();
  while (e > 0 && (body[e - 1] == ' ' || body[e - 1] == '\t' || body[e - 1] == '\r')) --e;
  if (e > 0 && body[e - 1] == '\n') body = body.substr(0, e - 1);
  end = close + 1;
  return std::string(body);
}

ScanResult make(std::size_t start, std::size_t end, Token tok) {
  ScanResult r;
  r.kind = ScanResult::Kind::token;
  r.start = start;
  r.end = end;
  r.token = std::move(tok);
  return r;
}

ScanResult error_marker(std::string_view t, std::size_t start) {
  std::size_t len = 1;
  if (!text::decode_utf8(t, start, len)) len = 1;
  ScanResult r;
  r.kind = ScanResult::Kind::error;
  r.start = start;
  r.end = start + len;
  return r;
}

ScanResult scan_string(std::string_view t, std::size_t start) {
  std::string content;
  std::size_t i = start + 1;
  std::size_t n = t.size();
  while (true) {
    if (i >= n) return make(start, n, Token::of(TokenKind::UnterminatedString));
    char c = t[i];
    if (c == '"') return make(start, i + 1, Token::string_literal(std::move(content)));
    if (c == '\\') {
      // A backslash before a line feed or the end never belongs to a string.
      if (i + 1 >= n || t[i + 1] == '\n')
        return make(start, i, Token::of(TokenKind::UnterminatedString));
      char e = t[i + 1];
      switch (e) {
        case '"':
          content.push_back('"');
          i += 2;
          continue;
        case '\\':
          content.push_back('\\');
          i += 2;
          continue;
        case 'n':
          content.push_back('\n');
          i += 2;
          continue;
        case 'r':
          content.push_back('\r');
          i += 2;
          continue;
        case 't':
          content.push_back('\t');
          i += 2;
          continue;
        default: {
          // Any other escape stays as written, the whole next character with it.
          std::size_t len = 1;
          if (!text::decode_utf8(t, i + 1, len)) len = 1;
          content.append(t.substr(i, 1 + len));
          i += 1 + len;
          continue;
        }
      }
    }
    content.push_back(c);
    ++i;
  }
}

ScanResult scan_number(std::string_view t, std::size_t start) {
  std::size_t n = t.size();
  std::size_t i = start;
  if (t[i] == '-') ++i;
  while (i < n && is_ascii_digit(t[i])) ++i;
  if (i + 1 < n && t[i] == '.' && is_ascii_digit(t[i + 1])) {
    i += 1;
    while (i < n && is_ascii_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < n && is_ascii_digit(t[j])) {
      while (j < n && is_ascii_digit(t[j])) ++j;
      i = j;
    }
  }
  return make(start, i, Token::number_literal(convert_number(t.substr(start, i - start))));
}

// "sha256" (any case, and the long s U+017F as first letter), a colon and
// 8 to 64 hex digits. `prefix_end` is just after the six-letter prefix.
std::optional<ScanResult> try_hash(std::string_view t, std::size_t start, std::size_t prefix_end) {
  if (prefix_end >= t.size() || t[prefix_end] != ':') return std::nullopt;
  std::size_t digits = hex_run(t, prefix_end + 1);
  if (digits < 8) return std::nullopt;
  std::size_t end = prefix_end + 1 + digits;
  return make(start, end, Token::hash_literal(lower_hex(t.substr(prefix_end + 1, digits))));
}

}  // namespace

ScanResult next_token(std::string_view t, std::size_t pos) {
  const std::size_t n = t.size();
  while (true) {
    while (pos < n && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\n' || t[pos] == '\r')) ++pos;
    if (pos + 1 < n && t[pos] == '-' && t[pos + 1] == '-') {
      const void* lf = std::memchr(t.data() + pos, '\n', n - pos);
      pos = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - t.data()) : n;
      continue;
    }
    break;
  }
  ScanResult r;
  if (pos >= n) {
    r.start = r.end = n;
    return r;
  }
  const std::size_t start = pos;
  const char c = t[pos];

  if (is_ascii_letter(c) || c == '_') {
    std::size_t w = pos + 1;
    while (w < n && is_word_char(t[w])) ++w;
    std::string_view word = t.substr(start, w - start);
    if (word.size() == 6 && text::iequals(word, "sha256"))
      if (auto h = try_hash(t, start, w)) return std::move(*h);
    if (auto kw = keyword_from_word(word)) {
      if (is_section(*kw)) {
        std::size_t end = w;
        auto body = section_body(t, w, end);
        return make(start, end, Token::section(*kw, std::move(body)));
      }
      return make(start, w, Token::of(*kw));
    }
    return make(start, w, Token::ident(std::string(word)));
  }
  // U+017F (long s) folds to s, so it may begin a hash literal.
  if (static_cast<unsigned char>(c) == 0xC5 && pos + 1 < n &&
      static_cast<unsigned char>(t[pos + 1]) == 0xBF) {
    if (pos + 7 <= n && text::iequals(t.substr(pos + 2, 5), "ha256"))
      if (auto h = try_hash(t, start, pos + 7)) return std::move(*h);
    return error_marker(t, start);
  }
  if (c == '$') {
    if (pos + 1 < n && (is_ascii_letter(t[pos + 1]) || t[pos + 1] == '_')) {
      std::size_t w = pos + 2;
      while (w < n && is_word_char(t[w])) ++w;
      return make(start, w, Token::parameter(std::string(t.substr(pos + 1, w - pos - 1))));
    }
    return make(start, pos + 1, Token::of(TokenKind::Dollar));
  }
  if (c == '"') return scan_string(t, start);
  if (is_ascii_digit(c) || (c == '-' && pos + 1 < n && is_ascii_digit(t[pos + 1])))
    return scan_number(t, start);

  auto one = [&](TokenKind k) { return make(start, start + 1, Token::of(k)); };
  auto two = [&](TokenKind k) { return make(start, start + 2, Token::of(k)); };
  const char next = pos + 1 < n ? t[pos + 1] : '\0';
  switch (c) {
    case '-':
      return next == '>' ? two(TokenKind::Arrow) : error_marker(t, start);
    case '!':
      return next == '=' ? two(TokenKind::NotEq) : error_marker(t, start);
    case '>':
      return next == '=' ? two(TokenKind::Gte) : one(TokenKind::Gt);
    case '<':
      return next == '=' ? two(TokenKind::Lte) : one(TokenKind::Lt);
    case '=':
      return one(TokenKind::Eq);
    case '*':
      return one(TokenKind::Asterisk);
    case '(':
      return one(TokenKind::LParen);
    case ')':
      return one(TokenKind::RParen);
    case '[':
      return one(TokenKind::LBracket);
    case ']':
      return one(TokenKind::RBracket);
    case '{':
      return one(TokenKind::LBrace);
    case '}':
      return one(TokenKind::RBrace);
    case ',':
      return one(TokenKind::Comma);
    case ';':
      return one(TokenKind::Semicolon);
    case '|':
      return one(TokenKind::Pipe);
    case '/':
      return one(TokenKind::Slash);
    case ':':
      return one(TokenKind::Colon);
    case '.':
      return one(TokenKind::Dot);
    case '#':
      return one(TokenKind::Hash);
    default:
      return error_marker(t, start);
  }
}

ombry::Result<void, CalError> check_bidi(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    unsigned char b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 1;
    auto cp = text::decode_utf8(t, i, len);
    if (!cp) {
      return ombry::err(
          cal_error(CalErrorKind::UnsafeText, "invalid UTF-8 at byte offset " + std::to_string(i))
              .at(Span{i, i + 1, 1, i + 1}));
    }
    if (is_bidi_control(*cp)) {
      static const char kHex[] = "0123456789ABCDEF";
      std::string code = "U+";
      for (int shift = 12; shift >= 0; shift -= 4) code.push_back(kHex[(*cp >> shift) & 0xF]);
      return ombry::err(cal_error(CalErrorKind::UnsafeText,
                                  "bidi override " + code + " is not permitted (spec §3.1)")
                            .at(Span{i, i + len, 1, i + 1}));
    }
    i += len;
  }
  return {};
}

std::string normalize_nfc(std::string_view t) {
  bool ascii = true;
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(t);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(t);
  icu::StringPiece piece(t.data(), static_cast<int32_t>(t.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(t);
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(t.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(t);
  return out;
}

ombry::Result<std::vector<SpannedToken>, CalError> Lexer::run(std::string_view t) {
  std::vector<SpannedToken> tokens;
  std::size_t pos = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t counted = 0;  // LFs before this offset are already counted
  while (true) {
    ScanResult r = next_token(t, pos);
    if (r.kind == ScanResult::Kind::end) return tokens;
    while (counted < r.start) {
      const void* lf = std::memchr(t.data() + counted, '\n', r.start - counted);
      if (!lf) break;
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - t.data());
      ++line;
      line_start = at + 1;
      counted = at + 1;
    }
    counted = r.start;
    Span span{r.start, r.end, line, r.start - line_start + 1};
    if (r.kind == ScanResult::Kind::error) {
      return ombry::err(unexpected_token("a valid CAL token",
                                         text::debug_quote(t.substr(r.start, r.end - r.start)),
                                         std::nullopt, span));
    }
    if (r.token.kind == TokenKind::UnterminatedString)
      return ombry::err(cal_error(CalErrorKind::UnterminatedString).at(span));
    tokens.push_back(
        SpannedToken{std::move(r.token), std::string(t.substr(r.start, r.end - r.start)), span});
    pos = r.end;
  }
}

ombry::Result<LexedText, CalError> Lexer::lex(std::string_view t) {
  TRY(check_bidi(t));
  LexedText out;
  out.source = normalize_nfc(t);
  out.tokens = TRY(run(out.source));
  return out;
}

ombry::Result<std::vector<SpannedToken>, CalError> Lexer::tokenize(std::string_view t) {
  LexedText lexed = TRY(lex(t));
  return std::move(lexed.tokens);
}

}  // namespace ombry_cal
