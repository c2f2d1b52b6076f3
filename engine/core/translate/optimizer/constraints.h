// What the WHERE terms say about each table: one Constraint per usable
// condition on a column or the rowid, the references that key a seek into an
// index, the candidate list per index, and the per-table bundle. Constraints
// refer to WHERE terms by position, so the term list is only appended to
// while they live. Comparison operators are stored as if the table's side
// stood on the left.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/analyze_stats.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::optimizer {

// Per query block: the ordered candidate indexes of each table, by internal id.
using AvailableIndexes = std::map<ast::TableInternalId, std::vector<std::shared_ptr<const Index>>>;

struct ConstraintOperator {
  enum class Kind : std::uint8_t { AstNativeOperator, Like, In };
  Kind kind = Kind::AstNativeOperator;
  ast::Operator op = ast::Operator::Equals;  // AstNativeOperator
  bool not_ = false;                         // Like, In
  double estimated_values = 0.0;             // In

  static ConstraintOperator native(ast::Operator o) {
    return {Kind::AstNativeOperator, o, false, 0.0};
  }
  bool is_native(ast::Operator o) const { return kind == Kind::AstNativeOperator && op == o; }
};

enum class BinaryExprSide : std::uint8_t { Lhs, Rhs };

struct Constraint {
  std::optional<std::size_t> table_col_pos;
  BitSet lhs_mask;
  std::pair<std::size_t, BinaryExprSide> where_clause_pos{0, BinaryExprSide::Rhs};
  ConstraintOperator op;
  double selectivity = 1.0;
  bool usable = true;
  bool is_rowid = false;
  std::optional<Affinity> affinity;
  // Set for a constraint on an expression of the table's columns (then
  // table_col_pos is none): only an index keyed by that expression can use it.
  std::optional<ast::Box<ast::Expr>> expr;
};

struct EqConstraintRef {
  std::size_t constraint_pos = 0;
  bool is_const = false;
};

// One index column of a usable seek prefix: an equality, or at most one
// lower and one upper bound, never both kinds.
struct RangeConstraintRef {
  std::optional<std::size_t> table_col_pos;
  std::size_t index_col_pos = 0;
  ast::SortOrder sort_order = ast::SortOrder::Asc;
  std::optional<EqConstraintRef> eq;
  std::optional<std::size_t> lower_bound;
  std::optional<std::size_t> upper_bound;
  // The index column is a key expression, not table_col_pos.
  bool on_expression = false;
};

struct ConstraintRef {
  std::size_t constraint_vec_pos = 0;
  std::size_t index_col_pos = 0;
  ast::SortOrder sort_order = ast::SortOrder::Asc;
};

// The references into one index (none: the rowid B-tree), sorted by index column.
struct ConstraintUseCandidate {
  std::vector<ConstraintRef> refs;
  std::shared_ptr<const Index> index;
  // For a partial index: the WHERE terms that imply its condition (every
  // row it holds satisfies them) and the share of the table's rows it holds.
  std::vector<std::size_t> partial_terms;
  double partial_selectivity = 1.0;
};

struct TableConstraints {
  ast::TableInternalId table_id;
  std::vector<Constraint> constraints;
  // One per eligible index in available-index order, then the rowid candidate.
  std::vector<ConstraintUseCandidate> candidates;
};

// The comparison operator, the constraining expression and the comparison affinity.
struct ConstrainingExpr {
  ast::Operator op = ast::Operator::Equals;
  ast::Box<ast::Expr> expr;
  Affinity affinity;
};

// The indexes of every B-tree table of the block, by internal id; a table
// without an index list gets no entry.
AvailableIndexes available_indexes_for_table_references(const schema::Schema& schema,
                                                        const TableReferences& tables);

// Per-table constraints from the WHERE terms, one entry per joined table;
// `stats` are the schema's ANALYZE statistics, if any. A partial index is a
// candidate only when the terms imply its condition. With `only_table`, the
// other tables' entries are left empty (their table id alone).
VResult<std::vector<TableConstraints>> constraints_from_where_clause(
    const std::vector<WhereTerm>& where_clause, const TableReferences& tables,
    const AvailableIndexes& indexes, const schema::AnalyzeStats* stats = nullptr,
    std::optional<std::size_t> only_table = std::nullopt);

// The seek prefix a candidate can use once the tables in `lhs_mask` are positioned.
std::vector<RangeConstraintRef> usable_constraints_for_lhs_mask(
    std::span<const Constraint> constraints, std::span<const ConstraintRef> refs,
    const BitSet& lhs_mask, std::size_t table_idx);

// The constraining side of a comparison constraint over the statement's terms.
VResult<ConstrainingExpr> get_constraining_expr(const Constraint& c,
                                                const std::vector<WhereTerm>& where_clause,
                                                const TableReferences& tables);

// The table positions an expression references.
VResult<BitSet> table_mask_of_expr(const ast::Expr& expr, const TableReferences& tables);

// Whether a column of the table holds a custom type's stored form (a
// STRICT table's column of a registered type): an index on it orders and
// compares stored forms, so it serves only equalities, whose keys are
// encoded the way the column stores its values.
bool column_keeps_stored_form(const JoinedTable& table, std::size_t column);

// The operands and operator of a scalar binary comparison, without parentheses.
struct BinaryComponents {
  const ast::Expr* lhs = nullptr;
  ast::Operator op = ast::Operator::Equals;
  const ast::Expr* rhs = nullptr;
};
std::optional<BinaryComponents> as_binary_components(const ast::Expr& expr);

}  // namespace qorda_core::translate::optimizer
