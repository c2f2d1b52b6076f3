#include "engine/core/incremental/matview_translate.h"

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/incremental/refresh.h"
#include "engine/core/incremental/row_maintenance.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/ddl_translate.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
using vdbe::Cookie;

namespace {

VResult<void> matview_refuse(std::string text) {
  return ombry::err(VarloError::parse(std::move(text)));
}

// Whether a table the SELECT reads is WITHOUT ROWID.
bool reads_without_rowid_table(const ast::Select& select, const schema::Schema& cat) {
  for (const auto& name : schema::tables_read_by(select)) {
    auto t = cat.get_btree_table(name);
    if (t && !t->has_rowid) return true;
  }
  return false;
}

}  // namespace

std::string create_materialized_view_to_str(const ast::Stmt::CreateMaterializedView& stmt) {
  std::string out = "CREATE MATERIALIZED VIEW " +
                    ast::Name::bare(schema::normalize_ident(stmt.view_name.name.value)).as_ident();
  if (!stmt.columns.empty()) {
    out += "(";
    for (std::size_t i = 0; i < stmt.columns.size(); ++i) {
      if (i) out += ", ";
      out += stmt.columns[i].col_name.as_ident();
    }
    out += ")";
  }
  return out + " AS " + ast::fmt::to_sql(stmt.select);
}

VResult<void> translate_create_materialized_view(ast::Stmt::CreateMaterializedView& stmt,
                                                 translate::emitter::Resolver& resolver,
                                                 vdbe::ProgramBuilder& program,
                                                 const translate::TranslateOptions& options) {
  namespace insn = vdbe::insn;
  const std::size_t db = TRY(resolver.resolve_database_id(stmt.view_name));
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db != 0) held = TRY(resolver.cached_non_main_schema(db));
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);
  const std::string& written = stmt.view_name.name.value;
  const std::string name = schema::normalize_ident(written);
  const bool view_exists = cat.get_view(name) != nullptr || cat.is_materialized_view(name);
  if (stmt.if_not_exists && view_exists) return {};
  if (!options.views) {
    return matview_refuse(
        "CREATE MATERIALIZED VIEW is an experimental feature. Enable with --experimental-views "
        "flag");
  }
  if (db != 0) return matview_refuse("materialized views are not supported on attached databases");
  // The view's B-tree is cleared and refilled directly, past the
  // multi-version store.
  if (options.mvcc) return matview_refuse("materialized views are not supported in MVCC mode");
  if (name.starts_with("sqlite_") || name.starts_with("__qorda_internal_")) {
    return matview_refuse("Object name reserved for internal use: " + name);
  }
  if (view_exists) return matview_refuse("View " + name + " already exists");
  // The view's rows are stored under its name among the tables.
  if (auto kind = cat.get_object_type(name)) {
    return matview_refuse(std::string(schema::object_type_name(*kind)) + " " + name +
                          " already exists");
  }
  if (reads_without_rowid_table(stmt.select, cat)) {
    return matview_refuse("Materialized views on WITHOUT ROWID tables are not supported");
  }
  // The columns (and every name the SELECT uses) are checked before
  // anything is emitted.
  std::vector<std::string> names;
  for (const auto& c : stmt.columns) names.push_back(c.col_name.value);
  const incremental::ViewColumnSchema columns =
      TRY(incremental::derive_view_columns(stmt.select, cat, names));
  const std::string sql = create_materialized_view_to_str(stmt);
  // A shape the circuit keeps is stored in its form (rows with weights) and
  // filled through it; any other keeps the triggers or the recompute.
  bool by_circuit = false;
  {
    auto probe = incremental::IncrementalView::from_stmt(stmt, sql, cat, 1, 1, 1);
    by_circuit = probe.ok() && probe.value().keepable_by_circuit(cat);
  }

  const std::size_t r_view = program.alloc_register();
  const std::size_t r_state = program.alloc_register();
  program.emit_insn(insn::CreateBtree{db, r_view, vdbe::kCreateBTreeTable});
  program.emit_insn(insn::CreateBtree{db, r_state, vdbe::kCreateBTreeTable});
  auto view_table = std::make_shared<const schema::BTreeTable>(
      schema::BTreeTable::make(0, name, {}, incremental::view_output_columns(columns),
                               schema::TableFlags{}, {}, {}, {}, std::nullopt));
  const std::size_t c_view = program.alloc_cursor_id(vdbe::CursorType::btree_table(view_table));
  program.emit_insn(insn::OpenWrite{c_view, vdbe::RegisterOrLiteral::reg(r_view), db});
  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) return ombry::err(VarloError::internal("the catalogue has no sqlite_schema"));
  const std::size_t c_schema = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
  program.emit_insn(insn::OpenWrite{c_schema, vdbe::RegisterOrLiteral::literal(1), db});
  emit_schema_entry(program, c_schema, "view", name,
                    by_circuit ? schema::circuit_view_tbl_name(name) : name, r_view, sql);
  const std::string state = schema::dbsp_state_table_name(name);
  emit_schema_entry(program, c_schema, "table", state, state, r_state,
                    incremental::dbsp_state_table_sql(name));
  const std::size_t r_index = program.alloc_register();
  program.emit_insn(insn::CreateBtree{db, r_index, vdbe::kCreateBTreeIndex});
  const std::string index = schema::dbsp_state_index_name(name);
  emit_schema_entry(program, c_schema, "index", index, state, r_index, std::nullopt);
  program.emit_insn(insn::Close{c_schema});
  program.emit_insn(
      insn::ParseSchema{db, "name = '" + schema::doubled_single_quotes(name) + "' OR name = '" +
                                schema::doubled_single_quotes(state) + "' OR name = '" +
                                schema::doubled_single_quotes(index) + "'"});
  program.emit_insn(insn::SetCookie{db, Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  if (by_circuit) {
    program.emit_insn(insn::PopulateMaterializedViews{{vdbe::ViewCursor{name, c_view}}});
    return {};
  }
  // The first rows: the SELECT over the base tables as they stand, under
  // their base rows' rowids when the view is kept row by row.
  const auto rows = TRY(incremental::plan_row_maintenance(name, stmt.select, cat, columns));
  // Kept per group, the rows start with fresh rowids and no state: the
  // first change rebuilds both.
  const bool per_row = rows && rows->shape == incremental::RowMaintenance::Shape::PerRow;
  return incremental::emit_materialized_view_fill(
      program, resolver, rows ? rows->fill : stmt.select, c_view, view_table, options, per_row);
}

VResult<void> translate_drop_materialized_view(ast::Stmt::DropView& stmt,
                                               translate::emitter::Resolver& resolver,
                                               vdbe::ProgramBuilder& program) {
  namespace insn = vdbe::insn;
  const schema::Schema& cat = resolver.schema();
  program.begin_write_on_database(0, cat.schema_version);
  const std::string name = schema::normalize_ident(stmt.view_name.name.value);
  auto table = cat.get_btree_table(name);
  if (!cat.is_materialized_view(name) || !table) {
    if (stmt.if_exists) return {};
    return matview_refuse("no such view: " + name);
  }
  const std::string state = schema::dbsp_state_table_name(name);
  TRY(emit_delete_schema_rows(program, cat, 1, name, std::string_view("view"), 0));
  TRY(emit_delete_schema_rows(program, cat, 2, state, std::nullopt, 0));
  for (const auto& idx : cat.get_all_indices(state)) {
    program.emit_insn(insn::Destroy{0, idx->root_page, 0, 0});
  }
  if (auto st = cat.get_btree_table(state))
    program.emit_insn(insn::Destroy{0, st->root_page, 0, 0});
  program.emit_insn(insn::Destroy{0, table->root_page, 0, 0});
  program.emit_insn(insn::DropView{0, name});
  program.emit_insn(insn::SetCookie{0, Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  return {};
}

VResult<void> maintain_materialized_views(std::string_view table,
                                          translate::emitter::Resolver& resolver,
                                          vdbe::ProgramBuilder& program,
                                          const translate::TranslateOptions& options) {
  return incremental::emit_dependent_view_refreshes(program, resolver, table, options);
}

}  // namespace qorda_core
