// Savepoints of a transaction: statement savepoints released and rolled
// back, named ones released, rolled back to and found by exact name, and
// what an undo leaves in the chains, the write set and the header.
#include <gtest/gtest.h>

#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/store_support.h"

namespace qorda_core::mvcc {
namespace {

using testing::LoggedStore;

std::size_t write_set_size(MvStore& s, std::uint64_t tx) {
  auto t = s.get_tx(tx);
  std::lock_guard lock(t->write_set_mu);
  return t->write_set.entries.size();
}

std::size_t stack_size(MvStore& s, std::uint64_t tx) {
  auto t = s.get_tx(tx);
  std::shared_lock lock(t->savepoints_mu);
  return t->savepoints.size();
}

TEST(MvccSavepoints, StatementRollbackUndoesOnlyTheStatement) {
  LoggedStore s;
  auto& st = *s.store;
  const auto before = st.begin_tx().value();
  s.put(before, 5, 50);
  ASSERT_TRUE(s.commit(before).result.ok());
  const auto tx = st.begin_tx().value();
  // Nothing open: nothing to roll back or release.
  EXPECT_FALSE(st.rollback_first_savepoint(tx));
  st.release_savepoint(tx);
  s.put(tx, 1, 10);  // before any statement savepoint
  st.begin_savepoint(tx);
  s.put(tx, 1, 11);  // also touched before
  s.put(tx, 2, 20);  // only in this statement
  s.del(tx, 5);
  s.put(tx, 3, 30);
  s.del(tx, 3);  // created and ended inside the statement
  EXPECT_EQ(write_set_size(st, tx), 4u);
  ASSERT_TRUE(st.rollback_first_savepoint(tx));
  EXPECT_EQ(s.get(tx, 1), 10);
  EXPECT_EQ(s.get(tx, 2), -1);
  EXPECT_EQ(s.get(tx, 3), -1);
  EXPECT_EQ(s.get(tx, 5), 50);
  // Rows 2, 3 and 5 were touched only by the statement; row 1 stays.
  EXPECT_EQ(write_set_size(st, tx), 1u);
  // The created versions are gone from their chains, not merely blanked.
  EXPECT_TRUE(st.rows.get(RowID{-2, RowKey(std::int64_t{2})})->value()->versions.empty());
  // A later change to an undone row joins the write set again.
  s.put(tx, 2, 21);
  EXPECT_EQ(write_set_size(st, tx), 2u);
  ASSERT_TRUE(s.commit(tx).result.ok());
  const auto r = st.begin_tx().value();
  EXPECT_EQ(s.get(r, 1), 10);
  EXPECT_EQ(s.get(r, 2), 21);
  EXPECT_EQ(s.get(r, 5), 50);
  st.rollback_tx(r);
  epoch::flush();
}

TEST(MvccSavepoints, ReleasedStatementsFoldIntoTheNamedSavepoint) {
  LoggedStore s;
  auto& st = *s.store;
  const auto tx = st.begin_tx().value();
  st.begin_named_savepoint(tx, "a", true, 0);
  for (std::int64_t k = 1; k <= 2; ++k) {
    st.begin_savepoint(tx);
    s.put(tx, k, k);
    st.release_savepoint(tx);
  }
  EXPECT_EQ(stack_size(st, tx), 1u);
  // A named savepoint on top is no statement savepoint.
  st.release_savepoint(tx);
  EXPECT_FALSE(st.rollback_first_savepoint(tx));
  EXPECT_EQ(stack_size(st, tx), 1u);
  ASSERT_EQ(st.rollback_to_named_savepoint(tx, "a"), std::optional<std::int64_t>(0));
  EXPECT_EQ(s.get(tx, 1), -1);
  EXPECT_EQ(s.get(tx, 2), -1);
  EXPECT_EQ(write_set_size(st, tx), 0u);
  st.rollback_tx(tx);
  epoch::flush();
}

TEST(MvccSavepoints, NamedReleaseAndRollbackTo) {
  struct Case {
    const char* name;
    ReleaseOutcome release_b;  // RELEASE of "b" after the setup
    std::size_t stack_after;
  };
  // Stack: a (began the transaction), b, B, b.
  LoggedStore s;
  auto& st = *s.store;
  const auto tx = st.begin_tx().value();
  st.begin_named_savepoint(tx, "a", true, 1);
  s.put(tx, 1, 1);
  st.begin_named_savepoint(tx, "b", false, 2);
  s.put(tx, 2, 2);
  st.begin_named_savepoint(tx, "B", false, 3);
  s.put(tx, 3, 3);
  st.begin_named_savepoint(tx, "b", false, 4);
  s.put(tx, 4, 4);
  EXPECT_EQ(st.release_named_savepoint(tx, "c"), ReleaseOutcome::NotFound);
  EXPECT_EQ(st.rollback_to_named_savepoint(tx, "c"), std::nullopt);
  // The topmost "b" goes; names differ in case.
  EXPECT_EQ(st.release_named_savepoint(tx, "b"), ReleaseOutcome::Released);
  EXPECT_EQ(stack_size(st, tx), 3u);
  EXPECT_EQ(s.get(tx, 4), 4);  // released changes stay
  // ROLLBACK TO "B" undoes rows 3 and 4 (folded into it), keeps "B" open.
  EXPECT_EQ(st.rollback_to_named_savepoint(tx, "B"), std::optional<std::int64_t>(3));
  EXPECT_EQ(stack_size(st, tx), 3u);
  EXPECT_EQ(s.get(tx, 3), -1);
  EXPECT_EQ(s.get(tx, 4), -1);
  EXPECT_EQ(s.get(tx, 2), 2);
  // Twice in a row: only what came in between is undone.
  s.put(tx, 5, 5);
  EXPECT_EQ(st.rollback_to_named_savepoint(tx, "B"), std::optional<std::int64_t>(3));
  EXPECT_EQ(s.get(tx, 5), -1);
  EXPECT_EQ(s.get(tx, 2), 2);
  // The bottom savepoint began the transaction: its release commits.
  EXPECT_EQ(st.release_named_savepoint(tx, "a"), ReleaseOutcome::CommitTransaction);
  EXPECT_EQ(stack_size(st, tx), 3u);
  EXPECT_EQ(st.release_named_savepoint(tx, "b"), ReleaseOutcome::Released);
  EXPECT_EQ(stack_size(st, tx), 1u);
  st.rollback_tx(tx);
  // One that did not begin the transaction is simply released.
  const auto t2 = st.begin_tx().value();
  st.begin_named_savepoint(t2, "a", false, 0);
  EXPECT_EQ(st.release_named_savepoint(t2, "a"), ReleaseOutcome::Released);
  EXPECT_EQ(stack_size(st, t2), 0u);
  st.rollback_tx(t2);
  epoch::flush();
}

TEST(MvccSavepoints, RollbackToRestoresTheHeader) {
  LoggedStore s;
  auto& st = *s.store;
  const auto tx = st.begin_exclusive_tx(std::nullopt).value();
  auto t = st.get_tx(tx);
  st.begin_named_savepoint(tx, "a", false, 0);
  {
    std::unique_lock lock(t->header_mu);
    t->header[50] = 9;
  }
  t->header_dirty.store(true);
  ASSERT_TRUE(st.rollback_to_named_savepoint(tx, "a"));
  EXPECT_EQ(t->header[50], 0);
  EXPECT_FALSE(t->header_dirty.load());
  st.rollback_tx(tx);
}

TEST(MvccSavepoints, UndoNeverTakesTheLiveCountBelowZero) {
  LoggedStore s;
  auto& st = *s.store;
  const auto tx = st.begin_tx().value();
  st.begin_savepoint(tx);
  s.put(tx, 1, 1);
  s.put(tx, 2, 2);
  st.live_version_count_approx.store(1);
  ASSERT_TRUE(st.rollback_first_savepoint(tx));
  EXPECT_EQ(st.live_version_count_approx.load(), 0u);
  st.rollback_tx(tx);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc
