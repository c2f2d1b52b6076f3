// The WITH options applied once more to a merged multi-source assembly:
// diversity (by score), dedup (near-duplicate text or a repeated field),
// conflict_resolution (newest of disagreeing grains) and min_score. Only
// the grain list and its count change. Never fails.
#pragma once

#include <vector>

#include "cal/ast.h"
#include "cal/payload/payload.h"

namespace ombry_cal::assemble {

inline constexpr double kNearDuplicate = 0.85;

void apply_assemble_post_merge_options(payload::Assembled& a,
                                       const std::vector<WithOption>& options);

}  // namespace ombry_cal::assemble
