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
#include <variant>

#include "common/log.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/vacuum.h"
#include "engine/core/connection/vacuum_internal.h"
#include "engine/core/io/unix.h"
#include "engine/core/io/write_batch.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/log/log_format.h"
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

// Whether the step must still wait for `c`: false once it has finished
// well, an error once it has failed.
VResult<bool> still_waiting(const io::Completion& c, std::string_view label) {
  if (!c || !c.finished()) return bool(c);
  if (c.succeeded()) return false;
  if (auto e = c.get_error()) return ombry::err(VarloError(*e));
  return ombry::err(VarloError::internal("VACUUM: " + std::string(label) + " failed"));
}

VarloError invariant(std::string text) { return VarloError::internal(std::move(text)); }

// -- VACUUM INTO --------------------------------------------------------------

enum class VacuumIntoPhase : std::uint8_t { Prepare, Build, FinalizeOutput, Finish };

class VacuumIntoOpContext final : public vdbe::VacuumRun {
 public:
  VacuumIntoOpContext(std::shared_ptr<Connection> conn, std::string schema, std::size_t db,
                      std::string path)
      : conn_(std::move(conn)),
        schema_name_(doubled_quotes(schema)),
        db_(db),
        path_(std::move(path)) {}

  Kind kind() const override { return Kind::Into; }

  VResult<io::IOResult<void>> step() override {
    for (;;) {
      switch (phase_) {
        case VacuumIntoPhase::Prepare:
          TRY(prepare());
          phase_ = VacuumIntoPhase::Build;
          break;
        case VacuumIntoPhase::Build:
          TRY_IO(vacuum_target_build_step(*config_, *build_));
          phase_ = VacuumIntoPhase::FinalizeOutput;
          break;
        case VacuumIntoPhase::FinalizeOutput:
          // Durable once: the committed pages go from the target's log
          // into its file, which is synced, and the log is emptied.
          VacuumAccess::set_sync(*build_->target_conn, storage::SyncMode::Full);
          TRY(build_->target_conn->checkpoint(storage::CheckpointMode::truncate()));
          phase_ = VacuumIntoPhase::Finish;
          break;
        case VacuumIntoPhase::Finish:
          TRY(finish_target());
          in_txn_ = false;
          TRY(conn_->execute("COMMIT"));
          return io::IOResult<void>::Done();
      }
    }
  }

  // Rolls back what the run began; the new file stays as far as it got.
  VResult<void> cleanup() override {
    VResult<void> result;
    if (build_) {
      result = build_->cleanup_after_error();
      (void)finish_target();
    }
    target_db_.reset();
    if (in_txn_) {
      in_txn_ = false;
      if (!conn_->auto_commit()) (void)conn_->execute("ROLLBACK");
    }
    return result;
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
    // One snapshot for every read that follows.
    {
      auto first = TRY(conn_->prepare_nested_statement("SELECT 1 FROM \"" + schema_name_ +
                                                       "\".sqlite_schema LIMIT 1"));
      while (TRY(vacuum_next_row(*first, conn_->pager()->io()))) {
      }
    }
    auto page_size_rows = TRY(conn_->pragma_query("\"" + schema_name_ + "\".page_size"));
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
    const storage::DatabaseHeader header = TRY(source_header(*pager));

    DatabaseOpenFlags flags;
    flags.bits = DatabaseOpenFlags::CREATE;
    target_db_ = TRY(Database::open_file(std::make_shared<io::UnixIO>(), path_, flags,
                                         target_features(*conn_->db())));
    std::shared_ptr<Connection> target = TRY(target_db_->connect());
    TRY(target->reset_page_size(page_size));
    target->pager()->set_fresh_reserved_space(header.reserved_space);
    mirror_symbols(*conn_, *target);

    VacuumTargetBuildConfig cfg;
    cfg.schema_name = schema_name_;
    cfg.custom_types = capture_custom_types(*conn_, db_);
    cfg.source_conn = conn_;
    cfg.source_db_index = db_;
    fill_config_from_header(cfg, header);
    cfg.include_mvcc_meta = false;
    cfg.auto_vacuum_mode = static_cast<std::uint8_t>(mode);
    config_ = std::move(cfg);
    build_ = std::make_unique<VacuumTargetBuildContext>();
    build_->target_conn = std::move(target);
    return {};
  }

  // In multi-version mode the header as the source transaction sees it
  // (the file's page 1 may be older); the version bytes carry the mode
  // over to the new file, which makes its own metadata table when first
  // opened.
  VResult<storage::DatabaseHeader> source_header(storage::Pager& pager) {
    auto store = db_ == 0 ? conn_->mv_store() : nullptr;
    if (!store) return read_header(pager);
    std::vector<std::uint8_t> bytes;
    if (const auto id = conn_->mv_tx_id()) {
      auto tx = store->get_tx(*id);
      if (!tx)
        return ombry::err(VarloError::internal("No such transaction ID: " + std::to_string(*id)));
      std::shared_lock lock(tx->header_mu);
      bytes = tx->header;
    } else {
      std::shared_lock lock(store->global_header_mu);
      bytes = store->global_header;
    }
    if (bytes.size() < storage::DATABASE_HEADER_SIZE || bytes[0] == 0) {
      return ombry::err(VarloError::internal("global_header not initialized"));
    }
    return storage::DatabaseHeader::view(bytes);
  }

  // Closes the target connection and lets the new file go.
  VResult<void> finish_target() {
    VResult<void> closed;
    if (build_ && build_->target_conn) closed = build_->target_conn->close();
    build_.reset();
    target_db_.reset();
    return closed;
  }

  std::shared_ptr<Connection> conn_;
  std::string schema_name_;  // double quotes doubled
  std::size_t db_;
  std::string path_;
  VacuumIntoPhase phase_ = VacuumIntoPhase::Prepare;
  // The source read transaction begun in Prepare is open.
  bool in_txn_ = false;
  std::optional<VacuumTargetBuildConfig> config_;
  std::unique_ptr<VacuumTargetBuildContext> build_;
  std::shared_ptr<Database> target_db_;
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

// One batch of the image's pages on its way from the temporary log: the
// pages in page order and the completion of all their reads.
struct TempBatchReads {
  std::vector<storage::PageRef> pages;
  io::Completion completion;
};

// One scratch buffer of 64 frames for every batch of one VACUUM.
io::BufferRef new_vacuum_read_scratch_buf(const storage::Pager& pager) {
  const std::size_t frame_size = std::size_t{pager.page_size().get()} + 24;
  return io::Buffer::new_temporary(kCopyBatch * frame_size);
}

// Starts the reads of pages [start, end) of the committed image from the
// temporary log, one read per run of consecutive frames; the run that
// fills all 64 frames reads into the scratch buffer.
VResult<TempBatchReads> start_temp_batch_reads(storage::Pager& tpager, std::uint32_t start,
                                               std::uint32_t end, const io::BufferRef& scratch) {
  if (start >= end) {
    return ombry::err(invariant("empty vacuum read batch | batch_start=" + std::to_string(start) +
                                ", batch_end=" + std::to_string(end)));
  }
  if (end - start > kCopyBatch) {
    return ombry::err(
        invariant("vacuum read batch exceeds configured copy batch size | "
                  "batch_start=" +
                  std::to_string(start) + ", batch_end=" + std::to_string(end) +
                  ", batch_size=" + std::to_string(kCopyBatch)));
  }
  const storage::WalRef& twal = tpager.wal();
  if (!twal) return ombry::err(VarloError::internal("VACUUM requires a temp WAL pager"));
  TempBatchReads out;
  std::vector<std::pair<std::uint64_t, storage::PageRef>> by_frame;
  for (std::uint32_t p = start; p < end; ++p) {
    storage::PageRef page = storage::make_page_handle(p);
    auto frame = TRY(twal->find_frame(p, std::nullopt));
    if (!frame) {
      return ombry::err(VarloError::internal("VACUUM: page " + std::to_string(p) +
                                             " not found in target WAL (WAL-only invariant "
                                             "violated)"));
    }
    out.pages.push_back(page);
    by_frame.emplace_back(*frame, page);
  }
  std::sort(by_frame.begin(), by_frame.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FrameRun> runs;
  std::uint64_t previous = 0;
  for (auto& [frame, page] : by_frame) {
    if (frame == 0) return ombry::err(invariant("WAL frame ids must be 1-based"));
    if (previous != 0 && frame <= previous) {
      return ombry::err(invariant("VACUUM temp WAL frame ids must be unique | previous_frame_id=" +
                                  std::to_string(previous) +
                                  ", frame_id=" + std::to_string(frame)));
    }
    previous = frame;
    if (!runs.empty() && runs.back().first_frame + runs.back().pages.size() == frame) {
      runs.back().pages.push_back(page);
    } else {
      runs.push_back(FrameRun{frame, {page}});
    }
  }
  const std::size_t expected = kCopyBatch * (std::size_t{tpager.page_size().get()} + 24);
  if (!scratch || scratch->len() != expected) {
    return ombry::err(invariant(
        "VACUUM scratch buffer size must match max-batch read size | buf_len=" +
        std::to_string(scratch ? scratch->len() : 0) + ", expected=" + std::to_string(expected)));
  }
  io::CompletionGroup group([](const io::CompletionResult&) {});
  bool scratch_used = false;
  for (const FrameRun& run : runs) {
    const bool fills = !scratch_used && run.pages.size() == kCopyBatch;
    scratch_used = scratch_used || fills;
    io::Completion c = TRY(twal->read_frames_batch(run.first_frame, run.pages, tpager.buffer_pool(),
                                                   fills ? scratch : io::BufferRef()));
    group.add(c);
  }
  out.completion = std::move(group).build();
  return out;
}

namespace in_place {
struct CheckPreconditions {};
struct AcquireSourceSnapshot {};
struct CaptureSourceMetadata {};
struct BuildTarget {
  std::unique_ptr<VacuumTargetBuildConfig> config;
  std::unique_ptr<VacuumTargetBuildContext> context;
};
struct CaptureTargetMetadata {};
struct BeginTempReadTx {};
struct InitSourceWalHeader {
  io::Completion completion;
  std::uint32_t total = 0;
  bool finish_started = false;
};
struct ReadBatch {
  std::vector<storage::PageRef> pages;
  io::BufferRef scratch;
  std::optional<storage::PreparedFrames> previous;
  io::Completion read;
  std::uint32_t total = 0;
  std::uint32_t end = 0;
};
struct WriteWalBatch {
  std::vector<io::Completion> writes;
  io::BufferRef scratch;
  storage::PreparedFrames frames;
  std::uint32_t total = 0;
  std::uint32_t end = 0;
};
struct SyncWal {
  io::Completion completion;
};
struct PublishWalCommit {};
struct TruncateCheckpoint {};
struct InstallCommittedImage {};
struct Finished {};
}  // namespace in_place

using VacuumInPlacePhase =
    std::variant<in_place::CheckPreconditions, in_place::AcquireSourceSnapshot,
                 in_place::CaptureSourceMetadata, in_place::BuildTarget,
                 in_place::CaptureTargetMetadata, in_place::BeginTempReadTx,
                 in_place::InitSourceWalHeader, in_place::ReadBatch, in_place::WriteWalBatch,
                 in_place::SyncWal, in_place::PublishWalCommit, in_place::TruncateCheckpoint,
                 in_place::InstallCommittedImage, in_place::Finished>;

// What a failed VACUUM must give back.
struct VacuumInPlaceCleanupState {
  // 0 not held, 1 held by VACUUM, 2 handed to the checkpoint.
  std::uint8_t checkpoint_lock = 0;
  // The blocking write transaction (the source's exclusive snapshot).
  bool holds_blocking_tx = false;
  bool holds_vacuum_lock = false;
};

// In multi-version mode VACUUM keeps every transaction of the store out
// from its checks to the install: it holds the store's checkpoint lock,
// which every transaction holds shared, exclusively. Its connection then
// works on the B-trees beneath the store. Dropping the guard gives both
// back.
class MvccVacuumGuard {
 public:
  MvccVacuumGuard(std::shared_ptr<Connection> conn, std::shared_ptr<mvcc::MvStore> store)
      : conn_(std::move(conn)), store_(std::move(store)) {}
  MvccVacuumGuard(const MvccVacuumGuard&) = delete;
  MvccVacuumGuard& operator=(const MvccVacuumGuard&) = delete;
  ~MvccVacuumGuard() {
    if (owns_bootstrap_flag_ && conn_->is_mvcc_bootstrap_connection()) {
      conn_->set_mvcc_bootstrap_connection(false);
    }
    store_->blocking_checkpoint_lock.write_unlock();
  }

  void take_bootstrap_flag() {
    conn_->set_mvcc_bootstrap_connection(true);
    owns_bootstrap_flag_ = true;
  }
  mvcc::MvStore& store() const { return *store_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<mvcc::MvStore> store_;
  bool owns_bootstrap_flag_ = false;
};

// Takes the store's gate for VACUUM: Busy while any transaction is open
// or a checkpoint runs, TxError while the logical log holds commits that
// the B-trees do not.
VResult<std::unique_ptr<MvccVacuumGuard>> take_mvcc_vacuum_gate(
    const std::shared_ptr<Connection>& conn, std::size_t db) {
  if (db != 0 || !conn->db()->mv_store()) return std::unique_ptr<MvccVacuumGuard>();
  auto store = conn->db()->mv_store();
  if (!store) return ombry::err(invariant("MVCC database missing MV store during VACUUM"));
  if (!store->blocking_checkpoint_lock.try_write()) return ombry::err(vacuum_busy());
  auto guard = std::make_unique<MvccVacuumGuard>(conn, store);
  if (store->txs.iter().next()) {
    return ombry::err(invariant("MVCC vacuum gate acquired while transactions are still active"));
  }
  // A log of its header alone holds no commit.
  if (store->storage) {
    const std::uint64_t size = TRY(store->storage->get_logical_log_file()->size());
    if (size > mvcc::LOG_HEADER_SIZE) {
      return ombry::err(VarloError::tx_error(
          "cannot VACUUM an MVCC database with uncheckpointed changes; run PRAGMA "
          "wal_checkpoint(TRUNCATE) first"));
    }
  }
  if (conn->mv_tx_id()) {
    return ombry::err(invariant("VACUUM must not hold an MVCC transaction after acquiring gate"));
  }
  if (conn->is_mvcc_bootstrap_connection()) {
    return ombry::err(invariant("VACUUM connection is already a bootstrap connection"));
  }
  guard->take_bootstrap_flag();
  return guard;
}

// The store after VACUUM moved every B-tree: no version is left (the log
// was empty and no transaction is open), and every table id is bound anew
// to the root page the image gave its B-tree.
VResult<void> reset_mv_store_after_vacuum(mvcc::MvStore& store, const schema::Schema& schema,
                                          const storage::DatabaseHeader& header) {
  if (store.txs.iter().next()) {
    return ombry::err(invariant("MVCC VACUUM reset requires no active transactions"));
  }
  store.drop_unused_row_versions_inner(true);
  for (auto it = store.rows.iter(); auto e = it.next();) {
    std::shared_lock lock(e->value()->mu);
    if (!e->value()->versions.empty()) {
      return ombry::err(
          invariant("MVCC VACUUM reset requires checkpointed table versions to be cleared"));
    }
  }
  for (auto it = store.index_rows.iter(); auto idx = it.next();) {
    for (auto kit = idx->value()->iter(); auto e = kit.next();) {
      std::shared_lock lock(e->value()->mu);
      if (!e->value()->versions.empty()) {
        return ombry::err(
            invariant("MVCC VACUUM reset requires checkpointed index versions to be cleared"));
      }
    }
  }
  if (store.finalized_tx_states.iter().next()) {
    return ombry::err(
        invariant("MVCC VACUUM reset requires finalized transaction cache to be cleared"));
  }
  std::vector<mvcc::RowID> rows;
  for (auto it = store.rows.iter(); auto e = it.next();) rows.push_back(e->key());
  for (const auto& id : rows) store.rows.remove(id);
  std::vector<mvcc::MVTableId> ids;
  for (auto it = store.index_rows.iter(); auto e = it.next();) ids.push_back(e->key());
  for (auto id : ids) store.index_rows.remove(id);
  ids.clear();
  for (auto it = store.table_id_to_rootpage.iter(); auto e = it.next();) ids.push_back(e->key());
  for (auto id : ids) store.table_id_to_rootpage.remove(id);
  // A table id names another B-tree now: an allocator's largest rowid
  // would belong to the wrong table.
  ids.clear();
  for (auto it = store.table_id_to_last_rowid.iter(); auto e = it.next();) ids.push_back(e->key());
  for (auto id : ids) store.table_id_to_last_rowid.remove(id);
  std::vector<std::int64_t> roots{1};
  for (const auto& [name, table] : schema.tables()) {
    if (const auto* bt = table.btree(); bt && bt->root_page > 0) roots.push_back(bt->root_page);
  }
  for (const auto& [table, list] : schema.indexes()) {
    for (const auto& index : list) {
      if (index->root_page <= 0) {
        return ombry::err(invariant("post-VACUUM B-tree root page must be positive"));
      }
      roots.push_back(index->root_page);
    }
  }
  store.bootstrap_map_root_pages(roots);
  {
    std::unique_lock lock(store.global_header_mu);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
    store.global_header.assign(bytes, bytes + storage::DATABASE_HEADER_SIZE);
  }
  return {};
}

class VacuumInPlaceOpContext final : public vdbe::VacuumRun {
 public:
  VacuumInPlaceOpContext(std::shared_ptr<Connection> conn, std::size_t db)
      : conn_(std::move(conn)), db_(db) {}

  Kind kind() const override { return Kind::InPlace; }

  VResult<io::IOResult<void>> step() override {
    namespace ph = in_place;
    pager_ = TRY(conn_->get_pager_from_database_index(db_));
    for (;;) {
      if (std::holds_alternative<ph::CheckPreconditions>(phase_)) {
        TRY(check_preconditions());
        phase_ = ph::AcquireSourceSnapshot{};
      } else if (std::holds_alternative<ph::AcquireSourceSnapshot>(phase_)) {
        TRY(pager_->begin_vacuum_blocking_tx());
        conn_->set_auto_commit(false);
        conn_->set_transaction_state(storage::TransactionState::write(false));
        cleanup_.holds_blocking_tx = true;
        cleanup_.holds_vacuum_lock = true;
        phase_ = ph::CaptureSourceMetadata{};
      } else if (std::holds_alternative<ph::CaptureSourceMetadata>(phase_)) {
        if (cleanup_.checkpoint_lock != 1)
          return ombry::err(
              invariant("VACUUM source metadata phase requires held checkpoint lock"));
        if (!cleanup_.holds_blocking_tx)
          return ombry::err(
              invariant("VACUUM source metadata phase requires source exclusive snapshot"));
        phase_ = TRY(capture_source_metadata());
      } else if (auto* build = std::get_if<ph::BuildTarget>(&phase_)) {
        TRY_IO(vacuum_target_build_step(*build->config, *build->context));
        phase_ = ph::CaptureTargetMetadata{};
      } else if (std::holds_alternative<ph::CaptureTargetMetadata>(phase_)) {
        if (!temp_)
          return ombry::err(invariant("VACUUM CaptureTargetMetadata phase requires temp db"));
        TRY(capture_target_metadata());
        phase_ = ph::BeginTempReadTx{};
      } else if (std::holds_alternative<ph::BeginTempReadTx>(phase_)) {
        phase_ = TRY(begin_temp_read_tx());
      } else if (auto* init = std::get_if<ph::InitSourceWalHeader>(&phase_)) {
        if (TRY(still_waiting(init->completion, "WAL header init")))
          return io::IOResult<void>::IO(init->completion);
        if (!init->finish_started) {
          init->completion = TRY(pager_->wal()->prepare_wal_finish(conn_->sync_mode_byte()));
          init->finish_started = true;
          continue;
        }
        if (!temp_)
          return ombry::err(invariant("VACUUM InitSourceWalHeader phase requires temp db"));
        if (init->total == 0)
          return ombry::err(invariant("vacuum copy batch start must be inside database image"));
        phase_ = TRY(start_batch(1, init->total, std::nullopt));
      } else if (auto* read = std::get_if<ph::ReadBatch>(&phase_)) {
        auto next = TRY(read_batch(*read));
        if (!next) return io::IOResult<void>::IO(read->read);
        phase_ = std::move(*next);
      } else if (auto* write = std::get_if<ph::WriteWalBatch>(&phase_)) {
        auto next = TRY(write_wal_batch(*write));
        if (!next) return io::IOResult<void>::IO(pending_write(*write));
        phase_ = std::move(*next);
      } else if (auto* sync = std::get_if<ph::SyncWal>(&phase_)) {
        if (TRY(still_waiting(sync->completion, "WAL fsync")))
          return io::IOResult<void>::IO(sync->completion);
        phase_ = ph::PublishWalCommit{};
      } else if (std::holds_alternative<ph::PublishWalCommit>(phase_)) {
        TRY(publish());
        phase_ = ph::TruncateCheckpoint{};
      } else if (std::holds_alternative<ph::TruncateCheckpoint>(phase_)) {
        TRY_IO(truncate_checkpoint());
        phase_ = ph::InstallCommittedImage{};
      } else if (std::holds_alternative<ph::InstallCommittedImage>(phase_)) {
        if (!image_)
          return ombry::err(invariant("VACUUM metadata install requires captured committed image"));
        TRY(install());
        phase_ = ph::Finished{};
      } else {
        return io::IOResult<void>::Done();
      }
    }
  }

  // Gives back every lock in the reverse order of taking; before the
  // publish the source transaction is rolled back and nothing changed,
  // after it the compacted image is the database and is installed.
  VResult<void> cleanup() override {
    VResult<void> result;
    if (auto* build = std::get_if<in_place::BuildTarget>(&phase_)) {
      result = build->context->cleanup_after_error();
    }
    phase_ = in_place::Finished{};
    if (!pager_) {
      auto looked_up = conn_->get_pager_from_database_index(db_);
      if (!looked_up.ok()) return ombry::err(invariant("VACUUM cleanup requires source pager"));
      pager_ = std::move(looked_up).value();
    }
    if (cleanup_.checkpoint_lock == 1) {
      if (pager_->wal()) pager_->wal()->release_vacuum_checkpoint_lock();
    } else if (cleanup_.checkpoint_lock == 2) {
      pager_->cleanup_after_checkpoint_failure();
    }
    cleanup_.checkpoint_lock = 0;
    if (!cleanup_.holds_blocking_tx) {
      // The image was published: it is the database now.
      if (image_) {
        if (auto installed = install(); !installed.ok() && result.ok()) result = installed;
      }
      release_vacuum_lock();
      mvcc_guard_.reset();
      temp_.reset();
      return result;
    }
    temp_.reset();
    auto rolled = pager_->rollback_tx(*conn_);
    cleanup_.holds_blocking_tx = false;
    release_vacuum_lock();
    mvcc_guard_.reset();
    conn_->set_auto_commit(true);
    conn_->set_transaction_state(storage::TransactionState::none());
    if (!result.ok()) return result;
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
    mvcc_guard_ = TRY(take_mvcc_vacuum_gate(conn_, db_));
    TRY(pager_->wal()->try_begin_vacuum_checkpoint_lock());
    cleanup_.checkpoint_lock = 1;
    return {};
  }

  VResult<VacuumInPlacePhase> capture_source_metadata() {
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

    auto cfg = std::make_unique<VacuumTargetBuildConfig>();
    cfg->schema_name = "main";
    cfg->custom_types = capture_custom_types(*conn_, db_);
    cfg->source_conn = conn_;
    cfg->source_db_index = db_;
    fill_config_from_header(*cfg, header);
    cfg->target_mvcc = false;
    // The image keeps the store's metadata row: the B-trees hold every
    // commit up to it.
    cfg->include_mvcc_meta = mvcc_guard_ != nullptr;
    cfg->auto_vacuum_mode = static_cast<std::uint8_t>(TRY(pager_->get_auto_vacuum_mode()));
    auto ctx = std::make_unique<VacuumTargetBuildContext>();
    ctx->target_conn = temp->conn;
    if (temp_) return ombry::err(invariant("VACUUM temp database must not already be installed"));
    temp_ = std::move(temp);
    return VacuumInPlacePhase(in_place::BuildTarget{std::move(cfg), std::move(ctx)});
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

  VResult<VacuumInPlacePhase> begin_temp_read_tx() {
    if (!temp_) return ombry::err(invariant("VACUUM BeginTempReadTx phase requires temp db"));
    auto tpager = temp_->conn->pager();
    if (!tpager->wal() || !pager_->wal())
      return ombry::err(VarloError::internal("VACUUM requires WAL"));
    // Held until the temporary database goes.
    TRY(tpager->begin_read_tx());
    // Every page of the image is taken from the temporary log: a page that
    // reached the temporary file instead would be missed.
    const std::uint64_t temp_size = TRY(tpager->db_file().size());
    if (temp_size != tpager->page_size().get()) {
      return ombry::err(invariant(
          "VACUUM temp DB file must contain only page 1; compacted pages must remain in temp WAL "
          "| temp_db_file_size=" +
          std::to_string(temp_size) +
          ", temp_page_size=" + std::to_string(tpager->page_size().get())));
    }
    const storage::DatabaseHeader theader = TRY(read_header(*tpager));
    const std::uint32_t total = theader.database_size.get();
    if (total == 0) {
      return ombry::err(
          invariant("VACUUM target build must produce at least page 1 in the committed temp "
                    "image"));
    }
    if (auto c = TRY(pager_->wal()->prepare_wal_start(pager_->page_size()))) {
      return VacuumInPlacePhase(in_place::InitSourceWalHeader{*c, total, false});
    }
    return start_batch(1, total, std::nullopt);
  }

  // The read of the batch from `start`, carrying the frames of the batch
  // before it (the log continues their numbers and checksums).
  VResult<VacuumInPlacePhase> start_batch(std::uint32_t start, std::uint32_t total,
                                          std::optional<storage::PreparedFrames> previous) {
    if (total == 4294967295U) {
      return ombry::err(
          invariant("vacuum copy batch requires a representable exclusive end page | total_pages=" +
                    std::to_string(total)));
    }
    if (start == 0) {
      return ombry::err(invariant(
          "vacuum copy batch start page must be 1-based | start_page=" + std::to_string(start) +
          ", total_pages=" + std::to_string(total)));
    }
    if (start > total) {
      return ombry::err(
          invariant("vacuum copy batch start must be inside database image | start_page=" +
                    std::to_string(start) + ", total_pages=" + std::to_string(total)));
    }
    const std::uint64_t end64 =
        std::min<std::uint64_t>(std::uint64_t{start} + kCopyBatch, std::uint64_t{total} + 1);
    const auto end = static_cast<std::uint32_t>(end64);
    if (!scratch_) scratch_ = new_vacuum_read_scratch_buf(*temp_->conn->pager());
    TempBatchReads reads = TRY(start_temp_batch_reads(*temp_->conn->pager(), start, end, scratch_));
    return VacuumInPlacePhase(in_place::ReadBatch{std::move(reads.pages), scratch_,
                                                  std::move(previous), std::move(reads.completion),
                                                  total, end});
  }

  // The batch's pages become frames of the source's log and their write
  // starts; none while the reads are still on their way.
  VResult<std::optional<VacuumInPlacePhase>> read_batch(in_place::ReadBatch& b) {
    if (b.pages.empty()) return ombry::err(invariant("VACUUM read batch must contain pages"));
    if (b.pages.size() > kCopyBatch) {
      return ombry::err(
          invariant("VACUUM read batch exceeds configured copy batch size | batch_pages=" +
                    std::to_string(b.pages.size()) + ", batch_size=" + std::to_string(kCopyBatch)));
    }
    if (b.end < 2 || std::uint64_t{b.end} > std::uint64_t{b.total} + 1) {
      return ombry::err(
          invariant("VACUUM read batch next page is outside database image | "
                    "next_page=" +
                    std::to_string(b.end) + ", total_pages=" + std::to_string(b.total)));
    }
    if (TRY(still_waiting(b.read, "temp batch read"))) return std::optional<VacuumInPlacePhase>();
    for (const auto& page : b.pages) {
      if (!page->is_loaded()) {
        return ombry::err(
            invariant("VACUUM read batch page must be loaded before WAL prepare | page_id=" +
                      std::to_string(page->id())));
      }
    }
    const storage::WalRef& wal = pager_->wal();
    const bool last = b.end > b.total;
    storage::PreparedFrames frames = TRY(wal->prepare_frames(
        b.pages, pager_->page_size(), last ? std::optional<std::uint32_t>(b.total) : std::nullopt,
        b.previous ? &*b.previous : nullptr));
    io::WriteBatch writes(TRY(wal->wal_file()));
    if (!frames.buffers.empty()) writes.add_run(frames.offset, frames.buffers);
    std::vector<io::Completion> done = TRY(std::move(writes).submit());
    return std::optional<VacuumInPlacePhase>(
        in_place::WriteWalBatch{std::move(done), b.scratch, std::move(frames), b.total, b.end});
  }

  static io::Completion pending_write(const in_place::WriteWalBatch& w) {
    for (const auto& c : w.writes) {
      if (c && !c.finished()) return c;
    }
    return io::Completion();
  }

  // Once the batch is written its frames join the writer's log; then the
  // next batch, or the sync and the publish after the last.
  VResult<std::optional<VacuumInPlacePhase>> write_wal_batch(in_place::WriteWalBatch& w) {
    if (w.end < 2 || std::uint64_t{w.end} > std::uint64_t{w.total} + 1) {
      return ombry::err(
          invariant("VACUUM WAL write batch next page is outside database image | "
                    "next_page=" +
                    std::to_string(w.end) + ", total_pages=" + std::to_string(w.total)));
    }
    for (const auto& c : w.writes) {
      if (TRY(still_waiting(c, "WAL write"))) return std::optional<VacuumInPlacePhase>();
    }
    const storage::WalRef& wal = pager_->wal();
    wal->commit_prepared_frames(std::span<const storage::PreparedFrames>(&w.frames, 1));
    if (w.end > w.total) {
      if (conn_->sync_mode() == storage::SyncMode::Full) {
        io::Completion c = TRY(wal->sync(0));
        return std::optional<VacuumInPlacePhase>(in_place::SyncWal{std::move(c)});
      }
      return std::optional<VacuumInPlacePhase>(in_place::PublishWalCommit{});
    }
    if (!temp_) return ombry::err(invariant("VACUUM WriteWalBatch phase requires temp db"));
    return std::optional<VacuumInPlacePhase>(TRY(start_batch(w.end, w.total, std::move(w.frames))));
  }

  VResult<void> publish() {
    if (cleanup_.checkpoint_lock != 1)
      return ombry::err(invariant("VACUUM publish phase requires held checkpoint lock"));
    if (!cleanup_.holds_blocking_tx)
      return ombry::err(invariant("VACUUM publish phase requires source exclusive snapshot"));
    const storage::WalRef& wal = pager_->wal();
    TRY(wal->finish_append_frames_commit());
    wal->end_write_tx();
    cleanup_.holds_blocking_tx = false;
    conn_->set_auto_commit(true);
    conn_->set_transaction_state(storage::TransactionState::none());
    pager_->clear_page_cache(false);
    pager_->set_schema_cookie(std::nullopt);
    if (!temp_) return ombry::err(invariant("VACUUM PublishWalCommit phase requires temp db"));
    temp_.reset();
    scratch_ = io::BufferRef();
    return {};
  }

  VResult<io::IOResult<void>> truncate_checkpoint() {
    if (cleanup_.checkpoint_lock == 1) cleanup_.checkpoint_lock = 2;
    auto r = pager_->vacuum_checkpoint(storage::SyncMode::Full);
    if (r.ok() && r.value().is_io()) return std::move(r.value()).io();
    if (!r.ok()) {
      OMBRY_LOG(error, kVacuumLog,
                "VACUUM post-commit checkpoint failed: " + r.error().to_string());
      pager_->cleanup_after_checkpoint_failure();
      cleanup_.checkpoint_lock = 0;
      if (!image_)
        return ombry::err(
            invariant("VACUUM checkpoint failure after publish requires captured metadata"));
      // The compacted image is committed in the log already.
      if (auto installed = install(); !installed.ok()) {
        OMBRY_LOG(error, kVacuumLog, "VACUUM install failed: " + installed.error().to_string());
      }
      release_vacuum_lock();
      return ombry::err(std::move(r).error());
    }
    cleanup_.checkpoint_lock = 0;
    const storage::CheckpointResult& res = r.value().value();
    if (res.wal_max_frame != res.wal_total_backfilled) {
      return ombry::err(
          invariant("VACUUM TRUNCATE checkpoint must fully backfill on success | wal_max_frame=" +
                    std::to_string(res.wal_max_frame) +
                    ", wal_total_backfilled=" + std::to_string(res.wal_total_backfilled)));
    }
    release_vacuum_lock();
    return io::IOResult<void>::Done();
  }

  void release_vacuum_lock() {
    if (!cleanup_.holds_vacuum_lock) return;
    cleanup_.holds_vacuum_lock = false;
    if (pager_->wal()) pager_->wal()->release_vacuum_lock();
  }

  // The connection and the database take the schema of the compacted
  // file, read back through the source's own connection (so everything a
  // schema load builds, materialized views included, is there); the
  // image's schema stands in when that read fails.
  VResult<void> install() {
    if (!image_) return {};
    auto fresh = reread_source_schema();
    VacuumAccess::install_schema(*conn_,
                                 fresh.ok() ? std::move(fresh).value() : std::move(image_->schema));
    const storage::DatabaseHeader header = image_->header;
    image_.reset();
    if (!mvcc_guard_) return {};
    auto reset = reset_mv_store_after_vacuum(mvcc_guard_->store(), *conn_->schema(0), header);
    // Transactions may begin again, over the new B-trees.
    mvcc_guard_.reset();
    return reset;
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
  VacuumInPlacePhase phase_ = in_place::CheckPreconditions{};
  VacuumInPlaceCleanupState cleanup_;
  std::unique_ptr<MvccVacuumGuard> mvcc_guard_;
  std::unique_ptr<VacuumTempDb> temp_;
  std::optional<VacuumCommittedImageMeta> image_;
  io::BufferRef scratch_;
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
  return std::unique_ptr<vdbe::VacuumRun>(new VacuumInPlaceOpContext(std::move(conn), db));
}

VResult<std::unique_ptr<vdbe::VacuumRun>> start_vacuum_into(std::shared_ptr<Connection> conn,
                                                            std::string_view schema,
                                                            std::string_view path) {
  const std::size_t db = TRY(conn->get_database_id_by_name(schema));
  // The temporary database is not copied.
  if (db == 1) return std::unique_ptr<vdbe::VacuumRun>();
  return std::unique_ptr<vdbe::VacuumRun>(
      new VacuumIntoOpContext(std::move(conn), std::string(schema), db, std::string(path)));
}

}  // namespace qorda_core
