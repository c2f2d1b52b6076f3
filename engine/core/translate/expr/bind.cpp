#include "engine/core/translate/expr/bind.h"

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/walk.h"

namespace qorda_core::translate {

namespace {

using schema::eq_ignore_ascii_case;

bool is_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") ||
         eq_ignore_ascii_case(n, "oid");
}

std::optional<std::size_t> first_named_column(const Table& t, std::string_view n) {
  const auto& cols = t.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name && eq_ignore_ascii_case(*cols[i].name, n)) return i;
  }
  return std::nullopt;
}

bool in_using(const JoinedTable& t, std::string_view n) {
  if (!t.join_info) return false;
  for (const auto& u : t.join_info->using_) {
    if (eq_ignore_ascii_case(u.value, n)) return true;
  }
  return false;
}

ast::Expr column_expr(ast::TableInternalId id, std::size_t col, const Table& t) {
  return ast::Expr::Column{std::nullopt, id, col, t.columns()[col].is_rowid_alias()};
}

// A generated column that is never stored is computed from other columns of
// its row: reading it reads them too.
template <class Ref>
void mark_used(Ref& ref, std::size_t col) {
  ref.mark_column_used(col);
  const schema::BTreeTable* bt = ref.table.btree();
  if (!bt || col >= bt->columns.size() || !bt->columns[col].is_virtual_generated()) return;
  auto graph = bt->column_graph();
  if (!graph.ok()) return;
  for (std::size_t d : graph.value()->dependencies[col]) ref.mark_column_used(d);
}

struct Binder {
  TableReferences* tables;
  const std::vector<ResultSetColumn>* result_columns;
  emitter::Resolver& resolver;
  AliasPolicy policy;

  bool alias_lookup(ast::Expr& e, std::string_view n) {
    if (!result_columns) return false;
    for (const auto& rc : *result_columns) {
      if (rc.alias && eq_ignore_ascii_case(*rc.alias, n)) {
        ast::Expr copy = *rc.expr;
        e = std::move(copy);
        return true;
      }
    }
    return false;
  }

  VResult<void> bind_id(ast::Expr& e, const ast::Name& name) {
    const std::string written = name.value;
    if (!tables) {
      if (policy == AliasPolicy::AllowUnbound) return {};
      return ombry::err(VarloError::parse("no such column: " + written));
    }
    if (policy == AliasPolicy::AliasesFirst && alias_lookup(e, written)) return {};
    struct Candidate {
      ast::TableInternalId id;
      std::size_t col;
      const Table* table;
    };
    std::optional<Candidate> cand;
    for (auto& jt : tables->joined_tables) {
      auto col = first_named_column(jt.table, written);
      if (col) {
        if (cand) {
          if (in_using(jt, written)) continue;
          return ombry::err(VarloError::parse("ambiguous column name: " + written));
        }
        cand = Candidate{jt.internal_id, *col, &jt.table};
      } else if (jt.table.btree() && is_rowid_name(written)) {
        if (tables->joined_tables.size() != 1) {
          return ombry::err(VarloError::parse("ROWID is ambiguous"));
        }
        if (!jt.table.btree()->has_rowid) {
          return ombry::err(VarloError::parse("no such column: " + written));
        }
        e = ast::Expr::RowId{std::nullopt, jt.internal_id};
        return {};
      }
    }
    if (cand) {
      e = column_expr(cand->id, cand->col, *cand->table);
      mark_used(*tables->find_joined_table_mut(cand->id), cand->col);
      return {};
    }
    std::optional<std::pair<Candidate, std::size_t>> outer;
    for (auto& o : tables->outer_query_refs) {
      if (o.cte_definition_only) continue;
      if (outer && o.scope_depth > outer->second) continue;
      auto col = first_named_column(o.table, written);
      if (!col || o.using_dedup_hidden_cols.bitset.get(*col)) continue;
      if (outer) return ombry::err(VarloError::parse("ambiguous column name: " + written));
      outer = std::make_pair(Candidate{o.internal_id, *col, &o.table}, o.scope_depth);
    }
    if (outer) {
      e = column_expr(outer->first.id, outer->first.col, *outer->first.table);
      mark_used(*tables->find_outer_query_ref_mut(outer->first.id), outer->first.col);
      return {};
    }
    if (policy == AliasPolicy::AliasesLast && alias_lookup(e, written)) return {};
    if (name.quote == '"' && !resolver.reject_double_quoted_strings()) {
      e = ast::Expr::Literal{ast::Literal::string(name.as_literal())};
      return {};
    }
    return ombry::err(VarloError::parse("no such column: " + written));
  }

  VResult<void> bind_qualified(ast::Expr& e, const ast::Name& tname, const ast::Name& cname) {
    if (!tables) {
      if (policy == AliasPolicy::AllowUnbound) return {};
      return ombry::err(VarloError::parse("no such column: " + tname.value + "." + cname.value));
    }
    const std::string t = schema::normalize_ident(tname.value);
    const std::string c = cname.value;
    std::optional<ast::Expr> found;
    std::optional<std::pair<ast::TableInternalId, std::size_t>> mark;
    bool any_table = false;
    auto lookup = [&](const Table& table, ast::TableInternalId id) -> std::optional<ast::Expr> {
      if (auto col = first_named_column(table, c)) {
        mark = std::make_pair(id, *col);
        return column_expr(id, *col, table);
      }
      if (table.btree() && is_rowid_name(c) && table.btree()->has_rowid) {
        return ast::Expr{ast::Expr::RowId{std::nullopt, id}};
      }
      return std::nullopt;
    };
    for (auto& jt : tables->joined_tables) {
      if (jt.identifier != t) continue;
      any_table = true;
      auto r = lookup(jt.table, jt.internal_id);
      if (!r) continue;
      if (found) {
        if (r->is<ast::Expr::Column>() && in_using(jt, c)) continue;
        return ombry::err(
            VarloError::parse("ambiguous column name: " + tname.value + "." + cname.value));
      }
      found = std::move(r);
    }
    if (found) {
      e = std::move(*found);
      if (auto* col = e.get_if<ast::Expr::Column>()) {
        mark_used(*tables->find_joined_table_mut(col->table), col->column);
      }
      return {};
    }
    if (any_table)
      return ombry::err(VarloError::parse("no such column: " + schema::normalize_ident(c)));
    for (auto& o : tables->outer_query_refs) {
      if (o.identifier != t || o.cte_definition_only) continue;
      auto r = lookup(o.table, o.internal_id);
      if (!r) return ombry::err(VarloError::parse("no such column: " + schema::normalize_ident(c)));
      e = std::move(*r);
      if (auto* col = e.get_if<ast::Expr::Column>()) {
        mark_used(o, col->column);
      } else {
        o.rowid_referenced = true;
      }
      return {};
    }
    // A CTE's name is no table of this query unless a FROM item names it.
    for (const auto& o : tables->outer_query_refs) {
      if (o.identifier != t) continue;
      if (o.cte_definition_only) {
        return ombry::err(VarloError::parse("no such column: " + tname.value + "." + cname.value));
      }
      break;
    }
    return ombry::err(VarloError::parse("no such table: " + tname.value));
  }

  VResult<WalkControl> visit(ast::Expr& e) {
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      ast::Name name = id->name;
      TRY(bind_id(e, name));
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      ast::Name t = q->table, c = q->column;
      TRY(bind_qualified(e, t, c));
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      if (!tables && policy == AliasPolicy::AllowUnbound) return WalkControl::Continue;
      std::string db = schema::normalize_ident(d->schema.value);
      if (db == "main") {
        ast::Name t = d->table, c = d->column;
        TRY(bind_qualified(e, t, c));
      } else {
        return ombry::err(VarloError::parse("no such column or database: " + d->schema.value + "." +
                                            d->table.value + "." + d->column.value));
      }
    }
    return WalkControl::Continue;
  }
};

}  // namespace

VResult<void> bind_and_rewrite_expr(ast::Expr& expr, TableReferences* tables,
                                    const std::vector<ResultSetColumn>* result_columns,
                                    emitter::Resolver& resolver, AliasPolicy policy) {
  Binder b{tables, result_columns, resolver, policy};
  return walk_expr_mut(expr, [&](ast::Expr& e) { return b.visit(e); });
}

}  // namespace qorda_core::translate
