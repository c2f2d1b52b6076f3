// The nine built-in layouts of a grain list (sml, toon, markdown, json,
// yaml, text, triples, csv, table), byte for byte, with the grouped forms of
// sml, markdown, json and text. They never fail. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cal/ast.h"
#include "cal/grain_result.h"
#include "cal/render/disclosure.h"

namespace ombry_cal::shaping {

// A run of adjacent grains with equal group keys.
struct GrainGroup {
  std::string key;
  std::vector<const CalGrainResult*> members;
};

// Whether `kind` is one of the nine built-in layouts.
bool is_builtin_layout(FormatSpec::Kind kind);

// The text of a built-in layout; `groups` is read only by the layouts that
// group. Template kinds give the empty text (they render elsewhere).
std::string render_grain_list(FormatSpec::Kind kind, const std::vector<CalGrainResult>& grains,
                              const std::vector<GrainGroup>* groups,
                              std::optional<render::DisclosureLevel> level);

// Compact JSON text laid out with a two-space indent per level.
std::string pretty_json(std::string_view compact);

}  // namespace ombry_cal::shaping
