// Exact decimal division for the numeric type.
#pragma once

#include "engine/core/numeric/decimal/decimal.h"

namespace qorda_core::functions {

// The fewest fraction digits a quotient gets.
inline constexpr std::int64_t kNumericDivMinScale = 16;

// a / b with max(scale of a, scale of b, 16) fraction digits, the last one
// rounded half away from zero. Division by zero is the Constraint error
// "division by zero"; operands beyond about 2400 digits are refused.
VResult<numeric::decimal::DecimalNumber> numeric_divide(const numeric::decimal::DecimalNumber& a,
                                                        const numeric::decimal::DecimalNumber& b);

}  // namespace qorda_core::functions
