// Reading CAL literal values and saved-query parameter declarations back
// from their JSON form, where the syntax tree is kept as JSON outside the
// query language (stored saved queries, pinned parameter lists, trigger
// conditions). Strict about tags, keys and types; lenient about key order,
// unknown keys and the array form. Failures carry the JSON reader's standard
// messages ("missing field `kind`", "invalid length 0, expected ..."); from
// text they end with the line and column. Nested arrays are walked with an
// explicit stack. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cal/ast.h"
#include "cal/ast_read.h"
#include "common/result.h"

namespace ombry_cal::payload {

// A position inside a larger JSON document. `depth` is the nesting already
// open at `pos`; the whole document may nest at most `max_depth - 1` levels.
struct JsonTextReader {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t depth = 0;
  std::size_t max_depth = 128;
};

template <class T>
using ReadResult = ombry::Result<T, JsonReadError>;

// Below the top level a variant's position (0 to 5) may stand for its tag.
ReadResult<Value> value_from_json(const nlohmann::json& v);
ReadResult<std::vector<Value>> values_from_json(const nlohmann::json& v);
// null is absent; anything else is a top-level value (its tag must be text).
ReadResult<std::optional<Value>> optional_value_from_json(const nlohmann::json& v);
ReadResult<std::vector<QueryParam>> query_params_from_json(const nlohmann::json& v);

// The text readers leave the reader just behind what they read; after a
// failure its position is unspecified.
ReadResult<std::optional<Value>> optional_value_from_json_text(JsonTextReader& r);
ReadResult<std::vector<QueryParam>> query_params_from_json_text(JsonTextReader& r);

}  // namespace ombry_cal::payload
