// Moving through B-trees: first, last, next and prev on tables and indexes
// (whose interior cells are entries too), counting, the rowid test, the
// cursor model's small operations, and the page stack's limits.
#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {
namespace {

using types::SeekKey;
using types::SeekOp;

TEST(CursorMotion, EmptyTable) {
  auto pager = MemoryPager::create({.page_size = 4096});
  auto c = table_cursor(pager, pager->create_btree(PageType::TableLeaf));
  EXPECT_TRUE(c->is_empty());
  must(*pager, [&] { return c->rewind(); });
  EXPECT_FALSE(c->has_record());
  must(*pager, [&] { return c->last(); });
  EXPECT_FALSE(c->has_record());
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 0u);
  must(*pager, [&] { return c->seek_to_last(); });
  EXPECT_FALSE(c->has_record());
}

TEST(CursorMotion, ForwardAndBackwardOverManyLevels) {
  auto pager = MemoryPager::create(
      {.page_size = 512, .seed = 5, .io_probability = 0.3, .evict_probability = 0.3});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 700; ++id) {
    put_row(*pager, *c, id * 10, blob_record(1 + (id * 37) % 200, id));
    ids.push_back(id * 10);
  }
  auto forward = scan_table(*pager, *c);
  ASSERT_EQ(forward.size(), ids.size());
  EXPECT_EQ(forward.begin()->first, 10);
  std::vector<std::int64_t> backward = scan_table_backwards(*pager, *c);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, ids);
  // `next` past the last entry and `prev` before the first find nothing.
  must(*pager, [&] { return c->last(); });
  must(*pager, [&] { return c->next(); });
  EXPECT_FALSE(c->has_record());
  must(*pager, [&] { return c->rewind(); });
  must(*pager, [&] { return c->prev(); });
  EXPECT_FALSE(c->has_record());
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), ids.size());
}

TEST(CursorMotion, IndexVisitsInteriorEntriesOnceInOrder) {
  auto pager = MemoryPager::create({.page_size = 512, .seed = 1, .io_probability = 0.3});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = index_info(2);
  auto c = index_cursor(pager, root, info);
  const int n = 900;
  const std::string pad(30, 'x');
  for (int i = 0; i < n; ++i) {
    const std::int64_t a = (i * 7919) % n;
    put_index(*pager, *c,
              record_of({ValueRef::integer(a), ValueRef::text(pad), ValueRef::integer(a + 1000)}));
  }
  TreeFacts facts;
  ASSERT_TRUE(check_tree(*pager, {root, info.get()}, &facts).empty());
  ASSERT_GE(facts.depth, 3u);
  auto entries = scan_index(*pager, *c);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto v = types::immutable_record::values(entries[i]).value();
    EXPECT_EQ(v[0].as_integer(), i);
  }
  // Backwards, rowids read from the end of each key.
  must(*pager, [&] { return c->last(); });
  for (int i = n - 1; i >= 0; --i) {
    ASSERT_TRUE(c->has_record()) << i;
    EXPECT_EQ(must(*pager, [&] { return c->rowid(); }), std::optional<std::int64_t>(i + 1000));
    must(*pager, [&] { return c->prev(); });
  }
  EXPECT_FALSE(c->has_record());
  // Index counts include interior cells; a table's counts only leaf cells.
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), static_cast<std::uint64_t>(n));
}

TEST(CursorMotion, RepeatedLastAndCountReadNothing) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  for (std::int64_t id = 0; id < 300; ++id) put_row(*pager, *c, id, blob_record(60, id));
  must(*pager, [&] { return c->last(); });
  EXPECT_EQ(must(*pager, [&] { return c->rowid(); }), std::optional<std::int64_t>(299));
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 300u);
  // With every page read now forced to wait, `last` must not read at all,
  // and a second `count` answers from its cache. (Count repositions at the
  // root, which stays cached here.)
  pager->evict_all_unpinned();
  const auto answers = pager->io_answers();
  must(*pager, [&] { return c->seek_to_last(); });
  pager->set_io_probability(1.0);
  must(*pager, [&] { return c->last(); });
  EXPECT_EQ(pager->io_answers(), answers) << "a repeated last must not read a page";
  pager->set_io_probability(0.0);
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 300u);
  // After the cache is dropped the count walks again.
  c->invalidate_btree_cache();
  EXPECT_FALSE(c->has_record());
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 300u);
}

TEST(CursorMotion, Exists) {
  auto pager = MemoryPager::create({.page_size = 4096});
  auto c = table_cursor(pager, pager->create_btree(PageType::TableLeaf));
  for (std::int64_t id : {10, 20, 30}) put_row(*pager, *c, id, record_of({ValueRef::integer(id)}));
  EXPECT_TRUE(must(*pager, [&] { return c->exists(types::Value::integer(20)); }));
  EXPECT_FALSE(must(*pager, [&] { return c->exists(types::Value::integer(25)); }));
  EXPECT_EQ(error_of(*pager, [&] { return c->exists(types::Value::text("20")); }),
            "Internal error: exists: the key must be an integer rowid");
}

TEST(CursorMotion, FreshPageOneEndsEveryMotionAtOnce) {
  auto pager = MemoryPager::create({.page_size = 4096, .fresh_page1 = true});
  auto c = table_cursor(pager, 1);
  EXPECT_TRUE(c->valid_state().is(CursorValidState::Kind::Invalid));
  pager->set_io_probability(1.0);
  pager->fail_reads_of(1);
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 0u);
  must(*pager, [&] { return c->rewind(); });
  must(*pager, [&] { return c->last(); });
  must(*pager, [&] { return c->next(); });
  must(*pager, [&] { return c->prev(); });
  must(*pager, [&] { return c->seek_end(); });
  must(*pager, [&] { return c->seek_to_last(); });
  EXPECT_FALSE(c->has_record());
  EXPECT_EQ(pager->io_answers(), 0u);
}

TEST(CursorModel, SmallOperations) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto table = table_cursor(pager, root);
  EXPECT_TRUE(table->has_rowid());
  EXPECT_EQ(table->root_page(), root);
  EXPECT_FALSE(table->is_mvcc());
  EXPECT_EQ(table->get_pager(), pager);
  EXPECT_EQ(table->get_index_info(), nullptr);
  EXPECT_EQ(table->usable_space(), 4096u);
  auto index = index_cursor(pager, root, index_info(2, true));
  EXPECT_TRUE(index->has_rowid());
  auto without_rowid = index_cursor(pager, root, index_info(2, false));
  EXPECT_FALSE(without_rowid->has_rowid());
  table->set_null_flag(true);
  EXPECT_TRUE(table->get_null_flag());
  put_row(*pager, *table, 5, record_of({ValueRef::integer(1)}));
  // A NULL row reads no rowid even while the cursor stands on an entry;
  // rewind clears the flag.
  table->set_null_flag(true);
  EXPECT_TRUE(table->has_record());
  EXPECT_EQ(must(*pager, [&] { return table->rowid(); }), std::nullopt);
  must(*pager, [&] { return table->rewind(); });
  EXPECT_FALSE(table->get_null_flag());
  EXPECT_EQ(must(*pager, [&] { return table->rowid(); }), std::optional<std::int64_t>(5));
  EXPECT_STREQ(debug_name(table->state()), "None");
}

TEST(CursorModel, RegistryTracksPeers) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto a = table_cursor(pager, root);
  auto b = table_cursor(pager, root);
  a->register_with_pager();
  EXPECT_FALSE(a->has_peers_for_external_writes());
  b->register_with_pager();
  EXPECT_TRUE(a->has_peers_for_external_writes());
  EXPECT_TRUE(b->has_peers_for_external_writes());
  b.reset();
  EXPECT_FALSE(a->has_peers_for_external_writes());
  EXPECT_EQ(pager->cursor_registry().count_for_root(root), 1u);
  a.reset();
  EXPECT_FALSE(pager->cursor_registry().has_root(root));
}

// A page whose child pointer names a page already above it on the path.
TEST(PageStackLimits, CyclesAndSelfReferencesAreCorrupt) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t a = pager->create_btree(PageType::TableInterior);
  const std::uint32_t b = pager->create_btree(PageType::TableInterior);
  pager->peek(a)->get().write_rightmost_ptr(a);
  auto self = table_cursor(pager, a);
  EXPECT_EQ(error_of(*pager, [&] { return self->rewind(); }),
            "Corrupt database: about to push page twice | page_id=" + std::to_string(a));
  pager->peek(a)->get().write_rightmost_ptr(b);
  pager->peek(b)->get().write_rightmost_ptr(a);
  auto cycle = table_cursor(pager, a);
  EXPECT_EQ(error_of(*pager, [&] { return cycle->last(); }),
            "Corrupt database: corrupted database, stack is bigger than expected");
  EXPECT_EQ(
      error_of(*pager, [&] { return cycle->seek(SeekKey::table_rowid(1), SeekOp::ge(false)); }),
      "Corrupt database: corrupted database, stack is bigger than expected");
  EXPECT_EQ(error_of(*pager, [&] { return cycle->count(); }),
            "Corrupt database: corrupted database, stack is bigger than expected");
}

TEST(PageStackLimits, TwentyLevelsWalkATwentyFirstDoesNot) {
  auto pager = MemoryPager::create({.page_size = 4096});
  // A chain of interior pages, each with only a right-most child, ending in
  // a leaf holding one row.
  auto build = [&](int levels) {
    std::uint32_t child = pager->create_btree(PageType::TableLeaf);
    PageRef leaf = pager->peek(child);
    ImmutableRecord rec = record_of({ValueRef::integer(1)});
    std::vector<std::uint8_t> cell = {static_cast<std::uint8_t>(rec.get_payload().size()), 1};
    cell.insert(cell.end(), rec.get_payload().begin(), rec.get_payload().end());
    EXPECT_TRUE(insert_into_cell(leaf->get(), cell, 0, pager->usable()).ok());
    for (int i = 1; i < levels; ++i) {
      const std::uint32_t parent = pager->create_btree(PageType::TableInterior);
      pager->peek(parent)->get().write_rightmost_ptr(child);
      child = parent;
    }
    return child;
  };
  auto deep = table_cursor(pager, build(20));
  must(*pager, [&] { return deep->rewind(); });
  EXPECT_TRUE(deep->has_record());
  EXPECT_EQ(deep->stack().current(), 19);
  auto deeper = table_cursor(pager, build(21));
  EXPECT_EQ(error_of(*pager, [&] { return deeper->rewind(); }),
            "Corrupt database: corrupted database, stack is bigger than expected");
}

TEST(PageStackLimits, PopAndPinBookkeeping) {
  auto pager = MemoryPager::create({.page_size = 4096});
  PageStack stack;
  PageRef a = pager->peek(pager->create_btree(PageType::TableInterior));
  PageRef b = pager->peek(pager->create_btree(PageType::TableLeaf));
  EXPECT_EQ(stack.pop().error().to_string(), "Internal error: pop of an empty page stack");
  ASSERT_TRUE(stack.push(a, 3).ok());
  EXPECT_EQ(stack.pop().error().to_string(), "Internal error: cannot pop the root page");
  ASSERT_TRUE(stack.push(b, -1).ok());
  EXPECT_EQ(a->pin_count(), 1u);
  EXPECT_EQ(b->pin_count(), 1u);
  ASSERT_TRUE(stack.pop().ok());
  EXPECT_EQ(stack.cell_index(), 3) << "the parent's index survives the child";
  EXPECT_EQ(b->pin_count(), 0u);
  stack.clear();
  EXPECT_EQ(a->pin_count(), 0u);
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(stack.top().error().to_string(), "Internal error: page stack is empty");
  // Clearing a stack whose pins are already gone leaves the counts at zero.
  ASSERT_TRUE(stack.push(a, -1).ok());
  a->unpin_saturating();
  stack.unpin_all_and_clear_slots();
  EXPECT_EQ(a->pin_count(), 0u);
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
