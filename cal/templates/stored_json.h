// Reading and writing the stored forms of the registries' rows: one JSON
// object per row, written compactly, read with its top-level members in any
// order. Internal to cal/templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ombry_cal::templates::stored_json {

// The object of a row's text; refuses other JSON, trailing text and a
// top-level member given twice (which the document reader would merge).
ombry::Result<nlohmann::json, std::string> read_object(std::string_view text);
// An unsigned integer member; a missing member or null gives none.
ombry::Result<std::optional<std::uint64_t>, std::string> optional_time(const nlohmann::json& doc,
                                                                       const char* key);
std::string string_text(std::string_view s);
std::string time_text(const std::optional<std::uint64_t>& t);

}  // namespace ombry_cal::templates::stored_json
