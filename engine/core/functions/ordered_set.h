// The ordered-set aggregates: mode, percentile_cont and percentile_disc over
// the collected non-NULL values of a group. The planner makes them from
// calls written with WITHIN GROUP (ORDER BY ...); no plain call names them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/types/collation.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::functions {

enum class OrderedSet { Mode, PercentileCont, PercentileDisc };

// "mode", "percentile_cont", "percentile_disc".
std::string_view ordered_set_name(OrderedSet kind);

// The aggregate, stepped with (value) for mode and (value, fraction) for the
// percentiles; `collation` orders texts for mode and percentile_disc.
std::shared_ptr<const vdbe::AggregateFunction> resolve_ordered_set(OrderedSet kind,
                                                                   types::CollationSeq collation);

// A percentile fraction: NULL is absent (the result is then NULL); anything
// but a number from 0 to 1 is an error naming the function.
VResult<std::optional<double>> checked_fraction(OrderedSet kind, const types::ValueRef& v);

types::Value ordered_set_mode(const std::vector<types::Value>& values,
                              types::CollationSeq collation);
types::Value ordered_set_percentile_cont(const std::vector<types::Value>& values, double fraction);
types::Value ordered_set_percentile_disc(const std::vector<types::Value>& values,
                                         types::CollationSeq collation, double fraction);

}  // namespace qorda_core::functions
