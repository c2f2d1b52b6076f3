#include "fulltext/term.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "fulltext/facet.h"
#include "fulltext/json_util.h"

namespace ombry::fulltext {

uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ (uint64_t{1} << 63)); }

uint64_t f64_to_u64(double v) {
  uint64_t x;
  std::memcpy(&x, &v, 8);
  return (x >> 63) == 0 ? x | (uint64_t{1} << 63) : ~x;
}

double u64_to_f64(uint64_t v) {
  uint64_t x = (v >> 63) != 0 ? v & ~(uint64_t{1} << 63) : ~v;
  double d;
  std::memcpy(&d, &x, 8);
  return d;
}

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      // A trailing lone backslash escapes nothing and is dropped.
      if (i + 1 < path.size()) out.back() += path[++i];
    } else if (path[i] == '.') {
      out.emplace_back();
    } else {
      out.back() += path[i];
    }
  }
  return out;
}

namespace {

uint64_t load_be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Term from_u64_code(Type t, Field f, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  return Term::with_bytes_and_field_and_payload(t, f, b);
}

}  // namespace

Term Term::with_capacity(size_t n) {
  Term t;
  t.bytes_.reserve(n + 1);
  t.bytes_.push_back(0);
  return t;
}

void Term::set_type(Type t) {
  if (!is_empty()) fatal("assertion failed: self.is_empty()");
  bytes_[0] = static_cast<uint8_t>(t);
}

Term Term::with_bytes_and_field_and_payload(Type typ, Field field, std::span<const uint8_t> b) {
  Term t = with_capacity(b.size());
  t.set_type(typ);
  t.field_ = field;
  t.append_bytes(b);
  return t;
}

Term Term::from_field_u64(Field f, uint64_t v) { return from_u64_code(Type::U64, f, v); }
Term Term::from_field_i64(Field f, int64_t v) { return from_u64_code(Type::I64, f, i64_to_u64(v)); }
Term Term::from_field_f64(Field f, double v) { return from_u64_code(Type::F64, f, f64_to_u64(v)); }
Term Term::from_field_bool(Field f, bool v) { return from_u64_code(Type::Bool, f, v ? 1 : 0); }

Term Term::from_field_date(Field f, DateTime d) {
  return from_u64_code(Type::Date, f, i64_to_u64(d.nanos));
}

Term Term::from_field_date_for_search(Field f, DateTime d) {
  int64_t secs = d.nanos / 1000000000;  // truncates toward zero
  return from_u64_code(Type::Date, f, i64_to_u64(secs * 1000000000));
}

Term Term::from_field_ip_addr(Field f, const std::array<uint8_t, 16>& addr) {
  return with_bytes_and_field_and_payload(Type::IpAddr, f, addr);
}

Term Term::from_field_text(Field f, std::string_view text) {
  return with_bytes_and_field_and_payload(
      Type::Str, f, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Term Term::from_field_json_path(Field f, std::string_view path, bool expand_dots) {
  std::vector<uint8_t> b;
  bool first = true;
  for (const auto& seg : split_json_path(path)) {
    if (!first) b.push_back(0x01);
    first = false;
    for (char c : seg) b.push_back(expand_dots && c == '.' ? 0x01 : static_cast<uint8_t>(c));
  }
  b.push_back(0x00);
  return with_bytes_and_field_and_payload(Type::Json, f, b);
}

Type Term::typ() const {
  if (bytes_.empty()) fatal("index out of bounds: the term has no bytes");
  auto t = type_from_code(bytes_[0]);
  if (!t) fatal("The term has an invalid type code");
  return *t;
}

std::optional<std::string> Term::get_json_path() const {
  if (bytes_.empty() || bytes_[0] != static_cast<uint8_t>(Type::Json)) return std::nullopt;
  for (size_t i = 1; i < bytes_.size(); ++i)
    if (bytes_[i] == 0)
      return std::string(bytes_.begin() + 1, bytes_.begin() + static_cast<ptrdiff_t>(i));
  return std::nullopt;
}

std::string Term::get_full_path(const Schema& schema) const {
  std::string out = schema.entry(field_).name;
  if (auto p = get_json_path()) out += "." + *p;
  return out;
}

std::string debug_value_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "";
  auto t = type_from_code(bytes[0]);
  if (!t) return "type=?, ";
  std::string out = "type=" + std::string(type_name(*t)) + ", ";
  auto v = bytes.subspan(1);
  std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
  switch (*t) {
    case Type::Str:
      if (json_util::is_valid_utf8(text)) out += debug_quote(text);
      break;
    case Type::U64:
      if (v.size() == 8) out += std::to_string(load_be(v.data()));
      break;
    case Type::I64:
      if (v.size() == 8) out += std::to_string(u64_to_i64(load_be(v.data())));
      break;
    case Type::F64:
      if (v.size() == 8) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, u64_to_f64(load_be(v.data())));
        out.append(buf, r.ptr);
      }
      break;
    case Type::Bool:
      if (v.size() == 8) out += load_be(v.data()) != 0 ? "true" : "false";
      break;
    case Type::Date:
      if (v.size() == 8) out += DateTime{u64_to_i64(load_be(v.data()))}.debug();
      break;
    case Type::Facet:
      if (json_util::is_valid_utf8(text)) out += Facet::from_encoded(std::string(text)).debug();
      break;
    case Type::Bytes: {
      out += "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
      out += "]";
      break;
    }
    case Type::IpAddr:
      if (v.size() == 16) {
        char buf[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, v.data(), buf, sizeof buf)) out += buf;
      }
      break;
    case Type::Json: {
      auto end = std::find(v.begin(), v.end(), 0);
      if (end == v.end()) break;
      std::string path(v.begin(), end);
      for (auto& c : path)
        if (c == 0x01) c = '.';
      out += "path=" + path + ", " + debug_value_bytes(std::span(end + 1, v.end()));
      break;
    }
  }
  return out;
}

std::string Term::debug() const {
  return "Term(field=" + std::to_string(field_) + ", " + debug_value_bytes(bytes_) + ")";
}

}  // namespace ombry::fulltext
