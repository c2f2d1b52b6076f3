// The interfaces of the virtual tables built into the engine: a table
// implementation (InternalVirtualTable) opens cursors
// (InternalVirtualTableCursor) that the virtual-table instructions position
// and read. A table object is shared by every catalogue that lists it and is
// used under its reader-writer lock (open and best-index shared); a cursor
// belongs to one program run and is locked exclusively to move, shared to
// read. VTabHost is what a cursor may ask of the connection that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"
#include "engine/core/vtab/module.h"

namespace qorda_core::vtab {

// The connection as a built-in cursor sees it.
class VTabHost {
 public:
  virtual ~VTabHost() = default;
  // Every row of one statement run on the connection, nested inside the
  // statement that is running.
  virtual VResult<std::vector<std::vector<types::Value>>> run_nested_rows(std::string_view sql) = 0;
  // (name, CREATE TYPE text) of every custom type of the main database, by name.
  virtual std::vector<std::pair<std::string, std::string>> custom_type_definitions() const = 0;
};

class InternalVirtualTableCursor {
 public:
  virtual ~InternalVirtualTableCursor() = default;
  // Moves on; true when a row is current afterwards.
  virtual VResult<bool> next() = 0;
  virtual std::int64_t rowid() const = 0;
  virtual VResult<types::Value> column(std::size_t column) const = 0;
  // Positions on the first row for these arguments; true when there is one.
  virtual VResult<bool> filter(std::span<const types::Value> args,
                               std::optional<std::string_view> idx_str, std::int32_t idx_num) = 0;
};

// A module's best-index answer, or the code it failed with.
using BestIndexResult = std::variant<ext::IndexInfo, ext::ResultCode>;

class InternalVirtualTable {
 public:
  virtual ~InternalVirtualTable() = default;
  virtual std::string debug() const = 0;
  virtual std::string name() const = 0;
  virtual VResult<std::unique_ptr<InternalVirtualTableCursor>> open(VTabHost& host) const = 0;
  virtual BestIndexResult best_index(std::span<const ConstraintInfo> constraints,
                                     std::span<const OrderByInfo> order_by) const = 0;
  // The CREATE TABLE text its columns are read from.
  virtual std::string sql() const = 0;
};

// A table object with the lock it is used under.
struct LockedInternalTable {
  explicit LockedInternalTable(std::unique_ptr<InternalVirtualTable> t) : table(std::move(t)) {}
  std::unique_ptr<InternalVirtualTable> table;
  mutable std::shared_mutex lock;
};

// A cursor with the lock it is used under.
struct LockedInternalCursor {
  explicit LockedInternalCursor(std::unique_ptr<InternalVirtualTableCursor> c)
      : cursor(std::move(c)) {}
  std::unique_ptr<InternalVirtualTableCursor> cursor;
  mutable std::shared_mutex lock;
};

}  // namespace qorda_core::vtab
