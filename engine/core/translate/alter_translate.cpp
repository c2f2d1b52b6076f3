#include "engine/core/translate/alter_translate.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/alter_internal.h"
#include "engine/core/translate/expr/check_expr.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/generated.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/row_write_translate.h"
#include "engine/core/translate/update_translate.h"
#include "engine/core/vdbe/constant_default.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using translate::WalkControl;

namespace {

VarloError refuse(std::string text) { return VarloError::parse(std::move(text)); }

bool is_basic_type(std::string_view ty) {
  for (const char* t : {"INTEGER", "INT", "TEXT", "BLOB", "REAL", "ANY"}) {
    if (schema::eq_ignore_ascii_case(ty, t)) return true;
  }
  return false;
}

using alter::detail::AlterTarget;

// The probe every refusal of a non-empty table shares: an empty table
// jumps over the halt.
void emit_refusal_if_rows(vdbe::ProgramBuilder& program, const AlterTarget& t, std::size_t code,
                          std::string message) {
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(t.table));
  program.emit_insn(insn::OpenRead{cursor, t.table->root_page, t.db});
  const vdbe::BranchOffset empty = program.allocate_label();
  program.emit_insn(insn::Rewind{cursor, empty});
  // A refusal of the statement, reported as its run-time error (as a
  // RAISE(ABORT) is), not as an internal fault.
  program.emit_insn(insn::Halt{code, std::move(message), ast::ResolveType::Abort, std::nullopt});
  (void)program.preassign_label_to_next_insn(empty);
}

// The new column's name (and the altered table's name with it) replaced by
// the DEFAULT as written, outside subqueries.
VResult<ast::Expr> with_default_in_place(const ast::Expr& check, std::string_view table,
                                         std::string_view column, const ast::Expr& def) {
  ast::Expr out = check;
  TRY(translate::walk_expr_mut(out, [&](ast::Expr& e) -> VResult<WalkControl> {
    bool names_it = false;
    if (const auto* id = e.get_if<ast::Expr::Id>()) {
      names_it = schema::eq_ignore_ascii_case(id->name.value, column);
    } else if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
      names_it = schema::eq_ignore_ascii_case(q->table.value, table) &&
                 schema::eq_ignore_ascii_case(q->column.value, column);
    }
    if (!names_it) return WalkControl::Continue;
    e = def;
    return WalkControl::SkipChildren;
  }));
  return out;
}

// A domain constraint put onto one column: its placeholder `value` becomes
// the column, outside subqueries.
VResult<ast::Expr> value_as_column(const ast::Expr& check, const std::string& column) {
  ast::Expr out = check;
  TRY(translate::walk_expr_mut(out, [&](ast::Expr& e) -> VResult<WalkControl> {
    const ast::Name* n = nullptr;
    if (auto* id = e.get_if<ast::Expr::Id>()) n = &id->name;
    if (auto* nm = e.get_if<ast::Expr::Name>()) n = &nm->name;
    if (!n || !schema::eq_ignore_ascii_case(n->value, "value")) return WalkControl::Continue;
    e = ast::Expr{ast::Expr::Id{ast::Name{std::nullopt, column}}};
    return WalkControl::SkipChildren;
  }));
  return out;
}

// Each CHECK of the new column is evaluated once with the DEFAULT in the
// column's place: every existing row receives that same value.
VResult<void> emit_check_validation(vdbe::ProgramBuilder& program, const AlterTarget& t,
                                    const schema::Column& column, const ast::ColumnDefinition& def,
                                    translate::emitter::Resolver& resolver) {
  if (!column.default_value || alter::expr_contains_null(**column.default_value)) return {};
  struct Item {
    std::optional<std::string> name;
    ast::Expr expr;
  };
  std::vector<Item> items;
  for (const auto& nc : def.constraints) {
    if (const auto* ch = nc.constraint.get_if<ast::ColumnConstraint::Check>()) {
      items.push_back(
          Item{nc.name ? std::optional<std::string>(nc.name->value) : std::nullopt, *ch->expr});
    }
  }
  // A STRICT column of a domain type also answers to the domain's checks,
  // those of every domain it is built on included.
  if (t.table->is_strict) {
    const auto chain = resolver.schema().resolve_type_unchecked(column.ty_str);
    if (!chain.empty() && chain.front()->is_domain()) {
      for (const auto& type : chain) {
        for (const auto& c : type->constraints) {
          items.push_back(Item{c.name, TRY(value_as_column(*c.check, *column.name))});
        }
      }
    }
  }
  if (items.empty()) return {};
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(t.table));
  program.emit_insn(insn::OpenRead{cursor, t.table->root_page, t.db});
  const vdbe::BranchOffset end = program.allocate_label();
  program.emit_insn(insn::Rewind{cursor, end});
  for (const Item& item : items) {
    const ast::Expr check =
        TRY(with_default_in_place(item.expr, t.table->name, *column.name, **column.default_value));
    const std::size_t reg = program.alloc_register();
    TRY(translate::translate_expr(program, nullptr, check, reg, resolver));
    const vdbe::BranchOffset pass = program.allocate_label();
    program.emit_insn(insn::IsNull{reg, pass});
    program.emit_insn(insn::If{reg, pass, false});
    program.emit_insn(insn::Halt{275, item.name ? *item.name : ast::fmt::to_sql(item.expr),
                                 std::nullopt, std::nullopt});
    TRY(program.preassign_label_to_next_insn(pass));
  }
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

VResult<void> add_column(ast::ColumnDefinition& def, const AlterTarget& t,
                         translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                         const translate::TranslateOptions& options) {
  const schema::BTreeTable& table = *t.table;
  for (const auto& nc : def.constraints) {
    const auto* g = nc.constraint.get_if<ast::ColumnConstraint::Generated>();
    if (g && g->typ == ast::GeneratedColumnType::Stored) {
      return ombry::err(refuse("cannot add a STORED column"));
    }
  }
  for (const auto& nc : def.constraints) {
    const auto* g = nc.constraint.get_if<ast::ColumnConstraint::Generated>();
    if (!g) continue;
    if (!options.generated_columns) {
      return ombry::err(refuse("Generated columns require --experimental-generated-columns flag"));
    }
    TRY(translate::validate_generated_expr(*g->expr));
  }
  schema::Column column = TRY(schema::Column::try_from(def));
  if (!column.name || column.name->empty()) {
    return ombry::err(refuse("column name is missing in ALTER TABLE ADD COLUMN"));
  }
  const std::string& name = *column.name;
  if (column.is_generated()) {
    // The rules CREATE TABLE gives a generated column.
    const std::string quoted = "generated column \"" + name + "\" ";
    if (column.primary_key()) {
      return ombry::err(refuse(quoted + "cannot be part of the PRIMARY KEY"));
    }
    if (column.default_value) return ombry::err(refuse(quoted + "cannot have a DEFAULT value"));
  }
  // A key column would need an index built over the rows already there;
  // without one the stored definition would ask for an automatic index the
  // file does not have, and the file would no longer load.
  if (column.primary_key()) return ombry::err(refuse("Cannot add a PRIMARY KEY column"));
  if (column.unique()) return ombry::err(refuse("Cannot add a UNIQUE column"));
  if (table.get_column(name)) return ombry::err(refuse("duplicate column name: " + name));
  if (table.is_strict) {
    if (column.ty_str.empty()) {
      return ombry::err(refuse("missing datatype for " + table.name + "." + name));
    }
  }
  const schema::Schema& catalogue = resolver.schema();
  if (!column.ty_str.empty() && !is_basic_type(column.ty_str)) {
    const auto type = catalogue.get_type_def_unchecked(column.ty_str);
    if (!table.is_strict && type && type->is_domain()) {
      return ombry::err(
          refuse("domain type columns require STRICT tables: " + table.name + "." + name));
    }
    if (table.is_strict && !type) {
      return ombry::err(refuse("unknown datatype for " + table.name + "." + name + ": \"" +
                               column.ty_str + "\""));
    }
  }
  const bool type_mismatch = TRY(alter::strict_default_type_mismatch(column));
  if (table.is_strict && !column.default_value) {
    // The first DEFAULT along the type's chain is the column's.
    for (const auto& type : catalogue.resolve_type_unchecked(column.ty_str)) {
      if (type->default_value) {
        column.default_value = *type->default_value;
        break;
      }
    }
  }

  auto clone = std::make_shared<schema::BTreeTable>(table);
  clone->columns.push_back(column);
  clone->columns_changed();
  // Names the expression uses, its self-reference and cycles are refused
  // before anything runs.
  if (column.is_generated()) TRY(clone->prepare_generated_columns());
  std::vector<std::string> column_names;
  for (const auto& c : clone->columns) column_names.push_back(c.name.value_or(""));
  for (const auto& nc : def.constraints) {
    if (const auto* ch = nc.constraint.get_if<ast::ColumnConstraint::Check>()) {
      // A CHECK the table could never evaluate is refused before it is stored.
      TRY(translate::validate_check_expr(*ch->expr, table.name, column_names));
      clone->check_constraints.push_back(schema::CheckConstraint::make(
          nc.name ? std::optional<std::string>(nc.name->value) : std::nullopt, *ch->expr, name));
    } else if (const auto* fk = nc.constraint.get_if<ast::ColumnConstraint::ForeignKey>()) {
      if (fk->clause.columns.size() > 1) {
        return ombry::err(refuse("foreign key on " + name +
                                 " should reference only one column of table " +
                                 fk->clause.tbl_name.value));
      }
      schema::ForeignKey key;
      key.child_columns.push_back(name);
      key.parent_table = schema::normalize_ident(fk->clause.tbl_name.value);
      for (const auto& pc : fk->clause.columns) {
        key.parent_columns.push_back(schema::normalize_ident(pc.col_name.value));
      }
      for (const auto& arg : fk->clause.args) {
        if (const auto* d = arg.get_if<ast::RefArg::OnDelete>()) key.on_delete = d->act;
        if (const auto* u = arg.get_if<ast::RefArg::OnUpdate>()) key.on_update = u->act;
      }
      key.deferred = fk->defer_clause && fk->defer_clause->deferrable &&
                     fk->defer_clause->init_deferred == ast::InitDeferredPred::InitiallyDeferred;
      std::size_t order = 0;
      for (const auto& existing : clone->foreign_keys) {
        order = std::max(order, existing->decl_order + 1);
      }
      key.decl_order = order;
      clone->foreign_keys.push_back(std::make_shared<const schema::ForeignKey>(std::move(key)));
    }
  }
  // The new column's domain checks guard the rows written from now on, as
  // they will once the table is loaded again.
  if (clone->is_strict) {
    schema::BTreeTable only = *clone;
    only.columns = {column};
    only.check_constraints.clear();
    only.propagate_domain_constraints(catalogue);
    for (auto& c : only.check_constraints) clone->check_constraints.push_back(std::move(c));
  }

  ast::Update update = TRY(alter::detail::schema_row_update(
      alter::detail::RowKind::Table, t.schema_table, clone->to_sql(), table.name));

  // Refusals that only rows already in the table make true.
  if (column.is_generated()) {
    // A generated column's value differs from row to row: only the new
    // column's CHECKs and NOT NULL are tested on each row as computed.
    const auto found = clone->get_column(name);
    if (!found) {
      return ombry::err(
          refuse("new generated column unexpectedly missing from table " + clone->name));
    }
    TRY(alter::detail::emit_column_row_checks(program, t, *clone, found->first, def, resolver, 1,
                                              "NOT NULL constraint failed"));
  } else {
    std::optional<std::string> refusal;
    if (column.notnull() &&
        (!column.default_value || alter::expr_contains_null(**column.default_value))) {
      refusal = "Cannot add a NOT NULL column with default value NULL";
    } else if (column.default_value && !vdbe::is_constant_default(**column.default_value)) {
      refusal = std::string(vdbe::kNonConstantDefault);
    }
    if (refusal) emit_refusal_if_rows(program, t, 1, *refusal);
    if (type_mismatch) emit_refusal_if_rows(program, t, 1, "type mismatch on DEFAULT");
    TRY(emit_check_validation(program, t, column, def, resolver));
  }

  auto added = std::make_shared<const schema::Column>(column);
  vdbe::CheckConstraintList checks;
  for (const auto& c : clone->check_constraints) {
    checks.push_back(std::make_shared<const schema::CheckConstraint>(c));
  }
  const vdbe::ForeignKeyList fks = clone->foreign_keys;
  const std::size_t db = t.db;
  const auto version = static_cast<std::int32_t>(t.schema_version + 1);
  const std::string table_name = table.name;
  return translate_update_for_schema_change(
      update, resolver, program, options, [&](vdbe::ProgramBuilder& p) -> VResult<void> {
        p.emit_insn(insn::SetCookie{db, vdbe::Cookie::SchemaVersion, version, 0});
        p.emit_insn(insn::AddColumn{db, table_name, added, checks, fks});
        return {};
      });
}

}  // namespace

namespace alter {

VResult<bool> strict_default_type_mismatch(const schema::Column& column) {
  if (!column.default_value) return false;
  const ast::Expr& def = **column.default_value;
  if (!vdbe::has_constant_default_shape(def)) return false;
  types::Value v = TRY(vdbe::eval_constant_default_value(def));
  if (v.is_null()) return false;
  if (auto converted = column.affinity().convert(v.as_ref())) v = std::move(*converted);
  const std::string& ty = column.ty_str;
  if (schema::eq_ignore_ascii_case(ty, "INTEGER") || schema::eq_ignore_ascii_case(ty, "INT")) {
    if (v.is_integer()) return false;
    if (!v.is_float()) return true;
    const double d = *v.as_float();
    // Saturating conversion, as a cast to a 64-bit integer does.
    std::int64_t i = 0;
    if (std::isnan(d)) {
      i = 0;
    } else if (d >= 9223372036854775807.0) {
      i = std::numeric_limits<std::int64_t>::max();
    } else if (d <= -9223372036854775808.0) {
      i = std::numeric_limits<std::int64_t>::min();
    } else {
      i = static_cast<std::int64_t>(d);
    }
    return static_cast<double>(i) != d;
  }
  if (schema::eq_ignore_ascii_case(ty, "REAL")) return !v.is_float();
  if (schema::eq_ignore_ascii_case(ty, "TEXT")) return !v.is_text();
  if (schema::eq_ignore_ascii_case(ty, "BLOB")) return !v.is_blob();
  return false;
}

bool expr_contains_null(const ast::Expr& expr) {
  bool found = false;
  (void)translate::walk_expr(expr, [&](const ast::Expr& e) -> VResult<WalkControl> {
    if (const auto* l = e.get_if<ast::Expr::Literal>()) {
      if (l->literal.kind == ast::Literal::Kind::Null) found = true;
    }
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

bool check_expr_references_column(const ast::Expr& expr, std::string_view column) {
  bool found = false;
  (void)translate::walk_expr(expr, [&](const ast::Expr& e) -> VResult<WalkControl> {
    const ast::Name* n = nullptr;
    if (const auto* id = e.get_if<ast::Expr::Id>()) n = &id->name;
    if (const auto* nm = e.get_if<ast::Expr::Name>()) n = &nm->name;
    if (const auto* q = e.get_if<ast::Expr::Qualified>()) n = &q->column;
    if (const auto* d = e.get_if<ast::Expr::DoublyQualified>()) n = &d->column;
    if (n && schema::eq_ignore_ascii_case(n->value, column)) found = true;
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

}  // namespace alter

VResult<void> translate_alter_table(ast::AlterTable& stmt, translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options) {
  const std::string& name = stmt.name.name.value;
  AlterTarget t;
  // An unqualified name is the first database's that holds it: temp, then
  // main, then the attached ones.
  t.db = stmt.name.db_name ? TRY(resolver.resolve_database_id(stmt.name))
                           : TRY(resolver.resolve_unqualified_existing_database_id(
                                 name, translate::emitter::Resolver::schema_has_table_like_object));
  if (t.db == translate::emitter::MAIN_DB_ID) {
    t.cat = resolver.schema_ref();
  } else {
    t.cat = TRY(resolver.cached_non_main_schema(t.db));
    if (!t.cat) return ombry::err(refuse("no such table: " + name));
    t.db_name = resolver.get_database_name_by_index(t.db).value_or("main");
    t.schema_table = t.db_name + ".sqlite_schema";
  }
  const schema::Schema& cat = *t.cat;
  t.schema_version = cat.schema_version;
  program.txn_mode = vdbe::TransactionMode::Write;
  program.begin_write_on_database(t.db, t.schema_version);
  if (schema::is_system_table(name)) {
    return ombry::err(refuse("table " + name + " may not be modified"));
  }
  if (const auto* to = stmt.body.get_if<ast::AlterTableBody::RenameTo>()) {
    const std::string lowered = schema::normalize_ident(to->name.value);
    if (lowered.starts_with("sqlite_") || lowered.starts_with("__qorda_internal_")) {
      return ombry::err(refuse("Object name reserved for internal use: " + to->name.value));
    }
  }
  const std::string key = schema::Schema::normalize_table_lookup_name(name);
  auto found = cat.get_table(key);
  if (!found && cat.get_view(name)) {
    if (stmt.body.is<ast::AlterTableBody::AddColumn>()) {
      return ombry::err(refuse("Cannot add a column to a view"));
    }
    return ombry::err(refuse("view " + name + " may not be altered"));
  }
  if (!found) return ombry::err(refuse("no such table: " + name));
  t.table = found->btree_shared();
  if (!t.table) {
    const auto* to = stmt.body.get_if<ast::AlterTableBody::RenameTo>();
    const auto* vt = std::get_if<std::shared_ptr<const schema::VirtualTable>>(&found->node);
    if (vt && *vt && (*vt)->kind == qorda_ext::types::VTabKind::VirtualTable && to) {
      return alter::detail::rename_virtual_to(to->name, *vt, t, program, options);
    }
    return ombry::err(refuse("ALTER TABLE is only supported for BTree tables"));
  }
  if (auto* add = stmt.body.get_if<ast::AlterTableBody::AddColumn>()) {
    return add_column(add->column, t, resolver, program, options);
  }
  if (auto* to = stmt.body.get_if<ast::AlterTableBody::RenameTo>()) {
    return alter::detail::rename_to(to->name, t, resolver, program, options);
  }
  if (auto* drop = stmt.body.get_if<ast::AlterTableBody::DropColumn>()) {
    return alter::detail::drop_column(drop->name, t, resolver, program, options);
  }
  if (auto* rc = stmt.body.get_if<ast::AlterTableBody::RenameColumn>()) {
    ast::ColumnDefinition def;
    def.col_name = rc->new_;
    return alter::detail::alter_column(rc->old, def, true, t, resolver, program, options);
  }
  auto& ac = *stmt.body.get_if<ast::AlterTableBody::AlterColumn>();
  return alter::detail::alter_column(ac.old, ac.new_, false, t, resolver, program, options);
}

}  // namespace qorda_core
