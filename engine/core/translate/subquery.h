// Subqueries inside expressions: scalar and row-value subqueries, EXISTS and
// IN (SELECT ...). Planning finds them in every clause of a SELECT, plans
// each against the enclosing query's tables (to learn its width and whether
// it is correlated), rewrites the expression into a SubqueryResult and keeps
// the SELECT in the resolver. Emission happens where the expression is
// evaluated: an uncorrelated scalar or EXISTS subquery behind a Once guard,
// a correlated one every time; an IN subquery as a coroutine whose rows the
// caller compares.
#pragma once

#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

// Plans every subquery in the expressions of `plan` (WHERE terms, result
// columns, GROUP BY, HAVING, ORDER BY, LIMIT and OFFSET). Aggregate calls
// inside them that belong to `plan` (they read only its tables) are
// appended to `enclosing_aggregates` where the clause may hold them (result
// columns, HAVING, ORDER BY); elsewhere, or without the list, they are
// "misuse of aggregate".
VResult<void> plan_subqueries_from_select_plan(
    vdbe::ProgramBuilder& program, SelectPlan& plan, emitter::Resolver& resolver,
    std::vector<Aggregate>* enclosing_aggregates = nullptr);

// Plans the subqueries of a list of expressions bound against `tables`.
VResult<void> plan_subqueries_in_exprs(vdbe::ProgramBuilder& program,
                                       std::vector<ast::Box<ast::Expr>*> exprs,
                                       TableReferences& tables, emitter::Resolver& resolver,
                                       std::vector<NonFromClauseSubquery>& out,
                                       const char* clause_refusing_correlation,
                                       std::vector<Aggregate>* enclosing_aggregates = nullptr);

// What the caller of an IN subquery compares each row with: the comparison
// affinity and collation of each result column.
struct SubqueryColumns {
  // The first of the registers that hold a yielded row (IN).
  std::size_t result_start = 0;
  std::vector<std::optional<Affinity>> affinities;
  std::vector<std::optional<CollationSeq>> collations;
};

// Emits the subquery `id` at this point of the program, reading the
// enclosing query's rows through `outer` (null: no enclosing tables). For
// EXISTS and row values the result registers hold the answer afterwards;
// for IN the coroutine is defined and ready to be resumed.
VResult<SubqueryColumns> emit_subquery_at(vdbe::ProgramBuilder& program,
                                          emitter::Resolver& resolver, const TableReferences* outer,
                                          ast::TableInternalId id);

// The plan of the subquery `id` as it would be emitted under `outer` (its
// own destination unset), not yet optimized; for rewrites that take the
// subquery apart.
VResult<Plan> plan_pending_subquery(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                    const TableReferences& outer, ast::TableInternalId id);

}  // namespace qorda_core::translate

namespace qorda_core::translate {

// The rows of INSERT ... VALUES: each cell bound (aliases first, no tables)
// and its subqueries planned, so the cells can be translated without table
// references. For the INSERT translator, which reads the rows itself.
VResult<void> prepare_insert_value_rows(std::vector<ast::ExprList>& rows,
                                        vdbe::ProgramBuilder& program, emitter::Resolver& resolver);

}  // namespace qorda_core::translate
