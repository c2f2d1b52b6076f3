// The cost model: the one parameter set every optimizer step draws its
// constants from, and the price of reading one table by a full scan, an index
// scan, or a seek into an index or the rowid B-tree, each repeated once per
// row of the tables joined before it. Nothing here allocates or fails.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engine/core/schema/analyze_stats.h"
#include "engine/core/translate/optimizer/constraints.h"

namespace qorda_core::translate::optimizer {

// Smaller is cheaper.
struct Cost {
  double value = 0.0;
  auto operator<=>(const Cost&) const = default;
};

struct CostModelParams {
  double default_table_rows;
  double rows_per_page;
  double eq_selectivity;
  double indexed_eq_selectivity;
  double range_selectivity;
  double is_null_selectivity;
  double is_not_null_selectivity;
  double like_selectivity;
  double not_like_selectivity;
  double default_selectivity;
  double in_subquery_size;
  double rescan_page_factor;
  double cpu_cost_per_row;
  double seek_cost;
  double index_access_bonus;
  double sort_cost_per_row;
};

inline constexpr CostModelParams DEFAULT_PARAMS{
    1000000.0, 50.0, 0.1, 0.001, 0.4, 0.1, 0.9, 0.2, 0.2, 0.9, 25.0, 0.2, 0.003, 0.01, 0.5, 0.002,
};

// What pricing needs of the index being read; absent for a full table scan.
struct IndexCostInfo {
  std::size_t column_count = 1;
  double rows_per_page = DEFAULT_PARAMS.rows_per_page;
  bool unique = true;
  bool covering = false;
};

// The B-tree depth for a table of `rows` rows.
double tree_depth(double rows, const CostModelParams& params);

// Rows produced by one start of an access through the references; never below 1.
// With ANALYZE statistics of the index, leading equalities read the rows
// per distinct prefix from them instead of the selectivity product.
double estimate_rows_per_seek(std::size_t column_count, bool unique,
                              std::span<const Constraint> constraints,
                              std::span<const RangeConstraintRef> refs, double base_rows,
                              const schema::IndexStat* stats = nullptr);

// The cost of an access started `input_rows` times over a table of `base_rows`.
Cost estimate_cost_for_scan_or_seek(const std::optional<IndexCostInfo>& index,
                                    std::span<const Constraint> constraints,
                                    std::span<const RangeConstraintRef> refs, bool is_ordered,
                                    double input_rows, double base_rows,
                                    const CostModelParams& params,
                                    const schema::IndexStat* stats = nullptr);

// Entries of an index per page: a row's width over the key width.
double index_rows_per_page(std::size_t table_width, std::size_t index_column_count,
                           const CostModelParams& params);

}  // namespace qorda_core::translate::optimizer
