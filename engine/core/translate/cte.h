// Common table expressions and subqueries in FROM. A WITH clause registers
// its definitions in the query's scope (as outer references that only a
// FROM item can name); a FROM item that names one, or a parenthesised
// SELECT in FROM, becomes a joined table whose rows come from a coroutine:
// the body is planned when the item is met (to learn its columns) and
// planned again where the loop is emitted, so every reference runs its own
// copy. The loop resumes the coroutine for each row and reads the columns
// from the registers the body yields.
#pragma once

#include <optional>
#include <string>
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

// The table of a FROM-clause subquery or CTE reference.
struct FromSubqueryTable : FromClauseSubquery {
  ast::Select select;
  // What the body may name: the enclosing scopes and the CTE definitions.
  std::vector<OuterQueryReference> scope;
  // Emission state, filled where the coroutine is defined.
  mutable std::optional<std::size_t> yield_reg;
  mutable BranchOffset body = BranchOffset::placeholder();
};

// Registers the definitions of a WITH clause in `scope` (appended after
// what is there, so they shadow outer names). Fails for WITH RECURSIVE and
// for two definitions whose names differ only in ASCII case.
VResult<void> register_with_clause(const ast::With& with, vdbe::ProgramBuilder& program,
                                   TableReferences& scope);

// The joined table of one FROM item when it is a CTE reference or a
// subquery; nothing when it is some other item (a schema table).
VResult<std::optional<JoinedTable>> plan_from_subquery_item(const ast::SelectTable& item,
                                                            emitter::Resolver& resolver,
                                                            vdbe::ProgramBuilder& program,
                                                            const TableReferences& refs);

bool is_from_subquery(const JoinedTable& table);

// Loop emission of a subquery table: the coroutine's definition (before
// the loops), the start of each pass (restart, then one Yield per row) and
// the step back at the end of a pass.
VResult<void> emit_from_subquery_coroutine(vdbe::ProgramBuilder& program,
                                           emitter::Resolver& resolver, const JoinedTable& table);
VResult<void> emit_from_subquery_loop_open(vdbe::ProgramBuilder& program, const JoinedTable& table,
                                           BranchOffset loop_start, BranchOffset loop_end);
VResult<void> emit_from_subquery_loop_close(vdbe::ProgramBuilder& program, const JoinedTable& table,
                                            BranchOffset loop_start);

}  // namespace qorda_core::translate
