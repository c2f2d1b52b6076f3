// What the interpreter drives of an index method: one cursor per program
// slot, made lazily by its attachment's init. Every operation but
// estimate_cost is resumable: it returns its result or the I/O it waits
// for, and is called again with the same arguments after that I/O. A
// cursor is used only by the thread that steps its statement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "engine/core/error/error.h"
#include "engine/core/io/io.h"
#include "engine/core/types/value.h"

namespace qorda_core::vdbe {

class ConnectionPort;

class IndexMethodCursor {
 public:
  virtual ~IndexMethodCursor() = default;
  // Makes and removes the method's storage (CREATE INDEX; DROP INDEX and
  // DROP TABLE) on database `db`.
  virtual VResult<io::IOResult<void>> create(ConnectionPort& conn, std::size_t db) = 0;
  virtual VResult<io::IOResult<void>> destroy(ConnectionPort& conn, std::size_t db) = 0;
  virtual VResult<io::IOResult<void>> open_read(ConnectionPort& conn, std::size_t db) = 0;
  virtual VResult<io::IOResult<void>> open_write(ConnectionPort& conn, std::size_t db) = 0;
  // The index's column values in column order, then the table row's id.
  virtual VResult<io::IOResult<void>> insert(std::span<const types::Value> values) = 0;
  virtual VResult<io::IOResult<void>> remove(std::span<const types::Value> values) = 0;
  // The pattern index, then the arguments its parameters captured; true
  // when positioned on a first result.
  virtual VResult<io::IOResult<bool>> query_start(std::span<const types::Value> values) = 0;
  virtual VResult<io::IOResult<bool>> query_next() = 0;
  virtual VResult<io::IOResult<types::Value>> query_column(std::size_t column) = 0;
  virtual VResult<io::IOResult<std::optional<std::int64_t>>> query_rowid() = 0;
  // Called before the pager commits, also for a cursor that only read.
  virtual VResult<io::IOResult<void>> pre_commit() = 0;
  virtual VResult<io::IOResult<void>> optimize(ConnectionPort& conn, std::size_t db) = 0;
  // (cost, estimated result rows) of answering pattern `pattern` over a
  // table of `table_rows` rows; none when the method cannot say.
  virtual std::optional<std::pair<double, std::uint64_t>> estimate_cost(std::size_t pattern,
                                                                        double table_rows) = 0;
};

}  // namespace qorda_core::vdbe
