// A logical expression of a view's plan, over the rows of a known input
// schema, as a syntax-tree expression the ordinary expression translator
// compiles: column references are resolved here, once, into register
// references by position, which is where a compiled projection finds its
// input values.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/logical/logical_plan.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

// Fails with a parse error for a column the schema lacks and for what has
// no place in a view's per-row expression (unary operators, CASE,
// subqueries, aliases, aggregates other than count, sum, avg, min, max).
VResult<qorda_parser::ast::Expr> logical_to_ast_expr_with_schema(
    const translate::logical::LogicalExpr& expr, const translate::logical::LogicalSchema& schema);

}  // namespace qorda_core::incremental
