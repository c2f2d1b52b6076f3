// The UUID functions of the built-in extension set (version 4 and version 7
// UUIDs as text or 16-byte blobs, and the conversions between the forms) and
// regexp(pattern, text), the function behind the REGEXP operator.
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/functions/internal.h"

namespace qorda_core::functions::detail {

namespace {

using Uuid = std::array<std::uint8_t, 16>;

VResult<Value> wrong_count(std::string_view name) {
  return ombry::err(
      VarloError::extension("wrong number of arguments to function " + std::string(name) + "()"));
}

// The text of an error that carries only the "invalid argument" code.
VResult<Value> invalid_argument() { return ombry::err(VarloError::extension("Invalid Argument")); }

Uuid random_uuid(const Ctx& c) {
  Uuid u{};
  fill_random(u, c);
  return u;
}

void set_version(Uuid& u, std::uint8_t version) {
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | (version << 4));
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
}

// Version 7: the Unix time in milliseconds in the first 48 bits, random bits
// after it. Each call draws afresh, so UUIDs of one millisecond keep no order.
Uuid uuid7_at(std::int64_t seconds, std::int64_t nanos, const Ctx& c) {
  Uuid u = random_uuid(c);
  // Unsigned, so that any seconds wrap instead of overflowing.
  const std::uint64_t ms =
      static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanos / 1000000);
  for (std::size_t i = 0; i < 6; ++i) u[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  set_version(u, 7);
  return u;
}

Uuid uuid7_now(const Ctx& c) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return uuid7_at(ns / 1000000000, ns % 1000000000, c);
}

std::string uuid_text(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0F]);
  }
  return out;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The textual forms: 8-4-4-4-12 hexadecimal digits in any case, optionally
// in braces or after "urn:uuid:", or the 32 digits without hyphens.
std::optional<Uuid> parse_uuid(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  const bool hyphens = s.size() == 36;
  if (!hyphens && s.size() != 32) return std::nullopt;
  Uuid u{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int d = hex_digit(s[i]);
    if (d < 0) return std::nullopt;
    u[digit / 2] = static_cast<std::uint8_t>(u[digit / 2] | (digit % 2 == 0 ? d << 4 : d));
    ++digit;
  }
  return u;
}

Value uuid_blob_value(const Uuid& u) { return Value::blob(types::Blob(u.begin(), u.end())); }

std::optional<Uuid> uuid_of_blob(const ValueRef& v) {
  if (!v.is_blob() || v.bytes().size() != 16) return std::nullopt;
  Uuid u{};
  std::copy(v.bytes().begin(), v.bytes().end(), u.begin());
  return u;
}

VResult<Value> fn_uuid4_str(Args, const Ctx& c) {
  Uuid u = random_uuid(c);
  set_version(u, 4);
  return Value::text(uuid_text(u));
}

VResult<Value> fn_uuid4_blob(Args, const Ctx& c) {
  Uuid u = random_uuid(c);
  set_version(u, 4);
  return uuid_blob_value(u);
}

VResult<Value> fn_uuid7(Args a, const Ctx& c) {
  if (a.empty()) return uuid_blob_value(uuid7_now(c));
  if (!a[0].is_integer()) return Value::null();
  return uuid_blob_value(uuid7_at(*a[0].as_integer(), 0, c));
}

VResult<Value> fn_uuid7_str(Args a, const Ctx& c) {
  if (a.empty()) return Value::text(uuid_text(uuid7_now(c)));
  if (a[0].is_integer()) return Value::text(uuid_text(uuid7_at(*a[0].as_integer(), 0, c)));
  if (!a[0].is_text()) return invalid_argument();
  const auto seconds = whole_integer_text(a[0].text_view());
  if (!seconds) return invalid_argument();
  if (*seconds <= 0) return ombry::err(VarloError::extension("Invalid timestamp"));
  return Value::text(uuid_text(uuid7_at(*seconds, 0, c)));
}

// No version check: the first 48 bits are read from any UUID.
VResult<Value> fn_uuid7_timestamp_ms(Args a, const Ctx&) {
  if (a.empty()) return wrong_count("uuid7_timestamp_ms");
  std::optional<Uuid> u;
  if (a[0].is_text()) u = parse_uuid(a[0].text_view());
  if (a[0].is_blob()) u = uuid_of_blob(a[0]);
  if (!u) return Value::null();
  std::int64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | (*u)[i];
  return Value::integer(ms);
}

VResult<Value> fn_uuid_str(Args a, const Ctx&) {
  if (a.empty()) return wrong_count("uuid_str");
  const auto u = uuid_of_blob(a[0]);
  if (!u) return Value::null();
  return Value::text(uuid_text(*u));
}

VResult<Value> fn_uuid_blob(Args a, const Ctx&) {
  if (a.empty()) return wrong_count("uuid_blob");
  if (!a[0].is_text()) return Value::null();
  const auto u = parse_uuid(a[0].text_view());
  if (!u) return Value::null();
  return uuid_blob_value(*u);
}

// Compiled on every call; a pattern that does not compile matches nothing
// and gives NULL. The engine runs in time linear in the text.
VResult<Value> fn_regexp(Args a, const Ctx&) {
  if (a.size() != 2) return wrong_count("regexp");
  if (a[0].is_null() || a[1].is_null()) return Value::null();
  const std::string pattern = text_of(a[0]);
  const std::string text = text_of(a[1]);
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return Value::null();
  return Value::integer(RE2::PartialMatch(text, re) ? 1 : 0);
}

// Argument counts: the UUID makers ignore any arguments; the readers need
// one (more are not looked at); regexp takes exactly two.
constexpr ScalarDef kUuid[] = {
    {"uuid4_str", 0, kVariadic, false, fn_uuid4_str},
    {"gen_random_uuid", 0, kVariadic, false, fn_uuid4_str},
    {"uuid4", 0, kVariadic, false, fn_uuid4_blob},
    {"uuid7_str", 0, kVariadic, false, fn_uuid7_str},
    {"uuid7", 0, kVariadic, false, fn_uuid7},
    {"uuid7_timestamp_ms", 1, kVariadic, false, fn_uuid7_timestamp_ms},
    {"uuid_str", 1, kVariadic, false, fn_uuid_str},
    {"uuid_blob", 1, kVariadic, false, fn_uuid_blob},
    {"regexp", 2, 2, false, fn_regexp},
};

}  // namespace

std::span<const ScalarDef> uuid_scalars() { return kUuid; }

}  // namespace qorda_core::functions::detail
