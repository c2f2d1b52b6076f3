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
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/mvcc/database/types.h"
#include "engine/core/mvcc/skiplist/skiplist.h"

namespace qorda_core::mvcc {

using IndexRows = SkipMap<IndexMapKey, ChainRef>;
using IndexRowsRef = std::shared_ptr<IndexRows>;

// The rowid allocator of one table.
struct RowidAllocator {
  std::atomic<std::int64_t> max_rowid{0};
  std::atomic<bool> initialized{false};
};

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
  VResult<std::uint64_t> begin_tx(std::optional<std::uint64_t> expected_generation = {});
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
  // The commit of `tx_id`, to be stepped until done.
  std::unique_ptr<CommitStateMachine> commit_tx(std::uint64_t tx_id);

  TransactionRef get_tx(std::uint64_t tx_id) const;
  std::optional<TransactionState> lookup_tx_state(std::uint64_t tx_id) const;

  // ---- row versions ----
  bool is_visible_to(const RowVersion& v, const Transaction& tx) const;
  void register_commit_dependency(const Transaction& tx, std::uint64_t depends_on) const;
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
  bool experimental_mvcc_passive_checkpoint = false;

 private:
  TransactionRef need_active(std::uint64_t tx_id, VResult<void>& err) const;
  std::uint64_t effective_begin(const RowVersion& v) const;
  VResult<ChainRef> chain_of(const RowID& id, bool is_index, MVTableId index_id, bool create);
  bool take_checkpoint_read_lock();
};

// The commit of one transaction: conflicts and dependencies decide whether
// it may commit; it becomes Preparing, then Committed, its version stamps
// are rewritten to the commit timestamp, and it leaves the store. Each step
// answers done, a yield (pending without I/O: step again later) or an
// error, after which the transaction is to be rolled back. The logical-log
// append between Preparing and Committed is not wired in yet.
class CommitStateMachine {
 public:
  enum class State : std::uint8_t {
    Initial,
    Commit,
    WaitForDependencies,
    CommitEnd,
    RewriteLiveVersions,
    FinalizeCommit,
    Done,
  };
  CommitStateMachine(MvStore& store, std::uint64_t tx_id) : store_(store), tx_id_(tx_id) {}

  enum class Transition : std::uint8_t { Continue, Yield, Done };
  // Runs states until done or a yield.
  VResult<io::IOResult<void>> step();
  // One state's work.
  VResult<Transition> transition();
  State state() const { return state_; }
  bool is_finalized() const { return state_ == State::Done; }
  std::uint64_t end_ts() const { return end_ts_; }

 private:
  VResult<bool> initial(Transaction& tx);
  VResult<void> check_conflicts(Transaction& tx);
  VResult<void> check_version_conflicts(const Transaction& tx, const VersionChain& chain) const;
  void finish_read_only(Transaction& tx);
  bool rewrite(Transaction& tx);
  void finalize(Transaction& tx);

  MvStore& store_;
  std::uint64_t tx_id_;
  State state_ = State::Initial;
  std::uint64_t end_ts_ = 0;
  std::size_t cursor_ = 0;
};

}  // namespace qorda_core::mvcc
