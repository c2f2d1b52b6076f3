// How a multi-source ASSEMBLE shares its token budget among the labelled
// sources that are not pinned: by the PRIORITY weights when they are usable,
// else by fixed default weights that favour the first source. Pure
// functions; they keep nothing and cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cal/ast.h"

namespace ombry_cal::assemble {

// n weights, n >= 1, largest first, adding up to 1 up to rounding.
std::vector<double> default_weights(std::size_t n);

// Label to tokens, one entry per distinct label. Each share is rounded on
// its own (halves away from zero), so the sum may differ from the budget by
// a token or two.
std::unordered_map<std::string, std::uint32_t> allocate_budget(
    const std::vector<std::string_view>& labels, std::uint32_t budget,
    const std::optional<std::vector<PrioritySpec>>& priority);

}  // namespace ombry_cal::assemble
