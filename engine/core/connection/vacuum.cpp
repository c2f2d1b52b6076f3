// The two VACUUM runs. VACUUM INTO: one read transaction on the source, the
// rebuild into a new file, and a TRUNCATE checkpoint that makes it durable.
// VACUUM in place: the source's checkpoint lock, then its vacuum lock with a
// write transaction that shuts every other reader and writer out; the
// rebuild into a temporary database whose pages stay in its log; those
// pages appended to the source's log as one transaction and published; a
// TRUNCATE checkpoint that copies them into the file; and the new schema
// installed. Until the publish the source is unchanged, and a failure gives
// every lock back in the reverse order of taking.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/vacuum.h"
#include "engine/core/connection/vacuum_internal.h"
#include "engine/core/io/unix.h"
#include "engine/core/io/write_batch.h"
#include "engine/core/schema/type_def.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal.h"

namespace qorda_core {

namespace {

constexpr std::string_view kVacuumLog = "vacuum";
// Pages copied per read and per log write.
constexpr std::uint32_t kCopyBatch = 64;

VarloError vacuum_busy() { return VarloError::busy(); }

std::string doubled_quotes(std::string_view name) {
  std::string out;
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// The header of a database as the pager reads it, waiting for page 1.
VResult<storage::DatabaseHeader> read_header(storage::Pager& pager) {
  return io::block(pager.io(), [&] {
    return pager.with_header([](const storage::DatabaseHeader& h) { return h; });
  });
}

VResult<void> wait(io::IO& io, const io::Completion& c, std::string_view label) {
  auto waited = io.wait_for_completion(c);
  if (auto e = c.get_error()) return ombry::err(VarloError(*e));
  if (!waited.ok()) return ombry::err(std::move(waited).error());
  if (!c.succeeded()) {
    return ombry::err(VarloError::internal("VACUUM: " + std::string(label) + " failed"));
  }
  return {};
}

void fill_config_from_header(VacuumTargetBuildConfig& cfg, const storage::DatabaseHeader& h) {
  cfg.schema_cookie = h.schema_cookie.get() + 1;
  cfg.default_page_cache_size = h.default_page_cache_size.get();
  cfg.text_encoding = h.text_encoding.get();
  cfg.user_version = h.user_version.get();
  cfg.application_id = h.application_id.get();
  cfg.read_version = h.read_version.value;
  cfg.write_version = h.write_version.value;
}

DatabaseFeatures target_features(const Database& source) {
  DatabaseFeatures f = source.features();
  f.vacuum = false;
  f.multiprocess_wal = false;
  return f;
}

// -- VACUUM INTO --------------------------------------------------------------

class VacuumIntoRun final : public vdbe::VacuumRun {
 public:
  VacuumIntoRun(std::shared_ptr<Connection> conn, std::string schema, std::size_t db,
                std::string path)
      : conn_(std::move(conn)), schema_(std::move(schema)), db_(db), path_(std::move(path)) {}

  Kind kind() const override { return Kind::Into; }

  VResult<io::IOResult<void>> step() override {
    TRY(prepare());
    TRY(vacuum_target_build(config_, build_));
    // Durable once: the committed pages go from the target's log into its
    // file, which is synced, and the log is emptied.
    VacuumAccess::set_sync(*build_.target_conn, storage::SyncMode::Full);
    TRY(build_.target_conn->checkpoint(storage::CheckpointMode::truncate()));
    TRY(finish_target());
    in_txn_ = false;
    TRY(conn_->execute("COMMIT"));
    return io::IOResult<void>::Done();
  }

  VResult<void> cleanup() override {
    if (build_.target_conn) {
      (void)build_.cleanup_after_error();
      (void)finish_target();
    }
    if (in_txn_) {
      in_txn_ = false;
      if (!conn_->auto_commit()) (void)conn_->execute("ROLLBACK");
    }
    return {};
  }

 private:
  VResult<void> prepare() {
    if (!conn_->auto_commit()) {
      return ombry::err(VarloError::tx_error("cannot VACUUM INTO from within a transaction"));
    }
    if (conn_->active_statements() != 1) {
      return ombry::err(VarloError::tx_error("cannot VACUUM - SQL statements in progress"));
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      return ombry::err(VarloError::parse("output file already exists: " + path_));
    }
    TRY(conn_->execute("BEGIN"));
    in_txn_ = true;
    const std::string escaped = doubled_quotes(schema_);
    // One snapshot for every read that follows.
    {
      auto first = TRY(conn_->prepare_nested_statement("SELECT 1 FROM \"" + escaped +
                                                       "\".sqlite_schema LIMIT 1"));
      while (TRY(vacuum_next_row(*first, conn_->pager()->io()))) {
      }
    }
    auto page_size_rows = TRY(conn_->pragma_query("\"" + escaped + "\".page_size"));
    if (page_size_rows.empty() || page_size_rows[0].empty() || !page_size_rows[0][0].is_integer() ||
        *page_size_rows[0][0].as_integer() < 0 ||
        *page_size_rows[0][0].as_integer() > 4294967295LL) {
      return ombry::err(VarloError::internal("failed to read page_size from source"));
    }
    const auto page_size = static_cast<std::uint32_t>(*page_size_rows[0][0].as_integer());
    auto pager = TRY(conn_->get_pager_from_database_index(db_));
    const storage::AutoVacuumMode mode = TRY(pager->get_auto_vacuum_mode());
    if (mode == storage::AutoVacuumMode::Incremental) {
      return ombry::err(VarloError::internal("Incremental auto-vacuum is not supported"));
    }
    const storage::DatabaseHeader header = TRY(read_header(*pager));

    DatabaseOpenFlags flags;
    flags.bits = DatabaseOpenFlags::CREATE;
    target_db_ = TRY(Database::open_file(std::make_shared<io::UnixIO>(), path_, flags,
                                         target_features(*conn_->db())));
    std::shared_ptr<Connection> target = TRY(target_db_->connect());
    TRY(target->reset_page_size(page_size));
    target->pager()->set_fresh_reserved_space(header.reserved_space);
    mirror_symbols(*conn_, *target);

    config_.schema_name = escaped;
    config_.custom_types = capture_custom_types(*conn_, db_);
    config_.source_conn = conn_;
    config_.source_db_index = db_;
    fill_config_from_header(config_, header);
    config_.auto_vacuum_mode = static_cast<std::uint8_t>(mode);
    build_.target_conn = std::move(target);
    return {};
  }

  // Closes the target connection and lets the new file go.
  VResult<void> finish_target() {
    VResult<void> closed;
    if (build_.target_conn) closed = build_.target_conn->close();
    build_.target_conn.reset();
    target_db_.reset();
    return closed;
  }

  std::shared_ptr<Connection> conn_;
  std::string schema_;
  std::size_t db_;
  std::string path_;
  bool in_txn_ = false;
  std::shared_ptr<Database> target_db_;
  VacuumTargetBuildConfig config_;
  VacuumTargetBuildContext build_;
};

// -- VACUUM in place ------------------------------------------------------------

// The schema and header of the compacted image.
struct VacuumCommittedImageMeta {
  std::shared_ptr<const schema::Schema> schema;
  storage::DatabaseHeader header;
};

// The temporary database: its connection, database and directory, which
// goes with everything in it.
struct VacuumTempDb {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Database> db;
  std::string dir;
  VacuumTempDb() = default;
  VacuumTempDb(const VacuumTempDb&) = delete;
  VacuumTempDb& operator=(const VacuumTempDb&) = delete;
  ~VacuumTempDb() {
    if (conn) {
      conn->pager()->end_read_tx();
      (void)conn->close();
    }
    conn.reset();
    db.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

// Consecutive frames read in one go: the first frame and its pages.
struct FrameRun {
  std::uint64_t first_frame = 0;
  std::vector<storage::PageRef> pages;
};

class VacuumInPlaceRun final : public vdbe::VacuumRun {
 public:
  VacuumInPlaceRun(std::shared_ptr<Connection> conn, std::size_t db)
      : conn_(std::move(conn)), db_(db) {}

  Kind kind() const override { return Kind::InPlace; }

  VResult<io::IOResult<void>> step() override {
    pager_ = TRY(conn_->get_pager_from_database_index(db_));
    TRY(check_preconditions());
    TRY(acquire_source_snapshot());
    TRY(capture_source_metadata());
    building_ = true;
    TRY(vacuum_target_build(config_, build_));
    building_ = false;
    TRY(capture_target_metadata());
    TRY(copy_image());
    TRY(publish());
    TRY(truncate_checkpoint());
    install();
    return io::IOResult<void>::Done();
  }

  VResult<void> cleanup() override {
    if (building_) {
      building_ = false;
      (void)build_.cleanup_after_error();
    }
    build_.target_conn.reset();
    if (checkpoint_lock_ == 1) {
      pager_->wal()->release_vacuum_checkpoint_lock();
    } else if (checkpoint_lock_ == 2) {
      pager_->cleanup_after_checkpoint_failure();
    }
    checkpoint_lock_ = 0;
    if (!holds_blocking_tx_) {
      // The image was published: it is the database now.
      if (image_) install();
      release_vacuum_lock();
      temp_.reset();
      return {};
    }
    temp_.reset();
    auto rolled = pager_->rollback_tx(*conn_);
    holds_blocking_tx_ = false;
    release_vacuum_lock();
    conn_->set_auto_commit(true);
    conn_->set_transaction_state(storage::TransactionState::none());
    return rolled;
  }

 private:
  VResult<void> check_preconditions() {
    if (!conn_->auto_commit()) {
      return ombry::err(VarloError::tx_error("cannot VACUUM from within a transaction"));
    }
    if (conn_->active_statements() != 1) {
      return ombry::err(VarloError::tx_error("cannot VACUUM - SQL statements in progress"));
    }
    if (conn_->is_readonly(db_)) return ombry::err(VarloError::read_only());
    const std::string& path = conn_->db()->path();
    if (path.empty() || path.starts_with(":memory:") || path.starts_with("file::memory:")) {
      return ombry::err(VarloError::internal("cannot VACUUM an in-memory database"));
    }
    if (TRY(pager_->get_auto_vacuum_mode()) == storage::AutoVacuumMode::Incremental) {
      return ombry::err(VarloError::internal("Incremental auto-vacuum is not supported"));
    }
    if (!pager_->wal()) {
      return ombry::err(VarloError::internal("VACUUM requires a WAL-mode database"));
    }
    TRY(pager_->wal()->try_begin_vacuum_checkpoint_lock());
    checkpoint_lock_ = 1;
    return {};
  }

  VResult<void> acquire_source_snapshot() {
    TRY(pager_->begin_vacuum_blocking_tx());
    conn_->set_auto_commit(false);
    conn_->set_transaction_state(storage::TransactionState::write(false));
    holds_blocking_tx_ = true;
    holds_vacuum_lock_ = true;
    return {};
  }

  VResult<void> capture_source_metadata() {
    const std::uint32_t page_size = pager_->page_size().get();
    const storage::DatabaseHeader header = TRY(read_header(*pager_));
    pager_->set_schema_cookie(header.schema_cookie.get());

    auto temp = std::make_unique<VacuumTempDb>();
    temp->dir = TRY(conn_->create_tempdir());
    const std::string base = std::filesystem::path(conn_->db()->path()).filename().string();
    const std::string name =
        "etilqs_" + (base.empty() ? std::string("zaredav_vacuum_temp.db") : base);
    const std::string path = temp->dir + "/" + name;
    // An encrypted source gets a temporary database sealed with its own
    // cipher and key: the pages move between the two logs as plain images,
    // and nothing of the rows lies on disk in clear meanwhile.
    const storage::IOContext source_ctx = pager_->io_context();
    const io::EncryptionContext* cipher = source_ctx.encryption_context();
    if (!cipher && conn_->encryption_cipher() != io::CipherMode::None) {
      return ombry::err(VarloError::internal(
          "encrypted in-place VACUUM temp database requires source encryption key"));
    }
    DatabaseOpenFlags flags;
    flags.bits = DatabaseOpenFlags::CREATE;
    temp->db =
        TRY(Database::open_file(conn_->db()->io(), path, flags, target_features(*conn_->db())));
    if (cipher) temp->db->set_encryption_context(*cipher);
    temp->conn = TRY(temp->db->connect());
    TRY(temp->conn->reset_page_size(page_size));
    temp->conn->pager()->set_fresh_reserved_space(header.reserved_space);
    // The compacted pages must stay in the temporary log.
    VacuumAccess::set_auto_checkpoint(*temp->conn, 0);
    mirror_symbols(*conn_, *temp->conn);

    config_.schema_name = "main";
    config_.custom_types = capture_custom_types(*conn_, db_);
    config_.source_conn = conn_;
    config_.source_db_index = db_;
    fill_config_from_header(config_, header);
    config_.auto_vacuum_mode = static_cast<std::uint8_t>(TRY(pager_->get_auto_vacuum_mode()));
    build_.target_conn = temp->conn;
    temp_ = std::move(temp);
    return {};
  }

  VResult<void> capture_target_metadata() {
    Connection& tconn = *temp_->conn;
    auto tpager = tconn.pager();
    KeptSequences kept;
    if (auto s = conn_->schema(0)) kept = s->sequences();
    TRY(tpager->begin_read_tx());
    tconn.set_transaction_state(storage::TransactionState::read());
    auto done = [&] {
      tpager->end_read_tx();
      tconn.set_transaction_state(storage::TransactionState::none());
    };
    auto header = read_header(*tpager);
    if (!header.ok()) {
      done();
      return ombry::err(std::move(header).error());
    }
    auto reparsed = tconn.reparse_schema_with_cookie_keeping_sequences(
        header.value().schema_cookie.get(), std::move(kept));
    if (!reparsed.ok()) {
      done();
      return ombry::err(std::move(reparsed).error());
    }
    image_ = VacuumCommittedImageMeta{tconn.schema(0), header.value()};
    done();
    return {};
  }

  // Every page of the image, in page order and batches of 64, from the
  // temporary log into frames of one transaction of the source's log.
  VResult<void> copy_image() {
    auto tpager = temp_->conn->pager();
    const storage::WalRef& twal = tpager->wal();
    const storage::WalRef& wal = pager_->wal();
    if (!twal || !wal) return ombry::err(VarloError::internal("VACUUM requires WAL"));
    // Held until the temporary database goes.
    TRY(tpager->begin_read_tx());
    const storage::DatabaseHeader theader = TRY(read_header(*tpager));
    const std::uint32_t total = theader.database_size.get();
    // Every page of the image is taken from the temporary log: a page that
    // reached the temporary file instead would be missed.
    std::error_code size_error;
    const std::uintmax_t temp_size = std::filesystem::file_size(temp_->db->path(), size_error);
    if (size_error || temp_size != tpager->page_size().get()) {
      return ombry::err(VarloError::internal(
          "VACUUM temp DB file must contain only page 1; compacted pages must remain in temp WAL "
          "| temp_db_file_size=" +
          std::to_string(size_error ? 0 : temp_size) +
          ", temp_page_size=" + std::to_string(tpager->page_size().get())));
    }
    if (total == 0) {
      return ombry::err(VarloError::internal(
          "VACUUM target build must produce at least page 1 in the committed temp image"));
    }
    const storage::PageSize page_size = pager_->page_size();
    io::IO& io = pager_->io();
    if (auto c = TRY(wal->prepare_wal_start(page_size))) {
      TRY(wait(io, *c, "WAL header init"));
      io::Completion fin = TRY(wal->prepare_wal_finish(conn_->sync_mode_byte()));
      TRY(wait(io, fin, "WAL header init"));
    }
    const std::size_t frame_size = std::size_t{page_size.get()} + 24;
    io::BufferRef scratch = io::Buffer::new_temporary(kCopyBatch * frame_size);
    std::optional<storage::PreparedFrames> previous;
    for (std::uint64_t start = 1; start <= total; start += kCopyBatch) {
      const std::uint64_t end =
          std::min<std::uint64_t>(start + kCopyBatch, std::uint64_t{total} + 1);
      std::vector<storage::PageRef> pages;
      std::vector<std::pair<std::uint64_t, storage::PageRef>> by_frame;
      for (std::uint64_t p = start; p < end; ++p) {
        storage::PageRef page = storage::make_page_handle(static_cast<std::size_t>(p));
        auto frame = TRY(twal->find_frame(p, std::nullopt));
        if (!frame) {
          return ombry::err(VarloError::internal("VACUUM: page " + std::to_string(p) +
                                                 " not found in target WAL (WAL-only invariant "
                                                 "violated)"));
        }
        pages.push_back(page);
        by_frame.emplace_back(*frame, page);
      }
      std::sort(by_frame.begin(), by_frame.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<FrameRun> runs;
      for (auto& [frame, page] : by_frame) {
        if (!runs.empty() && runs.back().first_frame + runs.back().pages.size() == frame) {
          runs.back().pages.push_back(page);
        } else {
          runs.push_back(FrameRun{frame, {page}});
        }
      }
      for (const FrameRun& run : runs) {
        io::BufferRef buf = run.pages.size() == kCopyBatch ? scratch : io::BufferRef();
        io::Completion c =
            TRY(twal->read_frames_batch(run.first_frame, run.pages, tpager->buffer_pool(), buf));
        TRY(wait(io, c, "temp batch read"));
      }
      for (const auto& page : pages) {
        if (!page->is_loaded()) {
          return ombry::err(
              VarloError::internal("VACUUM read batch page must be loaded before WAL prepare"));
        }
      }
      const bool last = end > total;
      storage::PreparedFrames frames = TRY(wal->prepare_frames(
          pages, page_size, last ? std::optional<std::uint32_t>(total) : std::nullopt,
          previous ? &*previous : nullptr));
      io::WriteBatch writes(TRY(wal->wal_file()));
      if (!frames.buffers.empty()) writes.add_run(frames.offset, frames.buffers);
      std::vector<io::Completion> done = TRY(std::move(writes).submit());
      for (const auto& c : done) TRY(wait(io, c, "WAL write"));
      wal->commit_prepared_frames(std::span<const storage::PreparedFrames>(&frames, 1));
      previous = std::move(frames);
    }
    if (conn_->sync_mode() == storage::SyncMode::Full) {
      io::Completion c = TRY(wal->sync(0));
      TRY(wait(io, c, "WAL fsync"));
    }
    return {};
  }

  VResult<void> publish() {
    const storage::WalRef& wal = pager_->wal();
    TRY(wal->finish_append_frames_commit());
    wal->end_write_tx();
    holds_blocking_tx_ = false;
    conn_->set_auto_commit(true);
    conn_->set_transaction_state(storage::TransactionState::none());
    pager_->clear_page_cache(false);
    pager_->set_schema_cookie(std::nullopt);
    temp_.reset();
    return {};
  }

  VResult<void> truncate_checkpoint() {
    checkpoint_lock_ = 2;
    auto r =
        io::block(pager_->io(), [&] { return pager_->vacuum_checkpoint(storage::SyncMode::Full); });
    if (!r.ok()) {
      OMBRY_LOG(error, kVacuumLog,
                "VACUUM post-commit checkpoint failed: " + r.error().to_string());
      pager_->cleanup_after_checkpoint_failure();
      checkpoint_lock_ = 0;
      install();
      release_vacuum_lock();
      return ombry::err(std::move(r).error());
    }
    checkpoint_lock_ = 0;
    const storage::CheckpointResult& res = r.value();
    if (res.wal_max_frame != res.wal_total_backfilled) {
      release_vacuum_lock();
      return ombry::err(VarloError::internal(
          "VACUUM TRUNCATE checkpoint must fully backfill on success | wal_max_frame=" +
          std::to_string(res.wal_max_frame) +
          ", wal_total_backfilled=" + std::to_string(res.wal_total_backfilled)));
    }
    release_vacuum_lock();
    return {};
  }

  void release_vacuum_lock() {
    if (!holds_vacuum_lock_) return;
    holds_vacuum_lock_ = false;
    if (pager_->wal()) pager_->wal()->release_vacuum_lock();
  }

  // The connection and the database take the schema of the compacted
  // file, read back through the source's own connection (so everything a
  // schema load builds, materialized views included, is there); the
  // image's schema stands in when that read fails.
  void install() {
    if (!image_) return;
    auto fresh = reread_source_schema();
    VacuumAccess::install_schema(*conn_,
                                 fresh.ok() ? std::move(fresh).value() : std::move(image_->schema));
    image_.reset();
  }

  VResult<std::shared_ptr<const schema::Schema>> reread_source_schema() {
    KeptSequences kept;
    if (auto s = conn_->schema(0)) kept = s->sequences();
    TRY(pager_->begin_read_tx());
    conn_->set_transaction_state(storage::TransactionState::read());
    auto header = read_header(*pager_);
    VResult<void> reparsed;
    if (header.ok()) {
      reparsed = conn_->reparse_schema_with_cookie_keeping_sequences(
          header.value().schema_cookie.get(), std::move(kept));
    }
    pager_->end_read_tx();
    conn_->set_transaction_state(storage::TransactionState::none());
    if (!header.ok()) return ombry::err(std::move(header).error());
    if (!reparsed.ok()) return ombry::err(std::move(reparsed).error());
    return conn_->schema(0);
  }

  std::shared_ptr<Connection> conn_;
  std::size_t db_;
  std::shared_ptr<storage::Pager> pager_;
  // 0 not held, 1 held by VACUUM, 2 handed to the checkpoint.
  std::uint8_t checkpoint_lock_ = 0;
  bool holds_blocking_tx_ = false;
  bool holds_vacuum_lock_ = false;
  bool building_ = false;
  std::unique_ptr<VacuumTempDb> temp_;
  std::optional<VacuumCommittedImageMeta> image_;
  VacuumTargetBuildConfig config_;
  VacuumTargetBuildContext build_;
};

}  // namespace

// -- Shared helpers ---------------------------------------------------------------

std::shared_ptr<const schema::Schema> VacuumAccess::schema_of(const Connection& conn,
                                                              std::size_t db) {
  return conn.schema(db);
}

void VacuumAccess::quiet_target(Connection& target) {
  target.sync_mode_.store(static_cast<std::uint8_t>(storage::SyncMode::Off));
  target.foreign_keys_.store(false);
  target.ignore_check_constraints_.store(true);
  target.auto_checkpoint_.store(0);
  target.bump_schema_generation();
}

VResult<void> VacuumAccess::install_custom_types(Connection& target,
                                                 const VacuumCustomTypes& types) {
  schema::Schema* s = TRY(target.schema_for_change(0));
  for (const auto& entry : types) TRY(s->add_type_from_sql(entry.second->sql));
  target.publish_schema();
  return {};
}

void VacuumAccess::set_auto_checkpoint(Connection& conn, std::uint8_t bits) {
  conn.auto_checkpoint_.store(bits);
}

void VacuumAccess::set_sync(Connection& conn, storage::SyncMode mode) {
  conn.sync_mode_.store(static_cast<std::uint8_t>(mode));
  conn.bump_schema_generation();
}

void VacuumAccess::install_schema(Connection& conn, std::shared_ptr<const schema::Schema> s) {
  {
    std::unique_lock lock(conn.schema_lock_);
    conn.schema_ = s;
    conn.schema_mut_.reset();
  }
  conn.db_->set_committed_schema(std::move(s));
  conn.bump_schema_generation();
}

VResult<void> vacuum_run_to_done(Statement& stmt) {
  for (;;) {
    switch (TRY(stmt.step())) {
      case StepResult::Done:
        return {};
      case StepResult::Row:
        return ombry::err(
            VarloError::internal("VACUUM: a statement of the rebuild returned a row"));
      case StepResult::IO:
        TRY(stmt.run_once());
        break;
      case StepResult::Interrupt:
      case StepResult::Busy:
        return ombry::err(vacuum_busy());
    }
  }
}

VResult<bool> vacuum_next_row(vdbe::NestedStatement& stmt, io::IO& io) {
  using S = vdbe::NestedStatement::Step;
  for (;;) {
    switch (TRY(stmt.step())) {
      case S::Done:
        return false;
      case S::Row:
        return true;
      case S::IO:
        if (auto pending = stmt.take_pending_io()) {
          TRY(pending->wait(io));
        } else {
          TRY(io.step());
        }
        break;
      case S::Interrupt:
      case S::Busy:
        return ombry::err(vacuum_busy());
    }
  }
}

void mirror_symbols(const Connection& source, Connection& target) {
  VacuumAccess::mirror_symbols(source, target);
}

void VacuumAccess::mirror_symbols(const Connection& source, Connection& target) {
  std::shared_lock src(source.syms_lock_);
  std::unique_lock dst(target.syms_lock_);
  for (const auto& [name, f] : source.syms_.functions) target.syms_.functions[name] = f;
  for (const auto& [name, m] : source.syms_.vtab_modules) target.syms_.vtab_modules[name] = m;
  for (const auto& [name, m] : source.syms_.index_methods) target.syms_.index_methods[name] = m;
}

VResult<std::unique_ptr<vdbe::VacuumRun>> start_vacuum_in_place(std::shared_ptr<Connection> conn,
                                                                std::size_t db) {
  return std::unique_ptr<vdbe::VacuumRun>(new VacuumInPlaceRun(std::move(conn), db));
}

VResult<std::unique_ptr<vdbe::VacuumRun>> start_vacuum_into(std::shared_ptr<Connection> conn,
                                                            std::string_view schema,
                                                            std::string_view path) {
  const std::size_t db = TRY(conn->get_database_id_by_name(schema));
  // The temporary database is not copied.
  if (db == 1) return std::unique_ptr<vdbe::VacuumRun>();
  return std::unique_ptr<vdbe::VacuumRun>(
      new VacuumIntoRun(std::move(conn), std::string(schema), db, std::string(path)));
}

}  // namespace qorda_core
