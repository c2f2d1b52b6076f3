// JSON arguments in and JSON results out. The reader parses one whole
// document (white space around it aside); its failure text is the reader's
// message followed by " at line L column C" (lines from 1). Objects keep
// their members sorted by key, a repeated key keeping its last value. The
// writer is compact, keys sorted at every depth, floats in their shortest
// round-trip form with ".0" kept, values that are not finite as null.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/json.h"

namespace ombry_py {

using ombry_core::Json;

// Any one JSON document.
ombry::Result<Json, std::string> read_json(std::string_view text);
// One JSON object, respectively one JSON array; another type is a type error.
ombry::Result<Json, std::string> read_json_object(std::string_view text);
ombry::Result<Json, std::string> read_json_array(std::string_view text);

std::string write_json(const Json& v);

// A number, or null when it is not finite.
inline Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace ombry_py
