// Query patterns of index methods: an index served by a method declares
// small SELECTs over its table, with numbered parameters, that describe the
// queries it answers by itself. The matcher binds a pattern to the table,
// compares it with the query block and captures the query's expressions
// for the parameters; a match becomes an IndexMethodQuery access whose
// arguments are the captures in parameter order. MATCH terms are first
// rewritten into fts_match calls, which such patterns recognise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/optimizer/constraints.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::optimizer {

// Parameter number to a copy of the query expression it stood for; kept
// in parameter order.
using CapturedParameters = std::map<std::int32_t, ast::Box<ast::Expr>>;

struct IndexMethodPatternMatch {
  // The WHERE term the pattern's WHERE took, by position.
  std::optional<std::size_t> where_term;
  std::vector<ast::ResultColumn> result_columns;
  CapturedParameters parameters;
  std::size_t pattern_idx = 0;
  bool covers_order_by = false;
  bool covers_limit = false;
};

// Matches one pattern against a block over `table`. Strict mode makes a
// pattern body that is not a SELECT with FROM, or a FROM source that is not
// a named table, an internal error; lenient mode only fails to match.
VResult<std::optional<IndexMethodPatternMatch>> try_match_index_method_pattern(
    const ast::Select& pattern, const JoinedTable& table, const std::vector<WhereTerm>& where,
    const std::vector<OrderTerm>& order_by, const std::optional<ast::Box<ast::Expr>>& limit,
    const std::optional<ast::Box<ast::Expr>>& offset, std::size_t pattern_idx, bool strict);

// Structural match where a parameter of the pattern takes any query
// expression; none when the shapes or leaves differ.
std::optional<CapturedParameters> try_capture_parameters(const ast::Expr& pattern,
                                                         const ast::Expr& query);
// As above, but the first `columns` arguments of two calls of one function
// match as a set (in any order).
std::optional<CapturedParameters> try_capture_parameters_column_agnostic(const ast::Expr& pattern,
                                                                         const ast::Expr& query,
                                                                         std::size_t columns);
// The leading column arguments of a full-text function call; 0 otherwise.
std::size_t count_fts_column_args(const ast::Expr& e);
// `e` with its parameters replaced by their captures; none when a
// parameter has no capture.
std::optional<ast::Expr> try_substitute_parameters(const ast::Expr& e,
                                                   const CapturedParameters& parameters);
std::vector<ast::Box<ast::Expr>> sorted_arguments_from_parameters(
    const CapturedParameters& parameters);
// Resolves the identifiers of `e` against `table` (and the aliases of
// `result_columns`, when given) in place.
bool simple_bind_expr(const JoinedTable& table,
                      const std::vector<ast::ResultColumn>* result_columns, ast::Expr& e);

// The single-table fast path: when a pattern of one of the table's method
// indexes matches the whole block, the table's access becomes that
// index-method query (consumed term, dropped ORDER BY and LIMIT, result
// columns the method answers) and true is returned.
VResult<bool> try_index_method_fast_path(SelectPlan& plan, const AvailableIndexes& indexes,
                                         std::vector<OrderTerm>& order_by);

// A method index that can answer part of a join for one table: the query
// its matched pattern makes, the WHERE term it takes over, the tables its
// arguments read (they must be placed before it), and what its cursor says
// the answer costs.
struct IndexMethodCandidate {
  std::size_t table_idx = 0;
  std::optional<std::size_t> where_term;
  IndexMethodQuery query;
  // Each pseudo column with the instantiated pattern expression it stands for.
  std::vector<std::pair<std::size_t, ast::Expr>> covered_exprs;
  BitSet argument_tables;
  // (cost of one start, rows it yields); none when the cursor could not
  // be made or the method cannot say.
  std::optional<std::pair<double, double>> estimate;

  IndexMethodQuery to_query() const;
};

// The candidates of a block of two or more tables without GROUP BY: for
// each inner-joined table and each of its method indexes, the first
// pattern that matches leniently. `table_rows` gives each table's row
// estimate, handed to the method's cost estimate.
VResult<std::vector<IndexMethodCandidate>> index_method_candidates(
    const TableReferences& tables, const AvailableIndexes& indexes,
    const std::vector<WhereTerm>& where, const std::vector<OrderTerm>& order_by,
    const std::optional<ast::Box<ast::Expr>>& limit,
    const std::optional<ast::Box<ast::Expr>>& offset, const std::vector<double>& table_rows);

// Once a join chose a method for a table: the result columns and ORDER BY
// terms equal to a pattern expression read the method's pseudo column.
void rewrite_index_method_columns(const IndexMethodCandidate& candidate,
                                  ast::TableInternalId table_id,
                                  std::vector<ResultSetColumn>& result_columns,
                                  std::vector<OrderTerm>& order_by);

// Rewrites every `lhs MATCH rhs` of the WHERE terms whose left side is a
// column of a table with a full-text index into fts_match(columns..., rhs);
// ParseError "unable to use function MATCH in the requested context" when
// any MATCH cannot be rewritten.
VResult<void> transform_match_to_fts_match(std::vector<WhereTerm>& terms,
                                           const schema::Schema& schema,
                                           const TableReferences& tables);

}  // namespace qorda_core::translate::optimizer
