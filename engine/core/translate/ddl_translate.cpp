#include "engine/core/translate/ddl_translate.h"

#include <algorithm>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/analyze_translate.h"
#include "engine/core/translate/delete_translate.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/expr/check_expr.h"
#include "engine/core/translate/expr/generated.h"
#include "engine/core/translate/fk_translate.h"
#include "engine/core/translate/schema_rows.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
using vdbe::Cookie;

namespace {

std::string ddl_lower_ascii(std::string_view s) { return schema::normalize_ident(s); }

// The numbers of the automatic indexes the table needs, one per distinct
// UNIQUE or PRIMARY KEY column set in declaration order. The rowid primary
// key takes no number; a WITHOUT ROWID table's primary key takes one but
// gets no index of its own, the table's B-tree being keyed by it.
std::vector<std::size_t> autoindex_numbers(const schema::BTreeTable& t) {
  std::vector<const schema::UniqueSet*> seen;
  std::vector<std::size_t> numbers;
  for (const auto& set : t.unique_sets) {
    if (set.is_primary_key && t.rowid_alias_column()) continue;
    bool dup = false;
    for (const auto* s : seen) dup = dup || s->columns == set.columns;
    if (dup) continue;
    seen.push_back(&set);
    if (set.is_primary_key && !t.has_rowid) continue;
    numbers.push_back(seen.size());
  }
  return numbers;
}

}  // namespace

void emit_schema_entry(vdbe::ProgramBuilder& program, std::size_t cursor, std::string_view type,
                       std::string_view name, std::string_view tbl_name, std::size_t root_reg,
                       const std::optional<std::string>& sql) {
  (void)translate::emit_schema_row(program, cursor, type, name, tbl_name, root_reg, sql);
}

VResult<void> emit_schema_entry(vdbe::ProgramBuilder& program, std::size_t cursor,
                                std::string_view type, std::string_view name,
                                std::string_view tbl_name, std::size_t root_reg,
                                const std::optional<std::string>& sql,
                                const std::optional<CdcSchemaCapture>& cdc) {
  const auto [rowid, record] =
      translate::emit_schema_row(program, cursor, type, name, tbl_name, root_reg, sql);
  if (cdc) TRY(cdc->emit_insert(program, rowid, record));
  return {};
}

VResult<void> translate_create_table(ast::Stmt::CreateTable& stmt,
                                     translate::emitter::Resolver& resolver,
                                     vdbe::ProgramBuilder& program,
                                     const translate::TranslateOptions& options) {
  std::size_t db = 0;
  if (stmt.temporary) {
    if (stmt.tbl_name.db_name && ddl_lower_ascii(stmt.tbl_name.db_name->value) != "temp")
      return ombry::err(VarloError::parse("temporary table name must be unqualified"));
    db = 1;
  } else if (stmt.tbl_name.db_name) {
    db = TRY(resolver.resolve_database_id(stmt.tbl_name));
  }
  if (stmt.body.is<ast::CreateTableBody::AsSelect>()) {
    return ombry::err(VarloError::parse("not supported yet: CREATE TABLE ... AS SELECT"));
  }
  const std::string& name = stmt.tbl_name.name.value;
  const std::string lname = ddl_lower_ascii(name);
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db != 0) held = TRY(resolver.cached_non_main_schema(db));
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);
  // The engine makes its internal tables through its own statements, and
  // so rebuilds the statistics tables of a compacted copy.
  const bool engine_own = options.origin != translate::StatementOrigin::User;
  if ((lname.starts_with("sqlite_") && !(engine_own && lname.starts_with("sqlite_stat"))) ||
      (lname.starts_with("__qorda_internal_") && !engine_own)) {
    return ombry::err(VarloError::parse("Object name reserved for internal use: " + name));
  }
  for (const auto& [tname, idxs] : cat.indexes()) {
    for (const auto& idx : idxs) {
      if (ddl_lower_ascii(idx->name) == lname)
        return ombry::err(VarloError::parse("index " + name + " already exists"));
    }
  }
  if (auto kind = cat.get_object_type(name)) {
    if (stmt.if_not_exists) return {};
    const bool view = *kind == schema::ObjectType::View;
    return ombry::err(
        VarloError::parse(std::string(view ? "view " : "table ") + name + " already exists"));
  }
  // Generation expressions and column names are checked once, here: a
  // stored definition passed these checks when it was created. Two columns
  // of one name would leave a table no reader can resolve.
  if (const auto* cc = stmt.body.get_if<ast::CreateTableBody::ColumnsAndConstraints>()) {
    for (std::size_t i = 0; i < cc->columns.size(); ++i) {
      const auto& def = cc->columns[i];
      for (const auto& nc : def.constraints) {
        if (const auto* g = nc.constraint.get_if<ast::ColumnConstraint::Generated>()) {
          TRY(translate::validate_generated_expr(*g->expr));
        }
      }
      for (std::size_t j = i + 1; j < cc->columns.size(); ++j) {
        const std::string& later = cc->columns[j].col_name.value;
        if (schema::eq_ignore_ascii_case(def.col_name.value, later)) {
          return ombry::err(VarloError::parse("duplicate column name: " + later));
        }
      }
    }
  }
  // The schema rows keep the name as written; lookups fold its case.
  schema::BTreeTable table = TRY(schema::create_table(name, stmt.body, 0));
  // A CHECK may name only the table's own columns: one naming anything
  // else would be stored and then fail every write, and the integrity
  // check, of the table ever after.
  std::vector<std::string> column_names;
  for (const auto& c : table.columns) column_names.push_back(c.name.value_or(""));
  for (const auto& check : table.check_constraints) {
    if (check.from_domain) continue;
    TRY(translate::validate_check_expr(*check.expr, name, column_names));
  }
  // A table without rowids has no rowid for a sequence to bound.
  if (!table.has_rowid && table.has_autoincrement) {
    return ombry::err(VarloError::parse("AUTOINCREMENT is not allowed on WITHOUT ROWID tables"));
  }
  // Rows of a WITHOUT ROWID table are written only through its key's
  // B-tree: a second unique key would have no index kept for it.
  if (!table.has_rowid) {
    // UNIQUE over the key's own columns adds nothing to the key.
    auto within_key = [&](const schema::UniqueSet& set) {
      const auto& key = table.primary_key_columns;
      if (set.columns.size() != key.size()) return false;
      for (std::size_t i = 0; i < key.size(); ++i) {
        if (!schema::eq_ignore_ascii_case(set.columns[i].first, key[i].first)) return false;
      }
      return true;
    };
    for (const auto& set : table.unique_sets) {
      if (!set.is_primary_key && !within_key(set)) {
        return ombry::err(VarloError::parse(
            "secondary UNIQUE constraints on WITHOUT ROWID tables are not supported"));
      }
    }
  }
  // A declared type beyond the built-in names must name a custom type of
  // this database on a STRICT table; a domain needs a STRICT table.
  for (const schema::Column& c : table.columns) {
    if (c.ty_str.empty()) continue;
    bool built_in = false;
    for (const char* t : {"ANY", "BLOB", "INT", "INTEGER", "REAL", "TEXT"})
      built_in = built_in || schema::eq_ignore_ascii_case(c.ty_str, t);
    if (built_in) continue;
    const auto type = cat.get_type_def_unchecked(c.ty_str);
    const std::string where_col = lname + "." + c.name.value_or("");
    if (!table.is_strict && type && type->is_domain()) {
      return ombry::err(
          VarloError::parse("domain type columns require STRICT tables: " + where_col));
    }
    if (table.is_strict && !type) {
      return ombry::err(
          VarloError::parse("unknown datatype for " + where_col + ": \"" + c.ty_str + "\""));
    }
  }
  const std::vector<std::size_t> autoindexes = autoindex_numbers(table);

  TRY(translate::emit_file_format_if_new(program, db));

  // The schema table keeps the text without TEMP and without the
  // database's name: the row's place says both.
  const bool was_temporary = stmt.temporary;
  auto qualifier = std::move(stmt.tbl_name.db_name);
  stmt.temporary = false;
  stmt.tbl_name.db_name.reset();
  const std::string sql = ast::fmt::to_sql(ast::Stmt{stmt});
  stmt.temporary = was_temporary;
  stmt.tbl_name.db_name = std::move(qualifier);
  const std::size_t r_root = program.alloc_register();
  // A WITHOUT ROWID table is stored in an index-format B-tree keyed by its
  // primary key.
  program.emit_insn(vdbe::insn::CreateBtree{
      db, r_root, table.has_rowid ? vdbe::kCreateBTreeTable : vdbe::kCreateBTreeIndex});
  std::vector<std::size_t> index_roots;
  for (std::size_t i = 0; i < autoindexes.size(); ++i) {
    index_roots.push_back(program.alloc_register());
    program.emit_insn(vdbe::insn::CreateBtree{db, index_roots.back(), vdbe::kCreateBTreeIndex});
  }
  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) fatal("the catalogue has no sqlite_schema table");
  const std::size_t c1 = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
  const auto cdc = TRY(CdcSchemaCapture::open(program, resolver));
  program.emit_insn(vdbe::insn::OpenWrite{c1, vdbe::RegisterOrLiteral::literal(1), db});
  TRY(emit_schema_entry(program, c1, "table", name, name, r_root, sql, cdc));
  for (std::size_t i = 0; i < index_roots.size(); ++i) {
    TRY(emit_schema_entry(program, c1, "index",
                          "sqlite_autoindex_" + name + "_" + std::to_string(autoindexes[i]), name,
                          index_roots[i], std::nullopt, cdc));
  }
  // The first AUTOINCREMENT table brings the table of sequence values.
  const bool new_sequence_table =
      table.has_autoincrement && !cat.get_btree_table("sqlite_sequence");
  if (new_sequence_table) {
    const std::size_t r_seq = program.alloc_register();
    program.emit_insn(vdbe::insn::CreateBtree{db, r_seq, vdbe::kCreateBTreeTable});
    TRY(emit_schema_entry(program, c1, "table", "sqlite_sequence", "sqlite_sequence", r_seq,
                          std::string("CREATE TABLE sqlite_sequence(name,seq)"), cdc));
  }
  program.emit_insn(vdbe::insn::SetCookie{db, Cookie::SchemaVersion,
                                          static_cast<std::int32_t>(cat.schema_version + 1), 0});
  std::string filter =
      "tbl_name = '" + schema::doubled_single_quotes(name) + "' AND type != 'trigger'";
  if (new_sequence_table) filter = "(" + filter + ") OR tbl_name = 'sqlite_sequence'";
  program.emit_insn(vdbe::insn::ParseSchema{db, filter});
  if (cdc) TRY(cdc->finish(program));
  return {};
}

VResult<void> emit_delete_rows_matching(vdbe::ProgramBuilder& program,
                                        const std::shared_ptr<const schema::BTreeTable>& table,
                                        std::size_t db, std::size_t column, std::string_view value,
                                        std::optional<std::string_view> type,
                                        const CdcSchemaCapture* cdc) {
  translate::BeforeRowDelete capture;
  if (cdc) {
    capture = [&](std::size_t cursor, std::size_t rowid) {
      return cdc->emit_delete(program, *table, cursor, rowid);
    };
  }
  return translate::emit_delete_rows_matching(program, table, db, column, value, type, capture);
}

VResult<void> emit_delete_schema_rows(vdbe::ProgramBuilder& program, const schema::Schema& cat,
                                      std::size_t column, std::string_view value,
                                      std::optional<std::string_view> type, std::size_t db,
                                      const CdcSchemaCapture* cdc) {
  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) return ombry::err(VarloError::internal("the catalogue has no sqlite_schema"));
  return emit_delete_rows_matching(program, schema_table, db, column, value, type, cdc);
}

VResult<void> translate_drop_table(ast::Stmt::DropTable& stmt,
                                   translate::emitter::Resolver& resolver,
                                   vdbe::ProgramBuilder& program) {
  namespace insn = vdbe::insn;
  const std::size_t db = TRY(resolver.resolve_table_database_id(stmt.tbl_name));
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db != 0) held = TRY(resolver.cached_non_main_schema(db));
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);
  const std::string& name = stmt.tbl_name.name.value;
  const std::string key = schema::Schema::normalize_table_lookup_name(name);
  auto table = cat.get_table(key);
  if (!table && cat.get_view(name)) {
    return ombry::err(VarloError::parse("use DROP VIEW to delete view " + name));
  }
  if (!table) {
    if (stmt.if_exists) return {};
    return ombry::err(VarloError::parse("No such table: " + name));
  }
  // The engine's own statements drop the storage of its index methods.
  const auto* owner = resolver.connection();
  const bool engine_owned = owner && owner->internal_statements() > 0;
  if ((key.starts_with("sqlite_") || (key.starts_with("__qorda_internal_") && !engine_owned)) &&
      key != "sqlite_stat1") {
    return ombry::err(VarloError::parse("Cannot drop system table " + name));
  }
  if (const auto* vt = table->virtual_table()) {
    // Table-valued functions belong to every catalogue and stay.
    if (vt->kind != qorda_ext::types::VTabKind::VirtualTable) {
      return ombry::err(VarloError::parse("table " + name + " may not be dropped"));
    }
    TRY(emit_delete_schema_rows(program, cat, 2, key, std::nullopt, db));
    program.emit_insn(insn::VDestroy{vt->name, db});
    program.emit_insn(insn::DropTable{db, 0, 0, key});
    program.emit_insn(insn::SetCookie{db, Cookie::SchemaVersion,
                                      static_cast<std::int32_t>(cat.schema_version + 1), 0});
    return {};
  }
  auto btree = table->btree_shared();
  if (!btree) return ombry::err(VarloError::parse("no such table: " + name));
  const auto* conn = resolver.connection();
  if (conn && conn->foreign_keys_enabled() && !TRY(dml::fks_referencing(cat, *btree)).empty()) {
    // The rows go first, as DELETE takes them, with the actions and counts
    // of the keys that name this table; an immediate key left broken
    // refuses the drop.
    ast::Stmt::Delete del;
    del.tbl_name = stmt.tbl_name;
    translate::TranslateOptions options;
    options.foreign_keys = true;
    // DROP records its schema rows only, whether the rows go one by one
    // or with their B-tree.
    auto capture = std::move(program.capture_data_changes);
    program.capture_data_changes.reset();
    auto deleted = translate_delete(del, resolver, program, options);
    program.capture_data_changes = std::move(capture);
    TRY(std::move(deleted));
    const vdbe::BranchOffset kept = program.allocate_label();
    program.emit_insn(insn::FkIfZero{false, kept});
    program.emit_insn(insn::Halt{787, "FOREIGN KEY constraint failed", std::nullopt, std::nullopt});
    TRY(program.preassign_label_to_next_insn(kept));
  }
  // Dropping the capture table itself leaves nothing to record the drop in.
  std::optional<CdcSchemaCapture> cdc;
  const auto& capture = program.capture_data_changes;
  if (!capture || db != 0 || key != schema::Schema::normalize_table_lookup_name(capture->table)) {
    cdc = TRY(CdcSchemaCapture::open(program, resolver));
  }
  // Index methods drop their own storage first (by nested statements); a
  // method names its storage indexes after its own index, and those are
  // gone by the time the table's B-trees are destroyed.
  const auto all_indexes = cat.get_all_indices(key);
  std::vector<std::string> method_prefixes;
  for (const auto& idx : all_indexes) {
    if (!idx->index_method || schema::has_backing_btree(*idx)) continue;
    const std::size_t cursor = program.alloc_cursor_index(std::nullopt, idx);
    program.emit_insn(insn::IndexMethodDestroy{db, cursor});
    method_prefixes.push_back(idx->name + "_");
  }
  TRY(emit_delete_schema_rows(program, cat, 2, key, std::nullopt, db, cdc ? &*cdc : nullptr));
  if (key != "sqlite_stat1") TRY(emit_clear_stat_rows(program, cat, db, 0, btree->name));
  for (const auto& idx : all_indexes) {
    if (idx->index_method && !schema::has_backing_btree(*idx)) continue;
    const bool method_storage =
        schema::has_backing_btree(*idx) &&
        std::any_of(method_prefixes.begin(), method_prefixes.end(),
                    [&](const std::string& p) { return idx->name.starts_with(p); });
    if (method_storage) continue;
    program.emit_insn(insn::Destroy{db, idx->root_page, 0, 0});
  }
  program.emit_insn(insn::Destroy{db, btree->root_page, 0, 0});
  if (auto seq = cat.get_btree_table("sqlite_sequence")) {
    const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(seq));
    const std::size_t want = program.alloc_register();
    const std::size_t got = program.alloc_register();
    const std::size_t rowid = program.alloc_register();
    program.emit_insn(insn::String8{key, want});
    program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::literal(seq->root_page), db});
    const vdbe::BranchOffset loop = program.allocate_label();
    const vdbe::BranchOffset next = program.allocate_label();
    const vdbe::BranchOffset end = program.allocate_label();
    program.emit_insn(insn::Rewind{c, end});
    TRY(program.preassign_label_to_next_insn(loop));
    program.emit_insn(insn::Column{c, 0, got, std::nullopt});
    program.emit_insn(
        insn::Ne{want, got, next, vdbe::CmpInsFlags{}, types::CollationSeq::nocase()});
    program.emit_insn(insn::RowId{c, rowid});
    program.emit_insn(insn::Delete{c, "sqlite_sequence", false});
    program.emit_insn(insn::SeekGT{false, c, rowid, 1, end});
    program.emit_insn(insn::Goto{loop});
    TRY(program.preassign_label_to_next_insn(next));
    program.emit_insn(insn::Next{c, loop});
    TRY(program.preassign_label_to_next_insn(end));
    program.emit_insn(insn::Close{c});
  }
  program.emit_insn(insn::DropTable{db, 0, 0, key});
  program.emit_insn(insn::SetCookie{db, Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  if (cdc) TRY(cdc->finish(program));
  return {};
}

namespace {

// The text stored for a virtual table: the statement, then the module's
// column declaration in a comment (from a throw-away instance).
std::string create_vtable_body_to_str(const ast::CreateVirtualTable& stmt,
                                      const vtab::VTabImpl& impl) {
  std::string joined;
  for (std::size_t i = 0; i < stmt.args.size(); ++i) {
    if (i) joined += ", ";
    joined += stmt.args[i];
  }
  std::vector<qorda_ext::types::Value> args;
  for (const auto& a : stmt.args) args.push_back(types::Value::text(a).to_ffi());
  std::string declared;
  auto made = impl.module->call_create(std::move(args));
  if (auto* created = std::get_if<qorda_ext::types::VTabModuleImpl::Created>(&made)) {
    auto destroy = vtab::callback_as<vtab::DestroyFn>(impl.module->destroy);
    const auto rc = destroy ? destroy(created->table) : qorda_ext::types::ResultCode::OK;
    if (rc == qorda_ext::types::ResultCode::OK) declared = std::move(created->schema);
  }
  std::string columns = "()";
  const auto open = declared.find('(');
  const auto close = declared.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    columns = declared.substr(open, close - open + 1);
  }
  std::string out = "CREATE VIRTUAL TABLE ";
  if (stmt.if_not_exists) out += "IF NOT EXISTS ";
  out += stmt.tbl_name.name.as_ident() + " USING " + stmt.module_name.as_ident();
  if (!joined.empty()) out += "(" + joined + ")";
  out += "\n /*" + stmt.tbl_name.name.as_ident() + columns + "*/";
  return out;
}

}  // namespace

VResult<void> translate_create_virtual_table(ast::CreateVirtualTable& stmt,
                                             translate::emitter::Resolver& resolver,
                                             vdbe::ProgramBuilder& program,
                                             const translate::TranslateOptions& options) {
  namespace insn = vdbe::insn;
  if (options.mvcc) {
    return ombry::err(VarloError::parse("Virtual tables are not supported in MVCC mode"));
  }
  const std::string& module_name = stmt.module_name.value;
  // The modules of the connection compiled for: the built-ins with what
  // its libraries registered over them.
  const vtab::VTabModuleRegistry* modules =
      resolver.connection() ? resolver.connection()->vtab_modules() : nullptr;
  auto impl = modules ? modules->find(module_name) : std::nullopt;
  if (!impl || !impl->module) {
    return ombry::err(VarloError::parse("no such module: " + module_name));
  }
  if (impl->kind != qorda_ext::types::VTabKind::VirtualTable) {
    return ombry::err(VarloError::parse("module " + module_name + " is not a virtual table"));
  }
  // Module tables live in the main database only: a qualifier naming
  // another one is refused rather than quietly ignored.
  if (stmt.tbl_name.db_name &&
      !schema::eq_ignore_ascii_case(stmt.tbl_name.db_name->value, "main")) {
    return ombry::err(VarloError::parse("virtual tables can only be created in the main database"));
  }
  const schema::Schema& cat = resolver.schema();
  const std::string& name = stmt.tbl_name.name.value;
  if (cat.get_table(name)) {
    if (stmt.if_not_exists) return {};
    std::string shown = stmt.tbl_name.db_name ? stmt.tbl_name.db_name->value + "." + name : name;
    return ombry::err(VarloError::parse("Table " + shown + " already exists"));
  }
  // The table is always made in the main database.
  program.begin_write_on_database(0, cat.schema_version);
  const std::size_t r_module = program.alloc_register();
  const std::size_t r_table = program.alloc_register();
  program.emit_insn(insn::String8{module_name, r_module});
  program.emit_insn(insn::String8{name, r_table});
  std::optional<std::size_t> r_args;
  if (!stmt.args.empty()) {
    const std::size_t first = program.alloc_registers(stmt.args.size());
    for (std::size_t i = 0; i < stmt.args.size(); ++i) {
      program.emit_insn(insn::String8{stmt.args[i], first + i});
    }
    r_args = program.alloc_register();
    if (first + stmt.args.size() > 65535 || *r_args > 65535) {
      return ombry::err(VarloError::parse("too many virtual table arguments"));
    }
    program.emit_insn(insn::MakeRecord{
        static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(stmt.args.size()),
        static_cast<std::uint16_t>(*r_args), std::nullopt, std::nullopt});
  }
  program.emit_insn(insn::VCreate{r_module, r_table, r_args});
  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) fatal("the catalogue has no sqlite_schema table");
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
  program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::literal(1), 0});
  const std::size_t r_root = program.alloc_register();
  program.emit_insn(insn::Integer{0, r_root});
  emit_schema_entry(program, c, "table", name, name, r_root,
                    create_vtable_body_to_str(stmt, *impl));
  program.emit_insn(insn::SetCookie{0, Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  program.emit_insn(insn::ParseSchema{
      0, "tbl_name = '" + schema::doubled_single_quotes(name) + "' AND type != 'trigger'"});
  return {};
}

}  // namespace qorda_core
