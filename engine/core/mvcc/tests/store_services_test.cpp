// Garbage collection of version chains, the root-page map, rowid
// allocators and sequence bookkeeping.
#include <gtest/gtest.h>

#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/store_support.h"

namespace qorda_core::mvcc {
namespace {

PackedTs gc_ts(std::uint64_t t) { return PackedTs::timestamp(t); }
const PackedTs kNoStamp = PackedTs::none();

RowVersion gc_version(std::uint64_t id, PackedTs b, PackedTs e, bool resident = false,
                      WalPos at = {}) {
  RowVersion v;
  v.id = id;
  v.begin = b;
  v.end = e;
  v.btree_resident = resident;
  v.materialized_at = at;
  v.row = Row::table_row(RowID{-2, RowKey(std::int64_t{1})}, std::vector<std::uint8_t>{1, 0}, 1);
  return v;
}

TEST(MvccGc, TheChainRule) {
  constexpr std::uint64_t kAll = UINT64_MAX;
  struct Case {
    const char* name;
    std::vector<RowVersion> chain;
    std::uint64_t lwm;
    std::uint64_t cp;
    bool wal;
    std::vector<std::uint64_t> kept;  // ids left, in order
  };
  const WalPos bound{1, 5};
  const std::vector<Case> cases = {
      {"blanked versions go whatever the bounds",
       {gc_version(1, kNoStamp, kNoStamp), gc_version(2, gc_ts(3), kNoStamp)},
       0,
       0,
       false,
       {2}},
      {"ended and held by the file; then the sole survivor too",
       {gc_version(1, gc_ts(1), gc_ts(5)), gc_version(2, gc_ts(5), kNoStamp)},
       kAll,
       10,
       false,
       {}},
      {"a sole survivor newer than the file stays",
       {gc_version(1, gc_ts(1), gc_ts(5)), gc_version(2, gc_ts(12), kNoStamp)},
       kAll,
       10,
       false,
       {2}},
      {"a sole survivor a reader may still need stays",
       {gc_version(2, gc_ts(5), kNoStamp)},
       5,
       10,
       false,
       {2}},
      {"ended after the checkpoint but B-tree resident stays",
       {gc_version(1, gc_ts(1), gc_ts(15), true), gc_version(2, gc_ts(15), kNoStamp)},
       kAll,
       10,
       false,
       {1, 2}},
      {"ended after the checkpoint, not resident, with a current version goes",
       {gc_version(1, gc_ts(1), gc_ts(15)), gc_version(2, gc_ts(15), kNoStamp)},
       kAll,
       10,
       false,
       {2}},
      {"ended after the checkpoint without a current version stays",
       {gc_version(1, gc_ts(1), gc_ts(15))},
       kAll,
       10,
       false,
       {1}},
      {"a pending delete stays",
       {gc_version(1, gc_ts(1), PackedTs::tx_id(9))},
       kAll,
       10,
       false,
       {1}},
      {"ended after the low-water mark stays",
       {gc_version(1, gc_ts(1), gc_ts(8)), gc_version(2, gc_ts(8), kNoStamp)},
       7,
       10,
       false,
       {1, 2}},
      {"by WAL position: materialized in time goes, unmaterialized stays",
       {gc_version(1, gc_ts(1), gc_ts(2), false, {1, 3}), gc_version(2, gc_ts(2), gc_ts(4)),
        gc_version(3, gc_ts(4), kNoStamp, false, {1, 9})},
       kAll,
       0,
       true,
       {2, 3}},
      {"by WAL position: a materialized sole survivor goes",
       {gc_version(3, gc_ts(4), kNoStamp, false, {1, 5})},
       kAll,
       0,
       true,
       {}},
  };
  MvStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = c.chain;
    const auto removed = store.gc_version_chain(chain, c.lwm, c.cp, c.wal, bound);
    std::vector<std::uint64_t> ids;
    for (const auto& v : chain) ids.push_back(v.id);
    EXPECT_EQ(ids, c.kept);
    EXPECT_EQ(removed, c.chain.size() - c.kept.size());
  }
}

TEST(MvccGc, IncrementalPassesResumeAndWrap) {
  MvStore store;
  store.clock.reset(100);
  const std::int64_t n = 5000;
  for (std::int64_t k = 1; k <= n; ++k) {
    RowVersion v = gc_version(static_cast<std::uint64_t>(k), gc_ts(1), gc_ts(2));
    v.row.id = RowID{-2, RowKey(k)};
    store.insert_version(v.row.id, v);
  }
  // A row of a table whose B-tree readers cannot all see yet.
  RowVersion gated = gc_version(9000, gc_ts(1), gc_ts(2));
  gated.row.id = RowID{-3, RowKey(std::int64_t{1})};
  store.insert_version(gated.row.id, gated);
  RootEntry late;
  late.root_page = 3;
  late.wal_pos = {2, 1};
  store.table_id_to_rootpage.insert(-3, late);
  {
    std::unique_lock lock(store.backfill_floor_mu);
    store.backfill_floor = {1, 5};
  }
  store.durable_txid_max.store(50);
  const auto reader = store.begin_tx().value();  // low-water mark 100
  EXPECT_EQ(store.live_version_count_approx.load(), static_cast<std::uint64_t>(n + 1));
  store.gc_incremental();
  // 4096 chains visited; the gated one (table -3 comes first) counts too.
  EXPECT_EQ(store.live_version_count_approx.load(), static_cast<std::uint64_t>(n + 1 - 4095));
  EXPECT_EQ(store.gc_last_lwm.load(), UINT64_MAX);  // the table phase has not wrapped
  store.gc_incremental();
  // The row of the gated table is left.
  EXPECT_EQ(store.live_version_count_approx.load(), 1u);
  EXPECT_EQ(store.gc_last_lwm.load(), 100u);
  // Same mark again: nothing is visited, the baseline is refreshed.
  store.live_version_count_approx.store(7);
  store.gc_incremental();
  EXPECT_EQ(store.live_versions_at_last_gc.load(), 7u);
  EXPECT_EQ(store.rows.get(gated.row.id)->value()->versions.size(), 1u);
  store.rollback_tx(reader);
  epoch::flush();
}

TEST(MvccGc, FullPassPrunesFinalizedStates) {
  MvStore store;
  store.finalized_tx_states.insert(77u, TransactionState::committed(5));
  store.finalized_tx_states.insert(78u, TransactionState::committed(6));
  ChainRef chain = store.get_or_create_table_row_versions(RowID{-2, RowKey(std::int64_t{1})});
  {
    std::unique_lock lock(chain->mu);
    chain->versions.push_back(gc_version(1, PackedTs::tx_id(78), kNoStamp));
  }
  ChainRef empty = store.get_or_create_table_row_versions(RowID{-2, RowKey(std::int64_t{2})});
  {
    std::unique_lock lock(empty->mu);
    chain->versions.push_back(gc_version(2, kNoStamp, kNoStamp));
  }
  store.drop_unused_row_versions_inner(true);
  EXPECT_FALSE(store.finalized_tx_states.get(77u));
  EXPECT_TRUE(store.finalized_tx_states.get(78u));
  EXPECT_FALSE(store.rows.get(RowID{-2, RowKey(std::int64_t{2})}));
  EXPECT_TRUE(store.rows.get(RowID{-2, RowKey(std::int64_t{1})}));
  epoch::flush();
}

TEST(MvccRootMap, RootPagesToTableIds) {
  MvStore store;
  EXPECT_EQ(store.try_get_table_id_from_root_page_at(-7, 0), std::optional<MVTableId>(-7));
  RootEntry closed;
  closed.root_page = 5;
  closed.end_ts = 100;
  RootEntry open;
  open.root_page = 5;
  store.table_id_to_rootpage.insert(-9, open);
  store.table_id_to_rootpage.insert(-4, closed);
  EXPECT_EQ(store.try_get_table_id_from_root_page_at(5, 50), std::optional<MVTableId>(-4));
  EXPECT_EQ(store.try_get_table_id_from_root_page_at(5, 100), std::optional<MVTableId>(-9));
  EXPECT_EQ(store.get_table_id_from_root_page(5), -9);
  EXPECT_EQ(store.try_get_table_id_from_root_page_at(6, 0), std::nullopt);
  store.insert_table_id_to_rootpage(-20);
  EXPECT_EQ(store.current_root_page(-20), std::nullopt);
  EXPECT_EQ(store.next_table_id.load(), -21);
  store.insert_table_id_to_rootpage(-3);  // above the next id: no change
  EXPECT_EQ(store.next_table_id.load(), -21);
}

TEST(MvccRootMap, BootstrapBindingsNamesAndTheCheckpointBound) {
  MvStore store;
  const std::vector<std::int64_t> roots = {2, 9, 4};
  store.bootstrap_map_root_pages(roots);
  EXPECT_EQ(store.current_root_page(-9), std::optional<std::int64_t>(9));
  EXPECT_EQ(store.get_table_id_from_root_page(4), -4);
  EXPECT_EQ(store.next_table_id.load(), -10);
  // Names from the store's own schema rows, uncommitted ones included.
  const auto tx = store.begin_tx().value();
  const auto row = testing::schema_record("table", "made_here", -12);
  const RowID id{-1, RowKey(std::int64_t{3})};
  ASSERT_TRUE(store.insert_to_table_or_index(tx, Row::table_row(id, row, 5), false).ok());
  EXPECT_EQ(store.table_name_for_rootpage_in_mvcc_schema(12),
            std::optional<std::string>("made_here"));
  EXPECT_EQ(store.table_name_for_rootpage_in_mvcc_schema(-12),
            std::optional<std::string>("made_here"));
  EXPECT_EQ(store.table_name_for_rootpage_in_mvcc_schema(0), std::nullopt);
  EXPECT_EQ(store.table_name_for_rootpage_in_mvcc_schema(13), std::nullopt);
  store.rollback_tx(tx);
  // The checkpoint's bound: below the first preparing commit.
  store.last_committed_tx_ts.store(10);
  EXPECT_EQ(store.checkpoint_snapshot_ts(), 10u);
  std::vector<std::uint64_t> ids;
  for (std::uint64_t prep : {9u, 7u}) {
    ids.push_back(store.begin_tx().value());
    store.get_tx(ids.back())->state.store(TransactionState::preparing(prep));
  }
  EXPECT_EQ(store.checkpoint_snapshot_ts(), 6u);
  store.get_tx(ids[0])->state.store(TransactionState::preparing(0));
  EXPECT_EQ(store.checkpoint_snapshot_ts(), 0u);
  for (auto i : ids) store.rollback_tx(i);
  epoch::flush();
}

TEST(MvccRootMap, RowidAllocation) {
  struct Case {
    std::optional<std::int64_t> init;
    std::int64_t first;
    std::optional<std::int64_t> previous;
  };
  for (const Case& c : {Case{std::nullopt, 1, std::nullopt}, Case{-5, -4, -5}, Case{41, 42, 41}}) {
    RowidAllocator a;
    a.initialize(c.init);
    EXPECT_TRUE(a.initialized.load());
    auto r = a.get_next_rowid();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->second, c.previous);
  }
  RowidAllocator top;
  top.initialize(INT64_MAX - 1);
  EXPECT_EQ(top.get_next_rowid()->first, INT64_MAX);
  EXPECT_EQ(top.get_next_rowid(), std::nullopt);
  EXPECT_EQ(top.max_rowid.load(), INT64_MAX);
  // An insert raises the allocator; a smaller one leaves it.
  testing::LoggedStore s;
  const auto tx = s.store->begin_tx().value();
  s.put(tx, 1000, 1);
  s.put(tx, 3, 1);
  EXPECT_EQ(s.store->get_rowid_allocator(-2)->get_next_rowid()->first, 1001);
  s.store->rollback_tx(tx);
  epoch::flush();
}

TEST(MvccRootMap, Sequences) {
  MvStore store;
  store.set_sequence_watermark("MySeq", 10);
  store.set_sequence_watermark("MYSEQ", 5);
  EXPECT_EQ(store.sequence_watermarks.at("myseq"), 5);
  EXPECT_EQ(store.sequence_watermarks.size(), 1u);
  const auto tx = store.begin_tx().value();
  ASSERT_TRUE(store.register_sequence_allocation(tx, "S", 7).ok());
  ASSERT_TRUE(store.register_sequence_allocation(tx, "s", 3).ok());
  ASSERT_TRUE(store.register_sequence_allocation(tx, "s", 9).ok());
  EXPECT_EQ(store.sequence_allocations.at("s").at(tx), 3);
  auto gone = store.register_sequence_allocation(tx + 50, "s", 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), VarloError::Kind::NoSuchTransactionID);
  store.rollback_tx(tx);
  EXPECT_EQ(store.sequence_allocations.at("s").count(tx), 0u);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc
