// Recall telemetry: recording waits for the sidecar; until then a recall
// records nothing.
#include "store/ombry.h"

namespace ombry_store {

void Ombry::record_recall_event(std::string_view, const std::optional<std::string>&,
                                const std::optional<std::string>&,
                                const std::optional<std::string>&,
                                const std::vector<DeserializedGrain>&,
                                std::chrono::steady_clock::time_point) {}

}  // namespace ombry_store
