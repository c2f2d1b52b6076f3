// The optimizer's front door. Statement translation hands every bound plan to
// optimize_plan once, before emission; subquery planning calls
// optimize_select_plan directly. The passes rewrite the plan in place (access
// operations, join order, consumed WHERE terms, ORDER BY / GROUP BY decisions,
// row estimates, the simple-aggregate shortcut) and emit nothing. The first
// error ends the passes and is returned unchanged; the caller then discards
// the partly rewritten plan. Runs on the preparing thread over plan data that
// the statement owns.
#pragma once

#include "engine/core/error/error.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate {
struct Plan;
struct SelectPlan;
}  // namespace qorda_core::translate

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate::optimizer {

// Every pass for a whole statement plan of any kind.
VResult<void> optimize_plan(vdbe::ProgramBuilder& program, Plan& plan, emitter::Resolver& resolver);

// The passes of one SELECT block, in their fixed order. `program` hands out
// the ids a rewrite that plans a subquery afresh needs.
VResult<void> optimize_select_plan(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                   emitter::Resolver& resolver);

// Re-plans the correlated subqueries that read a common table expression once
// the block's own row estimate is known.
VResult<void> reoptimize_correlated_subqueries(SelectPlan& plan, emitter::Resolver& resolver);

}  // namespace qorda_core::translate::optimizer
