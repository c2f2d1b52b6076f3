// The JSON SQL functions, operators and aggregates as the catalogue hands
// them out, and the conversions between SQL values and JSONB they share
// with json_each and json_tree.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/json/jsonb.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::json {

// How an SQL value becomes JSON: a document (text always parsed), a value
// inside a document (text parsed only when it carries the Json subtype) or
// a string (every value a JSON string, for object keys).
enum class ConvertMode : std::uint8_t { Document = 0, Value = 1, String = 2 };
VResult<Bytes> to_jsonb(const types::ValueRef& v, ConvertMode mode);
// to_jsonb in document mode into `out` (emptied first), so a text reuses the
// buffer's room; after a failure `out` holds nothing of use.
VResult<void> document_into(const types::ValueRef& v, Bytes& out);

// The SQL value of the element at `pos`: null, 1 and 0, numbers, strings
// decoded, containers as JSON text with the Json subtype.
VResult<types::Value> typed_value(View doc, std::size_t pos);

// The scalar (or operator "->", "->>") named `lower` for `argc`
// arguments; null when there is none.
std::shared_ptr<const vdbe::ScalarFunction> resolve_json_function(std::string_view lower,
                                                                  std::size_t argc);
// Whether `lower` names a JSON scalar for some argument count.
bool is_json_function_name(std::string_view lower);
// json_group_array, json_group_object and the jsonb forms.
std::shared_ptr<const vdbe::AggregateFunction> resolve_json_aggregate(std::string_view lower,
                                                                      std::size_t argc);

struct JsonFunctionListing {
  std::string_view name;
  int narg;  // -1: any
  bool aggregate;
};
std::vector<JsonFunctionListing> json_function_list();

}  // namespace qorda_core::json
