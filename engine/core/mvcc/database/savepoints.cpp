// Savepoints: statement savepoints and named ones on one stack per
// transaction. Releasing folds a savepoint's records into the one below;
// rolling back removes the versions it created and revives those it ended.
#include <mutex>
#include <set>

#include "engine/core/mvcc/database/mv_store.h"

namespace qorda_core::mvcc {

namespace {

TransactionRef need_tx(const MvStore& store, std::uint64_t tx_id, const char* what) {
  TransactionRef tx = store.get_tx(tx_id);
  if (!tx) fatal("Transaction " + std::to_string(tx_id) + " not found while " + what);
  return tx;
}

Savepoint fresh_savepoint(Transaction& tx) {
  Savepoint sp;
  {
    std::shared_lock hl(tx.header_mu);
    sp.header = tx.header;
  }
  sp.header_dirty = tx.header_dirty.load();
  return sp;
}

// The index from the top of the first savepoint named `name`.
std::optional<std::size_t> find_named(const std::vector<Savepoint>& stack, std::string_view name) {
  for (std::size_t i = stack.size(); i-- > 0;) {
    if (stack[i].name && *stack[i].name == name) return i;
  }
  return std::nullopt;
}

void saturating_sub(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  std::uint64_t cur = a.load();
  while (!a.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

}  // namespace

void Savepoint::merge_from(Savepoint&& child) {
  auto append = [](auto& into, auto& from) {
    into.insert(into.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
  };
  append(created_table_versions, child.created_table_versions);
  append(created_index_versions, child.created_index_versions);
  append(deleted_table_versions, child.deleted_table_versions);
  append(deleted_index_versions, child.deleted_index_versions);
  append(write_set_additions, child.write_set_additions);
}

void MvStore::begin_savepoint(std::uint64_t tx_id) {
  TransactionRef tx = need_tx(*this, tx_id, "beginning savepoint");
  Savepoint sp = fresh_savepoint(*tx);
  std::unique_lock lock(tx->savepoints_mu);
  tx->savepoints.push_back(std::move(sp));
}

void MvStore::begin_named_savepoint(std::uint64_t tx_id, std::string name, bool began_transaction,
                                    std::int64_t fk_violation_snapshot) {
  TransactionRef tx = need_tx(*this, tx_id, "beginning named savepoint");
  Savepoint sp = fresh_savepoint(*tx);
  sp.name = std::move(name);
  sp.began_transaction = began_transaction;
  sp.fk_violation_snapshot = fk_violation_snapshot;
  std::unique_lock lock(tx->savepoints_mu);
  tx->savepoints.push_back(std::move(sp));
}

void MvStore::release_savepoint(std::uint64_t tx_id) {
  TransactionRef tx = get_tx(tx_id);
  if (!tx) return;
  std::unique_lock lock(tx->savepoints_mu);
  auto& stack = tx->savepoints;
  if (stack.empty() || stack.back().name) return;
  Savepoint top = std::move(stack.back());
  stack.pop_back();
  if (!stack.empty()) stack.back().merge_from(std::move(top));
}

bool MvStore::rollback_first_savepoint(std::uint64_t tx_id) {
  TransactionRef tx = need_tx(*this, tx_id, "rolling back savepoint");
  Savepoint top;
  {
    std::unique_lock lock(tx->savepoints_mu);
    auto& stack = tx->savepoints;
    if (stack.empty() || stack.back().name) return false;
    top = std::move(stack.back());
    stack.pop_back();
  }
  rollback_savepoint_changes(tx_id, std::move(top));
  return true;
}

ReleaseOutcome MvStore::release_named_savepoint(std::uint64_t tx_id, std::string_view name) {
  TransactionRef tx = need_tx(*this, tx_id, "releasing savepoint");
  std::unique_lock lock(tx->savepoints_mu);
  auto& stack = tx->savepoints;
  const auto at = find_named(stack, name);
  if (!at) return ReleaseOutcome::NotFound;
  if (*at == 0 && stack[0].began_transaction) return ReleaseOutcome::CommitTransaction;
  if (*at > 0) {
    for (std::size_t i = *at; i < stack.size(); ++i) stack[*at - 1].merge_from(std::move(stack[i]));
  }
  stack.resize(*at);
  return ReleaseOutcome::Released;
}

std::optional<std::int64_t> MvStore::rollback_to_named_savepoint(std::uint64_t tx_id,
                                                                 std::string_view name) {
  TransactionRef tx = need_tx(*this, tx_id, "rolling back named savepoint");
  std::vector<Savepoint> removed;
  std::int64_t snapshot = 0;
  {
    std::unique_lock lock(tx->savepoints_mu);
    auto& stack = tx->savepoints;
    const auto at = find_named(stack, name);
    if (!at) return std::nullopt;
    for (std::size_t i = *at; i < stack.size(); ++i) removed.push_back(std::move(stack[i]));
    stack.resize(*at);
    const Savepoint& found = removed.front();
    Savepoint again;
    again.name = found.name;
    again.began_transaction = found.began_transaction;
    again.fk_violation_snapshot = found.fk_violation_snapshot;
    again.header = found.header;
    again.header_dirty = found.header_dirty;
    snapshot = found.fk_violation_snapshot;
    stack.push_back(std::move(again));
  }
  for (std::size_t i = removed.size(); i-- > 0;) {
    rollback_savepoint_changes(tx_id, std::move(removed[i]));
  }
  return snapshot;
}

void MvStore::rollback_savepoint_changes(std::uint64_t tx_id, Savepoint sp) {
  std::set<RowID> touched;
  auto drop_created = [&](const ChainRef& chain, std::uint64_t vid) {
    std::unique_lock cl(chain->mu);
    const std::size_t n =
        std::erase_if(chain->versions, [vid](const RowVersion& v) { return v.id == vid; });
    saturating_sub(live_version_count_approx, n);
  };
  auto revive = [](const ChainRef& chain, std::uint64_t vid) {
    std::unique_lock cl(chain->mu);
    for (RowVersion& v : chain->versions) {
      if (v.id == vid) {
        v.end = PackedTs::none();
        v.materialized_at = WalPos{};
        break;
      }
    }
  };
  auto index_chain = [&](MVTableId index_id, const IndexKeyRef& key) -> ChainRef {
    auto m = index_rows.get(index_id);
    if (!m) return nullptr;
    auto e = m->value()->get(IndexMapKey{key});
    return e ? e->value() : nullptr;
  };
  for (const auto& [id, vid] : sp.created_table_versions) {
    touched.insert(id);
    if (auto e = rows.get(id)) drop_created(e->value(), vid);
  }
  for (const auto& [index_id, key, vid] : sp.created_index_versions) {
    if (ChainRef c = index_chain(index_id, key)) drop_created(c, vid);
  }
  for (const auto& [id, vid] : sp.deleted_table_versions) {
    touched.insert(id);
    if (auto e = rows.get(id)) revive(e->value(), vid);
  }
  for (const auto& [index_id, key, vid] : sp.deleted_index_versions) {
    if (ChainRef c = index_chain(index_id, key)) revive(c, vid);
  }
  for (const auto& [id, chain] : sp.write_set_additions) touched.insert(id);
  TransactionRef tx = get_tx(tx_id);
  if (!touched.empty() && tx) {
    std::lock_guard lock(tx->write_set_mu);
    auto& ws = tx->write_set;
    std::vector<std::pair<RowID, ChainRef>> kept;
    kept.reserve(ws.entries.size());
    for (auto& entry : ws.entries) {
      bool stays = touched.count(entry.first) == 0;
      if (!stays) {
        ChainRef now;
        if (entry.first.row_id.is_int()) {
          if (auto e = rows.get(entry.first)) now = e->value();
        } else {
          now = index_chain(entry.first.table_id, entry.first.row_id.as_record());
        }
        if (now) {
          std::shared_lock cl(now->mu);
          for (const RowVersion& v : now->versions) {
            stays = stays || v.begin.is_tx(tx_id) || v.end.is_tx(tx_id);
          }
        }
      }
      if (stays) {
        kept.push_back(std::move(entry));
      } else {
        ws.seen_chains.erase(entry.second.get());
      }
    }
    ws.entries = std::move(kept);
  }
  if (!tx) fatal("Transaction " + std::to_string(tx_id) + " not found while restoring savepoint");
  {
    std::unique_lock hl(tx->header_mu);
    tx->header = std::move(sp.header);
  }
  tx->header_dirty.store(sp.header_dirty);
}

}  // namespace qorda_core::mvcc
