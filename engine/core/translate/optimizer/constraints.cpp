#include "engine/core/translate/optimizer/constraints.h"

#include <algorithm>
#include <cmath>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/key_order.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/optimizer/cost.h"
#include "engine/core/translate/optimizer/partial.h"
#include "engine/core/translate/optimizer/selectivity.h"

namespace qorda_core::translate::optimizer {

namespace {

using AK = Affinity::Kind;

const ast::Expr& unwrap_parens(const ast::Expr& e) {
  const ast::Expr* cur = &e;
  while (auto* p = cur->get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = &*p->exprs[0];
  }
  return *cur;
}

bool is_comparison(ast::Operator op) {
  switch (op) {
    case ast::Operator::Equals:
    case ast::Operator::NotEquals:
    case ast::Operator::Greater:
    case ast::Operator::GreaterEquals:
    case ast::Operator::Less:
    case ast::Operator::LessEquals:
    case ast::Operator::Is:
    case ast::Operator::IsNot:
      return true;
    default:
      return false;
  }
}

bool is_row_value(const ast::Expr& e) {
  auto* p = e.get_if<ast::Expr::Parenthesized>();
  return p && p->exprs.size() > 1;
}

VResult<ast::Operator> flip(ast::Operator op) {
  switch (op) {
    case ast::Operator::Greater:
      return ast::Operator::Less;
    case ast::Operator::Less:
      return ast::Operator::Greater;
    case ast::Operator::GreaterEquals:
      return ast::Operator::LessEquals;
    case ast::Operator::LessEquals:
      return ast::Operator::GreaterEquals;
    case ast::Operator::Equals:
    case ast::Operator::NotEquals:
    case ast::Operator::Is:
    case ast::Operator::IsNot:
      return op;
    default:
      return ombry::err(
          VarloError::internal("unexpected operator: " + std::to_string(static_cast<int>(op))));
  }
}

bool is_numeric_class(Affinity a) {
  return a.kind() == AK::Numeric || a.kind() == AK::Integer || a.kind() == AK::Real;
}

// The affinity an expression carries into a comparison, if any.
std::optional<Affinity> expr_affinity(const ast::Expr& e, const TableReferences& tables) {
  const ast::Expr& x = unwrap_parens(e);
  if (auto* c = x.get_if<ast::Expr::Column>()) {
    const Table* t = tables.find_table(c->table);
    if (!t) return std::nullopt;
    return column_comparison_affinity(*t, c->column);
  }
  if (x.get_if<ast::Expr::RowId>()) return Affinity(AK::Integer);
  if (auto* c = x.get_if<ast::Expr::Cast>()) {
    return Affinity::affinity(c->type_name ? c->type_name->name : std::string());
  }
  if (auto* c = x.get_if<ast::Expr::Collate>()) return expr_affinity(*c->expr, tables);
  return std::nullopt;
}

Affinity comparison_affinity(const ast::Expr& l, const ast::Expr& r,
                             const TableReferences& tables) {
  auto a = expr_affinity(l, tables);
  auto b = expr_affinity(r, tables);
  if (a && b)
    return (is_numeric_class(*a) || is_numeric_class(*b)) ? Affinity(AK::Numeric)
                                                          : Affinity(AK::Blob);
  if (a) return *a;
  if (b) return *b;
  return Affinity(AK::Blob);
}

std::optional<std::size_t> rowid_alias_column(const JoinedTable& t) {
  const auto& cols = t.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].is_rowid_alias()) return i;
  }
  return std::nullopt;
}

// The equality selectivity of a bare column (or rowid) of another table of
// the block, as if that table were the one constrained; none for anything
// else. A join equality matches no more rows than its more selective side
// allows (each value of a key meets at most one row there), so the term
// keeps the smaller of the two estimates whichever table it seeks into.
std::optional<double> join_partner_eq_selectivity(const ast::Expr& other, ast::TableInternalId self,
                                                  const TableReferences& tables,
                                                  const AvailableIndexes& indexes,
                                                  const schema::AnalyzeStats* stats,
                                                  const CostModelParams& p) {
  const ast::Expr& x = unwrap_parens(other);
  ast::TableInternalId id;
  std::optional<std::size_t> col;
  bool is_rowid = false;
  if (auto* c = x.get_if<ast::Expr::Column>()) {
    id = c->table;
    col = c->column;
  } else if (auto* r = x.get_if<ast::Expr::RowId>()) {
    id = r->table;
    is_rowid = true;
  } else {
    return std::nullopt;
  }
  if (id == self) return std::nullopt;
  for (const auto& t : tables.joined_tables) {
    if (t.internal_id != id) continue;
    const auto& cols = t.columns();
    const schema::Column* column = (col && *col < cols.size()) ? &cols[*col] : nullptr;
    const auto it = indexes.find(id);
    const schema::TableStat* tstat = table_stats_of(t, stats);
    const Index* sidx = (col && it != indexes.end())
                            ? selectivity_index_for_column(&it->second, *col, tstat)
                            : nullptr;
    return estimate_constraint_selectivity(
        column, ConstraintOperator::native(ast::Operator::Equals), sidx, is_rowid, tstat, p);
  }
  return std::nullopt;
}

bool collations_match(std::optional<types::CollationSeq> a, std::optional<types::CollationSeq> b) {
  auto norm = [](std::optional<types::CollationSeq> c) {
    if (!c || c->kind() == types::CollationSeq::Kind::Unset) return types::CollationSeq::binary();
    return *c;
  };
  return norm(a) == norm(b);
}

// The collation a constraining operand brings: an explicit COLLATE, else
// that of the first column it reads.
std::optional<types::CollationSeq> operand_collation(const ast::Expr& e,
                                                     const TableReferences& tables) {
  const ast::Expr& x = unwrap_parens(e);
  if (auto* c = x.get_if<ast::Expr::Collate>()) {
    auto r = schema::collation_from_name(c->collation.value);
    if (r.ok()) return *r;
    return types::CollationSeq::binary();
  }
  if (auto* c = x.get_if<ast::Expr::Column>()) {
    const Table* t = tables.find_table(c->table);
    if (t && c->column < t->columns().size()) return t->columns()[c->column].collation();
  }
  return std::nullopt;
}

bool affinity_accepts(Affinity column, std::optional<Affinity> constraint) {
  if (!constraint || constraint->kind() == AK::Blob) return true;
  if (constraint->kind() == AK::Text) return column.kind() == AK::Text;
  return column.kind() != AK::Blob && column.kind() != AK::Text;
}

}  // namespace

std::optional<BinaryComponents> as_binary_components(const ast::Expr& expr) {
  const ast::Expr& x = unwrap_parens(expr);
  if (auto* b = x.get_if<ast::Expr::Binary>()) {
    if (!is_comparison(b->op)) return std::nullopt;
    if (is_row_value(*b->lhs) || is_row_value(*b->rhs)) return std::nullopt;
    return BinaryComponents{&*b->lhs, b->op, &*b->rhs};
  }
  return std::nullopt;
}

VResult<BitSet> table_mask_of_expr(const ast::Expr& expr, const TableReferences& tables) {
  BitSet mask;
  auto mark = [&](ast::TableInternalId id) {
    for (std::size_t i = 0; i < tables.joined_tables.size(); ++i) {
      if (tables.joined_tables[i].internal_id == id) {
        mask.set(i);
        return;
      }
    }
  };
  std::vector<const ast::Expr*> stack{&expr};
  while (!stack.empty()) {
    const ast::Expr* e = stack.back();
    stack.pop_back();
    if (auto* c = e->get_if<ast::Expr::Column>()) {
      mark(c->table);
      continue;
    }
    if (auto* r = e->get_if<ast::Expr::RowId>()) {
      mark(r->table);
      continue;
    }
    if (auto* sq = e->get_if<ast::Expr::SubqueryResult>()) {
      // A correlated subquery can be decided only once every table it reads
      // has its row.
      if (auto it = tables.subquery_reads.find(sq->subquery_id);
          it != tables.subquery_reads.end()) {
        for (const auto& id : it->second) mark(id);
      }
      if (sq->lhs) stack.push_back(&**sq->lhs);
      continue;
    }
    if (e->get_if<ast::Expr::Subquery>() || e->get_if<ast::Expr::Exists>() ||
        e->get_if<ast::Expr::InSelect>()) {
      return ombry::err(VarloError::internal("a subquery was left unplanned"));
    }
    if (auto* b = e->get_if<ast::Expr::Binary>()) {
      stack.push_back(&*b->lhs);
      stack.push_back(&*b->rhs);
    } else if (auto* u = e->get_if<ast::Expr::Unary>()) {
      stack.push_back(&*u->expr);
    } else if (auto* p = e->get_if<ast::Expr::Parenthesized>()) {
      for (const auto& x : p->exprs) stack.push_back(&*x);
    } else if (auto* f = e->get_if<ast::Expr::FunctionCall>()) {
      for (const auto& x : f->args) stack.push_back(&*x);
    } else if (auto* c = e->get_if<ast::Expr::Cast>()) {
      stack.push_back(&*c->expr);
    } else if (auto* fa = e->get_if<ast::Expr::FieldAccess>()) {
      stack.push_back(&*fa->base);
    } else if (auto* c = e->get_if<ast::Expr::Collate>()) {
      stack.push_back(&*c->expr);
    } else if (auto* b2 = e->get_if<ast::Expr::Between>()) {
      stack.push_back(&*b2->lhs);
      stack.push_back(&*b2->start);
      stack.push_back(&*b2->end);
    } else if (auto* l = e->get_if<ast::Expr::InList>()) {
      stack.push_back(&*l->lhs);
      for (const auto& x : l->rhs) stack.push_back(&*x);
    } else if (auto* n = e->get_if<ast::Expr::IsNull>()) {
      stack.push_back(&*n->expr);
    } else if (auto* n2 = e->get_if<ast::Expr::NotNull>()) {
      stack.push_back(&*n2->expr);
    } else if (auto* lk = e->get_if<ast::Expr::Like>()) {
      stack.push_back(&*lk->lhs);
      stack.push_back(&*lk->rhs);
      if (lk->escape) stack.push_back(&**lk->escape);
    } else if (auto* cs = e->get_if<ast::Expr::Case>()) {
      if (cs->base) stack.push_back(&**cs->base);
      for (const auto& [w, t] : cs->when_then_pairs) {
        stack.push_back(&*w);
        stack.push_back(&*t);
      }
      if (cs->else_expr) stack.push_back(&**cs->else_expr);
    }
  }
  return mask;
}

namespace {

bool contains_collate(const ast::Expr& e) {
  bool found = false;
  (void)walk_expr(e, [&](const ast::Expr& n) -> VResult<WalkControl> {
    if (n.is<ast::Expr::Collate>()) found = true;
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

// An expression constraint may key a seek only where the comparison means
// what the index order means: the expression carries no collation or
// affinity of its own (a column, CAST, unary sign or COLLATE would), and the
// constraining side brings neither, so no conversion touches either side.
bool expression_seek_is_sound(const ast::Expr& mine, const ast::Expr& other,
                              const TableReferences& tables) {
  const ast::Expr& m = unwrap_parens(mine);
  if (!m.is<ast::Expr::FunctionCall>() && !m.is<ast::Expr::Binary>()) return false;
  if (contains_collate(m) || contains_collate(other)) return false;
  if (expr_affinity(other, tables)) return false;
  return !operand_collation(other, tables).has_value();
}

// The index's key expressions bound to the table, one slot per key column
// (none for a plain column or a key kept in another collation than BINARY).
std::vector<std::optional<ast::Expr>> bound_key_expressions(const Index& idx,
                                                            const JoinedTable& table) {
  std::vector<std::optional<ast::Expr>> out(idx.columns.size());
  for (std::size_t j = 0; j < idx.columns.size(); ++j) {
    const auto& ic = idx.columns[j];
    if (!ic.expr || !collations_match(ic.collation, std::nullopt)) continue;
    ast::Expr e = **ic.expr;
    bind_partial_index_columns(e, table);
    out[j] = std::move(e);
  }
  return out;
}

bool has_key_expression(const std::vector<std::shared_ptr<const Index>>* indexes) {
  if (!indexes) return false;
  for (const auto& idx : *indexes) {
    for (const auto& ic : idx->columns) {
      if (ic.expr) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// A STRICT table's custom-type or array column keeps a stored form that
// neither compares nor orders like the values a query reads. An index
// keyed by an array, by an expression on such a table, or by a custom
// type whose stored forms are not compared as stored (an "=" operator of
// its own, a STRUCT or UNION) serves no lookup; an index on another
// custom-type column serves equalities with encoded keys.
bool index_keys_stored_forms(const schema::Schema& schema, const JoinedTable& joined,
                             const Index& idx) {
  const schema::BTreeTable* table = joined.btree();
  if (!table || !table->is_strict) return false;
  auto stored_form = [&](const schema::Column& c) {
    return c.array_dimensions() != 0 ||
           (!c.ty_str.empty() && schema.get_type_def_unchecked(c.ty_str) != nullptr);
  };
  if (std::none_of(table->columns.begin(), table->columns.end(), stored_form)) return false;
  auto unusable = [&](std::size_t pos) {
    const schema::Column& c = table->columns[pos];
    if (!stored_form(c)) return false;
    if (c.array_dimensions() != 0 || !column_keeps_stored_form(joined, pos)) return true;
    for (const auto& type : schema.resolve_type_unchecked(c.ty_str)) {
      if (type->kind == schema::TypeDef::Kind::Struct ||
          type->kind == schema::TypeDef::Kind::Union) {
        return true;
      }
      for (const auto& op : type->operators) {
        if (op.op == "=" && op.func_name) return true;
      }
    }
    return false;
  };
  // A struct field, union variant or union tag key holds the member's value,
  // which a query computes with the same call, not a column's stored form.
  auto member_key = [](const ast::Expr& e) {
    const auto* f = e.get_if<ast::Expr::FunctionCall>();
    if (!f) return false;
    const std::string n = schema::normalize_ident(f->name.value);
    return n == "struct_extract" || n == "union_extract" || n == "union_tag";
  };
  return std::any_of(idx.columns.begin(), idx.columns.end(), [&](const auto& ic) {
    if (ic.expr) return !member_key(**ic.expr);
    return ic.pos_in_table < table->columns.size() && unusable(ic.pos_in_table);
  });
}

}  // namespace

bool column_keeps_stored_form(const JoinedTable& table, std::size_t column) {
  const schema::BTreeTable* bt = table.btree();
  if (!bt || !bt->is_strict || column >= bt->columns.size()) return false;
  // Loading a STRICT table gives each column of a registered type (and
  // each array column) the storage affinity of its type.
  constexpr unsigned kAffinityOverrideShift = 20;
  return ((bt->columns[column].raw >> kAffinityOverrideShift) & 7u) != 0;
}

AvailableIndexes available_indexes_for_table_references(const schema::Schema& schema,
                                                        const TableReferences& tables) {
  AvailableIndexes out;
  for (const auto& t : tables.joined_tables) {
    if (t.table.subquery() || t.database_id != 0) continue;
    auto list = schema.get_indices(t.table.name());
    // A WITHOUT ROWID table's own B-tree is an index on its primary key
    // holding every stored column: a term on the key seeks it as any
    // covering index. A column computed on read is not in it, so a table
    // with one is scanned as before.
    if (const schema::BTreeTable* bt = t.btree();
        bt && !bt->has_rowid &&
        std::none_of(bt->columns.begin(), bt->columns.end(),
                     [](const schema::Column& c) { return c.is_virtual_generated(); })) {
      list.insert(list.begin(), schema::key_order_index(*bt));
    }
    std::erase_if(list, [&](const std::shared_ptr<const Index>& idx) {
      return index_keys_stored_forms(schema, t, *idx);
    });
    if (list.empty()) continue;
    out[t.internal_id] = std::move(list);
  }
  return out;
}

VResult<std::vector<TableConstraints>> constraints_from_where_clause(
    const std::vector<WhereTerm>& where_clause, const TableReferences& tables,
    const AvailableIndexes& indexes, const schema::AnalyzeStats* stats,
    std::optional<std::size_t> only_table) {
  const auto& p = DEFAULT_PARAMS;
  std::vector<TableConstraints> out;
  out.reserve(tables.joined_tables.size());
  for (std::size_t ti = 0; ti < tables.joined_tables.size(); ++ti) {
    const JoinedTable& table = tables.joined_tables[ti];
    TableConstraints tc;
    tc.table_id = table.internal_id;
    if (only_table && *only_table != ti) {
      out.push_back(std::move(tc));
      continue;
    }
    const auto alias = rowid_alias_column(table);
    const auto it = indexes.find(table.internal_id);
    const auto* table_indexes = it == indexes.end() ? nullptr : &it->second;
    const schema::TableStat* tstat = table_stats_of(table, stats);
    // A table before a full join is null-extended too, for the rows of
    // that join that nothing matched: no WHERE term may narrow its rows
    // before the join, nor may a partial index.
    bool before_full = false;
    for (std::size_t f = ti + 1; f < tables.joined_tables.size(); ++f) {
      const auto& ji = tables.joined_tables[f].join_info;
      if (ji && ji->join_type == JoinType::FullOuter) before_full = true;
    }
    // Whether each index may serve at all: a partial one only when the
    // terms imply its condition.
    std::vector<bool> servable;
    if (table_indexes) {
      for (const auto& idx : *table_indexes) {
        // An index served by a method is reached through its patterns only.
        if (idx->index_method) continue;
        ConstraintUseCandidate cand{{}, idx, {}, 1.0};
        bool ok = true;
        if (idx->where_clause && before_full) {
          ok = false;
        } else if (idx->where_clause) {
          auto implied = partial_index_predicate_terms(**idx->where_clause, table, where_clause);
          ok = implied.has_value();
          if (ok) {
            cand.partial_terms = std::move(*implied);
            ast::Expr bound = **idx->where_clause;
            bind_partial_index_columns(bound, table);
            cand.partial_selectivity = std::clamp(
                estimate_bound_expr_selectivity(bound, table, indexes, tstat, p), 0.000001, 1.0);
          }
        }
        servable.push_back(ok);
        tc.candidates.push_back(std::move(cand));
      }
    }
    tc.candidates.push_back({{}, nullptr, {}, 1.0});
    const bool expression_keys = has_key_expression(table_indexes);
    const auto& cols = table.columns();
    const bool strict = table.btree() && table.btree()->is_strict;
    const bool outer = table.join_info && (table.join_info->join_type == JoinType::LeftOuter ||
                                           table.join_info->join_type == JoinType::FullOuter);
    BitSet only_self;
    only_self.set(ti);

    for (std::size_t wi = 0; wi < where_clause.size(); ++wi) {
      const WhereTerm& term = where_clause[wi];
      if (term.from_outer_join && *term.from_outer_join != table.internal_id) continue;
      // The right table of an outer join is driven by its ON terms only: a
      // WHERE term judges the joined row, null extension included.
      if ((outer || before_full) && !term.from_outer_join) continue;
      // A side that is a column or the rowid of this table yields one
      // constraint; so does an expression over this table alone when an
      // index is keyed by expressions.
      auto side = [&](const ast::Expr& mine, const ast::Expr& other, ConstraintOperator op,
                      BinaryExprSide other_side, bool is_like) -> VResult<void> {
        const ast::Expr& m = unwrap_parens(mine);
        std::optional<std::size_t> col;
        bool is_rowid = false;
        bool on_expr = false;
        if (auto* c = m.get_if<ast::Expr::Column>(); c && c->table == table.internal_id) {
          col = c->column;
        } else if (auto* r = m.get_if<ast::Expr::RowId>(); r && r->table == table.internal_id) {
          is_rowid = true;
          col = alias;
        } else if (expression_keys && !is_like && TRY(table_mask_of_expr(m, tables)) == only_self) {
          on_expr = true;
        } else {
          return {};
        }
        Constraint c;
        c.table_col_pos = col;
        c.lhs_mask = TRY(table_mask_of_expr(other, tables));
        c.where_clause_pos = {wi, other_side};
        c.op = op;
        c.is_rowid = is_rowid;
        if (on_expr) {
          c.expr = m;
          c.usable = expression_seek_is_sound(m, other, tables);
          c.selectivity = estimate_constraint_selectivity(nullptr, op, nullptr, false, tstat, p);
          c.affinity = comparison_affinity(mine, other, tables);
          tc.constraints.push_back(std::move(c));
          return {};
        }
        const schema::Column* column = (col && *col < cols.size()) ? &cols[*col] : nullptr;
        const Index* sidx =
            (!is_rowid && col) ? selectivity_index_for_column(table_indexes, *col, tstat) : nullptr;
        c.selectivity = estimate_constraint_selectivity(column, op, sidx, is_rowid, tstat, p);
        if (op.is_native(ast::Operator::Equals)) {
          if (auto partner = join_partner_eq_selectivity(other, table.internal_id, tables, indexes,
                                                         stats, p)) {
            c.selectivity = std::min(c.selectivity, *partner);
          }
        }
        if (!is_like) c.affinity = comparison_affinity(mine, other, tables);
        tc.constraints.push_back(std::move(c));
        return {};
      };
      const ast::Expr& e = unwrap_parens(*term.expr);
      if (auto bc = as_binary_components(e)) {
        TRY(side(*bc->lhs, *bc->rhs, ConstraintOperator::native(bc->op), BinaryExprSide::Rhs,
                 false));
        TRY(side(*bc->rhs, *bc->lhs, ConstraintOperator::native(TRY(flip(bc->op))),
                 BinaryExprSide::Lhs, false));
      } else if (auto* lk = e.get_if<ast::Expr::Like>()) {
        ConstraintOperator op{ConstraintOperator::Kind::Like, ast::Operator::Equals, lk->not_, 0.0};
        TRY(side(*lk->lhs, *lk->rhs, op, BinaryExprSide::Rhs, true));
        TRY(side(*lk->rhs, *lk->lhs, op, BinaryExprSide::Lhs, true));
      } else if (auto* in = term.expr->get_if<ast::Expr::InList>()) {
        const ast::Expr& lhs = *in->lhs;
        std::optional<std::size_t> col;
        bool is_rowid = false;
        if (auto* c = lhs.get_if<ast::Expr::Column>(); c && c->table == table.internal_id) {
          col = c->column;
          is_rowid = alias && *alias == c->column;
        } else if (auto* r = lhs.get_if<ast::Expr::RowId>(); r && r->table == table.internal_id) {
          col = alias;
          is_rowid = true;
        } else {
          continue;
        }
        Constraint c;
        c.table_col_pos = col;
        for (const auto& v : in->rhs) c.lhs_mask.union_with(TRY(table_mask_of_expr(*v, tables)));
        c.where_clause_pos = {wi, BinaryExprSide::Rhs};
        c.op = ConstraintOperator{ConstraintOperator::Kind::In, ast::Operator::Equals, in->not_,
                                  static_cast<double>(in->rhs.size())};
        const double n = c.op.estimated_values;
        if (in->not_) {
          c.selectivity = std::max(std::pow(0.9, n), 0.01);
        } else if (tstat && tstat->row_count) {
          const double r = static_cast<double>(*tstat->row_count);
          c.selectivity = r > 0.0 ? std::min(n / r, 1.0) : 1.0;
        } else {
          c.selectivity = std::min(n / p.default_table_rows, 1.0);
        }
        c.usable = false;
        c.is_rowid = is_rowid;
        c.affinity = expr_affinity(lhs, tables).value_or(Affinity(AK::Blob));
        tc.constraints.push_back(std::move(c));
      }
    }

    // Equalities first, each group in the order it was produced.
    std::stable_partition(tc.constraints.begin(), tc.constraints.end(), [](const Constraint& c) {
      return c.op.is_native(ast::Operator::Equals);
    });

    for (auto& c : tc.constraints) {
      if (!c.usable || !c.table_col_pos) continue;
      const auto bc = as_binary_components(*where_clause[c.where_clause_pos.first].expr);
      if (!bc) continue;
      const ast::Expr& constraining =
          c.where_clause_pos.second == BinaryExprSide::Rhs ? *bc->rhs : *bc->lhs;
      if (auto coll = operand_collation(constraining, tables)) {
        if (*c.table_col_pos < cols.size() &&
            !collations_match(coll, cols[*c.table_col_pos].collation())) {
          c.usable = false;
        }
      }
    }

    std::vector<std::vector<std::optional<ast::Expr>>> key_exprs(tc.candidates.size());
    if (expression_keys) {
      for (std::size_t k = 0; k + 1 < tc.candidates.size(); ++k) {
        key_exprs[k] = bound_key_expressions(*tc.candidates[k].index, table);
      }
    }
    for (std::size_t ci = 0; ci < tc.constraints.size(); ++ci) {
      const Constraint& c = tc.constraints[ci];
      if (!c.usable) continue;
      if (c.expr) {
        for (std::size_t k = 0; k + 1 < tc.candidates.size(); ++k) {
          if (!servable[k]) continue;
          const Index& idx = *tc.candidates[k].index;
          for (std::size_t j = 0; j < idx.columns.size(); ++j) {
            if (key_exprs[k][j] && exprs_are_equivalent(**c.expr, *key_exprs[k][j])) {
              tc.candidates[k].refs.push_back({ci, j, idx.columns[j].order});
              break;
            }
          }
        }
        continue;
      }
      if (c.is_rowid || (alias && c.table_col_pos == alias)) {
        tc.candidates.back().refs.push_back({ci, 0, ast::SortOrder::Asc});
      }
      if (!c.table_col_pos || *c.table_col_pos >= cols.size()) continue;
      const schema::Column& column = cols[*c.table_col_pos];
      const bool stored_form = column_keeps_stored_form(table, *c.table_col_pos);
      for (std::size_t k = 0; k + 1 < tc.candidates.size(); ++k) {
        if (!servable[k]) continue;
        const Index& idx = *tc.candidates[k].index;
        for (std::size_t j = 0; j < idx.columns.size(); ++j) {
          const auto& ic = idx.columns[j];
          if (ic.expr || ic.pos_in_table != *c.table_col_pos) continue;
          // Stored forms are ordered as stored: only an equality finds
          // its rows by the encoded key.
          if (stored_form && !c.op.is_native(ast::Operator::Equals)) break;
          if (collations_match(ic.collation, column.collation()) &&
              affinity_accepts(column.affinity_with_strict(strict), c.affinity)) {
            tc.candidates[k].refs.push_back({ci, j, ic.order});
          }
          break;
        }
      }
    }
    for (auto& cand : tc.candidates) {
      std::stable_sort(cand.refs.begin(), cand.refs.end(),
                       [](const ConstraintRef& a, const ConstraintRef& b) {
                         return a.index_col_pos < b.index_col_pos;
                       });
    }
    // A partial index whose condition the terms do not imply lacks rows the
    // query may want: it is no candidate at all.
    std::vector<ConstraintUseCandidate> kept;
    for (std::size_t k = 0; k < tc.candidates.size(); ++k) {
      if (k < servable.size() && !servable[k]) continue;
      kept.push_back(std::move(tc.candidates[k]));
    }
    tc.candidates = std::move(kept);
    out.push_back(std::move(tc));
  }
  return out;
}

std::vector<RangeConstraintRef> usable_constraints_for_lhs_mask(
    std::span<const Constraint> constraints, std::span<const ConstraintRef> refs,
    const BitSet& lhs_mask, std::size_t table_idx) {
  std::vector<RangeConstraintRef> out;
  for (const ConstraintRef& ref : refs) {
    const Constraint& c = constraints[ref.constraint_vec_pos];
    const std::size_t n = out.size();
    const bool usable_here = !c.lhs_mask.get(table_idx) && c.lhs_mask.is_subset_of(lhs_mask);
    if (!usable_here) {
      if (ref.index_col_pos == n) continue;
      break;
    }
    if (n > 0 && ref.index_col_pos == out.back().index_col_pos) {
      RangeConstraintRef& last = out.back();
      if (!last.eq && c.op.kind == ConstraintOperator::Kind::AstNativeOperator) {
        if (c.op.op == ast::Operator::Less || c.op.op == ast::Operator::LessEquals) {
          last.upper_bound = ref.constraint_vec_pos;
        } else if (c.op.op == ast::Operator::Greater || c.op.op == ast::Operator::GreaterEquals) {
          last.lower_bound = ref.constraint_vec_pos;
        }
      }
      continue;
    }
    if (n == 0 ? ref.index_col_pos != 0 : (ref.index_col_pos != n || !out.back().eq)) break;
    if (c.op.kind != ConstraintOperator::Kind::AstNativeOperator) continue;
    RangeConstraintRef entry;
    entry.table_col_pos = c.table_col_pos;
    entry.index_col_pos = ref.index_col_pos;
    entry.sort_order = ref.sort_order;
    entry.on_expression = c.expr.has_value();
    switch (c.op.op) {
      case ast::Operator::Equals:
        if (n > 0 && !entry.on_expression && !out.back().on_expression &&
            c.table_col_pos == out.back().table_col_pos) {
          continue;
        }
        entry.eq = EqConstraintRef{ref.constraint_vec_pos, c.lhs_mask.empty()};
        break;
      case ast::Operator::Greater:
      case ast::Operator::GreaterEquals:
        entry.lower_bound = ref.constraint_vec_pos;
        break;
      case ast::Operator::Less:
      case ast::Operator::LessEquals:
        entry.upper_bound = ref.constraint_vec_pos;
        break;
      default:
        continue;
    }
    out.push_back(entry);
  }
  return out;
}

VResult<ConstrainingExpr> get_constraining_expr(const Constraint& c,
                                                const std::vector<WhereTerm>& where_clause,
                                                const TableReferences& tables) {
  if (c.op.kind != ConstraintOperator::Kind::AstNativeOperator) {
    return ombry::err(VarloError::internal(
        "expected an ast operator because as_binary_components returned Some"));
  }
  const auto bc = as_binary_components(*where_clause[c.where_clause_pos.first].expr);
  if (!bc) return ombry::err(VarloError::internal("Expected a valid binary expression"));
  const ast::Expr& operand = c.where_clause_pos.second == BinaryExprSide::Rhs ? *bc->rhs : *bc->lhs;
  Affinity aff = comparison_affinity(*bc->lhs, *bc->rhs, tables);
  const ast::Expr& x = unwrap_parens(operand);
  if (auto* lit = x.get_if<ast::Expr::Literal>()) {
    const auto k = lit->literal.kind;
    if (k == ast::Literal::Kind::Blob ||
        (k == ast::Literal::Kind::String && aff.kind() == AK::Text) ||
        (k == ast::Literal::Kind::Numeric && aff.kind() != AK::Text)) {
      aff = Affinity(AK::Blob);
    }
  } else if (auto* col = x.get_if<ast::Expr::Column>();
             col && col->is_rowid_alias && aff.kind() != AK::Text) {
    aff = Affinity(AK::Blob);
  }
  return ConstrainingExpr{c.op.op, operand, aff};
}

}  // namespace qorda_core::translate::optimizer
