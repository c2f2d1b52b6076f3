// The short text form of a plan: "QUERY PLAN" and a tree of the access
// path chosen for each table, one line per loop. The optimizer hands it to
// the log as a trace event once a plan is optimized; it is not the output
// of EXPLAIN QUERY PLAN, whose rows come from the program.
#pragma once

#include <string>

#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::display {

std::string select_plan_text(const SelectPlan& plan);
std::string plan_text(const Plan& plan);
// The keyword of a compound operator as written: "UNION ALL", ...
const char* compound_operator_text(ast::CompoundOperator op);

}  // namespace qorda_core::translate::display
