// Markdown: one bullet item per grain, a bold lead, the main text and an
// italic note of confidence, date and supersession. Nothing is escaped or
// cut. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "cal/render/disclosure.h"
#include "cal/render/grain_view.h"

namespace ombry_cal::render {

// Empty when the fields are not an object.
std::string render_grain_markdown_at(const GrainView& view, std::optional<DisclosureLevel> level);

}  // namespace ombry_cal::render
