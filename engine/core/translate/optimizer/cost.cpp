#include "engine/core/translate/optimizer/cost.h"

#include <algorithm>
#include <cmath>

namespace qorda_core::translate::optimizer {

namespace {

// Leading references that carry an equality, up to the first that does not.
std::size_t leading_equalities(std::span<const RangeConstraintRef> refs) {
  std::size_t n = 0;
  while (n < refs.size() && refs[n].eq.has_value()) ++n;
  return n;
}

double bound_selectivity(std::span<const Constraint> constraints,
                         const std::optional<std::size_t>& pos) {
  return pos ? constraints[*pos].selectivity : 1.0;
}

// Page cost of one pass grown by the rescans after the first.
double with_rescans(double pages, double input_rows, const CostModelParams& p) {
  return input_rows > 1.0 ? pages + (input_rows - 1.0) * pages * p.rescan_page_factor : pages;
}

}  // namespace

double tree_depth(double rows, const CostModelParams& params) {
  if (rows <= 1.0) return 1.0;
  return std::max(std::ceil(std::log(rows) / std::log(params.rows_per_page)), 1.0);
}

double estimate_rows_per_seek(std::size_t column_count, bool unique,
                              std::span<const Constraint> constraints,
                              std::span<const RangeConstraintRef> refs, double base_rows,
                              const schema::IndexStat* stats) {
  const std::size_t e = leading_equalities(refs);
  if (unique && e >= column_count) return 1.0;
  if (stats && e >= 1 && stats->avg_rows_per_prefix.size() >= e) {
    // What ANALYZE counted for the bound prefix, narrowed by the ranges
    // after it.
    const double m = static_cast<double>(stats->avg_rows_per_prefix[e - 1]);
    double f = 1.0;
    for (std::size_t i = e; i < refs.size(); ++i) {
      f *= bound_selectivity(constraints, refs[i].lower_bound) *
           bound_selectivity(constraints, refs[i].upper_bound);
    }
    return std::max(m * f, 1.0);
  }
  double s = 1.0;
  for (const auto& r : refs) {
    if (r.eq) {
      s *= constraints[r.eq->constraint_pos].selectivity;
    } else {
      s *= bound_selectivity(constraints, r.lower_bound) *
           bound_selectivity(constraints, r.upper_bound);
    }
  }
  return std::max(base_rows * s, 1.0);
}

Cost estimate_cost_for_scan_or_seek(const std::optional<IndexCostInfo>& index,
                                    std::span<const Constraint> constraints,
                                    std::span<const RangeConstraintRef> refs, bool is_ordered,
                                    double input_rows, double base_rows,
                                    const CostModelParams& params, const schema::IndexStat* stats) {
  const double n = base_rows;
  const double l = input_rows;
  const auto& p = params;
  if (!index) {
    double pages = with_rescans(std::max(n / p.rows_per_page, 1.0), l, p);
    return Cost{l * n * p.cpu_cost_per_row + pages};
  }
  const IndexCostInfo& info = *index;
  const double depth = tree_depth(n, p);
  const std::size_t e = leading_equalities(refs);
  if (info.unique && e >= info.column_count) {
    double descent = 0.0;
    double leaf = 0.0;
    if (std::abs(1.0 - n) >= 1.0) {
      descent = depth * l;
    } else {
      leaf = std::max(1.0 / info.rows_per_page, 1.0);
      descent = depth;
      if (l > 1.0) {
        descent = depth + (l - 1.0) * depth * p.rescan_page_factor;
        leaf = leaf + (l - 1.0) * leaf * p.rescan_page_factor;
      }
    }
    double lookup =
        info.covering ? 0.0 : (1.0 / std::max(n, 1.0)) * l * std::max(n / p.rows_per_page, 1.0);
    return Cost{std::max(
        l * p.cpu_cost_per_row + l * p.seek_cost + leaf + descent + lookup - p.index_access_bonus,
        0.001)};
  }
  const double r =
      estimate_rows_per_seek(info.column_count, info.unique, constraints, refs, n, stats);
  const double leaf0 = std::max(r / info.rows_per_page, 1.0);
  double descent = 0.0;
  double leaf = 0.0;
  if (std::abs(r - n) >= 1.0) {
    descent = depth * l;
    leaf = r <= 1.0 ? 0.0 : with_rescans(leaf0, l, p);
  } else if (l <= 1.0) {
    descent = depth;
    leaf = leaf0;
  } else {
    descent = depth + (l - 1.0) * depth * p.rescan_page_factor;
    leaf = leaf0 + (l - 1.0) * leaf0 * p.rescan_page_factor;
  }
  double lookup =
      info.covering ? 0.0 : (r / std::max(n, 1.0)) * l * std::max(n / p.rows_per_page, 1.0);
  double cost = std::max(
      r * l * p.cpu_cost_per_row + l * p.seek_cost + leaf + descent + lookup - p.index_access_bonus,
      0.001);
  if (refs.empty() && !is_ordered && !info.covering) cost *= 2.0;
  return Cost{cost};
}

double index_rows_per_page(std::size_t table_width, std::size_t index_column_count,
                           const CostModelParams& params) {
  return std::max(static_cast<double>(table_width) * params.rows_per_page /
                      static_cast<double>(index_column_count + 1),
                  1.0);
}

}  // namespace qorda_core::translate::optimizer
