// The field readers every arm uses, over the members of the fields object.
// Reading is lenient: a member of another JSON type than the reader takes
// gives nothing, unless the reader names a refusal. Internal to json_build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"

namespace ombry_cal::json_build::detail {

using ombry_core::Json;
using ombry_core::OmbryError;

inline OmbryError refuse(std::string message) { return OmbryError::validation(std::move(message)); }

// The member, or null when absent (a present null differs: see has()).
const Json* member(const Json& fields, std::string_view key);
inline bool has(const Json& fields, std::string_view key) { return member(fields, key) != nullptr; }

// A JSON string member, untrimmed; nothing for any other type.
std::optional<std::string> read_string(const Json& fields, std::string_view key);
// Any number as a 64-bit float.
std::optional<double> read_number(const Json& fields, std::string_view key);
// Any integral number as a signed 64-bit integer, saturating; a float with a
// fraction gives nothing.
std::optional<std::int64_t> read_integer(const Json& fields, std::string_view key);
std::optional<std::int64_t> integer_of(const Json& value);
// A JSON boolean member.
std::optional<bool> read_bool(const Json& fields, std::string_view key);
// A string holding something besides white space, else "{kind} requires
// non-empty '{key}'".
ombry::Result<std::string, OmbryError> read_required_string(const Json& fields,
                                                            std::string_view kind,
                                                            std::string_view key);
// Absent or null gives nothing; a string its copy; else "tool '{key}' must be a string".
ombry::Result<std::optional<std::string>, OmbryError> read_strict_string(const Json& fields,
                                                                         std::string_view key);
// Absent or null gives nothing; a boolean its value; else "tool '{key}' must be a boolean".
ombry::Result<std::optional<bool>, OmbryError> read_strict_bool(const Json& fields,
                                                                std::string_view key);
// The string elements of an array, in order; other elements skipped.
std::vector<std::string> string_list(const Json& array);
// The member's string elements when it is an array; nothing otherwise.
std::optional<std::vector<std::string>> read_string_list(const Json& fields, std::string_view key);
// A JSON integer from 0 to 4294967295; anything else (floats included) gives nothing.
std::optional<std::uint32_t> u32_of(const Json& value);

bool is_blank(std::string_view text);
// The shortest decimal text that reads back as `v`, never with an exponent
// and without a trailing ".0" (1.5, 2, -0.25).
std::string plain_number_text(double v);

}  // namespace ombry_cal::json_build::detail
