// QordaDatabase: the native database handle. It chooses the I/O back-end
// by name, turns the experimental-feature list into open options, checks
// the encryption pairing and opens the engine Database once. In
// synchronous mode (async_io false) open and every step drive I/O
// themselves; otherwise they return Io and the caller runs run_io and
// calls again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/connection/database.h"
#include "engine/sdk/rsapi/error.h"

namespace qorda_sdk::rsapi {

class QordaConnection;

struct QordaDatabaseConfig {
  std::string path;  // ":memory:" names an in-memory database
  std::optional<std::string> experimental_features;
  std::optional<qorda_core::EncryptionOpts> encryption;
  std::optional<std::string> vfs;  // "memory", "syscall", "io_uring"
  qorda_core::io::IORef io;        // used as is when given
  std::shared_ptr<qorda_core::storage::DatabaseStorage> db_file;
  bool async_io = false;
  // Opens an existing file for reading only: nothing is created or
  // rewritten, not even the header of a file in the legacy journal mode.
  bool read_only = false;
};

// The open options from a comma-separated feature list: pieces trimmed,
// names matched exactly, others ignored.
qorda_core::DatabaseFeatures database_opts(const std::optional<std::string>& features);

enum class OpenStatus : std::uint8_t { Done, Io };

class QordaDatabase : public std::enable_shared_from_this<QordaDatabase> {
 public:
  static std::shared_ptr<QordaDatabase> create(QordaDatabaseConfig config);

  // Opens the database; Done at once when already open. A file path goes
  // through the engine's resumable open (and its per-file registry); in
  // asynchronous mode an open that waits for I/O answers Io, with the
  // completion it waits for in pending_open_io(): the caller drives the
  // back-end until it finishes and calls open again.
  QResult<OpenStatus> open();
  // The completion of the last Io answer of open (null before one).
  qorda_core::io::Completion pending_open_io() const;
  QResult<std::shared_ptr<QordaConnection>> connect();
  // Misuse "io must be opened" before open has chosen a back-end.
  QResult<qorda_core::io::IORef> io() const;
  QResult<void> run_io() const;

  const QordaDatabaseConfig& config() const { return config_; }
  std::shared_ptr<qorda_core::Database> engine_database() const;

 private:
  explicit QordaDatabase(QordaDatabaseConfig config) : config_(std::move(config)) {}
  QordaDatabaseConfig config_;
  mutable std::mutex open_state_;
  mutable std::mutex db_slot_;
  mutable std::mutex io_slot_;
  std::shared_ptr<qorda_core::Database> db_;
  qorda_core::io::IORef io_;
  // The engine open under way (guarded by open_state_): its state, the
  // main file's storage and options, and the I/O it waits for.
  std::unique_ptr<qorda_core::OpenDbAsyncState> engine_open_;
  std::shared_ptr<qorda_core::storage::DatabaseStorage> open_storage_;
  qorda_core::DatabaseFeatures open_features_;
  qorda_core::io::Completion pending_open_;
};

}  // namespace qorda_sdk::rsapi
