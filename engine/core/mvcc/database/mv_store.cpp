#include "engine/core/mvcc/database/mv_store.h"

#include <thread>

#include "common/log.h"

namespace qorda_core::mvcc {

namespace {

constexpr std::string_view kTarget = "engine::mvcc::database";
constexpr int kCheckpointGateAttempts = 1000000;

std::uint32_t schema_cookie(const std::vector<std::uint8_t>& header) {
  if (header.size() < 44) return 0;
  return (std::uint32_t{header[40]} << 24) | (std::uint32_t{header[41]} << 16) |
         (std::uint32_t{header[42]} << 8) | header[43];
}

void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

VarloError no_such_tx(std::uint64_t id) {
  return VarloError::no_such_transaction_id(std::to_string(id));
}

io::IOResult<void> yield_now() {
  io::Completion c = io::Completion::new_yield();
  c.complete(0);
  return io::IOResult<void>::IO(std::move(c));
}

}  // namespace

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

VResult<std::uint64_t> MvStore::begin_tx(std::optional<std::uint64_t> expected_generation) {
  const bool gate = !experimental_mvcc_passive_checkpoint;
  if (gate && !take_checkpoint_read_lock()) return ombry::err(VarloError::busy());
  const std::uint64_t id = tx_ids.fetch_add(1);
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
    // No write-ahead log beneath yet: every position is readable.
    tx = std::make_shared<Transaction>(id, begin_ts, std::move(header), WalPos::all_ones(),
                                       generation);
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
  tx->state.store(TransactionState::aborted());
  unlock_commit_lock_if_held(*tx);
  std::unordered_set<std::uint64_t> dependents;
  {
    std::lock_guard lock(tx->commit_dep_mu);
    dependents.swap(tx->commit_dep_set);
  }
  if (dependents.count(tx_id) != 0) {
    fatal("rollback_tx: transaction has itself in its own commit_dep_set");
  }
  for (std::uint64_t d : dependents) {
    if (auto dep = get_tx(d)) {
      dep->dependency_aborted.store(true);
      dep->pending_dependencies.fetch_sub(1);
    }
  }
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
  txs.remove(tx_id);
  if (held) blocking_checkpoint_lock.read_unlock();
}

std::unique_ptr<CommitStateMachine> MvStore::commit_tx(std::uint64_t tx_id) {
  return std::make_unique<CommitStateMachine>(*this, tx_id);
}

// ---- visibility ----

void MvStore::register_commit_dependency(const Transaction& tx, std::uint64_t depends_on) const {
  if (depends_on == tx.tx_id) fatal("transaction cannot depend on itself");
  TransactionRef dep = get_tx(depends_on);
  if (!dep) return;
  std::unique_lock lock(dep->commit_dep_mu);
  const TransactionState s = dep->state.load();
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
      if (dep->commit_dep_set.insert(tx.tx_id).second) {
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
          register_commit_dependency(t, w->tx_id);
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
        register_commit_dependency(t, d->tx_id);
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
  if (!is_index) {
    if (!row.id.row_id.is_int()) fatal("RowKey is not an integer");
    auto chain = insert_version(row.id, std::move(v));
    if (!chain) return ombry::err(VarloError::out_of_memory());
    auto alloc = get_rowid_allocator(row.id.table_id);
    const std::int64_t rowid = row.id.row_id.as_int();
    std::int64_t cur = alloc->max_rowid.load();
    while (rowid > cur && !alloc->max_rowid.compare_exchange_weak(cur, rowid)) {
    }
    tx->record_created_table_version(row.id, v.id);
    tx->insert_to_write_set(row.id, *chain);
    return {};
  }
  if (row.id.row_id.is_int()) fatal("Index writes must be to a record");
  const std::uint64_t vid = v.id;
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
  TransactionRef tx = get_tx(tx_id);
  if (!tx) fatal("transaction should exist in txs map");
  ChainRef chain;
  if (key.is_int()) {
    if (auto e = rows.get(RowID{table_id, key})) chain = e->value();
  } else if (auto m = index_rows.get(table_id)) {
    if (auto e = m->value()->get(IndexMapKey{key.as_record()})) chain = e->value();
  }
  if (!chain) return true;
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

// ---- commit ----

VResult<io::IOResult<void>> CommitStateMachine::step() {
  for (;;) {
    switch (TRY(transition())) {
      case Transition::Continue:
        continue;
      case Transition::Yield:
        return yield_now();
      case Transition::Done:
        return io::IOResult<void>();
    }
  }
}

VResult<CommitStateMachine::Transition> CommitStateMachine::transition() {
  if (state_ == State::Done) {
    fatal(
        "internal error: entered unreachable code: StateMachine::transition: state machine "
        "is finalized");
  }
  TransactionRef tx = store_.get_tx(tx_id_);
  if (!tx) {
    if (state_ <= State::WaitForDependencies) return ombry::err(VarloError::tx_terminated());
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
      state_ = State::CommitEnd;
      return Transition::Continue;
    }
    case State::CommitEnd:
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
      state_ = State::Done;
      return Transition::Done;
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

bool CommitStateMachine::rewrite(Transaction& tx) {
  std::lock_guard lock(tx.write_set_mu);
  if (cursor_ == 0 && tx.state.load() != TransactionState::committed(end_ts_)) {
    fatal("RewriteLiveVersions requires a committed transaction state");
  }
  const auto& entries = tx.write_set.entries;
  const std::size_t stop = std::min(entries.size(), cursor_ + 1024);
  for (; cursor_ < stop; ++cursor_) {
    VersionChain& chain = *entries[cursor_].second;
    std::unique_lock cl(chain.mu);
    for (RowVersion& v : chain.versions) {
      if (v.begin.is_tx(tx_id_)) {
        v.begin = PackedTs::timestamp(end_ts_);
        v.materialized_at = WalPos{};
      }
      if (v.end.is_tx(tx_id_)) {
        v.end = PackedTs::timestamp(end_ts_);
        v.materialized_at = WalPos{};
      }
    }
  }
  return cursor_ >= entries.size();
}

void CommitStateMachine::finalize(Transaction& tx) {
  std::unordered_set<std::uint64_t> dependents;
  {
    std::lock_guard lock(tx.commit_dep_mu);
    dependents.swap(tx.commit_dep_set);
  }
  for (std::uint64_t d : dependents) {
    if (auto dep = store_.get_tx(d)) dep->pending_dependencies.fetch_sub(1);
  }
  store_.unlock_commit_lock_if_held(tx);
  {
    std::shared_lock tl(tx.header_mu);
    std::unique_lock gl(store_.global_header_mu);
    const std::uint64_t prev = store_.last_committed_tx_ts.load();
    raise_to(store_.last_committed_tx_ts, end_ts_);
    if (end_ts_ >= prev) store_.global_header = tx.header;
  }
  if (store_.exclusive_tx.load() == tx_id_) store_.release_exclusive_tx(tx_id_);
  store_.remove_tx(tx_id_);
}

}  // namespace qorda_core::mvcc
