// Type affinity: a column type's preference for how values are stored and
// compared. Affinity::affinity maps a declared type name to one; convert
// applies it to a value about to be stored or used as a constant,
// convert_for_compare to an operand of a comparison, and apply_affinity_to_value
// to a value in place at run time. try_for_float is the number reader that decides
// whether a text reads as a number for affinity purposes (distinct from the
// readers of engine/core/numeric). Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/types/value.h"

namespace qorda_core::vdbe {

class Affinity {
 public:
  enum class Kind : std::uint8_t { Blob, Text, Numeric, Integer, Real };

  constexpr Affinity(Kind k = Kind::Blob) : kind_(k) {}
  constexpr Kind kind() const { return kind_; }

  // From a declared type name (first rule wins: INT, CHAR/CLOB/TEXT, BLOB,
  // empty, REAL/FLOA/DOUB, otherwise Numeric).
  static Affinity affinity(std::string_view type_name);
  // From an affinity-string letter: 'B'..'E' are Text..Real, anything else Blob.
  static Affinity from_char(char c);
  // 'A'..'E'.
  char to_char() const;
  // "Blob", "Text", "Numeric", "Integer", "Real".
  std::string_view debug_name() const;
  // The type name CAST uses for it: "BLOB", "TEXT", "NUMERIC", "INTEGER", "REAL".
  std::string_view type_name() const;

  // For storage or as a constant; nullopt when the value stays unchanged.
  std::optional<types::Value> convert(const types::ValueRef& v) const;
  // For an operand of a comparison; nullopt when unchanged.
  std::optional<types::Value> convert_for_compare(const types::ValueRef& v) const;

  constexpr bool operator==(const Affinity&) const = default;

 private:
  Kind kind_;
};

// What try_for_float saw.
enum class FloatTextForm : std::uint8_t {
  NotNumber,
  WholeInteger,  // an integer and nothing but white space after it
  WholeReal,     // a number with a point or exponent, nothing but white space after it
  Prefix,        // a number followed by other characters
};

struct ParsedNumber {
  FloatTextForm form = FloatTextForm::NotNumber;
  // The number (absent for NotNumber): an integer or a double.
  std::optional<types::Numeric> number;
};

// White space is 0x09, 0x0A, 0x0C, 0x0D, 0x20 (not 0x0B); the decimal
// exponent is held at 10000.
ParsedNumber try_for_float(std::string_view bytes);

// The last step of try_for_float: the number of a significand with its sign
// (+1 or -1) and decimal exponent.
ParsedNumber create_result_from_significand(std::uint64_t significand, int sign,
                                            std::int64_t exponent, bool seen_point,
                                            bool seen_exponent, FloatTextForm form);

// Stores the integer when d is finite, integral, round-trips through int64
// and is none of INT64_MIN, INT64_MIN + 1, INT64_MAX - 1, INT64_MAX; returns
// true then. Otherwise stores d (NULL for a NaN) and returns false.
bool try_float_to_integer_affinity(types::Value& slot, double d);

// Converts the value in place; false when a text does not read as a number
// for a numeric affinity, or a real does not become an integer. Never fails.
bool apply_affinity_to_value(types::Value& v, Affinity affinity);

}  // namespace qorda_core::vdbe
