// Access planning for one query block: the cheapest way to read each table
// through its B-trees (a full scan, a rowid or index seek or scan), priced by
// the cost model, with the decision whether the chosen access already
// delivers ORDER BY or the MIN/MAX argument in order. The result is written
// into the plan as each table's operation, the consumed WHERE terms and the
// join order; nothing is emitted.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/core/translate/optimizer/constraints.h"
#include "engine/core/translate/optimizer/cost.h"

namespace qorda_core::translate::optimizer {

// What the B-tree choice picked for one table.
struct ChosenBtreeCandidate {
  double rows = 0.0;
  std::vector<RangeConstraintRef> refs;
  std::shared_ptr<const Index> index;  // null: the rowid B-tree or a full scan
  Cost cost;
  IterationDirection iter_dir = IterationDirection::Forwards;
  bool satisfies_order = false;
};

// One wanted output column of the order a sort could be skipped for.
struct ColumnOrder {
  std::size_t table_idx = 0;
  std::optional<std::size_t> column;  // none: the rowid
  ast::SortOrder order = ast::SortOrder::Asc;
};

enum class SortElimination : std::uint8_t { OrderBy, MinMax };

struct OrderTarget {
  std::vector<ColumnOrder> columns;
  SortElimination elimination = SortElimination::OrderBy;
};

// The cheapest B-tree access of table `table_idx` once the tables in
// `lhs_mask` are positioned, started `input_rows` times over `base_rows` rows.
VResult<ChosenBtreeCandidate> choose_best_btree_candidate(
    const JoinedTable& table, const TableConstraints& constraints, const BitSet& lhs_mask,
    std::size_t table_idx, const std::optional<OrderTarget>& target, double input_rows,
    double base_rows, const CostModelParams& params);

// The WHERE terms the references evaluate fully, each once, in reference order.
std::vector<std::size_t> consumed_where_terms_from_constraint_refs(
    std::span<const Constraint> constraints, std::span<const RangeConstraintRef> refs);

// The seek of an access through `refs` in direction `dir`.
VResult<SeekDef> build_seek_def_from_constraints(std::span<const Constraint> constraints,
                                                 std::span<const RangeConstraintRef> refs,
                                                 IterationDirection dir,
                                                 const std::vector<WhereTerm>& where_clause,
                                                 const TableReferences& tables);

// Whether the table's every used column is in the index.
bool index_is_covering(const JoinedTable& table, const Index& index);

struct AccessPlanResult {
  std::vector<JoinOrderMember> join_order;
  double estimated_output_rows = 1.0;
  // The access delivers the simple MIN/MAX argument in its required order.
  bool min_max_ordered = false;
};

// Plans the access of every table of the block; nothing when there are no
// tables. Joins of more than one table are not planned yet.
VResult<std::optional<AccessPlanResult>> optimize_table_access(
    const schema::Schema& schema, TableReferences& tables, const AvailableIndexes& indexes,
    double input_cardinality, std::vector<WhereTerm>& where_clause,
    std::vector<OrderTerm>& order_by, std::optional<GroupBy>& group_by, const MinMaxDef* min_max,
    bool simple_count, const std::optional<ast::Box<ast::Expr>>& limit);

}  // namespace qorda_core::translate::optimizer
