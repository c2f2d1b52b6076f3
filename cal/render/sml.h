// SML: one XML-like element per grain, its tag the kind, its attributes the
// facts a reader scans first, its text the main content, escaped and cut
// under progressive disclosure. Keys written as element names are escaped
// too, so host or model JSON cannot close the element. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "cal/render/disclosure.h"
#include "cal/render/grain_view.h"

namespace ombry_cal::render {

std::string render_grain_sml_at(const GrainView& view, std::optional<DisclosureLevel> level);

// The longest prefix of at most limit - 3 bytes that ends on a character
// boundary, when the text is longer than `limit`; else the whole text.
std::string_view cut_text(std::string_view text, std::size_t limit);

}  // namespace ombry_cal::render
