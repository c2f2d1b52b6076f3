// JSON members as template values, shared by variable resolution and the
// get filter. Internal to cal/templates.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cal/templates/render.h"

namespace ombry_cal::templates::json_value {

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string compact(const nlohmann::json& j);
// Truncating toward zero, clamped at the 64-bit limits, NaN as 0.
std::int64_t saturating_i64(double v);

enum class Arrays { as_list, as_text };
// null Missing, booleans Bool, integers in the signed range Int, larger
// ones and fractions Float, strings Str, objects their compact text; arrays
// a List (string elements as they are, others as compact text) or text.
ResolvedValue from_json(const nlohmann::json& v, Arrays arrays);

}  // namespace ombry_cal::templates::json_value
