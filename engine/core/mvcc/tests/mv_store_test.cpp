// The store's words and rules one case at a time: packed stamps and states,
// index-key order, visibility, conflicts, dependencies, rollback and the
// exclusive writer's slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/types/record.h"

namespace qorda_core::mvcc {
namespace {

using K = TransactionState::Kind;

TEST(MvccWords, PackedStampsAndStates) {
  struct Stamp {
    std::optional<TxTimestampOrID> v;
    std::uint64_t word;
  };
  const std::vector<Stamp> stamps = {
      {std::nullopt, 0},
      {TxTimestampOrID::timestamp(0), std::uint64_t{1} << 62},
      {TxTimestampOrID::tx_id(0), std::uint64_t{1} << 63},
      {TxTimestampOrID::timestamp(5), (std::uint64_t{1} << 62) | 5},
      {TxTimestampOrID::tx_id(TIMESTAMP_MASK), (std::uint64_t{1} << 63) | TIMESTAMP_MASK},
  };
  for (const auto& s : stamps) {
    EXPECT_EQ(PackedTs::pack(s.v).word(), s.word);
    EXPECT_EQ(PackedTs::pack(s.v).unpack(), s.v);
  }
  struct State {
    TransactionState s;
    std::uint64_t word;
    const char* text;
  };
  const std::vector<State> states = {
      {TransactionState::active(), 0, "Active"},
      {TransactionState::aborted(), 1, "Aborted"},
      {TransactionState::terminated(), 2, "Terminated"},
      {TransactionState::preparing(0), std::uint64_t{1} << 62, "Preparing(0)"},
      {TransactionState::committed(0), std::uint64_t{1} << 63, "Committed(0)"},
      {TransactionState::committed(9), (std::uint64_t{1} << 63) | 9, "Committed(9)"},
  };
  for (const auto& s : states) {
    EXPECT_EQ(s.s.encode(), s.word);
    EXPECT_EQ(TransactionState::decode(s.word), s.s);
    EXPECT_EQ(s.s.to_string(), s.text);
  }
}

IndexKeyRef key(std::vector<types::Value> values, std::shared_ptr<const types::IndexInfo> info) {
  auto rec = types::ImmutableRecord::from_values(std::span<const types::Value>(values)).value();
  auto bytes = rec.get_payload();
  return std::make_shared<const SortableIndexKey>(
      SortableIndexKey{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(info)});
}

std::shared_ptr<const types::IndexInfo> info(std::vector<types::KeyInfo> k) {
  auto i = std::make_shared<types::IndexInfo>();
  i->key_info = std::move(k);
  i->num_cols = i->key_info.size();
  return i;
}

TEST(MvccWords, IndexKeyOrder) {
  using types::Value;
  const types::KeyInfo asc{};
  types::KeyInfo desc{};
  desc.sort_order = types::SortOrder::Desc;
  types::KeyInfo nocase{};
  nocase.collation = types::CollationSeq::nocase();
  struct Case {
    std::shared_ptr<const types::IndexInfo> ia;
    std::vector<Value> a;
    std::shared_ptr<const types::IndexInfo> ib;
    std::vector<Value> b;
    int want;
  };
  const auto two = info({asc, asc});
  const std::vector<Case> cases = {
      {two,
       {Value::integer(1), Value::integer(2)},
       two,
       {Value::integer(1), Value::integer(3)},
       -1},
      // A descending column reverses only itself; a later column is not read.
      {info({desc, asc}),
       {Value::integer(1), Value::integer(9)},
       info({desc, asc}),
       {Value::integer(2), Value::integer(0)},
       1},
      // Only the smaller column count is compared.
      {info({asc}),
       {Value::integer(1), Value::integer(9)},
       two,
       {Value::integer(1), Value::integer(0)},
       0},
      {info({nocase}),
       {Value::text(std::string("ABC"))},
       info({nocase}),
       {Value::text(std::string("abc"))},
       0},
      {info({asc}),
       {Value::text(std::string("ABC"))},
       info({asc}),
       {Value::text(std::string("abc"))},
       -1},
      {info({asc}), {Value::null()}, info({asc}), {Value::integer(-5)}, -1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = key(c.a, c.ia)->compare(*key(c.b, c.ib)).value();
    EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.want) << i;
  }
  // Equality follows the comparison, not the bytes.
  EXPECT_TRUE(key({Value::text(std::string("x"))}, info({nocase}))
                  ->equals(*key({Value::text(std::string("X"))}, info({nocase}))));
  const auto k = key({Value::integer(1), Value::null(), Value::integer(7)}, info({asc, asc, asc}));
  EXPECT_FALSE(k->contains_null(0).value());
  EXPECT_FALSE(k->contains_null(1).value());
  EXPECT_TRUE(k->contains_null(2).value());
  const auto other = key({Value::integer(1)}, info({asc}));
  EXPECT_TRUE(k->matches_prefix(other->key, 0).value());
  EXPECT_TRUE(k->matches_prefix(other->key, 1).value());
  EXPECT_FALSE(k->matches_prefix(other->key, 2).value());
  // Integer keys before record keys; tables by signed id.
  const RowID a{-3, RowKey(std::int64_t{100})};
  const RowID b{-3, RowKey(other)};
  const RowID c{-2, RowKey(std::int64_t{-100})};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

struct Fixture {
  MvStore store;
  RowID id(std::int64_t k) const { return RowID{-2, RowKey(k)}; }
  void put(std::uint64_t tx, std::int64_t k) {
    const std::vector<std::uint8_t> rec = {0x02, 0x01, static_cast<std::uint8_t>(k)};
    ASSERT_TRUE(store.insert_to_table_or_index(tx, Row::table_row(id(k), rec, 1), false).ok());
  }
  bool sees(std::uint64_t tx, std::int64_t k) {
    return store.read_from_table_or_index(tx, id(k), false).value().has_value();
  }
  // A commit that fails is dropped, which rolls its transaction back.
  VResult<void> commit(std::uint64_t tx) {
    auto m = store.commit_tx(tx);
    for (;;) {
      auto s = m->step();
      if (!s.ok()) return ombry::err(s.error());
      if (s.value().is_done()) return {};
    }
  }
  // Steps a commit as far as Preparing without finishing it.
  std::unique_ptr<CommitStateMachine> prepare(std::uint64_t tx) {
    auto m = store.commit_tx(tx);
    while (store.get_tx(tx)->state.load().kind() == K::Active) {
      EXPECT_TRUE(m->transition().ok());
    }
    return m;
  }
};

TEST(MvccVisibility, OwnWritesAndSnapshots) {
  Fixture f;
  auto& s = f.store;
  const auto t1 = s.begin_tx().value();
  const auto t2 = s.begin_tx().value();
  EXPECT_GT(t2, t1);
  EXPECT_GT(s.get_tx(t2)->begin_ts, s.get_tx(t1)->begin_ts);
  f.put(t1, 1);
  EXPECT_TRUE(f.sees(t1, 1));
  EXPECT_FALSE(f.sees(t2, 1));
  // Created and deleted by one transaction: visible to nobody.
  f.put(t1, 2);
  EXPECT_TRUE(s.delete_from_table_or_index(t1, f.id(2), false).value());
  EXPECT_FALSE(s.delete_from_table_or_index(t1, f.id(2), false).value());
  EXPECT_FALSE(f.sees(t1, 2));
  ASSERT_TRUE(f.commit(t1).ok());
  EXPECT_FALSE(f.sees(t2, 1));  // began before the commit
  const auto t3 = s.begin_tx().value();
  EXPECT_TRUE(f.sees(t3, 1));
  EXPECT_FALSE(f.sees(t3, 2));
  // A committed writer lives on in the finalized states.
  ASSERT_TRUE(s.finalized_tx_states.get(t1));
  EXPECT_EQ(s.finalized_tx_states.get(t1)->value().kind(), K::Committed);
  ASSERT_TRUE(f.commit(t2).ok());
  EXPECT_FALSE(s.finalized_tx_states.get(t2));  // read-only: not recorded
  s.rollback_tx(t3);
}

TEST(MvccVisibility, ConflictsAndRollback) {
  Fixture f;
  auto& s = f.store;
  const auto w = s.begin_tx().value();
  f.put(w, 1);
  f.put(w, 2);
  ASSERT_TRUE(f.commit(w).ok());
  const auto a = s.begin_tx().value();
  const auto b = s.begin_tx().value();
  EXPECT_TRUE(s.delete_from_table_or_index(a, f.id(1), false).value());
  auto second = s.delete_from_table_or_index(b, f.id(1), false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), VarloError::write_write_conflict().to_string());
  s.rollback_tx(b);
  // a also inserts a row and deletes another; rolling back undoes both.
  f.put(a, 3);
  EXPECT_TRUE(s.delete_from_table_or_index(a, f.id(2), false).value());
  s.rollback_tx(a);
  const auto c = s.begin_tx().value();
  EXPECT_TRUE(f.sees(c, 1));
  EXPECT_TRUE(f.sees(c, 2));
  EXPECT_FALSE(f.sees(c, 3));
  auto chain = s.rows.get(f.id(3))->value();
  EXPECT_TRUE(chain->versions[0].begin.is_none());
  EXPECT_TRUE(chain->versions[0].end.is_none());
  // The delete that was undone is no conflict any more.
  EXPECT_TRUE(s.delete_from_table_or_index(c, f.id(1), false).value());
  ASSERT_TRUE(f.commit(c).ok());
  EXPECT_FALSE(s.is_tx_rollbackable(c));
}

TEST(MvccVisibility, SpeculativeReadDependsOnThePreparer) {
  for (bool preparer_fails : {false, true}) {
    Fixture f;
    auto& s = f.store;
    const auto blocker = s.begin_tx().value();
    const auto p = s.begin_tx().value();
    f.put(p, 1);
    if (preparer_fails) f.put(blocker, 1);
    if (preparer_fails) ASSERT_TRUE(f.commit(blocker).ok());
    auto m = f.prepare(p);
    EXPECT_TRUE(s.is_tx_rollbackable(p));
    EXPECT_FALSE(s.has_preparing_tx_other_than(p));
    EXPECT_TRUE(s.has_preparing_tx_other_than(blocker + 100));
    const auto r = s.begin_tx().value();
    // Prepared before r began: r sees the row and now depends on p.
    EXPECT_TRUE(f.sees(r, 1));
    EXPECT_EQ(s.get_tx(r)->pending_dependencies.load(), 1u);
    auto rest = m->step();
    if (preparer_fails) {
      ASSERT_FALSE(rest.ok());
      EXPECT_EQ(rest.error().kind(), VarloError::Kind::WriteWriteConflict);
      s.rollback_tx(p);
      EXPECT_TRUE(s.get_tx(r)->dependency_aborted.load());
      EXPECT_EQ(s.get_tx(r)->pending_dependencies.load(), 0u);
      auto c = f.commit(r);
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().kind(), VarloError::Kind::CommitDependencyAborted);
      EXPECT_FALSE(s.get_tx(r));
    } else {
      ASSERT_TRUE(rest.ok());
      EXPECT_EQ(s.get_tx(r)->pending_dependencies.load(), 0u);
      EXPECT_TRUE(f.commit(r).ok());
      s.rollback_tx(blocker);
    }
    EXPECT_EQ(s.txs.len(), 0u);
  }
}

TEST(MvccVisibility, TombstonesHideTheBtreeCopy) {
  Fixture f;
  auto& s = f.store;
  const auto other = s.begin_tx().value();
  const auto d = s.begin_tx().value();
  // No chain: the B-tree copy stands.
  EXPECT_TRUE(s.query_btree_version_is_valid(-2, RowKey(std::int64_t{5}), d));
  const std::vector<std::uint8_t> rec = {0x02, 0x01, 0x05};
  ASSERT_TRUE(
      s.insert_tombstone_to_table_or_index(d, f.id(5), Row::table_row(f.id(5), rec, 1), false)
          .ok());
  EXPECT_FALSE(s.query_btree_version_is_valid(-2, RowKey(std::int64_t{5}), d));
  EXPECT_TRUE(s.query_btree_version_is_valid(-2, RowKey(std::int64_t{5}), other));
  EXPECT_FALSE(f.sees(d, 5));
  ASSERT_TRUE(f.commit(d).ok());
  const auto later = s.begin_tx().value();
  EXPECT_FALSE(s.query_btree_version_is_valid(-2, RowKey(std::int64_t{5}), later));
  EXPECT_TRUE(s.query_btree_version_is_valid(-2, RowKey(std::int64_t{5}), other));
  s.rollback_tx(later);
  s.rollback_tx(other);
}

TEST(MvccVisibility, ReplayingAVersionReplacesIt) {
  Fixture f;
  auto& s = f.store;
  RowVersion v;
  v.id = 1;
  v.begin = PackedTs::timestamp(7);
  const std::vector<std::uint8_t> rec = {0x02, 0x01, 0x05};
  v.row = Row::table_row(f.id(1), rec, 1);
  s.insert_version(f.id(1), v);
  s.insert_version(f.id(1), v);
  EXPECT_EQ(s.rows.get(f.id(1))->value()->versions.size(), 1u);
  EXPECT_EQ(s.live_version_count_approx.load(), 1u);
  // A smaller rowid leaves the allocator's maximum.
  const auto t = s.begin_tx().value();
  f.put(t, 9);
  f.put(t, 4);
  EXPECT_EQ(s.get_rowid_allocator(-2)->max_rowid.load(), 9);
  s.rollback_tx(t);
}

TEST(MvccExclusive, OneWriterAtATime) {
  Fixture f;
  auto& s = f.store;
  const auto e = s.begin_exclusive_tx(std::nullopt).value();
  EXPECT_EQ(s.exclusive_tx.load(), e);
  auto second = s.begin_exclusive_tx(std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), VarloError::Kind::Busy);
  EXPECT_EQ(s.txs.len(), 1u);  // the refused one left nothing behind
  // A concurrent writer cannot commit while the slot is held.
  const auto c = s.begin_tx().value();
  f.put(c, 1);
  auto refused = f.commit(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), VarloError::Kind::WriteWriteConflict);
  EXPECT_FALSE(s.get_tx(c));
  // An old snapshot cannot become the writer after a commit.
  const auto old = s.begin_tx().value();
  f.put(e, 2);
  ASSERT_TRUE(f.commit(e).ok());
  EXPECT_EQ(s.exclusive_tx.load(), 0u);
  EXPECT_EQ(s.pager_commit_lock.word(), 0u);
  auto stale = s.begin_exclusive_tx(old);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), VarloError::Kind::Busy);
  EXPECT_TRUE(s.get_tx(old));  // the failed upgrade left it open
  s.rollback_tx(old);
  // Rolling back the holder frees the slot.
  const auto e2 = s.begin_exclusive_tx(std::nullopt).value();
  s.rollback_tx(e2);
  EXPECT_EQ(s.exclusive_tx.load(), 0u);
  EXPECT_EQ(s.blocking_checkpoint_lock.word(), 0u);
  EXPECT_EQ(s.txs.len(), 0u);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc
