// What components outside the query language take from its JSON forms: the
// grain hashes a payload mentions (the loop adapter reports them) and the
// declared parameters of a saved query as a run pins them. Both go through
// the one syntax-tree and payload writers, so the JSON cannot drift between
// components. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cal/ast.h"

namespace ombry_cal::payload {

// Every string under a member named "hash" or "new_hash", in document order
// (members in ascending name order); such a member's value is not searched
// further. Walks with an explicit stack, so any depth is safe.
std::vector<std::string> collect_hashes(const nlohmann::json& doc);

// [{"name": ..., "default": <CAL value JSON>}, ...] in declaration order;
// "default" only when the parameter has one.
nlohmann::json declared_params_json(const std::vector<QueryParam>& params);

}  // namespace ombry_cal::payload
