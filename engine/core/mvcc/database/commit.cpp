#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "common/ascii.h"
#include "common/log.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/database/store_util.h"
#include "engine/core/mvcc/log/portable_logical.h"

namespace qorda_core::mvcc {

using detail::finished_yield;
using detail::kSlice;
using detail::kTarget;
using detail::no_such_tx;
using detail::raise_to;
using detail::schema_cookie;

namespace {

bool done_or_none(const std::optional<io::Completion>& c) {
  return !c || c->is_null() || c->succeeded();
}

// Rewrites the stamps naming `tx_id` to the commit timestamp.
void stamp_committed(VersionChain& chain, std::uint64_t tx_id, std::uint64_t end_ts) {
  std::unique_lock cl(chain.mu);
  for (RowVersion& v : chain.versions) {
    if (v.begin.is_tx(tx_id)) {
      v.begin = PackedTs::timestamp(end_ts);
      v.materialized_at = WalPos{};
    }
    if (v.end.is_tx(tx_id)) {
      v.end = PackedTs::timestamp(end_ts);
      v.materialized_at = WalPos{};
    }
  }
}

}  // namespace

VResult<io::IOResult<void>> CommitStateMachine::step() {
  for (;;) {
    switch (TRY(transition())) {
      case Transition::Continue:
        continue;
      case Transition::Yield:
        return io::IOResult<void>::IO(finished_yield());
      case Transition::Io: {
        io::Completion c = std::move(*pending_io_);
        pending_io_.reset();
        return io::IOResult<void>::IO(std::move(c));
      }
      case Transition::Done:
        return io::IOResult<void>();
    }
  }
}

VResult<CommitStateMachine::Transition> CommitStateMachine::io_or_continue(
    std::optional<io::Completion> c) {
  if (done_or_none(c)) {
    if (c && c->failed()) return ombry::err(VarloError::completion(*c->get_error()));
    return Transition::Continue;
  }
  pending_io_ = std::move(*c);
  return Transition::Io;
}

VResult<CommitStateMachine::Transition> CommitStateMachine::transition() {
  if (state_ == State::Done) {
    fatal(
        "internal error: entered unreachable code: StateMachine::transition: state machine "
        "is finalized");
  }
  if (state_ == State::Checkpoint) {
    std::lock_guard lock(checkpoint_mu_);
    auto r = checkpoint_->step();
    if (!r.ok()) {
      OMBRY_LOG(info, kTarget, "MVCC auto-checkpoint failed: " + r.error().to_string());
      state_ = State::Done;
      return Transition::Done;
    }
    if (r.value().is_io()) {
      auto& cs = r.value().io();
      pending_io_ = cs.single;
      return Transition::Io;
    }
    state_ = State::Done;
    return Transition::Done;
  }
  TransactionRef tx = store_.get_tx(tx_id_);
  if (!tx) {
    if (state_ <= State::WaitForDependencies) return ombry::err(VarloError::tx_terminated());
    if (state_ == State::BuildLogRecord) {
      return ombry::err(VarloError::no_such_transaction_id(
          "tx id " + std::to_string(tx_id_) + " not found in step_build_logical_record"));
    }
    return ombry::err(no_such_tx(tx_id_));
  }
  switch (state_) {
    case State::Initial:
      TRY(initial(*tx));
      return state_ == State::Done ? Transition::Done : Transition::Continue;
    case State::Commit:
      TRY(check_conflicts(*tx));
      state_ = State::WaitForDependencies;
      return Transition::Continue;
    case State::WaitForDependencies: {
      if (tx->dependency_aborted.load()) {
        return ombry::err(VarloError::commit_dependency_aborted());
      }
      if (tx->pending_dependencies.load() > 0) return Transition::Yield;
      bool empty = false;
      {
        std::lock_guard lock(tx->write_set_mu);
        empty = tx->write_set.entries.empty();
      }
      if (empty && !tx->header_dirty.load()) {
        finish_read_only(*tx);
        return Transition::Done;
      }
      if (!store_.storage) {
        // A store without a log commits in memory.
        state_ = State::CommitEnd;
        return Transition::Continue;
      }
      if (tx->header_dirty.load()) {
        std::shared_lock hl(tx->header_mu);
        pending_header_ = tx->header;
      }
      log_record_.emplace();
      log_record_->tx_timestamp = end_ts_;
      cursor_ = 0;
      schema_process_ = true;
      state_ = State::BuildLogRecord;
      return Transition::Continue;
    }
    case State::BuildLogRecord:
      return build_log_record(*tx);
    case State::BeginCommitLogicalLog:
      if (store_.exclusive_tx.load() != tx_id_) {
        if (!store_.pager_commit_lock.try_write()) return Transition::Yield;
        tx->holds_commit_lock.store(true);
      }
      state_ = State::UpgradeLogicalLogHeader;
      return Transition::Continue;
    case State::UpgradeLogicalLogHeader: {
      auto r = TRY(store_.storage->upgrade_header_for_log_tx(*log_record_));
      if (r.is_io()) {
        pending_io_ = r.io().single;
        return Transition::Io;
      }
      state_ = State::WriteLogicalLog;
      return Transition::Continue;
    }
    case State::WriteLogicalLog: {
      state_ = State::FinishLogicalLogWrite;
      LogRecord rec = std::move(*log_record_);
      log_record_.reset();
      auto [c, n] = TRY(store_.storage->log_tx(std::move(rec)));
      pending_log_advance_ = n;
      return io_or_continue(std::move(c));
    }
    case State::FinishLogicalLogWrite: {
      auto c = TRY(store_.storage->on_log_write_complete());
      state_ = State::SyncLogicalLog;
      return io_or_continue(std::move(c));
    }
    case State::SyncLogicalLog: {
      if (sync_mode_ != SYNC_FULL) {
        OMBRY_LOG(debug, kTarget, "Skipping fsync of logical log (synchronous!=full)");
        state_ = State::EndCommitLogicalLog;
        return Transition::Continue;
      }
      io::Completion c = TRY(store_.storage->sync(0));
      state_ = State::EndCommitLogicalLog;
      return io_or_continue(std::optional<io::Completion>(std::move(c)));
    }
    case State::EndCommitLogicalLog:
      end_commit_log(*tx);
      state_ = State::CommitEnd;
      return Transition::Continue;
    case State::CommitEnd:
      if (auto n = pending_log_advance_) {
        pending_log_advance_.reset();
        store_.storage->advance_logical_log_offset_after_success(*n);
      }
      if (end_ts_ > TIMESTAMP_MASK) fatal("commit timestamp exceeds 62 bits");
      tx->state.store(TransactionState::committed(end_ts_));
      state_ = State::RewriteLiveVersions;
      cursor_ = 0;
      return Transition::Continue;
    case State::RewriteLiveVersions:
      if (!rewrite(*tx)) return Transition::Yield;
      state_ = State::FinalizeCommit;
      return Transition::Continue;
    case State::FinalizeCommit:
      finalize(*tx);
      if (store_.storage && store_.storage->should_checkpoint() && store_.make_auto_checkpoint) {
        checkpoint_ =
            store_.make_auto_checkpoint(sync_mode_, store_.experimental_mvcc_passive_checkpoint);
        if (checkpoint_) {
          state_ = State::Checkpoint;
          return Transition::Continue;
        }
      }
      if (store_.gc_version_threshold.load() >= 0) {
        const std::uint64_t live = store_.live_version_count_approx.load();
        const std::uint64_t last = store_.live_versions_at_last_gc.load();
        const std::uint64_t grown = live > last ? live - last : 0;
        if (grown >= static_cast<std::uint64_t>(store_.gc_version_threshold.load())) {
          store_.gc_incremental();
        }
      }
      state_ = State::Done;
      return Transition::Done;
    case State::Checkpoint:
    case State::Done:
      break;
  }
  return Transition::Done;
}

VResult<bool> CommitStateMachine::initial(Transaction& tx) {
  const TransactionState s = tx.state.load();
  if (s.kind() == TransactionState::Kind::Terminated) {
    return ombry::err(VarloError::tx_terminated());
  }
  if (s.kind() != TransactionState::Kind::Active)
    fatal("commit of a transaction that is not active");
  bool read_only = false;
  {
    std::lock_guard lock(tx.write_set_mu);
    read_only = tx.write_set.entries.empty() && !tx.header_dirty.load();
  }
  bool exclusive_conflict = false;
  bool schema_conflict = false;
  {
    std::lock_guard lock(store_.clock.mutex());
    end_ts_ = store_.clock.get_timestamp_locked();
    if (end_ts_ <= tx.begin_ts) fatal("end_ts must be strictly greater than begin_ts");
    const std::uint64_t ex = store_.exclusive_tx.load();
    exclusive_conflict = ex != 0 && ex != tx_id_;
    if (tx.header_dirty.load()) {
      if (ex != tx_id_) fatal("header_dirty=true implies that tx is exclusive");
    } else {
      std::shared_lock hl(store_.global_header_mu);
      std::shared_lock tl(tx.header_mu);
      schema_conflict = schema_cookie(tx.header) != schema_cookie(store_.global_header);
    }
    if (tx.begin_ts < store_.last_committed_schema_change_ts.load()) schema_conflict = true;
    if (!((exclusive_conflict || schema_conflict) && !read_only)) {
      tx.state.store(TransactionState::preparing(end_ts_));
    }
  }
  if (!read_only && exclusive_conflict) return ombry::err(VarloError::write_write_conflict());
  if (!read_only && schema_conflict) return ombry::err(VarloError::schema_conflict());
  if (!read_only) {
    state_ = State::Commit;
    return false;
  }
  {
    std::lock_guard lock(tx.commit_dep_mu);
    if (!tx.commit_dep_set.empty()) fatal("read-only commit with dependents");
  }
  if (tx.dependency_aborted.load()) return ombry::err(VarloError::commit_dependency_aborted());
  if (tx.pending_dependencies.load() > 0) {
    state_ = State::WaitForDependencies;
    return true;
  }
  finish_read_only(tx);
  return true;
}

void CommitStateMachine::finish_read_only(Transaction& tx) {
  tx.state.store(TransactionState::committed(end_ts_));
  if (store_.exclusive_tx.load() == tx_id_) store_.release_exclusive_tx(tx_id_);
  store_.unlock_commit_lock_if_held(tx);
  store_.remove_tx(tx_id_);
  state_ = State::Done;
}

VResult<void> CommitStateMachine::check_conflicts(Transaction& tx) {
  std::vector<std::pair<RowID, ChainRef>> entries;
  {
    std::lock_guard lock(tx.write_set_mu);
    entries = tx.write_set.entries;
  }
  for (const auto& [id, chain] : entries) {
    if (id.row_id.is_int()) {
      auto e = store_.rows.get(id);
      if (!e) continue;
      std::shared_lock lock(e->value()->mu);
      TRY(check_version_conflicts(tx, *e->value()));
      continue;
    }
    const IndexKeyRef& key = id.row_id.as_record();
    if (!key->metadata->is_unique) continue;
    const std::size_t n = key->metadata->num_cols > 0 ? key->metadata->num_cols - 1 : 0;
    if (TRY(key->contains_null(n))) continue;
    auto prefix_info = std::make_shared<types::IndexInfo>(*key->metadata);
    prefix_info->num_cols = n;
    auto prefix = std::make_shared<const SortableIndexKey>(SortableIndexKey{key->key, prefix_info});
    auto m = store_.index_rows.get(id.table_id);
    if (!m) fatal("unique index without its row map");
    auto range = m->value()->range(OwnedBound<IndexMapKey>::included(IndexMapKey{prefix}),
                                   OwnedBound<IndexMapKey>::unbounded());
    while (auto e = range.next()) {
      if (!TRY(prefix->matches_prefix(e->key().key->key, n))) break;
      std::shared_lock lock(e->value()->mu);
      TRY(check_version_conflicts(tx, *e->value()));
    }
  }
  return {};
}

VResult<void> CommitStateMachine::check_version_conflicts(const Transaction& tx,
                                                          const VersionChain& chain) const {
  using K = TransactionState::Kind;
  const std::uint64_t B = tx.begin_ts;
  auto conflict = [] { return ombry::err(VarloError::write_write_conflict()); };
  // Rule for a live version written by someone: may it stand beside ours?
  auto live_begin = [&](const TxTimestampOrID& b) -> bool {
    if (b.kind == TxTimestampOrID::Kind::Timestamp) return true;
    if (b.value == tx_id_) return false;
    const auto s = store_.lookup_tx_state(b.value);
    if (!s) {
      OMBRY_LOG(debug, kTarget, "check_version_conflicts: writer state missing; conflict");
      return true;
    }
    switch (s->kind()) {
      case K::Active:
      case K::Aborted:
      case K::Terminated:
        return false;
      case K::Preparing:
        return s->ts() < end_ts_;
      case K::Committed:
        return true;
    }
    return true;
  };
  for (std::size_t i = chain.versions.size(); i-- > 0;) {
    const RowVersion& v = chain.versions[i];
    const auto b = v.begin.unpack();
    const auto e = v.end.unpack();
    if (e && e->kind == TxTimestampOrID::Kind::Timestamp) {
      if (e->value == B) {
        fatal(
            "committed end_ts and begin_ts cannot be equal: txn timestamps are strictly "
            "monotonic");
      }
      if (e->value > B) return conflict();
    }
    if (b) {
      if (e) {
        if (e->kind == TxTimestampOrID::Kind::Timestamp || e->value == tx_id_) continue;
        const auto s = store_.lookup_tx_state(e->value);
        if (s && s->kind() == K::Committed) {
          if (s->ts() == B) fatal("committed end_ts and begin_ts cannot be equal");
          if (s->ts() > B) return conflict();
          continue;
        }
      }
      if (live_begin(*b)) return conflict();
      continue;
    }
    if (!e || e->kind == TxTimestampOrID::Kind::Timestamp || e->value == tx_id_) continue;
    TransactionRef d = store_.get_tx(e->value);
    if (!d) fatal("check_version_conflicts: tombstone end TxID not found in txn map");
    const TransactionState s = d->state.load();
    if (s.kind() == K::Committed) return conflict();
    if (s.kind() == K::Preparing && s.ts() < end_ts_) return conflict();
  }
  return {};
}

VResult<CommitStateMachine::Transition> CommitStateMachine::build_log_record(Transaction& tx) {
  std::lock_guard ws(tx.write_set_mu);
  const auto& entries = tx.write_set.entries;
  // Which B-trees the transaction created or dropped, from its schema rows.
  std::set<std::int64_t> preexisting, surviving, deleted, transient;
  for (const auto& [id, chain] : entries) {
    if (id.table_id != -1) continue;
    std::shared_lock cl(chain->mu);
    for (const RowVersion& v : chain->versions) {
      const auto ident = sqlite_schema_btree_identity(v);
      if (!ident) continue;
      const std::int64_t root = ident->second;
      const bool created = v.begin.is_tx(tx_id_);
      const bool gone = v.end.is_tx(tx_id_);
      if (!created) preexisting.insert(root);
      if (gone) {
        deleted.insert(root);
        if (created && !v.btree_resident) transient.insert(root);
      } else {
        surviving.insert(root);
      }
    }
  }
  auto table_id_of = [&](std::int64_t root) -> MVTableId {
    if (root < 0) return root;
    auto t = store_.try_get_table_id_from_root_page_at(root, UINT64_MAX);
    if (!t) fatal("Positive root page is not mapped to a table id: " + std::to_string(root));
    return *t;
  };
  std::set<MVTableId> dropped_ids, transient_ids;
  for (std::int64_t r : deleted) {
    if (surviving.count(r) == 0) dropped_ids.insert(table_id_of(r));
  }
  for (std::int64_t r : transient) {
    if (preexisting.count(r) == 0 && surviving.count(r) == 0) transient_ids.insert(table_id_of(r));
  }

  const std::size_t stop = std::min(entries.size(), cursor_ + kSlice);
  for (; cursor_ < stop; ++cursor_) {
    const auto& [id, chain] = entries[cursor_];
    if ((id.table_id == -1) != schema_process_) continue;
    std::vector<RowVersion> kept;
    std::vector<RowVersion> originals;
    {
      std::shared_lock cl(chain->mu);
      bool resident_delete = false;
      for (const RowVersion& v : chain->versions) {
        if (!v.begin.is_tx(tx_id_) && v.end.is_tx(tx_id_) && v.btree_resident) {
          resident_delete = true;
        }
      }
      for (const RowVersion& v : chain->versions) {
        const bool created = v.begin.is_tx(tx_id_);
        const bool gone = v.end.is_tx(tx_id_);
        if (!created && !gone) continue;
        const MVTableId t = v.row.id.table_id;
        if (transient_ids.count(t) != 0) continue;
        if (dropped_ids.count(t) != 0 && created && !gone) continue;
        if (created && gone && !(v.btree_resident && !resident_delete)) continue;
        RowVersion copy = v;
        if (created) {
          copy.begin = PackedTs::timestamp(end_ts_);
          copy.end = gone ? PackedTs::timestamp(end_ts_) : PackedTs::none();
        } else {
          copy.end = PackedTs::timestamp(end_ts_);
        }
        copy.materialized_at = WalPos{};
        if (t != -1) {
          if (auto e = store_.table_id_to_rootpage.get(t); e && e->value().root_page) {
            const std::int64_t neg = -*e->value().root_page;
            if (neg >= 0) fatal("MVCC table IDs are always negative");
            copy.row.id.table_id = neg;
          }
        }
        if (!kept.empty()) {
          const RowVersion& prev = kept.back();
          const auto pb = prev.begin.unpack();
          const auto cb = copy.begin.unpack();
          if (prev.row.id == copy.row.id && pb && cb &&
              pb->kind == TxTimestampOrID::Kind::Timestamp &&
              cb->kind == TxTimestampOrID::Kind::Timestamp && pb->value == cb->value &&
              !(prev.btree_resident && !prev.end.is_none())) {
            kept.back() = std::move(copy);
            originals.back() = v;
            continue;
          }
        }
        kept.push_back(std::move(copy));
        originals.push_back(v);
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto ext = TRY(delete_extension(originals[i], kept[i]));
      std::optional<std::span<const std::uint8_t>> ext_span;
      if (ext) ext_span = std::span<const std::uint8_t>(*ext);
      TRY(store_.storage->serialize_row_version(*log_record_, kept[i], ext_span));
    }
  }
  if (cursor_ < entries.size()) return Transition::Yield;
  if (schema_process_) {
    schema_process_ = false;
    cursor_ = 0;
    return Transition::Continue;
  }
  if (pending_header_) {
    std::vector<std::uint8_t> h = std::move(*pending_header_);
    pending_header_.reset();
    TRY(store_.storage->serialize_database_header(*log_record_, h));
  }
  if (portable_) TRY(populate_portable_changes(*log_record_));
  if (log_record_->op_count == 0) {
    if (log_record_->has_header) fatal("a log record with a header has operations");
    log_record_.reset();
    if (store_.exclusive_tx.load() == tx_id_) store_.unlock_commit_lock_if_held(tx);
    state_ = State::CommitEnd;
    return Transition::Continue;
  }
  state_ = State::BeginCommitLogicalLog;
  return Transition::Continue;
}

std::optional<std::string> CommitStateMachine::name_for_root(std::int64_t root) {
  if (portable_->table_name) {
    if (auto n = portable_->table_name(root)) return n;
  }
  return store_.table_name_for_rootpage_in_mvcc_schema(root);
}

// Portable changes only: what a deleted table row leaves in the log so
// that a reader elsewhere can tell which row went.
VResult<std::optional<std::vector<std::uint8_t>>> CommitStateMachine::delete_extension(
    const RowVersion& original, const RowVersion& copy) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (!portable_ || copy.end.is_none() || !copy.row.id.row_id.is_int()) return Out{};
  const std::int64_t rowid = copy.row.id.row_id.as_int();
  const MVTableId t = original.row.id.table_id;
  if (t == -1) {
    const auto identity = original.row.payload();
    return Out{encode_delete_portable_extension(identity, std::nullopt, rowid)};
  }
  const std::int64_t root = store_.current_root_page(t).value_or(t);
  const auto name = name_for_root(root);
  if (!name || !is_portable_logical_name(*name) || !portable_->primary_key) return Out{};
  const auto pk = TRY(portable_->primary_key(*name, original.row));
  if (!pk) return Out{};
  return Out{encode_delete_portable_extension(std::nullopt, *pk, rowid)};
}

VResult<void> CommitStateMachine::populate_portable_changes(LogRecord& rec) {
  rec.portable_changes_enabled = true;
  PortableLogicalBuilder builder;
  auto meta = portable_->metadata;
  std::stable_sort(meta.begin(), meta.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : meta) builder.add_metadata(k, v);
  const auto ops = TRY(
      parse_ops_from_plaintext(std::span<const std::uint8_t>(rec.buf).subspan(LOG_RECORD_RESERVED),
                               rec.op_count, rec.tx_timestamp));
  std::map<std::int64_t, PortableSchemaRow> upserts, deletes;
  std::set<MVTableId> user_ids;
  for (const ParsedOp& op : ops) {
    if (op.kind != OpTag::UpsertTableRow && op.kind != OpTag::DeleteTableRow) continue;
    if (op.table_id != -1) {
      user_ids.insert(op.table_id);
      continue;
    }
    std::span<const std::uint8_t> record = op.record;
    if (op.kind == OpTag::DeleteTableRow) {
      if (!op.extension || !op.extension->identity) {
        return ombry::err(VarloError::corrupt("sqlite_schema DELETE_TABLE missing old record"));
      }
      record = *op.extension->identity;
    }
    PortableSchemaRow row = TRY(portable_schema_row_from_record(record));
    if (is_portable_schema_row(row)) rec.portable_changes_required = true;
    (op.kind == OpTag::UpsertTableRow ? upserts : deletes)[op.rowid] = std::move(row);
  }
  std::map<std::int64_t, std::string> names;
  std::set<std::int64_t> schema_rowids;
  for (const auto& [r, row] : upserts) schema_rowids.insert(r);
  for (const auto& [r, row] : deletes) schema_rowids.insert(r);
  for (std::int64_t r : schema_rowids) {
    for (const auto* m : {&upserts, &deletes}) {
      auto it = m->find(r);
      if (it == m->end()) continue;
      const PortableSchemaRow& row = it->second;
      if (ombry::ascii::iequals(row.type, "table") && row.rootpage != 0 &&
          is_portable_schema_row(row)) {
        names[-std::abs(row.rootpage)] = row.name;
      }
    }
  }
  std::map<std::int64_t, std::vector<MVTableId>> unresolved;
  for (MVTableId id : user_ids) {
    if (names.count(id) != 0) continue;
    const std::int64_t root = store_.current_root_page(id).value_or(id);
    if (auto it = names.find(-std::abs(root)); it != names.end()) {
      names[id] = it->second;
    } else {
      unresolved[root].push_back(id);
    }
  }
  for (const auto& [root, ids] : unresolved) {
    const auto name = name_for_root(root);
    if (!name) continue;
    names[-std::abs(root)] = *name;
    for (MVTableId id : ids) names[id] = *name;
  }
  for (const auto& [id, name] : names) {
    if (is_portable_logical_name(name) && !builder.add_object_map(id, name)) {
      fatal("portable object map unexpectedly rejected a user object");
    }
  }
  for (MVTableId id : user_ids) {
    if (names.count(id) == 0) {
      return ombry::err(VarloError::corrupt("portable changes cannot resolve user data table id " +
                                            std::to_string(id)));
    }
  }
  rec.portable_changes = std::move(builder).finish();
  return {};
}

void CommitStateMachine::end_commit_log(Transaction& tx) {
  std::vector<std::uint8_t> header;
  {
    std::shared_lock hl(tx.header_mu);
    header = tx.header;
  }
  if (!did_commit_schema_change_) {
    std::shared_lock gl(store_.global_header_mu);
    did_commit_schema_change_ = schema_cookie(store_.global_header) != schema_cookie(header);
  }
  const std::uint64_t prev = raise_to(store_.last_global_header_ts, end_ts_);
  if (end_ts_ >= prev) {
    std::unique_lock gl(store_.global_header_mu);
    store_.global_header = std::move(header);
  }
}

bool CommitStateMachine::rewrite(Transaction& tx) {
  std::lock_guard lock(tx.write_set_mu);
  if (cursor_ == 0 && tx.state.load() != TransactionState::committed(end_ts_)) {
    fatal("RewriteLiveVersions requires a committed transaction state");
  }
  const auto& entries = tx.write_set.entries;
  const std::size_t stop = std::min(entries.size(), cursor_ + 1024);
  for (; cursor_ < stop; ++cursor_) {
    stamp_committed(*entries[cursor_].second, tx_id_, end_ts_);
  }
  return cursor_ >= entries.size();
}

void CommitStateMachine::release_dependents(Transaction& tx) {
  std::unordered_set<std::uint64_t> dependents;
  {
    std::lock_guard lock(tx.commit_dep_mu);
    dependents.swap(tx.commit_dep_set);
  }
  for (std::uint64_t d : dependents) {
    if (auto dep = store_.get_tx(d)) dep->pending_dependencies.fetch_sub(1);
  }
}

void CommitStateMachine::finalize(Transaction& tx) {
  release_dependents(tx);
  store_.unlock_commit_lock_if_held(tx);
  // The copy is taken before the store's header is locked: a commit's
  // first step holds the store's header lock and then takes its own.
  std::vector<std::uint8_t> header;
  {
    std::shared_lock tl(tx.header_mu);
    header = tx.header;
  }
  {
    std::unique_lock gl(store_.global_header_mu);
    const std::uint64_t prev = raise_to(store_.last_committed_tx_ts, end_ts_);
    if (end_ts_ >= prev) store_.global_header = std::move(header);
  }
  if (did_commit_schema_change_) raise_to(store_.last_committed_schema_change_ts, end_ts_);
  if (store_.exclusive_tx.load() == tx_id_) store_.release_exclusive_tx(tx_id_);
  store_.remove_tx(tx_id_);
}

void CommitStateMachine::cleanup_mvcc_checkpoint_state() {
  if (state_ != State::Checkpoint) return;
  std::lock_guard lock(checkpoint_mu_);
  auto r = checkpoint_->cleanup_after_external_io_error(
      VarloError::internal("mvcc: cleanup_unfinished_commit"));
  if (!r.ok()) {
    OMBRY_LOG(error, kTarget, "cleanup_after_external_io_error failed: " + r.error().to_string());
  }
}

// An abandoned commit: undone before it counted as committed, finished
// after.
void CommitStateMachine::abandon() {
  cleanup_mvcc_checkpoint_state();
  if (pending_log_advance_) {
    pending_log_advance_.reset();
    auto r = store_.storage->discard_pending_write();
    if (!r.ok()) {
      OMBRY_LOG(error, kTarget,
                "failed to discard pending MVCC logical-log write: " + r.error().to_string());
    }
  }
  if (state_ == State::Checkpoint) return;
  TransactionRef tx = store_.get_tx(tx_id_);
  if (!tx) return;
  const TransactionState s = tx->state.load();
  switch (s.kind()) {
    case TransactionState::Kind::Active:
    case TransactionState::Kind::Preparing:
      store_.rollback_tx(tx_id_);
      return;
    case TransactionState::Kind::Committed: {
      {
        std::lock_guard lock(tx->write_set_mu);
        if (tx->state.load() != s) {
          fatal("rewrite_live_versions_for_committed_tx requires a committed transaction state");
        }
        for (const auto& e : tx->write_set.entries) stamp_committed(*e.second, tx_id_, s.ts());
      }
      release_dependents(*tx);
      store_.unlock_commit_lock_if_held(*tx);
      if (store_.exclusive_tx.load() == tx_id_) store_.release_exclusive_tx(tx_id_);
      store_.remove_tx(tx_id_);
      return;
    }
    case TransactionState::Kind::Aborted:
    case TransactionState::Kind::Terminated:
      if (store_.exclusive_tx.load() == tx_id_) store_.release_exclusive_tx(tx_id_);
      return;
  }
}

CommitStateMachine::~CommitStateMachine() {
  if (state_ != State::Done) abandon();
  // Only a finished commit must have left no trace: an abandoned one whose
  // transaction the caller already rolled back has left none either.
  if (state_ == State::Done || store_.get_tx(tx_id_) == nullptr) {
    if (store_.get_tx(tx_id_)) {
      fatal("MVCC tx should be removed from txs after a successful commit | tx_id=" +
            std::to_string(tx_id_));
    }
    if (store_.exclusive_tx.load() == tx_id_) {
      fatal(
          "MVCC tx should not still hold the exclusive slot after a successful commit | "
          "tx_id=" +
          std::to_string(tx_id_));
    }
  }
}

}  // namespace qorda_core::mvcc
