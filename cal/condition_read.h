// Reading a Condition back from its JSON form (an object tagged by "kind",
// or an array whose first element is the tag), as triggers keep it in their
// predicate. Strict about tags, names and types; lenient about key order and
// unknown keys. Walks with an explicit stack and refuses nesting deeper than
// 128 conditions. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "cal/ast.h"
#include "cal/ast_read.h"
#include "common/result.h"

namespace ombry_cal {

inline constexpr std::size_t kMaxConditionDepth = 128;

// The root's tag must be a text; below it a variant's position may stand
// for the tag.
ombry::Result<Condition, JsonReadError> root_condition_from_json(const nlohmann::json& value);
ombry::Result<Condition, JsonReadError> condition_from_json(const nlohmann::json& value);
ombry::Result<Comparator, JsonReadError> comparator_from_json(const nlohmann::json& value);

}  // namespace ombry_cal
