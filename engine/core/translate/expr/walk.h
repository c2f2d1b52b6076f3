// Expression walkers and equivalence. The walkers visit a tree pre-order,
// children in source order, with an explicit stack so no tree depth can
// exhaust the call stack; subquery bodies are not entered. A callback may
// skip a node's children or end the walk with an error. walk_expr_mut lets
// the callback rewrite the node it is given before its children are taken.
#pragma once

#include "common/function_ref.h"
#include "engine/core/error/error.h"
#include "engine/core/types/value.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::translate {

enum class WalkControl : std::uint8_t { Continue, SkipChildren };

VResult<void> walk_expr(const qorda_parser::ast::Expr& expr,
                        ombry::FunctionRef<VResult<WalkControl>(const qorda_parser::ast::Expr&)> f);
VResult<void> walk_expr_mut(qorda_parser::ast::Expr& expr,
                            ombry::FunctionRef<VResult<WalkControl>(qorda_parser::ast::Expr&)> f);

// Whether two expressions denote the same computation (commutative
// operators match either way round, parentheses around one element and
// identifier quotes and case do not matter).
bool exprs_are_equivalent(const qorda_parser::ast::Expr& a, const qorda_parser::ast::Expr& b);

// False when the expression calls a function that may give another result
// for the same arguments (random(), changes(), an unknown name): such an
// expression is never computed once for two places.
bool expr_is_deterministic(const qorda_parser::ast::Expr& e);

// The value of a numeric literal's text (digit separators, hexadecimal).
VResult<types::Value> parse_numeric_literal(std::string_view text);

}  // namespace qorda_core::translate
