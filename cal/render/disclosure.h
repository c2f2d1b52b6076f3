// Progressive disclosure: how much of each grain a rendering shows.
#pragma once

#include <cstdint>

namespace ombry_cal::render {

enum class DisclosureLevel : std::uint8_t { Summary, Headlines, Full };

}  // namespace ombry_cal::render
