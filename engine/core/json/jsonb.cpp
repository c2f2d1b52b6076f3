#include "engine/core/json/jsonb.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/quote.h"
#include "common/utf8.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::json {

namespace {

VarloError jerr(std::string text) { return VarloError::parse(std::move(text)); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string_view sql_type_name(ElementType t) {
  switch (t) {
    case ElementType::Null:
      return "null";
    case ElementType::True:
      return "true";
    case ElementType::False:
      return "false";
    case ElementType::Int:
    case ElementType::Int5:
      return "integer";
    case ElementType::Float:
    case ElementType::Float5:
      return "real";
    case ElementType::Text:
    case ElementType::TextJ:
    case ElementType::Text5:
    case ElementType::TextRaw:
      return "text";
    case ElementType::Array:
      return "array";
    case ElementType::Object:
      return "object";
  }
  return "null";
}

// Headers ---------------------------------------------------------------

VResult<JsonbHeader> read_header(View bytes, std::size_t pos) {
  if (pos >= bytes.size()) return ombry::err(jerr("Failed to read header byte"));
  const std::uint8_t b = bytes[pos];
  const unsigned t = b & 0x0F;
  if (t > 12) return ombry::err(jerr("Invalid element type: " + std::to_string(t)));
  JsonbHeader h;
  h.type = static_cast<ElementType>(t);
  const unsigned s = b >> 4;
  if (s <= 11) {
    h.payload = s;
    h.header_len = 1;
    return h;
  }
  if (s == 12) {
    if (pos + 1 >= bytes.size()) return ombry::err(jerr("Failed to read 1-byte size"));
    h.payload = bytes[pos + 1];
    h.header_len = 2;
    return h;
  }
  const std::size_t n = s == 13 ? 2 : s == 14 ? 4 : 8;
  if (bytes.size() - pos < n + 1) return ombry::err(jerr("Failed to read header size"));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes[pos + 1 + i];
  if (v > std::numeric_limits<std::size_t>::max()) return ombry::err(jerr("malformed JSON"));
  h.payload = static_cast<std::size_t>(v);
  h.header_len = n + 1;
  return h;
}

VResult<JsonbHeader> read_element(View bytes, std::size_t pos, std::size_t end) {
  JsonbHeader fast;
  if (peek_element(bytes, pos, end, fast)) return fast;
  auto h = TRY(read_header(bytes, pos));
  // Lengths are checked by subtraction: a size from outside never overflows.
  if (end > bytes.size() || pos > end || h.header_len > end - pos ||
      h.payload > end - pos - h.header_len) {
    return ombry::err(jerr("malformed JSON"));
  }
  return h;
}

std::size_t header_width(std::size_t size) {
  if (size <= 11) return 1;
  if (size <= 0xFF) return 2;
  if (size <= 0xFFFF) return 3;
  return 5;
}

namespace {

void put_header(std::uint8_t* out, ElementType t, std::size_t size) {
  const auto ty = static_cast<std::uint8_t>(t);
  if (size <= 11) {
    out[0] = static_cast<std::uint8_t>(ty | (size << 4));
  } else if (size <= 0xFF) {
    out[0] = 0xC0 | ty;
    out[1] = static_cast<std::uint8_t>(size);
  } else if (size <= 0xFFFF) {
    out[0] = 0xD0 | ty;
    out[1] = static_cast<std::uint8_t>(size >> 8);
    out[2] = static_cast<std::uint8_t>(size);
  } else {
    out[0] = 0xE0 | ty;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(size >> (8 * (3 - i)));
  }
}

}  // namespace

void append_header(Bytes& out, ElementType t, std::size_t size) {
  if (size <= 11) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(t) | (size << 4)));
    return;
  }
  std::uint8_t h[5];
  put_header(h, t, size);
  out.insert(out.end(), h, h + header_width(size));
}

void finish_container(Bytes& out, std::size_t pos, ElementType t) {
  const std::size_t size = out.size() - pos - 1;
  const std::size_t w = header_width(size);
  if (w > 1) out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos) + 1, w - 1, 0);
  put_header(out.data() + pos, t, size);
}

// Text to JSONB ------------------------------------------------------------

namespace {

class Parser {
 public:
  Parser(std::string_view s, Bytes& out) : s_(s), out_(out) {
    out_.clear();
    out_.reserve(s.size());
  }

  ombry::Result<void, ParseError> run() {
    if (s_.empty()) return ombry::err(ParseError{"Unexpected input after json", std::nullopt});
    std::size_t p = 0;
    if (!value(p, 0)) return ombry::err(std::move(err_));
    p = skip(p);
    if (p < s_.size()) return ombry::err(ParseError{"Unexpected input after json", p});
    return {};
  }

 private:
  bool fail(std::string m, std::size_t pos) {
    err_ = ParseError{std::move(m), pos};
    return false;
  }

  // Most values and separators follow no blank or comment at all, so the
  // check stays inline at every call.
  [[gnu::always_inline]] std::size_t skip(std::size_t p) const {
    if (p < s_.size() && static_cast<unsigned char>(s_[p]) > ' ' && s_[p] != '/') return p;
    return skip_some(p);
  }

  std::size_t skip_some(std::size_t p) const {
    while (p < s_.size()) {
      const char c = s_[p];
      if (is_blank(c)) {
        ++p;
      } else if (c == '/' && p + 1 < s_.size() && s_[p + 1] == '/') {
        const auto nl = s_.find('\n', p + 2);
        p = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (c == '/' && p + 1 < s_.size() && s_[p + 1] == '*') {
        const auto close = s_.find("*/", p + 2);
        if (close == std::string_view::npos) return p;
        p = close + 2;
      } else {
        return p;
      }
    }
    return p;
  }

  bool value(std::size_t& p, int depth) {
    p = skip(p);
    if (p >= s_.size()) return fail("Unexpected end of input", s_.size());
    const char c = s_[p];
    switch (c) {
      case '"':
      case '\'':
        return string(p, false);
      case 'n':
      case 'N':
        return null_or_nan(p);
      case 't':
        if (s_.substr(p, 4) != "true") return fail("Expected true", p);
        out_.push_back(static_cast<std::uint8_t>(ElementType::True));
        p += 4;
        return true;
      case 'f':
        if (s_.substr(p, 5) != "false") return fail("Expected false", p);
        out_.push_back(static_cast<std::uint8_t>(ElementType::False));
        p += 5;
        return true;
      case '[':
        return array(p, depth);
      case '{':
        return object(p, depth);
      default:
        if (is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'I' || c == 'i') {
          return number(p);
        }
        return fail("Unexpected character", p);
    }
  }

  bool null_or_nan(std::size_t& p) {
    if (s_.size() - p < 3) return fail("Unexpected end of input", p);
    if (s_.substr(p, 4) == "null") {
      out_.push_back(0);
      p += 4;
      return true;
    }
    auto lower = [](char ch) { return static_cast<char>(ch | 0x20); };
    if (lower(s_[p]) == 'n' && lower(s_[p + 1]) == 'a' && lower(s_[p + 2]) == 'n') {
      out_.push_back(0);
      p += 3;
      return true;
    }
    return fail("Expected null or nan", p);
  }

  bool array(std::size_t& p, int depth) {
    if (depth >= kMaxTextDepth) return fail("Too deep", p + 1);
    const std::size_t at = out_.size();
    out_.push_back(static_cast<std::uint8_t>(ElementType::Array));
    ++p;
    bool first = true;
    for (;;) {
      p = skip(p);
      if (p >= s_.size()) return fail("Unexpected end of input", s_.size());
      if (s_[p] == ']') {
        ++p;
        break;
      }
      if (!first) {
        if (s_[p] != ',') return fail("Unexpected character", p);
        ++p;
        p = skip(p);
        if (p >= s_.size()) return fail("Unexpected end of input after comma", s_.size());
        if (s_[p] == ',') return fail("Two commas in a row", p);
        if (s_[p] == ']') {
          ++p;
          break;
        }
      }
      if (!value(p, depth + 1)) return false;
      first = false;
    }
    finish_container(out_, at, ElementType::Array);
    return true;
  }

  bool object(std::size_t& p, int depth) {
    if (depth >= kMaxTextDepth) return fail("Too deep", p + 1);
    const std::size_t at = out_.size();
    out_.push_back(static_cast<std::uint8_t>(ElementType::Object));
    ++p;
    p = skip(p);
    if (p >= s_.size()) return fail("Unexpected end of input", s_.size());
    if (s_[p] == '}') {
      ++p;
      finish_container(out_, at, ElementType::Object);
      return true;
    }
    for (;;) {
      if (!string(p, true)) return false;
      p = skip(p);
      if (p >= s_.size() || s_[p] != ':') {
        return fail("Expected : after object key", std::min(p, s_.size()));
      }
      ++p;
      if (!value(p, depth + 1)) return false;
      p = skip(p);
      if (p >= s_.size()) return fail("Unexpected end of input", s_.size());
      if (s_[p] == '}') {
        ++p;
        break;
      }
      if (s_[p] != ',') return fail("Should be , or }", p);
      ++p;
      p = skip(p);
      if (p >= s_.size()) return fail("Unexpected end of input after comma in object", s_.size());
      if (s_[p] == ',' || s_[p] == '{') return fail("Two commas in a row", p);
      if (s_[p] == '}') {
        ++p;
        break;
      }
    }
    finish_container(out_, at, ElementType::Object);
    return true;
  }

  // A quoted string, or (for keys) an unquoted JSON5 identifier.
  bool string(std::size_t& p, bool key) {
    if (key) p = skip(p);
    if (p >= s_.size()) return fail("Unexpected end of input", s_.size());
    const char q = s_[p];
    const bool quoted = q == '"' || q == '\'';
    std::size_t i = p;
    if (quoted) {
      ++i;
      if (i >= s_.size()) return fail("Unexpected end of input", s_.size());
    }
    const std::size_t start = i;
    auto ends_here = [&](char ch) {
      if (quoted) return ch == q;
      return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == ':';
    };
    ElementType type = ElementType::Text;
    bool first = true;
    if (quoted) {
      // Plain characters need no look: only the closing quote, an escape, a
      // double quote in a single-quoted string and control bytes do.
      while (i < s_.size()) {
        const char ch = s_[i];
        if (ch == q || ch == '\\' || ch == '"' || static_cast<unsigned char>(ch) < 0x20) break;
        ++i;
      }
      first = false;
    }
    while (i < s_.size() && (first && !quoted ? true : !ends_here(s_[i]))) {
      const char ch = s_[i];
      if (!quoted && !first && (ch == '"' || ch == '\'')) return fail("Unexpected input", i + 1);
      // The first byte of an unquoted key belongs to it whatever it is; a
      // backslash there still starts an escape, so the stored key renders.
      if (!quoted && first && ch != '\\') {
        first = false;
        if (static_cast<unsigned char>(ch) < 0x20) type = ElementType::Text5;
        ++i;
        continue;
      }
      first = false;
      // A double quote inside a single-quoted string is plain content: only
      // the JSON5 rendering escapes it.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == '"') {
        type = ElementType::Text5;
        ++i;
        continue;
      }
      if (ch != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= s_.size()) return fail("Unexpected end of input", s_.size());
      const char e = s_[i + 1];
      switch (e) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          if (type == ElementType::Text) type = ElementType::TextJ;
          i += 2;
          break;
        case 'u':
          if (s_.size() - (i + 2) < 4) return fail("Incomplete unicode escape sequence", i + 2);
          for (std::size_t k = 0; k < 4; ++k) {
            if (!is_hex(s_[i + 2 + k])) return fail("Invalid unicode escape sequence", i + 2);
          }
          if (type == ElementType::Text) type = ElementType::TextJ;
          i += 6;
          break;
        case '\'':
        case '0':
        case 'v':
        case '\n':
          type = ElementType::Text5;
          i += 2;
          break;
        case 'x':
          if (s_.size() - (i + 2) < 2) return fail("Incopmlete hex escape sequence", i + 2);
          if (!is_hex(s_[i + 2]) || !is_hex(s_[i + 3])) {
            return fail("Invalid hex escape sequence", i + 2);
          }
          type = ElementType::Text5;
          i += 4;
          break;
        default:
          return fail("Invalid escape sequence", i + 2);
      }
    }
    if (quoted) {
      if (i >= s_.size()) return fail("Unexpected end of input", s_.size());
    } else if (i == start) {
      return fail("Unexpected end of input", s_.size());
    }
    append_text(type, start, i);
    p = quoted ? i + 1 : i;
    return true;
  }

  // A number is stored as its own text, from its sign ('+' dropped) to its
  // last digit; only infinity gets a text of its own.
  bool number(std::size_t& p) {
    bool json5 = false;
    std::size_t i = p;
    std::size_t from = p;
    if (s_[i] == '-') {
      ++i;
    } else if (s_[i] == '+') {
      json5 = true;
      ++i;
      from = i;
    }
    if (i < s_.size() && (s_[i] == 'I' || s_[i] == 'i')) {
      static constexpr std::string_view kInf = "infinity";
      if (s_.size() - i < kInf.size()) return fail("incomplete infinity", i);
      for (std::size_t k = 0; k < kInf.size(); ++k) {
        if (static_cast<char>(s_[i + k] | 0x20) != kInf[k]) return fail("Invalid number", i);
      }
      const std::string_view text = s_[p] == '-' ? "-9.0e+999" : "9.0e+999";
      append_header(out_, ElementType::Float5, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      p = i + kInf.size();
      return true;
    }
    if (i + 1 < s_.size() && s_[i] == '0' && (s_[i + 1] == 'x' || s_[i + 1] == 'X')) {
      i += 2;
      if (i >= s_.size() || !is_hex(s_[i])) return fail("Invalid hex digit", i);
      while (i < s_.size() && is_hex(s_[i])) ++i;
      append_text(ElementType::Int5, from, i);
      p = i;
      return true;
    }
    if (i + 1 < s_.size() && s_[i] == '0' && is_digit(s_[i + 1])) {
      return fail("Leading zero is not allowed", i + 1);
    }
    bool dot = false;
    bool digits = false;
    bool exp = false;
    const std::size_t mant = i;
    while (i < s_.size()) {
      const char c = s_[i];
      if (is_digit(c)) {
        digits = true;
      } else if (c == '.' && !dot) {
        dot = true;
        if (i == mant || i + 1 >= s_.size() || !is_digit(s_[i + 1])) json5 = true;
      } else {
        break;
      }
      ++i;
    }
    if (!digits) return fail("Not a digit", i);
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      exp = true;
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i >= s_.size() || !is_digit(s_[i])) return fail("malformed JSON", i);
      while (i < s_.size() && is_digit(s_[i])) ++i;
    }
    const bool is_float = dot || exp;
    const ElementType t = is_float ? (json5 ? ElementType::Float5 : ElementType::Float)
                                   : (json5 ? ElementType::Int5 : ElementType::Int);
    append_text(t, from, i);
    p = i;
    return true;
  }

  // An element whose payload is the input from `from` up to `to`: the
  // header, then the bytes copied (the output's room is reserved for the
  // whole text, so neither grows it as a rule).
  void append_text(ElementType t, std::size_t from, std::size_t to) {
    append_header(out_, t, to - from);
    const auto* src = reinterpret_cast<const std::uint8_t*>(s_.data());
    out_.insert(out_.end(), src + from, src + to);
  }

  std::string_view s_;
  Bytes& out_;
  ParseError err_;
};

}  // namespace

ombry::Result<Bytes, ParseError> parse_text(std::string_view text) {
  Bytes out;
  auto r = Parser(text, out).run();
  if (!r.ok()) return ombry::err(std::move(r).error());
  return out;
}

ombry::Result<void, ParseError> parse_text_into(std::string_view text, Bytes& out) {
  return Parser(text, out).run();
}

Bytes string_element(std::string_view text) {
  // Stored raw: every byte stands for itself and is escaped on output.
  Bytes out;
  out.reserve(text.size() + 5);
  append_header(out, ElementType::TextRaw, text.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Validation ---------------------------------------------------------------

VResult<void> validate(View bytes, std::size_t start, std::size_t end, int depth) {
  if (depth > kMaxBlobDepth - 1) return ombry::err(jerr("Too deep"));
  if (start >= end) return ombry::err(jerr("Empty element"));
  auto h = TRY(read_header(bytes, start));
  const std::size_t p = start + h.header_len;
  if (h.header_len > end - start || h.payload != end - p) {
    return ombry::err(jerr("Size mismatch"));
  }
  if (end > bytes.size()) return ombry::err(jerr("Payload extends beyond data"));
  switch (h.type) {
    case ElementType::Null:
    case ElementType::True:
    case ElementType::False:
      if (h.payload != 0) return ombry::err(jerr("Invalid payload for primitive"));
      return {};
    case ElementType::Int:
    case ElementType::Int5:
    case ElementType::Float:
    case ElementType::Float5:
      if (h.payload == 0) return ombry::err(jerr("Empty number payload"));
      return {};
    case ElementType::Text:
    case ElementType::TextJ:
    case ElementType::Text5:
    case ElementType::TextRaw: {
      const std::string_view s(reinterpret_cast<const char*>(bytes.data() + p), h.payload);
      if (!numeric::is_valid_utf8(s)) return ombry::err(jerr("Invalid UTF-8 in text payload"));
      return {};
    }
    case ElementType::Array:
    case ElementType::Object: {
      const bool obj = h.type == ElementType::Object;
      std::size_t c = p;
      bool at_key = true;
      while (c < end) {
        auto ch = TRY(read_header(bytes, c));
        if (ch.header_len > end - c || ch.payload > end - c - ch.header_len) {
          return ombry::err(
              jerr(obj ? "Object element exceeds bounds" : "Array element exceeds bounds"));
        }
        if (obj && at_key && !is_text_type(ch.type)) {
          return ombry::err(jerr("Object key must be text"));
        }
        TRY(validate(bytes, c, c + ch.total(), depth + 1));
        c += ch.total();
        at_key = !at_key;
      }
      if (obj && !at_key) return ombry::err(jerr("Object must have even number of elements"));
      return {};
    }
  }
  return {};
}

// JSONB to text -------------------------------------------------------------

namespace {

void escape_byte(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

void quote_plain(std::string& out, std::string_view s, bool keep_escapes) {
  ombry::quote::append_backslashed(
      out, s, keep_escapes ? ombry::quote::Escapes::JsonControls : ombry::quote::Escapes::Json);
}

// A TEXT5 payload in standard JSON.
void quote_json5(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20) {
      escape_byte(out, c);
    } else if (c != '\\') {
      out.push_back(static_cast<char>(c));
    } else if (i + 1 >= s.size()) {
      out.push_back('\\');
    } else {
      const char e = s[i + 1];
      ++i;
      if (e == '\n') continue;
      if (e == '\r') {
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        continue;
      }
      if (e == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
          (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        i += 2;
        continue;
      }
      if (e == '\'') {
        out.push_back('\'');
      } else if (e == '0') {
        out += "\\u0000";
      } else if (e == 'v') {
        out += "\\u000b";
      } else if (e == 'x' && i + 2 < s.size() + 0) {
        out += "\\u00";
        out.append(s.substr(i + 1, 2));
        i += 2;
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
    }
  }
  out.push_back('"');
}

VResult<void> render_int5(std::string& out, std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.size() >= 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    d.remove_prefix(2);
    if (neg) out.push_back('-');
    std::uint64_t v = 0;
    for (char c : d) {
      if (!is_hex(c)) return ombry::err(jerr("Failed to parse hex digit: " + std::string(d)));
      if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        out += "9.0e999";
        return {};
      }
      v = (v << 4) | static_cast<std::uint64_t>(hex_value(c));
    }
    out += std::to_string(v);
    return {};
  }
  if (d.empty() || !std::all_of(d.begin(), d.end(), is_digit)) {
    return ombry::err(jerr("malformed JSON"));
  }
  if (neg) out.push_back('-');
  out.append(d);
  return {};
}

VResult<void> render_float5(std::string& out, std::string_view s) {
  if (s == "9.0e+999" || s == "-9.0e+999") {
    out.append(s);
    return {};
  }
  if (s.size() < 2) return ombry::err(jerr("Integer is less then 2 chars: " + std::string(s)));
  std::string_view d = s;
  if (d[0] == '-') {
    out.push_back('-');
    d.remove_prefix(1);
  } else if (d[0] == '+') {
    d.remove_prefix(1);
  }
  if (!d.empty() && d[0] == '.') out.push_back('0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    out.push_back(d[i]);
    if (d[i] == '.' && (i + 1 >= d.size() || !is_digit(d[i + 1]))) out.push_back('0');
  }
  return {};
}

struct Renderer {
  View b;
  std::optional<std::string_view> indent;
  std::string out;

  void newline_indent(int level) {
    for (int i = 0; i < level; ++i) out.append(*indent);
  }

  VResult<std::size_t> value(std::size_t pos, std::size_t end, int level) {
    if (level >= kMaxBlobDepth) return ombry::err(jerr("malformed JSON"));
    auto h = TRY(read_element(b, pos, end));
    const std::size_t p = pos + h.header_len;
    const std::string_view s(reinterpret_cast<const char*>(b.data() + p), h.payload);
    switch (h.type) {
      case ElementType::Null:
        out += "null";
        break;
      case ElementType::True:
        out += "true";
        break;
      case ElementType::False:
        out += "false";
        break;
      case ElementType::Int:
      case ElementType::Float:
        if (s.empty()) return ombry::err(jerr("malformed JSON"));
        out.append(s);
        break;
      case ElementType::Int5:
        TRY(render_int5(out, s));
        break;
      case ElementType::Float5:
        TRY(render_float5(out, s));
        break;
      case ElementType::Text:
      case ElementType::TextRaw:
        quote_plain(out, s, false);
        break;
      case ElementType::TextJ:
        quote_plain(out, s, true);
        break;
      case ElementType::Text5:
        quote_json5(out, s);
        break;
      case ElementType::Array:
      case ElementType::Object: {
        const bool obj = h.type == ElementType::Object;
        out.push_back(obj ? '{' : '[');
        if (indent) out.push_back('\n');
        std::size_t c = p;
        const std::size_t e = p + h.payload;
        bool first = true;
        while (c < e) {
          if (!first) {
            out.push_back(',');
            if (indent) out.push_back('\n');
          }
          first = false;
          if (indent) newline_indent(level + 1);
          if (obj) {
            auto kh = TRY(read_element(b, c, e));
            if (!is_text_type(kh.type)) return ombry::err(jerr("malformed JSON"));
            c = TRY(value(c, e, level + 1));
            if (c >= e) return ombry::err(jerr("malformed JSON"));
            out.push_back(':');
            if (indent) out.push_back(' ');
          }
          c = TRY(value(c, e, level + 1));
        }
        if (indent) {
          if (!first) out.push_back('\n');
          newline_indent(level);
        }
        out.push_back(obj ? '}' : ']');
        break;
      }
    }
    return p + h.payload;
  }
};

}  // namespace

VResult<std::string> to_text(View bytes, std::size_t pos, std::optional<std::string_view> indent) {
  Renderer r{bytes, indent, {}};
  // Room for the element itself, not for all of the buffer it sits in.
  auto h = read_element(bytes, pos, bytes.size());
  if (h.ok()) r.out.reserve(h.value().total() * 2);
  TRY(r.value(pos, bytes.size(), 0));
  return std::move(r.out);
}

namespace {

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t i) {
  if (s.size() < 4 || i > s.size() - 4) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!is_hex(s[i + k])) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(hex_value(s[i + k]));
  }
  return v;
}

}  // namespace

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto u = hex4(s, i + 1);
        if (!u) {
          i = std::min(s.size() - 1, i + 4);
          break;
        }
        i += 4;
        if (*u >= 0xD800 && *u <= 0xDBFF) {
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
            auto lo = hex4(s, i + 3);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              ombry::utf8::append(out, 0x10000 + ((*u - 0xD800) << 10) + (*lo - 0xDC00));
              i += 6;
            }
          }
          break;
        }
        if (*u >= 0xDC00 && *u <= 0xDFFF) break;
        ombry::utf8::append(out, *u);
        break;
      }
      case 'x':
        if (i + 2 < s.size() + 0 && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
          ombry::utf8::append(
              out, static_cast<std::uint32_t>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
          i += 2;
        } else {
          i = std::min(s.size() - 1, i + 2);
        }
        break;
      case '0':
        out.push_back('\0');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\'':
        out.push_back('\'');
        break;
      case '\n':
        break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        break;
      default:
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

std::string string_value(View bytes, const JsonbHeader& h, std::size_t pos) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data() + pos + h.header_len),
                           h.payload);
  if (h.type == ElementType::Text || h.type == ElementType::TextRaw) return std::string(s);
  return unescape(s);
}

// Paths ----------------------------------------------------------------------

VResult<JsonPath> parse_path(std::string_view text) {
  auto bad = [&] { return ombry::err(jerr("Bad json path: " + std::string(text))); };
  JsonPath path;
  if (text.empty() || text[0] != '$') return bad();
  path.elements.push_back({});
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '.') {
      ++i;
      PathElement e;
      e.kind = PathElement::Kind::Key;
      if (i < text.size() && text[i] == '"') {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        if (j < text.size()) {
          e.key = std::string(text.substr(i + 1, j - i - 1));
          e.quoted = true;
          i = j + 1;
          if (i < text.size() && text[i] != '.' && text[i] != '[') return bad();
          path.elements.push_back(std::move(e));
          continue;
        }
        // An unclosed quote: the rest is one unquoted key ending in a quote.
        const std::string_view rest = text.substr(i);
        if (rest.size() < 2 || rest.back() != '"') return bad();
        e.key = std::string(rest);
        path.elements.push_back(std::move(e));
        break;
      }
      std::size_t j = i;
      while (j < text.size() && text[j] != '.' && text[j] != '[') ++j;
      if (j == i) return bad();
      e.key = std::string(text.substr(i, j - i));
      i = j;
      path.elements.push_back(std::move(e));
    } else if (c == '[') {
      ++i;
      if (i >= text.size()) return bad();
      PathElement e;
      e.kind = PathElement::Kind::Index;
      auto digits = [&](std::int64_t sign) -> bool {
        std::size_t j = i;
        std::int64_t v = 0;
        while (j < text.size() && is_digit(text[j])) {
          v = std::min<std::int64_t>(v * 10 + (text[j] - '0'), std::int64_t{1} << 40);
          ++j;
        }
        if (j == i || j >= text.size() || text[j] != ']') return false;
        v *= sign;
        v = std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
        e.has_index = true;
        e.index = static_cast<std::int32_t>(v);
        i = j + 1;
        return true;
      };
      if (is_digit(text[i])) {
        if (!digits(1)) return bad();
      } else if (text[i] == '#') {
        ++i;
        if (i < text.size() && text[i] == ']') {
          ++i;
        } else if (i < text.size() && text[i] == '-') {
          ++i;
          if (!digits(-1)) return bad();
        } else {
          return bad();
        }
      } else if (text[i] == '"' || text[i] == '\'') {
        const char q = text[i];
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != q) j += text[j] == '\\' ? 2 : 1;
        if (j + 1 >= text.size() || text[j + 1] != ']') return bad();
        e.kind = PathElement::Kind::BracketKey;
        e.key = std::string(text.substr(i + 1, j - i - 1));
        i = j + 2;
      } else {
        return bad();
      }
      path.elements.push_back(std::move(e));
    } else {
      return bad();
    }
  }
  return path;
}

namespace {

bool key_equals(View doc, std::size_t pos, const JsonbHeader& kh, const PathElement& e) {
  const std::string_view raw(reinterpret_cast<const char*>(doc.data() + pos + kh.header_len),
                             kh.payload);
  if (e.quoted) return unescape(raw) == unescape(e.key);
  if (kh.type == ElementType::Text || kh.type == ElementType::TextRaw) return raw == e.key;
  return unescape(raw) == e.key;
}

// A child located by one path step: its element and, for an object member,
// its key.
struct Child {
  std::size_t key_pos = 0;  // == pos for array elements
  std::size_t pos = 0;
  std::size_t end = 0;
};

struct Container {
  JsonbHeader h;
  std::size_t start = 0;  // of the payload
  std::size_t end = 0;
};

std::optional<Container> container_at(View doc, std::size_t pos, std::size_t end,
                                      ElementType want) {
  JsonbHeader h;
  if (!peek_element(doc, pos, end, h) || h.type != want) return std::nullopt;
  return Container{h, pos + h.header_len, pos + h.total()};
}

// Finds the member for `e` in the object; absent when missing or damaged.
std::optional<Child> find_key(View doc, const Container& c, const PathElement& e) {
  std::size_t p = c.start;
  JsonbHeader kh;
  JsonbHeader vh;
  while (p < c.end) {
    if (!peek_element(doc, p, c.end, kh) || !is_text_type(kh.type)) return std::nullopt;
    const std::size_t vp = p + kh.total();
    if (!peek_element(doc, vp, c.end, vh)) return std::nullopt;
    if (key_equals(doc, p, kh, e)) return Child{p, vp, vp + vh.total()};
    p = vp + vh.total();
  }
  return std::nullopt;
}

// The children of an array (positions); none past a damaged child.
std::vector<std::size_t> array_children(View doc, const Container& c) {
  std::vector<std::size_t> out;
  std::size_t p = c.start;
  JsonbHeader h;
  while (p < c.end) {
    if (!peek_element(doc, p, c.end, h)) break;
    out.push_back(p);
    p += h.total();
  }
  return out;
}

std::size_t element_end(View doc, std::size_t pos, std::size_t end) {
  JsonbHeader h;
  return peek_element(doc, pos, end, h) ? pos + h.total() : end;
}

}  // namespace

std::optional<std::size_t> find(View doc, const JsonPath& path) {
  std::size_t pos = 0;
  std::size_t end = doc.size();
  JsonbHeader root;
  if (!peek_element(doc, 0, end, root)) return std::nullopt;
  for (std::size_t i = 1; i < path.elements.size(); ++i) {
    const PathElement& e = path.elements[i];
    if (e.kind == PathElement::Kind::Key) {
      auto c = container_at(doc, pos, end, ElementType::Object);
      if (!c) return std::nullopt;
      auto ch = find_key(doc, *c, e);
      if (!ch) return std::nullopt;
      pos = ch->pos;
      end = ch->end;
    } else if (e.kind == PathElement::Kind::Index) {
      auto c = container_at(doc, pos, end, ElementType::Array);
      if (!c || !e.has_index) return std::nullopt;
      std::size_t p = c->start;
      if (e.index >= 0) {
        std::int64_t n = e.index;
        while (p < c->end && n > 0) {
          p = element_end(doc, p, c->end);
          --n;
        }
        if (p >= c->end) return std::nullopt;
      } else {
        auto kids = array_children(doc, *c);
        const std::int64_t at = static_cast<std::int64_t>(kids.size()) + e.index;
        if (at < 0) return std::nullopt;
        p = kids[static_cast<std::size_t>(at)];
      }
      end = element_end(doc, p, c->end);
      pos = p;
    } else {
      return std::nullopt;
    }
  }
  return pos;
}

namespace {

// A key element for a created member.
Bytes key_element(const PathElement& e) {
  Bytes out;
  if (e.quoted) {
    // Quoted keys keep their escapes as written.
    const bool escapes = e.key.find('\\') != std::string::npos;
    append_header(out, escapes ? ElementType::TextJ : ElementType::Text, e.key.size());
  } else {
    append_header(out, ElementType::TextRaw, e.key.size());
  }
  out.insert(out.end(), e.key.begin(), e.key.end());
  return out;
}

// The value that a set or insert creates for path elements from `i` on,
// where nothing exists yet: objects for keys, one-element arrays for [0] and
// [#]; absent when the path cannot be created.
std::optional<Bytes> create(const JsonPath& path, std::size_t i, View value) {
  if (i >= path.elements.size()) return Bytes(value.begin(), value.end());
  const PathElement& e = path.elements[i];
  auto inner = create(path, i + 1, value);
  if (!inner) return std::nullopt;
  Bytes out;
  if (e.kind == PathElement::Kind::Key) {
    Bytes k = key_element(e);
    out.push_back(static_cast<std::uint8_t>(ElementType::Object));
    out.insert(out.end(), k.begin(), k.end());
  } else if (e.kind == PathElement::Kind::Index && (!e.has_index || e.index == 0)) {
    out.push_back(static_cast<std::uint8_t>(ElementType::Array));
  } else {
    return std::nullopt;
  }
  out.insert(out.end(), inner->begin(), inner->end());
  finish_container(out, 0, static_cast<ElementType>(out[0]));
  return out;
}

// The container at `pos` rebuilt with bytes [cut_from, cut_to) of the
// payload replaced by `insert`.
Bytes rebuild(View doc, const Container& c, std::size_t cut_from, std::size_t cut_to, View insert) {
  Bytes out;
  out.reserve(c.end - c.start + insert.size() + 5);
  out.push_back(static_cast<std::uint8_t>(c.h.type));
  out.insert(out.end(), doc.begin() + static_cast<std::ptrdiff_t>(c.start),
             doc.begin() + static_cast<std::ptrdiff_t>(cut_from));
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), doc.begin() + static_cast<std::ptrdiff_t>(cut_to),
             doc.begin() + static_cast<std::ptrdiff_t>(c.end));
  finish_container(out, 0, c.h.type);
  return out;
}

std::optional<Bytes> edit_at(View doc, std::size_t pos, std::size_t end, const JsonPath& path,
                             std::size_t i, EditMode mode, View value) {
  const PathElement& e = path.elements[i];
  const bool last = i + 1 == path.elements.size();
  const bool may_create = mode == EditMode::Insert || mode == EditMode::Set;
  if (e.kind == PathElement::Kind::Key) {
    auto c = container_at(doc, pos, end, ElementType::Object);
    if (!c) return std::nullopt;
    auto ch = find_key(doc, *c, e);
    if (ch) {
      if (last) {
        if (mode == EditMode::Insert) return std::nullopt;
        if (mode == EditMode::Remove) return rebuild(doc, *c, ch->key_pos, ch->end, {});
        return rebuild(doc, *c, ch->pos, ch->end, value);
      }
      auto inner = edit_at(doc, ch->pos, ch->end, path, i + 1, mode, value);
      if (!inner) return std::nullopt;
      return rebuild(doc, *c, ch->pos, ch->end, *inner);
    }
    if (!may_create) return std::nullopt;
    auto v = create(path, i + 1, value);
    if (!v) return std::nullopt;
    Bytes member = key_element(e);
    member.insert(member.end(), v->begin(), v->end());
    return rebuild(doc, *c, c->end, c->end, member);
  }
  if (e.kind != PathElement::Kind::Index) return std::nullopt;
  auto c = container_at(doc, pos, end, ElementType::Array);
  if (!c) return std::nullopt;
  auto kids = array_children(doc, *c);
  const auto n = static_cast<std::int64_t>(kids.size());
  std::int64_t at = n;
  if (e.has_index) at = e.index >= 0 ? e.index : n + e.index;
  if (at < 0) return std::nullopt;
  if (at < n) {
    const std::size_t kp = kids[static_cast<std::size_t>(at)];
    const std::size_t ke = element_end(doc, kp, c->end);
    if (last) {
      if (mode == EditMode::Insert) return std::nullopt;
      if (mode == EditMode::Remove) return rebuild(doc, *c, kp, ke, {});
      return rebuild(doc, *c, kp, ke, value);
    }
    auto inner = edit_at(doc, kp, ke, path, i + 1, mode, value);
    if (!inner) return std::nullopt;
    return rebuild(doc, *c, kp, ke, *inner);
  }
  if (at != n || !may_create) return std::nullopt;
  auto v = create(path, i + 1, value);
  if (!v) return std::nullopt;
  return rebuild(doc, *c, c->end, c->end, *v);
}

}  // namespace

bool edit(Bytes& doc, const JsonPath& path, EditMode mode, View value) {
  if (path.elements.size() <= 1) {
    if (mode == EditMode::Insert) return false;
    if (mode == EditMode::Remove) {
      doc.assign(1, 0);
    } else {
      doc.assign(value.begin(), value.end());
    }
    return true;
  }
  auto root = read_element(doc, 0, doc.size());
  if (!root.ok()) return false;
  auto out = edit_at(doc, 0, root.value().total(), path, 1, mode, value);
  if (!out) return false;
  doc = std::move(*out);
  return true;
}

namespace {

struct Member {
  std::size_t key_pos;
  JsonbHeader kh;
  std::size_t val_pos;
  std::size_t val_end;
};

VResult<std::vector<Member>> members(View doc, std::size_t pos, std::size_t end) {
  auto h = TRY(read_element(doc, pos, end));
  std::vector<Member> out;
  std::size_t p = pos + h.header_len;
  const std::size_t e = pos + h.total();
  while (p < e) {
    auto kh = TRY(read_element(doc, p, e));
    if (!is_text_type(kh.type)) return ombry::err(jerr("Invalid key type"));
    const std::size_t vp = p + kh.total();
    auto vh = TRY(read_element(doc, vp, e));
    out.push_back({p, kh, vp, vp + vh.total()});
    p = vp + vh.total();
  }
  return out;
}

std::string key_text(View doc, const Member& m) { return string_value(doc, m.kh, m.key_pos); }

VResult<Bytes> merge(View target, std::size_t tpos, std::size_t tend, View patch, std::size_t ppos,
                     std::size_t pend, int depth) {
  if (depth >= kMaxBlobDepth) return ombry::err(jerr("malformed JSON"));
  auto ph = TRY(read_element(patch, ppos, pend));
  if (ph.type != ElementType::Object) {
    return Bytes(patch.begin() + static_cast<std::ptrdiff_t>(ppos),
                 patch.begin() + static_cast<std::ptrdiff_t>(ppos + ph.total()));
  }
  static const std::uint8_t kEmpty[] = {static_cast<std::uint8_t>(ElementType::Object)};
  auto th = read_element(target, tpos, tend);
  if (!th.ok() || th.value().type != ElementType::Object) {
    target = View(kEmpty, 1);
    tpos = 0;
    tend = 1;
  }
  // The target's members as (key bytes, value bytes) pieces, edited in
  // order; removed members are dropped.
  struct Out {
    Bytes key;
    std::string text;
    Bytes value;
  };
  std::vector<Out> result;
  for (const Member& m : TRY(members(target, tpos, tend))) {
    result.push_back({Bytes(target.begin() + static_cast<std::ptrdiff_t>(m.key_pos),
                            target.begin() + static_cast<std::ptrdiff_t>(m.val_pos)),
                      key_text(target, m),
                      Bytes(target.begin() + static_cast<std::ptrdiff_t>(m.val_pos),
                            target.begin() + static_cast<std::ptrdiff_t>(m.val_end))});
  }
  std::vector<bool> removed(result.size(), false);
  for (const Member& m : TRY(members(patch, ppos, pend))) {
    const std::string k = key_text(patch, m);
    std::size_t found = result.size();
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (!removed[i] && result[i].text == k) {
        found = i;
        break;
      }
    }
    auto vh = TRY(read_element(patch, m.val_pos, m.val_end));
    if (vh.type == ElementType::Null) {
      if (found < result.size()) removed[found] = true;
      continue;
    }
    if (found < result.size()) {
      const Bytes old = result[found].value;
      result[found].value = TRY(merge(old, 0, old.size(), patch, m.val_pos, m.val_end, depth + 1));
      continue;
    }
    Bytes v = TRY(merge(View(kEmpty, 1), 0, 1, patch, m.val_pos, m.val_end, depth + 1));
    result.push_back({Bytes(patch.begin() + static_cast<std::ptrdiff_t>(m.key_pos),
                            patch.begin() + static_cast<std::ptrdiff_t>(m.val_pos)),
                      k, std::move(v)});
    removed.push_back(false);
  }
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(ElementType::Object));
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (removed[i]) continue;
    out.insert(out.end(), result[i].key.begin(), result[i].key.end());
    out.insert(out.end(), result[i].value.begin(), result[i].value.end());
  }
  finish_container(out, 0, ElementType::Object);
  return out;
}

}  // namespace

VResult<Bytes> merge_patch(View target, View patch) {
  return merge(target, 0, target.size(), patch, 0, patch.size(), 0);
}

std::size_t array_length(View doc, std::size_t pos) {
  auto c = container_at(doc, pos, doc.size(), ElementType::Array);
  if (!c) return 0;
  // Counted as array_children walks, without keeping the positions.
  std::size_t n = 0;
  for (std::size_t p = c->start; p < c->end; ++n) {
    auto h = read_element(doc, p, c->end);
    if (!h.ok()) break;
    p += h.value().total();
  }
  return n;
}

}  // namespace qorda_core::json
