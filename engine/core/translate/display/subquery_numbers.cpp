#include "engine/core/translate/display/subquery_numbers.h"

#include "engine/core/translate/expr/walk.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate::display {

namespace {

namespace ast = qorda_parser::ast;

struct Numberer {
  std::size_t next = 1;
  std::map<std::string, std::deque<std::size_t>>& out;

  void expr(const ast::Expr& e) {
    (void)walk_expr(e, [&](const ast::Expr& n) -> VResult<WalkControl> {
      const ast::Select* body = nullptr;
      if (auto* s = n.get_if<ast::Expr::Subquery>()) body = &s->select;
      if (auto* s = n.get_if<ast::Expr::Exists>()) body = &s->select;
      if (auto* s = n.get_if<ast::Expr::InSelect>()) {
        expr(*s->lhs);
        body = &s->rhs;
      }
      if (!body) return WalkControl::Continue;
      out[ast::fmt::to_sql(*body)].push_back(select(*body));
      return WalkControl::SkipChildren;
    });
  }

  void from(const ast::FromClause& f) {
    table(*f.select);
    for (const auto& j : f.joins) {
      table(*j.table);
      if (j.constraint) {
        if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) expr(*on->expr);
      }
    }
  }

  void table(const ast::SelectTable& t) {
    if (auto* c = t.get_if<ast::SelectTable::TableCall>()) {
      for (const auto& a : c->args) expr(*a);
    } else if (auto* s = t.get_if<ast::SelectTable::Select>()) {
      select(s->select);
    } else if (auto* sub = t.get_if<ast::SelectTable::Sub>()) {
      from(sub->from);
    }
  }

  // The parts of one core in the order they are written; returns its number.
  std::size_t core(const ast::OneSelect& one, const ast::Select* tail) {
    if (auto* s = one.get_if<ast::OneSelect::Select>()) {
      for (const auto& c : s->columns) {
        if (auto* e = c.get_if<ast::ResultColumn::Expr>()) expr(*e->expr);
      }
      if (s->from) from(*s->from);
      if (s->where_clause) expr(**s->where_clause);
      if (s->group_by) {
        for (const auto& g : s->group_by->exprs) expr(*g);
        if (s->group_by->having) expr(**s->group_by->having);
      }
    } else if (auto* v = one.get_if<ast::OneSelect::Values>()) {
      for (const auto& row : v->rows) {
        for (const auto& e : row) expr(*e);
      }
    }
    if (tail) {
      for (const auto& o : tail->order_by) expr(*o.expr);
      if (tail->limit) {
        expr(*tail->limit->expr);
        if (tail->limit->offset) expr(**tail->limit->offset);
      }
    }
    return next++;
  }

  std::size_t select(const ast::Select& s) {
    if (s.with) {
      for (const auto& cte : s.with->ctes) select(cte.select);
    }
    const bool compound = !s.body.compounds.empty();
    std::size_t last = core(s.body.select, compound ? nullptr : &s);
    for (std::size_t i = 0; i < s.body.compounds.size(); ++i) {
      const bool is_last = i + 1 == s.body.compounds.size();
      last = core(s.body.compounds[i].select, is_last ? &s : nullptr);
    }
    return last;
  }
};

}  // namespace

SubqueryNumbers SubqueryNumbers::of(const ast::Select& statement) {
  SubqueryNumbers n;
  Numberer{1, n.by_text_}.select(statement);
  return n;
}

std::optional<std::size_t> SubqueryNumbers::take(const ast::Select& subquery) {
  auto it = by_text_.find(ast::fmt::to_sql(subquery));
  if (it == by_text_.end() || it->second.empty()) return std::nullopt;
  const std::size_t n = it->second.front();
  it->second.pop_front();
  return n;
}

}  // namespace qorda_core::translate::display
