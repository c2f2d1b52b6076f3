// The compacted rebuild both forms of VACUUM share: every schema object of
// the source replayed on an empty target and every row copied, in one
// target transaction with synchronous writes and automatic checkpoints off.
#include <algorithm>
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

// The schema query of the build: every row with a CREATE text, in the
// source's order, the multi-version metadata table left out unless asked.
std::string schema_query(const VacuumTargetBuildConfig& cfg) {
  std::string sql = "SELECT type, name, tbl_name, rootpage, sql FROM \"" + cfg.schema_name +
                    "\".sqlite_schema WHERE sql IS NOT NULL";
  if (!cfg.include_mvcc_meta) sql += " AND name <> '" + std::string(kMvccMetaTable) + "'";
  return sql + " ORDER BY rowid";
}

VResult<VacuumSchemaEntry> schema_entry(vdbe::NestedStatement& query) {
  VacuumSchemaEntry e;
  const std::string type = TRY(text_column(query, 0));
  e.name = TRY(text_column(query, 1));
  e.tbl_name = TRY(text_column(query, 2));
  types::Value root = query.column(3);
  if (!root.is_integer()) return ombry::err(VarloError::conversion("Expected integer value"));
  e.rootpage = *root.as_integer();
  e.sql = TRY(text_column(query, 4));
  e.kind = TRY(entry_kind(type));
  return e;
}

// Sorts the collected rows into the four lists, schema order within each.
void sort_schema(const VacuumTargetBuildConfig& cfg, VacuumTargetBuildContext& ctx) {
  Connection& source = *cfg.source_conn;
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
  // The table of custom types goes first, and its rows with it (see
  // CreateTable): every CREATE TABLE after it reads the types back from
  // those rows when the target's catalogue is parsed again, and a table
  // over a custom type needs them.
  auto types_first = [&](std::vector<std::size_t>& list) {
    std::stable_partition(list.begin(), list.end(), [&](std::size_t i) {
      return ctx.schema_entries[i].name == schema::kInternalTypesTable;
    });
  };
  types_first(ctx.tables_to_create);
  types_first(ctx.tables_to_copy);
}

struct CopyStatements {
  std::unique_ptr<vdbe::NestedStatement> select;
  std::unique_ptr<Statement> insert;
  std::size_t columns = 0;
};

// The SELECT on the source and the INSERT on the target that copy one
// table's rows; none when there is nothing to copy.
VResult<std::optional<CopyStatements>> prepare_copy(const VacuumTargetBuildConfig& cfg,
                                                    VacuumTargetBuildContext& ctx,
                                                    const VacuumSchemaEntry& e) {
  Connection& source = *cfg.source_conn;
  Connection& target = *ctx.target_conn;
  if (e.name == "sqlite_sequence") {
    auto tcat = target.schema(0);
    if (!tcat || !tcat->get_btree_table("sqlite_sequence")) return std::optional<CopyStatements>();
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
  CopyStatements out;
  out.select = TRY(source.prepare_nested_statement(select));
  out.insert = TRY(prepare_on_target(target, insert, e.name));
  out.columns = cols.size();
  return std::optional<CopyStatements>(std::move(out));
}

// Steps a statement of the target that returns no rows: done at its end,
// or the I/O it waits for.
VResult<io::IOResult<void>> step_target(Statement& stmt) {
  for (;;) {
    switch (TRY(stmt.step())) {
      case StepResult::Done:
        return io::IOResult<void>::Done();
      case StepResult::Row:
        return ombry::err(
            VarloError::internal("VACUUM: a statement of the rebuild returned a row"));
      case StepResult::IO:
        if (auto pending = stmt.take_pending_io()) return io::IOResult<void>(std::move(*pending));
        TRY(stmt.run_once());
        break;
      case StepResult::Interrupt:
      case StepResult::Busy:
        return ombry::err(VarloError::busy());
    }
  }
}

// The next row of a statement on the source: true on a row, false at its
// end, or the I/O it waits for.
VResult<io::IOResult<bool>> step_source(vdbe::NestedStatement& stmt, io::IO& io) {
  using S = vdbe::NestedStatement::Step;
  for (;;) {
    switch (TRY(stmt.step())) {
      case S::Done:
        return io::IOResult<bool>(false);
      case S::Row:
        return io::IOResult<bool>(true);
      case S::IO:
        if (auto pending = stmt.take_pending_io()) return io::IOResult<bool>(std::move(*pending));
        TRY(io.step());
        break;
      case S::Interrupt:
      case S::Busy:
        return ombry::err(VarloError::busy());
    }
  }
}

VResult<io::IOResult<void>> install_metadata(const VacuumTargetBuildConfig& cfg,
                                             Connection& target) {
  auto pager = target.pager();
  auto got = TRY(storage::HeaderRefMut::from_pager(*pager));
  if (got.is_io()) return std::move(got).io();
  storage::HeaderRefMut header = std::move(got).value();
  storage::DatabaseHeader& h = header.get();
  h.write_version.value = cfg.write_version;
  h.read_version.value = cfg.read_version;
  h.schema_cookie.set(cfg.schema_cookie);
  h.default_page_cache_size.set(cfg.default_page_cache_size);
  h.text_encoding.set(cfg.text_encoding);
  h.user_version.set(cfg.user_version);
  h.application_id.set(cfg.application_id);
  pager->set_schema_cookie(cfg.schema_cookie);
  return io::IOResult<void>::Done();
}

}  // namespace

VacuumCustomTypes capture_custom_types(const Connection& conn, std::size_t db) {
  VacuumCustomTypes out;
  if (auto s = VacuumAccess::schema_of(conn, db)) {
    for (const auto& [name, def] : s->types()) out.emplace_back(name, def);
  }
  return out;
}

VResult<io::IOResult<void>> vacuum_target_build_step(const VacuumTargetBuildConfig& cfg,
                                                     VacuumTargetBuildContext& ctx) {
  namespace ph = vacuum_build_phase;
  if (ctx.finished)
    return ombry::err(VarloError::internal("VACUUM target build stepped after its end"));
  Connection& source = *cfg.source_conn;
  Connection& target = *ctx.target_conn;
  io::IO& source_io = source.pager()->io();
  for (;;) {
    VacuumTargetBuildPhase& phase = ctx.phase;
    if (std::holds_alternative<ph::Start>(phase)) {
      if (cfg.auto_vacuum_mode != 0) {
        TRY(target.pager()->persist_auto_vacuum_mode(
            static_cast<storage::AutoVacuumMode>(cfg.auto_vacuum_mode)));
      }
      if (cfg.target_mvcc) TRY(target.execute("PRAGMA journal_mode = 'mvcc'"));
      VacuumAccess::quiet_target(target);
      // Rows and index keys reach the target in key order: pages left
      // behind at the right edge of a B-tree stay full.
      target.pager()->set_packs_appends(true);
      TRY(target.execute("BEGIN IMMEDIATE"));
      if (!cfg.custom_types.empty())
        TRY(VacuumAccess::install_custom_types(target, cfg.custom_types));
      auto query = TRY(source.prepare_nested_statement(schema_query(cfg)));
      phase = ph::CollectSchema{std::move(query)};
    } else if (auto* collect = std::get_if<ph::CollectSchema>(&phase)) {
      for (;;) {
        auto row = TRY(step_source(*collect->query, source_io));
        if (row.is_io()) return std::move(row).io();
        if (!row.value()) break;
        ctx.schema_entries.push_back(TRY(schema_entry(*collect->query)));
      }
      sort_schema(cfg, ctx);
      phase = ph::CreateTables{};
    } else if (auto* tables = std::get_if<ph::CreateTables>(&phase)) {
      const std::size_t i = tables->i;
      if (i >= ctx.tables_to_create.size()) {
        // The custom types' rows are in already.
        std::size_t first = 0;
        while (first < ctx.tables_to_copy.size() &&
               ctx.schema_entries[ctx.tables_to_copy[first]].name == schema::kInternalTypesTable &&
               ctx.types_copied)
          ++first;
        phase = ph::CopyData{first};
        continue;
      }
      const VacuumSchemaEntry& e = ctx.schema_entries[ctx.tables_to_create[i]];
      auto stmt = TRY(prepare_on_target(target, e.sql, e.name));
      phase = ph::CreateTable{i, std::move(stmt)};
    } else if (auto* table = std::get_if<ph::CreateTable>(&phase)) {
      TRY_IO(step_target(*table->stmt));
      const std::size_t i = table->i;
      const VacuumSchemaEntry& e = ctx.schema_entries[ctx.tables_to_create[i]];
      // The custom types' rows go in before the next CREATE TABLE (see
      // sort_schema); they stand first among the tables to copy.
      phase = e.name == schema::kInternalTypesTable ? VacuumTargetBuildPhase(ph::CopyData{})
                                                    : ph::CreateTables{i + 1};
      if (e.name == schema::kInternalTypesTable) ctx.types_resume_at = i + 1;
    } else if (auto* data = std::get_if<ph::CopyData>(&phase)) {
      const std::size_t i = data->i;
      if (i >= ctx.tables_to_copy.size()) {
        phase = ph::CreateIndexes{};
        continue;
      }
      auto copy = TRY(prepare_copy(cfg, ctx, ctx.schema_entries[ctx.tables_to_copy[i]]));
      if (!copy) {
        phase = ph::CopyData{i + 1};
        continue;
      }
      phase = ph::CopyRows{i, std::move(copy->select), std::move(copy->insert), copy->columns};
    } else if (auto* rows = std::get_if<ph::CopyRows>(&phase)) {
      auto row = TRY(step_source(*rows->select, source_io));
      if (row.is_io()) return std::move(row).io();
      if (!row.value()) {
        if (ctx.types_resume_at) {
          phase = ph::CreateTables{*ctx.types_resume_at};
          ctx.types_resume_at.reset();
          ctx.types_copied = true;
        } else {
          phase = ph::CopyData{rows->i + 1};
        }
        continue;
      }
      // One INSERT for every row: reset and bound anew.
      TRY(rows->insert->reset());
      rows->insert->clear_bindings();
      for (std::size_t c = 0; c < rows->columns; ++c)
        TRY(rows->insert->bind_at(c + 1, rows->select->column(c)));
      phase =
          ph::InsertRow{rows->i, std::move(rows->select), std::move(rows->insert), rows->columns};
    } else if (auto* insert = std::get_if<ph::InsertRow>(&phase)) {
      TRY_IO(step_target(*insert->insert));
      phase = ph::CopyRows{insert->i, std::move(insert->select), std::move(insert->insert),
                           insert->columns};
    } else if (auto* indexes = std::get_if<ph::CreateIndexes>(&phase)) {
      const std::size_t i = indexes->i;
      if (i >= ctx.indexes_to_create.size()) {
        phase = ph::CreateOthers{};
        continue;
      }
      auto stmt = TRY(target.prepare(ctx.schema_entries[ctx.indexes_to_create[i]].sql));
      phase = ph::CreateIndex{i, std::move(stmt)};
    } else if (auto* index = std::get_if<ph::CreateIndex>(&phase)) {
      TRY_IO(step_target(*index->stmt));
      phase = ph::CreateIndexes{index->i + 1};
    } else if (auto* others = std::get_if<ph::CreateOthers>(&phase)) {
      const std::size_t i = others->i;
      if (i >= ctx.other_objects.size()) {
        phase = ph::InstallMetadata{};
        continue;
      }
      auto stmt = TRY(target.prepare(ctx.schema_entries[ctx.other_objects[i]].sql));
      phase = ph::CreateOther{i, std::move(stmt)};
    } else if (auto* other = std::get_if<ph::CreateOther>(&phase)) {
      TRY_IO(step_target(*other->stmt));
      phase = ph::CreateOthers{other->i + 1};
    } else if (std::holds_alternative<ph::InstallMetadata>(phase)) {
      TRY_IO(install_metadata(cfg, target));
      phase = ph::Commit{};
    } else {
      TRY(target.execute("COMMIT"));
      ctx.finished = true;
      return io::IOResult<void>::Done();
    }
  }
}

VResult<void> VacuumTargetBuildContext::cleanup_after_error() {
  // The statements of the phase go first: a rollback waits for none.
  phase = vacuum_build_phase::Commit{};
  if (target_conn && !target_conn->auto_commit()) {
    (void)target_conn->execute("ROLLBACK");
  }
  finished = true;
  return {};
}

}  // namespace qorda_core
