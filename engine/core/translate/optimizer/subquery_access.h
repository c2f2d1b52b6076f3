// How a subquery in FROM is read after a join prefix: run as a coroutine
// (again for every prefix row), or materialized once into an ephemeral index
// keyed by the columns the WHERE terms constrain and sought per prefix row.
// The choice is priced with the same cost model as a table's access.
#pragma once

#include <optional>

#include "engine/core/error/error.h"
#include "engine/core/translate/optimizer/access.h"

namespace qorda_core::translate::optimizer {

// The rows a FROM subquery is expected to yield: its plan's estimate (at
// least one row; arms of a compound folded by their operators), or the
// default table size when there is none.
double subquery_base_rows(const FromClauseSubquery& subquery, const CostModelParams& params);

// Whether the plan reads a table of an enclosing query anywhere inside it,
// so that its rows may change from one prefix row to the next.
bool plan_has_outer_scope_dependency(const Plan& plan);

// The access of the subquery table `table` (number `table_idx`) once the
// tables in `lhs_mask` are positioned, started `input_rows` times over
// `base_rows` rows. The result has no index for the coroutine; for a seek it
// carries the ephemeral index, the seek references into it and the direction.
VResult<ChosenBtreeCandidate> find_best_access_method_for_subquery(
    const JoinedTable& table, const TableConstraints& constraints, const BitSet& lhs_mask,
    std::size_t table_idx, const std::optional<OrderTarget>& target, double input_rows,
    double base_rows, const CostModelParams& params);

}  // namespace qorda_core::translate::optimizer
