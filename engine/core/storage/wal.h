// The write-ahead log as one connection sees it: the `Wal` interface that
// the pager calls, with the records its operations exchange.
//
// Every database in WAL mode has one shared WAL state and every connection
// its own handle (`WalFile`, wal_file.h), the only implementation of `Wal`.
// A handle belongs to one connection; its completion callbacks may run on
// any thread. What connections share (committed position, frame index,
// locks) is reached only through the handle's `WalCoordination`
// (wal_coordination.h), in process or across processes.
//
// Calling order: begin_read_tx -> (find_frame / read_frame ...)* ->
// [begin_write_tx -> prepare_wal_start/finish -> prepare_frames -> the
// pager writes the batches -> sync -> commit_prepared_frames ->
// finalize_committed_pages -> finish_append_frames_commit -> end_write_tx]
// -> end_read_tx. Every lock is a try-lock: contention is Busy or
// BusySnapshot for the caller to retry; nothing here waits for another
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/buffer.h"
#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/page_ref.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/storage/wal_format.h"

namespace qorda_core::storage {

class PageSize;
class Pager;
class BufferPool;
class IOContext;
class WalCoordination;

// ---------------------------------------------------------------------------
// Checkpoints.

struct CheckpointMode {
  enum class Kind : std::uint8_t { Passive = 0, Full = 1, Restart = 2, Truncate = 3 };
  Kind kind = Kind::Passive;
  // Passive: backfill no frame above it. Truncate: Busy when the safe
  // maximum lies above it.
  std::optional<std::uint64_t> upper_bound_inclusive;

  static CheckpointMode passive(std::optional<std::uint64_t> bound = std::nullopt) {
    return {Kind::Passive, bound};
  }
  static CheckpointMode full() { return {Kind::Full, std::nullopt}; }
  static CheckpointMode restart() { return {Kind::Restart, std::nullopt}; }
  static CheckpointMode truncate(std::optional<std::uint64_t> bound = std::nullopt) {
    return {Kind::Truncate, bound};
  }
  // "passive", "full", "restart" or "truncate", ASCII case folded; no
  // surrounding blanks. None for any other text.
  static std::optional<CheckpointMode> from_str(std::string_view text);

  bool is_passive() const { return kind == Kind::Passive; }
  bool restarts_log() const { return kind == Kind::Restart || kind == Kind::Truncate; }
  bool operator==(const CheckpointMode&) const = default;
  std::string debug_string() const;
};

// The locks a checkpoint holds: checkpoint lock and read mark 0 exclusive,
// plus the write lock for `Writer`. Dropping it releases them.
class CheckpointLocks {
 public:
  enum class Kind : std::uint8_t { Read0, Writer };

  CheckpointLocks(Kind kind, std::shared_ptr<WalCoordination> coordination);
  CheckpointLocks(const CheckpointLocks&) = delete;
  CheckpointLocks& operator=(const CheckpointLocks&) = delete;
  CheckpointLocks(CheckpointLocks&& o) noexcept;
  CheckpointLocks& operator=(CheckpointLocks&& o) noexcept;
  ~CheckpointLocks();

  Kind kind() const { return kind_; }
  bool holds_write_lock() const { return kind_ == Kind::Writer; }
  // Releases now (idempotent).
  void release();
  std::string debug_string() const;

 private:
  Kind kind_;
  std::shared_ptr<WalCoordination> coordination_;
};

struct CheckpointResult {
  // Committed end of the log when the result was determined.
  std::uint64_t wal_max_frame = 0;
  // Frames 1..this are in the database file after this checkpoint.
  std::uint64_t wal_total_backfilled = 0;
  // Frames copied by this checkpoint.
  std::uint64_t wal_checkpoint_backfilled = 0;
  // Held until the caller's follow-up steps are done; dropping releases.
  std::optional<CheckpointLocks> maybe_guard;
  // Follow-up step flags of the pager and of truncate_wal.
  bool db_truncate_sent = false;
  bool db_sync_sent = false;
  bool wal_truncate_sent = false;
  bool wal_sync_sent = false;

  // Releases the guard, if any.
  void release_guard();
  std::string debug_string() const;
};

// ---------------------------------------------------------------------------
// Writes.

// One batch of frames built by prepare_frames, not yet on disk. The pager
// writes `buffers` back to back at `offset`.
struct PreparedFrames {
  struct Frame {
    PageRef page;
    std::uint64_t frame = 0;
    WalChecksum checksum;  // after this frame
  };
  std::vector<io::BufferRef> buffers;
  std::vector<Frame> frames;
  std::uint64_t offset = 0;
  WalChecksum final_checksum;
  std::uint64_t final_max_frame = 0;
  std::uint32_t checkpoint_epoch = 0;
};

// Where the log stood when a savepoint opened.
struct SavepointWalPosition {
  std::uint64_t frame = 0;
  WalChecksum checksum;
  std::uint32_t checkpoint_seq = 0;
};

// begin_write_tx option: try to rewind the log before the first write.
inline constexpr std::uint8_t WAL_TX_TRY_RESTART = 2;

// ---------------------------------------------------------------------------
// The handle's interface.

class Wal {
 public:
  virtual ~Wal() = default;
  virtual std::string debug_string() const = 0;

  // -- Read transactions -----------------------------------------------------
  // Opens a read transaction; true when the committed state differs from
  // the connection's previous view (the caller drops cached pages). Busy
  // after 101 contended attempts, or at once while VACUUM runs.
  virtual VResult<bool> begin_read_tx() = 0;
  // Moves the view to the current committed state without touching the
  // read lock; true when it changed.
  virtual bool mvcc_refresh_if_db_changed() = 0;
  // Ends the read transaction, if any (twice is harmless).
  virtual void end_read_tx() = 0;
  virtual bool holds_read_lock() const = 0;

  // -- Write transactions ----------------------------------------------------
  // Takes the single writer slot inside a read transaction. Busy: another
  // writer; BusySnapshot: the read snapshot is stale (end the read
  // transaction and start over). `options` bit WAL_TX_TRY_RESTART.
  virtual VResult<void> begin_write_tx(std::uint8_t options) = 0;
  virtual void end_write_tx() = 0;
  virtual bool holds_write_lock() const = 0;

  // -- Frame lookup and reads ------------------------------------------------
  // The newest frame of `page` visible in the view (with a watermark: at or
  // below it); none means read the page from the database file.
  virtual VResult<std::optional<std::uint64_t>> find_frame(
      PageNumber page, std::optional<std::uint64_t> frame_watermark) = 0;
  // Starts reading the frame's image into `page` (locked while in flight;
  // on success loaded with WAL tag (epoch, frame)).
  virtual VResult<io::Completion> read_frame(std::uint64_t frame, const PageRef& page,
                                             BufferPool& pool) = 0;
  // One read of the consecutive frames first.. into `pages` in order;
  // `scratch` (optional) must be exactly pages.size() frames long.
  virtual VResult<io::Completion> read_frames_batch(std::uint64_t first_frame,
                                                    const std::vector<PageRef>& pages,
                                                    BufferPool& pool, io::BufferRef scratch) = 0;
  // Reads the whole frame (header as stored, image decrypted) into `dest`
  // (page size + 24 bytes), which must outlive the completion.
  virtual VResult<io::Completion> read_frame_raw(std::uint64_t frame,
                                                 std::span<std::uint8_t> dest) = 0;
  // Every page written in frames watermark+1..=max_frame of the view, once,
  // in the order of its first frame. Blocking.
  virtual VResult<std::vector<std::uint32_t>> changed_pages_after(
      std::uint64_t frame_watermark) = 0;
  virtual void set_io_context(const IOContext& ctx) = 0;
  virtual VResult<io::FileRef> wal_file() = 0;

  // -- Appends and commit ----------------------------------------------------
  // Writes the header of a new log generation if none is written yet; the
  // caller waits for the completion, then calls prepare_wal_finish and waits
  // again before writing any frame.
  virtual VResult<std::optional<io::Completion>> prepare_wal_start(PageSize page_size) = 0;
  // Syncs the log; on success the header counts as written.
  virtual VResult<io::Completion> prepare_wal_finish(std::uint8_t sync_mode) = 0;
  // Builds up to 1024 frames in memory, after `previous` when given (same
  // commit), else after the connection's last frame. The commit's database
  // size goes on the last frame of the last batch.
  virtual VResult<PreparedFrames> prepare_frames(std::span<const PageRef> pages, PageSize page_size,
                                                 std::optional<std::uint32_t> db_size,
                                                 const PreparedFrames* previous) = 0;
  // After the batches are written (and synced when durable): moves the
  // connection's position to their end and indexes their frames.
  virtual void commit_prepared_frames(std::span<const PreparedFrames> batches) = 0;
  // Clears the pages' dirty flags and sets their WAL tags.
  virtual void finalize_committed_pages(std::span<const PreparedFrames> batches) = 0;
  // Publishes the commit to other connections.
  virtual VResult<void> finish_append_frames_commit() = 0;
  // Spill: non-commit frames after the connection's last frame, one
  // vectored write; the position covers them when this returns.
  virtual VResult<io::Completion> append_frames_vectored(std::span<const PageRef> pages,
                                                         PageSize page_size) = 0;
  // Blocking import of one frame at a given frame number.
  virtual VResult<void> write_frame_raw(BufferPool& pool, std::uint64_t frame, PageNumber page,
                                        std::uint32_t db_size, std::span<const std::uint8_t> image,
                                        std::uint32_t page_size, std::uint8_t sync_mode) = 0;
  virtual VResult<io::Completion> sync(std::uint8_t sync_mode) = 0;
  virtual bool is_syncing() const = 0;
  virtual bool is_dirty() const = 0;
  // Drops frames after the savepoint position (or after the committed end).
  virtual void rollback(std::optional<SavepointWalPosition> position) = 0;
  virtual void update_max_frame() = 0;
  virtual WalChecksum get_last_checksum() const = 0;

  // -- Positions -------------------------------------------------------------
  virtual std::uint64_t get_max_frame_in_wal() = 0;
  virtual std::uint32_t get_checkpoint_seq() = 0;
  virtual std::uint64_t get_max_frame() const = 0;
  virtual std::pair<std::uint32_t, std::uint64_t> connection_wal_pos() const = 0;
  virtual std::optional<std::uint64_t> min_pinned_read_frame() = 0;
  virtual std::uint64_t get_min_frame() const = 0;

  // -- Checkpoints -----------------------------------------------------------
  virtual bool should_checkpoint() = 0;
  virtual bool should_checkpoint_on_close() = 0;
  // One step; call again with the same mode after the completion finished.
  // A Done result may carry the guard: the caller syncs the database file,
  // publishes and truncates under it, then drops it. After an error the
  // guard is released and the state is back at its start.
  // RESTART and TRUNCATE rewind the log only after a successful fsync of
  // the database file (issued here), so a failed fsync never lets the next
  // writer overwrite frames that are not durable in the database file.
  virtual VResult<IOResult<CheckpointResult>> checkpoint(Pager& pager, CheckpointMode mode) = 0;
  // Makes the backfill durable for other processes (the shared coordination).
  virtual VResult<std::optional<io::Completion>> install_durable_backfill_proof(
      std::uint64_t nbackfills, DatabaseIdentity identity, std::uint8_t sync_mode) = 0;
  // Records how many frames are in the database file. The pager calls it
  // only after the database file's fsync succeeded (or, at synchronous OFF,
  // right after the copy): without it the log can never be rewound.
  virtual void publish_backfill(std::uint64_t nbackfills) = 0;
  virtual std::uint64_t backfill_frame() = 0;
  // Releases the guard and resets the checkpoint state.
  virtual void abort_checkpoint() = 0;
  // Last step of TRUNCATE: truncates the log file to 0, then syncs it; one
  // step per call, flags kept in `result`.
  virtual VResult<IOResult<void>> truncate_wal(CheckpointResult& result,
                                               std::uint8_t sync_mode) = 0;

  // -- VACUUM ----------------------------------------------------------------
  virtual VResult<void> try_begin_vacuum_checkpoint_lock() = 0;
  virtual void release_vacuum_checkpoint_lock() = 0;
  virtual VResult<void> begin_vacuum_blocking_tx() = 0;
  virtual VResult<IOResult<CheckpointResult>> vacuum_checkpoint_with_held_lock(Pager& pager) = 0;
  virtual void release_vacuum_lock() = 0;
};

using WalRef = std::shared_ptr<Wal>;

}  // namespace qorda_core::storage
