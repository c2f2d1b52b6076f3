// Pre-order walks over one expression tree that stop at subqueries (a
// Select value is not entered): the rewriters of stored SQL visit the
// expressions of each SELECT scope themselves. `visit` answers whether to
// go below the node it was given; the mutable walk lets it replace the
// node in place.
#pragma once

#include <type_traits>

#include "engine/parser/ast/ast.h"
#include "engine/parser/ast/debug.h"

namespace qorda_core::schema::ast_walk {

namespace ast = qorda_parser::ast;

// Calls `f` on each expression directly below `v`.
template <class T, class F>
void each_expr_below(const T& v, F& f) {
  if constexpr (std::is_same_v<T, ast::Expr>) {
    f(v);
  } else if constexpr (!std::is_same_v<T, ast::Select>) {
    ast::detail::for_each_part(v, [&](const auto& part) { each_expr_below(part, f); });
  }
}

template <class Visit>
void walk_const(const ast::Expr& e, Visit& visit) {
  if (!visit(e)) return;
  auto below = [&](const ast::Expr& child) { walk_const(child, visit); };
  ast::detail::for_each_part(e.node, [&](const auto& part) { each_expr_below(part, below); });
}

template <class Visit>
void walk_mut(ast::Expr& e, Visit& visit) {
  if (!visit(e)) return;
  // The tree is this caller's to change; the part visitor hands out const
  // references only.
  auto below = [&](const ast::Expr& child) {
    walk_mut(const_cast<ast::Expr&>(child),
             visit);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  };
  ast::detail::for_each_part(e.node, [&](const auto& part) { each_expr_below(part, below); });
}

}  // namespace qorda_core::schema::ast_walk
