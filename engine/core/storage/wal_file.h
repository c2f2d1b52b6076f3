// WalFile: one connection's handle on the write-ahead log, the only
// implementation of `Wal` (wal.h). It holds the connection's view of the
// log (a snapshot of the committed state), its read lock, its writer flag
// and its checkpoint state; everything shared goes through its
// `WalCoordination`.
//
// A handle belongs to one connection. Its counters are atomics and its
// other mutable fields have their own locks, because completion callbacks
// may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/core/io/io.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/storage/wal.h"
#include "engine/core/storage/wal_coordination.h"

namespace qorda_core::storage {

struct VectoredWriteState;

// What the backfill needs from the page layer that owns the database file.
// The pager implements it over its page cache and database file; tests can
// supply their own.
class CheckpointTarget {
 public:
  virtual ~CheckpointTarget() = default;
  // The cached page when its WAL tag is exactly (epoch, frame) and it is
  // clean, loaded and unlocked; none otherwise.
  virtual VResult<std::optional<PageRef>> cache_get_for_checkpoint(PageNumber page,
                                                                   std::uint64_t frame,
                                                                   std::uint32_t epoch) = 0;
  // Writes the pages (ascending numbers) into the database file, one
  // completion per run of consecutive numbers; the outcome arrives in
  // `done` / `error`.
  virtual VResult<std::vector<io::Completion>> write_pages(
      const std::vector<std::pair<std::size_t, io::BufferRef>>& batch,
      const std::shared_ptr<std::atomic<bool>>& done,
      const std::shared_ptr<io::OnceCell<CompletionError>>& error) = 0;
  // Starts an fsync of the database file.
  virtual VResult<io::Completion> sync_database_file() = 0;
  // Whether the connection runs at synchronous=OFF: then nothing is synced
  // and the backfill is published as soon as the copy is written, so that
  // the log can still be rewound.
  virtual bool synchronous_off() { return false; }
  virtual io::IO& io() = 0;
};

// The shared slot a checkpoint read fills.
struct WalReadSlot {
  SpinLock lock;
  io::BufferRef buffer;
};
using WalReadSlotRef = std::shared_ptr<WalReadSlot>;

// Page images waiting to be written to the database file, with the number
// of runs of consecutive page numbers among them.
class WriteBatch {
 public:
  void insert(PageNumber page, io::BufferRef buffer);
  std::size_t size() const { return pages_.size(); }
  bool empty() const { return pages_.empty(); }
  std::size_t run_count() const { return run_count_; }
  // Takes the whole batch out, leaving it empty.
  std::vector<std::pair<std::size_t, io::BufferRef>> take();
  void clear() {
    pages_.clear();
    run_count_ = 0;
  }

 private:
  std::map<std::uint64_t, io::BufferRef> pages_;
  std::size_t run_count_ = 0;
};

struct InflightRead {
  WalReadSlotRef slot;
  io::Completion completion;
  PageNumber page = 0;
};

struct InflightWriteBatch {
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<io::OnceCell<CompletionError>> error;
};

enum class CheckpointStateKind : std::uint8_t {
  Start,
  Processing,
  // Restart and Truncate: the database file is being synced before the
  // log is rewound.
  SyncDatabase,
  DetermineResult,
  Finalize,
};

struct OngoingCheckpoint {
  io::MonotonicInstant started_at;
  WriteBatch pending_writes;
  CheckpointStateKind state = CheckpointStateKind::Start;
  std::optional<CheckpointResult> finalize_result;
  std::vector<InflightRead> inflight_reads;
  std::vector<InflightWriteBatch> inflight_writes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pages_to_checkpoint;
  std::uint64_t min_frame = 0;
  std::uint64_t max_frame = 0;
  std::size_t current_page = 0;
  // The database-file sync before a restart.
  io::Completion db_sync;
  bool db_sync_sent = false;

  void reset();
  std::string debug_string() const;
};

// The connection's hold on the shared VACUUM lock; released when dropped.
class VacuumLockGuard {
 public:
  enum class Kind : std::uint8_t { Read = 0, Write = 1 };
  VacuumLockGuard(Kind kind, WalFileSharedRef shared) : kind_(kind), shared_(std::move(shared)) {}
  VacuumLockGuard(const VacuumLockGuard&) = delete;
  VacuumLockGuard& operator=(const VacuumLockGuard&) = delete;
  ~VacuumLockGuard();
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  WalFileSharedRef shared_;
};

class WalFile final : public Wal, public std::enable_shared_from_this<WalFile> {
 public:
  static constexpr std::uint64_t NO_LOCK_HELD = WalReadLock::NO_LOCK_HELD;
  static constexpr std::uint64_t DEFAULT_CHECKPOINT_THRESHOLD = 1000;

  // Wraps `shared` in a new in-process coordination.
  static std::shared_ptr<WalFile> create(io::IORef io, WalFileSharedRef shared,
                                         WalChecksum last_checksum, std::uint64_t max_frame,
                                         std::shared_ptr<BufferPool> buffer_pool);
  static std::shared_ptr<WalFile> create_with_coordination(io::IORef io,
                                                           WalCoordinationRef coordination,
                                                           WalChecksum last_checksum,
                                                           std::uint64_t max_frame,
                                                           std::shared_ptr<BufferPool> buffer_pool);

  WalFile(io::IORef io, WalCoordinationRef coordination, WalChecksum last_checksum,
          std::uint64_t max_frame, std::shared_ptr<BufferPool> buffer_pool);
  ~WalFile() override;

  std::string debug_string() const override;

  VResult<bool> begin_read_tx() override;
  bool mvcc_refresh_if_db_changed() override;
  void end_read_tx() override;
  bool holds_read_lock() const override {
    return max_frame_read_lock_index_.load() != NO_LOCK_HELD;
  }

  VResult<void> begin_write_tx(std::uint8_t options) override;
  void end_write_tx() override;
  bool holds_write_lock() const override { return write_lock_held_.load(); }

  VResult<std::optional<std::uint64_t>> find_frame(
      PageNumber page, std::optional<std::uint64_t> frame_watermark) override;
  VResult<io::Completion> read_frame(std::uint64_t frame, const PageRef& page,
                                     BufferPool& pool) override;
  VResult<io::Completion> read_frames_batch(std::uint64_t first_frame,
                                            const std::vector<PageRef>& pages, BufferPool& pool,
                                            io::BufferRef scratch) override;
  VResult<io::Completion> read_frame_raw(std::uint64_t frame,
                                         std::span<std::uint8_t> dest) override;
  VResult<std::vector<std::uint32_t>> changed_pages_after(std::uint64_t frame_watermark) override;
  void set_io_context(const IOContext& ctx) override;
  VResult<io::FileRef> wal_file() override { return coordination_->wal_file(); }

  VResult<std::optional<io::Completion>> prepare_wal_start(PageSize page_size) override;
  VResult<io::Completion> prepare_wal_finish(std::uint8_t sync_mode) override;
  VResult<PreparedFrames> prepare_frames(std::span<const PageRef> pages, PageSize page_size,
                                         std::optional<std::uint32_t> db_size,
                                         const PreparedFrames* previous) override;
  void commit_prepared_frames(std::span<const PreparedFrames> batches) override;
  void finalize_committed_pages(std::span<const PreparedFrames> batches) override;
  VResult<void> finish_append_frames_commit() override;
  // A page that already has a frame after the committed end is written
  // into that frame again; the next commit then starts at the committed end
  // and must carry every page spilled in the transaction (the pager's commit
  // writes every dirty page, spilled ones included).
  VResult<io::Completion> append_frames_vectored(std::span<const PageRef> pages,
                                                 PageSize page_size) override;
  VResult<void> write_frame_raw(BufferPool& pool, std::uint64_t frame, PageNumber page,
                                std::uint32_t db_size, std::span<const std::uint8_t> image,
                                std::uint32_t page_size, std::uint8_t sync_mode) override;
  VResult<io::Completion> sync(std::uint8_t sync_mode) override;
  bool is_syncing() const override { return syncing_->load(); }
  bool is_dirty() const override { return dirty_->load(); }
  void rollback(std::optional<SavepointWalPosition> position) override;
  void update_max_frame() override;
  WalChecksum get_last_checksum() const override;

  std::uint64_t get_max_frame_in_wal() override { return coordination_->load_snapshot().max_frame; }
  std::uint32_t get_checkpoint_seq() override {
    return coordination_->load_snapshot().checkpoint_seq;
  }
  std::uint64_t get_max_frame() const override { return max_frame_.load(); }
  std::pair<std::uint32_t, std::uint64_t> connection_wal_pos() const override {
    return {checkpoint_seq_.load(), max_frame_.load()};
  }
  std::optional<std::uint64_t> min_pinned_read_frame() override {
    return coordination_->min_pinned_read_frame();
  }
  std::uint64_t get_min_frame() const override { return min_frame_.load(); }

  bool should_checkpoint() override;
  bool should_checkpoint_on_close() override { return coordination_->should_checkpoint_on_close(); }
  VResult<IOResult<CheckpointResult>> checkpoint(Pager& pager, CheckpointMode mode) override;
  VResult<std::optional<io::Completion>> install_durable_backfill_proof(
      std::uint64_t nbackfills, DatabaseIdentity identity, std::uint8_t sync_mode) override {
    return coordination_->install_durable_backfill_proof(nbackfills, identity, sync_mode);
  }
  void publish_backfill(std::uint64_t nbackfills) override;
  std::uint64_t backfill_frame() override { return coordination_->load_snapshot().nbackfills; }
  void abort_checkpoint() override;
  VResult<IOResult<void>> truncate_wal(CheckpointResult& result, std::uint8_t sync_mode) override;

  VResult<void> try_begin_vacuum_checkpoint_lock() override;
  void release_vacuum_checkpoint_lock() override;
  VResult<void> begin_vacuum_blocking_tx() override;
  VResult<IOResult<CheckpointResult>> vacuum_checkpoint_with_held_lock(Pager& pager) override;
  void release_vacuum_lock() override;

  // The checkpoint over any page layer (the pager's adapter, or a test's).
  VResult<IOResult<CheckpointResult>> checkpoint_with(CheckpointTarget& target, CheckpointMode mode,
                                                      bool held_checkpoint_lock = false);

  // Inherent operations.
  enum class ReadAttempt : std::uint8_t { Done, Retry };
  VResult<std::pair<ReadAttempt, bool>> try_begin_read_tx();
  VResult<void> try_restart_log_before_write();
  void complete_append_frame(PageNumber page, std::uint64_t frame, WalChecksum checksum);
  void reset_internal_states();
  void increment_checkpoint_epoch();
  // Starts the read of a frame's image for the checkpoint.
  VResult<std::pair<WalReadSlotRef, io::Completion>> issue_wal_read_into_buffer(
      PageNumber page, std::uint64_t frame);

  const WalCoordinationRef& coordination() const { return coordination_; }
  std::uint64_t checkpoint_threshold() const { return checkpoint_threshold_; }
  void set_checkpoint_threshold(std::uint64_t v) { checkpoint_threshold_ = v; }
  std::uint64_t read_lock_index() const { return max_frame_read_lock_index_.load(); }
  std::uint64_t transaction_count() const { return transaction_count_.load(); }
  WalSnapshot view() const;
  CheckpointStateKind checkpoint_state() const;

 private:
  void adopt_snapshot(const WalSnapshot& s);
  // Takes the state of a log just restarted: empty, nothing backfilled, a
  // new checkpoint sequence. The transaction count carries on.
  void adopt_restarted_log(const WalSnapshot& s);
  bool view_differs(const WalSnapshot& s) const;
  void set_last_checksum(WalChecksum c);
  void install_vacuum_lock_guard(VacuumLockGuard::Kind kind, WalFileSharedRef shared);
  void release_vacuum_read_lock_guard();
  void release_checkpoint_guard_now();
  VResult<IOResult<CheckpointResult>> checkpoint_inner(CheckpointTarget& target,
                                                       CheckpointMode mode, bool held);
  VResult<IOResult<CheckpointResult>> checkpoint_wrapped(CheckpointTarget& target,
                                                         CheckpointMode mode, bool held);
  VResult<std::optional<io::Completion>> process_processing_step(CheckpointTarget& target);
  // The frame image to write for `page`: encrypted when encryption is on.
  VResult<io::BufferRef> frame_image(const PageRef& page);
  std::uint64_t page_size_of_header();

  io::IORef io_;
  WalCoordinationRef coordination_;
  mutable std::shared_mutex ongoing_lock_;
  OngoingCheckpoint ongoing_checkpoint_;
  mutable std::shared_mutex checksum_lock_;
  WalChecksum last_checksum_;
  mutable std::shared_mutex guard_lock_;
  std::optional<CheckpointLocks> checkpoint_guard_;
  std::shared_ptr<BufferPool> buffer_pool_;
  std::shared_ptr<std::atomic<bool>> syncing_;
  std::shared_ptr<std::atomic<bool>> dirty_;
  std::uint64_t checkpoint_threshold_ = DEFAULT_CHECKPOINT_THRESHOLD;
  std::atomic<std::uint64_t> max_frame_read_lock_index_{NO_LOCK_HELD};
  std::atomic<std::uint64_t> max_frame_;
  std::atomic<std::uint64_t> min_frame_{0};
  std::atomic<std::uint64_t> transaction_count_{0};
  mutable std::shared_mutex vacuum_guard_lock_;
  std::optional<VacuumLockGuard> vacuum_lock_guard_;
  mutable std::shared_mutex io_context_lock_;
  IOContext io_context_;
  std::atomic<std::uint32_t> checkpoint_seq_{0};
  std::atomic<bool> write_lock_held_{false};
  // A spill of this transaction wrote a frame again in place: the frames
  // after it no longer chain, and the commit starts at the committed end.
  std::atomic<bool> chain_rewritten_{false};
};

}  // namespace qorda_core::storage
