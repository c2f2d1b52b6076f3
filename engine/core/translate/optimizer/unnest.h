// Turning a correlated EXISTS / NOT EXISTS term of WHERE into a semi- or
// anti-join: the subquery's one table joins the outer query, its WHERE terms
// join the outer WHERE list, and the term becomes the constant 1. The
// rewrite runs before any other pass, so the new table takes part in access
// planning and join ordering like any other; it either changes the plan
// completely or leaves it as it was.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate::optimizer {

// Unnests entry `k` of the plan's non_from_clause_subqueries when its shape
// allows; true when it did (the entry is then gone). A subquery that cannot
// be planned here is left to run per outer row, as before.
VResult<bool> try_unnest_exists(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                SelectPlan& plan, std::size_t k);

// Every correlated EXISTS entry, front to back.
VResult<void> unnest_exists_subqueries(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                       SelectPlan& plan);

// The distinct tables whose columns the expression reads, in order of first
// appearance; rowid references and subqueries' insides are not counted.
std::vector<ast::TableInternalId> collect_table_refs(const ast::Expr& e);

}  // namespace qorda_core::translate::optimizer
