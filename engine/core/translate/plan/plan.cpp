#include "engine/core/translate/plan/plan.h"

#include "common/ascii.h"
#include "engine/core/error/error.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate {

std::shared_ptr<const Index> Operation::index() const {
  if (auto* scan = std::get_if<Scan>(&v)) {
    if (auto* b = std::get_if<Scan::BTreeTable>(&scan->v)) return b->index;
    return nullptr;
  }
  if (auto* search = std::get_if<Search>(&v)) {
    if (auto* s = std::get_if<Search::Seek>(&search->v)) return s->index;
    if (auto* s = std::get_if<Search::InSeek>(&search->v)) return s->index;
    return nullptr;
  }
  if (auto* q = std::get_if<IndexMethodQuery>(&v)) return q->index;
  return nullptr;
}

void JoinedTable::mark_column_used(std::size_t pos) {
  if (pos == schema::kRowidColumn) return;
  col_used_mask.set(pos);
  if (column_use_counts.size() <= pos) column_use_counts.resize(pos + 1, 0);
  ++column_use_counts[pos];
}

const JoinedTable* TableReferences::find_joined_table(ast::TableInternalId id) const {
  for (const auto& t : joined_tables) {
    if (t.internal_id == id) return &t;
  }
  return nullptr;
}

JoinedTable* TableReferences::find_joined_table_mut(ast::TableInternalId id) {
  for (auto& t : joined_tables) {
    if (t.internal_id == id) return &t;
  }
  return nullptr;
}

const CteDefinition* CteScope::find(std::string_view identifier) const {
  for (const CteScope* s = this; s; s = s->enclosing.get()) {
    for (auto it = s->definitions.rbegin(); it != s->definitions.rend(); ++it) {
      if (it->identifier == identifier) return &*it;
    }
  }
  return nullptr;
}

const OuterQueryReference* TableReferences::find_outer_query_ref(ast::TableInternalId id) const {
  for (const auto& t : outer_query_refs) {
    if (t.internal_id == id) return &t;
  }
  return nullptr;
}

OuterQueryReference* TableReferences::find_outer_query_ref_mut(ast::TableInternalId id) {
  for (auto& t : outer_query_refs) {
    if (t.internal_id == id) return &t;
  }
  return nullptr;
}

const Table* TableReferences::find_table(ast::TableInternalId id) const {
  if (auto* j = find_joined_table(id)) return &j->table;
  if (auto* o = find_outer_query_ref(id)) return &o->table;
  return nullptr;
}

std::optional<std::string> ResultSetColumn::name(const TableReferences& tables) const {
  if (alias) return alias;
  // A column in parentheses is still that column: (id) is named id.
  const ast::Expr* e = &*expr;
  while (const auto* p = e->get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    e = &*p->exprs[0];
  }
  if (auto* c = e->get_if<ast::Expr::Column>()) {
    if (auto* j = tables.find_joined_table(c->table)) {
      if (std::holds_alternative<IndexMethodQuery>(j->op.v) &&
          c->column >= kIndexMethodPseudoColumnBase) {
        return implicit_column_name;
      }
      const auto& cols = j->columns();
      if (c->column < cols.size()) return cols[c->column].name;
      return std::nullopt;
    }
    if (auto* o = tables.find_outer_query_ref(c->table)) {
      const auto& cols = o->table.columns();
      if (c->column < cols.size()) return cols[c->column].name;
    }
    return std::nullopt;
  }
  if (auto* r = e->get_if<ast::Expr::RowId>()) {
    const Table* t = tables.find_table(r->table);
    if (t == nullptr) return std::nullopt;
    if (auto* b = t->btree()) {
      if (auto pos = b->rowid_alias_column(); pos && b->columns[*pos].name) {
        return b->columns[*pos].name;
      }
    }
    return std::string("rowid");
  }
  return implicit_column_name;
}

std::string ResultSetColumn::name_or_expr(const TableReferences& tables) const {
  if (auto n = name(tables)) return *n;
  return ast::fmt::to_sql(*expr);
}

std::string_view agg_func_name(AggFunc f) {
  switch (f) {
    case AggFunc::Avg:
      return "avg";
    case AggFunc::Count:
    case AggFunc::CountStar:
      return "count";
    case AggFunc::GroupConcat:
      return "group_concat";
    case AggFunc::Max:
      return "max";
    case AggFunc::Min:
      return "min";
    case AggFunc::Sum:
      return "sum";
    case AggFunc::Total:
      return "total";
    case AggFunc::Mode:
      return "mode";
    case AggFunc::PercentileCont:
      return "percentile_cont";
    case AggFunc::PercentileDisc:
      return "percentile_disc";
    case AggFunc::External:
      return "external";
  }
  return "count";
}

std::string_view Aggregate::display_name() const {
  return func == AggFunc::External ? std::string_view(external_name) : agg_func_name(func);
}

Aggregate Aggregate::make(AggFunc func, std::vector<ast::Box<ast::Expr>> args,
                          const ast::Expr& original_expr, ast::Distinctness distinctness,
                          std::optional<ast::Box<ast::Expr>> filter_expr) {
  Aggregate a{func,
              std::move(args),
              ast::Box<ast::Expr>(original_expr),
              distinctness,
              std::move(filter_expr),
              std::nullopt,
              std::nullopt,
              {}};
  if (const auto* f = original_expr.get_if<ast::Expr::FunctionCall>()) {
    if (func == AggFunc::External) {
      a.external_name = ombry::ascii::lower(f->name.value);
    }
  }
  return a;
}

bool SelectPlan::reads_table(std::size_t database_id, std::string_view name) const {
  for (const auto& t : table_references.joined_tables) {
    if (auto* s = t.table.subquery()) {
      const auto* fs = static_cast<const FromClauseSubquery*>(s);
      if (fs->plan && fs->plan->reads_table(database_id, name)) return true;
    } else if (t.database_id == database_id && schema::eq_ignore_ascii_case(t.table.name(), name)) {
      return true;
    }
  }
  return false;
}

bool Plan::reads_table(std::size_t database_id, std::string_view name) const {
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&v)) {
    return *s && (*s)->reads_table(database_id, name);
  }
  if (auto* c = std::get_if<CompoundSelectPlan>(&v)) {
    for (const auto& arm : c->left) {
      if (arm.plan.reads_table(database_id, name)) return true;
    }
    return c->right_most && c->right_most->reads_table(database_id, name);
  }
  return false;
}

const std::vector<ResultSetColumn>& Plan::select_result_columns() const {
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&v)) return (*s)->result_columns;
  if (auto* c = std::get_if<CompoundSelectPlan>(&v)) return c->right_most->result_columns;
  fatal("select_result_columns called on a non-SELECT plan");
}

void Plan::set_union_targets(const std::vector<std::shared_ptr<const schema::TypeDef>>& types) {
  auto set = [&](SelectPlan& p) {
    for (std::size_t i = 0; i < p.result_columns.size() && i < types.size(); ++i) {
      p.result_columns[i].union_target = types[i];
    }
  };
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&v)) {
    if (*s) set(**s);
  } else if (auto* c = std::get_if<CompoundSelectPlan>(&v)) {
    for (auto& arm : c->left) set(arm.plan);
    if (c->right_most) set(*c->right_most);
  }
}

std::vector<ast::TableInternalId> Plan::used_outer_query_ref_ids() const {
  std::vector<ast::TableInternalId> out;
  auto add = [&](const SelectPlan& p) {
    for (const auto& o : p.table_references.outer_query_refs) {
      if (o.is_used()) out.push_back(o.internal_id);
    }
  };
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&v)) {
    if (*s) add(**s);
  } else if (auto* c = std::get_if<CompoundSelectPlan>(&v)) {
    for (const auto& arm : c->left) add(arm.plan);
    if (c->right_most) add(*c->right_most);
  }
  return out;
}

std::optional<Affinity> column_comparison_affinity(const Table& t, std::size_t column) {
  if (column >= t.columns().size()) return std::nullopt;
  const schema::Column& col = t.columns()[column];
  if (const auto* bt = t.btree()) return col.affinity_with_strict(bt->is_strict);
  if (const auto* fs = dynamic_cast<const FromClauseSubquery*>(t.subquery());
      fs && column < fs->without_affinity.size() && fs->without_affinity[column]) {
    return std::nullopt;
  }
  return col.affinity();
}

}  // namespace qorda_core::translate
