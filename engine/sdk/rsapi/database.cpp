#include "engine/sdk/rsapi/database.h"

#include "engine/core/connection/connection.h"
#include "engine/core/io/io_uring.h"
#include "engine/core/io/memory.h"
#include "engine/core/io/registry.h"
#include "engine/core/io/unix.h"
#include "engine/sdk/rsapi/connection.h"

namespace qorda_sdk::rsapi {

namespace io = qorda_core::io;

qorda_core::DatabaseFeatures database_opts(const std::optional<std::string>& features) {
  if (!features) return {};
  return qorda_core::DatabaseFeatures::from_names(*features);
}

std::shared_ptr<QordaDatabase> QordaDatabase::create(QordaDatabaseConfig config) {
  return std::shared_ptr<QordaDatabase>(new QordaDatabase(std::move(config)));
}

namespace {

QResult<io::IORef> choose_io(const QordaDatabaseConfig& config) {
  if (config.io) return config.io;
  if (!config.vfs) {
    if (config.path == ":memory:") return io::IORef(std::make_shared<io::MemoryIO>());
    return io::IORef(std::make_shared<io::UnixIO>());
  }
  const std::string& vfs = *config.vfs;
  if (vfs == "memory") return io::IORef(std::make_shared<io::MemoryIO>());
  if (vfs == "syscall") return io::IORef(std::make_shared<io::UnixIO>());
  if (vfs == "io_uring") {
    auto ring = io::UringIO::create();
    if (!ring.ok())
      return ombry::err(
          QordaError::error("unable to create io_uring backend: " + ring.error().to_string()));
    return io::IORef(ring.value());
  }
  if (vfs == "experimental_win_iocp") {
    return ombry::err(QordaError::error("win_iocp is only available on Windows targets"));
  }
  if (auto registered = io::get_registered_io(vfs)) return *registered;
  return ombry::err(QordaError::error(
      qorda_core::VarloError::invalid_argument("no such VFS: " + vfs).to_string()));
}

}  // namespace

QResult<OpenStatus> QordaDatabase::open() {
  std::lock_guard open_lock(open_state_);
  {
    std::lock_guard g(db_slot_);
    if (db_) return OpenStatus::Done;
  }
  qorda_core::DatabaseOpenFlags flags;
  if (config_.read_only) flags.bits = qorda_core::DatabaseOpenFlags::READ_ONLY;
  if (!engine_open_) {
    auto chosen = TRY(choose_io(config_));
    {
      std::lock_guard g(io_slot_);
      io_ = chosen;
    }
    const qorda_core::DatabaseFeatures features = database_opts(config_.experimental_features);
    if (config_.encryption && !features.encryption) {
      return ombry::err(
          QordaError::error("encryption is experimental and must be explicitly enabled through "
                            "experimental features list"));
    }
    if (!config_.db_file && qorda_core::is_in_memory_path(config_.path)) {
      // An in-memory database has no file to wait for and no registry
      // entry.
      auto opened = qorda_core::Database::open_file(chosen, config_.path, flags, features,
                                                    config_.encryption);
      if (!opened.ok()) return ombry::err(QordaError::from_engine(opened.error()));
      std::lock_guard g(db_slot_);
      db_ = opened.value();
      return OpenStatus::Done;
    }
    std::shared_ptr<qorda_core::storage::DatabaseStorage> storage = config_.db_file;
    if (!storage) {
      auto file = chosen->open_file(
          config_.path, config_.read_only ? io::OpenFlags::ReadOnly : io::OpenFlags::Create, false);
      if (!file.ok()) return ombry::err(QordaError::from_engine(file.error()));
      storage = std::make_shared<qorda_core::storage::DatabaseFile>(file.value());
    }
    open_storage_ = std::move(storage);
    open_features_ = features;
    engine_open_ = std::make_unique<qorda_core::OpenDbAsyncState>();
  }
  io::IORef back_end;
  {
    std::lock_guard g(io_slot_);
    back_end = io_;
  }
  for (;;) {
    auto r = qorda_core::Database::open_with_flags_async(*engine_open_, back_end, config_.path,
                                                         open_storage_, flags, open_features_,
                                                         config_.encryption);
    if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
    if (r.value().is_done()) {
      std::shared_ptr<qorda_core::Database> db = std::move(r.value()).value();
      engine_open_.reset();
      open_storage_.reset();
      pending_open_ = io::Completion();
      std::lock_guard g(db_slot_);
      db_ = std::move(db);
      return OpenStatus::Done;
    }
    io::Completion waiting = r.value().io().single;
    if (config_.async_io) {
      pending_open_ = std::move(waiting);
      return OpenStatus::Io;
    }
    auto waited = back_end->wait_for_completion(std::move(waiting));
    if (!waited.ok()) return ombry::err(QordaError::from_engine(waited.error()));
  }
}

qorda_core::io::Completion QordaDatabase::pending_open_io() const {
  std::lock_guard open_lock(open_state_);
  return pending_open_;
}

QResult<std::shared_ptr<QordaConnection>> QordaDatabase::connect() {
  std::shared_ptr<qorda_core::Database> db = engine_database();
  if (!db) return ombry::err(QordaError::misuse("database must be opened first"));
  auto conn = db->connect();
  if (!conn.ok()) return ombry::err(QordaError::from_engine(conn.error()));
  return QordaConnection::new_with_sync_busy(conn.value(), config_.async_io);
}

QResult<io::IORef> QordaDatabase::io() const {
  std::lock_guard g(io_slot_);
  if (!io_) return ombry::err(QordaError::misuse("io must be opened"));
  return io_;
}

QResult<void> QordaDatabase::run_io() const {
  auto back_end = TRY(io());
  auto r = back_end->step();
  if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
  return {};
}

std::shared_ptr<qorda_core::Database> QordaDatabase::engine_database() const {
  std::lock_guard g(db_slot_);
  return db_;
}

}  // namespace qorda_sdk::rsapi
