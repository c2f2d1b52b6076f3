// TOON: one table per grain kind, a header naming the columns once, one
// line of comma-separated cells per grain. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cal/render/grain_view.h"

namespace ombry_cal::render {

// Tables in byte order of the type names, rows in input order, separated by
// an empty line; no line break at the end.
std::string render_toon(const std::vector<GrainView>& views);
std::string toon_row(const GrainView& view);
// Quotes and escapes a cell a reader could mistake; "" for the empty text.
std::string toon_escape(std::string_view text);
// Shortest round-trip decimal, never in exponent form; "null" if not finite.
std::string toon_canonicalize(double x);

}  // namespace ombry_cal::render
