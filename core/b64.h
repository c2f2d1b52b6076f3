// A forgiving decoder of standard Base64 (RFC 4648 section 4): surrounding
// white space and any run of trailing '=' are accepted, leftover bits are
// dropped. Any other character gives no result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ombry_core::b64 {

std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace ombry_core::b64
