// Grain results from the store's scored hits: one CalGrainResult per hit,
// same order. Never fails.
#pragma once

#include <vector>

#include "cal/grain_result.h"
#include "store/search_hit.h"

namespace ombry_cal {

std::vector<CalGrainResult> hits_to_grain_results(const std::vector<ombry_store::SearchHit>& hits);
// The eleven keys in their fixed order; absent values are null.
nlohmann::json score_breakdown_json(const ombry_store::ScoreBreakdown& b);

}  // namespace ombry_cal
