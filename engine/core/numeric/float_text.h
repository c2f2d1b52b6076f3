// Reals as text. format_float is the one writer of a real as SQL text (15
// significant digits, always shown as a real: 1.0, 1.0e+15); the shortest
// form is the round-trip text used by borrowed-value display and debug forms.
// All functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qorda_core::numeric {

struct FloatDecomposition {
  std::string digits;     // at least one digit, no trailing '0'
  std::int32_t exponent;  // value = d1.d2d3... x 10^exponent
  bool negative;
  bool operator==(const FloatDecomposition&) const = default;
};

// Finished text for NaN (""), infinities ("Inf", "-Inf") and zero ("0.0"),
// otherwise the digits rounded half up on the digit string to `precision`.
std::variant<std::string, FloatDecomposition> decompose_float(double x, int precision);

std::string format_float(double x);
std::string format_float_scientific(double x, int precision);

// The shortest digits that read back to the same double: plain decimal with
// at least one fraction digit for 1e-4 <= |x| < 1e16 (and zero), otherwise
// d[.ddd]e[-]N; infinities "inf" and "-inf".
std::string format_float_shortest(double x);

}  // namespace qorda_core::numeric
