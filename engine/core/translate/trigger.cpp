#include "engine/core/translate/trigger.h"

#include "engine/core/schema/ident.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/schema_rows.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate {

namespace {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;

VResult<void> trigger_error(std::string text) {
  return ombry::err(VarloError::parse(std::move(text)));
}

VResult<std::shared_ptr<const schema::Schema>> schema_of(const emitter::Resolver& resolver,
                                                         std::size_t db) {
  if (db == emitter::MAIN_DB_ID) return resolver.schema_ref();
  return resolver.cached_non_main_schema(db);
}

bool holds_table_or_view(const schema::Schema& s, std::string_view name) {
  return s.get_table(name).has_value() || s.get_view(name) != nullptr;
}

}  // namespace

std::string create_trigger_to_sql(const ast::Stmt::CreateTrigger& stmt) {
  ast::Stmt::CreateTrigger copy = stmt;
  copy.trigger_name.db_name.reset();
  return ast::fmt::to_sql(ast::Stmt(std::move(copy)));
}

VResult<void> translate_create_trigger(const ast::Stmt::CreateTrigger& stmt,
                                       emitter::Resolver& resolver, std::string_view sql,
                                       vdbe::ProgramBuilder& program) {
  const std::string& name = stmt.trigger_name.name.value;
  const std::string& table_name = stmt.tbl_name.name.value;
  // The database the table lives in: its qualifier's, else the first
  // (temp, main, attached) holding it.
  std::size_t table_db = emitter::MAIN_DB_ID;
  if (stmt.tbl_name.db_name) {
    table_db = TRY(resolver.resolve_database_id(stmt.tbl_name));
  } else {
    table_db =
        TRY(resolver.resolve_unqualified_existing_database_id(table_name, holds_table_or_view));
  }
  std::size_t db = emitter::MAIN_DB_ID;
  if (stmt.temporary) {
    if (stmt.trigger_name.db_name &&
        !schema::eq_ignore_ascii_case(stmt.trigger_name.db_name->value, "temp")) {
      return trigger_error("temporary trigger may not have qualified name");
    }
    db = emitter::TEMP_DB_ID;
  } else if (stmt.trigger_name.db_name) {
    db = TRY(resolver.resolve_database_id(stmt.trigger_name));
    if (!stmt.tbl_name.db_name) table_db = db;
  } else {
    // A trigger on a temporary table is temporary itself.
    db = table_db == emitter::TEMP_DB_ID ? emitter::TEMP_DB_ID : table_db;
  }
  if (db != emitter::TEMP_DB_ID && table_db != db) {
    return trigger_error("trigger " + name + " cannot reference objects in database " +
                         (stmt.tbl_name.db_name ? stmt.tbl_name.db_name->value : std::string()));
  }
  std::shared_ptr<const schema::Schema> held = TRY(schema_of(resolver, db));
  const schema::Schema& cat = *held;
  std::shared_ptr<const schema::Schema> table_held = TRY(schema_of(resolver, table_db));
  program.begin_write_on_database(db, cat.schema_version);

  if (schema::is_system_table(table_name)) {
    return trigger_error("cannot create trigger on system table");
  }
  if (cat.get_trigger(name)) {
    if (stmt.if_not_exists) return {};
    return trigger_error("trigger " + name + " already exists");
  }
  const auto table = table_held->get_table(table_name);
  const auto view = table ? nullptr : table_held->get_view(table_name);
  if (!table && !view) return trigger_error("no such table: " + table_name);
  if (table && table->virtual_table()) {
    return trigger_error("cannot create triggers on virtual tables");
  }
  const bool instead = stmt.time == ast::TriggerTime::InsteadOf;
  if (view && !instead) {
    const char* when = stmt.time == ast::TriggerTime::After ? "AFTER" : "BEFORE";
    return trigger_error(std::string("cannot create ") + when + " trigger on view: " + table_name);
  }
  if (table && instead) {
    return trigger_error("cannot create INSTEAD OF trigger on table: " + table_name);
  }
  // The row names the table as it was declared.
  const std::string declared = table ? table->name() : view->name;

  std::string text = stored_trigger_sql(sql).value_or(create_trigger_to_sql(stmt));
  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) return trigger_error("the catalogue has no sqlite_schema table");
  TRY(emit_file_format_if_new(program, db));
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
  program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::literal(1), db});
  const std::size_t r_root = program.alloc_register();
  program.emit_insn(insn::Integer{0, r_root});
  (void)emit_schema_row(program, c, "trigger", name, declared, r_root, std::move(text));
  program.emit_insn(insn::Close{c});
  program.emit_insn(insn::SetCookie{db, vdbe::Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  program.emit_insn(insn::ParseSchema{
      db, "type = 'trigger' AND name = '" + schema::doubled_single_quotes(name) + "'"});
  return {};
}

VResult<void> translate_drop_trigger(const ast::Stmt::DropTrigger& stmt,
                                     emitter::Resolver& resolver, vdbe::ProgramBuilder& program) {
  const std::string& name = stmt.trigger_name.name.value;
  std::size_t db = emitter::MAIN_DB_ID;
  if (stmt.trigger_name.db_name) {
    db = TRY(resolver.resolve_database_id(stmt.trigger_name));
  } else {
    db = TRY(resolver.resolve_unqualified_existing_database_id(
        name,
        [](const schema::Schema& s, std::string_view n) { return s.get_trigger(n) != nullptr; }));
  }
  std::shared_ptr<const schema::Schema> held = TRY(schema_of(resolver, db));
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);
  auto trigger = cat.get_trigger(name);
  if (!trigger) {
    if (stmt.if_exists) return {};
    return trigger_error("no such trigger: " + name);
  }
  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) return trigger_error("the catalogue has no sqlite_schema table");
  TRY(emit_delete_rows_matching(program, schema_table, db, 1, trigger->name, "trigger"));
  program.emit_insn(insn::SetCookie{db, vdbe::Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  program.emit_insn(insn::DropTrigger{db, trigger->name});
  return {};
}

}  // namespace qorda_core::translate
