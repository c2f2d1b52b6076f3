// Partial indexes: an index that holds only the rows its WHERE condition
// keeps may serve a query only when the query's own terms guarantee that
// condition. The test is syntactic: every AND-ed part of the condition must
// be equivalent to one usable WHERE term. Key expressions of an index are
// bound to the query's table the same way before they are matched.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::optimizer {

// Rewrites the plain, table-qualified and schema-qualified names of a stored
// index expression into references to `table` (by its alias or its own
// name); names that are no column of it stay as they are.
void bind_partial_index_columns(ast::Expr& expr, const JoinedTable& table);

// The WHERE terms that together imply `predicate` over `table`, each once,
// in the order the predicate's parts are met; none when the predicate is not
// shown to hold (then the index must not be read). Only terms that filter
// the table's own rows count: for the right table of a LEFT JOIN its ON
// terms, for any other table the terms of no ON clause of an outer join;
// nothing holds for a table of a FULL JOIN.
std::optional<std::vector<std::size_t>> partial_index_predicate_terms(
    const ast::Expr& predicate, const JoinedTable& table, const std::vector<WhereTerm>& terms);

}  // namespace qorda_core::translate::optimizer
