#include "engine/core/mvcc/database/mv_store.h"

#include <thread>

#include "common/log.h"
#include "engine/core/mvcc/database/store_util.h"
#include "engine/core/mvcc/log/log_format.h"

namespace qorda_core::mvcc {

using detail::kCheckpointGateAttempts;
using detail::kTarget;
using detail::no_such_tx;

bool TryRwLock::try_read() {
  std::uint64_t w = word_.load();
  if ((w & 1) != 0) return false;
  return word_.compare_exchange_strong(w, w + 2);
}

bool TryRwLock::try_write() {
  std::uint64_t expected = 0;
  return word_.compare_exchange_strong(expected, 1);
}

void TryRwLock::write_unlock() {
  const std::uint64_t w = word_.load();
  if ((w & 1) == 0) fatal("write_unlock of a lock without a writer");
  word_.fetch_sub(1);
}

// ---- transactions ----

TransactionRef MvStore::get_tx(std::uint64_t tx_id) const {
  auto e = txs.get(tx_id);
  if (!e) return nullptr;
  return e->value();
}

std::optional<TransactionState> MvStore::lookup_tx_state(std::uint64_t tx_id) const {
  if (auto tx = get_tx(tx_id)) return tx->state.load();
  if (auto f = finalized_tx_states.get(tx_id)) return f->value();
  return std::nullopt;
}

bool MvStore::take_checkpoint_read_lock() {
  for (int i = 0; i < kCheckpointGateAttempts; ++i) {
    if ((blocking_checkpoint_lock.word() & 1) != 0) return false;
    if (blocking_checkpoint_lock.try_read()) return true;
    std::this_thread::yield();
  }
  return false;
}

VResult<std::vector<std::uint8_t>> MvStore::get_new_transaction_database_header(
    storage::Pager& pager) {
  {
    std::shared_lock hl(global_header_mu);
    if (has_sqlite_header_magic(global_header)) {
      std::vector<std::uint8_t> copy = global_header;
      hl.unlock();
      TRY(io::block(pager.io(), [&] { return pager.maybe_allocate_page1(); }));
      return copy;
    }
  }
  // A fresh store holds zeros: the file's header stands until a commit
  // changes it. Two first readers read the same page and store the same.
  TRY(io::block(pager.io(), [&] { return pager.maybe_allocate_page1(); }));
  storage::PageRef page = TRY(io::block(pager.io(), [&] { return pager.read_header_page(); }));
  auto bytes = page->get().as_ptr();
  if (bytes.size() < storage::DATABASE_HEADER_SIZE) {
    return ombry::err(VarloError::internal("buffer not loaded"));
  }
  std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + storage::DATABASE_HEADER_SIZE);
  pager.set_schema_cookie(detail::schema_cookie(header));
  std::unique_lock hl(global_header_mu);
  global_header = header;
  return header;
}

VResult<std::uint64_t> MvStore::begin_tx(std::optional<std::uint64_t> expected_generation,
                                         storage::Pager* pager) {
  const bool gate = !experimental_mvcc_passive_checkpoint;
  if (gate && !take_checkpoint_read_lock()) return ombry::err(VarloError::busy());
  if (pager != nullptr) {
    auto loaded = get_new_transaction_database_header(*pager);
    if (!loaded.ok()) {
      if (gate) blocking_checkpoint_lock.read_unlock();
      return ombry::err(std::move(loaded).error());
    }
  }
  const std::uint64_t id = tx_ids.fetch_add(1);
  // No write-ahead log beneath: every position is readable.
  WalPos begin_wal_pos = WalPos::all_ones();
  if (pager != nullptr && pager->wal()) {
    // The snapshot of the B-trees moves to the log's committed state; a
    // change there leaves the cached pages and schema cookie stale.
    if (pager->wal()->mvcc_refresh_if_db_changed()) {
      pager->clear_page_cache(false);
      pager->set_schema_cookie(std::nullopt);
    }
    const auto [seq, frame] = pager->wal()->connection_wal_pos();
    begin_wal_pos = WalPos{seq, frame};
  }
  TransactionRef tx;
  {
    std::lock_guard lock(clock.mutex());
    const std::uint64_t begin_ts = clock.get_timestamp_locked();
    const std::uint64_t generation = schema_generation.load();
    if (expected_generation && *expected_generation != generation) {
      if (gate) blocking_checkpoint_lock.read_unlock();
      return ombry::err(VarloError::schema_updated());
    }
    std::vector<std::uint8_t> header;
    {
      std::shared_lock hl(global_header_mu);
      header = global_header;
    }
    tx = std::make_shared<Transaction>(id, begin_ts, std::move(header), begin_wal_pos, generation);
    // In the map before any later timestamp is handed out.
    txs.insert(id, tx);
  }
  if (gate) tx->holds_checkpoint_read_lock.store(true);
  return id;
}

VResult<std::uint64_t> MvStore::begin_exclusive_tx(
    std::optional<std::uint64_t> existing, std::optional<std::uint64_t> expected_generation) {
  TransactionRef tx;
  const bool fresh = !existing;
  if (fresh) {
    const std::uint64_t id = TRY(begin_tx(expected_generation));
    tx = get_tx(id);
    if (!tx) fatal("fresh exclusive tx was published during begin_ts allocation");
  } else {
    tx = get_tx(*existing);
    if (!tx) return ombry::err(no_such_tx(*existing));
  }
  const std::uint64_t id = tx->tx_id;
  bool took_slot = false;
  auto undo = [&] {
    if (took_slot) release_exclusive_tx(id);
    if (fresh) {
      const bool held = tx->holds_checkpoint_read_lock.exchange(false);
      txs.remove(id);
      if (held) blocking_checkpoint_lock.read_unlock();
    }
    return ombry::err(VarloError::busy());
  };
  if (exclusive_tx.load() != id) {
    auto blocked = [&] {
      return has_preparing_tx_other_than(id) || tx->begin_ts < last_committed_tx_ts.load();
    };
    if (blocked()) return undo();
    std::uint64_t expected = 0;
    if (!exclusive_tx.compare_exchange_strong(expected, id)) return undo();
    took_slot = true;
    if (blocked()) return undo();
  }
  if (!(existing && tx->holds_commit_lock.load())) {
    if (!pager_commit_lock.try_write()) {
      OMBRY_LOG(debug, kTarget,
                "begin_exclusive_tx: tx_id=" + std::to_string(id) +
                    " failed with Busy on pager_commit_lock");
      return undo();
    }
  }
  tx->holds_commit_lock.store(true);
  return id;
}

void MvStore::release_exclusive_tx(std::uint64_t tx_id) {
  const std::uint64_t old = exclusive_tx.exchange(0);
  if (old != tx_id) {
    fatal("exclusive lock released by wrong tx | expected_tx_id=" + std::to_string(tx_id) +
          ", actual_tx_id=" + std::to_string(old));
  }
}

bool MvStore::is_tx_rollbackable(std::uint64_t tx_id) const {
  auto tx = get_tx(tx_id);
  if (!tx) return false;
  const auto k = tx->state.load().kind();
  return k == TransactionState::Kind::Active || k == TransactionState::Kind::Preparing;
}

bool MvStore::has_preparing_tx_other_than(std::uint64_t tx_id) const {
  for (auto it = txs.iter(); auto e = it.next();) {
    if (e->key() != tx_id && e->value()->state.load().kind() == TransactionState::Kind::Preparing) {
      return true;
    }
  }
  return false;
}

void MvStore::unlock_commit_lock_if_held(Transaction& tx) {
  if (tx.holds_commit_lock.exchange(false)) pager_commit_lock.write_unlock();
}

void MvStore::rollback_tx(std::uint64_t tx_id) {
  TransactionRef tx = get_tx(tx_id);
  if (!tx) fatal("transaction should exist in txs map");
  const auto k = tx->state.load().kind();
  if (k != TransactionState::Kind::Active && k != TransactionState::Kind::Preparing) {
    fatal("rollback of a transaction that is neither active nor preparing");
  }
  {
    // Its dependents learn of the abort before anyone can see it aborted:
    // a reader positioned on one of its rows finds the row gone only once
    // it knows it cannot commit. A dependency registered later sees the
    // state under the same lock.
    std::lock_guard lock(tx->commit_dep_mu);
    if (tx->commit_dep_set.count(tx_id) != 0) {
      fatal("rollback_tx: transaction has itself in its own commit_dep_set");
    }
    for (std::uint64_t d : tx->commit_dep_set) {
      if (auto dep = get_tx(d)) {
        dep->dependency_aborted.store(true);
        dep->pending_dependencies.fetch_sub(1);
      }
    }
    tx->commit_dep_set.clear();
    tx->state.store(TransactionState::aborted());
  }
  unlock_commit_lock_if_held(*tx);
  if (exclusive_tx.load() == tx_id) release_exclusive_tx(tx_id);
  std::vector<std::pair<RowID, ChainRef>> entries;
  {
    std::lock_guard lock(tx->write_set_mu);
    entries = tx->write_set.entries;
  }
  for (auto& [id, chain] : entries) {
    std::unique_lock lock(chain->mu);
    for (RowVersion& v : chain->versions) {
      if (v.begin.is_tx(tx_id)) {
        v.begin = PackedTs::none();
        v.end = PackedTs::none();
        v.materialized_at = WalPos{};
      } else if (v.end.is_tx(tx_id)) {
        v.end = PackedTs::none();
        v.materialized_at = WalPos{};
      }
    }
  }
  tx->state.store(TransactionState::terminated());
  remove_tx(tx_id);
}

void MvStore::remove_tx(std::uint64_t tx_id) {
  TransactionRef tx = get_tx(tx_id);
  if (!tx) return;
  const bool held = tx->holds_checkpoint_read_lock.load();
  const TransactionState s = tx->state.load();
  if (s.kind() == TransactionState::Kind::Committed) {
    bool wrote = false;
    {
      std::lock_guard lock(tx->write_set_mu);
      wrote = !tx->write_set.entries.empty();
    }
    // Recorded before the transaction leaves the map, so that a stamp
    // naming it always finds its state in one of the two.
    if (wrote) finalized_tx_states.insert(tx_id, s);
  }
  {
    std::lock_guard lock(tx->commit_dep_mu);
    if (!tx->commit_dep_set.empty()) {
      fatal("remove_tx(" + std::to_string(tx_id) + "): commit_dep_set is not empty");
    }
  }
  {
    std::lock_guard lock(sequence_mu);
    for (auto& [name, per_tx] : sequence_allocations) per_tx.erase(tx_id);
  }
  txs.remove(tx_id);
  if (held) blocking_checkpoint_lock.read_unlock();
}

std::unique_ptr<CommitStateMachine> MvStore::commit_tx(std::uint64_t tx_id, std::uint8_t sync_mode,
                                                       bool schema_did_change) {
  if (sync_mode > SYNC_FULL) fatal("synchronous mode out of range");
  return std::make_unique<CommitStateMachine>(*this, tx_id, sync_mode, schema_did_change);
}

// ---- visibility ----

void MvStore::register_commit_dependency(const Transaction& tx, std::uint64_t depends_on) const {
  if (depends_on == tx.tx_id) fatal("transaction cannot depend on itself");
  TransactionRef dep = get_tx(depends_on);
  if (!dep) {
    // Seen preparing, it has left the store since: committed it left its
    // state behind; rolled back it did not, and what was read of it is gone.
    auto f = finalized_tx_states.get(depends_on);
    if (!f || f->value().kind() != TransactionState::Kind::Committed) {
      const_cast<Transaction&>(tx).dependency_aborted.store(true);
    }
    return;
  }
  register_commit_dependency_on(tx, *dep);
}

void MvStore::register_commit_dependency_on(const Transaction& tx, Transaction& dep) const {
  const std::uint64_t depends_on = dep.tx_id;
  if (depends_on == tx.tx_id) fatal("transaction cannot depend on itself");
  std::unique_lock lock(dep.commit_dep_mu);
  const TransactionState s = dep.state.load();
  switch (s.kind()) {
    case TransactionState::Kind::Aborted:
    case TransactionState::Kind::Terminated:
      lock.unlock();
      const_cast<Transaction&>(tx).dependency_aborted.store(true);
      OMBRY_LOG(debug, kTarget,
                "register_commit_dependency: tx " + std::to_string(tx.tx_id) +
                    " must abort (dep tx " + std::to_string(depends_on) + " aborted)");
      return;
    case TransactionState::Kind::Active:
      fatal("a txn found dependent on active txn");
    case TransactionState::Kind::Committed:
      return;
    case TransactionState::Kind::Preparing:
      if (dep.commit_dep_set.insert(tx.tx_id).second) {
        const_cast<Transaction&>(tx).pending_dependencies.fetch_add(1);
      }
      OMBRY_LOG(debug, kTarget,
                "register_commit_dependency: tx " + std::to_string(tx.tx_id) + " depends on tx " +
                    std::to_string(depends_on));
      return;
  }
}

bool MvStore::is_visible_to(const RowVersion& v, const Transaction& t) const {
  const auto b = v.begin.unpack();
  if (!b) return false;
  bool begin_ok = false;
  if (b->kind == TxTimestampOrID::Kind::Timestamp) {
    if (b->value == t.begin_ts) {
      fatal(
          "begin_ts and committed rv_begin_ts cannot be equal: txn timestamps are strictly "
          "monotonic");
    }
    begin_ok = b->value < t.begin_ts;
  } else if (TransactionRef w = get_tx(b->value)) {
    const TransactionState s = w->state.load();
    switch (s.kind()) {
      case TransactionState::Kind::Active:
        begin_ok = w->tx_id == t.tx_id && v.end.is_none();
        break;
      case TransactionState::Kind::Preparing:
        if (w->tx_id == t.tx_id) fatal("a txn cannot read its own row versions during prepare");
        if (s.ts() == t.begin_ts) {
          fatal(
              "begin_ts and preparing end_ts cannot be equal: txn timestamps are strictly "
              "monotonic");
        }
        if (s.ts() < t.begin_ts) {
          // With the writer in hand: it may leave the store meanwhile.
          register_commit_dependency_on(t, *w);
          begin_ok = true;
        }
        break;
      case TransactionState::Kind::Committed:
        if (s.ts() == t.begin_ts) {
          fatal("begin_ts and committed_ts cannot be equal: txn timestamps are strictly monotonic");
        }
        begin_ok = s.ts() < t.begin_ts;
        break;
      case TransactionState::Kind::Aborted:
      case TransactionState::Kind::Terminated:
        break;
    }
  } else if (auto f = finalized_tx_states.get(b->value)) {
    const TransactionState s = f->value();
    if (s.kind() == TransactionState::Kind::Active ||
        s.kind() == TransactionState::Kind::Preparing) {
      fatal("finalized_tx_states contains non-final state for tx " + std::to_string(b->value) +
            ": " + s.to_string());
    }
    if (s.kind() == TransactionState::Kind::Committed) {
      if (s.ts() == t.begin_ts) {
        fatal("begin_ts and committed_ts cannot be equal: txn timestamps are strictly monotonic");
      }
      begin_ok = s.ts() < t.begin_ts;
    }
  }
  if (!begin_ok) return false;

  const auto e = v.end.unpack();
  if (!e) return true;
  if (e->kind == TxTimestampOrID::Kind::Timestamp) return t.begin_ts < e->value;
  if (TransactionRef d = get_tx(e->value)) {
    const TransactionState s = d->state.load();
    switch (s.kind()) {
      case TransactionState::Kind::Active:
        return d->tx_id != t.tx_id;
      case TransactionState::Kind::Preparing:
        if (d->tx_id == t.tx_id) fatal("a txn is reading itself while preparing");
        if (t.begin_ts < s.ts()) return true;
        register_commit_dependency_on(t, *d);
        return false;
      case TransactionState::Kind::Committed:
        return t.begin_ts < s.ts();
      case TransactionState::Kind::Aborted:
      case TransactionState::Kind::Terminated:
        return true;
    }
  }
  if (auto f = finalized_tx_states.get(e->value)) {
    const TransactionState s = f->value();
    if (s.kind() == TransactionState::Kind::Active ||
        s.kind() == TransactionState::Kind::Preparing) {
      fatal("finalized_tx_states contains non-final state for tx " + std::to_string(e->value) +
            ": " + s.to_string());
    }
    if (s.kind() == TransactionState::Kind::Committed) return t.begin_ts < s.ts();
    return true;
  }
  return true;
}

bool MvStore::is_write_write_conflict(const Transaction& tx, const RowVersion& v) const {
  const auto e = v.end.unpack();
  if (!e) return false;
  if (e->kind == TxTimestampOrID::Kind::Timestamp) return true;
  if (e->value == tx.tx_id) return false;
  const auto s = lookup_tx_state(e->value);
  if (!s) {
    OMBRY_LOG(debug, kTarget,
              "is_write_write_conflict: missing tx " + std::to_string(e->value) +
                  " for row version; treating as conflict");
    return true;
  }
  return s->kind() != TransactionState::Kind::Aborted &&
         s->kind() != TransactionState::Kind::Terminated;
}

// ---- chains ----

std::uint64_t MvStore::effective_begin(const RowVersion& v) const {
  const auto b = v.begin.unpack();
  if (!b) return 0;
  if (b->kind == TxTimestampOrID::Kind::Timestamp) return b->value;
  TransactionRef tx = get_tx(b->value);
  if (!tx) fatal("transaction should exist in txs map");
  return tx->begin_ts;
}

bool MvStore::insert_version_raw(std::vector<RowVersion>& chain, RowVersion v) {
  if (chain.size() == chain.capacity()) chain.reserve(std::max<std::size_t>(4, chain.size() * 2));
  const std::uint64_t ts = effective_begin(v);
  std::size_t at = 0;
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (effective_begin(chain[i]) <= ts) {
      const auto ob = chain[i].begin.unpack();
      const auto nb = v.begin.unpack();
      if (chain[i].row.id == v.row.id && ob && nb && ob->kind == TxTimestampOrID::Kind::Timestamp &&
          nb->kind == TxTimestampOrID::Kind::Timestamp && ob->value == nb->value) {
        chain[i] = std::move(v);
        return true;
      }
      at = i + 1;
      break;
    }
  }
  chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at), std::move(v));
  live_version_count_approx.fetch_add(1);
  return true;
}

ChainRef MvStore::get_or_create_table_row_versions(const RowID& id) {
  return rows.get_or_insert_with(id, [] { return std::make_shared<VersionChain>(); }).value();
}

IndexRowsRef MvStore::get_or_create_index_rows(MVTableId index_id) {
  return index_rows.get_or_insert_with(index_id, [] { return std::make_shared<IndexRows>(); })
      .value();
}

std::shared_ptr<RowidAllocator> MvStore::get_rowid_allocator(MVTableId table_id) {
  return table_id_to_last_rowid
      .get_or_insert_with(table_id, [] { return std::make_shared<RowidAllocator>(); })
      .value();
}

std::optional<ChainRef> MvStore::insert_version(const RowID& id, RowVersion v) {
  ChainRef chain = get_or_create_table_row_versions(id);
  std::unique_lock lock(chain->mu);
  if (!insert_version_raw(chain->versions, std::move(v))) return std::nullopt;
  return chain;
}

VResult<std::pair<IndexKeyRef, ChainRef>> MvStore::insert_index_version(MVTableId index_id,
                                                                        const IndexKeyRef& key,
                                                                        RowVersion v) {
  index_rows_epoch.fetch_add(1);
  IndexRowsRef map = get_or_create_index_rows(index_id);
  auto e =
      map->get_or_insert_with(IndexMapKey{key}, [] { return std::make_shared<VersionChain>(); });
  const IndexKeyRef& stored = e.key().key;
  v.row.id.row_id = RowKey(stored);
  ChainRef chain = e.value();
  std::unique_lock lock(chain->mu);
  if (!insert_version_raw(chain->versions, std::move(v))) {
    return ombry::err(VarloError::out_of_memory());
  }
  return std::pair{stored, chain};
}

VResult<ChainRef> MvStore::chain_of(const RowID& id, bool is_index, MVTableId index_id,
                                    bool create) {
  if (!is_index) {
    auto e = rows.get(id);
    return e ? e->value() : ChainRef();
  }
  if (id.row_id.is_int()) fatal("Index reads must have a record row_id");
  IndexRowsRef map = create ? get_or_create_index_rows(index_id) : nullptr;
  if (!map) {
    auto m = index_rows.get(index_id);
    if (!m) return ChainRef();
    map = m->value();
  }
  auto e = map->get(IndexMapKey{id.row_id.as_record()});
  return e ? e->value() : ChainRef();
}

TransactionRef MvStore::need_active(std::uint64_t tx_id, VResult<void>& err) const {
  TransactionRef tx = get_tx(tx_id);
  if (!tx) {
    err = ombry::err(no_such_tx(tx_id));
    return nullptr;
  }
  if (tx->state.load().kind() != TransactionState::Kind::Active) {
    fatal("tx.state == TransactionState :: Active");
  }
  return tx;
}

VResult<std::optional<Row>> MvStore::read_from_table_or_index(std::uint64_t tx_id, const RowID& id,
                                                              bool is_index, MVTableId index_id) {
  VResult<void> err;
  TransactionRef tx = need_active(tx_id, err);
  if (!tx) return ombry::err(err.error());
  ChainRef chain = TRY(chain_of(id, is_index, index_id, true));
  if (!chain) return std::optional<Row>{};
  std::shared_lock lock(chain->mu);
  for (std::size_t i = chain->versions.size(); i-- > 0;) {
    if (is_visible_to(chain->versions[i], *tx)) return std::optional<Row>(chain->versions[i].row);
  }
  return std::optional<Row>{};
}

VResult<void> MvStore::insert_to_table_or_index(std::uint64_t tx_id, Row row, bool is_index,
                                                MVTableId index_id) {
  VResult<void> err;
  TransactionRef tx = need_active(tx_id, err);
  if (!tx) return err;
  RowVersion v;
  v.id = version_id_counter.fetch_add(1);
  v.begin = PackedTs::tx_id(tx_id);
  v.row = row;
  const std::uint64_t vid = v.id;
  if (!is_index) {
    if (!row.id.row_id.is_int()) fatal("RowKey is not an integer");
    auto chain = insert_version(row.id, std::move(v));
    if (!chain) return ombry::err(VarloError::out_of_memory());
    get_rowid_allocator(row.id.table_id)->raise(row.id.row_id.as_int());
    tx->record_created_table_version(row.id, vid);
    tx->insert_to_write_set(row.id, *chain);
    return {};
  }
  if (row.id.row_id.is_int()) fatal("Index writes must be to a record");
  auto [key, chain] = TRY(insert_index_version(index_id, row.id.row_id.as_record(), std::move(v)));
  tx->insert_to_write_set(RowID{row.id.table_id, RowKey(key)}, chain);
  tx->record_created_index_version(index_id, key, vid);
  return {};
}

VResult<bool> MvStore::delete_from_table_or_index(std::uint64_t tx_id, const RowID& id,
                                                  bool is_index, MVTableId index_id) {
  ChainRef chain = TRY(chain_of(id, is_index, index_id, true));
  if (!chain) return false;
  std::unique_lock lock(chain->mu);
  for (std::size_t i = chain->versions.size(); i-- > 0;) {
    VResult<void> err;
    TransactionRef tx = need_active(tx_id, err);
    if (!tx) return ombry::err(err.error());
    RowVersion& v = chain->versions[i];
    if (!is_visible_to(v, *tx)) continue;
    if (is_write_write_conflict(*tx, v)) return ombry::err(VarloError::write_write_conflict());
    v.end = PackedTs::tx_id(tx_id);
    v.materialized_at = WalPos{};
    const std::uint64_t vid = v.id;
    if (!is_index) {
      lock.unlock();
      TransactionRef again = get_tx(tx_id);
      if (!again) return ombry::err(no_such_tx(tx_id));
      again->insert_to_write_set(id, chain);
      again->record_deleted_table_version(id, vid);
    } else {
      tx->insert_to_write_set(RowID{id.table_id, id.row_id}, chain);
      tx->record_deleted_index_version(index_id, id.row_id.as_record(), vid);
    }
    return true;
  }
  return false;
}

VResult<void> MvStore::insert_tombstone_to_table_or_index(std::uint64_t tx_id, const RowID& id,
                                                          Row row, bool is_index,
                                                          MVTableId index_id) {
  RowVersion v;
  v.id = version_id_counter.fetch_add(1);
  v.end = PackedTs::tx_id(tx_id);
  v.row = std::move(row);
  v.btree_resident = true;
  TransactionRef tx = get_tx(tx_id);
  if (!tx) return ombry::err(no_such_tx(tx_id));
  const std::uint64_t vid = v.id;
  if (!is_index) {
    auto chain = insert_version(id, std::move(v));
    if (!chain) return ombry::err(VarloError::out_of_memory());
    tx->record_created_table_version(id, vid);
    tx->insert_to_write_set(id, *chain);
    return {};
  }
  if (id.row_id.is_int()) fatal("Index writes must be to a record");
  auto [key, chain] = TRY(insert_index_version(index_id, id.row_id.as_record(), std::move(v)));
  tx->insert_to_write_set(RowID{id.table_id, RowKey(key)}, chain);
  tx->record_created_index_version(index_id, key, vid);
  return {};
}

bool MvStore::query_btree_version_is_valid(MVTableId table_id, const RowKey& key,
                                           std::uint64_t tx_id) const {
  // Most B-tree rows have no versions: that answer needs no transaction.
  ChainRef chain;
  if (key.is_int()) {
    if (auto e = rows.get(RowID{table_id, key})) chain = e->value();
  } else if (auto m = index_rows.get(table_id)) {
    if (auto e = m->value()->get(IndexMapKey{key.as_record()})) chain = e->value();
  }
  if (!chain) return true;
  TransactionRef tx = get_tx(tx_id);
  if (!tx) fatal("transaction should exist in txs map");
  std::shared_lock lock(chain->mu);
  for (std::size_t i = chain->versions.size(); i-- > 0;) {
    const RowVersion& v = chain->versions[i];
    if (is_visible_to(v, *tx)) return false;
    const auto e = v.end.unpack();
    if (!e) continue;
    if (e->kind == TxTimestampOrID::Kind::TxID) {
      if (e->value == tx_id) return false;
      const auto s = lookup_tx_state(e->value);
      if (s && s->kind() == TransactionState::Kind::Preparing && s->ts() < tx->begin_ts) {
        register_commit_dependency(*tx, e->value);
        return false;
      }
      if (s && s->kind() == TransactionState::Kind::Committed && s->ts() < tx->begin_ts) {
        return false;
      }
      continue;
    }
    if (e->value == tx->begin_ts) {
      fatal("begin_ts and committed end_ts cannot be equal: txn timestamps are strictly monotonic");
    }
    if (e->value < tx->begin_ts) return false;
  }
  return true;
}

}  // namespace qorda_core::mvcc
