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
#include <vector>

#include "engine/core/error/error.h"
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

// The rebuild's progress: the target connection, the source's schema rows
// and how far the build got (for the clean-up).
struct VacuumTargetBuildContext {
  std::shared_ptr<Connection> target_conn;
  std::vector<VacuumSchemaEntry> schema_entries;
  std::vector<std::size_t> tables_to_create;
  std::vector<std::size_t> tables_to_copy;
  std::vector<std::size_t> indexes_to_create;
  std::vector<std::size_t> other_objects;
  bool finished = false;

  // Rolls back the target's open transaction, if any; the context is only
  // dropped afterwards.
  VResult<void> cleanup_after_error();
};

// Rebuilds the source database of `config` in the target of `context` as
// one target transaction and commits it. Statements of both connections
// are driven to their end here, waiting for their I/O on their own
// back-ends.
VResult<void> vacuum_target_build(const VacuumTargetBuildConfig& config,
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
