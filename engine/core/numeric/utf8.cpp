#include <string>
#include <string_view>

#include "common/utf8.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::numeric {

bool is_valid_utf8(std::string_view s) { return ombry::utf8::is_valid(s); }

std::string utf8_lossy(std::string_view s) { return ombry::utf8::to_lossy(s); }

}  // namespace qorda_core::numeric
