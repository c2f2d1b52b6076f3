// Version texts of memory declarations ("1.12.1", "1.13.0-rc").
#pragma once

#include <string_view>

namespace ombry_store {

// Whether version `a` is older than `b`: pieces split at ".", "-" and "+",
// each an unsigned 32-bit decimal number (anything else counts as 0),
// compared position by position, a missing position counting as 0.
bool version_lt(std::string_view a, std::string_view b);

}  // namespace ombry_store
