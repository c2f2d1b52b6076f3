#include "engine/core/translate/translate.h"

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/select.h"
#include "engine/core/translate/trigger.h"
#include "engine/core/translate/vacuum_translate.h"
#include "engine/core/translate/view.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate {

namespace {

namespace ast = qorda_parser::ast;
using ast::Stmt;

VResult<void> parse_error(std::string text) {
  return ombry::err(VarloError::parse(std::move(text)));
}

VResult<void> not_supported(std::string_view what) {
  return parse_error(std::string(what) + " is not supported yet");
}

template <class... Ts>
bool is_one_of(const Stmt& s) {
  return (s.is<Ts>() || ...);
}

// The 47 pragma names as rows of one column, emitted as straight-line code.
void emit_pragma_list(vdbe::ProgramBuilder& program) {
  for (auto name : ast::all_pragma_names()) {
    std::size_t reg = program.alloc_register();
    program.emit_insn(vdbe::insn::String8{std::string(ast::pragma_name_text(name)), reg});
    program.emit_insn(vdbe::insn::ResultRow{reg, 1});
  }
  program.add_pragma_result_column("pragma_list");
}

VResult<void> translate_pragma(const Stmt::Pragma& pragma, emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program, const TranslateOptions& options,
                               vdbe::ConnectionPort* connection) {
  program.extend(vdbe::BuilderCapacityHints{0, 20, 0});
  if (schema::eq_ignore_ascii_case(pragma.name.name.value, "pragma_list")) {
    emit_pragma_list(program);
    return {};
  }
  // Pragma names match in any ASCII case (PRAGMA Integrity_Check is the
  // integrity check); a name that is no pragma compiles to a program that
  // does nothing.
  if (!ast::parse_pragma_name(schema::normalize_ident(pragma.name.name.value))) return {};
  if (options.translators && options.translators->pragma) {
    return options.translators->pragma(pragma, resolver, program, options, connection);
  }
  return not_supported("PRAGMA " + pragma.name.name.value);
}

// A materialized view's B-tree is written only by its recomputation, and
// its stored SELECT must keep naming what it reads: a registered view's
// storage is neither dropped as a table, indexed nor altered, and a table
// it reads is neither dropped nor renamed nor reshaped (adding a column
// changes nothing the view reads).
VResult<void> refuse_change_under_materialized_view(const Stmt& stmt,
                                                    const schema::Schema& catalogue) {
  const ast::QualifiedName* target = nullptr;
  std::string_view verb;
  if (const auto* d = stmt.get_if<Stmt::DropTable>()) {
    target = &d->tbl_name;
    verb = "drop";
  }
  if (const auto* a = stmt.get_if<ast::AlterTable>();
      a && !a->body.is<ast::AlterTableBody::AddColumn>()) {
    target = &a->name;
    verb = "alter";
  }
  if (const auto* c = stmt.get_if<Stmt::CreateIndex>()) {
    if (catalogue.is_materialized_view(c->tbl_name.value)) {
      return parse_error("views may not be indexed");
    }
  }
  if (target == nullptr) return {};
  if (target->db_name && !schema::eq_ignore_ascii_case(target->db_name->value, "main")) return {};
  const std::string& name = target->name.value;
  if (catalogue.is_materialized_view(name)) {
    if (verb == "drop") return parse_error("use DROP VIEW to delete view " + name);
    return parse_error("view " + name + " may not be altered");
  }
  for (const auto& view : catalogue.get_dependent_materialized_views(name)) {
    if (!catalogue.is_materialized_view(view)) continue;
    return parse_error("cannot " + std::string(verb) + " table " + name + ": materialized view " +
                       view + " depends on it");
  }
  return {};
}

// The base table a data change writes in the main database, if any. A
// materialized view's own rows are written only by its recomputation.
VResult<std::optional<std::string>> main_table_written(const Stmt& stmt,
                                                       const schema::Schema& catalogue,
                                                       bool view_maintenance) {
  const ast::QualifiedName* target = nullptr;
  if (const auto* i = stmt.get_if<Stmt::Insert>()) target = &i->tbl_name;
  if (const auto* d = stmt.get_if<Stmt::Delete>()) target = &d->tbl_name;
  if (const auto* u = stmt.get_if<ast::Update>()) target = &u->tbl_name;
  if (target == nullptr) return std::optional<std::string>{};
  if (target->db_name && !schema::eq_ignore_ascii_case(target->db_name->value, "main")) {
    return std::optional<std::string>{};
  }
  if (catalogue.is_materialized_view(target->name.value) && !view_maintenance) {
    return ombry::err(VarloError::parse("cannot modify materialized view " + target->name.value));
  }
  return std::optional<std::string>{target->name.value};
}

// Whether a schema holds an INSTEAD OF trigger on `view` for `event`.
bool has_instead_of(const schema::Schema& s, std::string_view view, ast::TriggerEvent::Kind event) {
  using K = ast::TriggerEvent::Kind;
  for (const auto& t : s.get_triggers_for_table(view)) {
    if (t->time != ast::TriggerTime::InsteadOf) continue;
    if (t->event.kind == event || (t->event.kind == K::UpdateOf && event == K::Update)) return true;
  }
  return false;
}

// A view has no rows of its own to change; its INSTEAD OF triggers do the
// statement's work.
VResult<void> refuse_write_to_view(const Stmt& stmt, const emitter::Resolver& resolver) {
  const ast::QualifiedName* target = nullptr;
  using K = ast::TriggerEvent::Kind;
  K event = K::Insert;
  if (const auto* i = stmt.get_if<Stmt::Insert>()) target = &i->tbl_name;
  if (const auto* d = stmt.get_if<Stmt::Delete>()) {
    target = &d->tbl_name;
    event = K::Delete;
  }
  if (const auto* u = stmt.get_if<ast::Update>()) {
    target = &u->tbl_name;
    event = K::Update;
  }
  if (target == nullptr || !names_a_view(resolver, *target)) return {};
  auto in_db = resolver.resolve_table_database_id(*target);
  if (in_db.ok()) {
    auto held = in_db.value() == emitter::MAIN_DB_ID
                    ? VResult<std::shared_ptr<const schema::Schema>>(resolver.schema_ref())
                    : resolver.cached_non_main_schema(in_db.value());
    if (held.ok() && held.value() && has_instead_of(*held.value(), target->name.value, event)) {
      return {};
    }
    if (in_db.value() != emitter::TEMP_DB_ID) {
      auto temp = resolver.cached_non_main_schema(emitter::TEMP_DB_ID);
      if (temp.ok() && temp.value() && has_instead_of(*temp.value(), target->name.value, event)) {
        return {};
      }
    }
  }
  return parse_error("cannot modify " + target->name.value + " because it is a view");
}

}  // namespace

bool is_write_statement(const Stmt& s) {
  return is_one_of<ast::AlterTable, Stmt::Analyze, Stmt::CreateIndex, Stmt::CreateTable,
                   Stmt::CreateTrigger, Stmt::CreateView, Stmt::CreateMaterializedView,
                   ast::CreateVirtualTable, Stmt::CreateType, Stmt::CreateDomain, Stmt::Delete,
                   Stmt::DropIndex, Stmt::DropTable, Stmt::DropView, Stmt::DropType,
                   Stmt::DropDomain, Stmt::Insert, ast::Update, Stmt::Optimize,
                   Stmt::CreateSequence, Stmt::DropSequence, Stmt::DropTrigger, Stmt::Reindex>(s);
}

bool is_change_counting_statement(const Stmt& s) {
  return is_one_of<Stmt::CreateIndex, Stmt::Delete, Stmt::Insert, ast::Update>(s);
}

VResult<void> translate_inner(Stmt stmt, emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                              const TranslateOptions& options, std::string_view sql) {
  if (options.query_only) {
    if (stmt.is<Stmt::Vacuum>()) return parse_error("Cannot execute VACUUM in query_only mode");
    if (is_write_statement(stmt)) {
      return parse_error("Cannot execute write statement in query_only mode");
    }
  }
  const bool write = is_write_statement(stmt);
  const StatementTranslators* tr = options.translators;
  bool read_mark = false;
  if (auto* d = stmt.get_if<Stmt::Delete>()) {
    if (!d->order_by.empty()) return parse_error("ORDER BY clause is not supported in DELETE");
    if (!d->where_clause && options.require_where) {
      return parse_error(
          "DELETE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) "
          "is enabled");
    }
  }
  if (auto* u = stmt.get_if<ast::Update>()) {
    if (!u->where_clause && options.require_where) {
      return parse_error(
          "UPDATE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) "
          "is enabled");
    }
  }
  if (is_one_of<Stmt::CreateType, Stmt::CreateDomain, Stmt::DropType, Stmt::DropDomain>(stmt) &&
      !options.custom_types) {
    return parse_error("Custom types require --experimental-custom-types flag");
  }
  if (stmt.is<Stmt::Pragma>()) {
    return parse_error("PRAGMA statement cannot be evaluated in a nested context");
  }
  const std::optional<std::string> written =
      TRY(main_table_written(stmt, resolver.schema(), options.view_maintenance));
  TRY(refuse_change_under_materialized_view(stmt, resolver.schema()));
  TRY(refuse_write_to_view(stmt, resolver));
  if (auto* s = stmt.get_if<ast::Select>()) {
    if (program.query_mode == vdbe::QueryMode::ExplainQueryPlan) {
      resolver.subquery_numbers() = display::SubqueryNumbers::of(*s);
    }
    TRY(translate_select(std::move(*s), resolver, program, QueryDestination{}, options,
                         &read_mark));
  } else if (auto* i = stmt.get_if<Stmt::Insert>()) {
    if (!tr || !tr->insert) return not_supported("INSERT");
    TRY(tr->insert(*i, resolver, program, options));
  } else if (auto* d = stmt.get_if<Stmt::Delete>()) {
    if (!tr || !tr->delete_) return not_supported("DELETE");
    TRY(tr->delete_(*d, resolver, program, options));
  } else if (auto* u = stmt.get_if<ast::Update>()) {
    if (!tr || !tr->update) return not_supported("UPDATE");
    TRY(tr->update(*u, resolver, program, options));
  } else if (auto* dt = stmt.get_if<Stmt::DropTable>()) {
    if (!tr || !tr->drop_table) return not_supported("DROP TABLE");
    TRY(tr->drop_table(*dt, resolver, program));
  } else if (auto* di = stmt.get_if<Stmt::DropIndex>()) {
    if (!tr || !tr->drop_index) return not_supported("DROP INDEX");
    TRY(tr->drop_index(*di, resolver, program));
  } else if (auto* c = stmt.get_if<Stmt::CreateTable>()) {
    if (!tr || !tr->create_table) return not_supported("CREATE TABLE");
    TRY(tr->create_table(*c, resolver, program, options));
  } else if (auto* c = stmt.get_if<Stmt::CreateIndex>()) {
    if (!tr || !tr->create_index) return not_supported("CREATE INDEX");
    TRY(tr->create_index(*c, resolver, program, options));
  } else if (auto* b = stmt.get_if<Stmt::Begin>()) {
    if (!tr || !tr->begin) return not_supported("BEGIN");
    TRY(tr->begin(*b, resolver, program));
  } else if (auto* c = stmt.get_if<Stmt::Commit>()) {
    if (!tr || !tr->commit) return not_supported("COMMIT");
    TRY(tr->commit(*c, resolver, program));
  } else if (auto* r = stmt.get_if<Stmt::Rollback>()) {
    if (!tr || !tr->rollback) return not_supported("ROLLBACK");
    TRY(tr->rollback(*r, program));
  } else if (auto* sp = stmt.get_if<Stmt::Savepoint>()) {
    if (!tr || !tr->savepoint) return not_supported("SAVEPOINT");
    TRY(tr->savepoint(*sp, program));
  } else if (auto* rl = stmt.get_if<Stmt::Release>()) {
    if (!tr || !tr->release) return not_supported("RELEASE");
    TRY(tr->release(*rl, program));
  } else if (auto* a = stmt.get_if<Stmt::Attach>()) {
    if (!tr || !tr->attach) return not_supported("ATTACH");
    TRY(tr->attach(*a, resolver, program, options));
  } else if (auto* d = stmt.get_if<Stmt::Detach>()) {
    if (!tr || !tr->detach) return not_supported("DETACH");
    TRY(tr->detach(*d, resolver, program, options));
  } else if (auto* ri = stmt.get_if<Stmt::Reindex>()) {
    // REINDEX declares its own write, and only when it names an index.
    if (!tr || !tr->reindex) return not_supported("REINDEX");
    TRY(tr->reindex(*ri, resolver, program, options));
  } else if (auto* op = stmt.get_if<Stmt::Optimize>()) {
    if (!tr || !tr->optimize) return not_supported("OPTIMIZE INDEX");
    TRY(tr->optimize(*op, resolver, program, options));
    return {};
  } else if (auto* vt = stmt.get_if<ast::CreateVirtualTable>()) {
    if (!tr || !tr->create_virtual_table) return not_supported("CREATE VIRTUAL TABLE");
    TRY(tr->create_virtual_table(*vt, resolver, program, options));
  } else if (auto* an = stmt.get_if<Stmt::Analyze>()) {
    if (!tr || !tr->analyze) return not_supported("ANALYZE");
    TRY(tr->analyze(*an, resolver, program, options));
  } else if (auto* cs = stmt.get_if<Stmt::CreateSequence>()) {
    if (!tr || !tr->create_sequence) return not_supported("CREATE SEQUENCE");
    TRY(tr->create_sequence(*cs, resolver, program, options));
  } else if (auto* ds = stmt.get_if<Stmt::DropSequence>()) {
    if (!tr || !tr->drop_sequence) return not_supported("DROP SEQUENCE");
    TRY(tr->drop_sequence(*ds, resolver, program, options));
  } else if (auto* ct = stmt.get_if<Stmt::CreateType>()) {
    if (!tr || !tr->create_type) return not_supported("CREATE TYPE");
    TRY(tr->create_type(*ct, resolver, program, options));
  } else if (auto* cd = stmt.get_if<Stmt::CreateDomain>()) {
    if (!tr || !tr->create_domain) return not_supported("CREATE DOMAIN");
    TRY(tr->create_domain(*cd, resolver, program, options));
  } else if (auto* dt = stmt.get_if<Stmt::DropType>()) {
    if (!tr || !tr->drop_type) return not_supported("DROP TYPE");
    TRY(tr->drop_type(dt->type_name, dt->if_exists, false, resolver, program));
  } else if (auto* dd = stmt.get_if<Stmt::DropDomain>()) {
    if (!tr || !tr->drop_type) return not_supported("DROP DOMAIN");
    TRY(tr->drop_type(dd->domain_name, dd->if_exists, true, resolver, program));
  } else if (auto* cv = stmt.get_if<Stmt::CreateView>()) {
    TRY(translate_create_view(cv->view_name, resolver, cv->select, cv->columns, cv->if_not_exists,
                              cv->temporary, sql, program));
  } else if (auto* dv = stmt.get_if<Stmt::DropView>();
             dv && tr && tr->drop_materialized_view &&
             resolver.schema().is_materialized_view(dv->view_name.name.value)) {
    TRY(tr->drop_materialized_view(*dv, resolver, program));
  } else if (auto* dv = stmt.get_if<Stmt::DropView>()) {
    TRY(translate_drop_view(resolver, dv->view_name, dv->if_exists, program));
  } else if (auto* ct = stmt.get_if<Stmt::CreateTrigger>()) {
    TRY(translate_create_trigger(*ct, resolver, sql, program));
  } else if (auto* dt = stmt.get_if<Stmt::DropTrigger>()) {
    TRY(translate_drop_trigger(*dt, resolver, program));
  } else if (auto* at = stmt.get_if<ast::AlterTable>()) {
    if (!tr || !tr->alter_table) return not_supported("ALTER TABLE");
    TRY(tr->alter_table(*at, resolver, program, options));
  } else if (auto* v = stmt.get_if<Stmt::Vacuum>()) {
    TRY(translate_vacuum(*v, program, options));
  } else if (auto* cm = stmt.get_if<Stmt::CreateMaterializedView>()) {
    if (!tr || !tr->create_materialized_view) return not_supported("CREATE MATERIALIZED VIEW");
    TRY(tr->create_materialized_view(*cm, resolver, program, options));
  } else {
    return not_supported("this statement");
  }
  if (written && tr && tr->maintain_materialized_views && !options.view_maintenance) {
    TRY(tr->maintain_materialized_views(*written, resolver, program, options));
  }
  // A query that writes (a sequence draw) is a write all the same.
  if (options.query_only && !write && program.writes_a_database()) {
    return parse_error("Cannot execute write statement in query_only mode");
  }
  if (write) {
    program.txn_mode = vdbe::TransactionMode::Write;
    // A statement that writes only the temporary or an attached database
    // leaves main alone (a read-only main still takes TEMP tables).
    if (!program.writes_a_database())
      program.begin_write_on_database(emitter::MAIN_DB_ID, resolver.schema().schema_version);
  } else if (read_mark) {
    if (program.txn_mode == vdbe::TransactionMode::None) {
      program.txn_mode = vdbe::TransactionMode::Read;
    }
    program.begin_read_on_database(emitter::MAIN_DB_ID, resolver.schema().schema_version);
  }
  return {};
}

VResult<vdbe::Program> translate(std::shared_ptr<const schema::Schema> schema, Stmt stmt,
                                 vdbe::QueryMode mode, const TranslateOptions& options,
                                 std::shared_ptr<vdbe::ConnectionPort> connection,
                                 std::string_view sql) {
  const bool change_cnt_on = is_change_counting_statement(stmt);
  vdbe::ProgramBuilder program(mode, vdbe::BuilderCapacityHints{1, 32, 2});
  program.mvcc_enabled = options.mvcc;
  program.capture_data_changes = options.capture_data_changes;
  program.prologue();
  emitter::Resolver resolver(schema, options.custom_types, options.reject_double_quoted_strings,
                             options.has_temp_database);
  resolver.set_connection(connection.get());
  if (auto* p = stmt.get_if<Stmt::Pragma>()) {
    TRY(translate_pragma(*p, resolver, program, options, connection.get()));
  } else {
    TRY(translate_inner(std::move(stmt), resolver, program, options, sql));
  }
  TRY(program.epilogue(schema->schema_version));
  return vdbe::ProgramBuilder::build(std::move(program), std::move(connection), change_cnt_on, sql);
}

}  // namespace qorda_core::translate
