// Whether a CHECK constraint can be evaluated against one row of its table
// alone: it names only the table's columns (or its rowid), calls only known
// functions that are neither aggregates nor window functions, and holds no
// subquery and no parameter. Purely static: nothing is emitted or changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::translate {

// The first offending node, pre-order, as a ParseError. `table_name` is the
// table's name; `column_names` its columns as written or stored.
VResult<void> validate_check_expr(const qorda_parser::ast::Expr& expr, std::string_view table_name,
                                  const std::vector<std::string>& column_names);

}  // namespace qorda_core::translate
