#include "engine/core/mvcc/checkpoint/checkpoint.h"

#include <algorithm>
#include <set>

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
  freeing_.reset();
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
  if (auto a = allocated_.find(id); a != allocated_.end()) {
    // A B-tree this checkpoint made: not in the store's map until publication.
    std::shared_ptr<const types::IndexInfo> info;
    if (to_allocate_[id]) {
      if (options_.new_index_info) info = options_.new_index_info(id);
      if (!info) {
        return ombry::err(VarloError::internal("no index description for multi-version index " +
                                               std::to_string(id)));
      }
    }
    t = CheckpointTarget{a->second, std::move(info)};
  } else if (id == -1) {
    t = CheckpointTarget{1, nullptr};
  } else if (options_.resolve) {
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
    if (picked.empty() || table_id == -1 || dropped_.contains(table_id)) continue;
    // A table whose B-tree this checkpoint makes is resolved once it exists.
    if (auto a = to_allocate_.find(table_id); a != to_allocate_.end() && !a->second) {
      for (auto& v : picked) write_set_.push_back(std::move(v));
      continue;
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
    if (picked.empty() || dropped_.contains(index_id)) return {};
    const auto a = to_allocate_.find(index_id);
    const auto target = a != to_allocate_.end() && a->second ? std::optional<CheckpointTarget>()
                                                             : TRY(target_of(index_id));
    if ((a == to_allocate_.end() || !a->second) && (!target || !target->index_info)) {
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

VResult<void> CheckpointStateMachine::collect_schema_rows() {
  using Bound = OwnedBound<RowID>;
  // Objects whose schema row a commit up to the snapshot deleted, and
  // those a row still names (a renamed table keeps its B-tree).
  std::map<MVTableId, std::optional<std::int64_t>> deleted;
  std::set<MVTableId> live;
  auto id_of = [&](std::int64_t root) {
    return root < 0 ? root
                    : store_->try_get_table_id_from_root_page_at(root, UINT64_MAX).value_or(-root);
  };
  auto range = store_->rows.range(Bound::included(RowID{-1, RowKey(INT64_MIN)}),
                                  Bound::included(RowID{-1, RowKey(INT64_MAX)}));
  while (auto e = range.next()) {
    std::vector<RowVersion> picked;
    {
      std::shared_lock lock(e->value()->mu);
      const auto& versions = e->value()->versions;
      picked = checkpointable_versions(*store_, versions, snapshot_ts_, start_durable_);
      for (const RowVersion& v : versions) {
        const auto b = committed(*store_, v.begin);
        if (!v.btree_resident && (!b || *b > snapshot_ts_)) continue;
        const auto ident = sqlite_schema_btree_identity(v);
        if (!ident) continue;
        const std::int64_t root = ident->second;
        const auto end_ts = committed(*store_, v.end);
        if (end_ts && *end_ts <= snapshot_ts_) {
          std::optional<std::int64_t> page =
              root > 0 ? std::optional<std::int64_t>(root) : store_->current_root_page(root);
          if (page && *page <= 0) page.reset();
          deleted[id_of(root)] = page;
        } else {
          live.insert(id_of(root));
        }
      }
    }
    for (auto& v : picked) {
      if (const auto ident = sqlite_schema_btree_identity(v)) {
        const auto [kind, root] = *ident;
        if (v.end.is_none() && root < 0 && !btree_root_known(root)) {
          to_allocate_[root] = kind == BtreeKind::Index;
        }
      }
      write_set_.push_back(std::move(v));
      wrote_schema_rows_ = true;
    }
  }
  for (const auto& [id, page] : deleted) {
    if (live.contains(id)) continue;
    dropped_[id] = page;
    if (page) pages_to_free_.push_back(*page);
    // A table made and dropped between two checkpoints needs no B-tree.
    to_allocate_.erase(id);
  }
  return {};
}

bool CheckpointStateMachine::btree_root_known(MVTableId id) const {
  const auto page = store_->current_root_page(id);
  return page && *page > 0;
}

VResult<void> CheckpointStateMachine::rewrite_schema_roots() {
  for (RowVersion& v : write_set_) {
    if (v.row.id.table_id != -1 || !v.end.is_none()) continue;
    const auto ident = sqlite_schema_btree_identity(v);
    if (!ident || ident->second > 0) continue;
    const MVTableId id = ident->second;
    std::optional<std::int64_t> page;
    if (auto a = allocated_.find(id); a != allocated_.end()) {
      page = a->second;
    } else if (btree_root_known(id)) {
      page = store_->current_root_page(id);
    }
    if (!page) continue;
    types::ImmutableRecord rec;
    TRY(rec.start_serialization(v.row.payload()));
    auto values = TRY(rec.get_values());
    std::vector<types::ValueRef> out(values.begin(), values.end());
    out[3] = types::ValueRef::integer(*page);
    auto rewritten = TRY(types::ImmutableRecord::from_values(out));
    v.row = Row::table_row(v.row.id, rewritten.get_payload(), v.row.column_count);
  }
  return {};
}

// The schema cookie (and the schema format) the store's header carries go
// to page 1 with the rows of the schema change.
VResult<IOResult<void>> CheckpointStateMachine::write_header_fields() {
  std::vector<std::uint8_t> h;
  {
    std::shared_lock lock(store_->global_header_mu);
    h = store_->global_header;
  }
  if (h.size() < 48) return IOResult<void>();
  auto read = [&](std::size_t off) {
    return (std::uint32_t{h[off]} << 24) | (std::uint32_t{h[off + 1]} << 16) |
           (std::uint32_t{h[off + 2]} << 8) | h[off + 3];
  };
  auto header = TRY_IO(storage::HeaderRefMut::from_pager(*pager_));
  auto& d = header.get();
  if (!new_cookie_) new_cookie_ = read(40) + 1;
  d.schema_cookie.set(*new_cookie_);
  if (read(44) != 0) d.schema_format.set(read(44));
  pager_->set_schema_cookie(*new_cookie_);
  return IOResult<void>();
}

void CheckpointStateMachine::publish_root_pages() {
  if (new_cookie_) {
    std::unique_lock lock(store_->global_header_mu);
    auto& h = store_->global_header;
    if (h.size() >= 44) {
      for (std::size_t i = 0; i < 4; ++i) {
        h[40 + i] = static_cast<std::uint8_t>(*new_cookie_ >> (8 * (3 - i)));
      }
    }
  }
  for (const auto& [id, page] : allocated_) {
    RootEntry e;
    e.root_page = static_cast<std::int64_t>(page);
    e.begin_ts = target_;
    store_->table_id_to_rootpage.insert(id, e);
  }
  for (const auto& [id, page] : dropped_) {
    auto cur = store_->table_id_to_rootpage.get(id);
    RootEntry e = cur ? cur->value() : RootEntry{};
    e.end_ts = target_;
    store_->table_id_to_rootpage.insert(id, e);
  }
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
        TRY(collect_schema_rows());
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
        state_ = State::AllocateBtrees;
        continue;
      case State::AllocateBtrees:
        // One new B-tree per object the schema rows made; the pager
        // resumes a creation that waited for I/O.
        for (const auto& [id, is_index] : to_allocate_) {
          if (allocated_.contains(id)) continue;
          const io::PageNumber page = TRY_IO(pager_->btree_create(
              is_index ? storage::CREATE_BTREE_INDEX : storage::CREATE_BTREE_TABLE));
          allocated_[id] = page;
        }
        TRY(rewrite_schema_roots());
        if (wrote_schema_rows_) TRY_IO(write_header_fields());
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
          state_ = State::FreeBtrees;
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
      case State::FreeBtrees:
        // The pages of dropped objects go to the freelist in the same
        // transaction that deletes their schema rows.
        cursors_.clear();
        while (!pages_to_free_.empty()) {
          if (!freeing_) {
            freeing_ = TRY(storage::btree::BTreeCursor::create(
                port_, static_cast<io::PageNumber>(pages_to_free_.back())));
          }
          TRY_IO(freeing_->btree_destroy());
          freeing_.reset();
          pages_to_free_.pop_back();
        }
        state_ = State::CommitPagerTx;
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
        publish_root_pages();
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
