// The expression of `SELECT <text>`, parsed: how the translator's tests make
// an expression tree from its SQL text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/parser/ast/ast.h"
#include "engine/parser/parser.h"

namespace qorda_core::translate::test_support {

inline qorda_parser::ast::Expr parse_select_expr(const std::string& text) {
  namespace ast = qorda_parser::ast;
  std::string sql = "SELECT " + text;
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << text;
  const auto& sel = *cmd.value()->stmt.get_if<ast::Select>();
  const auto& one = *sel.body.select.get_if<ast::OneSelect::Select>();
  return *one.columns[0].get_if<ast::ResultColumn::Expr>()->expr;
}

}  // namespace qorda_core::translate::test_support
