#include "engine/core/translate/optimizer/access.h"
#include "engine/core/translate/optimizer/vtab_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "engine/core/schema/key_order.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/optimizer/partial.h"
#include "engine/core/translate/optimizer/subquery_access.h"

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

bool subset_of(const BitSet& a, const BitSet& b) { return a.is_subset_of(b); }

// The columns whose equalities make an index seek yield one row at most:
// a WITHOUT ROWID table's own tree holds its other columns after the key.
std::size_t unique_width(const JoinedTable& table, const Index& index) {
  if (is_own_key_order(table, index)) return schema::key_column_count(*table.btree());
  return index.columns.size();
}

// A target column delivered by an access column of the given order.
bool order_fits(ast::SortOrder access, ast::SortOrder wanted, IterationDirection dir) {
  return dir == IterationDirection::Forwards ? access == wanted : access != wanted;
}

bool same_collation(std::optional<types::CollationSeq> a, std::optional<types::CollationSeq> b) {
  auto norm = [](std::optional<types::CollationSeq> c) {
    if (!c || c->kind() == types::CollationSeq::Kind::Unset) return types::CollationSeq::binary();
    return *c;
  };
  return norm(a) == norm(b);
}

types::CollationSeq binary_if_unset(const std::optional<types::CollationSeq>& c) {
  if (!c || c->kind() == types::CollationSeq::Kind::Unset) return types::CollationSeq::binary();
  return *c;
}

// An equality on an index column fixes the column only under the index
// column's collation: `s = 'x' COLLATE NOCASE` still lets 'x' and 'X' both
// through, so it fixes no BINARY order of s.
bool is_eq_fixed(std::span<const RangeConstraintRef> refs, std::optional<std::size_t> col,
                 const Index* index, const types::CollationSeq& wanted) {
  for (const auto& r : refs) {
    if (!r.eq || r.on_expression || r.table_col_pos != col) continue;
    if (index && r.index_col_pos < index->columns.size() &&
        !(binary_if_unset(index->columns[r.index_col_pos].collation) == wanted)) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

// An equality fixes its column, so it delivers any order of it.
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
    if (want.expr) {
      // An expression is delivered only by an index column keyed by it.
      if (!index) break;
      while (i < key_len && i < refs.size() && refs[i].eq) ++i;
      if (i >= key_len) break;
      const auto& ic = index->columns[i];
      if (!ic.expr || !order_fits(ic.order, want.order, dir) ||
          !(binary_if_unset(ic.collation) == want.collation)) {
        break;
      }
      ast::Expr key = **ic.expr;
      bind_partial_index_columns(key, table);
      if (!exprs_are_equivalent(**want.expr, key)) break;
      ++consumed;
      ++i;
      continue;
    }
    if (!index && !refs.empty() && refs[0].eq) {
      // A rowid equality yields one row at most: every order holds.
      ++consumed;
      continue;
    }
    if (want.column &&
        is_eq_fixed(refs, is_rowid_col(want.column) ? alias : want.column, index, want.collation)) {
      ++consumed;
      continue;
    }
    while (index && i < key_len && i < refs.size() && refs[i].eq) ++i;
    if (index && i < key_len) {
      const auto& ic = index->columns[i];
      // A key column that is the rowid alias orders the rowid.
      const auto wanted = want.column ? want.column : alias;
      // Stored forms are ordered as stored, not as the values read.
      if (!ic.expr && column_keeps_stored_form(table, ic.pos_in_table)) break;
      if (ic.expr || !wanted || ic.pos_in_table != *wanted ||
          !order_fits(ic.order, want.order, dir) ||
          !(binary_if_unset(ic.collation) == want.collation)) {
        break;
      }
      // An index kept in another collation than the column's orders its
      // entries differently from the sort that is to be skipped.
      if (*wanted < table.columns().size() &&
          !same_collation(ic.collation, table.columns()[*wanted].collation())) {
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

namespace {

std::optional<ColumnOrder> column_order_of(const ast::Expr& e, ast::SortOrder order,
                                           const TableReferences& tables) {
  for (std::size_t i = 0; i < tables.joined_tables.size(); ++i) {
    const auto id = tables.joined_tables[i].internal_id;
    if (auto* c = e.get_if<ast::Expr::Column>(); c && c->table == id) {
      if (c->is_rowid_alias)
        return ColumnOrder{i, std::nullopt, order, types::CollationSeq::binary(), std::nullopt};
      const auto& cols = tables.joined_tables[i].columns();
      const auto coll = c->column < cols.size() ? cols[c->column].collation() : std::nullopt;
      return ColumnOrder{i, c->column, order, binary_if_unset(coll), std::nullopt};
    }
    if (auto* r = e.get_if<ast::Expr::RowId>(); r && r->table == id) {
      return ColumnOrder{i, std::nullopt, order, types::CollationSeq::binary(), std::nullopt};
    }
  }
  // Any other expression over exactly one table. Its collation is the one
  // its COLLATE names, else BINARY; one that its columns would give it
  // instead (which a grouping compares under) makes no position.
  auto mask = table_mask_of_expr(e, tables);
  if (!mask.ok()) return std::nullopt;
  const auto members = mask.value().members();
  if (members.size() != 1) return std::nullopt;
  types::CollationSeq coll = types::CollationSeq::binary();
  if (auto* c = e.get_if<ast::Expr::Collate>()) {
    auto r = schema::collation_from_name(c->collation.value);
    if (!r.ok()) return std::nullopt;
    coll = *r;
  }
  if (!(binary_if_unset(get_expr_collation(e, &tables)) == coll)) return std::nullopt;
  return ColumnOrder{members[0], std::nullopt, order, coll, ast::Box<ast::Expr>(e)};
}

bool natural_nulls(const std::optional<ast::NullsOrder>& nulls, ast::SortOrder order) {
  if (!nulls) return true;
  return *nulls == (order == ast::SortOrder::Asc ? ast::NullsOrder::First : ast::NullsOrder::Last);
}

// The order that would let a sort be skipped: plain column terms only, with
// their default NULL placement and the column's own collation. A GROUP BY
// whose ORDER BY only repeats grouped expressions is regrouped in the ORDER
// BY's order and the ORDER BY dropped: the groups then come out in that order.
std::optional<OrderTarget> compute_order_target(std::vector<OrderTerm>& order_by,
                                                std::optional<GroupBy>& group_by,
                                                const MinMaxDef* min_max,
                                                const TableReferences& tables) {
  OrderTarget target;
  if (min_max) {
    auto c = column_order_of(*min_max->argument, min_max->order, tables);
    if (!c) return std::nullopt;
    target.columns.push_back(*c);
    target.elimination = SortElimination::MinMax;
    return target;
  }
  if (group_by) {
    if (group_by->exprs.empty()) return std::nullopt;
    const std::size_t n = group_by->exprs.size();
    group_by->sort_order.resize(n, ast::SortOrder::Asc);
    bool all_grouped = !order_by.empty();
    std::vector<std::size_t> first_term(n, order_by.size());
    for (std::size_t j = 0; j < order_by.size() && all_grouped; ++j) {
      if (!natural_nulls(order_by[j].nulls, order_by[j].order)) all_grouped = false;
      bool found = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!exprs_are_equivalent(*group_by->exprs[i], *order_by[j].expr)) continue;
        found = true;
        if (first_term[i] == order_by.size()) first_term[i] = j;
      }
      if (!found) all_grouped = false;
    }
    target.elimination = SortElimination::GroupBy;
    if (all_grouped) {
      std::vector<std::size_t> perm(n);
      for (std::size_t i = 0; i < n; ++i) perm[i] = i;
      std::stable_sort(perm.begin(), perm.end(),
                       [&](std::size_t a, std::size_t b) { return first_term[a] < first_term[b]; });
      std::vector<ast::Box<ast::Expr>> exprs;
      std::vector<ast::SortOrder> orders;
      for (std::size_t i : perm) {
        exprs.push_back(std::move(group_by->exprs[i]));
        orders.push_back(first_term[i] < order_by.size() ? order_by[first_term[i]].order
                                                         : ast::SortOrder::Asc);
      }
      group_by->exprs = std::move(exprs);
      group_by->sort_order = std::move(orders);
      group_by->nulls_order.clear();
      order_by.clear();
      target.elimination = SortElimination::GroupByAndOrderBy;
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto c = column_order_of(*group_by->exprs[i], group_by->sort_order[i], tables);
      if (!c) return std::nullopt;
      target.columns.push_back(*c);
    }
    return target;
  }
  if (order_by.empty()) return std::nullopt;
  for (const auto& term : order_by) {
    if (!natural_nulls(term.nulls, term.order)) return std::nullopt;
    auto c = column_order_of(*term.expr, term.order, tables);
    if (!c) return std::nullopt;
    target.columns.push_back(*c);
  }
  return target;
}

bool is_outer_table(const JoinedTable& t) {
  return t.join_info && (t.join_info->join_type == JoinType::LeftOuter ||
                         t.join_info->join_type == JoinType::FullOuter);
}

bool is_full_outer(const JoinedTable& t) {
  return t.join_info && t.join_info->join_type == JoinType::FullOuter;
}

// The operand is NULL whenever the table's columns are: a column of the table
// itself, or an arithmetic, concatenation or sign over such an operand.
bool null_when_table_null(const ast::Expr& e, ast::TableInternalId id) {
  if (auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    return p->exprs.size() == 1 && null_when_table_null(*p->exprs[0], id);
  }
  if (auto* c = e.get_if<ast::Expr::Column>()) return c->table == id;
  if (auto* r = e.get_if<ast::Expr::RowId>()) return r->table == id;
  if (auto* c = e.get_if<ast::Expr::Collate>()) return null_when_table_null(*c->expr, id);
  if (auto* u = e.get_if<ast::Expr::Unary>()) {
    return u->op != ast::UnaryOperator::Not && null_when_table_null(*u->expr, id);
  }
  if (auto* b = e.get_if<ast::Expr::Binary>()) {
    switch (b->op) {
      case ast::Operator::Add:
      case ast::Operator::Subtract:
      case ast::Operator::Multiply:
      case ast::Operator::Divide:
      case ast::Operator::Modulus:
      case ast::Operator::Concat:
      case ast::Operator::BitwiseAnd:
      case ast::Operator::BitwiseOr:
      case ast::Operator::LeftShift:
      case ast::Operator::RightShift:
        return null_when_table_null(*b->lhs, id) || null_when_table_null(*b->rhs, id);
      default:
        return false;
    }
  }
  return false;
}

// Under a null-extended row the term is never true. A whitelist: anything
// else (IS, typeof, CASE, coalesce, NOT IN () ...) may hold for NULLs.
bool rejects_null_row(const ast::Expr& term, ast::TableInternalId id) {
  if (auto* p = term.get_if<ast::Expr::Parenthesized>()) {
    return p->exprs.size() == 1 && rejects_null_row(*p->exprs[0], id);
  }
  if (auto* b = term.get_if<ast::Expr::Binary>()) {
    switch (b->op) {
      case ast::Operator::Equals:
      case ast::Operator::NotEquals:
      case ast::Operator::Less:
      case ast::Operator::LessEquals:
      case ast::Operator::Greater:
      case ast::Operator::GreaterEquals:
        return null_when_table_null(*b->lhs, id) || null_when_table_null(*b->rhs, id);
      case ast::Operator::And:
        return rejects_null_row(*b->lhs, id) || rejects_null_row(*b->rhs, id);
      case ast::Operator::Or:
        return rejects_null_row(*b->lhs, id) && rejects_null_row(*b->rhs, id);
      default:
        return false;
    }
  }
  if (auto* n = term.get_if<ast::Expr::NotNull>()) return null_when_table_null(*n->expr, id);
  if (auto* l = term.get_if<ast::Expr::Like>()) {
    if (l->op != ast::LikeOperator::Like && l->op != ast::LikeOperator::Glob) return false;
    return null_when_table_null(*l->lhs, id) || null_when_table_null(*l->rhs, id);
  }
  if (auto* in = term.get_if<ast::Expr::InList>()) {
    return !in->rhs.empty() && null_when_table_null(*in->lhs, id);
  }
  return null_when_table_null(term, id);
}

// A LEFT JOIN whose right table a WHERE term needs non-NULL is an inner join.
void simplify_left_joins(TableReferences& tables, std::vector<WhereTerm>& where_clause) {
  for (auto& t : tables.joined_tables) {
    if (!t.join_info || t.join_info->join_type != JoinType::LeftOuter) continue;
    bool convert = false;
    for (const auto& term : where_clause) {
      if (term.from_outer_join) continue;
      if (rejects_null_row(*term.expr, t.internal_id)) {
        convert = true;
        break;
      }
    }
    if (!convert) continue;
    t.join_info->join_type = JoinType::Inner;
    for (auto& term : where_clause) {
      if (term.from_outer_join == t.internal_id) term.from_outer_join.reset();
    }
  }
}

// The seek references of an automatic index for a table that would be
// scanned in an inner loop: its usable constraints on columns whose affinity
// the comparison keeps, keyed by the constrained columns in table order.
std::vector<RangeConstraintRef> automatic_index_refs(const JoinedTable& t,
                                                     const TableConstraints& tc,
                                                     const BitSet& lhs_mask,
                                                     std::size_t table_idx) {
  const auto* bt = t.btree();
  if (!bt || !bt->has_rowid) return {};
  const auto& cols = t.columns();
  std::vector<std::size_t> set;
  std::vector<std::size_t> picked;
  for (std::size_t ci = 0; ci < tc.constraints.size(); ++ci) {
    const Constraint& c = tc.constraints[ci];
    if (!c.usable || !c.table_col_pos || *c.table_col_pos >= cols.size()) continue;
    if (c.op.kind != ConstraintOperator::Kind::AstNativeOperator) continue;
    if (cols[*c.table_col_pos].is_rowid_alias()) continue;
    // A generated column that is not stored has no value to copy.
    if (cols[*c.table_col_pos].is_virtual_generated()) continue;
    // The index is filled with stored forms: an array never matches a key,
    // a custom-type value only by equality with its encoded key.
    if (cols[*c.table_col_pos].array_dimensions() != 0) continue;
    if (column_keeps_stored_form(t, *c.table_col_pos) && !c.op.is_native(ast::Operator::Equals)) {
      continue;
    }
    const Affinity col = cols[*c.table_col_pos].affinity_with_strict(bt->is_strict);
    const auto k = c.affinity ? c.affinity->kind() : Affinity::Kind::Blob;
    const bool numeric_col = col.kind() == Affinity::Kind::Numeric ||
                             col.kind() == Affinity::Kind::Integer ||
                             col.kind() == Affinity::Kind::Real;
    if (k == Affinity::Kind::Text && col.kind() != Affinity::Kind::Text) continue;
    if ((k == Affinity::Kind::Numeric || k == Affinity::Kind::Integer ||
         k == Affinity::Kind::Real) &&
        !numeric_col)
      continue;
    picked.push_back(ci);
    if (std::find(set.begin(), set.end(), *c.table_col_pos) == set.end())
      set.push_back(*c.table_col_pos);
  }
  std::sort(set.begin(), set.end());
  std::vector<ConstraintRef> refs;
  for (std::size_t ci : picked) {
    const std::size_t col = *tc.constraints[ci].table_col_pos;
    const auto pos = static_cast<std::size_t>(std::find(set.begin(), set.end(), col) - set.begin());
    refs.push_back(ConstraintRef{ci, pos, ast::SortOrder::Asc});
  }
  std::stable_sort(refs.begin(), refs.end(), [](const ConstraintRef& a, const ConstraintRef& b) {
    return a.index_col_pos < b.index_col_pos;
  });
  return usable_constraints_for_lhs_mask(tc.constraints, refs, lhs_mask, table_idx);
}

// One operand of an OR term read through its own seek.
struct UnionBranch {
  std::shared_ptr<const Index> index;  // null: the rowid B-tree
  std::vector<RangeConstraintRef> refs;
  std::vector<Constraint> constraints;
  std::vector<WhereTerm> terms;  // the operand's conjuncts the constraints point into
  // Set for a branch that seeks once per value of an IN list of its terms.
  std::optional<ChosenInSeekCandidate> in_seek;
};

// A union of seeks over the operands of an OR term, or an intersection of
// seeks over AND-ed terms of one table.
struct ChosenUnion {
  std::size_t where_term_idx = 0;
  std::vector<UnionBranch> branches;
  double cost = 0.0;
  double rows = 1.0;
  bool intersection = false;
  std::vector<std::size_t> additional_terms;
};

// A branch with the cost of one start and the rows it yields.
struct PricedBranch {
  UnionBranch branch;
  double cost = 0.0;
  double rows = 0.0;
  // The column its seek constrains first (none: the rowid).
  std::optional<std::size_t> first_column;
};

// A seek on one term, offered to an intersection.
struct IntersectionCandidate {
  std::size_t wi;
  PricedBranch pb;
};

// One table of a join order with the access chosen for it.
struct JoinStep {
  std::size_t table_idx = 0;
  ChosenBtreeCandidate chosen;
  std::optional<ChosenInSeekCandidate> in_seek;
  std::optional<ChosenUnion> or_union;
  std::optional<ChosenVtabAccess> vtab;
  // Set when the table is read through one of its method indexes.
  const IndexMethodCandidate* method = nullptr;
  // Set when the table is hashed once and the prefix looks its rows up.
  std::optional<HashJoinOp> hash;
};

void flatten_binary(const ast::Expr& e, ast::Operator op, std::vector<const ast::Expr*>& out) {
  const ast::Expr* x = &e;
  if (auto* b = x->get_if<ast::Expr::Binary>(); b && b->op == op) {
    flatten_binary(*b->lhs, op, out);
    flatten_binary(*b->rhs, op, out);
    return;
  }
  out.push_back(x);
}

const ast::Expr& strip_parens(const ast::Expr& e) {
  const ast::Expr* cur = &e;
  while (auto* p = cur->get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = &*p->exprs[0];
  }
  return *cur;
}

bool contains_subquery(const ast::Expr& e) {
  bool found = false;
  (void)walk_expr(e, [&](const ast::Expr& n) -> VResult<WalkControl> {
    if (n.is<ast::Expr::SubqueryResult>() || n.is<ast::Expr::Subquery>() ||
        n.is<ast::Expr::Exists>() || n.is<ast::Expr::InSelect>()) {
      found = true;
    }
    return WalkControl::Continue;
  });
  return found;
}

// The steps of a plan as a list from its innermost table outwards: a plan
// extended by one table shares every node of its prefix, so the searches
// that try each table after each prefix copy no step.
struct StepNode {
  JoinStep step;
  std::shared_ptr<const StepNode> before;
};

struct JoinPlan {
  std::shared_ptr<const StepNode> last;
  BitSet mask;
  double rows = 1.0;
  double cost = 0.0;
  bool ordered = false;

  void push_step(JoinStep step) {
    last = std::make_shared<const StepNode>(StepNode{std::move(step), std::move(last)});
  }
  // The steps in join order, outermost first.
  std::vector<const JoinStep*> steps() const {
    std::vector<const JoinStep*> out;
    for (const StepNode* n = last.get(); n; n = n->before.get()) out.push_back(&n->step);
    std::reverse(out.begin(), out.end());
    return out;
  }
};

// The exhaustive search tries about n(n-1)2^(n-2) extensions of a prefix:
// 48 at four tables, 3584 at eight, 135168 at twelve, which took most of a
// second to prepare. Beyond four tables the greedy search (n(n+1)/2
// extensions) keeps preparing any join in a few milliseconds.
constexpr std::size_t DP_TABLE_LIMIT = 4;

// Row and cost estimates of a wide join multiply past any float: they stop
// at the largest finite value (NaN too), so that every order of such a join
// still compares, equal, and none is lost to an infinite cost.
double saturated(double x) {
  constexpr double kMax = std::numeric_limits<double>::max();
  return std::isnan(x) ? kMax : std::min(x, kMax);
}

// A plan at least as dear as the bound is dropped; the largest finite
// value bounds nothing, so a search without a bound keeps every plan.
bool pruned(double cost, double bound) {
  return bound < std::numeric_limits<double>::max() && cost >= bound;
}

struct JoinSearch {
  const TableReferences& tables;
  const std::vector<TableConstraints>& constraints;
  const std::vector<WhereTerm>& where_clause;
  const std::optional<OrderTarget>& target;
  double input_cardinality;
  const CostModelParams& params;
  const AvailableIndexes& indexes;
  const schema::AnalyzeStats* stats;
  const std::vector<IndexMethodCandidate>& method_candidates;
  // A hash table is a snapshot of its table: never taken while the
  // statement writes, since a re-run subquery must see the rows written.
  bool allow_hash_join = true;
  mutable std::vector<std::optional<std::vector<IntersectionCandidate>>> intersection_cache{};
  // By WHERE term: whether it holds a subquery and the tables it reads,
  // the same for every table and prefix the search tries.
  struct TermFacts {
    bool has_subquery = false;
    std::optional<BitSet> mask;
  };
  mutable std::vector<std::optional<TermFacts>> term_facts{};

  TermFacts& facts_of(std::size_t wi) const {
    if (term_facts.size() != where_clause.size()) term_facts.resize(where_clause.size());
    auto& slot = term_facts[wi];
    if (!slot) slot = TermFacts{contains_subquery(strip_parens(*where_clause[wi].expr)), {}};
    return *slot;
  }
  VResult<const BitSet*> mask_of(std::size_t wi) const {
    TermFacts& f = facts_of(wi);
    if (!f.mask) f.mask = TRY(table_mask_of_expr(strip_parens(*where_clause[wi].expr), tables));
    return &*f.mask;
  }

  // Whether a full join follows the table in FROM.
  bool before_full(std::size_t t) const {
    for (std::size_t f = t + 1; f < tables.joined_tables.size(); ++f) {
      if (is_full_outer(tables.joined_tables[f])) return true;
    }
    return false;
  }

  // The table's first method candidate, when the prefix holds every table
  // its arguments read and its cursor gave an estimate.
  const IndexMethodCandidate* method_candidate(std::size_t t, const BitSet& lhs) const {
    for (const auto& c : method_candidates) {
      if (c.table_idx != t) continue;
      if (!c.estimate || !subset_of(c.argument_tables, lhs)) return nullptr;
      return &c;
    }
    return nullptr;
  }

  const schema::TableStat* table_stat(const JoinedTable& table) const {
    // A subquery's name may be a table's; only B-tree tables have statistics.
    return stats && table.database_id == 0 && table.btree() ? stats->table_stats(table.table.name())
                                                            : nullptr;
  }
  // The table's rows: ANALYZE's count when there is one, else the default.
  double base_rows(const JoinedTable& table) const {
    if (const auto* fs = dynamic_cast<const FromClauseSubquery*>(table.table.subquery()))
      return subquery_base_rows(*fs, params);
    return analyzed_table_rows(table, stats).value_or(params.default_table_rows);
  }

  // Whether a WHERE term may drive a branch of table `t` placed after `lhs`:
  // no subquery, the outer-join rules of seeks, and only tables placed by
  // then besides `t` itself.
  VResult<bool> branch_term_allowed(std::size_t t, const BitSet& lhs, std::size_t wi) const {
    const JoinedTable& table = tables.joined_tables[t];
    const WhereTerm& term = where_clause[wi];
    if (term.consumed || facts_of(wi).has_subquery) return false;
    // The right table of an outer join is driven by its ON terms only.
    if (is_outer_table(table) && term.from_outer_join != table.internal_id) return false;
    if (term.from_outer_join && term.from_outer_join != table.internal_id) return false;
    BitSet available = lhs;
    available.set(t);
    const BitSet& mask = *TRY(mask_of(wi));
    return subset_of(mask, available) && mask.get(t);
  }

  // The cheapest seek of table `t` (placed after `lhs`) over `terms` alone,
  // priced as covering: the table rows are priced once for the whole set.
  // With `allow_in`, an IN list of the terms may drive it, one seek per
  // value. None when the terms give no seek.
  VResult<std::optional<PricedBranch>> price_branch(std::size_t t, const BitSet& lhs,
                                                    std::vector<WhereTerm> terms,
                                                    bool allow_in) const {
    const JoinedTable& table = tables.joined_tables[t];
    const double n = base_rows(table);
    const schema::TableStat* tstat = table_stat(table);
    const std::size_t width = table.columns().size() + (rowid_alias_of(table) ? 0 : 1);
    auto local = TRY(constraints_from_where_clause(terms, tables, indexes, stats, t));
    const TableConstraints& tc = local[t];
    auto best =
        TRY(choose_best_btree_candidate(table, tc, lhs, t, std::nullopt, 1.0, n, params, tstat));
    std::optional<PricedBranch> out;
    if (!best.refs.empty()) {
      IndexCostInfo info;
      if (best.index) {
        info = IndexCostInfo{best.index->columns.size(),
                             index_rows_per_page(width, best.index->columns.size(), params),
                             best.index->unique, true};
      } else {
        info = IndexCostInfo{1, params.rows_per_page, true, true};
      }
      const schema::IndexStat* istat =
          tstat && best.index ? tstat->index_stats(best.index->name) : nullptr;
      PricedBranch pb;
      pb.cost = estimate_cost_for_scan_or_seek(info, tc.constraints, best.refs, false, 1.0, n,
                                               params, istat)
                    .value;
      pb.rows = estimate_rows_per_seek(info.column_count, info.unique, tc.constraints, best.refs, n,
                                       istat) *
                best.residual;
      pb.branch.index = best.index;
      pb.branch.refs = best.refs;
      pb.first_column = best.refs[0].table_col_pos;
      out = std::move(pb);
    }
    if (allow_in && table.btree() && table.btree()->has_rowid) {
      const double to_beat = out ? out->cost : std::numeric_limits<double>::infinity();
      auto in =
          TRY(choose_best_in_seek_candidate(table, tc, lhs, terms, false, 1.0, n, to_beat, params));
      if (in && terms[in->where_term_idx].expr->is<ast::Expr::InList>()) {
        PricedBranch pb;
        pb.cost = in->cost.value;
        pb.rows = in->rows;
        pb.branch.index = in->index;
        pb.branch.in_seek = std::move(in);
        out = std::move(pb);
      }
    }
    if (!out) return out;
    out->branch.constraints = tc.constraints;
    out->branch.terms = std::move(terms);
    return out;
  }

  // The rows and cost of a set of branches read once per prefix row.
  ChosenUnion combine(std::vector<PricedBranch> priced, std::size_t wi, bool intersection,
                      double rows_in, double n) const {
    double cost = 0.0;
    double keep = 1.0;  // union: the chance no branch finds a row; intersection: all do
    ChosenUnion out;
    for (auto& pb : priced) {
      const double ratio = std::min(n > 0 ? pb.rows / n : 1.0, 1.0);
      cost += pb.cost + pb.rows * params.cpu_cost_per_row * (intersection ? 1.5 : 2.0);
      keep *= intersection ? ratio : 1.0 - ratio;
      out.branches.push_back(std::move(pb.branch));
    }
    const double rows = intersection ? std::max(keep * n, 1.0) : (1.0 - keep) * n;
    const double fetch = rows / std::max(n, 1.0) * std::max(n / params.rows_per_page, 1.0);
    out.where_term_idx = wi;
    out.cost = rows_in * (fetch + cost);
    out.rows = rows;
    out.intersection = intersection;
    return out;
  }

  // The union of one seek per operand of an OR term of this table, when it
  // costs less than `to_beat`: every operand must seek on its own, and the
  // OR term, still tested on each row, may read only tables placed by then.
  VResult<std::optional<ChosenUnion>> consider_union(std::size_t t, const BitSet& lhs,
                                                     double rows_in, double to_beat) const {
    for (std::size_t wi = 0; wi < where_clause.size(); ++wi) {
      const WhereTerm& term = where_clause[wi];
      const ast::Expr& top = strip_parens(*term.expr);
      auto* b = top.get_if<ast::Expr::Binary>();
      if (!b || b->op != ast::Operator::Or) continue;
      if (!TRY(branch_term_allowed(t, lhs, wi))) continue;
      std::vector<const ast::Expr*> operands;
      flatten_binary(top, ast::Operator::Or, operands);
      if (operands.size() < 2) continue;
      std::vector<PricedBranch> priced;
      for (const ast::Expr* op : operands) {
        std::vector<const ast::Expr*> conj;
        flatten_binary(strip_parens(*op), ast::Operator::And, conj);
        std::vector<WhereTerm> terms;
        for (const ast::Expr* c : conj) {
          terms.push_back(WhereTerm{ast::Box<ast::Expr>(*c), term.from_outer_join, false});
        }
        auto pb = TRY(price_branch(t, lhs, std::move(terms), true));
        if (!pb) break;
        priced.push_back(std::move(*pb));
      }
      if (priced.size() != operands.size()) continue;
      ChosenUnion u =
          combine(std::move(priced), wi, false, rows_in, base_rows(tables.joined_tables[t]));
      if (to_beat > u.cost) return std::optional<ChosenUnion>{std::move(u)};
    }
    return std::optional<ChosenUnion>{};
  }

  // The seeks of table `t` on one AND-ed term each that compares a column or
  // the rowid with a constant. They read no other table, so they are the
  // same after every prefix: worked out once per table.
  VResult<const std::vector<IntersectionCandidate>*> intersection_candidates(std::size_t t) const {
    if (intersection_cache.size() != tables.joined_tables.size())
      intersection_cache.resize(tables.joined_tables.size());
    if (intersection_cache[t]) return &*intersection_cache[t];
    const BitSet lhs;
    std::vector<IntersectionCandidate> found;
    for (std::size_t wi = 0; wi < where_clause.size(); ++wi) {
      const WhereTerm& term = where_clause[wi];
      const ast::Expr& top = strip_parens(*term.expr);
      const auto parts = as_binary_components(top);
      if (!parts) continue;
      const ast::Operator op = parts->op;
      if (op != ast::Operator::Equals && op != ast::Operator::Less &&
          op != ast::Operator::LessEquals && op != ast::Operator::Greater &&
          op != ast::Operator::GreaterEquals) {
        continue;
      }
      if (!TRY(branch_term_allowed(t, lhs, wi))) continue;
      // Constants only: the seek must not read another table.
      auto pb = TRY(
          price_branch(t, BitSet{}, {WhereTerm{term.expr, term.from_outer_join, false}}, false));
      if (!pb || pb->branch.refs.size() != 1) continue;
      found.push_back(IntersectionCandidate{wi, std::move(*pb)});
    }
    intersection_cache[t] = std::move(found);
    return &*intersection_cache[t];
  }

  // The intersection of one seek per AND-ed term of this table that compares
  // a column or the rowid with a constant, when it costs less than
  // `to_beat`. Never when one index could seek on two of the terms together.
  VResult<std::optional<ChosenUnion>> consider_intersection(std::size_t t, const BitSet&,
                                                            double rows_in, double to_beat) const {
    const JoinedTable& table = tables.joined_tables[t];
    const std::vector<IntersectionCandidate>& found = *TRY(intersection_candidates(t));
    if (found.size() < 2)
      return std::optional<ChosenUnion>{};  // An index whose leading columns two of the terms
                                            // constrain serves them
    // in one seek.
    if (auto it = indexes.find(table.internal_id); it != indexes.end()) {
      for (const auto& idx : it->second) {
        if (idx->index_method) continue;
        if (idx->where_clause &&
            !partial_index_predicate_terms(**idx->where_clause, table, where_clause)) {
          continue;
        }
        std::size_t count = 0;
        std::vector<std::size_t> positions;  // index positions constrained so far
        for (const auto& c : found) {
          const auto col = c.pb.first_column;
          if (!col) continue;
          std::optional<std::size_t> at;
          for (std::size_t k = 0; k < idx->columns.size(); ++k) {
            if (idx->columns[k].pos_in_table == *col) at = k;
          }
          if (!at) continue;
          const bool leads = *at == 0 || std::any_of(positions.begin(), positions.end(),
                                                     [&](std::size_t p) { return p < *at; });
          if (leads) ++count;
          positions.push_back(*at);
        }
        if (count >= 2) return std::optional<ChosenUnion>{};
      }
    }
    // One branch per index; rowid branches are all kept.
    std::vector<PricedBranch> priced;
    std::vector<std::size_t> terms;
    for (const auto& c : found) {
      const auto& idx = c.pb.branch.index;
      const bool dup = idx && std::any_of(priced.begin(), priced.end(), [&](const auto& p) {
                         return p.branch.index.get() == idx.get();
                       });
      if (dup) continue;
      terms.push_back(c.wi);
      priced.push_back(c.pb);
    }
    if (priced.size() < 2) return std::optional<ChosenUnion>{};
    ChosenUnion u =
        combine(std::move(priced), terms[0], true, rows_in, base_rows(tables.joined_tables[t]));
    u.additional_terms.assign(terms.begin() + 1, terms.end());
    if (to_beat > u.cost) return std::optional<ChosenUnion>{std::move(u)};
    return std::optional<ChosenUnion>{};
  }

  // Whether an operand is the rowid, or a column some index of its table
  // is keyed by: a seek on that table can serve the equality.
  bool other_side_seekable(const ast::Expr& operand) const {
    const ast::Expr& e = strip_parens(operand);
    if (e.is<ast::Expr::RowId>()) return true;
    const auto* col = e.get_if<ast::Expr::Column>();
    if (!col) return false;
    if (col->is_rowid_alias) return true;
    const JoinedTable* jt = tables.find_joined_table(col->table);
    if (!jt) return false;
    const auto& cols = jt->columns();
    if (col->column < cols.size() && cols[col->column].is_rowid_alias()) return true;
    auto it = indexes.find(col->table);
    if (it == indexes.end()) return false;
    for (const auto& idx : it->second) {
      for (const auto& ic : idx->columns) {
        if (!ic.expr && ic.pos_in_table == col->column) return true;
      }
    }
    return false;
  }

  // A hash join of table `t` after `prefix`: the table is read once into a
  // hash table keyed by its side of the equalities that tie it to the
  // prefix, and each prefix row looks its keys up there. Only when no seek
  // serves those equalities (neither an index on the column nor the rowid),
  // and never for a semi-, anti- or full join or USING columns.
  std::optional<HashJoinOp> consider_hash_join(const JoinPlan& prefix, std::size_t t,
                                               const ChosenBtreeCandidate& chosen,
                                               double rows_in) const {
    const JoinedTable& table = tables.joined_tables[t];
    const bool full = is_full_outer(table);
    // A full join keeps every row of the table, whatever the prefix could
    // seek in it: the hash table holds them all and reports those no
    // prefix row matched.
    if (!table.btree() || !table.btree()->has_rowid || table.indexed ||
        (!chosen.refs.empty() && !full))
      return std::nullopt;
    HashJoinType jt = HashJoinType::Inner;
    if (const auto& ji = table.join_info) {
      if (!ji->using_.empty()) return std::nullopt;
      if (ji->join_type == JoinType::LeftOuter) {
        jt = HashJoinType::LeftOuter;
      } else if (ji->join_type == JoinType::FullOuter) {
        jt = HashJoinType::FullOuter;
      } else if (ji->join_type != JoinType::Inner) {
        return std::nullopt;
      }
    }
    // The table just before it must be a stored table of its own that joins
    // plainly: another stored table, not the same one read twice.
    if (!prefix.last) return std::nullopt;
    // A full join's left side may also be a subquery: its columns are
    // registers, which its unmatched rows set to NULL.
    const JoinedTable& before = tables.joined_tables[prefix.last->step.table_idx];
    if (before.table.virtual_table()) return std::nullopt;
    if (!full && (!before.btree() || before.table.subquery())) return std::nullopt;
    if (before.btree() && before.btree()->root_page == table.btree()->root_page &&
        before.database_id == table.database_id && !full)
      return std::nullopt;
    if (const auto& bji = before.join_info) {
      if (bji->join_type != JoinType::Inner || !bji->using_.empty()) return std::nullopt;
    }
    const bool outer = is_outer_table(table);
    const auto& tc = constraints[t];
    HashJoinOp op;
    // A full join reports its unmatched rows after the prefix loops, with no
    // pass over set-aside probe rows: its build stays in memory.
    if (full) op.mem_budget = SIZE_MAX;
    op.build_table_idx = t;
    op.probe_table_idx = prefix.last ? prefix.last->step.table_idx : t;
    op.join_type = jt;
    bool binary_only = true;
    double self_selectivity = 1.0;
    for (const auto& c : tc.constraints) {
      if (c.lhs_mask.empty()) self_selectivity *= c.selectivity;
    }
    for (const auto& c : tc.constraints) {
      if (!c.op.is_native(ast::Operator::Equals) || !c.usable || c.expr) continue;
      if (c.lhs_mask.empty() || c.lhs_mask.get(t) || !c.lhs_mask.is_subset_of(prefix.mask))
        continue;
      const std::size_t wi = c.where_clause_pos.first;
      const WhereTerm& term = where_clause[wi];
      if (term.consumed || contains_subquery(*term.expr)) continue;
      if (outer && term.from_outer_join != table.internal_id) continue;
      // A seek would serve this equality: the nested loop stays.
      if (!full) {
        if (c.is_rowid || !c.table_col_pos) return std::nullopt;
        for (const auto& cand : tc.candidates) {
          if (!cand.index) continue;
          for (const auto& ic : cand.index->columns) {
            if (!ic.expr && ic.pos_in_table == *c.table_col_pos) return std::nullopt;
          }
        }
      }
      const auto parts = as_binary_components(strip_parens(*term.expr));
      if (!parts) continue;
      // The same for the other side when it is a column of one table.
      if (!full &&
          other_side_seekable(c.where_clause_pos.second == BinaryExprSide::Rhs ? *parts->rhs
                                                                               : *parts->lhs))
        return std::nullopt;
      bool custom = false;
      for (const ast::Expr* side : {parts->lhs, parts->rhs}) {
        const auto coll = get_expr_collation(*side, &tables);
        if (coll && coll->kind() == types::CollationSeq::Kind::Custom) custom = true;
        if (coll && coll->kind() != types::CollationSeq::Kind::Binary &&
            coll->kind() != types::CollationSeq::Kind::Unset)
          binary_only = false;
      }
      if (custom) return std::nullopt;
      const bool dup = std::any_of(op.join_keys.begin(), op.join_keys.end(),
                                   [&](const HashJoinKey& k) { return k.where_clause_idx == wi; });
      if (dup) continue;
      // The constraint names the side that constrains the table: the other one
      // reads it.
      op.join_keys.push_back(HashJoinKey{wi, c.where_clause_pos.second == BinaryExprSide::Rhs});
    }
    // Without an equality a full join pairs every prefix row with every
    // stored row.
    if (op.join_keys.empty() && !full) return std::nullopt;
    const double b = base_rows(table) * std::clamp(self_selectivity, 0.0, 1.0);
    // Each probe costs a little more than a stored row; a build past the
    // budget also writes and reads its rows once more.
    double spill = 0.0;
    if (b >= 671089.0) spill = 2.0 * (std::ceil(b / 50.0) + std::ceil(rows_in / 50.0));
    op.cost = saturated(b * 0.003 + rows_in * 0.004 + spill);
    op.use_bloom_filter = jt == HashJoinType::Inner && binary_only && b > 0.0 && rows_in / b >= 2.0;
    return op;
  }

  // The prefix joined with one more table, unless that costs `bound` or more.
  VResult<std::optional<JoinPlan>> extend(const JoinPlan* prefix, std::size_t t,
                                          double bound) const {
    const JoinedTable& table = tables.joined_tables[t];
    const BitSet lhs = prefix ? prefix->mask : BitSet{};
    const double rows_in = prefix ? prefix->rows : input_cardinality;
    if (const auto* vt = table.table.virtual_table()) return extend_virtual(prefix, t, bound, *vt);
    // Only the outermost table can deliver the wanted order to the whole nest.
    const std::optional<OrderTarget> none;
    const auto& table_target = prefix ? none : target;
    const double n = base_rows(table);
    const schema::TableStat* tstat = table_stat(table);
    auto chosen = table.table.subquery()
                      ? TRY(find_best_access_method_for_subquery(table, constraints[t], lhs, t,
                                                                 table_target, rows_in, n, params))
                      : TRY(choose_best_btree_candidate(table, constraints[t], lhs, t, table_target,
                                                        rows_in, n, params, tstat));
    const schema::IndexStat* istat =
        tstat && chosen.index ? tstat->index_stats(chosen.index->name) : nullptr;
    // A partial index holds only part of the table: chosen.rows.
    double per_seek =
        chosen.refs.empty()
            ? chosen.rows
            : estimate_rows_per_seek(chosen.index ? unique_width(table, *chosen.index) : 1,
                                     chosen.index ? chosen.index->unique : true,
                                     constraints[t].constraints, chosen.refs, chosen.rows, istat);
    double step_cost = chosen.cost.value;
    std::optional<ChosenInSeekCandidate> in_seek;
    // The terms a table before a full join could be sought by wait for
    // that join's level.
    const bool narrowable = !before_full(t);
    // A WITHOUT ROWID table is sought by its IN lists through its own tree
    // alone (the chooser skips its other indexes, which name no rowid).
    if (narrowable && !chosen.satisfies_order && table.btree() && !table.indexed) {
      // The rows the B-tree choice would still test against its IN lists.
      const auto consumed =
          consumed_where_terms_from_constraint_refs(constraints[t].constraints, chosen.refs);
      double values = 0.0;
      for (const auto& c : constraints[t].constraints) {
        if (c.op.kind != ConstraintOperator::Kind::In || c.op.not_) continue;
        if (std::find(consumed.begin(), consumed.end(), c.where_clause_pos.first) != consumed.end())
          continue;
        values += c.op.estimated_values;
      }
      const double to_beat = step_cost + rows_in * per_seek * values * params.cpu_cost_per_row;
      in_seek = TRY(choose_best_in_seek_candidate(table, constraints[t], lhs, where_clause, true,
                                                  rows_in, n, to_beat, params));
      if (in_seek) {
        step_cost = in_seek->cost.value;
        per_seek = in_seek->rows;
        chosen.residual = 1.0;
      }
    }
    std::optional<ChosenUnion> or_union;
    if (narrowable && !chosen.satisfies_order && table.btree() && table.btree()->has_rowid &&
        !table.indexed) {
      or_union = TRY(consider_union(t, lhs, rows_in, step_cost));
      if (or_union) step_cost = or_union->cost;
      if (auto both = TRY(consider_intersection(t, lhs, rows_in, step_cost))) {
        or_union = std::move(both);
        step_cost = or_union->cost;
      }
      if (or_union) {
        per_seek = or_union->rows;
        chosen.residual = 1.0;
        in_seek.reset();
      }
    }
    // A method index answers the table by itself, once per prefix row; its
    // estimate already counts the rows its pattern filters out.
    const IndexMethodCandidate* method = nullptr;
    if (const auto* cand = narrowable ? method_candidate(t, lhs) : nullptr) {
      const double method_cost = cand->estimate->first * (prefix ? rows_in : 1.0);
      if (step_cost > method_cost) {
        method = cand;
        step_cost = method_cost;
        per_seek = cand->estimate->second;
        chosen.residual = 1.0;
        in_seek.reset();
        or_union.reset();
      }
    }
    std::optional<HashJoinOp> hash;
    if (is_full_outer(table)) {
      // A full join runs only as a hash join, which is rebuilt for each
      // run of its loops, so a statement that writes may use it too.
      if (!prefix || table.table.subquery()) return std::optional<JoinPlan>{};
      hash = consider_hash_join(*prefix, t, chosen, rows_in);
      if (!hash) return std::optional<JoinPlan>{};
      step_cost = hash->cost;
      in_seek.reset();
      or_union.reset();
      method = nullptr;
    } else if (allow_hash_join && prefix && !in_seek && !or_union && !method &&
               !table.table.subquery()) {
      hash = consider_hash_join(*prefix, t, chosen, rows_in);
      if (hash && step_cost > hash->cost) {
        step_cost = hash->cost;
      } else {
        hash.reset();
      }
    }
    const double cost = saturated((prefix ? prefix->cost : 0.0) + step_cost);
    if (pruned(cost, bound)) return std::optional<JoinPlan>{};
    double rows = saturated(std::max(rows_in * per_seek * chosen.residual, 1.0));
    // A null-extended table never drops a row of its prefix.
    if (is_outer_table(table)) rows = std::max(rows, rows_in);
    JoinPlan out = prefix ? *prefix : JoinPlan{};
    if (!prefix) {
      out.ordered = chosen.satisfies_order;
      if (target) {
        for (const auto& c : target->columns) {
          if (c.table_idx != t) out.ordered = false;
        }
      }
    }
    // The rows no prefix row matched come after the whole nest.
    if (in_seek || or_union || method || is_full_outer(table)) out.ordered = false;
    out.push_step(JoinStep{t, std::move(chosen), std::move(in_seek), std::move(or_union),
                           std::nullopt, method, std::move(hash)});
    out.mask.set(t);
    out.rows = rows;
    out.cost = cost;
    return std::optional<JoinPlan>{std::move(out)};
  }

  // A virtual table read after the prefix: what its best index answers,
  // priced as a full scan of the default size.
  VResult<std::optional<JoinPlan>> extend_virtual(const JoinPlan* prefix, std::size_t t,
                                                  double bound,
                                                  const schema::VirtualTable& vt) const {
    const JoinedTable& table = tables.joined_tables[t];
    const BitSet lhs = prefix ? prefix->mask : BitSet{};
    const double rows_in = prefix ? prefix->rows : input_cardinality;
    auto chosen = TRY(choose_vtab_access(vt, constraints[t].constraints, t, lhs));
    if (!chosen || is_full_outer(table)) return std::optional<JoinPlan>{};
    const double n = params.default_table_rows;
    const double step_cost =
        estimate_cost_for_scan_or_seek(std::nullopt, {}, {}, false, rows_in, n, params).value;
    const double cost = saturated((prefix ? prefix->cost : 0.0) + step_cost);
    if (pruned(cost, bound)) return std::optional<JoinPlan>{};
    double rows = saturated(std::max(rows_in * n, 1.0));
    if (is_outer_table(table)) rows = std::max(rows, rows_in);
    JoinPlan out = prefix ? *prefix : JoinPlan{};
    if (!prefix) out.ordered = false;
    if (target) out.ordered = false;
    JoinStep step;
    step.table_idx = t;
    step.vtab = std::move(*chosen);
    out.push_step(std::move(step));
    out.mask.set(t);
    out.rows = rows;
    out.cost = cost;
    return std::optional<JoinPlan>{std::move(out)};
  }

  // The tables that must stand before each table: a table joined by anything
  // but a plain inner join, or by CROSS JOIN, keeps every table written before it.
  // A table written after a full join stands after it too: the rows that
  // join reports late, with the tables before it NULL, must still reach it.
  std::vector<BitSet> predecessors() const {
    const std::size_t n = tables.joined_tables.size();
    std::vector<BitSet> pred(n);
    for (std::size_t t = 0; t < n; ++t) {
      const auto& ji = tables.joined_tables[t].join_info;
      if (!ji || (ji->join_type == JoinType::Inner && !ji->no_reorder)) continue;
      for (std::size_t p = 0; p < t; ++p) pred[t].set(p);
    }
    for (std::size_t f = 0; f < n; ++f) {
      if (!is_full_outer(tables.joined_tables[f])) continue;
      for (std::size_t t = f + 1; t < n; ++t) {
        for (std::size_t p = 0; p <= f; ++p) pred[t].set(p);
      }
    }
    return pred;
  }

  VResult<JoinPlan> natural_order() const {
    std::optional<JoinPlan> plan;
    for (std::size_t t = 0; t < tables.joined_tables.size(); ++t) {
      plan = TRY(extend(plan ? &*plan : nullptr, t, std::numeric_limits<double>::max()));
      if (!plan) return ombry::err(VarloError::parse("No valid query plan found"));
    }
    return std::move(*plan);
  }

  VResult<JoinPlan> dynamic_programming() const {
    const std::size_t n = tables.joined_tables.size();
    JoinPlan best = TRY(natural_order());
    if (n == 1) return best;
    const auto pred = predecessors();
    // Up to 12 tables: every predecessor set fits one word.
    std::vector<std::uint64_t> pred_words(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
      pred[t].all_members([&](std::size_t m) {
        pred_words[t] |= std::uint64_t{1} << m;
        return true;
      });
    }
    const double bound = best.cost;
    // memo[subset] holds, by the table joined last, the cheapest plan found.
    std::map<std::uint64_t, std::map<std::size_t, JoinPlan>> memo;
    for (std::size_t t = 0; t < n; ++t) {
      if (!pred[t].empty()) continue;
      auto p = TRY(extend(nullptr, t, bound));
      if (p) memo[std::uint64_t{1} << t].emplace(t, std::move(*p));
    }
    for (std::size_t k = 2; k <= n; ++k) {
      // Every subset of k tables in increasing numeric order.
      std::uint64_t x = (std::uint64_t{1} << k) - 1;
      const std::uint64_t limit = std::uint64_t{1} << n;
      while (x < limit) {
        for (std::size_t t = 0; t < n; ++t) {
          if (!(x & (std::uint64_t{1} << t))) continue;
          const std::uint64_t rest = x & ~(std::uint64_t{1} << t);
          if (pred_words[t] & ~rest) continue;
          auto it = memo.find(rest);
          if (it == memo.end()) continue;
          for (const auto& [last, prefix] : it->second) {
            (void)last;
            auto r = TRY(extend(&prefix, t, bound));
            if (!r) continue;
            auto& slot = memo[x];
            auto found = slot.find(t);
            if (found != slot.end() && found->second.cost <= r->cost) continue;
            slot.insert_or_assign(t, std::move(*r));
          }
        }
        const std::uint64_t c = x & (~x + 1);
        const std::uint64_t r = x + c;
        x = r | (((r ^ x) >> 2) / c);
      }
    }
    if (auto it = memo.find(limit_mask(n)); it != memo.end()) {
      for (auto& [last, plan] : it->second) {
        (void)last;
        if (plan.cost < best.cost) best = std::move(plan);
      }
    }
    return best;
  }

  static std::uint64_t limit_mask(std::size_t n) {
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  }

  // Beyond DP_TABLE_LIMIT tables: the cheapest next table among those whose required
  // predecessors are placed, preferring tables a WHERE term connects to the prefix.
  VResult<JoinPlan> greedy() const {
    const std::size_t n = tables.joined_tables.size();
    const auto pred = predecessors();
    std::optional<JoinPlan> plan;
    std::vector<bool> placed(n, false);
    for (std::size_t step = 0; step < n; ++step) {
      std::optional<JoinPlan> best;
      std::vector<std::size_t> ready, connected;
      const BitSet placed_mask = plan ? plan->mask : BitSet{};
      for (std::size_t t = 0; t < n; ++t) {
        if (placed[t] || !pred[t].is_subset_of(placed_mask)) continue;
        ready.push_back(t);
        if (plan) {
          for (const auto& c : constraints[t].constraints) {
            if (c.lhs_mask.intersects(plan->mask)) {
              connected.push_back(t);
              break;
            }
          }
        }
      }
      const auto& candidates = connected.empty() ? ready : connected;
      for (std::size_t t : candidates) {
        auto r = TRY(extend(plan ? &*plan : nullptr, t, std::numeric_limits<double>::max()));
        if (r && (!best || r->cost < best->cost)) best = std::move(r);
      }
      if (!best) return ombry::err(VarloError::parse("Greedy join ordering: no valid next table"));
      placed[best->last->step.table_idx] = true;
      plan = std::move(best);
    }
    return std::move(*plan);
  }
};

VResult<JoinPlan> search_join_order(
    const TableReferences& tables, const std::vector<TableConstraints>& constraints,
    const std::vector<WhereTerm>& where_clause, const std::optional<OrderTarget>& target,
    double input_cardinality, const CostModelParams& params, const AvailableIndexes& indexes,
    const schema::AnalyzeStats* stats, const std::vector<IndexMethodCandidate>& method_candidates,
    bool allow_hash_join) {
  JoinSearch s{tables,  constraints, where_clause,      target,         input_cardinality, params,
               indexes, stats,       method_candidates, allow_hash_join};
  auto plan = tables.joined_tables.size() <= DP_TABLE_LIMIT ? s.dynamic_programming() : s.greedy();
  if (plan.ok() || plan.error().kind() != VarloError::Kind::ParseError) return plan;
  // A full join's table gets no plan where it cannot be hashed: in FROM
  // after the others, a stored table with a rowid, joined by ON alone.
  for (const auto& t : tables.joined_tables) {
    if (is_full_outer(t))
      return ombry::err(
          VarloError::parse("FULL OUTER JOIN requires an equality condition in "
                            "the ON clause"));
  }
  return plan;
}

}  // namespace

std::optional<double> analyzed_table_rows(const JoinedTable& table,
                                          const schema::AnalyzeStats* stats) {
  if (!stats || table.database_id != 0 || !table.btree()) return std::nullopt;
  const schema::TableStat* t = stats->table_stats(table.table.name());
  if (!t) return std::nullopt;
  if (t->row_count) return static_cast<double>(*t->row_count);
  for (const auto& [name, idx] : t->indexes) {
    if (idx.total_rows) return static_cast<double>(*idx.total_rows);
  }
  return std::nullopt;
}

std::shared_ptr<const Index> ephemeral_index_build(const JoinedTable& table,
                                                   std::span<const RangeConstraintRef> refs) {
  auto idx = std::make_shared<Index>();
  idx->name = "ephemeral_" + table.table.name() + "_" + std::to_string(table.internal_id.value);
  idx->table_name = table.table.name();
  idx->ephemeral = true;
  idx->has_rowid = table.btree() && table.btree()->has_rowid;
  const auto& cols = table.columns();
  std::vector<std::pair<std::size_t, schema::IndexColumn>> keyed;
  for (std::size_t pos = 0; pos < cols.size(); ++pos) {
    if (!table.col_used_mask.get(pos)) continue;
    schema::IndexColumn ic;
    ic.name = cols[pos].name.value_or("");
    ic.pos_in_table = pos;
    ic.collation = cols[pos].collation();
    std::size_t key = refs.size();
    for (std::size_t r = 0; r < refs.size(); ++r) {
      if (refs[r].table_col_pos == pos) {
        key = r;
        break;
      }
    }
    keyed.emplace_back(key, std::move(ic));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, ic] : keyed) idx->columns.push_back(std::move(ic));
  return idx;
}

bool term_rejects_null_row(const ast::Expr& term, ast::TableInternalId table_id) {
  return rejects_null_row(term, table_id);
}

bool index_is_covering(const JoinedTable& table, const Index& index) {
  const auto alias = rowid_alias_of(table);
  return table.col_used_mask.all_members([&](std::size_t col) {
    if (alias && col == *alias && index.has_rowid) return true;
    for (const auto& ic : index.columns) {
      if (!ic.expr && ic.pos_in_table == col) return true;
    }
    return false;
  });
}

bool is_own_key_order(const JoinedTable& table, const Index& index) {
  const schema::BTreeTable* bt = table.btree();
  return bt && !bt->has_rowid && !index.ephemeral && !index.has_rowid &&
         index.root_page == bt->root_page;
}

VResult<ChosenBtreeCandidate> choose_best_btree_candidate(
    const JoinedTable& table, const TableConstraints& tc, const BitSet& lhs_mask,
    std::size_t table_idx, const std::optional<OrderTarget>& target, double input_rows,
    double base_rows, const CostModelParams& params, const schema::TableStat* stats) {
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
      info = IndexCostInfo{unique_width(table, *cand.index),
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
    const schema::IndexStat* istat =
        stats && cand.index ? stats->index_stats(cand.index->name) : nullptr;
    // A partial index holds only the rows its condition keeps.
    const bool partial = cand.index && cand.index->where_clause;
    const double rows = partial ? std::max(cand.partial_selectivity * n, 1.0) : n;
    const Cost cost = estimate_cost_for_scan_or_seek(info, tc.constraints, usable, ordered, l, rows,
                                                     params, istat);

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
      // The partial index's own condition is already in its row count.
      if (partial && std::find(cand.partial_terms.begin(), cand.partial_terms.end(),
                               c.where_clause_pos.first) != cand.partial_terms.end()) {
        continue;
      }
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
      best.rows = rows;
      best.satisfies_order = ordered;
      best.residual = residual;
      best.partial_terms = cand.partial_terms;
    }
  }
  return best;
}

VResult<std::optional<ChosenInSeekCandidate>> choose_best_in_seek_candidate(
    const JoinedTable& table, const TableConstraints& tc, const BitSet& lhs_mask,
    const std::vector<WhereTerm>& where_clause, bool test_covering, double input_rows,
    double base_rows, double to_beat, const CostModelParams& params) {
  const auto* bt = table.btree();
  if (!bt) {
    return ombry::err(
        VarloError::internal("consider_in_seek_access_method called on non-BTree table"));
  }
  const double n = base_rows;
  const double l = input_rows;
  const double depth = tree_depth(n, params);
  const double rn = std::max(std::sqrt(params.indexed_eq_selectivity * n), 1.0);
  const std::size_t width = table.columns().size() + (rowid_alias_of(table) ? 0 : 1);
  const auto& cols = table.columns();
  std::optional<ChosenInSeekCandidate> best;
  double bar = to_beat;
  for (const auto& cand : tc.candidates) {
    bool unique = true;
    bool covering = false;
    double per_page = params.rows_per_page;
    if (cand.index) {
      if (cand.index->columns.empty()) continue;
      if (!bt->has_rowid && !is_own_key_order(table, *cand.index)) continue;
      unique = cand.index->unique && unique_width(table, *cand.index) == 1;
      covering = test_covering ? index_is_covering(table, *cand.index) : true;
      per_page = index_rows_per_page(width, cand.index->columns.size(), params);
    }
    for (const auto& c : tc.constraints) {
      if (c.op.kind != ConstraintOperator::Kind::In || c.op.not_) continue;
      if (!subset_of(c.lhs_mask, lhs_mask)) continue;
      const WhereTerm& term = where_clause[c.where_clause_pos.first];
      const auto* in = term.expr->get_if<ast::Expr::InList>();
      if (!in || in->rhs.empty()) continue;
      // The list is read once per run, so its values may not change between rows.
      bool constant = true;
      for (const auto& v : in->rhs) constant = constant && expr_is_constant(*v);
      if (!constant) continue;
      Affinity affinity(Affinity::Kind::Blob);
      if (!cand.index) {
        if (!c.is_rowid) continue;
        affinity = Affinity(Affinity::Kind::Integer);
      } else {
        if (c.is_rowid || !c.table_col_pos) continue;
        const auto& ic = cand.index->columns[0];
        if (ic.expr || ic.pos_in_table != *c.table_col_pos || *c.table_col_pos >= cols.size())
          continue;
        const auto norm = [](std::optional<types::CollationSeq> x) {
          if (!x || x->kind() == types::CollationSeq::Kind::Unset)
            return types::CollationSeq::binary();
          return *x;
        };
        if (!(norm(cols[*c.table_col_pos].collation()) == norm(ic.collation))) continue;
        affinity = cols[*c.table_col_pos].affinity_with_strict(bt->is_strict);
      }
      const double v = c.op.estimated_values;
      const double r = unique ? 1.0 : rn;
      const double seeks = v * l;
      const double leaf0 = std::max(r / per_page, 1.0);
      double descent = 0.0;
      double leaf = 0.0;
      if (std::abs(r - n) >= 1.0) {
        descent = depth * seeks;
        leaf = r <= 1.0 ? 0.0
                        : leaf0 + (seeks > 1.0 ? (seeks - 1.0) * leaf0 * params.rescan_page_factor
                                               : 0.0);
      } else if (seeks <= 1.0) {
        descent = depth;
        leaf = leaf0;
      } else {
        descent = depth + (seeks - 1.0) * depth * params.rescan_page_factor;
        leaf = leaf0 + (seeks - 1.0) * leaf0 * params.rescan_page_factor;
      }
      const double lookup = (covering || !cand.index) ? 0.0
                                                      : (r / std::max(n, 1.0)) * seeks *
                                                            std::max(n / params.rows_per_page, 1.0);
      const double cost = std::max(seeks * params.seek_cost + r * seeks * params.cpu_cost_per_row +
                                       leaf + descent + lookup - params.index_access_bonus,
                                   0.001);
      if (cost < bar) {
        bar = cost;
        best = ChosenInSeekCandidate{cand.index, c.where_clause_pos.first,
                                     Cost{cost}, std::max(c.selectivity * n, 1.0),
                                     affinity,   cand.partial_terms};
      }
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
    bool simple_count, const std::optional<ast::Box<ast::Expr>>& limit,
    const std::vector<IndexMethodCandidate>& method_candidates, bool allow_hash_join) {
  (void)limit;
  const std::size_t count = tables.joined_tables.size();
  if (count == 0) return std::optional<AccessPlanResult>{};
  if (count > MAX_JOINED_TABLES) {
    return ombry::err(VarloError::parse("Only up to " + std::to_string(MAX_JOINED_TABLES) +
                                        " tables can be joined"));
  }
  const auto& params = DEFAULT_PARAMS;
  // A full join's unmatched rows are reported after its loops: with
  // another outer join beside it they would need a second such pass. Its
  // left side is one table: the terms of an inner join before it could not
  // be told from the WHERE terms that judge the full join's rows.
  std::size_t outer_joins = 0;
  bool full_join = false;
  for (std::size_t i = 0; i < count; ++i) {
    const JoinedTable& t = tables.joined_tables[i];
    if (is_outer_table(t)) ++outer_joins;
    if (is_full_outer(t) && i != 1) outer_joins = 2;
    full_join = full_join || is_full_outer(t);
  }
  if (full_join && outer_joins > 1)
    return ombry::err(VarloError::parse("FULL OUTER JOIN chaining is not yet supported"));
  auto target = compute_order_target(order_by, group_by, min_max, tables);
  simplify_left_joins(tables, where_clause);
  auto constraints =
      TRY(constraints_from_where_clause(where_clause, tables, indexes, &schema.analyze_stats));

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
        if (schema::eq_ignore_ascii_case(idx->name, t.indexed->name.value) && !idx->index_method) {
          chosen = idx;
          break;
        }
      }
    }
    if (!chosen) return ombry::err(VarloError::parse("no such index: " + t.indexed->name.value));
    if (chosen->where_clause &&
        !partial_index_predicate_terms(**chosen->where_clause, t, where_clause)) {
      if (simple_count) {
        std::erase_if(cands, [](const ConstraintUseCandidate& c) { return c.index != nullptr; });
        continue;
      }
      return ombry::err(VarloError::parse("no query solution"));
    }
    std::erase_if(cands,
                  [&](const ConstraintUseCandidate& c) { return c.index.get() != chosen.get(); });
    if (cands.empty()) cands.push_back({{}, chosen, {}, 1.0});
  }

  // The join order: every order the precedence allows is priced (up to 12
  // tables), else tables are added greedily, cheapest first.
  const auto plan =
      TRY(search_join_order(tables, constraints, where_clause, target, input_cardinality, params,
                            indexes, &schema.analyze_stats, method_candidates, allow_hash_join));

  // A seek on a custom-type column finds the rows whose stored form equals
  // the encoded key; the term is still tested on the value read, so an
  // encoding that maps two values to one stored form adds no row.
  std::vector<std::size_t> retested;
  for (std::size_t p = 0; p < count; ++p) {
    for (const auto& c : constraints[p].constraints) {
      if (!c.table_col_pos || !column_keeps_stored_form(tables.joined_tables[p], *c.table_col_pos))
        continue;
      const std::size_t term = c.where_clause_pos.first;
      if (!where_clause[term].consumed) retested.push_back(term);
    }
  }

  AccessPlanResult result;
  bool all_ordered = plan.ordered;
  BitSet lhs_before;
  std::size_t step_pos = 0;
  for (const JoinStep* step_ptr : plan.steps()) {
    const JoinStep& step = *step_ptr;
    const std::size_t p = step.table_idx;
    JoinedTable& t = tables.joined_tables[p];
    const auto& tc = constraints[p];
    const auto& chosen = step.chosen;
    const bool outer = is_outer_table(t);
    if (step.method) {
      if (step.method->where_term) where_clause[*step.method->where_term].consumed = true;
      t.op = Operation{step.method->to_query()};
      result.methods.emplace_back(p, step.method);
      result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
      lhs_before.set(p);
      ++step_pos;
      continue;
    }
    if (step.hash) {
      // The equalities stay as conditions: the hash lookup only narrows
      // the rows they are tested on.
      t.op = Operation{*step.hash};
      result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
      lhs_before.set(p);
      ++step_pos;
      continue;
    }
    if (step.in_seek) {
      const std::size_t term = step.in_seek->where_term_idx;
      auto* in = where_clause[term].expr->get_if<ast::Expr::InList>();
      if (!in) {
        return ombry::err(VarloError::internal(
            "InSeek where term is not an InList or SubqueryResult expression"));
      }
      // The seek consumes the term, so its list moves to the seek's source
      // rather than being held twice; a term tested again on each row
      // keeps its own.
      InSeekSource source{InSeekSource::LiteralList{{}, step.in_seek->affinity}};
      auto& values = std::get<InSeekSource::LiteralList>(source.v).values;
      if (std::find(retested.begin(), retested.end(), term) == retested.end()) {
        values = std::move(in->rhs);
      } else {
        values = in->rhs;
      }
      t.op = Operation{Search{Search::InSeek{step.in_seek->index, std::move(source)}}};
      where_clause[step.in_seek->where_term_idx].consumed = true;
      for (std::size_t term : step.in_seek->partial_terms) where_clause[term].consumed = true;
      result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
      lhs_before.set(p);
      ++step_pos;
      continue;
    }
    if (step.or_union) {
      MultiIndexScanOp op;
      op.where_term_idx = step.or_union->where_term_idx;
      if (step.or_union->intersection) op.set_op = MultiIndexScanOp::SetOp::Intersection;
      op.additional_terms = step.or_union->additional_terms;
      for (const auto& br : step.or_union->branches) {
        if (br.in_seek) {
          const auto* in = br.terms[br.in_seek->where_term_idx].expr->get_if<ast::Expr::InList>();
          if (!in) return ombry::err(VarloError::internal("an IN branch needs its IN list"));
          op.branches.push_back(MultiIndexBranch{
              br.index, SeekDef{},
              InSeekSource{InSeekSource::LiteralList{in->rhs, br.in_seek->affinity}}});
          continue;
        }
        auto def = TRY(build_seek_def_from_constraints(
            br.constraints, br.refs, IterationDirection::Forwards, br.terms, tables));
        op.branches.push_back(MultiIndexBranch{br.index, std::move(def), std::nullopt});
      }
      t.op = Operation{std::move(op)};
      result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
      lhs_before.set(p);
      ++step_pos;
      continue;
    }
    if (step.vtab) {
      t.op = TRY(build_vtab_scan_op(where_clause, tc.constraints, *step.vtab, tables));
      result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
      lhs_before.set(p);
      ++step_pos;
      continue;
    }
    if (t.table.subquery()) {
      // A FROM subquery runs as a coroutine, re-run for each prefix row,
      // unless its rows are materialized into an index it is sought in.
      if (chosen.index && !chosen.refs.empty()) {
        auto def = TRY(build_seek_def_from_constraints(tc.constraints, chosen.refs, chosen.iter_dir,
                                                       where_clause, tables));
        t.op = Operation{Search{Search::Seek{chosen.index, std::move(def)}}};
        for (std::size_t term :
             consumed_where_terms_from_constraint_refs(tc.constraints, chosen.refs)) {
          if (outer && !where_clause[term].from_outer_join) continue;
          where_clause[term].consumed = true;
        }
      } else {
        t.op = Operation{Scan{Scan::Subquery{IterationDirection::Forwards}}};
      }
      result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
      lhs_before.set(p);
      ++step_pos;
      continue;
    }
    std::vector<RangeConstraintRef> auto_refs;
    std::shared_ptr<const Index> auto_index;
    if (chosen.refs.empty() && !chosen.index && step_pos > 0) {
      auto_refs = automatic_index_refs(t, tc, lhs_before, p);
      if (!auto_refs.empty()) auto_index = ephemeral_index_build(t, auto_refs);
    }
    if (auto_index) {
      auto def = TRY(build_seek_def_from_constraints(tc.constraints, auto_refs, chosen.iter_dir,
                                                     where_clause, tables));
      t.op = Operation{Search{Search::Seek{auto_index, std::move(def)}}};
      for (std::size_t term :
           consumed_where_terms_from_constraint_refs(tc.constraints, auto_refs)) {
        if (outer && !where_clause[term].from_outer_join) continue;
        where_clause[term].consumed = true;
      }
    } else if (chosen.refs.empty()) {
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
    // Every row a partial index holds satisfies the terms that imply its
    // condition; an automatic index replaced the chosen access, if it did.
    if (!auto_index) {
      for (std::size_t term : chosen.partial_terms) where_clause[term].consumed = true;
    }
    result.join_order.push_back(JoinOrderMember{t.internal_id, p, outer});
    lhs_before.set(p);
    ++step_pos;
  }
  for (std::size_t term : retested) where_clause[term].consumed = false;
  const double rows_in = plan.rows;
  result.estimated_output_rows = rows_in;
  if (target && all_ordered) {
    // The rows are wanted in the loops' order: a hash join that spilled
    // would answer some probe rows late, so these keep their build in
    // memory.
    for (const JoinStep* step : plan.steps()) {
      if (!step->hash) continue;
      if (auto* op = std::get_if<HashJoinOp>(&tables.joined_tables[step->table_idx].op.v))
        op->mem_budget = SIZE_MAX;
    }
    if (target->elimination == SortElimination::OrderBy) order_by.clear();
    if (group_by && (target->elimination == SortElimination::GroupBy ||
                     target->elimination == SortElimination::GroupByAndOrderBy)) {
      group_by->sort_elided = true;
    }
    result.min_max_ordered = target->elimination == SortElimination::MinMax;
  }
  if (!min_max) result.min_max_ordered = false;
  return std::optional<AccessPlanResult>{std::move(result)};
}

}  // namespace qorda_core::translate::optimizer
