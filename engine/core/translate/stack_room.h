// Planning, optimizing and emitting a query recurse once per query nested in
// it (a subquery, a view, a CTE that reads the one before it), so a
// statement nested deeply enough would run off the thread's stack. Each
// recursive step asks first, and a step that finds too little stack left
// fails with a coded error instead.
#pragma once

#include "engine/core/error/error.h"

namespace qorda_core::translate {

// Fails with "Query nesting is too deep" when less than a safe margin of the
// calling thread's stack is left.
VResult<void> check_stack_room();

}  // namespace qorda_core::translate
