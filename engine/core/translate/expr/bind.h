// Name binding: identifiers and dotted names of an expression become Column
// and RowId references to the statement's table references (or copies of a
// result column's expression, under the alias policy). Subquery bodies are
// left to their own planners. The first error ends the walk.
#pragma once

#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

enum class AliasPolicy : std::uint8_t { AliasesFirst, AliasesLast, NoAliases, AllowUnbound };

VResult<void> bind_and_rewrite_expr(ast::Expr& expr, TableReferences* tables,
                                    const std::vector<ResultSetColumn>* result_columns,
                                    emitter::Resolver& resolver, AliasPolicy policy);

// The array, struct and union calls exist only with custom types, and the
// struct and union ones take their member names as string literals. Binding
// checks every call; expressions that are never bound call this themselves.
VResult<void> check_custom_type_call(const ast::Expr::FunctionCall& f,
                                     const emitter::Resolver& resolver);

}  // namespace qorda_core::translate
