// What the VACUUM files share: access to a connection's own state, and
// statements driven to their end.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/statement.h"

namespace qorda_core {

struct VacuumAccess {
  // The schema of database `db` as the connection compiles against it.
  static std::shared_ptr<const schema::Schema> schema_of(const Connection& conn, std::size_t db);
  // The settings of a target that is built in one go and flushed by its
  // owner: no sync, no constraint or foreign-key checks, no checkpoints.
  static void quiet_target(Connection& target);
  static void set_auto_checkpoint(Connection& conn, std::uint8_t bits);
  static void set_sync(Connection& conn, storage::SyncMode mode);
  // Replaces the connection's schema of the main database (dropping any
  // private copy) and the database's committed one.
  static void install_schema(Connection& conn, std::shared_ptr<const schema::Schema> s);
  static void mirror_symbols(const Connection& source, Connection& target);
  // Adds the types to the target's schema (replacing those of the same
  // name) and makes that schema the target database's own.
  static VResult<void> install_custom_types(Connection& target, const VacuumCustomTypes& types);
};

// The next row of a nested statement (false at its end), waiting on `io`.
VResult<bool> vacuum_next_row(vdbe::NestedStatement& stmt, io::IO& io);

}  // namespace qorda_core
