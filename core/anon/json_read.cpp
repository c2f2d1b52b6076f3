#include "core/anon/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/unicode.h"

namespace ombry_core::anon::jsonr {
namespace {

// Deep nesting is refused rather than recursed into: the reader runs on
// host-supplied text and must not exhaust the stack.
constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  ombry::Result<Value, std::string> document() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return ombry::err(error_);
    skip_ws();
    if (pos_ != s_.size()) return ombry::err(fail("trailing characters"));
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string error_;

  std::size_t column() const { return pos_ - line_start_ + 1; }

  std::string fail(std::string_view what) {
    error_ = std::string(what) + " at line " + std::to_string(line_) + " column " +
             std::to_string(column());
    return error_;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      fail("expected value");
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    if (depth > kMaxDepth) {
      fail("recursion limit exceeded");
      return false;
    }
    out.line = line_;
    out.column = column();
    if (pos_ >= s_.size()) {
      fail("EOF while parsing a value");
      return false;
    }
    switch (s_[pos_]) {
      case 'n':
        out.kind = Value::Kind::Null;
        return literal("null");
      case 't':
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Value::Kind::Bool;
        return literal("false");
      case '"':
        out.kind = Value::Kind::String;
        return string(out.text);
      case '[':
        out.kind = Value::Kind::Array;
        return array(out, depth);
      case '{':
        out.kind = Value::Kind::Object;
        return object(out, depth);
      default:
        out.kind = Value::Kind::Number;
        return number(out.text);
    }
  }

  bool array(Value& out, int depth) {
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      out.items.emplace_back();
      if (!value(out.items.back(), depth + 1)) return false;
      skip_ws();
      if (pos_ >= s_.size()) {
        fail("EOF while parsing a list");
        return false;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') {
        fail("expected `,` or `]`");
        return false;
      }
      ++pos_;
    }
  }

  bool object(Value& out, int depth) {
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) {
        fail("EOF while parsing an object");
        return false;
      }
      if (s_[pos_] != '"') {
        fail("key must be a string");
        return false;
      }
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') {
        fail("expected `:`");
        return false;
      }
      ++pos_;
      skip_ws();
      out.members.push_back(Member{std::move(key), Value{}});
      if (!value(out.members.back().value, depth + 1)) return false;
      skip_ws();
      if (pos_ >= s_.size()) {
        fail("EOF while parsing an object");
        return false;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') {
        fail("expected `,` or `}`");
        return false;
      }
      ++pos_;
    }
  }

  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) {
      fail("EOF while parsing a string");
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail("invalid escape");
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (pos_ >= s_.size()) {
      fail("EOF while parsing a string");
      return false;
    }
    char c = s_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        fail("invalid escape");
        return false;
    }
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail("lone leading surrogate in hex escape");
      return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") {
        fail("unexpected end of hex escape");
        return false;
      }
      pos_ += 2;
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        fail("lone leading surrogate in hex escape");
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    unicode::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) {
        fail("EOF while parsing a string");
        return false;
      }
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      auto d = unicode::decode_utf8(s_, pos_);
      if (!d) {
        fail("invalid unicode code point");
        return false;
      }
      out.append(s_.substr(pos_, d->len));
      pos_ += d->len;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(std::string& out) {
    std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !digit(s_[pos_])) {
      fail("expected value");
      return false;
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) {
        fail("invalid number");
        return false;
      }
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) {
        fail("invalid number");
        return false;
      }
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }
};

}  // namespace

bool Value::is_integer_literal() const {
  return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer_literal() || text.empty() || text[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::as_f64() const {
  if (kind != Kind::Number) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range: an overflow is infinite, an underflow is a signed zero.
    bool neg = !text.empty() && text[0] == '-';
    auto e = text.find_first_of("eE");
    bool tiny = e != std::string::npos && text.find('-', e) != std::string::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

const Value* Value::member(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

ombry::Result<Value, std::string> read(std::string_view text) { return Reader(text).document(); }

std::string at(const Value& v) {
  return " at line " + std::to_string(v.line) + " column " + std::to_string(v.column);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::Number:
      return (v.is_integer_literal() ? "integer `" : "floating point `") + v.text + "`";
    case Value::Kind::String:
      return "string " + unicode::quoted(v.text);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

std::string type_error(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected) + at(v);
}

}  // namespace ombry_core::anon::jsonr
