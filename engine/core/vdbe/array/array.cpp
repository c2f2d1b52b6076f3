#include "engine/core/vdbe/array/array.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "engine/core/numeric/float_text.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"
#include "engine/core/types/record_codec.h"

namespace qorda_core::vdbe::array {

namespace {

using types::Value;
using types::ValueRef;

// Length of the Unicode white-space character at the front of `s`, 0 if
// there is none (or the bytes there are not well-formed UTF-8).
std::size_t unicode_space(std::string_view s) {
  const auto d = ombry::utf8::decode(s, 0);
  return d && ombry::utf8::is_white_space(d->cp) ? d->len : 0;
}

std::string_view trim(std::string_view s) { return ombry::utf8::trim(s); }

bool is_separator_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_decimal_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string_view rest = t.substr(i);
  if (ombry::ascii::iequals(rest, "inf") || ombry::ascii::iequals(rest, "infinity") ||
      ombry::ascii::iequals(rest, "nan"))
    return true;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (!digits) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++e;
    if (!e) return false;
  }
  return i == t.size();
}

// An unquoted token: NULL, an integer, a finite real or text; none when it
// is a number that is not finite.
std::optional<Value> token_value(std::string_view t) {
  if (ombry::ascii::iequals(t, "null")) return Value::null();
  std::string_view d = t;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  bool digits = !d.empty();
  for (char c : d) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    std::uint64_t u = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), u);
    if (r.ec == std::errc()) {
      if (!negative && u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return Value::integer(static_cast<std::int64_t>(u));
      }
      if (negative && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return Value::integer(static_cast<std::int64_t>(0 - u));
      }
    }
  }
  if (is_decimal_float(t)) {
    const std::string z(t);
    const double d = std::strtod(z.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return Value::from_f64(d);
  }
  return Value::text(std::string(t));
}

void append_fixed(std::string& out, double x) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

bool needs_quotes(std::string_view s) {
  if (s.empty() || ombry::ascii::iequals(s, "null")) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == ',' || c == '{' || c == '}' || c < 0x20 || c == 0x7f) {
      return true;
    }
    if (unicode_space(s.substr(i))) return true;
    // U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
    ++i;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  ombry::quote::append_backslashed(out, s, ombry::quote::Escapes::JsonC1);
}

// The header of a blob form: where the serial types and the bodies begin.
struct Header {
  std::size_t types_begin, types_end;
};

VResult<Header> read_header(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return ombry::err(VarloError::corrupt("Invalid varint"));
  auto v = types::codec::read_varint(blob);
  if (!v) return ombry::err(VarloError::corrupt("Invalid varint"));
  if (v->value < v->len || v->value > blob.size()) {
    return ombry::err(VarloError::corrupt("Payload too small for indicated header size"));
  }
  return Header{v->len, static_cast<std::size_t>(v->value)};
}

// Walks the elements of a blob form one at a time.
class Elements {
 public:
  static VResult<Elements> open(std::span<const std::uint8_t> blob) {
    const Header h = TRY(read_header(blob));
    return Elements(blob, h);
  }
  // The next element; nullopt at the end.
  VResult<std::optional<ValueRef>> next() {
    if (pos_ >= end_) return std::optional<ValueRef>();
    auto v = types::codec::read_varint(blob_.subspan(pos_, end_ - pos_));
    if (!v) return ombry::err(VarloError::corrupt("Invalid varint"));
    pos_ += v->len;
    auto [value, used] = TRY(types::codec::read_value_serial_type(blob_.subspan(body_), v->value));
    body_ += used;
    return std::optional<ValueRef>(value);
  }

 private:
  Elements(std::span<const std::uint8_t> blob, Header h)
      : blob_(blob), pos_(h.types_begin), end_(h.types_end), body_(h.types_end) {}
  std::span<const std::uint8_t> blob_;
  std::size_t pos_, end_, body_;
};

}  // namespace

std::optional<std::vector<Value>> parse_text_array(std::string_view text) {
  text = trim(text);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  const std::string_view inner = trim(text.substr(1, text.size() - 2));
  std::vector<Value> out;
  if (inner.empty()) return out;
  std::size_t i = 0;
  const std::size_t n = inner.size();
  auto skip_space = [&] {
    while (i < n && is_separator_space(inner[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i < n && inner[i] == '"') {
      ++i;
      std::string s;
      bool closed = false;
      while (i < n) {
        const char c = inner[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= n) return std::nullopt;
          const char e = inner[i++];
          s += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
          s += c;
        }
      }
      if (!closed) return std::nullopt;
      out.push_back(Value::text(std::move(s)));
    } else {
      const std::size_t start = i;
      while (i < n && inner[i] != ',' && !is_separator_space(inner[i])) ++i;
      auto v = token_value(inner.substr(start, i - start));
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    skip_space();
    if (i >= n) return out;
    if (inner[i] != ',') return std::nullopt;
    ++i;
    skip_space();
    // A trailing comma leaves no element to read.
    if (i >= n) return std::nullopt;
  }
}

VResult<Value> values_to_record_blob(std::span<const Value> elements) {
  auto rec = TRY(types::ImmutableRecord::from_values(elements));
  return Value::blob(std::move(rec).into_payload());
}

VResult<std::vector<Value>> array_values_from_blob(std::span<const std::uint8_t> blob) {
  Elements e = TRY(Elements::open(blob));
  std::vector<Value> out;
  while (auto v = TRY(e.next())) out.push_back(v->to_owned());
  return out;
}

VResult<std::strong_ordering> compare_arrays(std::span<const std::uint8_t> a,
                                             std::span<const std::uint8_t> b) {
  Elements x = TRY(Elements::open(a));
  Elements y = TRY(Elements::open(b));
  for (;;) {
    auto p = TRY(x.next());
    if (!p) {
      auto q = TRY(y.next());
      return q ? std::strong_ordering::less : std::strong_ordering::equal;
    }
    auto q = TRY(y.next());
    if (!q) return std::strong_ordering::greater;
    const auto c = types::cmp(*p, *q);
    if (c != 0) return c;
  }
}

std::optional<std::vector<Value>> read_array(const ValueRef& v) {
  if (v.is_blob()) {
    auto r = array_values_from_blob(v.bytes());
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
  if (v.is_text()) return parse_text_array(v.text_view());
  return std::nullopt;
}

std::optional<std::int64_t> compute_array_length(const ValueRef& v) {
  if (v.is_text()) {
    auto a = parse_text_array(v.text_view());
    if (!a) return std::nullopt;
    return static_cast<std::int64_t>(a->size());
  }
  if (!v.is_blob()) return std::nullopt;
  auto h = read_header(v.bytes());
  if (!h.ok()) return std::nullopt;
  std::int64_t n = 0;
  auto b = v.bytes();
  for (std::size_t pos = h.value().types_begin; pos < h.value().types_end; ++n) {
    auto t = types::codec::read_varint(b.subspan(pos, h.value().types_end - pos));
    if (!t) break;
    pos += t->len;
  }
  return n;
}

std::optional<std::int64_t> compute_array_length_at_dim(const ValueRef& v, std::int64_t dim) {
  if (dim < 1) return std::nullopt;
  if (dim == 1) return compute_array_length(v);
  auto a = read_array(v);
  if (!a || a->empty()) return std::nullopt;
  return compute_array_length_at_dim((*a)[0].as_ref(), dim - 1);
}

void write_pg_text_element(const ValueRef& e, std::string& out) {
  switch (e.kind()) {
    case types::ValueKind::Null:
      out += "NULL";
      return;
    case types::ValueKind::Numeric: {
      if (auto i = e.as_integer()) {
        out += std::to_string(*i);
        return;
      }
      double x = *e.as_float();
      if (x == 0) x = 0;  // -0.0 prints as 0.0
      if (std::isnan(x)) {
        out += "NaN";
      } else if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
      } else {
        append_fixed(out, x);
        if (std::trunc(x) == x) out += ".0";
      }
      return;
    }
    case types::ValueKind::Text: {
      const std::string_view s = e.text_view();
      if (needs_quotes(s)) {
        append_quoted(out, s);
      } else {
        out += s;
      }
      return;
    }
    case types::ValueKind::Blob: {
      static const char* hex = "0123456789ABCDEF";
      out += "\"X'";
      for (auto c : e.bytes()) out += hex[c >> 4], out += hex[c & 15];
      out += "'\"";
      return;
    }
  }
}

VResult<std::string> blob_to_text_array(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return std::string("{}");
  Elements e = TRY(Elements::open(blob));
  std::string out = "{";
  bool first = true;
  while (auto v = TRY(e.next())) {
    if (!first) out += ',';
    first = false;
    write_pg_text_element(*v, out);
  }
  out += '}';
  return out;
}

VResult<Value> slice_array(const ValueRef& array, const ValueRef& start, const ValueRef& end) {
  if (array.is_null()) return Value::null();
  auto a = read_array(array);
  if (!a) return Value::null();
  const auto n = static_cast<std::int64_t>(a->size());
  std::int64_t last = 0;
  if (auto t = end.as_integer(); t && *t > 0) last = std::min(*t, n);
  std::int64_t first = 0;
  if (auto f = start.as_integer(); f && *f > 0) first = std::min(last, *f - 1);
  std::vector<Value> out;
  for (std::int64_t i = first; i < last; ++i) out.push_back(std::move((*a)[i]));
  return values_to_record_blob(out);
}

}  // namespace qorda_core::vdbe::array
