// One line of text per grain: its triple, else its content, else a short
// form of its kind, else its kind and short hash. No line break. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cal/render/grain_view.h"

namespace ombry_cal::render {

// With an index the line starts "[index] ".
std::string render_grain_text_line(const GrainView& view, std::optional<std::uint64_t> index);

}  // namespace ombry_cal::render
