// VACUUM: both forms rebuild one database compactly through a private
// connection on an empty target, by ordinary SQL (every schema object and
// every row), then stamp the source's header values into the target.
// VACUUM INTO leaves that target as a new file; VACUUM in place builds it in
// a temporary database whose pages stay in its write-ahead log, appends them
// as one transaction to the source's log and checkpoints it into the file,
// so a VACUUM that stops half-way leaves the source as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/connection/statement.h"
#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/vdbe/connection_port.h"

namespace qorda_core {

class Connection;
class Statement;
namespace schema {
struct TypeDef;
}

// The user-defined types of one database, by name, definitions shared.
using VacuumCustomTypes =
    std::vector<std::pair<std::string, std::shared_ptr<const schema::TypeDef>>>;

// What the caller fills before the build; read-only during it.
struct VacuumTargetBuildConfig {
  // The source database's name with every double quote doubled.
  std::string schema_name;
  // Known to the target before any table is created: a table whose
  // columns use them cannot be created without them, and the rows of the
  // table that keeps them in the file are only copied later.
  VacuumCustomTypes custom_types;
  std::shared_ptr<Connection> source_conn;
  std::size_t source_db_index = 0;
  std::uint32_t schema_cookie = 0;               // header offset 40 of the target
  std::int32_t default_page_cache_size = -2000;  // header offset 48, as stored
  std::uint32_t text_encoding = 1;               // header offset 56, as stored
  std::int32_t user_version = 0;
  std::int32_t application_id = 0;
  std::uint8_t read_version = 2;
  std::uint8_t write_version = 2;
  // The target runs in multi-version mode.
  bool target_mvcc = false;
  // The source's multi-version metadata table is rebuilt too (an
  // multi-version target makes its own).
  bool include_mvcc_meta = false;
  std::uint8_t auto_vacuum_mode = 0;  // 0 none, 1 full
};

// One row of the source's schema table.
struct VacuumSchemaEntry {
  enum class Kind : std::uint8_t { Table, Index, Trigger, View };
  std::string name;
  std::string tbl_name;
  std::string sql;
  std::int64_t rootpage = 0;
  Kind kind = Kind::Table;
};

// Where the build stands, with what the step holds there; a step that
// waits for I/O leaves its phase in place so the next call resumes it.
namespace vacuum_build_phase {
struct Start {};
struct CollectSchema {
  std::unique_ptr<vdbe::NestedStatement> query;
};
struct CreateTables {
  std::size_t i = 0;
};
struct CreateTable {
  std::size_t i = 0;
  std::unique_ptr<Statement> stmt;
};
struct CopyData {
  std::size_t i = 0;
};
struct CopyRows {
  std::size_t i = 0;
  std::unique_ptr<vdbe::NestedStatement> select;
  std::unique_ptr<Statement> insert;
  std::size_t columns = 0;  // of the SELECT, one parameter of the INSERT each
};
struct InsertRow {
  std::size_t i = 0;
  std::unique_ptr<vdbe::NestedStatement> select;
  std::unique_ptr<Statement> insert;
  std::size_t columns = 0;  // of the SELECT, one parameter of the INSERT each
};
struct CreateIndexes {
  std::size_t i = 0;
};
struct CreateIndex {
  std::size_t i = 0;
  std::unique_ptr<Statement> stmt;
};
struct CreateOthers {
  std::size_t i = 0;
};
struct CreateOther {
  std::size_t i = 0;
  std::unique_ptr<Statement> stmt;
};
struct InstallMetadata {};
struct Commit {};
}  // namespace vacuum_build_phase

using VacuumTargetBuildPhase =
    std::variant<vacuum_build_phase::Start, vacuum_build_phase::CollectSchema,
                 vacuum_build_phase::CreateTables, vacuum_build_phase::CreateTable,
                 vacuum_build_phase::CopyData, vacuum_build_phase::CopyRows,
                 vacuum_build_phase::InsertRow, vacuum_build_phase::CreateIndexes,
                 vacuum_build_phase::CreateIndex, vacuum_build_phase::CreateOthers,
                 vacuum_build_phase::CreateOther, vacuum_build_phase::InstallMetadata,
                 vacuum_build_phase::Commit>;

// The rebuild's progress: the target connection, the source's schema rows
// sorted into what is created, copied and replayed, and the phase.
struct VacuumTargetBuildContext {
  VacuumTargetBuildPhase phase = vacuum_build_phase::Start{};
  std::shared_ptr<Connection> target_conn;
  std::vector<VacuumSchemaEntry> schema_entries;
  std::vector<std::size_t> tables_to_create;
  std::vector<std::size_t> tables_to_copy;
  std::vector<std::size_t> indexes_to_create;
  std::vector<std::size_t> other_objects;
  // The table of custom types is copied as soon as it is created (every
  // later CREATE TABLE reads the types back from its rows): where table
  // creation resumes after that copy, and whether it was made.
  std::optional<std::size_t> types_resume_at;
  bool types_copied = false;
  // The build committed, or was cleaned up: the context is only dropped.
  bool finished = false;

  // Releases the statements of the current phase and rolls back the
  // target's open transaction, if any; the context is only dropped
  // afterwards.
  VResult<void> cleanup_after_error();
};

// Runs the rebuild of the source database of `config` in the target of
// `context` as far as it goes: done once the target transaction is
// committed, or the I/O to wait for before calling again with the same
// context. After an error the caller runs cleanup_after_error and does
// not step again.
VResult<io::IOResult<void>> vacuum_target_build_step(const VacuumTargetBuildConfig& config,
                                                     VacuumTargetBuildContext& context);

// The custom types of database `db` of `conn`; taken before the build.
VacuumCustomTypes capture_custom_types(const Connection& conn, std::size_t db);

// Gives `target` the functions, virtual-table modules and index methods of
// `source`; an entry of the same name in the target is replaced.
void mirror_symbols(const Connection& source, Connection& target);

// The runs the VACUUM instructions drive (see vdbe::VacuumRun).
VResult<std::unique_ptr<vdbe::VacuumRun>> start_vacuum_in_place(std::shared_ptr<Connection> conn,
                                                                std::size_t db);
VResult<std::unique_ptr<vdbe::VacuumRun>> start_vacuum_into(std::shared_ptr<Connection> conn,
                                                            std::string_view schema,
                                                            std::string_view path);

}  // namespace qorda_core
