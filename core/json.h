// The JSON value of the grain model. Objects keep their members ordered by
// the bytes of their keys, one member per key; a number keeps its form
// (unsigned integer, negative integer or 64-bit float). These helpers never
// throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombry_core {

using Json = nlohmann::json;

// The member `key` of an object; null when absent or `object` is no object.
const Json* json_member(const Json& object, std::string_view key);

// A JSON integer in either stored form (a float such as 3.0 is not one).
inline bool json_is_integer(const Json& v) {
  return v.is_number_integer();  // true for the signed and the unsigned form
}

// The value as a signed 64-bit integer, when it is an integer in that range.
std::optional<std::int64_t> json_as_i64(const Json& v);
// The value as an unsigned 64-bit integer, when it is a non-negative integer.
std::optional<std::uint64_t> json_as_u64(const Json& v);
// Any number as a 64-bit float.
std::optional<double> json_as_f64(const Json& v);

// Structural equality in which numbers are equal only in the same form:
// two integers by value, two floats by value, never an integer and a float.
bool json_equal_strict(const Json& a, const Json& b);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string json_text(const Json& v);

// The shortest text that reads back as the same double, with ".0" added when
// it would otherwise look like an integer ("10.0", "0.5", "1e300").
std::string float_text(double v);

// How a reader names the JSON value it found in a type error: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_json(const Json& v);

}  // namespace ombry_core
