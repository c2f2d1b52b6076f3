// Garbage collection of version chains: the rule for one chain, the
// bounded incremental pass a commit runs, and the full pass of the
// checkpoint.
#include <mutex>
#include <set>
#include <vector>

#include "common/log.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/database/store_util.h"

namespace qorda_core::mvcc {

using detail::kTarget;

namespace {

constexpr std::size_t kGcSlice = 4096;

bool is_ts(PackedTs p) {
  const auto u = p.unpack();
  return u && u->kind == TxTimestampOrID::Kind::Timestamp;
}

std::uint64_t ts_of(PackedTs p) { return p.unpack()->value; }

bool materialized_by(const RowVersion& v, WalPos bound) {
  return v.materialized_at != WalPos{} && v.materialized_at <= bound;
}

void saturating_sub(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  std::uint64_t cur = a.load();
  while (!a.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

}  // namespace

std::uint64_t MvStore::compute_lwm() const {
  std::uint64_t lwm = UINT64_MAX;
  for (auto it = txs.iter(); auto e = it.next();) {
    const auto k = e->value()->state.load().kind();
    if (k == TransactionState::Kind::Active || k == TransactionState::Kind::Preparing) {
      lwm = std::min(lwm, e->value()->begin_ts);
    }
  }
  return lwm;
}

WalPos MvStore::compute_min_reader_mark() const {
  WalPos mark = WalPos::all_ones();
  for (auto it = txs.iter(); auto e = it.next();) {
    const auto k = e->value()->state.load().kind();
    if (k == TransactionState::Kind::Active || k == TransactionState::Kind::Preparing) {
      mark = std::min(mark, e->value()->begin_wal_pos);
    }
  }
  return mark;
}

WalPos MvStore::wal_bound() {
  WalPos floor;
  {
    std::shared_lock lock(backfill_floor_mu);
    floor = backfill_floor;
  }
  return std::min(floor, compute_min_reader_mark());
}

bool MvStore::table_gate_passes(MVTableId table_id, WalPos bound) const {
  auto e = table_id_to_rootpage.get(table_id);
  return !e || e->value().wal_pos <= bound;
}

std::uint64_t MvStore::gc_version_chain(std::vector<RowVersion>& versions, std::uint64_t lwm,
                                        std::uint64_t checkpoint_bound, bool use_wal_positions,
                                        WalPos wal_bound) {
  const std::size_t before = versions.size();
  std::erase_if(versions, [](const RowVersion& v) { return v.begin.is_none() && v.end.is_none(); });
  bool has_current = false;
  for (const RowVersion& v : versions)
    has_current = has_current || (is_ts(v.begin) && v.end.is_none());
  std::erase_if(versions, [&](const RowVersion& v) {
    if (!is_ts(v.end) || ts_of(v.end) > lwm) return false;
    if (use_wal_positions) return materialized_by(v, wal_bound);
    if (ts_of(v.end) <= checkpoint_bound) return true;
    return !v.btree_resident && has_current;
  });
  if (versions.size() == 1) {
    const RowVersion& v = versions[0];
    if (is_ts(v.begin) && v.end.is_none()) {
      const std::uint64_t b = ts_of(v.begin);
      const bool gone = use_wal_positions ? materialized_by(v, wal_bound) && b < lwm
                                          : b <= checkpoint_bound && b < lwm;
      if (gone) versions.clear();
    }
  }
  if (versions.capacity() > 16 && versions.size() < versions.capacity() / 4) {
    std::vector<RowVersion> smaller;
    smaller.reserve(versions.capacity() / 4);
    for (RowVersion& v : versions) smaller.push_back(std::move(v));
    versions.swap(smaller);
  }
  return before - versions.size();
}

// With passive checkpoints each chain is judged under the clock mutex
// against a fresh low-water mark, so that no transaction begins meanwhile.
std::uint64_t MvStore::gc_incremental_chain(VersionChain& chain, std::uint64_t lwm,
                                            std::uint64_t cp, WalPos bound, bool passive) {
  if (!passive) {
    std::unique_lock cl(chain.mu);
    return gc_version_chain(chain.versions, lwm, cp, false, bound);
  }
  std::lock_guard clock_lock(clock.mutex());
  clock.get_timestamp_locked();
  const std::uint64_t mark = compute_lwm();
  std::unique_lock cl(chain.mu);
  return gc_version_chain(chain.versions, mark, cp, true, bound);
}

std::uint64_t MvStore::gc_tables(std::uint64_t lwm, std::uint64_t cp, WalPos bound, bool passive) {
  std::optional<RowID> start;
  {
    std::lock_guard lock(gc_cursor_mu);
    start = gc_table_cursor;
  }
  auto range = start
                   ? rows.range(OwnedBound<RowID>::excluded(*start), OwnedBound<RowID>::unbounded())
                   : rows.range(OwnedBound<RowID>::unbounded(), OwnedBound<RowID>::unbounded());
  std::uint64_t removed = 0;
  std::size_t visited = 0;
  std::optional<RowID> last;
  while (visited < kGcSlice) {
    auto e = range.next();
    if (!e) {
      last.reset();
      break;
    }
    ++visited;
    last = e->key();
    if (!table_gate_passes(e->key().table_id, bound)) continue;
    removed += gc_incremental_chain(*e->value(), lwm, cp, bound, passive);
  }
  std::lock_guard lock(gc_cursor_mu);
  gc_table_cursor = visited < kGcSlice ? std::nullopt : last;
  return removed;
}

std::uint64_t MvStore::gc_indexes(std::uint64_t lwm, std::uint64_t cp, WalPos bound, bool passive) {
  std::optional<std::pair<MVTableId, IndexKeyRef>> start;
  {
    std::lock_guard lock(gc_cursor_mu);
    start = gc_index_cursor;
  }
  std::uint64_t removed = 0;
  std::size_t visited = 0;
  std::optional<std::pair<MVTableId, IndexKeyRef>> last;
  bool ran_out = true;
  auto outer = start ? index_rows.range(OwnedBound<MVTableId>::included(start->first),
                                        OwnedBound<MVTableId>::unbounded())
                     : index_rows.range(OwnedBound<MVTableId>::unbounded(),
                                        OwnedBound<MVTableId>::unbounded());
  bool first = true;
  while (auto idx = outer.next()) {
    const bool resume = first && start && idx->key() == start->first;
    first = false;
    if (!table_gate_passes(idx->key(), bound)) continue;
    auto inner =
        resume ? idx->value()->range(OwnedBound<IndexMapKey>::excluded(IndexMapKey{start->second}),
                                     OwnedBound<IndexMapKey>::unbounded())
               : idx->value()->range(OwnedBound<IndexMapKey>::unbounded(),
                                     OwnedBound<IndexMapKey>::unbounded());
    while (auto e = inner.next()) {
      if (visited == kGcSlice) {
        ran_out = false;
        break;
      }
      ++visited;
      last = std::pair{idx->key(), e->key().key};
      removed += gc_incremental_chain(*e->value(), lwm, cp, bound, passive);
    }
    if (!ran_out) break;
  }
  std::lock_guard lock(gc_cursor_mu);
  gc_index_cursor = ran_out ? std::nullopt : last;
  return removed;
}

void MvStore::gc_incremental() {
  const bool passive = experimental_mvcc_passive_checkpoint;
  if (!passive && !take_checkpoint_read_lock()) return;
  auto release_guard = [&] {
    if (!passive) blocking_checkpoint_lock.read_unlock();
  };
  bool expected = false;
  if (!gc_in_progress.compare_exchange_strong(expected, true)) {
    release_guard();
    return;
  }
  std::uint64_t lwm = 0;
  if (passive) {
    std::lock_guard lock(clock.mutex());
    clock.get_timestamp_locked();
    lwm = compute_lwm();
  } else {
    // Under the clock mutex every begun transaction is in the map, and a
    // later one begins above the clock's next value: bounding the mark by
    // it keeps the versions that a reader beginning during the pass, or
    // one being published right now, can still see (with nobody open an
    // all-ones mark would let such a reader's rows go).
    std::lock_guard lock(clock.mutex());
    lwm = std::min(compute_lwm(), clock.peek_locked());
  }
  if (lwm != UINT64_MAX && lwm == gc_last_lwm.load()) {
    live_versions_at_last_gc.store(live_version_count_approx.load());
    gc_in_progress.store(false);
    release_guard();
    return;
  }
  const std::uint64_t cp = durable_txid_max.load();
  std::uint64_t removed = gc_tables(lwm, cp, wal_bound(), passive);
  removed += gc_indexes(lwm, cp, wal_bound(), passive);
  saturating_sub(live_version_count_approx, removed);
  live_versions_at_last_gc.store(live_version_count_approx.load());
  bool wrapped = false;
  {
    std::lock_guard lock(gc_cursor_mu);
    wrapped = !gc_table_cursor && !gc_index_cursor;
  }
  if (wrapped) gc_last_lwm.store(lwm);
  if (removed > 0) {
    OMBRY_LOG(debug, kTarget,
              "gc_incremental: reclaimed " + std::to_string(removed) + " versions, live~" +
                  std::to_string(live_version_count_approx.load()));
  }
  gc_in_progress.store(false);
  release_guard();
}

std::uint64_t MvStore::drop_unused_row_versions_inner(bool remove_empty_chains) {
  const std::uint64_t lwm = compute_lwm();
  const std::uint64_t cp = durable_txid_max.load();
  const bool wal = experimental_mvcc_passive_checkpoint;
  std::set<std::uint64_t> referenced;
  auto note = [&](const std::vector<RowVersion>& vs) {
    for (const RowVersion& v : vs) {
      for (PackedTs p : {v.begin, v.end}) {
        const auto u = p.unpack();
        if (u && u->kind == TxTimestampOrID::Kind::TxID) referenced.insert(u->value);
      }
    }
  };
  std::uint64_t removed = 0;
  WalPos bound = wal_bound();
  std::vector<RowID> empty_rows;
  for (auto it = rows.iter(); auto e = it.next();) {
    if (!table_gate_passes(e->key().table_id, bound)) continue;
    std::unique_lock cl(e->value()->mu);
    removed += gc_version_chain(e->value()->versions, lwm, cp, wal, bound);
    note(e->value()->versions);
    if (remove_empty_chains && e->value()->versions.empty()) empty_rows.push_back(e->key());
  }
  for (const RowID& id : empty_rows) rows.remove(id);
  bound = wal_bound();
  for (auto it = index_rows.iter(); auto idx = it.next();) {
    if (!table_gate_passes(idx->key(), bound)) continue;
    std::vector<IndexMapKey> empty_keys;
    for (auto kit = idx->value()->iter(); auto e = kit.next();) {
      std::unique_lock cl(e->value()->mu);
      removed += gc_version_chain(e->value()->versions, lwm, cp, wal, bound);
      note(e->value()->versions);
      if (remove_empty_chains && e->value()->versions.empty()) empty_keys.push_back(e->key());
    }
    for (const IndexMapKey& k : empty_keys) idx->value()->remove(k);
  }
  saturating_sub(live_version_count_approx, removed);
  std::vector<std::uint64_t> unreferenced;
  for (auto it = finalized_tx_states.iter(); auto e = it.next();) {
    if (referenced.count(e->key()) == 0) unreferenced.push_back(e->key());
  }
  for (std::uint64_t id : unreferenced) finalized_tx_states.remove(id);
  OMBRY_LOG(debug, kTarget,
            "drop_unused_row_versions() -> dropped " + std::to_string(removed) +
                ", pruned_finalized=" + std::to_string(unreferenced.size()));
  return removed;
}

}  // namespace qorda_core::mvcc
