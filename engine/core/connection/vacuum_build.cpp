// The compacted rebuild both forms of VACUUM share: every schema object of
// the source replayed on an empty target and every row copied, in one
// target transaction with synchronous writes and automatic checkpoints off.
#include <set>
#include <string>

#include "common/ascii.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/statement.h"
#include "engine/core/connection/vacuum.h"
#include "engine/core/connection/vacuum_internal.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/schema/type_def.h"
#include "engine/core/storage/pager.h"

namespace qorda_core {

namespace {

constexpr std::string_view kMvccMetaTable = "__qorda_internal_mvcc_meta";

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// A table whose rows arrive through the tables that use it: creating
// those makes it.
bool created_with_its_owners(std::string_view name) {
  return name == "sqlite_sequence" ||
         name.starts_with("__qorda_internal_seq___qorda_internal_autoincrement_");
}

VResult<std::string> text_column(vdbe::NestedStatement& s, std::size_t i) {
  types::Value v = s.column(i);
  if (!v.is_text()) return ombry::err(VarloError::conversion("Expected text value"));
  return std::string(v.as_text().value());
}

VResult<VacuumSchemaEntry::Kind> entry_kind(std::string_view type) {
  using K = VacuumSchemaEntry::Kind;
  if (type == "table") return K::Table;
  if (type == "index") return K::Index;
  if (type == "view") return K::View;
  if (type == "trigger") return K::Trigger;
  return ombry::err(VarloError::corrupt("unexpected sqlite_schema type: " + std::string(type)));
}

// The engine's own tables carry reserved names: their CREATE goes through
// as one of the engine's statements.
VResult<std::unique_ptr<Statement>> prepare_on_target(Connection& target, const std::string& sql,
                                                      std::string_view table) {
  const bool system = schema::is_system_table(table);
  return target.prepare_with_origin(sql, system ? PrepareOrigin::Internal : PrepareOrigin::User);
}

// The copy's column list: stored columns only, with the rowid first under
// the first of its names no column uses, so it travels unchanged.
VResult<std::vector<std::string>> copy_columns(const schema::BTreeTable& table) {
  std::vector<std::string> cols;
  bool rowid_free[3] = {true, true, true};
  static constexpr std::string_view kRowidNames[3] = {"rowid", "_rowid_", "oid"};
  for (const auto& c : table.columns) {
    if (!c.name)
      return ombry::err(
          VarloError::corrupt("missing column name for table " + quoted_name(table.name)));
    for (std::size_t i = 0; i < 3; ++i) {
      if (ombry::ascii::iequals(*c.name, kRowidNames[i])) rowid_free[i] = false;
    }
  }
  if (table.columns.empty())
    return ombry::err(VarloError::corrupt("found a table without any columns"));
  std::optional<std::string_view> rowid;
  if (table.has_rowid) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (rowid_free[i]) {
        rowid = kRowidNames[i];
        break;
      }
    }
  }
  if (rowid) cols.emplace_back(*rowid);
  for (const auto& c : table.columns) {
    if (c.is_generated()) continue;
    if (rowid && c.is_rowid_alias()) continue;
    cols.push_back(quoted_name(*c.name));
  }
  return cols;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

VResult<void> run_schema_statements(Connection& target, const VacuumTargetBuildContext& ctx,
                                    const std::vector<std::size_t>& positions, bool by_table) {
  for (const std::size_t i : positions) {
    const VacuumSchemaEntry& e = ctx.schema_entries[i];
    auto stmt =
        by_table ? TRY(prepare_on_target(target, e.sql, e.name)) : TRY(target.prepare(e.sql));
    TRY(vacuum_run_to_done(*stmt));
  }
  return {};
}

VResult<void> collect_schema(const VacuumTargetBuildConfig& cfg, VacuumTargetBuildContext& ctx) {
  Connection& source = *cfg.source_conn;
  std::string sql = "SELECT type, name, tbl_name, rootpage, sql FROM \"" + cfg.schema_name +
                    "\".sqlite_schema WHERE sql IS NOT NULL AND name <> '" +
                    std::string(kMvccMetaTable) + "' ORDER BY rowid";
  auto query = TRY(source.prepare_nested_statement(sql));
  while (TRY(vacuum_next_row(*query, source.pager()->io()))) {
    VacuumSchemaEntry e;
    const std::string type = TRY(text_column(*query, 0));
    e.name = TRY(text_column(*query, 1));
    e.tbl_name = TRY(text_column(*query, 2));
    types::Value root = query->column(3);
    if (!root.is_integer()) return ombry::err(VarloError::conversion("Expected integer value"));
    e.rootpage = *root.as_integer();
    e.sql = TRY(text_column(*query, 4));
    e.kind = TRY(entry_kind(type));
    ctx.schema_entries.push_back(std::move(e));
  }
  auto catalogue = VacuumAccess::schema_of(source, cfg.source_db_index);
  using K = VacuumSchemaEntry::Kind;
  // A materialized view is made again by its CREATE, which builds its
  // state table and fills it from the copied base tables: its own B-trees
  // are neither created nor copied.
  std::set<std::string> rebuilt_with_views;
  for (const VacuumSchemaEntry& e : ctx.schema_entries) {
    if (e.kind == K::View && e.rootpage != 0) {
      rebuilt_with_views.insert(schema::dbsp_state_table_name(e.name));
    }
  }
  for (std::size_t i = 0; i < ctx.schema_entries.size(); ++i) {
    const VacuumSchemaEntry& e = ctx.schema_entries[i];
    switch (e.kind) {
      case K::View:
      case K::Trigger:
        ctx.other_objects.push_back(i);
        break;
      case K::Index: {
        if (e.rootpage == 0) {
          ctx.other_objects.push_back(i);
          break;
        }
        const schema::Index* idx = catalogue ? catalogue->get_index(e.tbl_name, e.name) : nullptr;
        // An index method's backing B-tree comes back with its index.
        if (idx && idx->index_method && idx->index_method->definition().has_backing_btree) break;
        ctx.indexes_to_create.push_back(i);
        break;
      }
      case K::Table:
        if (rebuilt_with_views.contains(e.name)) break;
        if (e.rootpage == 0) {
          ctx.other_objects.push_back(i);
          break;
        }
        ctx.tables_to_copy.push_back(i);
        if (!created_with_its_owners(e.name)) ctx.tables_to_create.push_back(i);
        break;
    }
  }
  return {};
}

VResult<void> copy_table(const VacuumTargetBuildConfig& cfg, VacuumTargetBuildContext& ctx,
                         const VacuumSchemaEntry& e) {
  Connection& source = *cfg.source_conn;
  Connection& target = *ctx.target_conn;
  if (e.name == "sqlite_sequence") {
    auto tcat = target.schema(0);
    if (!tcat || !tcat->get_btree_table("sqlite_sequence")) return {};
  }
  auto catalogue = VacuumAccess::schema_of(source, cfg.source_db_index);
  std::shared_ptr<const schema::BTreeTable> table =
      catalogue ? catalogue->get_btree_table(schema::Schema::normalize_table_lookup_name(e.name))
                : nullptr;
  if (!table) {
    return ombry::err(
        VarloError::corrupt("no schema metadata for storage-backed table " + quoted_name(e.name)));
  }
  const std::vector<std::string> cols = TRY(copy_columns(*table));
  const std::string select =
      "SELECT " + joined(cols, ", ") + " FROM \"" + cfg.schema_name + "\"." + quoted_name(e.name);
  std::vector<std::string> marks(cols.size(), "?");
  const std::string insert =
      std::string(created_with_its_owners(e.name) ? "INSERT OR REPLACE INTO " : "INSERT INTO ") +
      quoted_name(e.name) + " (" + joined(cols, ", ") + ") VALUES (" + joined(marks, ", ") + ")";
  auto rows = TRY(source.prepare_nested_statement(select));
  auto ins = TRY(prepare_on_target(target, insert, e.name));
  while (TRY(vacuum_next_row(*rows, source.pager()->io()))) {
    TRY(ins->reset());
    ins->clear_bindings();
    for (std::size_t c = 0; c < cols.size(); ++c) TRY(ins->bind_at(c + 1, rows->column(c)));
    TRY(vacuum_run_to_done(*ins));
  }
  return {};
}

VResult<void> install_metadata(const VacuumTargetBuildConfig& cfg, Connection& target) {
  auto pager = target.pager();
  storage::HeaderRefMut header =
      TRY(io::block(pager->io(), [&] { return storage::HeaderRefMut::from_pager(*pager); }));
  storage::DatabaseHeader& h = header.get();
  h.write_version.value = cfg.write_version;
  h.read_version.value = cfg.read_version;
  h.schema_cookie.set(cfg.schema_cookie);
  h.default_page_cache_size.set(cfg.default_page_cache_size);
  h.text_encoding.set(cfg.text_encoding);
  h.user_version.set(cfg.user_version);
  h.application_id.set(cfg.application_id);
  pager->set_schema_cookie(cfg.schema_cookie);
  return {};
}

}  // namespace

VacuumCustomTypes capture_custom_types(const Connection& conn, std::size_t db) {
  VacuumCustomTypes out;
  if (auto s = VacuumAccess::schema_of(conn, db)) {
    for (const auto& [name, def] : s->types()) out.emplace_back(name, def);
  }
  return out;
}

VResult<void> vacuum_target_build(const VacuumTargetBuildConfig& cfg,
                                  VacuumTargetBuildContext& ctx) {
  Connection& target = *ctx.target_conn;
  if (cfg.auto_vacuum_mode != 0) {
    TRY(target.pager()->persist_auto_vacuum_mode(
        static_cast<storage::AutoVacuumMode>(cfg.auto_vacuum_mode)));
  }
  VacuumAccess::quiet_target(target);
  TRY(target.execute("BEGIN IMMEDIATE"));
  if (!cfg.custom_types.empty()) TRY(VacuumAccess::install_custom_types(target, cfg.custom_types));
  TRY(collect_schema(cfg, ctx));
  // The table of custom types goes first, with its rows: every CREATE
  // TABLE after it reads the types back from those rows when the target's
  // catalogue is parsed again, and a table over a custom type needs them.
  std::vector<std::size_t> types_first;
  std::vector<std::size_t> other_tables;
  for (const std::size_t i : ctx.tables_to_create) {
    (ctx.schema_entries[i].name == schema::kInternalTypesTable ? types_first : other_tables)
        .push_back(i);
  }
  TRY(run_schema_statements(target, ctx, types_first, true));
  for (const std::size_t i : types_first) TRY(copy_table(cfg, ctx, ctx.schema_entries[i]));
  TRY(run_schema_statements(target, ctx, other_tables, true));
  for (const std::size_t i : ctx.tables_to_copy) {
    if (ctx.schema_entries[i].name == schema::kInternalTypesTable) continue;
    TRY(copy_table(cfg, ctx, ctx.schema_entries[i]));
  }
  TRY(run_schema_statements(target, ctx, ctx.indexes_to_create, false));
  TRY(run_schema_statements(target, ctx, ctx.other_objects, false));
  TRY(install_metadata(cfg, target));
  TRY(target.execute("COMMIT"));
  ctx.finished = true;
  return {};
}

VResult<void> VacuumTargetBuildContext::cleanup_after_error() {
  if (target_conn && !target_conn->auto_commit()) {
    (void)target_conn->execute("ROLLBACK");
  }
  finished = true;
  return {};
}

}  // namespace qorda_core
