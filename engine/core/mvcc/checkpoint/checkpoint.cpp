#include "engine/core/mvcc/checkpoint/checkpoint.h"

#include <algorithm>

#include "common/log.h"
#include "engine/core/storage/btree/btree_cursor.h"

namespace qorda_core::mvcc {

namespace {

using io::IOResult;
using storage::CheckpointResult;

constexpr std::string_view kTarget = "engine::mvcc::checkpoint";
constexpr std::size_t kSlice = 1024;

io::IOCompletions yield_now() {
  io::Completion c = io::Completion::new_yield();
  c.complete(0);
  return io::IOCompletions::Single(std::move(c));
}

// The commit timestamp a stamp stands for, when its writer has committed.
std::optional<std::uint64_t> committed(const MvStore& store, PackedTs p) {
  const auto v = p.unpack();
  if (!v) return std::nullopt;
  if (v->kind == TxTimestampOrID::Kind::Timestamp) return v->value;
  const auto s = store.lookup_tx_state(v->value);
  if (s && s->kind() == TransactionState::Kind::Committed) return s->ts();
  return std::nullopt;
}

}  // namespace

std::vector<RowVersion> checkpointable_versions(const MvStore& store,
                                                const std::vector<RowVersion>& versions,
                                                std::uint64_t s, std::uint64_t c) {
  std::vector<RowVersion> out;
  // Whether the row is in the B-tree as the versions so far leave it.
  bool present = false;
  for (const RowVersion& v : versions) {
    const auto b = committed(store, v.begin);
    const auto e = committed(store, v.end);
    if (b && *b > s) continue;  // made after the snapshot
    const bool deleted = e && *e <= s;
    const bool live = !deleted && b.has_value();
    if (!deleted && !live) continue;  // not committed (yet)
    const bool in_btree = present || v.btree_resident || (b && c != 0 && *b <= c);
    present = in_btree && (live || c == 0 || *e > c);
    const bool take = live ? (c == 0 || *b > c) : present;
    if (!take) continue;
    RowVersion copy = v;
    copy.materialized_at = WalPos{};
    copy.end = live ? PackedTs::none() : PackedTs::timestamp(*e);
    out.clear();
    out.push_back(std::move(copy));
  }
  return out;
}

CheckpointStateMachine::CheckpointStateMachine(std::shared_ptr<storage::Pager> pager,
                                               std::shared_ptr<storage::btree::PagerPort> port,
                                               storage::PagerConnection& conn,
                                               std::shared_ptr<MvStore> store,
                                               CheckpointOptions options)
    : pager_(std::move(pager)),
      port_(std::move(port)),
      conn_(conn),
      store_(std::move(store)),
      options_(std::move(options)) {}

CheckpointStateMachine::~CheckpointStateMachine() {
  // A machine dropped before its end leaves nothing held.
  if (state_ != State::Done) cleanup_after_error();
}

VResult<IOResult<CheckpointResult>> CheckpointStateMachine::step() {
  if (state_ == State::Done) {
    fatal(
        "internal error: entered unreachable code: StateMachine::transition: state machine is "
        "finalized");
  }
  auto r = step_inner();
  if (!r.ok()) {
    OMBRY_LOG(debug, kTarget, "Error in checkpoint state machine: " + r.error().to_string());
    cleanup_after_error();
  }
  return r;
}

void CheckpointStateMachine::cleanup_after_error() {
  write_machine_.reset();
  delete_machine_.reset();
  cursors_.clear();
  if (pager_tx_open_) {
    if (auto rb = pager_->rollback_tx(conn_); !rb.ok()) {
      OMBRY_LOG(error, kTarget,
                "cleanup_after_external_io_error failed: " + rb.error().to_string());
    }
    conn_.set_transaction_state(storage::TransactionState::none());
    pager_tx_open_ = false;
  }
  if (wal_checkpoint_running_) {
    pager_->cleanup_after_checkpoint_failure();
    wal_checkpoint_running_ = false;
  }
  if (result_) result_->release_guard();
  if (holds_checkpoint_lock_) {
    store_->blocking_checkpoint_lock.write_unlock();
    holds_checkpoint_lock_ = false;
  }
  state_ = State::Done;
}

VResult<std::optional<CheckpointTarget>> CheckpointStateMachine::target_of(MVTableId id) {
  if (auto it = targets_.find(id); it != targets_.end()) return it->second;
  std::optional<CheckpointTarget> t;
  if (options_.resolve) {
    t = options_.resolve(id);
  } else if (auto root = store_->current_root_page(id); root && *root > 0) {
    t = CheckpointTarget{*root, nullptr};
  }
  targets_.emplace(id, t);
  return t;
}

VResult<CheckpointStateMachine::Next> CheckpointStateMachine::collect_table_rows() {
  auto range = table_resume_ ? store_->rows.range(OwnedBound<RowID>::excluded(*table_resume_),
                                                  OwnedBound<RowID>::unbounded())
                             : store_->rows.range(OwnedBound<RowID>::unbounded(),
                                                  OwnedBound<RowID>::unbounded());
  for (std::size_t n = 0; n < kSlice; ++n) {
    auto e = range.next();
    if (!e) return Next::Continue;
    table_resume_ = e->key();
    const MVTableId table_id = e->key().table_id;
    std::vector<RowVersion> picked;
    {
      std::shared_lock lock(e->value()->mu);
      picked = checkpointable_versions(*store_, e->value()->versions, snapshot_ts_, start_durable_);
    }
    if (picked.empty()) continue;
    // Changes of the schema itself need the schema's publication, which
    // this checkpoint does not do: refuse before anything is written.
    if (table_id == -1) {
      return ombry::err(VarloError::internal(
          "a checkpoint cannot yet write schema changes made in multi-version mode"));
    }
    const auto target = TRY(target_of(table_id));
    if (!target || target->index_info) {
      return ombry::err(VarloError::internal("no table B-tree for multi-version table " +
                                             std::to_string(table_id)));
    }
    for (auto& v : picked) write_set_.push_back(std::move(v));
  }
  return Next::Yield;
}

IndexRowsRange CheckpointStateMachine::index_maps_from_resume() const {
  if (!index_resume_id_) {
    return store_->index_rows.range(OwnedBound<MVTableId>::unbounded(),
                                    OwnedBound<MVTableId>::unbounded());
  }
  // A finished index resumes after it; one cut short, at its next key.
  auto lower = index_map_done_ ? OwnedBound<MVTableId>::excluded(*index_resume_id_)
                               : OwnedBound<MVTableId>::included(*index_resume_id_);
  return store_->index_rows.range(lower, OwnedBound<MVTableId>::unbounded());
}

// Walks every index's rows a slice at a time from where the last slice
// stopped; `visit(index_id, map, entry)` sees each key once.
template <class Visit>
VResult<CheckpointStateMachine::Next> CheckpointStateMachine::walk_index_rows(Visit&& visit) {
  std::size_t n = 0;
  auto maps = index_maps_from_resume();
  for (;;) {
    auto m = maps.next();
    if (!m) return Next::Continue;
    const MVTableId index_id = m->key();
    if (!index_resume_id_ || *index_resume_id_ != index_id) {
      index_resume_id_ = index_id;
      index_resume_key_.reset();
    }
    index_map_done_ = false;
    auto keys =
        index_resume_key_
            ? m->value()->range(OwnedBound<IndexMapKey>::excluded(IndexMapKey{index_resume_key_}),
                                OwnedBound<IndexMapKey>::unbounded())
            : m->value()->range(OwnedBound<IndexMapKey>::unbounded(),
                                OwnedBound<IndexMapKey>::unbounded());
    for (;;) {
      if (n == kSlice) return Next::Yield;
      auto k = keys.next();
      if (!k) break;
      ++n;
      index_resume_key_ = k->key().key;
      TRY(visit(index_id, m->value(), k));
    }
    // The next index starts from its first key.
    index_map_done_ = true;
  }
}

VResult<CheckpointStateMachine::Next> CheckpointStateMachine::collect_index_rows() {
  return walk_index_rows([&](MVTableId index_id, const auto&, const auto& k) -> VResult<void> {
    std::vector<RowVersion> picked;
    {
      std::shared_lock lock(k->value()->mu);
      picked = checkpointable_versions(*store_, k->value()->versions, snapshot_ts_, start_durable_);
    }
    if (picked.empty()) return {};
    const auto target = TRY(target_of(index_id));
    if (!target || !target->index_info) {
      return ombry::err(VarloError::internal("no index B-tree for multi-version index " +
                                             std::to_string(index_id)));
    }
    for (auto& v : picked) {
      const bool del = !v.end.is_none();
      index_write_set_.push_back(IndexWrite{index_id, std::move(v), del});
    }
    return {};
  });
}

VResult<void> CheckpointStateMachine::stage_metadata_row() {
  if (!options_.mvcc_meta_table || target_ <= start_durable_) return {};
  const auto [meta_id, columns] = *options_.mvcc_meta_table;
  if (target_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ombry::err(VarloError::corrupt("MVCC checkpoint timestamp does not fit i64: " +
                                          std::to_string(target_)));
  }
  const auto target = TRY(target_of(meta_id));
  if (!target || target->index_info) {
    return ombry::err(
        VarloError::corrupt("Missing required internal metadata table __qorda_internal_mvcc_meta"));
  }
  auto rec = TRY(types::ImmutableRecord::from_values(
      {types::ValueRef::text("persistent_tx_ts_max"),
       types::ValueRef::integer(static_cast<std::int64_t>(target_))}));
  RowVersion v;
  v.begin = PackedTs::timestamp(target_);
  v.btree_resident = true;
  v.row = Row::table_row(RowID{meta_id, RowKey(std::int64_t{1})}, rec.get_payload(), columns);
  write_set_.push_back(std::move(v));
  return {};
}

VResult<storage::btree::CursorTrait*> CheckpointStateMachine::cursor_for(MVTableId id) {
  const auto target = TRY(target_of(id));
  if (!target) fatal("a collected row has no B-tree");
  auto it = cursors_.find(target->root_page);
  if (it != cursors_.end()) return it->second.get();
  std::unique_ptr<storage::btree::CursorTrait> c;
  if (target->index_info) {
    c = TRY(
        storage::btree::BTreeCursor::create_index(port_, target->root_page, target->index_info));
  } else {
    c = TRY(storage::btree::BTreeCursor::create(port_, target->root_page));
  }
  c->register_with_pager();
  auto* raw = c.get();
  cursors_.emplace(target->root_page, std::move(c));
  return raw;
}

bool CheckpointStateMachine::chain_settled(const VersionChain& chain) const {
  for (const RowVersion& v : chain.versions) {
    for (PackedTs p : {v.begin, v.end}) {
      if (p.is_none()) continue;
      const auto t = committed(*store_, p);
      if (!t || *t > snapshot_ts_) return false;
    }
  }
  return true;
}

CheckpointStateMachine::Next CheckpointStateMachine::gc_table_rows() {
  auto range = table_resume_ ? store_->rows.range(OwnedBound<RowID>::excluded(*table_resume_),
                                                  OwnedBound<RowID>::unbounded())
                             : store_->rows.range(OwnedBound<RowID>::unbounded(),
                                                  OwnedBound<RowID>::unbounded());
  for (std::size_t n = 0; n < kSlice; ++n) {
    auto e = range.next();
    if (!e) return Next::Continue;
    table_resume_ = e->key();
    bool drop = false;
    {
      std::unique_lock lock(e->value()->mu);
      drop = chain_settled(*e->value());
    }
    // No transaction is open: a settled chain is wholly in the B-tree.
    if (drop) store_->rows.remove(e->key());
  }
  return Next::Yield;
}

VResult<CheckpointStateMachine::Next> CheckpointStateMachine::gc_index_rows() {
  return walk_index_rows([&](MVTableId, const auto& map, const auto& k) -> VResult<void> {
    bool drop = false;
    {
      std::unique_lock lock(k->value()->mu);
      drop = chain_settled(*k->value());
    }
    if (drop) map->remove(k->key());
    return {};
  });
}

// Runs whichever row machine the last write state set up, then drops both.
VResult<IOResult<void>> CheckpointStateMachine::step_row_machine() {
  if (write_machine_) {
    TRY_IO(write_machine_->step());
  } else {
    TRY_IO(delete_machine_->step());
  }
  write_machine_.reset();
  delete_machine_.reset();
  return IOResult<void>();
}

VResult<IOResult<CheckpointResult>> CheckpointStateMachine::step_inner() {
  for (;;) {
    switch (state_) {
      case State::Start:
        state_ = State::AcquireLock;
        continue;
      case State::AcquireLock:
        // Every transaction holds this lock shared: taken, none is open.
        if (!store_->blocking_checkpoint_lock.try_write()) {
          state_ = State::Done;
          return ombry::err(VarloError::busy());
        }
        holds_checkpoint_lock_ = true;
        snapshot_ts_ = store_->checkpoint_snapshot_ts();
        start_durable_ = store_->durable_txid_max.load();
        target_ = start_durable_;
        state_ = State::CollectTableRows;
        continue;
      case State::CollectTableRows:
        if (TRY(collect_table_rows()) == Next::Yield) return yield_now();
        // The rows of each table in key order, tables in one order.
        std::stable_sort(write_set_.begin(), write_set_.end(),
                         [](const RowVersion& a, const RowVersion& b) {
                           if (a.row.id.table_id != b.row.id.table_id) {
                             return a.row.id.table_id > b.row.id.table_id;
                           }
                           return a.row.id.row_id < b.row.id.row_id;
                         });
        OMBRY_LOG(debug, kTarget,
                  "Collected " + std::to_string(write_set_.size()) + " committed versions");
        state_ = State::CollectIndexRows;
        continue;
      case State::CollectIndexRows:
        if (TRY(collect_index_rows()) == Next::Yield) return yield_now();
        // A B-tree that orders by some of a record's columns (a WITHOUT
        // ROWID table's key) holds one entry where the store holds two
        // chains, the old record deleted and the new one live: the delete
        // must go first, or it would take out the new entry.
        std::stable_partition(index_write_set_.begin(), index_write_set_.end(),
                              [](const IndexWrite& w) { return w.is_delete; });
        OMBRY_LOG(debug, kTarget,
                  "Collected " + std::to_string(index_write_set_.size()) + " index row changes");
        target_ = std::max(start_durable_, snapshot_ts_);
        TRY(stage_metadata_row());
        state_ = (write_set_.empty() && index_write_set_.empty()) ? State::CheckpointWal
                                                                  : State::BeginPagerTx;
        continue;
      case State::BeginPagerTx:
        TRY(pager_->begin_read_tx());
        pager_tx_open_ = true;
        conn_.set_transaction_state(storage::TransactionState::read());
        TRY(pager_->begin_write_tx(0));
        conn_.set_transaction_state(storage::TransactionState::write(false));
        index_ = 0;
        state_ = State::WriteRow;
        continue;
      case State::WriteRow: {
        if (index_ == write_set_.size()) {
          index_ = 0;
          state_ = State::WriteIndexRow;
          continue;
        }
        const RowVersion& v = write_set_[index_];
        auto* c = TRY(cursor_for(v.row.id.table_id));
        if (v.end.is_none()) {
          write_machine_.emplace(v.row, *c);
        } else {
          delete_machine_.emplace(v.row.id.row_id, *c);
        }
        state_ = State::StepWriteRow;
        continue;
      }
      case State::StepWriteRow:
        TRY_IO(step_row_machine());
        ++index_;
        state_ = State::WriteRow;
        continue;
      case State::WriteIndexRow: {
        if (index_ == index_write_set_.size()) {
          state_ = State::CommitPagerTx;
          continue;
        }
        const IndexWrite& w = index_write_set_[index_];
        auto* c = TRY(cursor_for(w.index_id));
        if (!w.is_delete) {
          write_machine_.emplace(w.version.row, *c);
        } else {
          delete_machine_.emplace(w.version.row.id.row_id, *c);
        }
        state_ = State::StepWriteIndexRow;
        continue;
      }
      case State::StepWriteIndexRow:
        TRY_IO(step_row_machine());
        ++index_;
        state_ = State::WriteIndexRow;
        continue;
      case State::CommitPagerTx:
        cursors_.clear();
        TRY_IO(pager_->commit_tx(conn_, true));
        pager_->end_write_tx();
        pager_->end_read_tx();
        conn_.set_transaction_state(storage::TransactionState::none());
        pager_tx_open_ = false;
        state_ = State::CheckpointWal;
        continue;
      case State::CheckpointWal: {
        // Every frame into the database file; the log itself stays until
        // the logical log is empty.
        wal_checkpoint_running_ = true;
        CheckpointResult r =
            TRY_IO(pager_->checkpoint(storage::CheckpointMode::full(), options_.sync_mode, true));
        wal_checkpoint_running_ = false;
        db_sync_sent_ = r.db_sync_sent;
        r.release_guard();
        result_ = std::move(r);
        state_ = State::SyncDatabaseFile;
        continue;
      }
      case State::SyncDatabaseFile:
        if (options_.sync_mode == storage::SyncMode::Off || db_sync_sent_ ||
            result_->wal_checkpoint_backfilled == 0) {
          state_ = State::TruncateLog;
          continue;
        }
        {
          io::Completion c = TRY(pager_->sync_database_file());
          db_sync_sent_ = true;
          result_->db_sync_sent = true;
          return IOResult<CheckpointResult>(io::IOCompletions::Single(std::move(c)));
        }
      case State::TruncateLog: {
        state_ = State::SyncLog;
        if (!options_.log && !options_.storage) continue;
        io::Completion c = options_.storage ? TRY(options_.storage->truncate(UINT64_MAX))
                                            : TRY(options_.log->truncate(UINT64_MAX));
        if (c.succeeded()) continue;
        return IOResult<CheckpointResult>(io::IOCompletions::Single(std::move(c)));
      }
      case State::SyncLog: {
        state_ = State::PublishCheckpoint;
        if ((!options_.log && !options_.storage) || options_.sync_mode == storage::SyncMode::Off) {
          continue;
        }
        io::Completion c =
            options_.storage ? TRY(options_.storage->sync(0)) : TRY(options_.log->sync(0));
        if (c.succeeded()) continue;
        return IOResult<CheckpointResult>(io::IOCompletions::Single(std::move(c)));
      }
      case State::PublishCheckpoint:
        if (!wal_truncated_) {
          wal_checkpoint_running_ = true;
          CheckpointResult r = TRY_IO(
              pager_->checkpoint(storage::CheckpointMode::truncate(), options_.sync_mode, true));
          wal_checkpoint_running_ = false;
          r.release_guard();
          result_->wal_truncate_sent = r.wal_truncate_sent;
          result_->wal_sync_sent = r.wal_sync_sent;
          wal_truncated_ = true;
        }
        store_->durable_txid_max.store(target_);
        table_resume_.reset();
        state_ = State::GcTableRows;
        continue;
      case State::GcTableRows:
        if (gc_table_rows() == Next::Yield) return yield_now();
        index_resume_id_.reset();
        index_resume_key_.reset();
        index_map_done_ = false;
        state_ = State::GcIndexRows;
        continue;
      case State::GcIndexRows:
        if (TRY(gc_index_rows()) == Next::Yield) return yield_now();
        state_ = State::Finalize;
        continue;
      case State::Finalize: {
        if (holds_checkpoint_lock_) {
          store_->blocking_checkpoint_lock.write_unlock();
          holds_checkpoint_lock_ = false;
        }
        state_ = State::Done;
        if (!result_) return ombry::err(VarloError::internal("checkpoint_result not set"));
        CheckpointResult r = std::move(*result_);
        result_.reset();
        return IOResult<CheckpointResult>(std::move(r));
      }
      case State::Done:
        fatal("a finished checkpoint stepped again");
    }
  }
}

}  // namespace qorda_core::mvcc
