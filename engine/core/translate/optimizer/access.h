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
#include "engine/core/translate/optimizer/index_method_patterns.h"

namespace qorda_core::translate::optimizer {

// What the B-tree choice picked for one table.
struct ChosenBtreeCandidate {
  double rows = 0.0;
  std::vector<RangeConstraintRef> refs;
  std::shared_ptr<const Index> index;  // null: the rowid B-tree or a full scan
  Cost cost;
  IterationDirection iter_dir = IterationDirection::Forwards;
  bool satisfies_order = false;
  // The selectivity of the table's other constraints that can be tested
  // once this access has its row.
  double residual = 1.0;
  // A partial index's: the WHERE terms every row it holds satisfies.
  std::vector<std::size_t> partial_terms;
};

// One wanted output column of the order a sort could be skipped for.
struct ColumnOrder {
  std::size_t table_idx = 0;
  std::optional<std::size_t> column;  // none: the rowid
  ast::SortOrder order = ast::SortOrder::Asc;
  // The collation the order is wanted under (the column's own).
  types::CollationSeq collation = types::CollationSeq::binary();
  // Set for an expression over this one table (then `column` is none and
  // the position is not the rowid): only an index keyed by it delivers it.
  std::optional<ast::Box<ast::Expr>> expr;
};

enum class SortElimination : std::uint8_t { OrderBy, MinMax, GroupBy, GroupByAndOrderBy };

struct OrderTarget {
  std::vector<ColumnOrder> columns;
  SortElimination elimination = SortElimination::OrderBy;
};

// How many leading columns of `target` an access of table `table_idx`
// through `index` (null: the rowid B-tree) with the seek references `refs`
// delivers in order, read in direction `dir`.
std::size_t btree_access_order_consumed(const JoinedTable& table, std::size_t table_idx,
                                        const Index* index,
                                        std::span<const RangeConstraintRef> refs,
                                        const OrderTarget& target, IterationDirection dir);

// The cheapest B-tree access of table `table_idx` once the tables in
// `lhs_mask` are positioned, started `input_rows` times over `base_rows` rows;
// `stats` are the table's ANALYZE statistics, if any.
VResult<ChosenBtreeCandidate> choose_best_btree_candidate(
    const JoinedTable& table, const TableConstraints& constraints, const BitSet& lhs_mask,
    std::size_t table_idx, const std::optional<OrderTarget>& target, double input_rows,
    double base_rows, const CostModelParams& params, const schema::TableStat* stats = nullptr);

// The rows of a table as ANALYZE counted them (its own count, else the
// first index count recorded); none without statistics. Only tables of the
// main database are looked up in `stats`.
std::optional<double> analyzed_table_rows(const JoinedTable& table,
                                          const schema::AnalyzeStats* stats);

// What the IN-list seek choice picked: one seek per list value.
struct ChosenInSeekCandidate {
  std::shared_ptr<const Index> index;  // null: the rowid
  std::size_t where_term_idx = 0;
  Cost cost;
  double rows = 1.0;
  Affinity affinity;
  std::vector<std::size_t> partial_terms;
};

// The cheapest seek driven by an IN list of constants on the table's rowid or
// the first column of one of its indexes, if one costs less than `to_beat`.
VResult<std::optional<ChosenInSeekCandidate>> choose_best_in_seek_candidate(
    const JoinedTable& table, const TableConstraints& constraints, const BitSet& lhs_mask,
    const std::vector<WhereTerm>& where_clause, bool test_covering, double input_rows,
    double base_rows, double to_beat, const CostModelParams& params);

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
// Whether `index` is the table's own B-tree: a WITHOUT ROWID table read as
// the index on its primary key.
bool is_own_key_order(const JoinedTable& table, const Index& index);

struct AccessPlanResult {
  std::vector<JoinOrderMember> join_order;
  double estimated_output_rows = 1.0;
  // The access delivers the simple MIN/MAX argument in its required order.
  bool min_max_ordered = false;
  // The tables (by position) the join reads through a method index, with
  // the candidate each took.
  std::vector<std::pair<std::size_t, const IndexMethodCandidate*>> methods;
};

// The automatic index of a table sought through `refs`: the seek columns
// first, in reference order, then every other column the query uses.
std::shared_ptr<const Index> ephemeral_index_build(const JoinedTable& table,
                                                   std::span<const RangeConstraintRef> refs);

// Whether a WHERE term is false or NULL whenever every column of the table
// at `table_id` is NULL: only such a term lets a LEFT JOIN become inner.
bool term_rejects_null_row(const ast::Expr& term, ast::TableInternalId table_id);

// Plans the access of every table of the block and the order the tables are
// joined in; nothing when there are no tables. `allow_hash_join` lets a table
// be read through a hash table built once per run.
VResult<std::optional<AccessPlanResult>> optimize_table_access(
    const schema::Schema& schema, TableReferences& tables, const AvailableIndexes& indexes,
    double input_cardinality, std::vector<WhereTerm>& where_clause,
    std::vector<OrderTerm>& order_by, std::optional<GroupBy>& group_by, const MinMaxDef* min_max,
    bool simple_count, const std::optional<ast::Box<ast::Expr>>& limit,
    const std::vector<IndexMethodCandidate>& method_candidates = {}, bool allow_hash_join = true);

}  // namespace qorda_core::translate::optimizer
