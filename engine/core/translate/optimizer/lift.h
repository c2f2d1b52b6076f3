// Factoring the conjuncts that every operand of an OR term shares out of
// it: (a AND b) OR (a AND c) becomes b OR c beside a WHERE term a of its
// own, which constraint extraction can then use for a seek. An OR with an
// operand made of shared conjuncts only is implied by them and is marked
// consumed. Terms are rewritten in place or appended, never removed.
#pragma once

#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::optimizer {

// Errors: "expected single expression in parentheses" for an OR operand
// that is a parenthesized list of several expressions.
VResult<void> lift_common_subexpressions_from_binary_or_terms(std::vector<WhereTerm>& terms);

}  // namespace qorda_core::translate::optimizer
