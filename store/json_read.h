// Reading JSON from outside text with a message that says where reading
// stopped: the one reader for command outputs, trigger-state rows, embedding
// items and bundle meta segments. Never throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace ombry_store::json_read {

// One JSON value, white space around it allowed, nothing after it. The
// error text ends with " at line L column C".
ombry::Result<ombry_core::Json, std::string> value(std::string_view text);

// One JSON array of numbers, white space around it allowed, nothing after
// it; integers, fractions and exponents alike. A number beyond the range of
// a 32-bit float is refused: it would become an infinity.
ombry::Result<std::vector<float>, std::string> float_array(std::string_view text);

// " at line L column C" for the byte offset `pos` of `text` (both 1-based).
std::string where(std::string_view text, std::size_t pos);

}  // namespace ombry_store::json_read
