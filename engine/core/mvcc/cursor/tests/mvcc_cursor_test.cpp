// The multi-version cursor against a reference: a plain map holding the
// B-tree's rows with each transaction's changes applied. Random writes go
// through the cursor over a B-tree whose pager answers "I/O pending" at
// random, and every scan, seek and count of the writer and of readers with
// older and newer snapshots is checked against the map of its snapshot.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::mvcc::cursor_tests {
namespace {

namespace bt = storage::btree;
using bt::testing::MemoryPager;
using types::ImmutableRecord;
using types::ValueRef;

ImmutableRecord rec2(std::int64_t a, std::int64_t b) {
  return ImmutableRecord::from_values({ValueRef::integer(a), ValueRef::integer(b)}).value();
}

std::int64_t col(const ImmutableRecord& r, std::size_t i) {
  return r.get_value(i).value().as_integer().value();
}

VResult<void> commit(MvStore& store, std::uint64_t tx) {
  auto m = store.commit_tx(tx);
  for (;;) {
    auto s = m->step();
    if (!s.ok()) return ombry::err(s.error());
    if (s.value().is_done()) return {};
  }
}

struct Env {
  std::shared_ptr<MemoryPager> pager;
  std::shared_ptr<MvStore> store = std::make_shared<MvStore>();
  std::int64_t root = 0;
  std::shared_ptr<const types::IndexInfo> info;  // set for an index

  // The B-tree as an open finds it: bound to table id -root.
  void bind_root() {
    const std::int64_t roots[] = {root};
    store->bootstrap_map_root_pages(roots);
  }

  template <class F>
  auto must(F&& op) {
    auto r = pager->drive(op);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().to_string();
      std::abort();
    }
    return std::move(r.value()).value();
  }

  std::unique_ptr<MvccLazyCursor> cursor(std::uint64_t tx, bool with_btree = true) {
    std::unique_ptr<bt::CursorTrait> b;
    if (with_btree) {
      b = info ? std::unique_ptr<bt::CursorTrait>(bt::testing::index_cursor(pager, root, info))
               : std::unique_ptr<bt::CursorTrait>(bt::testing::table_cursor(pager, root));
    }
    return MvccLazyCursor::create(store, tx, -root, info, std::move(b)).value();
  }
};

using Table = std::map<std::int64_t, std::int64_t>;  // rowid -> generation

// Every row of a scan in either direction (rowid, generation), with the
// record's first column checked against the rowid.
std::vector<std::pair<std::int64_t, std::int64_t>> scan(Env& env, MvccLazyCursor& c,
                                                        bool backwards) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (backwards) {
    env.must([&] { return c.last(); });
  } else {
    env.must([&] { return c.rewind(); });
  }
  while (c.has_record()) {
    const auto rowid = env.must([&] { return c.rowid(); }).value();
    const ImmutableRecord* r = env.must([&] { return c.record(); });
    EXPECT_NE(r, nullptr);
    if (r == nullptr) break;
    EXPECT_EQ(col(*r, 0), rowid);
    out.emplace_back(rowid, col(*r, 1));
    if (backwards) {
      env.must([&] { return c.prev(); });
    } else {
      env.must([&] { return c.next(); });
    }
  }
  return out;
}

void expect_table(Env& env, MvccLazyCursor& c, const Table& want, std::mt19937_64& rng) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> fwd(want.begin(), want.end());
  EXPECT_EQ(scan(env, c, false), fwd);
  EXPECT_EQ(c.position().kind, CursorPosition::Kind::End);
  const std::vector<std::pair<std::int64_t, std::int64_t>> bwd(want.rbegin(), want.rend());
  EXPECT_EQ(scan(env, c, true), bwd);
  EXPECT_EQ(c.position().kind, CursorPosition::Kind::BeforeFirst);
  EXPECT_EQ(env.must([&] { return c.record(); }), nullptr);
  EXPECT_EQ(env.must([&] { return c.count(); }), want.size());
  // Seeks of every kind at random keys, then one step on from the row found.
  for (int i = 0; i < 12; ++i) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % 260) - 5;
    struct Case {
      SeekOp op;
      std::optional<std::int64_t> expect;
    };
    auto ge = want.lower_bound(k);
    auto gt = want.upper_bound(k);
    std::optional<std::int64_t> le, lt;
    if (gt != want.begin()) le = std::prev(gt)->first;
    if (ge != want.begin()) lt = std::prev(ge)->first;
    const std::vector<Case> cases = {
        {SeekOp::ge(false), ge == want.end() ? std::nullopt : std::optional(ge->first)},
        {SeekOp::gt(), gt == want.end() ? std::nullopt : std::optional(gt->first)},
        {SeekOp::le(false), le},
        {SeekOp::lt(), lt},
        {SeekOp::ge(true), want.contains(k) ? std::optional(k) : std::nullopt},
    };
    for (const auto& cs : cases) {
      const SeekResult r = env.must([&] { return c.seek(SeekKey::table_rowid(k), cs.op); });
      EXPECT_EQ(r == SeekResult::Found, cs.expect.has_value()) << k << " " << cs.op.debug_string();
      if (!cs.expect) continue;
      EXPECT_EQ(env.must([&] { return c.rowid(); }), cs.expect) << k << " " << cs.op.debug_string();
      // Turning round after a seek: the neighbour on the other side.
      const bool fwd_op = cs.op.direction() == IterationDirection::Forwards;
      auto it = want.find(*cs.expect);
      if (fwd_op) {
        env.must([&] { return c.prev(); });
        if (it == want.begin()) {
          EXPECT_FALSE(c.has_record());
        } else {
          EXPECT_EQ(env.must([&] { return c.rowid(); }), std::prev(it)->first);
        }
      } else {
        env.must([&] { return c.next(); });
        if (std::next(it) == want.end()) {
          EXPECT_FALSE(c.has_record());
        } else {
          EXPECT_EQ(env.must([&] { return c.rowid(); }), std::next(it)->first);
        }
      }
    }
    EXPECT_EQ(env.must([&] { return c.exists(types::Value::integer(k)); }), want.contains(k));
  }
}

// Random transactions over a B-tree of rows: inserts of new rowids, updates
// of rows on either side, deletes of rows on either side, each committed or
// rolled back; a reader that began before each writer keeps its snapshot.
TEST(MvccCursor, TableMatchesReferenceAcrossSnapshots) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Env env;
    env.pager = MemoryPager::create({.seed = seed, .io_probability = 0.2});
    env.root = env.pager->create_btree(storage::PageType::TableLeaf);
    env.bind_root();
    Table committed;
    {
      auto b = bt::testing::table_cursor(env.pager, env.root);
      for (int i = 0; i < 150; ++i) {
        const std::int64_t k = static_cast<std::int64_t>(rng() % 250);
        bt::testing::put_row(*env.pager, *b, k, rec2(k, 0));
        committed[k] = 0;
      }
    }
    for (int round = 1; round <= 12; ++round) {
      SCOPED_TRACE(round);
      const auto reader = env.store->begin_tx().value();
      const Table before = committed;
      const auto tx = env.store->begin_tx().value();
      auto c = env.cursor(tx);
      Table mine = committed;
      for (int op = 0; op < 25; ++op) {
        const std::int64_t k = static_cast<std::int64_t>(rng() % 250);
        if (rng() % 3 == 0) {
          const SeekResult r =
              env.must([&] { return c->seek(SeekKey::table_rowid(k), SeekOp::ge(true)); });
          EXPECT_EQ(r == SeekResult::Found, mine.contains(k)) << k;
          if (r == SeekResult::Found) {
            env.must([&] { return c->delete_entry(); });
            mine.erase(k);
          }
        } else {
          const auto rec = rec2(k, round);
          env.must([&] { return c->insert(BTreeKey::table_rowid(k, &rec)); });
          mine[k] = round;
        }
      }
      expect_table(env, *c, mine, rng);
      {
        auto rc = env.cursor(reader);
        expect_table(env, *rc, before, rng);
      }
      const bool keep = rng() % 4 != 0;
      c.reset();
      if (keep) {
        ASSERT_TRUE(commit(*env.store, tx).ok());
        committed = mine;
      } else {
        env.store->rollback_tx(tx);
      }
      {
        auto rc = env.cursor(reader);
        expect_table(env, *rc, before, rng);
      }
      commit(*env.store, reader).value();
      const auto later = env.store->begin_tx().value();
      {
        auto lc = env.cursor(later);
        expect_table(env, *lc, committed, rng);
      }
      env.store->rollback_tx(later);
    }
    EXPECT_TRUE(env.pager->violations().empty());
  }
  epoch::flush();
}

// The merge rules one at a time: a store-only table, one key on both
// sides, a row deleted after the cursor reached it, and the null flag.
TEST(MvccCursor, MergeEdges) {
  Env env;
  env.pager = MemoryPager::create({});
  env.root = env.pager->create_btree(storage::PageType::TableLeaf);
  env.bind_root();
  {
    auto b = bt::testing::table_cursor(env.pager, env.root);
    for (std::int64_t k : {2, 4, 6}) bt::testing::put_row(*env.pager, *b, k, rec2(k, 0));
  }
  std::mt19937_64 rng(7);
  const auto t1 = env.store->begin_tx().value();
  {
    // Without its B-tree the cursor shows the store's rows alone.
    auto c = env.cursor(t1, false);
    expect_table(env, *c, {}, rng);
    const auto r5 = rec2(5, 1);
    env.must([&] { return c->insert(BTreeKey::table_rowid(5, &r5)); });
    expect_table(env, *c, {{5, 1}}, rng);
  }
  {
    // Key 4 on both sides: shown once, from the store.
    auto c = env.cursor(t1);
    const auto r4 = rec2(4, 1);
    env.must([&] { return c->insert(BTreeKey::table_rowid(4, &r4)); });
    expect_table(env, *c, {{2, 0}, {4, 1}, {5, 1}, {6, 0}}, rng);
  }
  ASSERT_TRUE(commit(*env.store, t1).ok());
  const auto t2 = env.store->begin_tx().value();
  auto c = env.cursor(t2);
  expect_table(env, *c, {{2, 0}, {4, 1}, {5, 1}, {6, 0}}, rng);
  // Reached, then deleted through another cursor of the same transaction:
  // no visible version is left to read.
  EXPECT_EQ(env.must([&] { return c->seek(SeekKey::table_rowid(5), SeekOp::ge(true)); }),
            SeekResult::Found);
  {
    auto d = env.cursor(t2);
    EXPECT_EQ(env.must([&] { return d->seek(SeekKey::table_rowid(5), SeekOp::ge(true)); }),
              SeekResult::Found);
    env.must([&] { return d->delete_entry(); });
  }
  EXPECT_EQ(env.must([&] { return c->record(); }), nullptr);
  env.must([&] { return c->next(); });
  EXPECT_EQ(env.must([&] { return c->rowid(); }), 6);
  c->set_null_flag(true);
  EXPECT_EQ(env.must([&] { return c->record(); }), nullptr);
  EXPECT_EQ(env.must([&] { return c->rowid(); }), std::nullopt);
  c->set_null_flag(false);
  // Past the end forwards, past the start backwards.
  env.must([&] { return c->next(); });
  EXPECT_EQ(c->position().kind, CursorPosition::Kind::End);
  env.must([&] { return c->prev(); });
  EXPECT_EQ(env.must([&] { return c->rowid(); }), 6);
  EXPECT_EQ(env.must([&] { return c->seek(SeekKey::table_rowid(2), SeekOp::le(true)); }),
            SeekResult::Found);
  env.must([&] { return c->prev(); });
  EXPECT_EQ(c->position().kind, CursorPosition::Kind::BeforeFirst);
  // A concurrent writer of a B-tree row that t2 deletes conflicts.
  EXPECT_EQ(env.must([&] { return c->seek(SeekKey::table_rowid(6), SeekOp::ge(true)); }),
            SeekResult::Found);
  env.must([&] { return c->delete_entry(); });
  const auto t3 = env.store->begin_tx().value();
  {
    auto other = env.cursor(t3);
    expect_table(env, *other, {{2, 0}, {4, 1}, {5, 1}, {6, 0}}, rng);
  }
  ASSERT_TRUE(commit(*env.store, t2).ok());
  {
    auto other = env.cursor(t3);
    expect_table(env, *other, {{2, 0}, {4, 1}, {5, 1}, {6, 0}}, rng);
  }
  env.store->rollback_tx(t3);
  const auto t4 = env.store->begin_tx().value();
  {
    auto after = env.cursor(t4);
    expect_table(env, *after, {{2, 0}, {4, 1}}, rng);
  }
  env.store->rollback_tx(t4);
  // A rowid allocation excludes the table's other allocators; dropping the
  // cursor in the middle of one releases the lock.
  const auto t5 = env.store->begin_tx().value();
  {
    auto a = env.cursor(t5);
    auto b = env.cursor(t5);
    EXPECT_TRUE(a->begin_new_rowid());
    EXPECT_FALSE(b->begin_new_rowid());
    a.reset();
    EXPECT_TRUE(b->begin_new_rowid());
    b->end_new_rowid();
    EXPECT_TRUE(env.store->get_rowid_allocator(-env.root)->try_lock());
    env.store->get_rowid_allocator(-env.root)->unlock();
  }
  env.store->rollback_tx(t5);
  epoch::flush();
}

// A reader that began after a writer started its commit sees the writer's
// rows at once. When that writer then fails its commit, the row the reader
// was positioned on still reads back (no found row without a record), and
// the reader cannot commit.
TEST(MvccCursor, ReaderOfAWriterThatAbortsWhilePreparing) {
  for (const bool by_scan : {false, true}) {
    SCOPED_TRACE(by_scan ? "scan" : "seek");
    Env env;
    env.pager = MemoryPager::create({});
    env.root = 2;
    const auto x = env.store->begin_tx().value();
    const auto w = env.store->begin_tx().value();
    const auto r3x = rec2(3, 10), r3w = rec2(3, 20), r2w = rec2(2, 30);
    env.must([&] { return env.cursor(x, false)->insert(BTreeKey::table_rowid(3, &r3x)); });
    {
      auto c = env.cursor(w, false);
      env.must([&] { return c->insert(BTreeKey::table_rowid(3, &r3w)); });
      env.must([&] { return c->insert(BTreeKey::table_rowid(2, &r2w)); });
    }
    ASSERT_TRUE(commit(*env.store, x).ok());
    // w's first step takes its commit timestamp; its conflict check on row 3
    // (which x committed meanwhile) comes after.
    auto m = env.store->commit_tx(w);
    ASSERT_TRUE(m->transition().ok());
    ASSERT_EQ(env.store->get_tx(w)->state.load().kind(), TransactionState::Kind::Preparing);
    const auto r = env.store->begin_tx().value();
    auto c = env.cursor(r, false);
    if (by_scan) {
      env.must([&] { return c->rewind(); });
    } else {
      ASSERT_EQ(env.must([&] { return c->seek(SeekKey::table_rowid(2), SeekOp::ge(true)); }),
                SeekResult::Found);
    }
    ASSERT_EQ(env.must([&] { return c->rowid(); }), 2);
    const auto s = m->step();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), VarloError::Kind::WriteWriteConflict);
    m.reset();  // rolls w back
    ASSERT_EQ(env.store->get_tx(w), nullptr);
    const ImmutableRecord* got = env.must([&] { return c->record(); });
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(col(*got, 1), 30);
    env.must([&] { return c->next(); });
    ASSERT_EQ(env.must([&] { return c->rowid(); }), 3);
    EXPECT_EQ(col(*env.must([&] { return c->record(); }), 1), 10);
    c.reset();
    const auto done = commit(*env.store, r);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), VarloError::Kind::CommitDependencyAborted);
    if (env.store->get_tx(r)) env.store->rollback_tx(r);
    // A later reader sees x's row alone.
    const auto later = env.store->begin_tx().value();
    std::mt19937_64 rng(3);
    auto after = env.cursor(later, false);
    expect_table(env, *after, {{3, 10}}, rng);
    after.reset();
    env.store->rollback_tx(later);
    epoch::flush();
  }
}

// The B-tree shows only while the root-page map lets the transaction use
// it: bound, published, and bound at the transaction's begin.
TEST(MvccCursor, BtreeOnlyWhileItsBindingHolds) {
  Env env;
  env.pager = MemoryPager::create({});
  env.root = env.pager->create_btree(storage::PageType::TableLeaf);
  {
    auto b = bt::testing::table_cursor(env.pager, env.root);
    for (std::int64_t k : {1, 2}) bt::testing::put_row(*env.pager, *b, k, rec2(k, 0));
  }
  const auto tx = env.store->begin_tx().value();
  const std::uint64_t begin = env.store->get_tx(tx)->begin_ts;
  struct Case {
    const char* what;
    std::optional<RootEntry> entry;
    bool shows;
  };
  auto entry = [&](std::uint64_t from, std::uint64_t to, WalPos at) {
    RootEntry e;
    e.root_page = env.root;
    e.begin_ts = from;
    e.end_ts = to;
    e.wal_pos = at;
    return e;
  };
  const std::vector<Case> cases = {
      {"not bound", std::nullopt, false},
      {"bound at open", entry(0, UINT64_MAX, WalPos{}), true},
      {"made by a checkpoint not yet published", entry(0, UINT64_MAX, WalPos::all_ones()), false},
      {"bound after the transaction began", entry(begin + 1, UINT64_MAX, WalPos{}), false},
      {"dropped before the transaction began", entry(0, begin, WalPos{}), false},
      {"dropped after the transaction began", entry(0, begin + 1, WalPos{}), true},
  };
  std::mt19937_64 rng(3);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    env.store->table_id_to_rootpage.remove(-env.root);
    if (cs.entry) env.store->table_id_to_rootpage.insert(-env.root, *cs.entry);
    auto c = env.cursor(tx);
    EXPECT_EQ(c->is_btree_allocated(), cs.shows);
    expect_table(env, *c, cs.shows ? Table{{1, 0}, {2, 0}} : Table{}, rng);
  }
  env.store->rollback_tx(tx);
  epoch::flush();
}

using Index = std::set<std::pair<std::int64_t, std::int64_t>>;  // (value, rowid)

std::vector<std::pair<std::int64_t, std::int64_t>> scan_index(Env& env, MvccLazyCursor& c,
                                                              bool backwards) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (backwards) {
    env.must([&] { return c.last(); });
  } else {
    env.must([&] { return c.rewind(); });
  }
  while (c.has_record()) {
    const ImmutableRecord* r = env.must([&] { return c.record(); });
    EXPECT_NE(r, nullptr);
    if (r == nullptr) break;
    EXPECT_EQ(env.must([&] { return c.rowid(); }), col(*r, 1));
    out.emplace_back(col(*r, 0), col(*r, 1));
    if (backwards) {
      env.must([&] { return c.prev(); });
    } else {
      env.must([&] { return c.next(); });
    }
  }
  return out;
}

// An index of one column and the rowid: entries in the B-tree and in the
// store, scanned both ways and sought by the value alone (a prefix key).
TEST(MvccCursor, IndexMatchesReferenceWithPrefixSeeks) {
  std::mt19937_64 rng(11);
  Env env;
  env.pager = MemoryPager::create({.seed = 5, .io_probability = 0.2});
  env.root = env.pager->create_btree(storage::PageType::IndexLeaf);
  env.bind_root();
  env.info = bt::testing::index_info(1);
  Index committed;
  {
    auto b = bt::testing::index_cursor(env.pager, env.root, env.info);
    for (int i = 0; i < 300; ++i) {
      const std::int64_t v = static_cast<std::int64_t>(rng() % 40);
      const std::int64_t r = static_cast<std::int64_t>(rng() % 1000);
      if (!committed.insert({v, r}).second) continue;
      bt::testing::put_index(*env.pager, *b, rec2(v, r));
    }
  }
  for (int round = 1; round <= 6; ++round) {
    const auto tx = env.store->begin_tx().value();
    auto c = env.cursor(tx);
    Index mine = committed;
    for (int op = 0; op < 40; ++op) {
      const std::int64_t v = static_cast<std::int64_t>(rng() % 40);
      if (rng() % 2 == 0 && !mine.empty()) {
        // Delete the first entry of value v, found by a prefix seek.
        const auto key = ImmutableRecord::from_values({ValueRef::integer(v)}).value();
        const SeekResult r =
            env.must([&] { return c->seek(SeekKey::index_key(key), SeekOp::ge(true)); });
        auto it = mine.lower_bound({v, INT64_MIN});
        const bool present = it != mine.end() && it->first == v;
        ASSERT_EQ(r == SeekResult::Found, present) << v;
        if (!present) continue;
        const ImmutableRecord* cur = env.must([&] { return c->record(); });
        ASSERT_NE(cur, nullptr);
        EXPECT_EQ(std::make_pair(col(*cur, 0), col(*cur, 1)), *it);
        env.must([&] { return c->delete_entry(); });
        mine.erase(it);
      } else {
        const std::int64_t r = 1000 + static_cast<std::int64_t>(rng() % 100);
        const auto key = rec2(v, r);
        env.must([&] { return c->insert(BTreeKey::index_key(key)); });
        mine.insert({v, r});
      }
    }
    const std::vector<std::pair<std::int64_t, std::int64_t>> fwd(mine.begin(), mine.end());
    EXPECT_EQ(scan_index(env, *c, false), fwd);
    const std::vector<std::pair<std::int64_t, std::int64_t>> bwd(mine.rbegin(), mine.rend());
    EXPECT_EQ(scan_index(env, *c, true), bwd);
    EXPECT_EQ(env.must([&] { return c->count(); }), mine.size());
    for (std::int64_t v = -1; v <= 41; v += 3) {
      const auto key = ImmutableRecord::from_values({ValueRef::integer(v)}).value();
      auto first_ge = mine.lower_bound({v, INT64_MIN});
      auto first_gt = mine.lower_bound({v + 1, INT64_MIN});
      struct Case {
        SeekOp op;
        std::optional<std::pair<std::int64_t, std::int64_t>> expect;
      };
      const std::vector<Case> cases = {
          {SeekOp::ge(false), first_ge == mine.end() ? std::nullopt : std::optional(*first_ge)},
          {SeekOp::gt(), first_gt == mine.end() ? std::nullopt : std::optional(*first_gt)},
          {SeekOp::le(false),
           first_gt == mine.begin() ? std::nullopt : std::optional(*std::prev(first_gt))},
          {SeekOp::lt(),
           first_ge == mine.begin() ? std::nullopt : std::optional(*std::prev(first_ge))},
      };
      for (const auto& cs : cases) {
        const SeekResult r = env.must([&] { return c->seek(SeekKey::index_key(key), cs.op); });
        ASSERT_EQ(r == SeekResult::Found, cs.expect.has_value()) << v << cs.op.debug_string();
        if (!cs.expect) continue;
        const ImmutableRecord* cur = env.must([&] { return c->record(); });
        ASSERT_NE(cur, nullptr);
        EXPECT_EQ(std::make_pair(col(*cur, 0), col(*cur, 1)), *cs.expect)
            << v << cs.op.debug_string();
      }
    }
    c.reset();
    if (round % 3 != 0) {
      ASSERT_TRUE(commit(*env.store, tx).ok());
      committed = mine;
    } else {
      env.store->rollback_tx(tx);
    }
  }
  const auto t = env.store->begin_tx().value();
  auto c = env.cursor(t);
  const std::vector<std::pair<std::int64_t, std::int64_t>> want(committed.begin(), committed.end());
  EXPECT_EQ(scan_index(env, *c, false), want);
  c.reset();
  env.store->rollback_tx(t);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc::cursor_tests
