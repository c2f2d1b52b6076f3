// Pager: the page layer of one open database file for one connection. It
// hands out pages by number (from its page cache, the write-ahead log or the
// database file), records the pages the write transaction changes, keeps the
// registry of open cursors, and owns the state of every resumable page-level
// operation: header access, page 1 allocation, page allocation and the
// freelist, commit and spill, checkpoint, savepoints and rollback.
//
// Nothing here waits for I/O: resumable operations return
// VResult<IOResult<T>>, keep their progress in state records of the pager,
// and are called again with the same arguments after the completion they
// returned has finished. A pager is driven by one connection at a time;
// completion callbacks may run on any thread and touch only atomics of the
// pages. Locks are never held across I/O. Lock order where two are held:
// state record, then dirty-page set, then page cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/buffer_pool.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/page_cache.h"
#include "engine/core/storage/registered_cursor.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/storage/subjournal.h"
#include "engine/core/storage/wal.h"
#include "engine/core/storage/wal_file.h"

namespace qorda_core::storage {

// ---------------------------------------------------------------------------
// What the pager reads of its connection.

// Set by the "synchronous" pragma; the log is synced at commit only at Full.
enum class SyncMode : std::uint8_t { Off = 0, Normal = 1, Full = 2 };
// Fatal "Invalid SyncMode discriminant: {}" above 2.
SyncMode sync_mode_from_u8(std::uint8_t v);

// The connection's transaction, one byte: variant in the low 7 bits, the
// variant's flag in bit 7 (Write: schema_did_change; PendingUpgrade:
// has_read_txn).
struct TransactionState {
  enum class Kind : std::uint8_t { Write = 0, Read = 1, PendingUpgrade = 2, None = 3 };
  Kind kind = Kind::None;
  bool flag = false;

  static TransactionState write(bool schema_did_change) { return {Kind::Write, schema_did_change}; }
  static TransactionState read() { return {Kind::Read, false}; }
  static TransactionState none() { return {Kind::None, false}; }
  std::uint8_t encode() const { return static_cast<std::uint8_t>(kind) | (flag ? 0x80 : 0); }
  // None when the tag is above 3.
  static std::optional<TransactionState> decode(std::uint8_t byte);
  bool schema_did_change() const { return kind == Kind::Write && flag; }
};

// The parts of a connection that commit, checkpoint and rollback consult.
// The connection implements it; `ConnectionState` is a plain holder of the
// same values for tools and tests.
class PagerConnection {
 public:
  virtual ~PagerConnection() = default;
  // While above 0, commit_tx and rollback_tx leave everything to the outer
  // statement.
  virtual std::int32_t nested_statement_count() const = 0;
  // The stored byte (decode may fail on a bad tag).
  virtual std::uint8_t transaction_state_byte() const = 0;
  virtual void set_transaction_state(TransactionState s) = 0;
  virtual SyncMode sync_mode() const = 0;
  // Bit 0 of the auto-checkpoint switch.
  virtual std::uint8_t auto_checkpoint_switch() const = 0;
  // Whether a failed log fsync at commit is returned (true) or stops the
  // process (false).
  virtual bool data_sync_retry() const = 0;
  virtual bool database_has_mvcc_store() const = 0;
  // Hands the connection's schema to its database (update_schema_if_newer).
  virtual void publish_schema() = 0;
  // Installs the database's committed schema as the connection's.
  virtual void restore_committed_schema() = 0;
};

class ConnectionState : public PagerConnection {
 public:
  std::atomic<std::int32_t> nested_statements{0};
  std::atomic<std::uint8_t> tx_state{TransactionState::none().encode()};
  std::atomic<std::uint8_t> sync{static_cast<std::uint8_t>(SyncMode::Full)};
  std::atomic<std::uint8_t> auto_checkpoint{1};
  bool retry_data_sync = false;
  bool has_mvcc_store = false;
  std::function<void()> on_publish_schema;
  std::function<void()> on_restore_schema;

  std::int32_t nested_statement_count() const override { return nested_statements.load(); }
  std::uint8_t transaction_state_byte() const override { return tx_state.load(); }
  void set_transaction_state(TransactionState s) override { tx_state.exchange(s.encode()); }
  SyncMode sync_mode() const override { return sync_mode_from_u8(sync.load() & 0x7F); }
  std::uint8_t auto_checkpoint_switch() const override { return auto_checkpoint.load(); }
  bool data_sync_retry() const override { return retry_data_sync; }
  bool database_has_mvcc_store() const override { return has_mvcc_store; }
  void publish_schema() override {
    if (on_publish_schema) on_publish_schema();
  }
  void restore_committed_schema() override {
    if (on_restore_schema) on_restore_schema();
  }
};

// ---------------------------------------------------------------------------
// Shared by the pagers of one database.

// The in-memory page 1 of a database that has none on disk yet; empty once
// page 1 is in the file. Swapped atomically; readers keep the page alive.
class InitPage1 {
 public:
  explicit InitPage1(PageRef page = nullptr) : page_(std::move(page)) {}
  PageRef load() const {
    std::lock_guard g(mu_);
    return page_;
  }
  void store(PageRef page) {
    std::lock_guard g(mu_);
    page_ = std::move(page);
  }
  bool empty() const {
    std::lock_guard g(mu_);
    return page_ == nullptr;
  }

 private:
  mutable std::mutex mu_;
  PageRef page_;
};

// Lets one pager at a time write page 1. The holder keeps it from the first
// call of allocate_page1 until page 1 is in the file, so a second pager never
// writes page 1 again; it waits on the holder's write instead of spinning.
class AllocatePage1Lock {
 public:
  bool try_acquire(const void* owner);
  void release(const void* owner);
  bool held_by(const void* owner) const;
  // The holder's write in flight, for others to wait on (null when none).
  io::Completion inflight() const;
  void set_inflight(const void* owner, io::Completion c);

 private:
  mutable std::mutex mu_;
  const void* owner_ = nullptr;
  io::Completion inflight_;
};

// ---------------------------------------------------------------------------
// Small records of the pager's operations.

// read_page's answer: the page, with the completion of the read that fills
// it while its bytes are still on the way (null when loaded).
struct PageReadResult {
  PageRef page;
  io::Completion completion;
};

// Pointer-map entry types.
enum class PtrmapType : std::uint8_t {
  RootPage = 1,
  FreePage = 2,
  Overflow1 = 3,
  Overflow2 = 4,
  BTreeNode = 5,
};
const char* ptrmap_type_name(PtrmapType t);

// btree_create flags: table 1, index 2.
inline constexpr std::uint8_t CREATE_BTREE_TABLE = 1;
inline constexpr std::uint8_t CREATE_BTREE_INDEX = 2;

// Pointer-map geometry for usable size `usable`: the map page describing
// data page `page` (>= 3) and the byte offset of its entry.
bool is_ptrmap_page(PageNumber page_no, std::size_t usable);
std::pair<PageNumber, std::size_t> ptrmap_location(PageNumber page_no, std::size_t usable);

enum class CommitStateKind : std::uint32_t {
  PrepareWal = 0,
  PrepareWalSync = 1,
  GetDbSize = 2,
  ScanAndIssueReads = 3,
  WaitBatchedReads = 4,
  PrepareFrames = 5,
  WaitWrites = 6,
  WaitSync = 7,
  WalCommitDone = 8,
  AutoCheckpoint = 9,
};
struct CommitState {
  CommitStateKind kind = CommitStateKind::PrepareWal;
  std::uint32_t db_size = 0;
  std::string debug() const;  // "ScanAndIssueReads { db_size: 3 }"
};

enum class ReleaseSavepointResult : std::uint8_t { CommitTransaction, Released, NotFound };

// ---------------------------------------------------------------------------
// The pager.

class Pager final : public CheckpointTarget {
 public:
  struct Options {
    std::shared_ptr<DatabaseStorage> db_file;
    WalRef wal;  // null for a database without a log
    io::IORef io;
    std::unique_ptr<PageCache> page_cache;  // null: a cache of 2000 pages
    std::shared_ptr<BufferPool> buffer_pool;
    std::shared_ptr<AllocatePage1Lock> allocate_page1_lock;  // null: a new one
    std::shared_ptr<InitPage1> init_page_1;                  // null: page 1 is on disk
    bool encryption_enabled = false;
  };

  explicit Pager(Options options);
  ~Pager() override;
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // -- Storage and log --------------------------------------------------------
  void set_wal(WalRef wal);
  const WalRef& wal() const { return wal_; }
  // Whether the database and its log live in memory (the in-memory
  // back-end): its commits and checkpoints then keep fewer copies.
  bool in_memory() const { return in_memory_; }
  DatabaseStorage& db_file() const { return *db_file_; }
  const io::IORef& io_ref() const { return io_; }
  io::IO& io() override { return *io_; }
  BufferPool& buffer_pool() const { return *buffer_pool_; }
  const std::shared_ptr<BufferPool>& buffer_pool_ref() const { return buffer_pool_; }
  // A copy of the page protection in force.
  IOContext io_context() const;
  // A context for `mode` and `key` at the pager's page size, put in place
  // of any earlier one (also in the log), with the page cache emptied. On
  // failure the pager keeps what it had.
  VResult<void> set_encryption_context(io::CipherMode mode, std::span<const std::uint8_t> key);
  // The same with a context already made (its page size is the pager's).
  VResult<void> install_encryption_context(io::EncryptionContext ctx);
  void reset_checksum_context();

  // Opens a read transaction on the log; when the committed state moved,
  // the cached pages are dropped. Without a log, nothing.
  VResult<void> begin_read_tx();
  // Takes the log's write slot (Busy / BusySnapshot).
  VResult<void> begin_write_tx(std::uint8_t options = 0);
  void end_read_tx();
  // Ends a read transaction that changed nothing, as rollback_tx would end
  // it, but keeps the cached pages and the schema cookie, which the next
  // begin_read_tx checks against the log anyway. False, with nothing done,
  // when there is more to undo (a write lock, a dirty page, a read still
  // to resume): then rollback_tx is the way.
  bool end_unchanged_read_tx();
  void end_write_tx();
  bool holds_write_lock() const { return wal_ && wal_->holds_write_lock(); }

  // -- Header and page 1 --------------------------------------------------------
  VResult<IOResult<PageRef>> read_header_page();
  template <class F>
  auto with_header(F&& f) -> VResult<IOResult<std::invoke_result_t<F&, const DatabaseHeader&>>>;
  VResult<IOResult<std::uint32_t>> get_schema_cookie();
  // Sets the cookie cache (none: "not read").
  void set_schema_cookie(std::optional<std::uint32_t> cookie);
  std::optional<std::uint32_t> cached_schema_cookie() const;
  // Page size minus reserved space. Blocks on the I/O back-end while the
  // header is not known yet; a failed header read is returned, not cached.
  VResult<std::size_t> usable_space();
  // The reserved bytes per page that a database without pages yet gets
  // when its first page is made, never fewer than its page sealing needs
  // (a copy keeps those of its source); a database with pages keeps its
  // header's.
  void set_fresh_reserved_space(std::uint8_t n);
  // Every B-tree of this database is filled in key order (a compacted
  // copy being built): an index page that overflows at the right edge of
  // its tree leaves the pages before it full instead of sharing its cells
  // with them, as a later insert in the middle would want.
  void set_packs_appends(bool on) { packs_appends_.store(on); }
  bool packs_appends() const { return packs_appends_.load(); }
  VResult<IOResult<std::uint32_t>> set_max_page_count(std::uint32_t n);
  std::uint32_t max_page_count() const { return max_page_count_.load(); }
  VResult<AutoVacuumMode> get_auto_vacuum_mode() const;
  void set_auto_vacuum_mode(AutoVacuumMode mode) {
    auto_vacuum_mode_.store(static_cast<std::uint8_t>(mode));
    writable_checked_.store(false);
  }
  // Writes the auto-vacuum header fields and keeps the mode (blocking).
  VResult<void> persist_auto_vacuum_mode(AutoVacuumMode mode);
  // Takes the mode from page 1 as the pager now sees it, keeps it and
  // answers it: another connection may have made the file since this
  // pager last looked.
  VResult<IOResult<AutoVacuumMode>> refresh_auto_vacuum_mode();
  // Refuses a write to a file kept in an auto-vacuum mode, before it
  // changes any page: this engine keeps no pointer map, and a file whose
  // map went stale is corrupt to every other reader. Page 1 is read once
  // per write transaction: while the write lock is held only this pager
  // changes the header, and a change of the mode is looked at again.
  VResult<IOResult<void>> check_writable_auto_vacuum();
  VResult<void> set_initial_page_size(PageSize size);
  VResult<void> set_initial_journal_version(Version version);
  VResult<IOResult<void>> maybe_allocate_page1();
  VResult<IOResult<PageRef>> allocate_page1();
  // True once page 1 is in the file.
  bool db_initialized() const { return !init_page_1_ || init_page_1_->empty(); }
  const std::shared_ptr<InitPage1>& init_page_1() const { return init_page_1_; }
  // The page size of an initialized pager (fatal when unknown or invalid).
  PageSize page_size() const;
  // The cached page size in bytes; 0 while unknown.
  std::uint32_t page_size_bytes() const { return page_size_.load(); }
  void set_page_size_cache(std::uint32_t bytes) { page_size_.store(bytes); }

  // -- Pages ----------------------------------------------------------------
  // Done(page, completion) when the page is handed out (completion non-null
  // while its read is in flight); IO when the caller must wait and ask again.
  VResult<IOResult<PageReadResult>> read_page(PageNumber page_no);
  // The page when the cache holds it loaded (raising its reference level,
  // as read_page does), else null; never starts a read. The quick first try
  // of every step down a tree.
  PageRef cached_page(PageNumber page_no);
  VResult<void> add_dirty(const PageRef& page);
  VResult<void> upsert_page_in_cache(PageNumber page_no, const PageRef& page, bool require_dirty);
  void clear_page_cache(bool clear_dirty);
  // True when an eviction failed and nothing changed.
  bool change_page_cache_size(std::size_t capacity);
  // Runs `f` on the cache under its write lock.
  template <class F>
  auto with_page_cache(F&& f) {
    std::unique_lock g(cache_mu_);
    return f(*page_cache_);
  }
  std::vector<PageNumber> dirty_pages() const;
  std::size_t dirty_page_count() const;

  // -- Cursors ----------------------------------------------------------------
  using CursorId = std::uint64_t;
  CursorId register_cursor(PageNumber root_page, RegisteredCursor* cursor);
  void unregister_cursor(PageNumber root_page, CursorId id);
  // The other cursors on the cursor's root page; empty with fewer than two.
  std::vector<RegisteredCursor*> snapshot_peers_for_root(PageNumber root_page, CursorId self) const;
  void invalidate_all_cursors();

  // -- Allocation, freelist, pointer map ------------------------------------------
  VResult<IOResult<PageRef>> allocate_page();
  VResult<IOResult<PageRef>> do_allocate_page(PageType page_type, std::size_t offset);
  VResult<IOResult<PageRef>> allocate_overflow_page();
  // `page` may be null; then the page is read first.
  VResult<IOResult<void>> free_page(PageRef page, PageNumber page_no);
  VResult<IOResult<void>> ptrmap_put(PageNumber page_no, PtrmapType entry_type,
                                     PageNumber parent_page_no);
  VResult<IOResult<PageNumber>> btree_create(std::uint8_t flags);
  // freelist_pages of the header (blocking; 0 on any error).
  std::uint32_t freepage_list();

  // -- Commit and spill ------------------------------------------------------
  VResult<IOResult<void>> commit_tx(PagerConnection& conn, bool update_transaction_state);
  CommitState commit_state() const;

  // -- Checkpoint -------------------------------------------------------------
  VResult<IOResult<CheckpointResult>> checkpoint(CheckpointMode mode, SyncMode sync_mode,
                                                 bool clear_cache);
  VResult<CheckpointResult> blocking_checkpoint(CheckpointMode mode, SyncMode sync_mode);
  VResult<void> checkpoint_shutdown(std::uint8_t auto_checkpoint_switch, SyncMode sync_mode);
  bool is_checkpointing() const;
  void cleanup_after_checkpoint_failure();
  VResult<void> begin_vacuum_blocking_tx();
  // VACUUM's TRUNCATE checkpoint, under the checkpoint lock VACUUM already
  // holds; one step, like checkpoint().
  VResult<IOResult<CheckpointResult>> vacuum_checkpoint(SyncMode sync_mode) {
    return checkpoint_inner(CheckpointMode::truncate(), sync_mode, true, true);
  }
  // The cached image of `page` when it is exactly that of `frame` under
  // `epoch`, clean, loaded and not being read (the log's backfill reuses it).
  VResult<std::optional<PageRef>> cache_get_for_checkpoint(PageNumber page, std::uint64_t frame,
                                                           std::uint32_t epoch) override;
  // The log's backfill writes through these.
  VResult<std::vector<io::Completion>> write_pages(
      const std::vector<std::pair<std::size_t, io::BufferRef>>& batch,
      const std::shared_ptr<std::atomic<bool>>& done,
      const std::shared_ptr<io::OnceCell<CompletionError>>& error) override;
  VResult<io::Completion> sync_database_file() override;
  bool synchronous_off() override;

  // -- Savepoints, subjournal, rollback ------------------------------------------
  VResult<void> open_subjournal();
  VResult<void> try_use_subjournal();
  void stop_use_subjournal();
  VResult<void> open_savepoint_with_kind(SavepointKind kind, std::uint32_t db_size,
                                         std::uint64_t caller_value);
  VResult<void> release_savepoint();
  VResult<bool> rollback_to_newest_savepoint();
  VResult<ReleaseSavepointResult> release_named_savepoint(std::string_view name);
  VResult<std::optional<std::uint64_t>> rollback_to_named_savepoint(std::string_view name);
  VResult<void> clear_savepoints();
  void materialize_savepoint_wal_positions();
  VResult<void> subjournal_page_if_required(const PageRef& page);
  VResult<void> rollback_tx(PagerConnection& conn);
  VResult<void> rollback(bool schema_did_change, PagerConnection& conn, bool is_write);
  void rollback_attached();
  std::size_t savepoint_count() const;

 private:
  // The checkpoint's phases, in the order they run.
  enum class CheckpointPhaseKind : std::uint8_t {
    NotCheckpointing = 0,
    Checkpoint = 1,
    TruncateDbFile = 2,
    SyncDbFile = 3,
    ReadDbIdentity = 4,
    InstallBackfillProof = 5,
    PublishBackfill = 6,
    TruncateWalFile = 7,
    Finish = 8,
  };

  VResult<PageReadResult> read_page_no_cache(PageNumber page_no,
                                             std::optional<std::uint64_t> frame_watermark,
                                             bool allow_empty_read);
  VResult<IOResult<void>> commit_wal(bool auto_checkpoint, SyncMode sync_mode,
                                     bool data_sync_retry);
  io::Completion commit_completion();
  void reset_commit_info();
  // Writes dirty pages out of the cache when it is full: frames to the log,
  // or the database file without one.
  VResult<IOResult<void>> try_spill_dirty_pages();
  bool is_spilling() const;
  VResult<IOResult<CheckpointResult>> checkpoint_inner(CheckpointMode mode, SyncMode sync_mode,
                                                       bool clear_cache, bool held_checkpoint_lock);
  CheckpointPhaseKind checkpoint_phase() const;
  void clear_checkpoint_state();
  VResult<void> rollback_to_snapshot(const SavepointSnapshot& snapshot, std::uint64_t end_offset);
  // Drops every resumable operation's progress (after a rollback).
  void reset_internal_states();

  struct PendingRead {
    io::Completion completion;
    PageRef page;
  };

  // Allocation state records.
  struct AllocatePageState {
    enum class Kind { Start, SearchAvailableFreeListLeaf, ReuseFreelistLeaf, AllocateNewPage };
    Kind kind = Kind::Start;
    PageRef trunk_page;
    PageRef leaf_page;
    std::uint32_t number_of_freelist_leaves = 0;
    std::uint32_t current_db_size = 0;
    std::string debug() const;
  };
  struct FreePageState {
    enum class Kind { Start, AddToTrunk, NewTrunk };
    Kind kind = Kind::Start;
    PageRef page;
  };
  struct BtreeCreateVacuumFullState {
    enum class Kind { Start, AllocatePage, PtrmapPut };
    Kind kind = Kind::Start;
    PageNumber root = 0;
    std::optional<std::pair<PageRef, std::size_t>> ptrmap_put_pending;
  };
  enum class HeaderRefKind { Start, CreateHeader };
  struct HeaderRefState {
    HeaderRefKind kind = HeaderRefKind::Start;
    PageRef page;
    io::Completion completion;
  };
  // Syncing: page 1 is written and the database file's fsync is in flight;
  // page 1 must be durable before any commit relies on it (a torn page 1
  // makes the whole file unreadable, whatever the log holds).
  enum class AllocatePage1Kind { Start, Writing, Syncing, Done };
  struct AllocatePage1State {
    AllocatePage1Kind kind = AllocatePage1Kind::Start;
    PageRef page;
    io::Completion completion;
  };

  // Commit bookkeeping.
  struct CollectedPage {
    PageNumber page_no = 0;
    PageRef fetched;  // set for a dirty page read back because it left the cache
  };
  struct CommitInfo {
    io::Completion group_completion;
    std::vector<io::Completion> completions;
    std::vector<PageRef> batch;
    std::vector<CollectedPage> collected;
    std::vector<PreparedFrames> prepared;
    CommitState state;
    std::size_t prepare_cursor = 0;
    void reset();
  };
  struct SpillState {
    enum class Kind {
      Idle,
      PreparingWalStart,
      PreparingWalFinish,
      AppendingFrames,
      WritingEphemeral
    };
    Kind kind = Kind::Idle;
    std::vector<PinGuard> pages;
    std::vector<io::Completion> completions;
  };

  // Checkpoint state.
  struct CheckpointState {
    std::optional<CheckpointResult> result;
    std::optional<CheckpointMode> mode;
    CheckpointPhaseKind phase = CheckpointPhaseKind::NotCheckpointing;
    bool held_checkpoint_lock = false;
    SyncMode sync_mode = SyncMode::Off;
    bool clear_cache = false;
    bool page1_refreshed = false;
    // ReadDbIdentity
    io::BufferRef identity_buffer;
    std::shared_ptr<std::atomic<std::size_t>> bytes_read;
    bool read_issued = false;
    // The log's own fsync before the backfill (not at synchronous OFF).
    bool wal_sync_issued = false;
    std::uint64_t backfill_count = 0;
    // The follow-up I/O last issued (truncate, sync, header read, proof);
    // its failure ends the checkpoint before anything is published.
    io::Completion pending;
    void reset_phase();
  };

  struct CursorEntry {
    CursorId id;
    RegisteredCursor* cursor;
  };

  VResult<IOResult<void>> commit_wal_inner(bool auto_checkpoint, SyncMode sync_mode,
                                           bool data_sync_retry);
  // The commit's states, one step each: Done(true) once the commit is over,
  // Done(false) to go on from the state the step set, IO to wait.
  VResult<IOResult<bool>> commit_prepare_wal();
  VResult<IOResult<bool>> commit_prepare_wal_sync();
  VResult<IOResult<bool>> commit_get_db_size();
  VResult<IOResult<bool>> commit_scan_and_issue_reads(std::uint32_t db_size);
  VResult<IOResult<bool>> commit_wait_batched_reads(std::uint32_t db_size);
  VResult<IOResult<bool>> commit_prepare_frames(std::uint32_t db_size);
  VResult<IOResult<bool>> commit_wait_writes();
  VResult<IOResult<bool>> commit_wait_sync(SyncMode sync_mode, bool data_sync_retry);
  VResult<IOResult<bool>> commit_done(bool auto_checkpoint);
  void set_commit_state(CommitStateKind kind, std::uint32_t db_size = 0);
  // Writes one batch of frames to the log as soon as it is built, adding
  // its completions to the commit's; buffers already written are dropped.
  VResult<void> commit_write_batch(PreparedFrames& frames);
  // Evicts clean pages until the cache is back within its capacity.
  void shed_clean_pages();
  // Counts the pages a commit cleaned as evictable, as a cache that may
  // not spill needs its count exact.
  void count_cleaned_pages(std::span<const PreparedFrames> batches);
  // IO on the group of the commit's completions in flight.
  VResult<IOResult<bool>> commit_group_io();
  // Waits for every completion the commit has in flight: IO while one runs;
  // once all have finished they are dropped and Done says whether any failed.
  VResult<IOResult<bool>> commit_wait_all();
  // The checkpoint's phases, one step each: Done(result) once it is over,
  // Done(none) to go on from the phase the step set, IO to wait.
  using CheckpointStep = VResult<IOResult<std::optional<CheckpointResult>>>;
  CheckpointStep checkpoint_start(CheckpointMode mode, SyncMode sync_mode, bool clear_cache,
                                  bool held_checkpoint_lock);
  CheckpointStep checkpoint_backfill();
  CheckpointStep checkpoint_truncate_db_file();
  CheckpointStep checkpoint_sync_db_file();
  CheckpointStep checkpoint_read_db_identity();
  CheckpointStep checkpoint_install_backfill_proof();
  CheckpointStep checkpoint_publish_backfill();
  CheckpointStep checkpoint_truncate_wal_file();
  CheckpointStep checkpoint_finish();
  void set_checkpoint_phase(CheckpointPhaseKind phase);
  VResult<IOResult<void>> spill_append_frames_to_wal(std::vector<PinGuard> pages);
  void mark_spilled_pages(const std::vector<PinGuard>& pages);
  void finish_ephemeral_spill(const std::vector<PinGuard>& pages);
  VResult<IOResult<void>> spill_to_db_file(std::vector<PinGuard> pages);
  PageSize page_size_or_default() const;
  // Sets the header cache values from page 1's bytes.
  void note_header(const DatabaseHeader& h);
  VResult<PageRef> read_header_page_blocking();
  // Corrupt when the header's database size exceeds what the file and the
  // log can hold (pages of the file + frames of the log + pages this
  // transaction added); every count sized by a page number rests on it.
  VResult<void> check_header_database_size(const DatabaseHeader& h);
  VResult<void> cache_insert_forced(PageNumber page_no, const PageRef& page);
  VResult<IOResult<void>> maybe_spill_for_allocation();
  std::uint8_t fresh_reserved_space() const;

  std::shared_ptr<DatabaseStorage> db_file_;
  WalRef wal_;
  io::IORef io_;
  std::shared_ptr<BufferPool> buffer_pool_;
  mutable std::shared_mutex io_ctx_mu_;
  IOContext io_ctx_;
  bool encryption_enabled_;
  bool in_memory_;

  mutable std::shared_mutex cache_mu_;
  std::unique_ptr<PageCache> page_cache_;
  mutable std::shared_mutex dirty_mu_;
  PageSet dirty_pages_;
  mutable std::shared_mutex pending_mu_;
  std::unordered_map<PageNumber, PendingRead> pending_reads_;
  // pending_reads_.size(), readable without pending_mu_.
  std::atomic<std::size_t> pending_read_count_{0};
  // Reads started by read_page whose page is cached but not yet loaded, so a
  // second reader waits on the real completion.
  std::unordered_map<PageNumber, io::Completion> inflight_reads_;

  mutable std::mutex cursor_mu_;
  std::unordered_map<PageNumber, std::vector<CursorEntry>> cursor_registry_;
  CursorId next_cursor_id_ = 1;

  std::shared_ptr<InitPage1> init_page_1_;
  std::shared_ptr<AllocatePage1Lock> allocate_page1_lock_;
  std::mutex allocate_page1_mu_;
  AllocatePage1State allocate_page1_state_;
  std::mutex header_ref_mu_;
  HeaderRefState header_ref_state_;
  // Page 1 as loaded has passed check_header_database_size.
  std::atomic<bool> header_size_checked_{false};
  std::atomic<std::uint64_t> schema_cookie_{~std::uint64_t{0}};
  std::atomic<std::uint32_t> page_size_{0};
  std::atomic<std::uint16_t> reserved_space_{0xFFFF};
  std::atomic<std::uint32_t> max_page_count_{DEFAULT_MAX_PAGE_COUNT};
  std::atomic<std::uint8_t> auto_vacuum_mode_{0};
  std::atomic<bool> packs_appends_{false};
  // check_writable_auto_vacuum passed in the current write transaction.
  std::atomic<bool> writable_checked_{false};

  std::mutex allocate_page_mu_;
  AllocatePageState allocate_page_state_;
  std::mutex free_page_mu_;
  FreePageState free_page_state_;
  std::mutex btree_create_mu_;
  BtreeCreateVacuumFullState btree_create_state_;

  mutable std::shared_mutex commit_mu_;
  CommitInfo commit_info_;
  mutable std::shared_mutex spill_mu_;
  SpillState spill_state_;

  mutable std::shared_mutex checkpoint_mu_;
  CheckpointState checkpoint_state_;
  std::shared_ptr<std::atomic<bool>> syncing_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::shared_mutex savepoints_mu_;
  std::vector<std::shared_ptr<Savepoint>> savepoints_;
  // The size of `savepoints_`, written under its lock after every change:
  // every add_dirty asks whether a savepoint is open, and without one the
  // answer needs no lock.
  std::atomic<std::size_t> savepoints_open_{0};
  // Called with savepoints_mu_ held for writing.
  void note_savepoint_count() {
    savepoints_open_.store(savepoints_.size(), std::memory_order_release);
  }
  mutable std::shared_mutex subjournal_mu_;
  std::unique_ptr<Subjournal> subjournal_;

  friend class HeaderRefMut;
};

// Mutable access to page 1's header; creating it marks page 1 dirty, so
// every change is written with the next commit.
class HeaderRefMut {
 public:
  static VResult<IOResult<HeaderRefMut>> from_pager(Pager& pager);
  DatabaseHeader& get() { return DatabaseHeader::view_mut(page_->get().as_ptr()); }
  const PageRef& page() const { return page_; }

 private:
  explicit HeaderRefMut(PageRef page) : page_(std::move(page)) {}
  PageRef page_;
};

// The in-memory page 1 of a fresh database: the fresh header (reserved
// space for the cipher) and an empty table-leaf page at offset 100.
PageRef default_page1(std::uint8_t reserved_space = 0);
// A loaded page with a fresh buffer from the pool (4096 bytes while the
// pool's page size is unknown).
PageRef allocate_new_page(PageNumber page_no, BufferPool& pool);

template <class F>
auto Pager::with_header(F&& f)
    -> VResult<IOResult<std::invoke_result_t<F&, const DatabaseHeader&>>> {
  using R = std::invoke_result_t<F&, const DatabaseHeader&>;
  PageRef page = TRY_IO(read_header_page());
  auto bytes = page->get().as_ptr();
  if (bytes.size() < DATABASE_HEADER_SIZE) {
    return ombry::err(VarloError::internal("buffer not loaded"));
  }
  const DatabaseHeader& h = DatabaseHeader::view(bytes);
  schema_cookie_.store(h.schema_cookie.get());
  if constexpr (std::is_void_v<R>) {
    f(h);
    return IOResult<void>();
  } else {
    return IOResult<R>::Done(f(h));
  }
}

}  // namespace qorda_core::storage
