// Readers shared by the run model's JSON conversions. Each returns the value
// or the text of the first problem, in the wording every record reader of
// the run model uses ("invalid type: {found}, expected {wanted}").
#pragma once

#include <cstddef>
#include <cstdint>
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
ombry::Result<std::size_t, std::string> read_unit_variant(const Json& value,
                                                          const std::vector<std::string_view>& names,
                                                          std::string_view expected);

// Parses JSON text, refusing nesting deeper than 128 levels before the
// recursive parser sees it.
ombry::Result<Json, std::string> parse_json_text(std::string_view text);

}  // namespace ombry_run
