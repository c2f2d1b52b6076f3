// The cursor a virtual-table slot holds (one of three kinds: a pragma run as
// a function, a module's cursor, a built-in table's cursor) and the end of
// the module transactions a run began. A slot's cursor is released with the
// slot: a module cursor through the module's close callback, whose failure
// is logged and never reported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"
#include "engine/core/vtab/internal.h"
#include "engine/core/vtab/module.h"

namespace qorda_core::vdbe {

class ConnectionPort;

// A pragma's rows: the last VFilter ran the pragma and keeps its rows.
struct PragmaVirtualTableCursor {
  std::string pragma_name;
  std::optional<std::string> pragma_arg;
  bool has_statement = false;
  std::vector<std::vector<types::Value>> rows;
  std::size_t position = 0;  // the current row while below rows.size()
  std::uint64_t row_count = 0;
  std::size_t visible_column_count = 0;
  std::size_t max_arg_count = 0;
  bool has_pragma_arg = false;
};

// A module's cursor; `sql_handle` is the connection record its open
// callback got, released before the close callback runs.
struct ExtVirtualTableCursor {
  void* cursor = nullptr;
  std::shared_ptr<const qorda_ext::types::VTabModuleImpl> module;
  std::uint64_t vtab_id = 0;
  std::shared_ptr<void> sql_handle;

  ExtVirtualTableCursor() = default;
  ExtVirtualTableCursor(const ExtVirtualTableCursor&) = delete;
  ExtVirtualTableCursor& operator=(const ExtVirtualTableCursor&) = delete;
  ExtVirtualTableCursor(ExtVirtualTableCursor&& o) noexcept
      : cursor(o.cursor),
        module(std::move(o.module)),
        vtab_id(o.vtab_id),
        sql_handle(std::move(o.sql_handle)) {
    o.cursor = nullptr;
  }
  ExtVirtualTableCursor& operator=(ExtVirtualTableCursor&&) = delete;
  ~ExtVirtualTableCursor();
};

struct VirtualCursor {
  std::variant<PragmaVirtualTableCursor, ExtVirtualTableCursor,
               std::shared_ptr<vtab::LockedInternalCursor>>
      inner;
};

// The rowid of the cursor's current row: a module's rowid callback, a
// built-in cursor's own, a pragma cursor's row number; 0 when it has none.
VResult<std::int64_t> virtual_cursor_rowid(const VirtualCursor& v);

// Ends the module transactions of the connection's transaction set: each
// module's commit (or rollback) callback once. The first failure is
// returned after every table had its turn.
VResult<void> end_vtab_transactions(ConnectionPort& conn, bool commit);

}  // namespace qorda_core::vdbe
