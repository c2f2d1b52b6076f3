// Readers shared by the run model's JSON conversions. Each returns the value
// or the text of the first problem, in the wording every record reader of
// the run model uses ("invalid type: {found}, expected {wanted}").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace ombry_run {

using ombry_core::Json;

std::string invalid_type(const Json& found, std::string_view expected);
std::string missing_field(std::string_view name);

ombry::Result<std::uint64_t, std::string> read_u64(const Json& value);
ombry::Result<std::uint32_t, std::string> read_u32(const Json& value);
ombry::Result<std::string, std::string> read_string(const Json& value);

// A variant without data: its bare name, or {"Name": null}. Returns the
// index of the name in `names`; `expected` lists them for the error text.
ombry::Result<std::size_t, std::string> read_unit_variant(
    const Json& value, const std::vector<std::string_view>& names, std::string_view expected);

// The shape of a record: its JSON field names in declaration order, which
// of them an object must hold, and how many leading elements its array
// form must hold.
struct RecordShape {
  std::string_view name;  // "SchedulerState": texts say "struct SchedulerState"
  std::vector<std::string_view> fields;
  std::vector<bool> required;
  std::size_t array_min = 0;
};

using FieldReader = std::function<ombry::Result<void, std::string>(std::size_t, const Json&)>;

// Reads a record from an object (members in key order, unknown names
// skipped, then the first missing required field in declaration order is
// named) or from an array of its fields in declaration order. `read` is
// called once per field present; fields not present keep their defaults.
ombry::Result<void, std::string> read_record(const Json& value, const RecordShape& shape,
                                             const FieldReader& read);

// A map key holding a decimal unsigned integer of at most `max`; `type`
// ("u64", "u32") names the wanted type in the error.
ombry::Result<std::uint64_t, std::string> read_index_key(const std::string& key, std::uint64_t max,
                                                         std::string_view type);

// A JSON array of exactly two or three elements, for pairs and triples.
ombry::Result<void, std::string> expect_tuple(const Json& value, std::size_t size);

// Parses JSON text, refusing nesting deeper than 128 levels before the
// recursive parser sees it.
ombry::Result<Json, std::string> parse_json_text(std::string_view text);

}  // namespace ombry_run
