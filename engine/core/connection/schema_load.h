// Reading sqlite_schema into a catalogue: at open (the database's committed
// schema) and when a statement that changed the schema asks for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/pager.h"

namespace qorda_core {

class Connection;

// A new catalogue from every row of sqlite_schema, read through `pager`
// (which must hold a read transaction unless the file has no page 1 yet).
// Indexes USING a method are bound to the methods of the symbol table in
// scope (Connection::CompileSymbols).
// Virtual-table rows are connected through `connect`; `function_tables`
// (table-valued functions of registered modules) join the catalogue under
// every name no stored object took.
struct SchemaLoadExtras {
  schema::VirtualTableConnector connect;
  std::vector<std::shared_ptr<const schema::VirtualTable>> function_tables;
};
VResult<std::shared_ptr<schema::Schema>> read_schema(const std::shared_ptr<storage::Pager>& pager,
                                                     const SchemaLoadExtras& extras = {});
// The catalogue after one CREATE TABLE or CREATE INDEX whose schema change
// filter is `where`: `current` with the rows of that table (or of the
// index's table) read again, so a schema of many objects is not parsed
// whole for each new one. Null when the change is of another kind, or the
// catalogue holds what only a whole read resolves (custom types,
// materialized views): the caller then uses read_schema.
VResult<std::shared_ptr<schema::Schema>> read_schema_change(
    const std::shared_ptr<storage::Pager>& pager,
    const std::shared_ptr<const schema::Schema>& current, std::string_view where,
    const SchemaLoadExtras& extras = {});
// One row of sqlite_schema, owned.
struct SchemaRow {
  std::string type, name, tbl_name;
  std::int64_t root = 0;
  std::optional<std::string> sql;
};
// A new catalogue from `rows` (in rowid order) with schema cookie `cookie`:
// in multi-version mode the rows come from the store, not the B-tree. The
// tables read after the rows (types, sequences, statistics) are read
// through `pager` when they have a B-tree.
VResult<std::shared_ptr<schema::Schema>> schema_from_rows(
    const std::shared_ptr<storage::Pager>& pager, const std::vector<SchemaRow>& rows,
    std::uint32_t cookie, const SchemaLoadExtras& extras = {});
// What `conn` hands read_schema.
SchemaLoadExtras schema_load_extras(Connection& conn);

// The open's schema load: the committed schema of the connection's
// database and the connection's own copy.
VResult<void> load_schema(Connection& conn);

}  // namespace qorda_core
