// LIKE and GLOB matching over UTF-8 texts. LIKE folds ASCII case only and
// takes an optional escape character; GLOB is case-sensitive and has
// bracketed sets. Patterns above 50000 bytes are refused, which bounds the
// work; matching is iterative with one backtracking point.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/error/error.h"

namespace qorda_core::functions {

inline constexpr std::size_t kMaxPatternLength = 50000;

VResult<bool> exec_like(std::string_view pattern, std::string_view text,
                        std::optional<char32_t> escape);
VResult<bool> exec_glob(std::string_view pattern, std::string_view text);

}  // namespace qorda_core::functions
