// The subjournal and the savepoints of a pager. A savepoint marks where a
// write transaction stood when a statement or an SQL SAVEPOINT opened; the
// subjournal, an in-memory file, receives the image of every page as it was
// before its first change under the newest savepoint, so that rolling back
// to a savepoint copies those images back.
//
// Subjournal entries: a 4-byte big-endian page number followed by one page
// image, back to back with no header. Entries are written at increasing
// offsets; the newest savepoint's write_offset is always the end of the
// valid part of the file. Every operation on the file finishes inside the
// call (an in-memory back-end), so savepoint work never waits for I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "engine/core/error/error.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/wal.h"

namespace qorda_core::storage {

class Subjournal {
 public:
  // Opens the file "subjournal" with the create flag on `memory_io`.
  static VResult<std::unique_ptr<Subjournal>> open(const std::shared_ptr<io::IO>& memory_io);

  // The statement in-use flag: one statement at a time.
  bool try_start_use();
  void stop_use();
  bool in_use() const { return in_use_.load(); }

  // Each must finish inside the call; its completion is returned finished.
  VResult<io::Completion> write(std::uint64_t offset, io::BufferRef buffer,
                                io::WriteComplete on_done);
  // Reads a 4-byte page number at `offset`.
  VResult<std::uint32_t> read_page_number(std::uint64_t offset);
  // Reads one page image at `offset` into a new page `page_no` of
  // `page_size` bytes, installing it with finish_read_page.
  VResult<void> read_page(std::uint64_t offset, const PageRef& page, io::BufferRef buffer);
  VResult<void> truncate(std::uint64_t len);
  VResult<std::uint64_t> size() const;

 private:
  Subjournal(std::shared_ptr<io::IO> io, io::FileRef file)
      : io_(std::move(io)), file_(std::move(file)) {}
  std::shared_ptr<io::IO> io_;
  io::FileRef file_;
  std::atomic<bool> in_use_{false};
};

struct SavepointKind {
  struct Statement {};
  struct Named {
    std::string name;
    // The savepoint opened the transaction (SAVEPOINT outside one).
    bool starts_transaction = false;
  };
  std::variant<Statement, Named> v;

  static SavepointKind statement() { return {Statement{}}; }
  static SavepointKind named(std::string name, bool starts_transaction) {
    return {Named{std::move(name), starts_transaction}};
  }
  bool is_statement() const { return std::holds_alternative<Statement>(v); }
  const Named* as_named() const { return std::get_if<Named>(&v); }
};

// What a rollback needs of a savepoint.
struct SavepointSnapshot {
  std::optional<SavepointWalPosition> wal_position;
  std::optional<std::string> name;
  bool starts_transaction = false;
  std::uint64_t start_offset = 0;
  std::uint64_t caller_value = 0;
  std::uint32_t db_size = 0;
};

class Savepoint {
 public:
  Savepoint(SavepointKind kind, std::uint64_t start_offset,
            std::optional<SavepointWalPosition> wal_position, std::uint64_t caller_value,
            std::uint32_t db_size)
      : kind_(std::move(kind)),
        start_offset_(start_offset),
        write_offset_(start_offset),
        wal_position_(wal_position),
        caller_value_(caller_value),
        db_size_(db_size) {}

  const SavepointKind& kind() const { return kind_; }
  std::uint64_t start_offset() const { return start_offset_; }
  std::uint64_t write_offset() const { return write_offset_.load(); }
  void set_write_offset(std::uint64_t v) { write_offset_.store(v); }
  void advance_write_offset(std::uint64_t by) { write_offset_.fetch_add(by); }
  std::uint64_t caller_value() const { return caller_value_; }
  std::uint32_t db_size() const { return db_size_; }

  bool has_subjournaled(PageNumber page) const {
    std::shared_lock g(pages_mu_);
    return pages_.contains(page);
  }
  void add_subjournaled(PageNumber page) {
    std::unique_lock g(pages_mu_);
    pages_.insert(page);
  }
  std::optional<SavepointWalPosition> wal_position() const {
    std::shared_lock g(wal_mu_);
    return wal_position_;
  }
  // Sets the position once; an existing one stays.
  void set_wal_position_if_empty(SavepointWalPosition p) {
    std::unique_lock g(wal_mu_);
    if (!wal_position_) wal_position_ = p;
  }
  SavepointSnapshot snapshot() const;

 private:
  SavepointKind kind_;
  std::uint64_t start_offset_;
  std::atomic<std::uint64_t> write_offset_;
  mutable std::shared_mutex pages_mu_;
  PageSet pages_;
  mutable std::shared_mutex wal_mu_;
  std::optional<SavepointWalPosition> wal_position_;
  std::uint64_t caller_value_;
  std::uint32_t db_size_;
};

}  // namespace qorda_core::storage
