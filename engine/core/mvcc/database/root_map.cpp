// The root-page map, rowid allocation and sequence bookkeeping.
#include <mutex>

#include "common/ascii.h"
#include "common/log.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/database/store_util.h"
#include "engine/core/mvcc/log/portable_logical.h"
#include "engine/core/types/record.h"

namespace qorda_core::mvcc {

using detail::kTarget;
using detail::no_such_tx;

void RowidAllocator::initialize(std::optional<std::int64_t> max) {
  OMBRY_LOG(trace, kTarget,
            "initialize(" + (max ? std::to_string(*max) : std::string("None")) + ")");
  if (max) {
    std::int64_t cur = max_rowid.load();
    for (;;) {
      const std::int64_t want = cur == 0 ? *max : std::max(cur, *max);
      if (max_rowid.compare_exchange_weak(cur, want)) break;
    }
  }
  initialized.store(true);
}

std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>>
RowidAllocator::get_next_rowid() {
  std::int64_t cur = max_rowid.load();
  for (;;) {
    if (cur == INT64_MAX) {
      OMBRY_LOG(trace, kTarget, "get_next_rowid(max)");
      return std::nullopt;
    }
    if (max_rowid.compare_exchange_weak(cur, cur + 1)) break;
  }
  OMBRY_LOG(trace, kTarget, "get_next_rowid(" + std::to_string(cur + 1) + ")");
  return std::pair{cur + 1, cur == 0 ? std::nullopt : std::optional<std::int64_t>(cur)};
}

std::optional<std::pair<BtreeKind, std::int64_t>> sqlite_schema_btree_identity(
    const RowVersion& v) {
  if (v.row.id.table_id != -1) return std::nullopt;
  const auto payload = v.row.payload();
  auto type = types::immutable_record::value(payload, 0);
  auto root = types::immutable_record::value(payload, 3);
  if (!type.ok() || !root.ok()) return std::nullopt;
  if (!type.value().is_text()) {
    fatal("sqlite_schema.type column must be TEXT, got " + type.value().debug());
  }
  BtreeKind kind = BtreeKind::Table;
  if (type.value().text_view() == "table") {
    kind = BtreeKind::Table;
  } else if (type.value().text_view() == "index") {
    kind = BtreeKind::Index;
  } else {
    return std::nullopt;
  }
  const auto page = root.value().as_integer();
  if (!page) fatal("sqlite_schema.rootpage column must be INTEGER, got " + root.value().debug());
  if (*page == 0) return std::nullopt;
  return std::pair{kind, *page};
}

void MvStore::insert_table_id_to_rootpage(MVTableId table_id) {
  table_id_to_rootpage.insert(table_id, RootEntry{});
  std::int64_t cur = next_table_id.load();
  while (table_id <= cur && !next_table_id.compare_exchange_weak(cur, table_id - 1)) {
  }
}

std::optional<std::int64_t> MvStore::current_root_page(MVTableId table_id) const {
  auto e = table_id_to_rootpage.get(table_id);
  if (!e) return std::nullopt;
  return e->value().root_page;
}

std::optional<MVTableId> MvStore::try_get_table_id_from_root_page_at(std::int64_t root_page,
                                                                     std::uint64_t ts) const {
  if (root_page < 0) return root_page;
  std::optional<MVTableId> best;
  std::uint64_t best_end = 0;
  for (auto it = table_id_to_rootpage.iter(); auto e = it.next();) {
    const RootEntry& r = e->value();
    if (r.root_page != root_page) continue;
    if (!(r.end_ts == UINT64_MAX || ts < r.end_ts)) continue;
    if (!best || r.end_ts < best_end) {
      best = e->key();
      best_end = r.end_ts;
    }
  }
  return best;
}

MVTableId MvStore::get_table_id_from_root_page(std::int64_t root_page) const {
  auto t = try_get_table_id_from_root_page_at(root_page, UINT64_MAX);
  if (!t) fatal("Positive root page is not mapped to a table id: " + std::to_string(root_page));
  return *t;
}

std::optional<std::string> MvStore::table_name_for_rootpage_in_mvcc_schema(
    std::int64_t root_page) const {
  if (root_page == 0) return std::nullopt;
  auto range = rows.range(OwnedBound<RowID>::included(RowID{-1, RowKey(INT64_MIN)}),
                          OwnedBound<RowID>::included(RowID{-1, RowKey(INT64_MAX)}));
  while (auto e = range.next()) {
    std::shared_lock lock(e->value()->mu);
    const auto& vs = e->value()->versions;
    for (std::size_t i = vs.size(); i-- > 0;) {
      if (!vs[i].end.is_none() || !vs[i].row.data) continue;
      auto row = portable_schema_row_from_record(*vs[i].row.data);
      if (!row.ok()) continue;
      if (row.value().rootpage == root_page || row.value().rootpage == -root_page) {
        return row.value().name;
      }
    }
  }
  return std::nullopt;
}

void MvStore::bootstrap_map_root_pages(std::span<const std::int64_t> root_pages) {
  for (std::int64_t r : root_pages) {
    if (r <= 0) fatal("bootstrap root page must be positive: " + std::to_string(r));
    RootEntry e;
    e.root_page = r;
    table_id_to_rootpage.insert(-r, e);
    std::int64_t cur = next_table_id.load();
    while (-r <= cur && !next_table_id.compare_exchange_weak(cur, -r - 1)) {
    }
  }
}

std::uint64_t MvStore::checkpoint_snapshot_ts() {
  std::lock_guard lock(clock.mutex());
  clock.get_timestamp_locked();
  const std::uint64_t last = last_committed_tx_ts.load();
  std::optional<std::uint64_t> first_preparing;
  for (auto it = txs.iter(); auto e = it.next();) {
    const TransactionState s = e->value()->state.load();
    if (s.kind() == TransactionState::Kind::Preparing) {
      first_preparing = std::min(first_preparing.value_or(UINT64_MAX), s.ts());
    }
  }
  const std::uint64_t bound =
      first_preparing ? (*first_preparing == 0 ? 0 : *first_preparing - 1) : UINT64_MAX - 1;
  return std::min(bound, last);
}

void MvStore::set_sequence_watermark(std::string_view name, std::int64_t value) {
  std::lock_guard lock(sequence_mu);
  sequence_watermarks[ombry::ascii::lower(name)] = value;
}

VResult<void> MvStore::register_sequence_allocation(std::uint64_t tx_id, std::string_view name,
                                                    std::int64_t value) {
  TransactionRef tx = get_tx(tx_id);
  if (!tx) return ombry::err(no_such_tx(tx_id));
  const auto k = tx->state.load().kind();
  if (k != TransactionState::Kind::Active && k != TransactionState::Kind::Preparing) {
    fatal("sequence allocation must be registered while the transaction is active or preparing");
  }
  std::lock_guard lock(sequence_mu);
  auto& per_tx = sequence_allocations[ombry::ascii::lower(name)];
  auto [it, fresh] = per_tx.emplace(tx_id, value);
  if (!fresh) it->second = std::min(it->second, value);
  return {};
}

}  // namespace qorda_core::mvcc
