#include "engine/core/translate/optimizer/unnest.h"

#include <algorithm>
#include <memory>

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/subquery.h"

namespace qorda_core::translate::optimizer {

namespace {

using ast::Expr;

bool contains(const std::vector<ast::TableInternalId>& ids, ast::TableInternalId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool all_in(const std::vector<ast::TableInternalId>& ids,
            const std::vector<ast::TableInternalId>& set) {
  return std::all_of(ids.begin(), ids.end(),
                     [&](ast::TableInternalId id) { return contains(set, id); });
}

bool any_in(const std::vector<ast::TableInternalId>& ids,
            const std::vector<ast::TableInternalId>& set) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](ast::TableInternalId id) { return contains(set, id); });
}

// The WHERE term that is exactly EXISTS of subquery `id` (semi-join) or
// NOT EXISTS of it (anti-join); an EXISTS inside any other expression
// never qualifies, nor one from an outer join's ON clause.
std::optional<std::pair<std::size_t, JoinType>> find_exists_term(
    const std::vector<WhereTerm>& terms, ast::TableInternalId id) {
  auto is_exists = [&](const Expr& e) {
    auto* r = e.get_if<Expr::SubqueryResult>();
    return r && r->subquery_id == id && r->query_type.is<ast::SubqueryType::Exists>();
  };
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].from_outer_join) continue;
    const Expr& e = *terms[i].expr;
    if (is_exists(e)) return std::make_pair(i, JoinType::Semi);
    if (auto* u = e.get_if<Expr::Unary>();
        u && u->op == ast::UnaryOperator::Not && is_exists(*u->expr)) {
      return std::make_pair(i, JoinType::Anti);
    }
  }
  return std::nullopt;
}

// A correlated term may only be an equality between an operand that reads
// outer tables alone and one that reads the subquery's own table alone.
bool is_correlated_equality(const Expr& e, const std::vector<ast::TableInternalId>& outer,
                            ast::TableInternalId inner) {
  auto* b = e.get_if<Expr::Binary>();
  if (!b || b->op != ast::Operator::Equals) return false;
  const auto l = collect_table_refs(*b->lhs);
  const auto r = collect_table_refs(*b->rhs);
  if (l.empty() || r.empty()) return false;
  const std::vector<ast::TableInternalId> own{inner};
  return (all_in(l, outer) && all_in(r, own)) || (all_in(l, own) && all_in(r, outer));
}

}  // namespace

std::vector<ast::TableInternalId> collect_table_refs(const Expr& e) {
  std::vector<ast::TableInternalId> out;
  (void)walk_expr(e, [&](const Expr& n) -> VResult<WalkControl> {
    if (auto* c = n.get_if<Expr::Column>(); c && !contains(out, c->table)) out.push_back(c->table);
    return WalkControl::Continue;
  });
  return out;
}

VResult<bool> try_unnest_exists(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                SelectPlan& plan, std::size_t k) {
  const NonFromClauseSubquery entry = plan.non_from_clause_subqueries.at(k);
  if (!entry.correlated || !entry.query_type.is<ast::SubqueryType::Exists>()) return false;
  const auto found = find_exists_term(plan.where_clause, entry.internal_id);
  if (!found) return false;
  auto planned = plan_pending_subquery(program, resolver, plan.table_references, entry.internal_id);
  // A subquery this rewrite cannot take apart still runs per outer row.
  if (!planned.ok()) return false;
  Plan inner_plan = std::move(*planned);
  auto* sp = std::get_if<std::unique_ptr<SelectPlan>>(&inner_plan.v);
  if (!sp || !*sp) return false;
  SelectPlan& inner = **sp;
  if (inner.table_references.joined_tables.size() != 1 || inner.limit || inner.offset ||
      inner.group_by || !inner.order_by.empty() || inner.distinctness.is_distinct() ||
      inner.window || !inner.values.empty() || !inner.aggregates.empty()) {
    return false;
  }
  JoinedTable& table = inner.table_references.joined_tables[0];
  // Only B-tree tables: a FROM subquery or a virtual table keeps its own
  // per-row evaluation.
  if (!table.btree() || table.table.subquery() || table.table.virtual_table()) return false;
  for (const auto& s : inner.non_from_clause_subqueries) {
    if (s.correlated) return false;
  }
  std::vector<ast::TableInternalId> outer_ids;
  for (const auto& o : inner.table_references.outer_query_refs) outer_ids.push_back(o.internal_id);
  // Tables of the outer query that may read as NULL: a term reading them
  // would decide on null-extended rows.
  std::vector<ast::TableInternalId> null_supplying;
  const auto& outer_tables = plan.table_references.joined_tables;
  for (std::size_t i = 0; i < outer_tables.size(); ++i) {
    const auto& info = outer_tables[i].join_info;
    if (!info) continue;
    if (info->join_type == JoinType::LeftOuter || info->join_type == JoinType::FullOuter) {
      null_supplying.push_back(outer_tables[i].internal_id);
    }
    if (info->join_type == JoinType::FullOuter && i > 0) {
      null_supplying.push_back(outer_tables[i - 1].internal_id);
    }
  }
  const JoinType join_type = found->second;
  for (const auto& term : inner.where_clause) {
    if (!expr_is_deterministic(*term.expr)) return false;
    const auto refs = collect_table_refs(*term.expr);
    if (any_in(refs, outer_ids) &&
        !is_correlated_equality(*term.expr, outer_ids, table.internal_id)) {
      return false;
    }
    // An anti-join decides every term at its own table's level.
    if (join_type == JoinType::Anti && !contains(refs, table.internal_id)) return false;
    if (any_in(refs, null_supplying)) return false;
  }

  table.join_info = JoinInfo{join_type, {}, false};
  plan.table_references.joined_tables.push_back(std::move(table));
  for (auto& term : inner.where_clause) {
    term.consumed = false;
    plan.where_clause.push_back(std::move(term));
  }
  for (auto& s : inner.non_from_clause_subqueries) {
    plan.non_from_clause_subqueries.push_back(std::move(s));
  }
  for (auto& [id, reads] : inner.table_references.subquery_reads) {
    plan.table_references.subquery_reads[id] = std::move(reads);
  }
  plan.where_clause[found->first].expr = ast::Box<Expr>(Expr::Literal{ast::Literal::numeric("1")});
  plan.non_from_clause_subqueries.erase(plan.non_from_clause_subqueries.begin() +
                                        static_cast<std::ptrdiff_t>(k));
  plan.table_references.subquery_reads.erase(entry.internal_id);
  return true;
}

VResult<void> unnest_exists_subqueries(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                       SelectPlan& plan) {
  std::size_t k = 0;
  while (k < plan.non_from_clause_subqueries.size()) {
    if (!TRY(try_unnest_exists(program, resolver, plan, k))) ++k;
  }
  return {};
}

}  // namespace qorda_core::translate::optimizer
