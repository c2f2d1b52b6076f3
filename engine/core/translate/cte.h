// Common table expressions. A WITH clause registers its definitions in the
// query's scope as outer references that only a FROM item can name (they
// shadow outer tables and earlier definitions); a FROM item that names one
// becomes a joined table planned like a subquery in FROM, with the CTE's id
// on it so that references of one definition can share its rows.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {
class Resolver;
struct TranslateCtx;
}  // namespace qorda_core::translate::emitter

namespace qorda_core::translate {

// Registers the definitions of a WITH clause in `scope` (appended after
// what is there); `statement` is the SELECT the clause belongs to. Fails for
// two definitions of one clause whose names differ only in ASCII case.
VResult<void> register_with_clause(const ast::With& with, const ast::Select& statement,
                                   vdbe::ProgramBuilder& program, TableReferences& scope);

// When `item` names a CTE visible in `refs`, plans the reference into
// `refs` and returns true; false for any other name (a schema table).
VResult<bool> plan_cte_reference(const ast::SelectTable::Table& item, emitter::Resolver& resolver,
                                 vdbe::ProgramBuilder& program, TableReferences& refs,
                                 const std::optional<JoinInfo>& join_info);

// Marks the CTE references among the FROM items of `plan` that read one
// ephemeral table filled once: a definition referenced at least twice at
// this level (counting the FROM subqueries below it, but not the CTE bodies
// themselves) whose body reads no enclosing query. Each level counts on its
// own; nested plans were marked when they were planned.
void mark_shared_cte_references(SelectPlan& plan);

// Before a SELECT's loops: fills one ephemeral table per CTE whose
// references among `tables` are marked (once per run of the program, for
// every level of the statement: the body reads no enclosing query, so its
// rows never change), and points the references at it.
VResult<void> materialize_shared_ctes(vdbe::ProgramBuilder& program, emitter::TranslateCtx& t_ctx,
                                      const TableReferences& tables);

// Emits the coroutine of a FROM item that reads a materialized CTE as a scan
// of the table through a cursor of its own. False when `fs` is read as an
// ordinary coroutine; the caller then emits that.
VResult<bool> emit_materialized_cte_reference(vdbe::ProgramBuilder& program,
                                              const FromClauseSubquery& fs);

}  // namespace qorda_core::translate
