// Selectivity: the estimated fraction of a table's rows that satisfy one
// constraint or one boolean expression over that table. The numbers come
// from the cost parameters and, where ANALYZE left them, from the table's
// statistics: a row count and the rows per distinct key prefix of each
// index. Nothing here fails or allocates beyond the recursion over an
// expression.
#pragma once

#include <cstddef>

#include "engine/core/schema/analyze_stats.h"
#include "engine/core/translate/optimizer/constraints.h"
#include "engine/core/translate/optimizer/cost.h"

namespace qorda_core::translate::optimizer {

// The statistics ANALYZE keeps for a table of the block (main database
// only); none when the table has none.
const schema::TableStat* table_stats_of(const JoinedTable& table,
                                        const schema::AnalyzeStats* stats);

// The fraction of the table's rows a constraint with operator `op` on
// `column` (none: an expression) keeps. `stats_index` is the index whose
// statistics describe the column, `table_stats` the table's ANALYZE record.
double estimate_constraint_selectivity(const schema::Column* column, const ConstraintOperator& op,
                                       const Index* stats_index, bool is_rowid,
                                       const schema::TableStat* table_stats,
                                       const CostModelParams& params);

// The index whose statistics describe column `col`: one leading with it;
// with ANALYZE statistics only one that is unique on that column alone or
// whose own counts are usable.
const Index* selectivity_index_for_column(const std::vector<std::shared_ptr<const Index>>* indexes,
                                          std::size_t col, const schema::TableStat* table_stats);

// The fraction of the table's rows a boolean expression bound to `table`
// keeps (a partial index's condition prices the rows the index holds).
double estimate_bound_expr_selectivity(const ast::Expr& expr, const JoinedTable& table,
                                       const AvailableIndexes& indexes,
                                       const schema::TableStat* table_stats,
                                       const CostModelParams& params);

}  // namespace qorda_core::translate::optimizer
