#include "engine/core/translate/optimizer/partial.h"

#include <algorithm>

#include "engine/core/translate/expr/walk.h"

namespace qorda_core::translate::optimizer {

namespace {

using schema::eq_ignore_ascii_case;

bool is_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") ||
         eq_ignore_ascii_case(n, "oid");
}

// The reference a bare column name makes to the table, if any.
std::optional<ast::Expr> resolve_name(const ast::Name& name, const JoinedTable& table) {
  const auto& cols = table.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name && eq_ignore_ascii_case(*cols[i].name, name.value)) {
      return ast::Expr{
          ast::Expr::Column{std::nullopt, table.internal_id, i, cols[i].is_rowid_alias()}};
    }
  }
  if (is_rowid_name(name.value))
    return ast::Expr{ast::Expr::RowId{std::nullopt, table.internal_id}};
  return std::nullopt;
}

bool names_table(const ast::Name& t, const JoinedTable& table) {
  const std::string n = schema::normalize_ident(t.value);
  return eq_ignore_ascii_case(n, table.identifier) || eq_ignore_ascii_case(n, table.table.name());
}

// x BETWEEN lo AND hi as its two comparisons (NOT BETWEEN as their negation),
// the shape a WHERE clause's BETWEEN takes before planning.
void rewrite_betweens(ast::Expr& expr) {
  (void)walk_expr_mut(expr, [](ast::Expr& e) -> VResult<WalkControl> {
    auto* b = e.get_if<ast::Expr::Between>();
    if (!b) return WalkControl::Continue;
    const bool negated = b->not_;
    ast::Box<ast::Expr> lo = ast::Expr::Binary{
        b->lhs, negated ? ast::Operator::Less : ast::Operator::GreaterEquals, std::move(b->start)};
    ast::Box<ast::Expr> hi = ast::Expr::Binary{
        std::move(b->lhs), negated ? ast::Operator::Greater : ast::Operator::LessEquals,
        std::move(b->end)};
    e = ast::Expr::Binary{std::move(lo), negated ? ast::Operator::Or : ast::Operator::And,
                          std::move(hi)};
    return WalkControl::Continue;
  });
}

void split_conjuncts(const ast::Expr& e, std::vector<const ast::Expr*>& out) {
  if (auto* b = e.get_if<ast::Expr::Binary>(); b && b->op == ast::Operator::And) {
    split_conjuncts(*b->lhs, out);
    split_conjuncts(*b->rhs, out);
    return;
  }
  if (auto* p = e.get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
    split_conjuncts(*p->exprs[0], out);
    return;
  }
  out.push_back(&e);
}

}  // namespace

void bind_partial_index_columns(ast::Expr& expr, const JoinedTable& table) {
  (void)walk_expr_mut(expr, [&](ast::Expr& e) -> VResult<WalkControl> {
    std::optional<ast::Expr> bound;
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      bound = resolve_name(id->name, table);
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (names_table(q->table, table)) bound = resolve_name(q->column, table);
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      if (names_table(d->table, table)) bound = resolve_name(d->column, table);
    }
    if (bound) {
      e = std::move(*bound);
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  });
}

std::optional<std::vector<std::size_t>> partial_index_predicate_terms(
    const ast::Expr& predicate, const JoinedTable& table, const std::vector<WhereTerm>& terms) {
  ast::Expr bound = predicate;
  bind_partial_index_columns(bound, table);
  rewrite_betweens(bound);
  std::vector<const ast::Expr*> conjuncts;
  split_conjuncts(bound, conjuncts);
  std::vector<std::size_t> out;
  if (conjuncts.empty()) return out;
  if (terms.empty()) return std::nullopt;
  const JoinType join = table.join_info ? table.join_info->join_type : JoinType::Inner;
  if (join == JoinType::FullOuter) return std::nullopt;
  // A term of another table's outer-join ON clause decides only whether that
  // table matches; it keeps every row of this one.
  auto eligible = [&](const WhereTerm& t) {
    if (join == JoinType::LeftOuter) return t.from_outer_join == table.internal_id;
    return !t.from_outer_join.has_value();
  };
  for (const ast::Expr* c : conjuncts) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < terms.size() && !found; ++i) {
      if (eligible(terms[i]) && exprs_are_equivalent(*terms[i].expr, *c)) found = i;
    }
    if (!found) return std::nullopt;
    if (std::find(out.begin(), out.end(), *found) == out.end()) out.push_back(*found);
  }
  return out;
}

}  // namespace qorda_core::translate::optimizer
