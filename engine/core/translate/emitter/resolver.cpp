#include "engine/core/translate/emitter/resolver.h"

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/vdbe/connection_port.h"

namespace qorda_core::translate::emitter {

namespace ast = qorda_parser::ast;

Resolver::Resolver(std::shared_ptr<const schema::Schema> schema, bool custom_types_enabled,
                   bool reject_double_quoted_strings, bool has_temp_database)
    : schema_(std::move(schema)),
      subquery_affinities_(std::make_shared<std::map<ast::TableInternalId, ExprAffinityInfo>>()),
      pending_subqueries_(std::make_shared<std::map<ast::TableInternalId, PendingSubquery>>()),
      custom_types_enabled_(custom_types_enabled),
      reject_double_quoted_strings_(reject_double_quoted_strings),
      has_temp_database_(has_temp_database) {}

VResult<std::size_t> Resolver::resolve_database_id(const ast::QualifiedName& name) const {
  if (!name.db_name) return MAIN_DB_ID;
  const std::string lowered = schema::normalize_ident(name.db_name->value);
  if (lowered == "main") return MAIN_DB_ID;
  if (lowered == "temp") return TEMP_DB_ID;
  if (connection_) {
    if (auto id = connection_->attached_database_index(lowered)) return *id;
  }
  return ombry::err(VarloError::invalid_argument("no such database: " + lowered));
}

namespace {

// The main database's schema table by either of its names: the temporary
// database's own is reached as sqlite_temp_schema or with the temp prefix.
bool names_main_schema_table(std::string_view name) {
  return schema::eq_ignore_ascii_case(name, "sqlite_schema") ||
         schema::eq_ignore_ascii_case(name, "sqlite_master");
}

}  // namespace

VResult<std::size_t> Resolver::resolve_table_database_id(const ast::QualifiedName& name) const {
  if (name.db_name) return resolve_database_id(name);
  if (resolve_existing_table_database_id(name.name.value) == TEMP_DB_ID) return TEMP_DB_ID;
  if (names_main_schema_table(name.name.value)) return MAIN_DB_ID;
  // An unqualified name means the temporary database's table when it has
  // one: TEMP objects hide main's of the same name.
  if (connection_ && connection_->has_temp_objects()) {
    auto temp = TRY(cached_non_main_schema(TEMP_DB_ID));
    if (temp->get_table(name.name.value)) return TEMP_DB_ID;
  }
  return MAIN_DB_ID;
}

VResult<std::size_t> Resolver::resolve_unqualified_existing_database_id(
    std::string_view name,
    const std::function<bool(const schema::Schema&, std::string_view)>& holds) const {
  if (names_main_schema_table(name)) return MAIN_DB_ID;
  if (connection_ && connection_->has_temp_objects()) {
    auto temp = TRY(cached_non_main_schema(TEMP_DB_ID));
    if (holds(*temp, name)) return TEMP_DB_ID;
  }
  if (holds(*schema_, name)) return MAIN_DB_ID;
  if (!connection_) return MAIN_DB_ID;
  for (std::size_t id : connection_->attached_database_ids()) {
    if (id == MAIN_DB_ID) return MAIN_DB_ID;
    auto s = TRY(cached_non_main_schema(id));
    if (holds(*s, name)) return id;
  }
  return MAIN_DB_ID;
}

bool Resolver::schema_has_table_like_object(const schema::Schema& schema, std::string_view name) {
  return schema.get_table(name).has_value() || schema.get_view(name) != nullptr;
}

std::size_t Resolver::resolve_existing_table_database_id(std::string_view table_name) const {
  if (schema::eq_ignore_ascii_case(table_name, "sqlite_temp_schema") ||
      schema::eq_ignore_ascii_case(table_name, "sqlite_temp_master")) {
    return TEMP_DB_ID;
  }
  return MAIN_DB_ID;
}

std::optional<std::string> Resolver::get_database_name_by_index(std::size_t id) const {
  if (id == MAIN_DB_ID) return std::string("main");
  if (id == TEMP_DB_ID) return std::string("temp");
  if (connection_) return connection_->database_name(id);
  return std::nullopt;
}

VResult<std::shared_ptr<const schema::Schema>> Resolver::cached_non_main_schema(
    std::size_t id) const {
  if (auto it = attached_schemas_->find(id); it != attached_schemas_->end()) return it->second;
  std::shared_ptr<const schema::Schema> s;
  if (connection_) s = connection_->schema(id);
  if (!s)
    return ombry::err(
        VarloError::internal("Database ID should be valid after resolve_database_id"));
  (*attached_schemas_)[id] = s;
  return s;
}

VResult<void> Resolver::cache_scalar_expr_reg(const ast::Expr& expr, std::size_t reg,
                                              std::uint8_t flags, const TableReferences& tables) {
  std::optional<types::CollationSeq> explicit_coll;
  std::optional<types::CollationSeq> column_coll;
  bool column_seen = false;
  std::vector<const ast::Expr*> stack{&expr};
  while (!stack.empty()) {
    const ast::Expr* e = stack.back();
    stack.pop_back();
    if (e->get_if<ast::Expr::Array>() || e->get_if<ast::Expr::Subscript>()) {
      return ombry::err(
          VarloError::internal("internal error: entered unreachable code: Array and Subscript are "
                               "desugared into function calls by the parser"));
    }
    if (auto* c = e->get_if<ast::Expr::Collate>()) {
      if (!explicit_coll) {
        auto r = schema::collation_from_name(c->collation.value);
        explicit_coll = r.ok() ? *r : types::CollationSeq::binary();
      }
      stack.push_back(&*c->expr);
      continue;
    }
    if (auto* c = e->get_if<ast::Expr::Column>()) {
      const Table* t = tables.find_table(c->table);
      if (!t) return ombry::err(VarloError::parse("table not found"));
      if (c->column >= t->columns().size())
        return ombry::err(VarloError::parse("column not found"));
      if (!column_seen) {
        column_seen = true;
        column_coll = t->columns()[c->column].collation();
      }
      continue;
    }
    // Operands in left-before-right order: push right first.
    if (auto* b = e->get_if<ast::Expr::Binary>()) {
      stack.push_back(&*b->rhs);
      stack.push_back(&*b->lhs);
    } else if (auto* u = e->get_if<ast::Expr::Unary>()) {
      stack.push_back(&*u->expr);
    } else if (auto* p = e->get_if<ast::Expr::Parenthesized>()) {
      for (auto it = p->exprs.rbegin(); it != p->exprs.rend(); ++it) stack.push_back(&**it);
    } else if (auto* f = e->get_if<ast::Expr::FunctionCall>()) {
      for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) stack.push_back(&**it);
    } else if (auto* c2 = e->get_if<ast::Expr::Cast>()) {
      stack.push_back(&*c2->expr);
    }
  }
  CachedExprReg entry{expr, reg, std::nullopt, false, flags};
  if (explicit_coll) {
    entry.collation = explicit_coll;
    entry.collation_is_explicit = true;
  } else {
    entry.collation = column_coll;
  }
  expr_cache_.push_back(std::move(entry));
  return {};
}

const CachedExprReg* Resolver::find_cached_expr(const ast::Expr& expr) const {
  if (!expr_cache_enabled_) return nullptr;
  for (auto it = expr_cache_.rbegin(); it != expr_cache_.rend(); ++it) {
    if (it->expr == expr) return &*it;
  }
  return nullptr;
}

Resolver Resolver::fork() const {
  Resolver r(schema_, custom_types_enabled_, reject_double_quoted_strings_, has_temp_database_);
  r.subquery_affinities_ = subquery_affinities_;
  r.pending_subqueries_ = pending_subqueries_;
  r.shared_cte_tables_ = shared_cte_tables_;
  r.subquery_numbers_ = subquery_numbers_;
  r.connection_ = connection_;
  r.attached_schemas_ = attached_schemas_;
  r.view_database_ = view_database_;
  return r;
}

Resolver Resolver::fork_with_expr_cache() const {
  Resolver r = fork();
  r.expr_cache_ = expr_cache_;
  r.expr_cache_enabled_ = expr_cache_enabled_;
  r.register_affinities_ = register_affinities_;
  r.register_collations_ = register_collations_;
  r.self_table_ = self_table_;
  return r;
}

const schema::Column* Resolver::self_table_column(std::size_t reg) const {
  if (!self_table_ || !self_table_->table) return nullptr;
  const auto& cols = self_table_->table->columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // The rowid alias is read from the rowid register.
    const std::size_t at =
        cols[i].is_rowid_alias() ? self_table_->rowid_reg : self_table_->base + i;
    if (at == reg) return &cols[i];
  }
  return nullptr;
}

const schema::Column* Resolver::self_table_column_at(std::size_t index) const {
  if (!self_table_ || !self_table_->table) return nullptr;
  const auto& cols = self_table_->table->columns;
  return index < cols.size() ? &cols[index] : nullptr;
}

}  // namespace qorda_core::translate::emitter
