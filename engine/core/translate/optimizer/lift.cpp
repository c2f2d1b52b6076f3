#include "engine/core/translate/optimizer/lift.h"

#include "engine/core/translate/expr/walk.h"

namespace qorda_core::translate::optimizer {

namespace {

using ast::Expr;

bool is_binary(const Expr& e, ast::Operator op) {
  const auto* b = e.get_if<Expr::Binary>();
  return b && b->op == op;
}

// The operands of `e` over one operator, left operand's first.
void flatten(ast::Box<Expr> e, ast::Operator op, std::vector<ast::Box<Expr>>& out) {
  if (auto* b = e->get_if<Expr::Binary>(); b && b->op == op) {
    ast::Box<Expr> l = std::move(b->lhs);
    ast::Box<Expr> r = std::move(b->rhs);
    flatten(std::move(l), op, out);
    flatten(std::move(r), op, out);
    return;
  }
  out.push_back(std::move(e));
}

ast::Box<Expr> fold(std::vector<ast::Box<Expr>> operands, ast::Operator op) {
  ast::Box<Expr> acc = std::move(operands[0]);
  for (std::size_t i = 1; i < operands.size(); ++i) {
    acc = Expr::Binary{std::move(acc), op, std::move(operands[i])};
  }
  return acc;
}

struct Operand {
  std::vector<ast::Box<Expr>> conjuncts;
  std::size_t paren_levels = 0;
};

bool contains_equivalent(const std::vector<ast::Box<Expr>>& list, const Expr& e) {
  for (const auto& c : list) {
    if (exprs_are_equivalent(*c, e)) return true;
  }
  return false;
}

}  // namespace

VResult<void> lift_common_subexpressions_from_binary_or_terms(std::vector<WhereTerm>& terms) {
  // The list grows while it is walked: lifted conjuncts that are ORs are
  // visited in their turn.
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (!is_binary(*terms[t].expr, ast::Operator::Or)) continue;
    std::vector<ast::Box<Expr>> or_operands;
    flatten(terms[t].expr, ast::Operator::Or, or_operands);
    if (or_operands.size() < 2) return ombry::err(VarloError::internal("or_operands.len() > 1"));
    std::vector<Operand> operands;
    for (auto& op : or_operands) {
      Operand o;
      ast::Box<Expr> e = std::move(op);
      while (auto* p = e->get_if<Expr::Parenthesized>()) {
        if (p->exprs.size() != 1) {
          return ombry::err(VarloError::parse("expected single expression in parentheses"));
        }
        ast::Box<Expr> inner = std::move(p->exprs[0]);
        e = std::move(inner);
        ++o.paren_levels;
      }
      flatten(std::move(e), ast::Operator::And, o.conjuncts);
      operands.push_back(std::move(o));
    }
    std::vector<ast::Box<Expr>> common = operands[0].conjuncts;
    for (std::size_t i = 1; i < operands.size(); ++i) {
      std::vector<ast::Box<Expr>> kept;
      for (auto& c : common) {
        if (contains_equivalent(operands[i].conjuncts, *c)) kept.push_back(std::move(c));
      }
      common = std::move(kept);
    }
    if (common.empty()) continue;
    bool implied = false;
    std::vector<ast::Box<Expr>> rebuilt;
    for (auto& o : operands) {
      std::vector<ast::Box<Expr>> rest;
      for (auto& c : o.conjuncts) {
        bool shared = false;
        for (const auto& k : common) shared = shared || *c == *k;
        if (!shared) rest.push_back(std::move(c));
      }
      if (rest.empty()) {
        implied = true;
        break;
      }
      ast::Box<Expr> e = fold(std::move(rest), ast::Operator::And);
      for (std::size_t l = 0; l < o.paren_levels; ++l) {
        ast::ExprList one;
        one.push_back(std::move(e));
        e = Expr::Parenthesized{std::move(one)};
      }
      rebuilt.push_back(std::move(e));
    }
    if (implied) {
      terms[t].consumed = true;
    } else {
      if (rebuilt.size() < 2) {
        return ombry::err(VarloError::internal("new_or_operands_for_original_term.len() > 1"));
      }
      terms[t].expr = fold(std::move(rebuilt), ast::Operator::Or);
    }
    const auto from_outer_join = terms[t].from_outer_join;
    for (auto& c : common) terms.push_back(WhereTerm{std::move(c), from_outer_join, false});
  }
  return {};
}

}  // namespace qorda_core::translate::optimizer
