#include "core/types/observation.h"

namespace ombry_core::types::observation {

namespace {
constexpr std::string_view kModes[] = {"realtime", "batch", "streaming"};
constexpr std::string_view kScopes[] = {"private", "shared", "public"};
}  // namespace

std::string_view as_str(ObservationMode v) { return kModes[static_cast<std::size_t>(v)]; }
std::string_view as_str(ObservationScope v) { return kScopes[static_cast<std::size_t>(v)]; }

std::optional<ObservationMode> parse_observation_mode(std::string_view text) {
  return detail::enum_from_text<ObservationMode>(kModes, text);
}

std::optional<ObservationScope> parse_observation_scope(std::string_view text) {
  return detail::enum_from_text<ObservationScope>(kScopes, text);
}

}  // namespace ombry_core::types::observation
