// The checkpoint of a multi-version store: the committed versions move into
// the database's table and index B-trees in one pager transaction, the
// write-ahead log is copied into the database file and the file synced,
// the logical log is emptied and synced, the write-ahead log truncated,
// and only then does the store forget the versions it no longer needs.
// A crash at any point leaves either the old B-trees with the full logical
// log, or the new B-trees (possibly still in the write-ahead log) with a
// logical log that replays onto them without change.
//
// This checkpoint is the blocking kind: it holds the store's checkpoint
// lock exclusively, so it runs only while no transaction is open and none
// can begin. One call of step() runs states until it waits for I/O, yields
// after a slice of 1024 rows, finishes or fails; on failure it has already
// rolled back its pager transaction and released its locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/mvcc/checkpoint/row_machines.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/log/durable_storage.h"
#include "engine/core/mvcc/log/logical_log.h"
#include "engine/core/storage/btree/pager_port.h"
#include "engine/core/storage/pager.h"

namespace qorda_core::mvcc {

// The B-tree one table or index id is written to.
using IndexRowsRange = SkipMap<MVTableId, IndexRowsRef>::RangeT<MVTableId>;

struct CheckpointTarget {
  io::PageNumber root_page = 0;
  std::shared_ptr<const types::IndexInfo> index_info;  // set for an index
};

struct CheckpointOptions {
  // The B-tree of a table or index id; none fails the checkpoint before it
  // writes anything. Unset: the table B-tree the store's root-page map
  // binds the id to.
  std::function<std::optional<CheckpointTarget>(MVTableId)> resolve;
  // The index description of an index id that no B-tree holds yet (one
  // created in multi-version mode); null when the id is no index. Unset:
  // such ids are tables.
  std::function<std::shared_ptr<const types::IndexInfo>(MVTableId)> new_index_info;
  // The metadata table (its id and column count), whose row 1 records the
  // commit timestamp up to which the B-trees hold every commit.
  std::optional<std::pair<MVTableId, std::size_t>> mvcc_meta_table;
  storage::SyncMode sync_mode = storage::SyncMode::Full;
  // Emptied once the database file holds the checkpoint.
  std::shared_ptr<LogicalLog> log;
  // The store's durable log, emptied in place of `log` when set, so the
  // offset its commits append at follows the truncation.
  DurableStorageRef storage;
};

// The versions of one chain a checkpoint writes, given the snapshot `s` and
// the durable timestamp `c` of the last checkpoint: at most one per row,
// the newest; one with an end stands for a delete of the row from its
// B-tree. `versions` are read under the chain's lock, oldest first.
std::vector<RowVersion> checkpointable_versions(const MvStore& store,
                                                const std::vector<RowVersion>& versions,
                                                std::uint64_t s, std::uint64_t c);

class CheckpointStateMachine {
 public:
  enum class State : std::uint8_t {
    Start,
    AcquireLock,
    CollectTableRows,
    CollectIndexRows,
    BeginPagerTx,
    AllocateBtrees,
    WriteRow,
    StepWriteRow,
    WriteIndexRow,
    StepWriteIndexRow,
    FreeBtrees,
    CommitPagerTx,
    CheckpointWal,
    SyncDatabaseFile,
    TruncateLog,
    SyncLog,
    PublishCheckpoint,
    GcTableRows,
    GcIndexRows,
    Finalize,
    Done,
  };

  CheckpointStateMachine(std::shared_ptr<storage::Pager> pager,
                         std::shared_ptr<storage::btree::PagerPort> port,
                         storage::PagerConnection& conn, std::shared_ptr<MvStore> store,
                         CheckpointOptions options);
  ~CheckpointStateMachine();
  CheckpointStateMachine(const CheckpointStateMachine&) = delete;
  CheckpointStateMachine& operator=(const CheckpointStateMachine&) = delete;

  // Done with the write-ahead log's checkpoint result; IO with a completion
  // to wait for (a yield is one that has already finished).
  VResult<io::IOResult<storage::CheckpointResult>> step();
  State state() const { return state_; }
  std::uint64_t snapshot_ts() const { return snapshot_ts_; }
  std::uint64_t target_durable_txid_max() const { return target_; }
  std::size_t rows_written() const { return write_set_.size(); }
  std::size_t index_rows_written() const { return index_write_set_.size(); }
  // Did the checkpoint write schema-table rows (a schema made or changed
  // in multi-version mode)?
  bool wrote_schema_rows() const { return wrote_schema_rows_; }

 private:
  struct IndexWrite {
    MVTableId index_id;
    RowVersion version;
    bool is_delete;
  };
  enum class Next : std::uint8_t { Continue, Yield };

  VResult<io::IOResult<storage::CheckpointResult>> step_inner();
  VResult<io::IOResult<void>> step_row_machine();
  VResult<std::optional<CheckpointTarget>> target_of(MVTableId id);
  // The schema-table rows to write, taken before every other table's: the
  // B-trees they create and drop decide where the other rows go.
  VResult<void> collect_schema_rows();
  // The schema-table rows written with the root pages of the B-trees this
  // checkpoint made, in place of their table ids.
  VResult<void> rewrite_schema_roots();
  VResult<io::IOResult<void>> write_header_fields();
  bool btree_root_known(MVTableId id) const;
  void publish_root_pages();
  VResult<Next> collect_table_rows();
  VResult<Next> collect_index_rows();
  template <class Visit>
  VResult<Next> walk_index_rows(Visit&& visit);
  IndexRowsRange index_maps_from_resume() const;
  VResult<void> stage_metadata_row();
  VResult<storage::btree::CursorTrait*> cursor_for(MVTableId id);
  Next gc_table_rows();
  VResult<Next> gc_index_rows();
  // Versions no reader needs once the B-tree holds everything to `s`.
  bool chain_settled(const VersionChain& chain) const;
  void cleanup_after_error();

  std::shared_ptr<storage::Pager> pager_;
  std::shared_ptr<storage::btree::PagerPort> port_;
  storage::PagerConnection& conn_;
  std::shared_ptr<MvStore> store_;
  CheckpointOptions options_;

  State state_ = State::Start;
  std::uint64_t snapshot_ts_ = UINT64_MAX;
  std::uint64_t start_durable_ = 0;
  std::uint64_t target_ = 0;
  std::vector<RowVersion> write_set_;
  std::vector<IndexWrite> index_write_set_;
  std::map<MVTableId, std::optional<CheckpointTarget>> targets_;
  // Table ids the schema rows give a B-tree to make (true: an index), and
  // the pages made for them.
  std::map<MVTableId, bool> to_allocate_;
  std::map<MVTableId, io::PageNumber> allocated_;
  // The B-trees dropped with their schema rows (ids and pages to free);
  // their rows are not written.
  std::map<MVTableId, std::optional<std::int64_t>> dropped_;
  std::vector<std::int64_t> pages_to_free_;
  std::unique_ptr<storage::btree::CursorTrait> freeing_;
  bool wrote_schema_rows_ = false;
  // The schema cookie page 1 gets with the schema rows: one past the
  // store's, so a connection still holding the schema that named new
  // objects by table id reads it again.
  std::optional<std::uint32_t> new_cookie_;
  std::map<io::PageNumber, std::unique_ptr<storage::btree::CursorTrait>> cursors_;
  std::optional<WriteRowStateMachine> write_machine_;
  std::optional<DeleteRowStateMachine> delete_machine_;
  std::size_t index_ = 0;
  std::optional<RowID> table_resume_;
  std::optional<MVTableId> index_resume_id_;
  IndexKeyRef index_resume_key_;
  bool index_map_done_ = false;
  std::optional<storage::CheckpointResult> result_;
  bool holds_checkpoint_lock_ = false;
  bool pager_tx_open_ = false;
  bool wal_checkpoint_running_ = false;
  bool db_sync_sent_ = false;
  bool wal_truncated_ = false;
};

}  // namespace qorda_core::mvcc
