#include "engine/core/translate/optimizer/subquery_access.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qorda_core::translate::optimizer {

namespace {

bool subquery_mask_within(const BitSet& a, const BitSet& b) { return a.is_subset_of(b); }

bool subquery_numeric_affinity(Affinity::Kind k) {
  return k == Affinity::Kind::Numeric || k == Affinity::Kind::Integer || k == Affinity::Kind::Real;
}

// A comparison under affinity `c` finds in an index of column values of
// affinity `a` exactly what it would find row by row.
bool subquery_affinity_fits(Affinity a, const std::optional<Affinity>& c) {
  if (!c) return true;
  if (subquery_numeric_affinity(c->kind())) return subquery_numeric_affinity(a.kind());
  if (c->kind() == Affinity::Kind::Text) return a.kind() == Affinity::Kind::Text;
  return true;
}

bool subquery_is_seek_operator(const ConstraintOperator& op) {
  if (op.kind != ConstraintOperator::Kind::AstNativeOperator) return false;
  switch (op.op) {
    case ast::Operator::Equals:
    case ast::Operator::Greater:
    case ast::Operator::GreaterEquals:
    case ast::Operator::Less:
    case ast::Operator::LessEquals:
      return true;
    default:
      return false;
  }
}

double select_estimate(const SelectPlan& p, const CostModelParams& params) {
  return p.estimated_output_rows.value_or(params.default_table_rows);
}

bool select_reads_outer_scope(const SelectPlan& p);

bool any_plan_reads_outer_scope(const Plan& plan) {
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) {
    return *s && select_reads_outer_scope(**s);
  }
  if (const auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    for (const auto& arm : c->left) {
      if (select_reads_outer_scope(arm.plan)) return true;
    }
    return c->right_most && select_reads_outer_scope(*c->right_most);
  }
  // Any other plan kind is taken as dependent: it is never materialized.
  return true;
}

// An outer reference in use, other than a CTE definition, is a table of an
// enclosing query; so is a table a nested subquery reads that this level
// does not join. Nested FROM subqueries are searched the same way.
bool select_reads_outer_scope(const SelectPlan& p) {
  for (const auto& o : p.table_references.outer_query_refs) {
    if (o.is_used()) return true;
  }
  for (const auto& [id, reads] : p.table_references.subquery_reads) {
    (void)id;
    for (const auto& r : reads) {
      if (!p.table_references.find_joined_table(r)) return true;
    }
  }
  for (const auto& t : p.table_references.joined_tables) {
    const auto* fs = dynamic_cast<const FromClauseSubquery*>(t.table.subquery());
    if (fs && fs->plan && any_plan_reads_outer_scope(*fs->plan)) return true;
  }
  return false;
}

// The ephemeral index of a materialized subquery: the key columns first, in
// key order, then every other column of the subquery, so it covers them all.
std::shared_ptr<const Index> subquery_seek_index(const JoinedTable& table,
                                                 const std::vector<std::size_t>& key_columns) {
  const auto& cols = table.columns();
  auto idx = std::make_shared<Index>();
  idx->name = "ephemeral_subquery_" + std::to_string(table.internal_id.value);
  idx->table_name = table.table.name();
  idx->root_page = 0;
  idx->unique = false;
  idx->ephemeral = true;
  // A row number after the key keeps equal rows apart.
  idx->has_rowid = true;
  auto add = [&](std::size_t pos) {
    schema::IndexColumn ic;
    ic.name = cols[pos].name.value_or("");
    ic.pos_in_table = pos;
    ic.collation = cols[pos].collation();
    ic.order = ast::SortOrder::Asc;
    idx->columns.push_back(std::move(ic));
  };
  for (std::size_t pos : key_columns) add(pos);
  for (std::size_t pos = 0; pos < cols.size(); ++pos) {
    if (std::find(key_columns.begin(), key_columns.end(), pos) == key_columns.end()) add(pos);
  }
  return idx;
}

}  // namespace

double subquery_base_rows(const FromClauseSubquery& subquery, const CostModelParams& params) {
  if (!subquery.plan) return params.default_table_rows;
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&subquery.plan->v)) {
    if (!*s || !(*s)->estimated_output_rows) return params.default_table_rows;
    return std::max(*(*s)->estimated_output_rows, 1.0);
  }
  const auto* c = std::get_if<CompoundSelectPlan>(&subquery.plan->v);
  if (!c || !c->right_most) return params.default_table_rows;
  if (c->left.empty()) return std::max(select_estimate(*c->right_most, params), 1.0);
  double total = select_estimate(c->left[0].plan, params);
  for (std::size_t i = 1; i <= c->left.size(); ++i) {
    const double next = i < c->left.size() ? select_estimate(c->left[i].plan, params)
                                           : select_estimate(*c->right_most, params);
    switch (c->left[i - 1].op) {
      case ast::CompoundOperator::Union:
      case ast::CompoundOperator::UnionAll:
        total += next;
        break;
      case ast::CompoundOperator::Except:
        break;
      case ast::CompoundOperator::Intersect:
        if (!std::isnan(next)) total = std::min(total, next);
        break;
    }
  }
  return std::max(total, 1.0);
}

bool plan_has_outer_scope_dependency(const Plan& plan) { return any_plan_reads_outer_scope(plan); }

VResult<ChosenBtreeCandidate> find_best_access_method_for_subquery(
    const JoinedTable& table, const TableConstraints& tc, const BitSet& lhs_mask,
    std::size_t table_idx, const std::optional<OrderTarget>& target, double input_rows,
    double base_rows, const CostModelParams& params) {
  const auto* fs = dynamic_cast<const FromClauseSubquery*>(table.table.subquery());
  if (!fs || !fs->plan) {
    return ombry::err(VarloError::internal("a subquery access needs a FROM-clause subquery"));
  }
  const double l = input_rows;
  const double n = base_rows;
  const double scan =
      estimate_cost_for_scan_or_seek(std::nullopt, tc.constraints, {}, false, l, n, params).value;
  const double rerun = scan + std::max(l - 1.0, 0.0) * n * params.seek_cost;
  const bool must_materialize =
      fs->cte && (fs->cte->materialize_hint || fs->cte->shared_materialization);
  const double default_cost = must_materialize ? scan : rerun;

  // The coroutine: every constraint this prefix lets the loop test filters.
  auto coroutine = [&](double cost) {
    ChosenBtreeCandidate out;
    out.rows = n;
    out.cost = Cost{cost};
    BitSet covered = lhs_mask;
    covered.set(table_idx);
    double residual = 1.0;
    for (const auto& c : tc.constraints) {
      if (c.usable && !c.lhs_mask.get(table_idx) && subquery_mask_within(c.lhs_mask, covered) &&
          subquery_is_seek_operator(c.op)) {
        residual *= c.selectivity;
      }
    }
    out.residual = residual;
    return out;
  };

  if (plan_has_outer_scope_dependency(*fs->plan)) return coroutine(rerun);

  // The constraints a seek into the materialized rows could serve.
  const auto& cols = table.columns();
  std::vector<std::size_t> usable;
  for (std::size_t ci = 0; ci < tc.constraints.size(); ++ci) {
    const Constraint& c = tc.constraints[ci];
    if (!subquery_is_seek_operator(c.op) || !c.usable || !c.table_col_pos || c.expr) continue;
    if (*c.table_col_pos >= cols.size()) {
      return ombry::err(VarloError::internal(
          "internal error: entered unreachable code: constraint table_col_pos " +
          std::to_string(*c.table_col_pos) + " out of bounds for " + std::to_string(cols.size())));
    }
    if (!subquery_affinity_fits(cols[*c.table_col_pos].affinity(), c.affinity)) continue;
    usable.push_back(ci);
  }
  if (usable.empty()) return coroutine(default_cost);

  // The key: the equality columns, then the other range columns, each
  // group ascending by position.
  std::vector<std::size_t> eq_cols;
  std::vector<std::size_t> range_cols;
  for (std::size_t ci : usable) {
    const Constraint& c = tc.constraints[ci];
    auto& group = c.op.op == ast::Operator::Equals ? eq_cols : range_cols;
    if (std::find(group.begin(), group.end(), *c.table_col_pos) == group.end())
      group.push_back(*c.table_col_pos);
  }
  std::sort(eq_cols.begin(), eq_cols.end());
  std::sort(range_cols.begin(), range_cols.end());
  std::erase_if(range_cols, [&](std::size_t col) {
    return std::find(eq_cols.begin(), eq_cols.end(), col) != eq_cols.end();
  });
  std::vector<std::size_t> key = eq_cols;
  key.insert(key.end(), range_cols.begin(), range_cols.end());

  std::vector<ConstraintRef> refs;
  for (std::size_t ci : usable) {
    const std::size_t col = *tc.constraints[ci].table_col_pos;
    const auto at = std::find(key.begin(), key.end(), col);
    if (at == key.end())
      return ombry::err(VarloError::internal("table_col_pos must exist in key_col_positions"));
    refs.push_back(
        ConstraintRef{ci, static_cast<std::size_t>(at - key.begin()), ast::SortOrder::Asc});
  }
  std::stable_sort(refs.begin(), refs.end(), [](const ConstraintRef& a, const ConstraintRef& b) {
    return a.index_col_pos < b.index_col_pos;
  });
  auto seek_refs = usable_constraints_for_lhs_mask(tc.constraints, refs, lhs_mask, table_idx);
  if (seek_refs.empty()) return coroutine(default_cost);

  auto index = subquery_seek_index(table, key);
  // The order the seek delivers, and the sort it saves.
  IterationDirection dir = IterationDirection::Forwards;
  bool ordered = false;
  double sort_saved = 0.0;
  const double per_seek =
      estimate_rows_per_seek(key.size(), false, tc.constraints, seek_refs, n, nullptr);
  if (target) {
    const auto fwd = btree_access_order_consumed(table, table_idx, index.get(), seek_refs, *target,
                                                 IterationDirection::Forwards);
    const auto back = btree_access_order_consumed(table, table_idx, index.get(), seek_refs, *target,
                                                  IterationDirection::Backwards);
    const std::size_t want = target->columns.size();
    if (fwd == want || back == want) {
      ordered = true;
      dir = fwd == want ? IterationDirection::Forwards : IterationDirection::Backwards;
      sort_saved = per_seek * std::log2(std::max(per_seek, 1.0)) * params.sort_cost_per_row;
    }
  }
  const bool simple_select = std::holds_alternative<std::unique_ptr<SelectPlan>>(fs->plan->v);
  double build =
      estimate_cost_for_scan_or_seek(std::nullopt, tc.constraints, {}, false, 1.0, n, params).value;
  if (!must_materialize && !simple_select) build *= 2.0;
  const double seek = n * params.seek_cost + build +
                      (params.seek_cost * l + l * per_seek * params.cpu_cost_per_row);
  if (!(seek < default_cost + sort_saved)) return coroutine(default_cost);

  ChosenBtreeCandidate out = coroutine(seek);
  // What the seek tests itself no longer filters the rows it yields.
  std::vector<std::size_t> consumed;
  for (const auto& r : seek_refs) {
    for (auto pos : {r.eq ? std::optional<std::size_t>(r.eq->constraint_pos) : std::nullopt,
                     r.lower_bound, r.upper_bound}) {
      if (pos) consumed.push_back(*pos);
    }
  }
  BitSet prefix = lhs_mask;
  prefix.set(table_idx);
  double residual = 1.0;
  for (std::size_t ci = 0; ci < tc.constraints.size(); ++ci) {
    const Constraint& c = tc.constraints[ci];
    if (std::find(consumed.begin(), consumed.end(), ci) != consumed.end()) continue;
    if (c.usable && !c.lhs_mask.get(table_idx) && subquery_mask_within(c.lhs_mask, prefix) &&
        subquery_is_seek_operator(c.op)) {
      residual *= c.selectivity;
    }
  }
  out.residual = residual;
  out.index = std::move(index);
  out.refs = std::move(seek_refs);
  out.iter_dir = dir;
  out.satisfies_order = ordered;
  return out;
}

}  // namespace qorda_core::translate::optimizer
