#include "engine/core/schema/rename_table.h"

#include "engine/core/schema/ast_walk.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/rename_column.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace ast = qorda_parser::ast;

namespace {

bool matches(std::string_view a, std::string_view b) { return eq_ignore_ascii_case(a, b); }

void replace_if(ast::Name& n, std::string_view old_name, std::string_view new_name) {
  if (matches(n.value, old_name)) n = ast::Name::bare(std::string(new_name));
}

void rewrite_from_table_refs(ast::FromClause& from, std::string_view old_name,
                             std::string_view new_name) {
  if (from.select.get() != nullptr)
    rewrite_select_table_entry_table_refs(*from.select, old_name, new_name);
  for (auto& j : from.joins) {
    if (j.table.get() != nullptr)
      rewrite_select_table_entry_table_refs(*j.table, old_name, new_name);
    if (j.constraint) {
      if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>())
        rewrite_check_expr_table_refs(*on->expr, old_name, new_name);
    }
  }
}

VarloError refuse(std::string text) { return VarloError::parse(std::move(text)); }

// The one plain statement of a stored text; none for text that holds no
// statement, an EXPLAIN or a parse failure.
std::optional<ast::Stmt> parse_stored(std::string_view sql) {
  qorda_parser::parser::Parser parser(sql);
  auto parsed = parser.next_cmd();
  if (!parsed || !parsed.value() || parsed.value()->kind != ast::Cmd::Kind::Stmt)
    return std::nullopt;
  return std::move(parsed.value()->stmt);
}

// PRIMARY KEY and UNIQUE lists name columns; anything else in them cannot
// be renamed.
VResult<void> rename_key_list(std::vector<ast::SortedColumn>& columns, std::string_view old_col,
                              std::string_view new_col, std::string_view what) {
  for (auto& c : columns) {
    ast::Name* n = nullptr;
    if (auto* id = c.expr->get_if<ast::Expr::Id>()) n = &id->name;
    if (auto* nm = c.expr->get_if<ast::Expr::Name>()) n = &nm->name;
    if (n == nullptr) {
      // A COLLATE around the name is the one other shape a key may take.
      if (auto* coll = c.expr->get_if<ast::Expr::Collate>()) {
        if (auto* id = coll->expr->get_if<ast::Expr::Id>()) n = &id->name;
        if (auto* nm = coll->expr->get_if<ast::Expr::Name>()) n = &nm->name;
      }
    }
    if (n == nullptr)
      return ombry::err(refuse("Unexpected expression in " + std::string(what) + " constraint"));
    if (matches(n->value, old_col)) *n = ast::Name::bare(std::string(new_col));
  }
  return {};
}

}  // namespace

void rewrite_check_expr_table_refs(ast::Expr& expr, std::string_view old_name,
                                   std::string_view new_name) {
  auto visit = [&](ast::Expr& e) {
    if (auto* ex = e.get_if<ast::Expr::Exists>()) {
      rewrite_select_table_refs(ex->select, old_name, new_name);
      return false;
    }
    if (auto* sq = e.get_if<ast::Expr::Subquery>()) {
      rewrite_select_table_refs(sq->select, old_name, new_name);
      return false;
    }
    if (auto* in = e.get_if<ast::Expr::InSelect>()) {
      rewrite_select_table_refs(in->rhs, old_name, new_name);
      return true;
    }
    if (auto* in = e.get_if<ast::Expr::InTable>()) {
      replace_if(in->rhs.name, old_name, new_name);
      return true;
    }
    if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      replace_if(q->table, old_name, new_name);
      return false;
    }
    return true;
  };
  ast_walk::walk_mut(expr, visit);
}

void rewrite_select_table_refs(ast::Select& select, std::string_view old_name,
                               std::string_view new_name) {
  if (select.with)
    for (auto& cte : select.with->ctes) rewrite_select_table_refs(cte.select, old_name, new_name);
  rewrite_one_select_table_refs(select.body.select, old_name, new_name);
  for (auto& c : select.body.compounds) rewrite_one_select_table_refs(c.select, old_name, new_name);
  for (auto& term : select.order_by)
    if (term.expr.get() != nullptr) rewrite_check_expr_table_refs(*term.expr, old_name, new_name);
}

void rewrite_one_select_table_refs(ast::OneSelect& one, std::string_view old_name,
                                   std::string_view new_name) {
  if (auto* values = one.get_if<ast::OneSelect::Values>()) {
    for (auto& row : values->rows)
      for (auto& e : row) rewrite_check_expr_table_refs(*e, old_name, new_name);
    return;
  }
  auto& core = *one.get_if<ast::OneSelect::Select>();
  if (core.from) rewrite_from_table_refs(*core.from, old_name, new_name);
  if (core.where_clause) rewrite_check_expr_table_refs(**core.where_clause, old_name, new_name);
  for (auto& rc : core.columns) {
    if (auto* e = rc.get_if<ast::ResultColumn::Expr>(); e && e->expr.get() != nullptr) {
      rewrite_check_expr_table_refs(*e->expr, old_name, new_name);
    } else if (auto* ts = rc.get_if<ast::ResultColumn::TableStar>()) {
      replace_if(ts->name, old_name, new_name);
    }
  }
  if (core.group_by) {
    for (auto& e : core.group_by->exprs) rewrite_check_expr_table_refs(*e, old_name, new_name);
    if (core.group_by->having)
      rewrite_check_expr_table_refs(**core.group_by->having, old_name, new_name);
  }
}

void rewrite_select_table_entry_table_refs(ast::SelectTable& entry, std::string_view old_name,
                                           std::string_view new_name) {
  if (auto* t = entry.get_if<ast::SelectTable::Table>()) {
    replace_if(t->name.name, old_name, new_name);
  } else if (auto* call = entry.get_if<ast::SelectTable::TableCall>()) {
    replace_if(call->name.name, old_name, new_name);
    for (auto& a : call->args) rewrite_check_expr_table_refs(*a, old_name, new_name);
  } else if (auto* sub = entry.get_if<ast::SelectTable::Select>()) {
    rewrite_select_table_refs(sub->select, old_name, new_name);
  } else if (auto* paren = entry.get_if<ast::SelectTable::Sub>()) {
    rewrite_from_table_refs(paren->from, old_name, new_name);
  }
}

void rewrite_trigger_cmd_table_refs(ast::TriggerCmd& cmd, std::string_view old_name,
                                    std::string_view new_name) {
  if (auto* up = cmd.get_if<ast::TriggerCmd::Update>()) {
    replace_if(up->tbl_name, old_name, new_name);
    for (auto& s : up->sets) rewrite_check_expr_table_refs(*s.expr, old_name, new_name);
    if (up->from) rewrite_from_table_refs(*up->from, old_name, new_name);
    if (up->where_clause) rewrite_check_expr_table_refs(**up->where_clause, old_name, new_name);
  } else if (auto* ins = cmd.get_if<ast::TriggerCmd::Insert>()) {
    replace_if(ins->tbl_name, old_name, new_name);
    rewrite_select_table_refs(ins->select, old_name, new_name);
    // The chain is walked in a loop: its length is the statement's.
    for (ast::Upsert* u = ins->upsert ? ins->upsert->get() : nullptr; u != nullptr;
         u = u->next ? u->next->get() : nullptr) {
      if (u->index && u->index->where_clause)
        rewrite_check_expr_table_refs(**u->index->where_clause, old_name, new_name);
      if (auto* set = u->do_clause.get_if<ast::UpsertDo::Set>()) {
        for (auto& s : set->sets) rewrite_check_expr_table_refs(*s.expr, old_name, new_name);
        if (set->where_clause)
          rewrite_check_expr_table_refs(**set->where_clause, old_name, new_name);
      }
    }
  } else if (auto* del = cmd.get_if<ast::TriggerCmd::Delete>()) {
    replace_if(del->tbl_name, old_name, new_name);
    if (del->where_clause) rewrite_check_expr_table_refs(**del->where_clause, old_name, new_name);
  } else if (auto* sel = cmd.get_if<ast::TriggerCmd::Select>()) {
    rewrite_select_table_refs(sel->select, old_name, new_name);
  }
}

bool rewrite_fk_parent_table_if_needed(ast::ForeignKeyClause& clause, std::string_view old_name,
                                       std::string_view new_name) {
  if (!matches(clause.tbl_name.value, old_name)) return false;
  clause.tbl_name = ast::Name::bare(std::string(new_name));
  return true;
}

void rewrite_fk_parent_cols_if_self_ref(ast::ForeignKeyClause& clause, std::string_view table,
                                        std::string_view old_col, std::string_view new_col) {
  if (!matches(clause.tbl_name.value, table)) return;
  for (auto& c : clause.columns) replace_if(c.col_name, old_col, new_col);
}

void rewrite_column_references_if_needed(std::vector<ast::NamedColumnConstraint>& constraints,
                                         std::string_view table, std::string_view old_col,
                                         std::string_view new_col) {
  for (auto& nc : constraints) {
    if (auto* ch = nc.constraint.get_if<ast::ColumnConstraint::Check>()) {
      rename_identifiers(*ch->expr, old_col, new_col);
    } else if (auto* g = nc.constraint.get_if<ast::ColumnConstraint::Generated>()) {
      rename_identifiers(*g->expr, old_col, new_col);
    } else if (auto* fk = nc.constraint.get_if<ast::ColumnConstraint::ForeignKey>()) {
      rewrite_fk_parent_cols_if_self_ref(fk->clause, table, old_col, new_col);
    }
  }
}

VResult<SchemaRowText> rename_table_in_schema_row(SchemaRowText row, std::string_view old_name,
                                                  std::string_view new_name) {
  // The names keep the new name as written, as the stock library stores it.
  const std::string auto_old = "sqlite_autoindex_" + normalize_ident(old_name) + "_";
  if (matches(row.name, old_name)) {
    row.name = std::string(new_name);
  } else if (row.name.size() > auto_old.size() &&
             matches(std::string_view(row.name).substr(0, auto_old.size()), auto_old)) {
    row.name = "sqlite_autoindex_" + std::string(new_name) + "_" + row.name.substr(auto_old.size());
  }
  if (matches(row.tbl_name, old_name)) row.tbl_name = std::string(new_name);
  if (!row.sql) return row;
  auto stmt = parse_stored(*row.sql);
  if (!stmt) return ombry::err(refuse("Unexpected command during ALTER TABLE RENAME processing"));
  bool changed = false;
  if (auto* ct = stmt->get_if<ast::Stmt::CreateTable>()) {
    auto* body = ct->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
    if (body == nullptr)
      return ombry::err(refuse("CREATE TABLE AS SELECT schemas cannot be altered"));
    const bool own = matches(ct->tbl_name.name.value, old_name);
    for (auto& c : body->constraints) {
      if (auto* fk = c.constraint.get_if<ast::TableConstraint::ForeignKey>())
        changed |= rewrite_fk_parent_table_if_needed(fk->clause, old_name, new_name);
    }
    for (auto& col : body->columns) {
      for (auto& nc : col.constraints) {
        if (auto* fk = nc.constraint.get_if<ast::ColumnConstraint::ForeignKey>())
          changed |= rewrite_fk_parent_table_if_needed(fk->clause, old_name, new_name);
      }
    }
    if (own) {
      for (auto& c : body->constraints) {
        if (auto* ch = c.constraint.get_if<ast::TableConstraint::Check>())
          rewrite_check_expr_table_refs(*ch->expr, old_name, new_name);
      }
      for (auto& col : body->columns) {
        for (auto& nc : col.constraints) {
          if (auto* ch = nc.constraint.get_if<ast::ColumnConstraint::Check>())
            rewrite_check_expr_table_refs(*ch->expr, old_name, new_name);
          if (auto* g = nc.constraint.get_if<ast::ColumnConstraint::Generated>())
            rewrite_check_expr_table_refs(*g->expr, old_name, new_name);
        }
      }
      ct->tbl_name.name = ast::Name::bare(std::string(new_name));
      changed = true;
    }
  } else if (auto* ci = stmt->get_if<ast::Stmt::CreateIndex>()) {
    if (matches(ci->tbl_name.value, old_name)) {
      ci->tbl_name = ast::Name::bare(std::string(new_name));
      for (auto& c : ci->columns) rewrite_check_expr_table_refs(*c.expr, old_name, new_name);
      if (ci->where_clause) rewrite_check_expr_table_refs(**ci->where_clause, old_name, new_name);
      changed = true;
    }
  } else if (auto* vt = stmt->get_if<ast::CreateVirtualTable>()) {
    if (matches(vt->tbl_name.name.value, old_name)) {
      vt->tbl_name.name = ast::Name::bare(std::string(new_name));
      changed = true;
    }
  } else if (auto* tr = stmt->get_if<ast::Stmt::CreateTrigger>()) {
    const ast::Stmt before = *stmt;
    if (matches(tr->tbl_name.name.value, old_name))
      tr->tbl_name.name = ast::Name::bare(std::string(new_name));
    if (tr->when_clause) rewrite_check_expr_table_refs(**tr->when_clause, old_name, new_name);
    for (auto& cmd : tr->commands) rewrite_trigger_cmd_table_refs(cmd, old_name, new_name);
    changed = !(before == *stmt);
  } else if (auto* cv = stmt->get_if<ast::Stmt::CreateView>()) {
    // A view that reads the table reads it under the new name, as the
    // stock library keeps it working.
    const ast::Select before = cv->select;
    rewrite_select_table_refs(cv->select, old_name, new_name);
    changed = !(before == cv->select);
  }
  if (changed) row.sql = ast::fmt::to_sql(*stmt);
  return row;
}

VResult<std::optional<std::string>> alter_column_in_schema_sql(
    const std::optional<std::string>& sql, std::string_view table, std::string_view old_col,
    const ast::ColumnDefinition& def, bool rename) {
  if (!sql) return sql;
  auto stmt = parse_stored(*sql);
  if (!stmt)
    return ombry::err(refuse("Unexpected command during ALTER TABLE RENAME COLUMN processing"));
  const std::string& new_col = def.col_name.value;
  if (auto* ci = stmt->get_if<ast::Stmt::CreateIndex>()) {
    if (!matches(ci->tbl_name.value, table)) return sql;
    for (auto& c : ci->columns) rename_identifiers(*c.expr, old_col, new_col);
    if (ci->where_clause) rename_identifiers(**ci->where_clause, old_col, new_col);
    return std::optional<std::string>(ast::fmt::to_sql(*stmt));
  }
  auto* ct = stmt->get_if<ast::Stmt::CreateTable>();
  if (ct == nullptr) return sql;
  auto* body = ct->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  if (body == nullptr)
    return ombry::err(refuse("CREATE TABLE AS SELECT schemas cannot be altered"));
  if (!matches(ct->tbl_name.name.value, table)) {
    bool changed = false;
    for (auto& col : body->columns) {
      for (auto& nc : col.constraints) {
        if (auto* fk = nc.constraint.get_if<ast::ColumnConstraint::ForeignKey>()) {
          const auto before = fk->clause.columns;
          rewrite_fk_parent_cols_if_self_ref(fk->clause, table, old_col, new_col);
          changed |= !(before == fk->clause.columns);
        }
      }
    }
    for (auto& c : body->constraints) {
      if (auto* fk = c.constraint.get_if<ast::TableConstraint::ForeignKey>()) {
        const auto before = fk->clause.columns;
        rewrite_fk_parent_cols_if_self_ref(fk->clause, table, old_col, new_col);
        changed |= !(before == fk->clause.columns);
      }
    }
    if (!changed) return sql;
    return std::optional<std::string>(ast::fmt::to_sql(*stmt));
  }
  for (auto& col : body->columns) {
    if (matches(col.col_name.value, old_col)) {
      if (rename) {
        col.col_name = ast::Name::bare(new_col);
      } else {
        col = def;
      }
    }
  }
  for (auto& c : body->constraints) {
    if (auto* pk = c.constraint.get_if<ast::TableConstraint::PrimaryKey>()) {
      TRY(rename_key_list(pk->columns, old_col, new_col, "PRIMARY KEY"));
    } else if (auto* u = c.constraint.get_if<ast::TableConstraint::Unique>()) {
      TRY(rename_key_list(u->columns, old_col, new_col, "UNIQUE"));
    } else if (auto* ch = c.constraint.get_if<ast::TableConstraint::Check>()) {
      rename_identifiers(*ch->expr, old_col, new_col);
    } else if (auto* fk = c.constraint.get_if<ast::TableConstraint::ForeignKey>()) {
      for (auto& child : fk->columns) replace_if(child.col_name, old_col, new_col);
      rewrite_fk_parent_cols_if_self_ref(fk->clause, table, old_col, new_col);
    }
  }
  for (auto& col : body->columns)
    rewrite_column_references_if_needed(col.constraints, table, old_col, new_col);
  return std::optional<std::string>(ast::fmt::to_sql(*stmt));
}

VResult<std::string> rewrite_trigger_sql_for_table_rename(std::string_view sql,
                                                          std::string_view old_name,
                                                          std::string_view new_name,
                                                          std::string_view database) {
  qorda_parser::parser::Parser parser(sql);
  auto parsed = parser.next_cmd();
  if (!parsed)
    return ombry::err(refuse("failed to parse trigger SQL: " + parsed.error().to_string()));
  ast::Stmt::CreateTrigger* tr = nullptr;
  if (parsed.value() && parsed.value()->kind == ast::Cmd::Kind::Stmt)
    tr = parsed.value()->stmt.get_if<ast::Stmt::CreateTrigger>();
  if (tr == nullptr) return ombry::err(refuse("failed to parse trigger SQL: " + std::string(sql)));
  const bool here = !tr->tbl_name.db_name || matches(tr->tbl_name.db_name->value, database);
  if (here && matches(tr->tbl_name.name.value, old_name))
    tr->tbl_name.name = ast::Name::bare(std::string(new_name));
  if (tr->when_clause) rewrite_check_expr_table_refs(**tr->when_clause, old_name, new_name);
  for (auto& cmd : tr->commands) rewrite_trigger_cmd_table_refs(cmd, old_name, new_name);
  return ast::fmt::to_sql(parsed.value()->stmt);
}

}  // namespace qorda_core::schema
