#include "engine/core/translate/optimizer/access.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qorda_core::translate::optimizer {

namespace {

constexpr std::size_t MAX_JOINED_TABLES = 63;

std::optional<std::size_t> rowid_alias_of(const JoinedTable& t) {
  const auto& cols = t.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].is_rowid_alias()) return i;
  }
  return std::nullopt;
}

bool is_range_or_eq(const ConstraintOperator& op) {
  if (op.kind != ConstraintOperator::Kind::AstNativeOperator) return false;
  switch (op.op) {
    case ast::Operator::Equals:
    case ast::Operator::Less:
    case ast::Operator::LessEquals:
    case ast::Operator::Greater:
    case ast::Operator::GreaterEquals:
      return true;
    default:
      return false;
  }
}

bool subset_of(const BitSet& a, const BitSet& b) {
  for (std::size_t m : a.members()) {
    if (!b.get(m)) return false;
  }
  return true;
}

// A target column delivered by an access column of the given order.
bool order_fits(ast::SortOrder access, ast::SortOrder wanted, IterationDirection dir) {
  return dir == IterationDirection::Forwards ? access == wanted : access != wanted;
}

bool is_eq_fixed(std::span<const RangeConstraintRef> refs, std::optional<std::size_t> col) {
  for (const auto& r : refs) {
    if (r.eq && r.table_col_pos == col) return true;
  }
  return false;
}

// How many leading target columns the access delivers in order; an
// equality fixes its column, so it delivers any order of it.
std::size_t btree_access_order_consumed(const JoinedTable& table, std::size_t table_idx,
                                        const Index* index,
                                        std::span<const RangeConstraintRef> refs,
                                        const OrderTarget& target, IterationDirection dir) {
  const auto alias = rowid_alias_of(table);
  auto is_rowid_col = [&](const std::optional<std::size_t>& c) { return !c || c == alias; };
  std::size_t consumed = 0;
  std::size_t i = 0;
  const std::size_t key_len = index ? index->columns.size() : 0;
  for (const ColumnOrder& want : target.columns) {
    if (want.table_idx != table_idx) break;
    if (!index && !refs.empty() && refs[0].eq) {
      // A rowid equality yields one row at most: every order holds.
      ++consumed;
      continue;
    }
    if (is_eq_fixed(refs, is_rowid_col(want.column) ? alias : want.column) && want.column) {
      ++consumed;
      continue;
    }
    while (index && i < key_len && i < refs.size() && refs[i].eq) ++i;
    if (index && i < key_len) {
      const auto& ic = index->columns[i];
      if (ic.expr || !want.column || ic.pos_in_table != *want.column ||
          !order_fits(ic.order, want.order, dir)) {
        break;
      }
      ++consumed;
      ++i;
      continue;
    }
    // Past the key (or the rowid B-tree itself): the rowid follows in ascending order.
    if ((!index || index->has_rowid) && is_rowid_col(want.column) &&
        order_fits(ast::SortOrder::Asc, want.order, dir)) {
      ++consumed;
      i = key_len + 1;
      continue;
    }
    break;
  }
  return consumed;
}

std::optional<ColumnOrder> column_order_of(const ast::Expr& e, ast::SortOrder order,
                                           const TableReferences& tables) {
  for (std::size_t i = 0; i < tables.joined_tables.size(); ++i) {
    const auto id = tables.joined_tables[i].internal_id;
    if (auto* c = e.get_if<ast::Expr::Column>(); c && c->table == id) {
      if (c->is_rowid_alias) return ColumnOrder{i, std::nullopt, order};
      return ColumnOrder{i, c->column, order};
    }
    if (auto* r = e.get_if<ast::Expr::RowId>(); r && r->table == id) {
      return ColumnOrder{i, std::nullopt, order};
    }
  }
  return std::nullopt;
}

// The order that would let a sort be skipped: plain column terms only, with
// their default NULL placement and the column's own collation.
std::optional<OrderTarget> compute_order_target(const std::vector<OrderTerm>& order_by,
                                                const std::optional<GroupBy>& group_by,
                                                const MinMaxDef* min_max,
                                                const TableReferences& tables) {
  if (group_by) return std::nullopt;
  OrderTarget target;
  if (min_max) {
    auto c = column_order_of(*min_max->argument, min_max->order, tables);
    if (!c) return std::nullopt;
    target.columns.push_back(*c);
    target.elimination = SortElimination::MinMax;
    return target;
  }
  if (order_by.empty()) return std::nullopt;
  for (const auto& term : order_by) {
    if (term.nulls) {
      const auto natural =
          term.order == ast::SortOrder::Asc ? ast::NullsOrder::First : ast::NullsOrder::Last;
      if (*term.nulls != natural) return std::nullopt;
    }
    auto c = column_order_of(*term.expr, term.order, tables);
    if (!c) return std::nullopt;
    target.columns.push_back(*c);
  }
  return target;
}

}  // namespace

bool index_is_covering(const JoinedTable& table, const Index& index) {
  const auto alias = rowid_alias_of(table);
  for (std::size_t col : table.col_used_mask.members()) {
    if (alias && col == *alias && index.has_rowid) continue;
    bool found = false;
    for (const auto& ic : index.columns) {
      if (!ic.expr && ic.pos_in_table == col) found = true;
    }
    if (!found) return false;
  }
  return true;
}

VResult<ChosenBtreeCandidate> choose_best_btree_candidate(
    const JoinedTable& table, const TableConstraints& tc, const BitSet& lhs_mask,
    std::size_t table_idx, const std::optional<OrderTarget>& target, double input_rows,
    double base_rows, const CostModelParams& params) {
  const double n = base_rows;
  const double l = input_rows;
  const bool has_rowid_candidate = std::any_of(tc.candidates.begin(), tc.candidates.end(),
                                               [](const auto& c) { return !c.index; });
  const double y = has_rowid_candidate ? estimate_cost_for_scan_or_seek(
                                             std::nullopt, tc.constraints, {}, false, l, n, params)
                                             .value
                                       : std::numeric_limits<double>::max();
  ChosenBtreeCandidate best;
  best.rows = n;
  best.cost = Cost{y};
  bool best_ordered = false;
  double best_residual = std::numeric_limits<double>::max();

  BitSet self;
  self.set(table_idx);
  const double sort_cost = n * std::log2(std::max(n, 1.0)) * params.sort_cost_per_row;
  const std::size_t width = table.columns().size() + (rowid_alias_of(table) ? 0 : 1);

  for (const auto& cand : tc.candidates) {
    auto usable = usable_constraints_for_lhs_mask(tc.constraints, cand.refs, lhs_mask, table_idx);
    IndexCostInfo info;
    if (!cand.index) {
      info = IndexCostInfo{1, params.rows_per_page, true, !usable.empty()};
    } else {
      info = IndexCostInfo{cand.index->columns.size(),
                           index_rows_per_page(width, cand.index->columns.size(), params),
                           cand.index->unique, index_is_covering(table, *cand.index)};
    }
    bool ordered = false;
    IterationDirection dir = IterationDirection::Forwards;
    double credit = 0.0;
    if (target) {
      const auto fwd = btree_access_order_consumed(table, table_idx, cand.index.get(), usable,
                                                   *target, IterationDirection::Forwards);
      const auto back = btree_access_order_consumed(table, table_idx, cand.index.get(), usable,
                                                    *target, IterationDirection::Backwards);
      if (fwd == target->columns.size() || back == target->columns.size()) {
        ordered = true;
        dir = fwd == target->columns.size() ? IterationDirection::Forwards
                                            : IterationDirection::Backwards;
        credit = sort_cost;
      }
    }
    (void)credit;
    const Cost cost =
        estimate_cost_for_scan_or_seek(info, tc.constraints, usable, ordered, l, n, params);

    std::vector<std::size_t> consumed;
    BitSet covered = self;
    for (const auto& r : usable) {
      for (auto pos : {r.eq ? std::optional<std::size_t>(r.eq->constraint_pos) : std::nullopt,
                       r.lower_bound, r.upper_bound}) {
        if (!pos) continue;
        consumed.push_back(*pos);
        covered.union_with(tc.constraints[*pos].lhs_mask);
      }
    }
    double residual = 1.0;
    for (std::size_t ci = 0; ci < tc.constraints.size(); ++ci) {
      const Constraint& c = tc.constraints[ci];
      if (std::find(consumed.begin(), consumed.end(), ci) != consumed.end()) continue;
      if (c.usable && subset_of(c.lhs_mask, covered) && is_range_or_eq(c.op))
        residual *= c.selectivity;
    }

    const double threshold = best.cost.value + ((ordered && !best_ordered) ? sort_cost : 0.0);
    const bool cheaper = cost.value < threshold;
    const bool tie_but_filters_more =
        std::abs(cost.value - threshold) <= 1e-9 && residual < best_residual - 1e-12;
    if (cheaper || tie_but_filters_more) {
      best.cost = cost;
      best_residual = residual;
      best_ordered = ordered;
      best.iter_dir = dir;
      best.index = cand.index;
      best.refs = std::move(usable);
      best.rows = n;
      best.satisfies_order = ordered;
    }
  }
  return best;
}

std::vector<std::size_t> consumed_where_terms_from_constraint_refs(
    std::span<const Constraint> constraints, std::span<const RangeConstraintRef> refs) {
  std::vector<std::size_t> out;
  auto add = [&](std::size_t cpos) {
    const std::size_t term = constraints[cpos].where_clause_pos.first;
    if (std::find(out.begin(), out.end(), term) == out.end()) out.push_back(term);
  };
  for (const auto& r : refs) {
    if (r.eq) add(r.eq->constraint_pos);
    if (r.lower_bound) add(*r.lower_bound);
    if (r.upper_bound) add(*r.upper_bound);
  }
  return out;
}

VResult<SeekDef> build_seek_def_from_constraints(std::span<const Constraint> constraints,
                                                 std::span<const RangeConstraintRef> refs,
                                                 IterationDirection dir,
                                                 const std::vector<WhereTerm>& where_clause,
                                                 const TableReferences& tables) {
  const bool fwd = dir == IterationDirection::Forwards;
  SeekDef def;
  def.iter_dir = dir;
  auto no_key = [](SeekOp op) {
    return SeekKey{SeekKeyComponent{SeekKeyComponent::None{}}, op, Affinity()};
  };
  auto eq_keys = [&]() {
    def.start = no_key(fwd ? SeekOp::ge(true) : SeekOp::le(true));
    def.end = no_key(fwd ? SeekOp::gt() : SeekOp::lt());
  };
  if (refs.empty()) {
    eq_keys();
    return def;
  }
  for (std::size_t i = 0; i + 1 < refs.size(); ++i) {
    const auto& r = refs[i];
    if (!r.eq) return ombry::err(VarloError::internal("seek prefix entries must be equalities"));
    auto ce = TRY(get_constraining_expr(constraints[r.eq->constraint_pos], where_clause, tables));
    def.prefix.push_back(
        SeekRangeConstraint{constraints[r.eq->constraint_pos].where_clause_pos.first, ce.expr,
                            r.sort_order, ce.affinity});
  }
  const RangeConstraintRef& last = refs.back();
  if (last.eq) {
    auto ce =
        TRY(get_constraining_expr(constraints[last.eq->constraint_pos], where_clause, tables));
    def.prefix.push_back(
        SeekRangeConstraint{constraints[last.eq->constraint_pos].where_clause_pos.first, ce.expr,
                            last.sort_order, ce.affinity});
    eq_keys();
    return def;
  }
  if (!last.lower_bound && !last.upper_bound) {
    return ombry::err(
        VarloError::internal("last.lower_bound.is_some() || last.upper_bound.is_some()"));
  }
  std::optional<ConstrainingExpr> lower;
  std::optional<ConstrainingExpr> upper;
  if (last.lower_bound) {
    lower = TRY(get_constraining_expr(constraints[*last.lower_bound], where_clause, tables));
    if (lower->op != ast::Operator::Greater && lower->op != ast::Operator::GreaterEquals) {
      return ombry::err(VarloError::parse("build_seek_def: invalid operator: " +
                                          std::to_string(static_cast<int>(lower->op))));
    }
  }
  if (last.upper_bound) {
    upper = TRY(get_constraining_expr(constraints[*last.upper_bound], where_clause, tables));
    if (upper->op != ast::Operator::Less && upper->op != ast::Operator::LessEquals) {
      return ombry::err(VarloError::parse("build_seek_def: invalid operator: " +
                                          std::to_string(static_cast<int>(upper->op))));
    }
  }
  const bool asc = last.sort_order == ast::SortOrder::Asc;
  // The start key comes from the bound met first in scan order, the end key
  // from the other one; each operator says which entry to land on or stop at.
  const std::optional<ConstrainingExpr>& first = (fwd == asc) ? lower : upper;
  const std::optional<ConstrainingExpr>& second = (fwd == asc) ? upper : lower;
  auto key = [](const std::optional<ConstrainingExpr>& b, SeekOp strict, SeekOp loose, SeekOp none,
                bool strict_when_exclusive) {
    if (!b) return SeekKey{SeekKeyComponent{SeekKeyComponent::None{}}, none, Affinity()};
    const bool exclusive = b->op == ast::Operator::Greater || b->op == ast::Operator::Less;
    SeekOp op = (exclusive == strict_when_exclusive) ? strict : loose;
    return SeekKey{SeekKeyComponent{SeekKeyComponent::Expr{b->expr}}, op, b->affinity};
  };
  if (fwd) {
    def.start = key(first, SeekOp::gt(), SeekOp::ge(false), SeekOp::ge(false), true);
    def.end = key(second, SeekOp::gt(), SeekOp::ge(false), SeekOp::gt(), false);
  } else {
    def.start = key(first, SeekOp::lt(), SeekOp::le(false), SeekOp::le(false), true);
    def.end = key(second, SeekOp::lt(), SeekOp::le(false), SeekOp::lt(), false);
  }
  // NULL sorts first: with an equality prefix and only an upper bound, the
  // NULL entries of the last column would be visited; key past them.
  if (!def.prefix.empty() && upper && !lower) {
    const SeekKey null_key{SeekKeyComponent{SeekKeyComponent::Null{}}, SeekOp::gt(), Affinity()};
    if (fwd && asc) def.start = SeekKey{null_key.last_component, SeekOp::gt(), Affinity()};
    if (fwd && !asc) def.end = SeekKey{null_key.last_component, SeekOp::ge(false), Affinity()};
    if (!fwd && asc) def.end = SeekKey{null_key.last_component, SeekOp::le(false), Affinity()};
    if (!fwd && !asc) def.start = SeekKey{null_key.last_component, SeekOp::lt(), Affinity()};
  }
  return def;
}

VResult<std::optional<AccessPlanResult>> optimize_table_access(
    const schema::Schema& schema, TableReferences& tables, const AvailableIndexes& indexes,
    double input_cardinality, std::vector<WhereTerm>& where_clause,
    std::vector<OrderTerm>& order_by, std::optional<GroupBy>& group_by, const MinMaxDef* min_max,
    bool simple_count, const std::optional<ast::Box<ast::Expr>>& limit) {
  (void)schema;
  (void)limit;
  const std::size_t count = tables.joined_tables.size();
  if (count == 0) return std::optional<AccessPlanResult>{};
  if (count > MAX_JOINED_TABLES) {
    return ombry::err(VarloError::parse("Only up to " + std::to_string(MAX_JOINED_TABLES) +
                                        " tables can be joined"));
  }
  for (const auto& t : tables.joined_tables) {
    if (!t.btree() && !t.table.subquery())
      return ombry::err(
          VarloError::parse("reading virtual tables and subqueries in FROM: not supported yet"));
  }
  const auto& params = DEFAULT_PARAMS;
  auto target = compute_order_target(order_by, group_by, min_max, tables);
  auto constraints = TRY(constraints_from_where_clause(where_clause, tables, indexes));

  // INDEXED BY and NOT INDEXED narrow the candidates.
  for (std::size_t p = 0; p < count; ++p) {
    const JoinedTable& t = tables.joined_tables[p];
    if (!t.indexed) continue;
    auto& cands = constraints[p].candidates;
    if (t.indexed->kind == ast::Indexed::Kind::NotIndexed) {
      std::erase_if(cands, [](const ConstraintUseCandidate& c) { return c.index != nullptr; });
      continue;
    }
    std::shared_ptr<const Index> chosen;
    if (auto it = indexes.find(t.internal_id); it != indexes.end()) {
      for (const auto& idx : it->second) {
        if (schema::eq_ignore_ascii_case(idx->name, t.indexed->name.value)) {
          chosen = idx;
          break;
        }
      }
    }
    if (!chosen) return ombry::err(VarloError::parse("no such index: " + t.indexed->name.value));
    if (chosen->where_clause) {
      if (simple_count) {
        std::erase_if(cands, [](const ConstraintUseCandidate& c) { return c.index != nullptr; });
        continue;
      }
      return ombry::err(VarloError::parse("no query solution"));
    }
    std::erase_if(cands,
                  [&](const ConstraintUseCandidate& c) { return c.index.get() != chosen.get(); });
    if (cands.empty()) cands.push_back({{}, chosen});
  }

  // Tables are joined in FROM order; each one is accessed after all before it.
  AccessPlanResult result;
  BitSet lhs;
  double rows_in = input_cardinality;
  bool all_ordered = true;
  for (std::size_t p = 0; p < count; ++p) {
    JoinedTable& t = tables.joined_tables[p];
    const auto& tc = constraints[p];
    const std::optional<OrderTarget>& table_target = (count == 1) ? target : std::nullopt;
    auto chosen = TRY(choose_best_btree_candidate(t, tc, lhs, p, table_target, rows_in,
                                                  params.default_table_rows, params));
    if (!chosen.satisfies_order) all_ordered = false;
    const bool outer = t.join_info && (t.join_info->join_type == JoinType::LeftOuter ||
                                       t.join_info->join_type == JoinType::FullOuter);
    if (chosen.refs.empty()) {
      t.op = Operation{Scan{Scan::BTreeTable{chosen.iter_dir, chosen.index}}};
    } else if (!chosen.index && chosen.refs.size() == 1 && chosen.refs[0].eq) {
      auto ce = TRY(get_constraining_expr(tc.constraints[chosen.refs[0].eq->constraint_pos],
                                          where_clause, tables));
      t.op = Operation{Search{Search::RowidEq{ce.expr}}};
    } else {
      auto def = TRY(build_seek_def_from_constraints(tc.constraints, chosen.refs, chosen.iter_dir,
                                                     where_clause, tables));
      t.op = Operation{Search{Search::Seek{chosen.index, std::move(def)}}};
    }
    for (std::size_t term :
         consumed_where_terms_from_constraint_refs(tc.constraints, chosen.refs)) {
      if (outer && !where_clause[term].from_outer_join) continue;
      where_clause[term].consumed = true;
    }
    const double per_seek =
        chosen.refs.empty()
            ? params.default_table_rows
            : estimate_rows_per_seek(chosen.index ? chosen.index->columns.size() : 1,
                                     chosen.index ? chosen.index->unique : true, tc.constraints,
                                     chosen.refs, params.default_table_rows);
    rows_in = rows_in * per_seek;
    result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
    lhs.set(p);
  }
  result.estimated_output_rows = rows_in;
  if (target && all_ordered) {
    if (target->elimination == SortElimination::OrderBy) order_by.clear();
    result.min_max_ordered = target->elimination == SortElimination::MinMax;
  }
  if (!min_max) result.min_max_ordered = false;
  return std::optional<AccessPlanResult>{std::move(result)};
}

}  // namespace qorda_core::translate::optimizer
