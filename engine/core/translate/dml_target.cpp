#include "engine/core/translate/dml_target.h"

#include "engine/core/schema/ident.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/key_order.h"

namespace qorda_core::dml {

namespace ast = qorda_parser::ast;

VResult<TargetDatabase> target_database(const translate::emitter::Resolver& resolver,
                                        const ast::QualifiedName& name) {
  TargetDatabase t;
  t.db = TRY(resolver.resolve_table_database_id(name));
  t.schema = t.db == 0 ? resolver.schema_ref() : TRY(resolver.cached_non_main_schema(t.db));
  return t;
}

VResult<void> check_protected_target(const ast::QualifiedName& name,
                                     translate::StatementOrigin origin) {
  const std::string& written = name.name.value;
  const std::string key = schema::Schema::normalize_table_lookup_name(written);
  // The guard reads the normalised name: any letter case, and the temp
  // schema table's names, mean the same system table.
  if (origin == translate::StatementOrigin::User &&
      (key == "sqlite_schema" || key.starts_with("__qorda_internal_"))) {
    return ombry::err(VarloError::parse("table " + written + " may not be modified"));
  }
  return {};
}

VResult<std::shared_ptr<const schema::BTreeTable>> target_table(const schema::Schema& cat,
                                                                const ast::QualifiedName& name,
                                                                translate::StatementOrigin origin) {
  const std::string& written = name.name.value;
  TRY(check_protected_target(name, origin));
  auto t = cat.get_table(schema::Schema::normalize_table_lookup_name(written));
  if (!t) return ombry::err(VarloError::parse("no such table: " + written));
  // Virtual tables take their own translation (vtab_dml_translate.h).
  if (t->virtual_table()) return ombry::err(VarloError::internal("not a B-tree table: " + written));
  auto b = t->btree_shared();
  if (!b) return ombry::err(VarloError::parse("no such table: " + written));
  return b;
}

VResult<std::string> rowid_reference(const schema::BTreeTable& table) {
  if (auto alias = table.rowid_alias_column()) {
    if (table.columns[*alias].name) return *table.columns[*alias].name;
  }
  for (const char* n : {"rowid", "_rowid_", "oid"}) {
    if (!table.get_column(n)) return std::string(n);
  }
  return ombry::err(VarloError::parse("not supported yet: a table whose columns hide its rowid"));
}

VResult<std::vector<std::string>> row_locator(const schema::BTreeTable& table) {
  if (table.has_rowid) return std::vector<std::string>{TRY(rowid_reference(table))};
  const auto key_order = key_order_index(table);
  std::vector<std::string> names;
  for (std::size_t k = 0; k < key_column_count(table); ++k) {
    names.push_back(table.columns[key_order->columns[k].pos_in_table].name.value_or(""));
  }
  return names;
}

ast::FromClause target_from(const ast::QualifiedName& name,
                            const std::optional<ast::Indexed>& indexed) {
  ast::SelectTable::Table t;
  t.name = ast::QualifiedName{name.db_name, name.name, std::nullopt};
  t.indexed = indexed;
  if (name.alias) t.alias = ast::As{ast::As::Kind::As, *name.alias};
  return ast::FromClause{ast::SelectTable(std::move(t)), {}};
}

VResult<void> append_update_from(ast::FromClause& query_from,
                                 std::optional<ast::FromClause>& update_from,
                                 const std::string& identifier) {
  if (!update_from) return {};
  auto check = [&](const ast::SelectTable& st) -> VResult<void> {
    if (const auto* tt = st.get_if<ast::SelectTable::Table>()) {
      const std::string id = tt->alias ? tt->alias->name.value : tt->name.name.value;
      if (schema::eq_ignore_ascii_case(id, identifier)) {
        return ombry::err(
            VarloError::parse("target object/alias may not appear in FROM clause: " + identifier));
      }
    }
    return {};
  };
  TRY(check(*update_from->select));
  for (const auto& j : update_from->joins) TRY(check(*j.table));
  query_from.joins.push_back(
      ast::JoinedSelectTable{ast::JoinOperator{}, std::move(update_from->select), std::nullopt});
  for (auto& j : update_from->joins) query_from.joins.push_back(std::move(j));
  return {};
}

bool values_hold_subquery(const std::vector<ast::ExprList>& rows) {
  bool found = false;
  for (const auto& row : rows) {
    for (const auto& cell : row) {
      (void)translate::walk_expr(*cell, [&](const ast::Expr& e) -> VResult<translate::WalkControl> {
        if (e.is<ast::Expr::Subquery>() || e.is<ast::Expr::Exists>() ||
            e.is<ast::Expr::InSelect>()) {
          found = true;
        }
        return translate::WalkControl::Continue;
      });
    }
  }
  return found;
}

}  // namespace qorda_core::dml
