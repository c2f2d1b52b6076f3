#include "engine/core/translate/optimizer/selectivity.h"

#include <algorithm>
#include <cmath>

namespace qorda_core::translate::optimizer {

namespace {

// The table's rows as ANALYZE counted them; a count of 0 says nothing.
double known_rows(const schema::TableStat* t, const CostModelParams& p) {
  if (t && t->row_count && *t->row_count != 0) return static_cast<double>(*t->row_count);
  return p.default_table_rows;
}

// The index's own counts, when they can price an equality on its first column.
const schema::IndexStat* usable_index_stat(const schema::TableStat* t, const Index& idx) {
  if (!t) return nullptr;
  const schema::IndexStat* s = t->index_stats(idx.name);
  if (!s || !s->total_rows || *s->total_rows == 0 || s->avg_rows_per_prefix.empty() ||
      s->avg_rows_per_prefix[0] == 0) {
    return nullptr;
  }
  return s;
}

const ast::Expr& without_parens(const ast::Expr& e) {
  const ast::Expr* cur = &e;
  while (auto* p = cur->get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = &*p->exprs[0];
  }
  return *cur;
}

bool is_null_literal(const ast::Expr& e) {
  auto* l = without_parens(e).get_if<ast::Expr::Literal>();
  return l && l->literal.kind == ast::Literal::Kind::Null;
}

// What an operand names of the table: a column, or the rowid (with the
// alias column when the table has one).
struct NamedColumn {
  std::optional<std::size_t> column;
  bool is_rowid = false;
  bool found = false;
};

NamedColumn named_column_of(const ast::Expr& e, const JoinedTable& table) {
  const ast::Expr& x = without_parens(e);
  if (auto* c = x.get_if<ast::Expr::Column>(); c && c->table == table.internal_id) {
    return NamedColumn{c->column, false, true};
  }
  if (auto* r = x.get_if<ast::Expr::RowId>(); r && r->table == table.internal_id) {
    NamedColumn out{std::nullopt, true, true};
    const auto& cols = table.columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].is_rowid_alias()) {
        out.column = i;
        break;
      }
    }
    return out;
  }
  return {};
}

struct BoundExprPricer {
  const JoinedTable& table;
  const AvailableIndexes& indexes;
  const schema::TableStat* stats;
  const CostModelParams& p;

  double column_selectivity(const NamedColumn& named, const ConstraintOperator& op) const {
    const auto& cols = table.columns();
    const schema::Column* column =
        named.column && *named.column < cols.size() ? &cols[*named.column] : nullptr;
    const Index* idx = nullptr;
    if (named.column && !named.is_rowid) {
      const auto it = indexes.find(table.internal_id);
      idx = selectivity_index_for_column(it == indexes.end() ? nullptr : &it->second, *named.column,
                                         stats);
    }
    return estimate_constraint_selectivity(column, op, idx, named.is_rowid, stats, p);
  }

  double price(const ast::Expr& e) const {
    if (auto* b = e.get_if<ast::Expr::Binary>()) {
      if (b->op == ast::Operator::And) return price(*b->lhs) * price(*b->rhs);
      if (b->op == ast::Operator::Or) {
        const double x = price(*b->lhs);
        const double y = price(*b->rhs);
        return std::min(x + y - x * y, 1.0);
      }
      if (b->op == ast::Operator::Is && is_null_literal(*b->rhs)) return p.is_null_selectivity;
      if (b->op == ast::Operator::IsNot && is_null_literal(*b->rhs)) {
        return p.is_not_null_selectivity;
      }
      NamedColumn named = named_column_of(*b->lhs, table);
      if (!named.found) named = named_column_of(*b->rhs, table);
      return column_selectivity(named, ConstraintOperator::native(b->op));
    }
    if (auto* u = e.get_if<ast::Expr::Unary>()) {
      if (u->op == ast::UnaryOperator::Not) return 1.0 - price(*u->expr);
      return p.default_selectivity;
    }
    if (auto* par = e.get_if<ast::Expr::Parenthesized>()) {
      return par->exprs.size() == 1 ? price(*par->exprs[0]) : p.default_selectivity;
    }
    if (auto* bt = e.get_if<ast::Expr::Between>()) {
      return bt->not_ ? 1.0 - p.range_selectivity : p.range_selectivity;
    }
    if (e.is<ast::Expr::IsNull>()) return p.is_null_selectivity;
    if (e.is<ast::Expr::NotNull>()) return p.is_not_null_selectivity;
    if (auto* lk = e.get_if<ast::Expr::Like>()) {
      return lk->not_ ? p.not_like_selectivity : p.like_selectivity;
    }
    if (auto* in = e.get_if<ast::Expr::InList>()) {
      const ConstraintOperator op{ConstraintOperator::Kind::In, ast::Operator::Equals, in->not_,
                                  static_cast<double>(in->rhs.size())};
      return column_selectivity(named_column_of(*in->lhs, table), op);
    }
    return p.default_selectivity;
  }
};

}  // namespace

const schema::TableStat* table_stats_of(const JoinedTable& table,
                                        const schema::AnalyzeStats* stats) {
  if (!stats || table.database_id != 0 || !table.btree()) return nullptr;
  return stats->table_stats(table.table.name());
}

double estimate_constraint_selectivity(const schema::Column* column, const ConstraintOperator& op,
                                       const Index* stats_index, bool is_rowid,
                                       const schema::TableStat* table_stats,
                                       const CostModelParams& p) {
  const double rows = known_rows(table_stats, p);
  switch (op.kind) {
    case ConstraintOperator::Kind::Like:
      return op.not_ ? p.not_like_selectivity : p.like_selectivity;
    case ConstraintOperator::Kind::In: {
      if (op.not_) return std::max(std::pow(0.9, op.estimated_values), 0.01);
      // Without a counted table every row may match some value.
      const double r = table_stats && table_stats->row_count
                           ? static_cast<double>(*table_stats->row_count)
                           : 0.0;
      return r > 0.0 ? std::min(op.estimated_values / r, 1.0) : 1.0;
    }
    case ConstraintOperator::Kind::AstNativeOperator:
      break;
  }
  switch (op.op) {
    case ast::Operator::Greater:
    case ast::Operator::GreaterEquals:
    case ast::Operator::Less:
    case ast::Operator::LessEquals:
      return p.range_selectivity;
    case ast::Operator::Is:
      return p.is_null_selectivity;
    case ast::Operator::IsNot:
      return p.is_not_null_selectivity;
    case ast::Operator::Equals: {
      if (is_rowid || (column && (column->is_rowid_alias() || column->primary_key())))
        return 1.0 / rows;
      if (!stats_index) return p.eq_selectivity;
      if (stats_index->unique && stats_index->columns.size() == 1) return 1.0 / rows;
      if (!table_stats) return p.indexed_eq_selectivity;
      if (const auto* s = usable_index_stat(table_stats, *stats_index)) {
        return static_cast<double>(s->avg_rows_per_prefix[0]) / static_cast<double>(*s->total_rows);
      }
      return p.eq_selectivity;
    }
    default:
      return p.default_selectivity;
  }
}

const Index* selectivity_index_for_column(const std::vector<std::shared_ptr<const Index>>* indexes,
                                          std::size_t col, const schema::TableStat* table_stats) {
  if (!indexes) return nullptr;
  for (const auto& idx : *indexes) {
    if (idx->columns.empty() || idx->columns[0].expr || idx->columns[0].pos_in_table != col) {
      continue;
    }
    if (!table_stats) return idx.get();
    if ((idx->unique && idx->columns.size() == 1) || usable_index_stat(table_stats, *idx)) {
      return idx.get();
    }
  }
  return nullptr;
}

double estimate_bound_expr_selectivity(const ast::Expr& expr, const JoinedTable& table,
                                       const AvailableIndexes& indexes,
                                       const schema::TableStat* table_stats,
                                       const CostModelParams& params) {
  return BoundExprPricer{table, indexes, table_stats, params}.price(expr);
}

}  // namespace qorda_core::translate::optimizer
