// The multi-version store: version chains of table rows and index entries
// in lock-free maps, the live transactions, and the operations that begin,
// read, write, commit and roll back transactions under snapshot isolation.
// A reader sees the versions committed before it began (and speculatively
// those of a transaction preparing to commit before it began, on which it
// then depends); two writers of one row conflict at once.
//
// Every method may be called from any thread. Lock order: a chain's lock,
// then a transaction's dependency set, then its savepoints, then its write
// set; under the clock mutex only the transaction map is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/mvcc/database/types.h"
#include "engine/core/mvcc/log/durable_storage.h"
#include "engine/core/mvcc/skiplist/skiplist.h"
#include "engine/core/storage/pager.h"

namespace qorda_core::mvcc {

using IndexRows = SkipMap<IndexMapKey, ChainRef>;
using IndexRowsRef = std::shared_ptr<IndexRows>;

// The rowid allocator of one table. `max_rowid` is 0 while the table has
// no rowid yet; it only grows, by compare-and-swap.
struct RowidAllocator {
  std::atomic<bool> lock{false};
  std::atomic<std::int64_t> max_rowid{0};
  std::atomic<bool> initialized{false};

  // Taken by the one allocating a rowid, without waiting.
  bool try_lock() {
    bool expected = false;
    return lock.compare_exchange_strong(expected, true);
  }
  void unlock() { lock.store(false); }
  // With the largest rowid the table holds (none when it is empty).
  void initialize(std::optional<std::int64_t> max);
  // Lets no later rowid fall at or below `rowid`.
  void raise(std::int64_t rowid) {
    std::int64_t cur = max_rowid.load();
    while (rowid > cur && !max_rowid.compare_exchange_weak(cur, rowid)) {
    }
  }
  // The next rowid and the largest before it (none when that was 0); none
  // once the largest signed 64-bit rowid was handed out.
  std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> get_next_rowid();
};

// What a schema-table row says about its B-tree.
enum class BtreeKind : std::uint8_t { Table, Index };
// A table or index row of the schema table with a root page other than 0:
// its kind and root page (negative for a table id without a B-tree yet).
std::optional<std::pair<BtreeKind, std::int64_t>> sqlite_schema_btree_identity(const RowVersion& v);

// The automatic checkpoint a commit runs when the log has grown past its
// threshold; built by the store's `make_auto_checkpoint`.
class AutoCheckpoint {
 public:
  virtual ~AutoCheckpoint() = default;
  // Done, pending I/O to be waited for, or an error.
  virtual VResult<io::IOResult<void>> step() = 0;
  virtual VResult<void> cleanup_after_external_io_error(const VarloError& e) = 0;
};

// Synchronous modes as the connection reports them.
inline constexpr std::uint8_t SYNC_OFF = 0;
inline constexpr std::uint8_t SYNC_NORMAL = 1;
inline constexpr std::uint8_t SYNC_FULL = 2;

enum class ReleaseOutcome : std::uint8_t { CommitTransaction, Released, NotFound };

// A reader-writer lock word taken without waiting: bit 0 the writer, each
// reader adds 2.
class TryRwLock {
 public:
  bool try_read();
  void read_unlock() { word_.fetch_sub(2); }
  bool try_write();
  void write_unlock();
  std::uint64_t word() const { return word_.load(); }

 private:
  std::atomic<std::uint64_t> word_{0};
};

class CommitStateMachine;

class MvStore {
 public:
  MvStore() = default;
  MvStore(const MvStore&) = delete;
  MvStore& operator=(const MvStore&) = delete;

  // ---- transactions ----
  // A new transaction reading the snapshot of now; Busy while a blocking
  // checkpoint runs, SchemaUpdated when `expected_generation` is stale.
  // With `pager` the store's header is loaded from page 1 first when it
  // has none yet (an I/O error of that load is the begin's error), and the
  // transaction reads the B-trees as of the pager's log position.
  VResult<std::uint64_t> begin_tx(std::optional<std::uint64_t> expected_generation = {},
                                  storage::Pager* pager = nullptr);
  // The store's database header; read from page 1 (made first in an empty
  // file) while the store holds none, which also sets the pager's cached
  // schema cookie. The page I/O runs with no store lock held.
  VResult<std::vector<std::uint8_t>> get_new_transaction_database_header(storage::Pager& pager);
  // A writer holding the store's single exclusive slot and the commit lock,
  // fresh or by upgrading `existing`; Busy when another transaction is
  // preparing, the snapshot misses a commit, or the slot or lock is held.
  VResult<std::uint64_t> begin_exclusive_tx(std::optional<std::uint64_t> existing,
                                            std::optional<std::uint64_t> expected_generation = {});
  void release_exclusive_tx(std::uint64_t tx_id);
  bool is_tx_rollbackable(std::uint64_t tx_id) const;
  bool has_preparing_tx_other_than(std::uint64_t tx_id) const;
  void unlock_commit_lock_if_held(Transaction& tx);
  void rollback_tx(std::uint64_t tx_id);
  void remove_tx(std::uint64_t tx_id);
  // The commit of `tx_id`, to be stepped until done. Under SYNC_FULL the
  // log frame is synced before the transaction counts as committed.
  std::unique_ptr<CommitStateMachine> commit_tx(std::uint64_t tx_id,
                                                std::uint8_t sync_mode = SYNC_FULL,
                                                bool schema_did_change = false);

  // ---- savepoints ----
  void begin_savepoint(std::uint64_t tx_id);
  void release_savepoint(std::uint64_t tx_id);
  bool rollback_first_savepoint(std::uint64_t tx_id);
  void begin_named_savepoint(std::uint64_t tx_id, std::string name, bool began_transaction,
                             std::int64_t fk_violation_snapshot);
  ReleaseOutcome release_named_savepoint(std::uint64_t tx_id, std::string_view name);
  // The savepoint's foreign-key snapshot; none when no open one has `name`.
  std::optional<std::int64_t> rollback_to_named_savepoint(std::uint64_t tx_id,
                                                          std::string_view name);
  void rollback_savepoint_changes(std::uint64_t tx_id, Savepoint sp);

  // ---- garbage collection ----
  // Drops from one write-locked chain the versions no open transaction can
  // read and the database file already holds; the number removed.
  std::uint64_t gc_version_chain(std::vector<RowVersion>& versions, std::uint64_t lwm,
                                 std::uint64_t checkpoint_bound, bool use_wal_positions,
                                 WalPos wal_bound);
  // A bounded slice of a pass over every chain, resumed by the next call.
  void gc_incremental();
  // A whole pass, which also forgets commit states no version names.
  std::uint64_t drop_unused_row_versions_inner(bool remove_empty_chains);
  // The smallest begin of an open transaction; all ones when none is open.
  std::uint64_t compute_lwm() const;
  WalPos compute_min_reader_mark() const;

  // ---- root pages, rowids, sequences ----
  void insert_table_id_to_rootpage(MVTableId table_id);
  std::optional<std::int64_t> current_root_page(MVTableId table_id) const;
  std::optional<MVTableId> try_get_table_id_from_root_page_at(std::int64_t root_page,
                                                              std::uint64_t ts) const;
  MVTableId get_table_id_from_root_page(std::int64_t root_page) const;
  // The name of the schema-table row, committed or not, whose root page is
  // `root_page` or its negation; none for 0.
  std::optional<std::string> table_name_for_rootpage_in_mvcc_schema(std::int64_t root_page) const;
  // Binds every existing B-tree (positive root pages) to table id -(root).
  void bootstrap_map_root_pages(std::span<const std::int64_t> root_pages);
  // The commit timestamp a checkpoint may take everything up to: below
  // every preparing commit, and at most the last committed one.
  std::uint64_t checkpoint_snapshot_ts();
  void set_sequence_watermark(std::string_view name, std::int64_t value);
  VResult<void> register_sequence_allocation(std::uint64_t tx_id, std::string_view name,
                                             std::int64_t value);

  TransactionRef get_tx(std::uint64_t tx_id) const;
  std::optional<TransactionState> lookup_tx_state(std::uint64_t tx_id) const;

  // ---- row versions ----
  bool is_visible_to(const RowVersion& v, const Transaction& tx) const;
  void register_commit_dependency(const Transaction& tx, std::uint64_t depends_on) const;
  void register_commit_dependency_on(const Transaction& tx, Transaction& dep) const;
  bool is_write_write_conflict(const Transaction& tx, const RowVersion& v) const;

  VResult<std::optional<Row>> read_from_table_or_index(std::uint64_t tx_id, const RowID& id,
                                                       bool is_index, MVTableId index_id = 0);
  VResult<void> insert_to_table_or_index(std::uint64_t tx_id, Row row, bool is_index,
                                         MVTableId index_id = 0);
  VResult<bool> delete_from_table_or_index(std::uint64_t tx_id, const RowID& id, bool is_index,
                                           MVTableId index_id = 0);
  VResult<void> insert_tombstone_to_table_or_index(std::uint64_t tx_id, const RowID& id, Row row,
                                                   bool is_index, MVTableId index_id = 0);
  // Does the B-tree copy of the row stand for the transaction?
  bool query_btree_version_is_valid(MVTableId table_id, const RowKey& key,
                                    std::uint64_t tx_id) const;

  std::optional<ChainRef> insert_version(const RowID& id, RowVersion v);
  // Places `v` in a write-locked chain; replaces a version of the same row
  // and commit timestamp (replaying a version twice changes nothing).
  bool insert_version_raw(std::vector<RowVersion>& chain, RowVersion v);
  VResult<std::pair<IndexKeyRef, ChainRef>> insert_index_version(MVTableId index_id,
                                                                 const IndexKeyRef& key,
                                                                 RowVersion v);
  ChainRef get_or_create_table_row_versions(const RowID& id);
  IndexRowsRef get_or_create_index_rows(MVTableId index_id);
  std::shared_ptr<RowidAllocator> get_rowid_allocator(MVTableId table_id);

  // ---- fields ----
  SkipMap<RowID, ChainRef> rows;
  SkipMap<MVTableId, IndexRowsRef> index_rows;
  std::atomic<std::uint64_t> index_rows_epoch{0};
  SkipMap<std::uint64_t, TransactionRef> txs;
  SkipMap<std::uint64_t, TransactionState> finalized_tx_states;
  SkipMap<MVTableId, std::shared_ptr<RowidAllocator>> table_id_to_last_rowid;
  SkipMap<MVTableId, RootEntry> table_id_to_rootpage;
  std::mutex sequence_mu;
  std::unordered_map<std::string, std::int64_t> sequence_watermarks;
  std::unordered_map<std::string, std::unordered_map<std::uint64_t, std::int64_t>>
      sequence_allocations;
  std::atomic<std::uint64_t> tx_ids{1};
  std::atomic<std::uint64_t> version_id_counter{1};
  std::atomic<std::int64_t> next_table_id{-2};
  MvccClock clock;
  std::atomic<std::uint64_t> exclusive_tx{0};
  TryRwLock pager_commit_lock;
  TryRwLock blocking_checkpoint_lock;
  std::shared_mutex global_header_mu;
  std::vector<std::uint8_t> global_header = std::vector<std::uint8_t>(100, 0);
  std::atomic<std::uint64_t> schema_generation{0};
  std::atomic<std::uint64_t> last_committed_schema_change_ts{0};
  std::atomic<std::uint64_t> last_committed_tx_ts{0};
  std::atomic<std::uint64_t> last_global_header_ts{0};
  std::atomic<std::uint64_t> live_version_count_approx{0};
  std::atomic<std::uint64_t> live_versions_at_last_gc{0};
  // Versions to accumulate before a commit runs an incremental collection;
  // negative never.
  std::atomic<std::int64_t> gc_version_threshold{16384};
  std::mutex gc_cursor_mu;
  std::optional<RowID> gc_table_cursor;
  std::optional<std::pair<MVTableId, IndexKeyRef>> gc_index_cursor;
  std::atomic<bool> gc_in_progress{false};
  std::atomic<std::uint64_t> gc_last_lwm{UINT64_MAX};
  // The highest commit timestamp the database file holds.
  std::atomic<std::uint64_t> durable_txid_max{0};
  std::shared_mutex backfill_floor_mu;
  WalPos backfill_floor = WalPos::all_ones();
  bool experimental_mvcc_passive_checkpoint = false;
  // The durable log; none keeps commits in memory only.
  DurableStorageRef storage;
  // Builds the checkpoint a commit runs when the log asks for one; unset,
  // commits run none.
  std::function<std::unique_ptr<AutoCheckpoint>(std::uint8_t sync_mode, bool passive)>
      make_auto_checkpoint;

 private:
  TransactionRef need_active(std::uint64_t tx_id, VResult<void>& err) const;
  std::uint64_t effective_begin(const RowVersion& v) const;
  VResult<ChainRef> chain_of(const RowID& id, bool is_index, MVTableId index_id, bool create);
  bool take_checkpoint_read_lock();
  WalPos wal_bound();
  bool table_gate_passes(MVTableId table_id, WalPos bound) const;
  std::uint64_t gc_incremental_chain(VersionChain& chain, std::uint64_t lwm, std::uint64_t cp,
                                     WalPos bound, bool passive);
  std::uint64_t gc_tables(std::uint64_t lwm, std::uint64_t cp, WalPos bound, bool passive);
  std::uint64_t gc_indexes(std::uint64_t lwm, std::uint64_t cp, WalPos bound, bool passive);
};

// The commit of one transaction: conflicts and dependencies decide whether
// it may commit; it becomes Preparing, its changes go to the durable log as
// one frame (synced under SYNC_FULL), then it becomes Committed, its version
// stamps are rewritten to the commit timestamp, and it leaves the store.
// Each step answers done, pending I/O (a yield when the completion has
// already finished: step again later) or an error, after which the caller
// drops the machine, which rolls the transaction back (or finishes a commit
// that already counts as committed).
class CommitStateMachine {
 public:
  enum class State : std::uint8_t {
    Initial,
    Commit,
    WaitForDependencies,
    BuildLogRecord,
    BeginCommitLogicalLog,
    UpgradeLogicalLogHeader,
    WriteLogicalLog,
    FinishLogicalLogWrite,
    SyncLogicalLog,
    EndCommitLogicalLog,
    Checkpoint,
    CommitEnd,
    RewriteLiveVersions,
    FinalizeCommit,
    Done,
  };
  CommitStateMachine(MvStore& store, std::uint64_t tx_id, std::uint8_t sync_mode = SYNC_FULL,
                     bool schema_did_change = false)
      : store_(store),
        tx_id_(tx_id),
        sync_mode_(sync_mode),
        did_commit_schema_change_(schema_did_change) {}
  CommitStateMachine(const CommitStateMachine&) = delete;
  CommitStateMachine& operator=(const CommitStateMachine&) = delete;
  ~CommitStateMachine();

  enum class Transition : std::uint8_t { Continue, Yield, Io, Done };
  // Runs states until done, pending I/O or a yield.
  VResult<io::IOResult<void>> step();
  // One state's work; Io leaves its completion for step() to return.
  VResult<Transition> transition();
  State state() const { return state_; }
  bool is_finalized() const { return state_ == State::Done; }
  std::uint64_t end_ts() const { return end_ts_; }
  // Only in the Checkpoint state: tells the checkpoint to clean up.
  void cleanup_mvcc_checkpoint_state();

  // What the connection supplies when its commits carry portable changes.
  struct PortableChanges {
    std::vector<std::pair<std::string, std::string>> metadata;
    // The connection's schema name of a root page (or table id).
    std::function<std::optional<std::string>(std::int64_t root_page)> table_name;
    // The primary-key record of a deleted row of `table`; none when the
    // table is no B-tree table of the connection's schema.
    std::function<VResult<std::optional<std::vector<std::uint8_t>>>(const std::string& table,
                                                                    const Row& row)>
        primary_key;
  };
  // Before the first step.
  void enable_portable_changes(PortableChanges p) { portable_ = std::move(p); }

 private:
  VResult<bool> initial(Transaction& tx);
  VResult<void> check_conflicts(Transaction& tx);
  VResult<void> check_version_conflicts(const Transaction& tx, const VersionChain& chain) const;
  void finish_read_only(Transaction& tx);
  VResult<Transition> build_log_record(Transaction& tx);
  VResult<Transition> io_or_continue(std::optional<io::Completion> c);
  VResult<std::optional<std::vector<std::uint8_t>>> delete_extension(const RowVersion& original,
                                                                     const RowVersion& copy);
  VResult<void> populate_portable_changes(LogRecord& rec);
  std::optional<std::string> name_for_root(std::int64_t root);
  void end_commit_log(Transaction& tx);
  bool rewrite(Transaction& tx);
  void release_dependents(Transaction& tx);
  void finalize(Transaction& tx);
  void abandon();

  MvStore& store_;
  std::uint64_t tx_id_;
  std::uint8_t sync_mode_;
  bool did_commit_schema_change_;
  State state_ = State::Initial;
  std::uint64_t end_ts_ = 0;
  std::size_t cursor_ = 0;
  // Building the log record: the first pass takes the schema-table rows.
  bool schema_process_ = true;
  std::optional<std::vector<std::uint8_t>> pending_header_;
  std::optional<LogRecord> log_record_;
  std::optional<std::uint64_t> pending_log_advance_;
  std::optional<io::Completion> pending_io_;
  std::mutex checkpoint_mu_;
  std::unique_ptr<AutoCheckpoint> checkpoint_;
  std::optional<PortableChanges> portable_;
};

}  // namespace qorda_core::mvcc
