// The MessagePack value, our writer of its canonical forms and our reader.
// The writer produces the shortest integer, string, array and map headers,
// float 64 for every float, and bin 8/16/32 for byte strings. The reader
// takes exactly one value, keeps every form it meets (float 32, ext, keys of
// any type) and reports how many bytes it consumed; its nesting limit is 1024.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace ombry_core::format::msgpack {

struct Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // pairs in stored order

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Str {
  std::string bytes;
  bool utf8 = true;  // whether `bytes` is valid UTF-8
  bool operator==(const Str&) const = default;
};
struct Bin {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Bin&) const = default;
};
struct Ext {
  std::int8_t type = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Ext&) const = default;
};

// Integers: `std::uint64_t` for the unsigned forms, `std::int64_t` for the
// signed forms (the writer uses it for negative values only).
struct Value {
  using Variant = std::variant<Nil, bool, std::uint64_t, std::int64_t, float, double, Str, Bin,
                               Array, Map, Ext>;
  Variant v;

  Value() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Value> &&
                                              std::is_constructible_v<Variant, T&&>>>
  Value(T&& x) : v(std::forward<T>(x)) {}

  // A signed value in its canonical form: unsigned when non-negative.
  static Value integer(std::int64_t i) {
    return i < 0 ? Value(i) : Value(static_cast<std::uint64_t>(i));
  }
  static Value text(std::string s) { return Value(Str{std::move(s), true}); }

  bool operator==(const Value&) const = default;
};

// Encoded length of `value` in bytes.
std::size_t encoded_size(const Value& value);
// Writes `value` at `out`, which must have encoded_size(value) bytes; returns
// the end of what was written.
std::uint8_t* encode_into(const Value& value, std::uint8_t* out);
std::vector<std::uint8_t> encode(const Value& value);

// Reads one value from the front of `bytes`; `consumed` receives its length.
// The error text describes the fault ("unexpected end of input", ...).
ombry::Result<Value, std::string> decode(std::span<const std::uint8_t> bytes,
                                         std::size_t& consumed);

}  // namespace ombry_core::format::msgpack
