// Checks of a generated column's expression when a table is created: what it
// may not contain (qualified names, subqueries, parameters, window calls,
// aggregates, functions whose result may change), with the date and time
// functions deterministic unless they read the clock or the time zone.
#pragma once

#include "engine/core/error/error.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::translate {

// The first violation, depth first, as a ParseError.
VResult<void> validate_generated_expr(const qorda_parser::ast::Expr& expr);

// Whether a call of the scalar `name` with `args` gives the same value for
// the same row (date and time functions: unless they read 'now' or use the
// 'localtime', 'utc' or 'now' modifiers).
bool is_deterministic_schema_function_call(std::string_view name, bool catalogue_deterministic,
                                           const qorda_parser::ast::ExprList& args);

// A modifier that makes a date or time function read the clock or the zone.
bool is_unsafe_datetime_modifier(const qorda_parser::ast::Expr& arg);

}  // namespace qorda_core::translate
