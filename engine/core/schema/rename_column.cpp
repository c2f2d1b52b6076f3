#include "engine/core/schema/rename_column.h"

#include "engine/core/schema/ast_walk.h"
#include "engine/core/schema/ident.h"

namespace qorda_core::schema {

namespace rename_column_detail {

namespace ast = qorda_parser::ast;

using ast_walk::walk_const;
using ast_walk::walk_mut;

bool matches(std::string_view a, std::string_view b) { return eq_ignore_ascii_case(a, b); }

bool held(const TargetQualifiers* quals, std::string_view folded) {
  if (quals == nullptr) return false;
  for (const auto& q : *quals)
    if (q == folded) return true;
  return false;
}

bool is_new_or_old(std::string_view folded) { return folded == "new" || folded == "old"; }

ast::Expr bare_id(std::string_view name) {
  return ast::Expr{ast::Expr::Id{ast::Name::bare(std::string(name))}};
}

const ast::Name* bare_name_of(const ast::Expr& e) {
  if (const auto* id = e.get_if<ast::Expr::Id>()) return &id->name;
  if (const auto* n = e.get_if<ast::Expr::Name>()) return &n->name;
  return nullptr;
}

// One expression of the scoped rewrite; `leave_exists` keeps EXISTS and
// what is below it as written (a result column's).
struct ScopedRewrite {
  const ScopedColumnRename& r;
  bool allow_bare;
  const TargetQualifiers* quals;
  bool leave_exists;

  TargetQualifiers copy() const { return quals ? *quals : TargetQualifiers{}; }

  bool operator()(ast::Expr& e) const {
    if (auto* ex = e.get_if<ast::Expr::Exists>()) {
      if (leave_exists) return false;
      TargetQualifiers inner = copy();
      rewrite_select_column_refs_scoped(ex->select, r, inner);
      return false;
    }
    if (auto* sq = e.get_if<ast::Expr::Subquery>()) {
      TargetQualifiers inner = copy();
      rewrite_select_column_refs_scoped(sq->select, r, inner);
      return false;
    }
    if (auto* in = e.get_if<ast::Expr::InSelect>()) {
      TargetQualifiers inner = copy();
      rewrite_select_column_refs_scoped(in->rhs, r, inner);
      return true;  // the left operand is an expression of this scope
    }
    if (const ast::Name* n = bare_name_of(e)) {
      if (allow_bare && matches(n->value, r.old_name)) e = bare_id(r.new_name);
      return false;
    }
    if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (!matches(q->column.value, r.old_name)) return false;
      const std::string t = normalize_ident(q->table.value);
      const bool rename = is_new_or_old(t) ? r.trigger_on_target()
                                           : held(quals, t) || matches(q->table.value, r.target);
      if (rename) q->column = ast::Name::bare(std::string(r.new_name));
      return false;
    }
    return true;
  }
};

void rewrite_expr(ast::Expr& e, const ScopedColumnRename& r, bool allow_bare,
                  const TargetQualifiers* quals, bool leave_exists) {
  const ScopedRewrite visit{r, allow_bare, quals, leave_exists};
  walk_mut(e, visit);
}

struct ScopedCheck {
  const ScopedColumnRename& r;
  bool allow_bare;
  const TargetQualifiers& quals;
  bool found = false;

  bool nested(const ast::Select& s) {
    TargetQualifiers inner = quals;
    if (select_still_references_renamed_column(s, r, inner)) found = true;
    return false;
  }

  bool qualified(const ast::Name& table, const ast::Name& column) {
    if (!matches(column.value, r.old_name)) return false;
    const std::string t = normalize_ident(table.value);
    const bool counts = is_new_or_old(t) ? r.trigger_on_target() || held(&quals, t)
                                         : held(&quals, t) || (r.trigger_on_target() &&
                                                               matches(table.value, r.target));
    if (counts) found = true;
    return false;
  }

  bool operator()(const ast::Expr& e) {
    if (found) return false;
    if (const auto* ex = e.get_if<ast::Expr::Exists>()) return nested(ex->select);
    if (const auto* sq = e.get_if<ast::Expr::Subquery>()) return nested(sq->select);
    if (const auto* in = e.get_if<ast::Expr::InSelect>()) {
      nested(in->rhs);
      return !found;
    }
    if (const ast::Name* n = bare_name_of(e)) {
      if (allow_bare && matches(n->value, r.old_name)) found = true;
      return false;
    }
    if (const auto* q = e.get_if<ast::Expr::Qualified>()) return qualified(q->table, q->column);
    if (const auto* dq = e.get_if<ast::Expr::DoublyQualified>())
      return qualified(dq->table, dq->column);
    return true;
  }
};

bool check_expr(const ast::Expr& e, const ScopedColumnRename& r, bool allow_bare,
                const TargetQualifiers& quals) {
  ScopedCheck visit{r, allow_bare, quals};
  walk_const(e, visit);
  return visit.found;
}

bool allow_bare_in(const TargetQualifiers& quals, const ScopedColumnRename& r) {
  return !quals.empty() || r.trigger_on_target();
}

void collect_target_qualifiers(const ast::SelectTable& entry, const std::string& target,
                               TargetQualifiers& out) {
  const auto* t = entry.get_if<ast::SelectTable::Table>();
  if (t == nullptr || !matches(t->name.name.value, target)) return;
  auto add = [&](std::string name) {
    for (const auto& held_name : out)
      if (held_name == name) return;
    out.push_back(std::move(name));
  };
  add(target);
  if (t->alias) add(normalize_ident(t->alias->name.value));
}

void excluded_rename(ast::Expr& e, const ScopedColumnRename& r) {
  auto visit = [&](ast::Expr& node) {
    if (auto* q = node.get_if<ast::Expr::Qualified>()) {
      if (matches(q->table.value, "excluded") && matches(q->column.value, r.old_name))
        q->column = ast::Name::bare(std::string(r.new_name));
    } else if (auto* dq = node.get_if<ast::Expr::DoublyQualified>()) {
      if (matches(dq->table.value, "excluded") && matches(dq->column.value, r.old_name))
        dq->column = ast::Name::bare(std::string(r.new_name));
    }
    return true;
  };
  walk_mut(e, visit);
}

}  // namespace rename_column_detail

namespace rcd = rename_column_detail;

void rename_identifiers(qorda_parser::ast::Expr& expr, std::string_view old_name,
                        std::string_view new_name) {
  namespace ast = qorda_parser::ast;
  auto visit = [&](ast::Expr& e) {
    if (const ast::Name* n = rcd::bare_name_of(e)) {
      if (rcd::matches(n->value, old_name)) e = rcd::bare_id(new_name);
      return false;
    }
    if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (rcd::matches(q->column.value, old_name))
        q->column = ast::Name::bare(std::string(new_name));
      return false;
    }
    return true;
  };
  rcd::walk_mut(expr, visit);
}

bool ScopedColumnRename::trigger_on_target() const {
  return eq_ignore_ascii_case(target, trigger_table);
}

TargetQualifiers from_clause_target_qualifiers_inner(const qorda_parser::ast::FromClause& from,
                                                     std::string_view target) {
  const std::string folded = normalize_ident(target);
  TargetQualifiers out;
  if (from.select.get() != nullptr) rcd::collect_target_qualifiers(*from.select, folded, out);
  for (const auto& j : from.joins)
    if (j.table.get() != nullptr) rcd::collect_target_qualifiers(*j.table, folded, out);
  return out;
}

std::size_t extend_qualifiers_scoped(TargetQualifiers& list, const TargetQualifiers& entries) {
  std::size_t added = 0;
  for (const auto& e : entries) {
    if (rcd::held(&list, e)) continue;
    list.push_back(e);
    ++added;
  }
  return added;
}

void rename_identifiers_scoped_inner(qorda_parser::ast::Expr& expr, const ScopedColumnRename& r,
                                     bool allow_bare, const TargetQualifiers* quals) {
  rcd::rewrite_expr(expr, r, allow_bare, quals, false);
}

void rewrite_select_column_refs_scoped(qorda_parser::ast::Select& select,
                                       const ScopedColumnRename& r, TargetQualifiers& quals) {
  namespace ast = qorda_parser::ast;
  if (select.with)
    for (auto& cte : select.with->ctes) rewrite_select_column_refs_scoped(cte.select, r, quals);
  rewrite_one_select_column_refs_scoped(select.body.select, r, quals);
  for (auto& c : select.body.compounds) rewrite_one_select_column_refs_scoped(c.select, r, quals);
  std::size_t added = 0;
  if (const auto* core = select.body.select.get_if<ast::OneSelect::Select>(); core && core->from)
    added =
        extend_qualifiers_scoped(quals, from_clause_target_qualifiers_inner(*core->from, r.target));
  const bool bare = rcd::allow_bare_in(quals, r);
  for (auto& term : select.order_by) {
    if (term.expr.get() == nullptr || is_order_by_alias_ref(select, *term.expr, r.old_name))
      continue;
    rcd::rewrite_expr(*term.expr, r, bare, &quals, false);
  }
  if (select.limit) {
    if (select.limit->expr.get() != nullptr)
      rcd::rewrite_expr(*select.limit->expr, r, bare, &quals, false);
    if (select.limit->offset) rcd::rewrite_expr(**select.limit->offset, r, bare, &quals, false);
  }
  quals.resize(quals.size() - added);
}

void rewrite_one_select_column_refs_scoped(qorda_parser::ast::OneSelect& one,
                                           const ScopedColumnRename& r, TargetQualifiers& quals) {
  namespace ast = qorda_parser::ast;
  if (auto* values = one.get_if<ast::OneSelect::Values>()) {
    for (auto& row : values->rows)
      for (auto& e : row) rcd::rewrite_expr(*e, r, true, nullptr, false);
    return;
  }
  auto& core = *one.get_if<ast::OneSelect::Select>();
  std::size_t added = 0;
  if (core.from)
    added =
        extend_qualifiers_scoped(quals, from_clause_target_qualifiers_inner(*core.from, r.target));
  const bool bare = rcd::allow_bare_in(quals, r);
  if (core.from) rewrite_from_clause_column_refs_scoped(*core.from, r, quals);
  if (core.where_clause) rcd::rewrite_expr(**core.where_clause, r, bare, &quals, false);
  for (auto& rc : core.columns) {
    if (auto* e = rc.get_if<ast::ResultColumn::Expr>(); e && e->expr.get() != nullptr)
      rcd::rewrite_expr(*e->expr, r, bare, &quals, true);
  }
  if (core.group_by) {
    for (auto& e : core.group_by->exprs) rcd::rewrite_expr(*e, r, bare, &quals, false);
    if (core.group_by->having) rcd::rewrite_expr(**core.group_by->having, r, bare, &quals, false);
  }
  for (auto& w : core.window_clause) {
    for (auto& e : w.window.partition_by) rcd::rewrite_expr(*e, r, bare, &quals, false);
    for (auto& o : w.window.order_by) rcd::rewrite_expr(*o.expr, r, bare, &quals, false);
  }
  quals.resize(quals.size() - added);
}

void rewrite_from_clause_column_refs_scoped(qorda_parser::ast::FromClause& from,
                                            const ScopedColumnRename& r, TargetQualifiers& quals) {
  namespace ast = qorda_parser::ast;
  // ON expressions see the qualifiers of their own FROM clause.
  const std::size_t added =
      extend_qualifiers_scoped(quals, from_clause_target_qualifiers_inner(from, r.target));
  const bool bare = rcd::allow_bare_in(quals, r);
  if (from.select.get() != nullptr)
    rewrite_select_table_entry_column_refs_scoped(*from.select, r, quals);
  for (auto& j : from.joins) {
    if (j.table.get() != nullptr) rewrite_select_table_entry_column_refs_scoped(*j.table, r, quals);
    if (j.constraint) {
      if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>())
        rcd::rewrite_expr(*on->expr, r, bare, &quals, false);
    }
  }
  quals.resize(quals.size() - added);
}

void rewrite_select_table_entry_column_refs_scoped(qorda_parser::ast::SelectTable& entry,
                                                   const ScopedColumnRename& r,
                                                   TargetQualifiers& quals) {
  namespace ast = qorda_parser::ast;
  if (auto* call = entry.get_if<ast::SelectTable::TableCall>()) {
    for (auto& a : call->args) rcd::rewrite_expr(*a, r, true, &quals, false);
  } else if (auto* sub = entry.get_if<ast::SelectTable::Select>()) {
    rewrite_select_column_refs_scoped(sub->select, r, quals);
  } else if (auto* paren = entry.get_if<ast::SelectTable::Sub>()) {
    rewrite_from_clause_column_refs_scoped(paren->from, r, quals);
  }
}

void rewrite_upsert_column_refs_scoped(qorda_parser::ast::Upsert& upsert,
                                       const ScopedColumnRename& r, std::string_view insert_table) {
  namespace ast = qorda_parser::ast;
  const bool insert_is_target = rcd::matches(insert_table, r.target);
  auto one = [&](ast::Expr& e) {
    rcd::rewrite_expr(e, r, insert_is_target, nullptr, false);
    if (insert_is_target) rcd::excluded_rename(e, r);
  };
  // The chain is walked in a loop: its length is the statement's.
  for (ast::Upsert* u = &upsert; u != nullptr; u = u->next ? u->next->get() : nullptr) {
    if (u->index) {
      for (auto& t : u->index->targets) one(*t.expr);
      if (u->index->where_clause) one(**u->index->where_clause);
    }
    if (auto* set = u->do_clause.get_if<ast::UpsertDo::Set>()) {
      for (auto& s : set->sets) {
        if (insert_is_target) {
          for (auto& n : s.col_names)
            if (rcd::matches(n.value, r.old_name)) n = ast::Name::bare(std::string(r.new_name));
        }
        one(*s.expr);
      }
      if (set->where_clause) one(**set->where_clause);
    }
  }
}

bool expr_still_references_renamed_column(const qorda_parser::ast::Expr& expr,
                                          const ScopedColumnRename& r, bool allow_bare,
                                          const TargetQualifiers& quals) {
  return rcd::check_expr(expr, r, allow_bare, quals);
}

bool select_still_references_renamed_column(const qorda_parser::ast::Select& select,
                                            const ScopedColumnRename& r, TargetQualifiers& quals) {
  namespace ast = qorda_parser::ast;
  if (select.with) {
    for (const auto& cte : select.with->ctes)
      if (select_still_references_renamed_column(cte.select, r, quals)) return true;
  }
  if (one_select_still_references_renamed_column(select.body.select, r, quals)) return true;
  for (const auto& c : select.body.compounds)
    if (one_select_still_references_renamed_column(c.select, r, quals)) return true;
  std::size_t added = 0;
  if (const auto* core = select.body.select.get_if<ast::OneSelect::Select>(); core && core->from)
    added =
        extend_qualifiers_scoped(quals, from_clause_target_qualifiers_inner(*core->from, r.target));
  const bool bare = rcd::allow_bare_in(quals, r);
  bool found = false;
  for (const auto& term : select.order_by) {
    if (found) break;
    if (term.expr.get() == nullptr || is_order_by_alias_ref(select, *term.expr, r.old_name))
      continue;
    found = rcd::check_expr(*term.expr, r, bare, quals);
  }
  if (!found && select.limit) {
    if (select.limit->expr.get() != nullptr)
      found = rcd::check_expr(*select.limit->expr, r, bare, quals);
    if (!found && select.limit->offset)
      found = rcd::check_expr(**select.limit->offset, r, bare, quals);
  }
  quals.resize(quals.size() - added);
  return found;
}

bool one_select_still_references_renamed_column(const qorda_parser::ast::OneSelect& one,
                                                const ScopedColumnRename& r,
                                                TargetQualifiers& quals) {
  namespace ast = qorda_parser::ast;
  if (const auto* values = one.get_if<ast::OneSelect::Values>()) {
    for (const auto& row : values->rows)
      for (const auto& e : row)
        if (rcd::check_expr(*e, r, true, quals)) return true;
    return false;
  }
  const auto& core = *one.get_if<ast::OneSelect::Select>();
  std::size_t added = 0;
  if (core.from)
    added =
        extend_qualifiers_scoped(quals, from_clause_target_qualifiers_inner(*core.from, r.target));
  const bool bare = rcd::allow_bare_in(quals, r);
  bool found = core.from && from_clause_still_references_renamed_column(*core.from, r, quals);
  if (!found && core.where_clause) found = rcd::check_expr(**core.where_clause, r, bare, quals);
  for (const auto& rc : core.columns) {
    if (found) break;
    if (const auto* e = rc.get_if<ast::ResultColumn::Expr>(); e && e->expr.get() != nullptr)
      found = rcd::check_expr(*e->expr, r, bare, quals);
  }
  if (!found && core.group_by) {
    for (const auto& e : core.group_by->exprs)
      if (!found) found = rcd::check_expr(*e, r, bare, quals);
    if (!found && core.group_by->having)
      found = rcd::check_expr(**core.group_by->having, r, bare, quals);
  }
  quals.resize(quals.size() - added);
  return found;
}

bool from_clause_still_references_renamed_column(const qorda_parser::ast::FromClause& from,
                                                 const ScopedColumnRename& r,
                                                 TargetQualifiers& quals) {
  namespace ast = qorda_parser::ast;
  const std::size_t added =
      extend_qualifiers_scoped(quals, from_clause_target_qualifiers_inner(from, r.target));
  const bool bare = rcd::allow_bare_in(quals, r);
  auto entry = [&](const ast::SelectTable& t) {
    if (const auto* call = t.get_if<ast::SelectTable::TableCall>()) {
      for (const auto& a : call->args)
        if (rcd::check_expr(*a, r, true, quals)) return true;
    } else if (const auto* sub = t.get_if<ast::SelectTable::Select>()) {
      return select_still_references_renamed_column(sub->select, r, quals);
    } else if (const auto* paren = t.get_if<ast::SelectTable::Sub>()) {
      return from_clause_still_references_renamed_column(paren->from, r, quals);
    }
    return false;
  };
  bool found = from.select.get() != nullptr && entry(*from.select);
  for (const auto& j : from.joins) {
    if (found) break;
    if (j.table.get() != nullptr) found = entry(*j.table);
    if (!found && j.constraint) {
      if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>())
        found = rcd::check_expr(*on->expr, r, bare, quals);
    }
  }
  quals.resize(quals.size() - added);
  return found;
}

bool one_select_has_explicit_alias(const qorda_parser::ast::OneSelect& one, std::string_view name) {
  namespace ast = qorda_parser::ast;
  const auto* core = one.get_if<ast::OneSelect::Select>();
  if (core == nullptr) return false;
  for (const auto& rc : core->columns) {
    const auto* e = rc.get_if<ast::ResultColumn::Expr>();
    if (e == nullptr || !e->as || e->as->kind == ast::As::Kind::ImplicitColumnName) continue;
    if (rcd::matches(e->as->name.value, name)) return true;
  }
  return false;
}

bool is_order_by_alias_ref(const qorda_parser::ast::Select& select,
                           const qorda_parser::ast::Expr& term, std::string_view old_name) {
  const auto* n = rcd::bare_name_of(term);
  if (n == nullptr || !rcd::matches(n->value, old_name)) return false;
  if (one_select_has_explicit_alias(select.body.select, n->value)) return true;
  for (const auto& c : select.body.compounds)
    if (one_select_has_explicit_alias(c.select, n->value)) return true;
  return false;
}

}  // namespace qorda_core::schema
