// The shaping steps a recall runs on its filtered hits, each switched on by
// a member of the request, in this order: recency re-ranking (with its cut
// to the limit), conflict resolution, relative time labels, explanations.
// Pure functions of the hits, the request and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cal/facade/store_types.h"

namespace ombry_cal::ombry_facade {

// `subjects` is the request's subject list; `limit` its effective limit.
// `now` is the facade's clock in epoch milliseconds; `mark_superseded`
// runs after the recency step and before conflict resolution.
void shape_hits(std::vector<facade::SearchHit>& hits, const facade::RecallParams& params,
                const std::vector<std::string>& subjects, std::uint64_t limit, std::int64_t now,
                const std::function<void(std::vector<facade::SearchHit>&)>& mark_superseded = {});

// Each step alone, with the clock passed in.
void rerank_by_recency(std::vector<facade::SearchHit>& hits, double weight, std::uint64_t limit,
                       std::int64_t now);
void resolve_conflicts(std::vector<facade::SearchHit>& hits);
void label_relative_time(std::vector<facade::SearchHit>& hits, std::int64_t now);
void explain_hits(std::vector<facade::SearchHit>& hits, const facade::RecallParams& params,
                  const std::vector<std::string>& subjects);

}  // namespace ombry_cal::ombry_facade
