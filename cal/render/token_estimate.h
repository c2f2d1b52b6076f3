// The token cost of a grain without a tokenizer: the display length of its
// fields, plus the wrapping overhead of a rendering class, divided by four.
// Pure; any thread.
#pragma once

#include <cstdint>

#include "cal/render/grain_view.h"

namespace ombry_cal::render {

// null and true 4, false 5, numbers their JSON text, strings their bytes,
// arrays their elements plus 2 each, objects key + value + 4 per entry.
std::uint64_t json_display_len(const Json& value);
// Never below 1. `overhead_class` is 0 (none), 1 (30 characters) or 2 (80).
std::uint32_t estimate_tokens(const GrainView& view, std::uint8_t overhead_class);

}  // namespace ombry_cal::render
