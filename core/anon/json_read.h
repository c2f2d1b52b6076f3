// A strict JSON reader for the anonymisation inputs (policies, mappings,
// detector answers): it keeps every object member in written order, repeats
// included, and where each value starts, so readers can refuse repeated or
// unknown keys and name the line and column of a fault. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ombry_core::anon::jsonr {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal text
  std::vector<Value> items;
  std::vector<Member> members;  // in written order, repeats kept
  std::size_t line = 1;
  std::size_t column = 1;

  bool is_integer_literal() const;  // a number without fraction or exponent
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_f64() const;
  // The last member named `key`, when this is an object that has one.
  const Value* member(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// One JSON value with optional JSON white space around it and nothing else.
// The error is a message ending in " at line L column C".
ombry::Result<Value, std::string> read(std::string_view text);

// " at line L column C" of a value.
std::string at(const Value& v);
// How a type error names what it found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: <describe>, expected <what> at line L column C".
std::string type_error(const Value& v, std::string_view expected);

}  // namespace ombry_core::anon::jsonr
