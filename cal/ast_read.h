// Reading pieces of the syntax tree back from their JSON form: literal
// values and the parameter declarations of saved queries. Also the two
// conversions the executor applies to workflow edges and ACCUMULATE deltas.
// Reading never recurses along nested arrays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cal/ast.h"
#include "common/result.h"

namespace ombry_cal {

// Why a JSON form could not be read: the reader's message, naming the
// problem and the member ("missing field `kind`", "unknown variant ...",
// "duplicate field `value`", "invalid type: string \"3\", expected f64").
struct JsonReadError {
  std::string message;
};

// null gives no value; anything else is read as a Value.
ombry::Result<std::optional<Value>, JsonReadError> read_optional_value(std::string_view json_text);
// A Value from its object form {"kind": ..., member}; the tag may stand
// anywhere among the members and other members are ignored.
ombry::Result<Value, JsonReadError> read_value(const nlohmann::json& doc);
// A JSON array of {"name": ..., "default": ...}; a missing or null default
// gives none.
ombry::Result<std::vector<QueryParam>, JsonReadError> read_query_params(std::string_view json_text);

// Each edge as {"cond"?, "dst", "src"}; the repeat count is left out.
std::vector<nlohmann::json> edges_to_json(const std::vector<GraphEdge>& edges);
// Each delta as its field and amount.
std::vector<std::pair<std::string, double>> delta_pairs(const std::vector<DeltaOp>& ops);

}  // namespace ombry_cal
