// Insert, overwrite and delete: placement, overwrite in place, the root
// split and the quick append, balancing after deletes, interior index
// entries replaced by their predecessors, overflow pages returned, peers
// that keep or lose their positions, and clearing or dropping whole trees.
#include <random>
#include <set>

#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {
namespace {

using types::SeekKey;
using types::SeekOp;
using types::SeekResult;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::vector<std::uint8_t> bytes_of(const ImmutableRecord& r) {
  auto p = r.get_payload();
  return {p.begin(), p.end()};
}

TEST(Insert, FirstRowOfAnEmptyTable) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  must(*pager, [&] { return c->seek_end(); });
  EXPECT_EQ(c->stack().cell_index(), 0);
  ImmutableRecord rec = record_of({ValueRef::text("hello")});
  must(*pager, [&] { return c->insert(BTreeKey::table_rowid(1, &rec)); });
  EXPECT_TRUE(c->has_record());
  EXPECT_EQ(pager->peek(root)->get().cell_count(), 1);
  EXPECT_EQ(scan_table(*pager, *c),
            (std::map<std::int64_t, std::vector<std::uint8_t>>{{1, bytes_of(rec)}}));
  EXPECT_EQ(error_of(*pager, [&] { return c->insert(BTreeKey::table_rowid(2, nullptr)); }),
            "Internal error: expected record present on insert");
}

TEST(Insert, SameKeyOverwritesInPlace) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  for (std::int64_t id = 1; id <= 10; ++id)
    put_row(*pager, *c, id, record_of({ValueRef::integer(id * 1000)}));
  const auto before = pager->page_image(root);
  const auto [cell_at, cell_len] = pager->peek(root)->get().cell_get_raw_region(6, 4096).value();
  // Same encoded size: only the bytes of the old cell change.
  ImmutableRecord same_size = record_of({ValueRef::integer(7777)});
  put_row(*pager, *c, 7, same_size);
  EXPECT_TRUE(c->has_record());
  EXPECT_EQ(pager->peek(root)->get().cell_count(), 10);
  const auto after = pager->page_image(root);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i >= cell_at && i < cell_at + cell_len) continue;
    ASSERT_EQ(before[i], after[i]) << "byte " << i << " outside the overwritten cell";
  }
  auto rows = scan_table(*pager, *c);
  EXPECT_EQ(rows[7], bytes_of(same_size));
  // A different size: the cell is replaced, the table still holds one row 7.
  ImmutableRecord longer = record_of({ValueRef::text(std::string(300, 'q'))});
  put_row(*pager, *c, 7, longer);
  rows = scan_table(*pager, *c);
  EXPECT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[7], bytes_of(longer));
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 10u);
}

TEST(Insert, OverwriteWithASmallRecordRebalancesAndKeepsTheCursor) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  for (std::int64_t id = 1; id <= 40; ++id) put_row(*pager, *c, id, blob_record(200, id));
  // Shrinking every row of one leaf leaves it more than two thirds empty.
  for (std::int64_t id = 1; id <= 40; ++id) {
    put_row(*pager, *c, id, record_of({ValueRef::integer(id)}));
    EXPECT_EQ(must(*pager, [&] { return c->rowid(); }), std::optional<std::int64_t>(id));
  }
  ASSERT_TRUE(check_file(*pager, {{1}, {root}}).empty());
  EXPECT_EQ(scan_table(*pager, *c).size(), 40u);
  TreeFacts facts;
  ASSERT_TRUE(check_tree(*pager, {root}, &facts).empty());
  EXPECT_EQ(facts.depth, 1u) << "forty small rows fit the root again";
}

TEST(Insert, EqualIndexEntryOverwritesInsteadOfDuplicating) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto c = index_cursor(pager, root, index_info(1));
  ImmutableRecord key = record_of({ValueRef::integer(5), ValueRef::integer(1)});
  put_index(*pager, *c, key);
  put_index(*pager, *c, key);
  EXPECT_EQ(scan_index(*pager, *c).size(), 1u);
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 1u);
}

TEST(Balance, AppendsSplitTheRightEdgeQuickly) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  std::int64_t id = 0;
  // Fill the root leaf exactly until the next row would not fit.
  while (pager->peek(root)->get().page_type().value() == PageType::TableLeaf) {
    ++id;
    must(*pager, [&] { return c->seek_end(); });
    ImmutableRecord rec = blob_record(60, id);
    must(*pager, [&] { return c->insert(BTreeKey::table_rowid(id, &rec)); });
  }
  // The root split, then the quick path: one divider, two leaves, the new
  // leaf holding only the new row.
  PageRef r = pager->peek(root);
  ASSERT_EQ(r->get().cell_count(), 1);
  const std::uint32_t left = r->get().cell_get_raw_start_offset(0);
  const std::uint32_t left_page = be32(r->get().as_ptr().data() + left);
  const std::uint32_t right_page = *r->get().rightmost_pointer().value();
  EXPECT_EQ(pager->peek(right_page)->get().cell_count(), 1);
  EXPECT_EQ(pager->peek(left_page)->get().cell_count(), id - 1);
  // Further appends leave each full leaf untouched.
  for (int round = 0; round < 5; ++round) {
    const std::uint32_t rightmost = *pager->peek(root)->get().rightmost_pointer().value();
    const auto image = pager->page_image(rightmost);
    std::size_t added = 0;
    while (*pager->peek(root)->get().rightmost_pointer().value() == rightmost) {
      ++id;
      must(*pager, [&] { return c->seek_end(); });
      ImmutableRecord rec = blob_record(60, id);
      must(*pager, [&] { return c->insert(BTreeKey::table_rowid(id, &rec)); });
      ++added;
    }
    const std::uint32_t fresh = *pager->peek(root)->get().rightmost_pointer().value();
    EXPECT_EQ(pager->peek(fresh)->get().cell_count(), 1) << "round " << round;
    EXPECT_EQ(pager->page_image(rightmost).size(), image.size());
    EXPECT_GT(added, 1u);
  }
  auto problems = check_file(*pager, {{1}, {root}});
  EXPECT_TRUE(problems.empty()) << join_problems(problems);
}

TEST(Balance, ACursorDroppedMidBalanceLeavesNoHalfInsertedCell) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  for (std::int64_t id = 1; id <= 4; ++id) put_row(*pager, *c, id, blob_record(100, id));
  // The next row overflows the root; the root split waits for its page.
  ImmutableRecord rec = blob_record(100, 5);
  must(*pager, [&] { return c->seek_end(); });
  pager->force_io(1);
  auto r = c->insert(BTreeKey::table_rowid(5, &rec));
  ASSERT_TRUE(r.ok() && r.value().is_io());
  ASSERT_FALSE(pager->peek(root)->get().overflow_cells.empty());
  EXPECT_STREQ(debug_name(c->state()), "Write");
  c.reset();
  pager->run_io();
  EXPECT_TRUE(pager->peek(root)->get().overflow_cells.empty());
  EXPECT_EQ(pager->peek(root)->get().cell_count(), 4);
}

TEST(Balance, NoQuickPathUnderPageOneOrForIndexes) {
  // A table rooted at page 1: appends split evenly instead.
  auto pager = MemoryPager::create({.page_size = 512});
  auto c = table_cursor(pager, 1);
  for (std::int64_t id = 1; id <= 60; ++id) {
    must(*pager, [&] { return c->seek_end(); });
    ImmutableRecord rec = blob_record(60, id);
    must(*pager, [&] { return c->insert(BTreeKey::table_rowid(id, &rec)); });
  }
  PageRef root = pager->peek(1);
  ASSERT_EQ(root->get().page_type().value(), PageType::TableInterior);
  const std::uint32_t rightmost = *root->get().rightmost_pointer().value();
  EXPECT_GT(pager->peek(rightmost)->get().cell_count(), 1) << "no lone-row leaf at the edge";
  EXPECT_TRUE(check_file(*pager, {{1}}).empty());
  // Index appends never take the quick path either.
  auto ipager = MemoryPager::create({.page_size = 512});
  const std::uint32_t iroot = ipager->create_btree(PageType::IndexLeaf);
  auto info = index_info(1);
  auto ic = index_cursor(ipager, iroot, info);
  for (int i = 0; i < 200; ++i)
    put_index(*ipager, *ic, record_of({ValueRef::integer(i), ValueRef::integer(i)}));
  PageRef ir = ipager->peek(iroot);
  ASSERT_EQ(ir->get().page_type().value(), PageType::IndexInterior);
  EXPECT_GT(ipager->peek(*ir->get().rightmost_pointer().value())->get().cell_count(), 1);
  EXPECT_TRUE(check_tree(*ipager, {iroot, info.get()}).empty());
}

// Keys filled in order into a pager that packs appends: each index page
// that overflows at the right edge leaves the pages before it full (no
// leaf but the last two could take one more key), where the ordinary
// balance shares cells with the left neighbours and leaves them room. The
// tree stays sound at every size, and the packed fill needs no more pages.
TEST(Balance, PackedAppendsLeaveFullIndexLeavesBehind) {
  struct Case {
    std::uint32_t page_size;
    std::size_t payload;  // bytes of the blob beside the key
    int keys;
  };
  for (const Case& k :
       {Case{512, 20, 400}, Case{1024, 200, 900}, Case{4096, 60, 5000}, Case{1024, 3, 3000}}) {
    SCOPED_TRACE(::testing::Message() << k.page_size << "/" << k.payload << "/" << k.keys);
    std::size_t pages[2] = {0, 0};
    for (const bool packs : {false, true}) {
      auto pager = MemoryPager::create({.page_size = k.page_size, .packs_appends = packs});
      const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
      auto info = index_info(1);
      auto c = index_cursor(pager, root, info);
      const std::vector<std::uint8_t> bytes(k.payload, 0x5a);
      // Keys of one width (4-byte integers): every cell has the same size.
      for (int i = 0; i < k.keys; ++i) {
        put_index(*pager, *c, record_of({ValueRef::integer((1 << 24) + i), ValueRef::blob(bytes)}));
      }
      TreeFacts facts;
      const auto problems = check_tree(*pager, {root, info.get()}, &facts);
      ASSERT_TRUE(problems.empty()) << join_problems(problems);
      ASSERT_EQ(facts.entries, static_cast<std::size_t>(k.keys));
      ASSERT_GE(facts.depth, 2u);
      pages[packs] = facts.tree_pages.size();
      std::size_t roomy = 0, leaves = 0, cell = 0;
      std::uint32_t rightmost_leaf = root;
      while (pager->peek(rightmost_leaf)->get().page_type().value() == PageType::IndexInterior)
        rightmost_leaf = *pager->peek(rightmost_leaf)->get().rightmost_pointer().value();
      for (const std::uint32_t p : facts.tree_pages) {
        PageRef page = pager->peek(p);
        const PageInner& in = page->get();
        if (in.page_type().value() != PageType::IndexLeaf || p == rightmost_leaf) continue;
        const std::size_t free = compute_free_space(in, pager->usable()).value();
        const std::size_t per_cell = (pager->usable() - 8 - free) / in.cell_count();
        if (cell == 0) cell = per_cell;
        ++leaves;
        if (free >= per_cell) ++roomy;
      }
      ASSERT_GT(leaves, 2u);
      if (packs) {
        // The leaf beside the right-most gave its last key to the parent.
        EXPECT_LE(roomy, 1u) << "of " << leaves << " leaves, cells of " << cell << " bytes";
      } else {
        EXPECT_GT(roomy, 1u) << "the ordinary balance leaves room behind";
      }
    }
    EXPECT_LE(pages[1], pages[0]);
  }
}

// An ordered fill: after seek_end, an entry larger than the last one is
// written where the cursor stands; an equal or smaller one, an empty tree
// and a table are left to a seek. Across the balances of a fill into small
// pages the tree stays sound and ordered, and an entry below the right
// edge after the fill is refused the shortcut.
TEST(Insert, OrderedIndexFillAppendsPastTheLastEntry) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = index_info(1);
  auto c = index_cursor(pager, root, info);
  auto key = [](int i) {
    return record_of({ValueRef::text("k" + std::to_string(100000 + i) + std::string(20, 'p')),
                      ValueRef::integer(i)});
  };
  must(*pager, [&] { return c->seek_end(); });
  EXPECT_FALSE(must(*pager, [&] { return c->appends_after_last(key(0)); })) << "empty tree";
  put_index(*pager, *c, key(0));
  std::size_t appended = 0;
  for (int i = 1; i < 400; ++i) {
    ImmutableRecord k = key(i);
    must(*pager, [&] { return c->seek_end(); });
    if (must(*pager, [&] { return c->appends_after_last(k); })) {
      ++appended;
      must(*pager, [&] { return c->insert(BTreeKey::index_key(k)); });
    } else {
      put_index(*pager, *c, k);
    }
  }
  EXPECT_GT(appended, 300u);
  ASSERT_EQ(pager->peek(root)->get().page_type().value(), PageType::IndexInterior);
  EXPECT_TRUE(check_tree(*pager, {root, info.get()}).empty());
  const auto entries = scan_index(*pager, *c);
  ASSERT_EQ(entries.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(entries[i], bytes_of(key(i))) << "entry " << i;

  struct Case {
    const char* what;
    ImmutableRecord k;
    bool appends;
  };
  const Case cases[] = {
      {"the last entry again", key(399), false},
      {"an entry below the right edge", key(5), false},
      {"the last key with a smaller rowid",
       record_of({ValueRef::text("k100399" + std::string(20, 'p')), ValueRef::integer(1)}), false},
      {"the next key", key(400), true},
  };
  for (const Case& cs : cases) {
    must(*pager, [&] { return c->seek_end(); });
    EXPECT_EQ(must(*pager, [&] { return c->appends_after_last(cs.k); }), cs.appends) << cs.what;
  }
  // A table cursor never takes it.
  auto tpager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t troot = tpager->create_btree(PageType::TableLeaf);
  auto t = table_cursor(tpager, troot);
  put_row(*tpager, *t, 1, record_of({ValueRef::integer(1)}));
  must(*tpager, [&] { return t->seek_end(); });
  EXPECT_FALSE(must(*tpager, [&] { return t->appends_after_last(key(1)); }));
}

TEST(Delete, OnlyRowLeavesAnEmptyRoot) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  put_row(*pager, *c, 3, record_of({ValueRef::integer(1)}));
  EXPECT_TRUE(delete_row(*pager, *c, 3));
  EXPECT_EQ(pager->peek(root)->get().cell_count(), 0);
  must(*pager, [&] { return c->next(); });
  EXPECT_FALSE(c->has_record());
  // Nothing under the cursor: nothing changes.
  const auto image = pager->page_image(root);
  must(*pager, [&] { return c->delete_entry(); });
  EXPECT_EQ(pager->page_image(root), image);
  EXPECT_STREQ(debug_name(c->state()), "None");
}

TEST(Delete, NextContinuesWithTheFollowingRow) {
  auto pager = MemoryPager::create(
      {.page_size = 512, .seed = 4, .io_probability = 0.3, .evict_probability = 0.2});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  for (std::int64_t id = 0; id < 400; ++id) put_row(*pager, *c, id, blob_record(40 + id % 90, id));
  // Walk the table deleting every row whose id is not a multiple of 5;
  // after each delete the next step lands on the following row.
  must(*pager, [&] { return c->rewind(); });
  std::vector<std::int64_t> seen;
  while (c->has_record()) {
    const std::int64_t id = *must(*pager, [&] { return c->rowid(); });
    seen.push_back(id);
    if (id % 5 != 0) must(*pager, [&] { return c->delete_entry(); });
    must(*pager, [&] { return c->next(); });
  }
  ASSERT_EQ(seen.size(), 400u);
  for (std::int64_t i = 0; i < 400; ++i) {
    EXPECT_EQ(seen[i], i);
  }
  auto rows = scan_table(*pager, *c);
  EXPECT_EQ(rows.size(), 80u);
  EXPECT_TRUE(check_file(*pager, {{1}, {root}}).empty());
}

TEST(Delete, CellZeroLeavesTheCursorBeforeTheNewFirstCell) {
  auto pager = MemoryPager::create({.page_size = 4096});
  auto c = table_cursor(pager, pager->create_btree(PageType::TableLeaf));
  // Full enough that one delete leaves no balance to do.
  for (std::int64_t id = 1; id <= 15; ++id) put_row(*pager, *c, id, blob_record(200, id));
  must(*pager, [&] { return c->rewind(); });
  must(*pager, [&] { return c->delete_entry(); });
  EXPECT_EQ(c->stack().cell_index(), -1);
  must(*pager, [&] { return c->next(); });
  EXPECT_EQ(must(*pager, [&] { return c->rowid(); }), std::optional<std::int64_t>(2));
}

TEST(Delete, InteriorIndexEntryIsReplacedByItsPredecessor) {
  auto pager = MemoryPager::create({.page_size = 512, .seed = 6, .io_probability = 0.3});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = index_info(1);
  auto c = index_cursor(pager, root, info);
  const std::string pad(20, 'p');
  std::set<std::int64_t> keys;
  for (int i = 0; i < 600; ++i) {
    put_index(*pager, *c,
              record_of({ValueRef::integer(i), ValueRef::text(pad), ValueRef::integer(i)}));
    keys.insert(i);
  }
  // Delete entries that sit in interior cells, found from the root down.
  for (int round = 0; round < 40; ++round) {
    PageRef top = pager->peek(root);
    if (top->get().page_type().value() != PageType::IndexInterior) break;
    const std::size_t n = top->get().cell_count();
    BTreeCell cell = top->get().cell_get(round % n, pager->usable()).value();
    auto rec = ImmutableRecord::with_capacity(64).value();
    ASSERT_TRUE(rec.start_serialization(std::get<IndexInteriorCell>(cell).payload).ok());
    const std::int64_t k = *rec.get_value(0).value().as_integer();
    ASSERT_TRUE(seek_index_entry(*pager, *c, rec));
    must(*pager, [&] { return c->delete_entry(); });
    keys.erase(k);
    // `next` continues with the entry after the deleted one.
    must(*pager, [&] { return c->next(); });
    auto after = keys.upper_bound(k);
    if (after != keys.end()) {
      ASSERT_TRUE(c->has_record());
      const ImmutableRecord* now = must(*pager, [&] { return c->record(); });
      EXPECT_EQ(now->get_value(0).value().as_integer(), *after) << "after deleting " << k;
    }
    auto problems = check_tree(*pager, {root, info.get()});
    ASSERT_TRUE(problems.empty()) << join_problems(problems);
  }
  auto entries = scan_index(*pager, *c);
  ASSERT_EQ(entries.size(), keys.size());
  auto it = keys.begin();
  for (const auto& e : entries) {
    EXPECT_EQ(types::immutable_record::values(e).value()[0].as_integer(), *it++);
  }
}

TEST(Delete, OverflowPagesGoBackToTheFreelist) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  put_row(*pager, *c, 1, blob_record(5000, 1));
  const std::size_t chain = (5000 - (39 + (5000 - 39) % 508) + 507) / 508;
  EXPECT_TRUE(pager->freelist().empty());
  EXPECT_TRUE(delete_row(*pager, *c, 1));
  EXPECT_EQ(pager->freelist().size(), chain);
  EXPECT_TRUE(check_file(*pager, {{1}, {root}}).empty());
}

TEST(Peers, ARowUnderAPeerIsFoundAgainAfterSplits) {
  auto pager = MemoryPager::create(
      {.page_size = 512, .seed = 3, .io_probability = 0.3, .evict_probability = 0.3});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto reader = table_cursor(pager, root);
  auto writer = table_cursor(pager, root);
  reader->register_with_pager();
  writer->register_with_pager();
  for (std::int64_t id = 0; id < 20; ++id) put_row(*pager, *writer, id * 100, blob_record(30, id));
  ASSERT_EQ(
      must(*pager, [&] { return reader->seek(SeekKey::table_rowid(1000), SeekOp::ge(true)); }),
      SeekResult::Found);
  for (std::int64_t id = 0; id < 500; ++id)
    put_row(*pager, *writer, id * 2 + 1, blob_record(80, id));
  EXPECT_TRUE(reader->valid_state().is(CursorValidState::Kind::RequireSeek));
  EXPECT_EQ(must(*pager, [&] { return reader->rowid(); }), std::optional<std::int64_t>(1000));
  must(*pager, [&] { return reader->next(); });
  EXPECT_EQ(must(*pager, [&] { return reader->rowid(); }), std::optional<std::int64_t>(1100));
  // The row under the reader is deleted by the writer: the reader finds the
  // following row, and its next `next` does not skip one.
  must(*pager, [&] { return reader->seek(SeekKey::table_rowid(1200), SeekOp::ge(true)); });
  EXPECT_TRUE(delete_row(*pager, *writer, 1200));
  EXPECT_EQ(must(*pager, [&] { return reader->rowid(); }), std::optional<std::int64_t>(1300));
  must(*pager, [&] { return reader->next(); });
  EXPECT_EQ(must(*pager, [&] { return reader->rowid(); }), std::optional<std::int64_t>(1300));
  must(*pager, [&] { return reader->next(); });
  EXPECT_EQ(must(*pager, [&] { return reader->rowid(); }), std::optional<std::int64_t>(1400));
}

TEST(Peers, APeerPastItsLastCellLosesItsPages) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto reader = table_cursor(pager, root);
  auto writer = table_cursor(pager, root);
  reader->register_with_pager();
  writer->register_with_pager();
  for (std::int64_t id = 1; id <= 3; ++id)
    put_row(*pager, *writer, id, record_of({ValueRef::integer(id)}));
  must(*pager, [&] { return reader->seek_end(); });
  reader->set_has_record(true);
  put_row(*pager, *writer, 9, record_of({ValueRef::integer(9)}));
  EXPECT_FALSE(reader->has_record());
  EXPECT_TRUE(reader->stack().empty());
}

// A probe for a rowid, a peer's writes, the same probe again and an insert
// there: the second probe must see the tree as the peer left it, whether the
// first one ended past the last row, between two rows or on one.
TEST(Peers, AProbeRepeatedAfterAPeersWritesSeesTheNewTree) {
  for (const std::int64_t probe : {std::int64_t{9000}, std::int64_t{150}, std::int64_t{700}}) {
    SCOPED_TRACE(probe);
    auto pager = MemoryPager::create(
        {.page_size = 512, .seed = 5, .io_probability = 0.3, .evict_probability = 0.3});
    const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
    auto inserter = table_cursor(pager, root);
    auto writer = table_cursor(pager, root);
    inserter->register_with_pager();
    writer->register_with_pager();
    std::set<std::int64_t> want;
    for (std::int64_t id = 0; id < 20; ++id) {
      put_row(*pager, *writer, id * 100, blob_record(30, id));
      want.insert(id * 100);
    }
    auto seek = [&] {
      return must(*pager,
                  [&] { return inserter->seek(SeekKey::table_rowid(probe), SeekOp::ge(true)); });
    };
    const SeekResult first = seek();
    // Splits across the whole tree, the last leaf included.
    for (std::int64_t id = 0; id < 300; ++id) {
      put_row(*pager, *writer, id * 2 + 1, blob_record(80, id));
      put_row(*pager, *writer, 2000 + id, blob_record(80, id));
      want.insert(id * 2 + 1);
      want.insert(2000 + id);
    }
    EXPECT_EQ(seek(), first);
    const ImmutableRecord rec = blob_record(40, 99);
    must(*pager, [&] { return inserter->insert(BTreeKey::table_rowid(probe, &rec)); });
    want.insert(probe);
    std::vector<std::int64_t> got;
    must(*pager, [&] { return writer->rewind(); });
    while (writer->has_record()) {
      got.push_back(must(*pager, [&] { return writer->rowid(); }).value());
      must(*pager, [&] { return writer->next(); });
    }
    EXPECT_EQ(got, std::vector<std::int64_t>(want.begin(), want.end()));
  }
}

TEST(Peers, IndexPeersWithOverflowingKeysSurviveWaitingPagers) {
  auto pager = MemoryPager::create(
      {.page_size = 512, .seed = 8, .io_probability = 0.5, .evict_probability = 0.5});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = index_info(1);
  std::vector<std::unique_ptr<BTreeCursor>> peers;
  auto writer = index_cursor(pager, root, info);
  writer->register_with_pager();
  auto key = [](int i) {
    return record_of({ValueRef::text(std::string(300 + i, static_cast<char>('a' + i % 26))),
                      ValueRef::integer(i)});
  };
  for (int i = 0; i < 60; i += 2) put_index(*pager, *writer, key(i));
  for (int p = 0; p < 3; ++p) {
    peers.push_back(index_cursor(pager, root, info));
    peers.back()->register_with_pager();
    ASSERT_TRUE(seek_index_entry(*pager, *peers.back(), key(10 + 20 * p)));
  }
  // A peer closed between the writer's operations is never touched.
  for (int i = 1; i < 60; i += 2) {
    put_index(*pager, *writer, key(i));
    if (i == 31) peers.erase(peers.begin() + 1);
  }
  for (std::size_t p = 0; p < peers.size(); ++p) {
    const ImmutableRecord* rec = must(*pager, [&] { return peers[p]->record(); });
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(*rec, key(p == 0 ? 10 : 50));
  }
  EXPECT_TRUE(check_tree(*pager, {root, info.get()}).empty());
}

TEST(Clear, EmptiesATreeAndFreesEveryPageButTheRoot) {
  auto pager = MemoryPager::create({.page_size = 512, .seed = 2, .io_probability = 0.3});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  auto peer = table_cursor(pager, root);
  c->register_with_pager();
  peer->register_with_pager();
  for (std::int64_t id = 0; id < 200; ++id) put_row(*pager, *c, id, blob_record(100 + id * 7, id));
  must(*pager, [&] { return peer->rewind(); });
  ASSERT_TRUE(peer->has_record());
  must(*pager, [&] { return c->clear_btree(); });
  EXPECT_FALSE(peer->has_record());
  EXPECT_TRUE(peer->stack().empty());
  PageRef r = pager->peek(root);
  EXPECT_EQ(r->get().page_type().value(), PageType::TableLeaf);
  EXPECT_EQ(r->get().cell_count(), 0);
  EXPECT_EQ(pager->freelist().size(), pager->page_count() - 2u);
  must(*pager, [&] { return c->rewind(); });
  EXPECT_FALSE(c->has_record());
  EXPECT_EQ(must(*pager, [&] { return c->count(); }), 0u);
  EXPECT_TRUE(check_file(*pager, {{1}, {root}}).empty());
  // The tree is usable again.
  put_row(*pager, *c, 5, record_of({ValueRef::integer(5)}));
  EXPECT_EQ(scan_table(*pager, *c).size(), 1u);
}

TEST(Clear, IndexWithOverflowingInteriorCellsAndDestroy) {
  auto pager = MemoryPager::create({.page_size = 512, .seed = 9, .io_probability = 0.3});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = index_info(1);
  auto c = index_cursor(pager, root, info);
  for (int i = 0; i < 120; ++i)
    put_index(*pager, *c,
              record_of({ValueRef::text(std::string(150 + i, 'k')), ValueRef::integer(i)}));
  ASSERT_EQ(pager->peek(root)->get().page_type().value(), PageType::IndexInterior);
  must(*pager, [&] { return c->clear_btree(); });
  EXPECT_EQ(pager->peek(root)->get().page_type().value(), PageType::IndexLeaf);
  EXPECT_TRUE(check_file(*pager, {{1}, {root, info.get()}}).empty());
  put_index(*pager, *c, record_of({ValueRef::text("x"), ValueRef::integer(1)}));
  must(*pager, [&] { return c->btree_destroy(); });
  EXPECT_TRUE(check_file(*pager, {{1}}).empty()) << "the root is free too";
}

TEST(Clear, OverflowChainBeyondTheFileStopsAfterThePagesFreed) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  put_row(*pager, *c, 1, blob_record(3000, 1));
  // Point the second overflow page of the chain past the end of the file.
  PageRef leaf = pager->peek(root);
  BTreeCell cell = leaf->get().cell_get(0, pager->usable()).value();
  const std::uint32_t first = *std::get<TableLeafCell>(cell).first_overflow_page;
  PageRef page = pager->peek(first);
  const std::uint32_t second = be32(page->get().as_ptr().data());
  PageRef p2 = pager->peek(second);
  p2->get().as_ptr()[0] = 0x00, p2->get().as_ptr()[1] = 0x0F, p2->get().as_ptr()[2] = 0xFF,
  p2->get().as_ptr()[3] = 0xFF;
  EXPECT_EQ(error_of(*pager, [&] { return c->clear_btree(); }),
            "Corrupt database: Invalid overflow page number");
  EXPECT_EQ(pager->freelist().size(), 2u);
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
