// Space inside one page: free-space accounting, freeing ranges with merging,
// placing cells (freeblocks first, fragments, compaction, overflow cells),
// dropping cells and compaction, with the exact corruption texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/io/buffer.h"
#include "engine/core/storage/btree/page_space.h"

namespace qorda_core::storage::btree {
namespace {

struct TestPage {
  PageRef page;
  std::size_t usable;
  PageInner& inner() { return page->get(); }
};

TestPage make_page(std::size_t id, PageType type, std::size_t page_size, std::size_t usable) {
  auto page = std::make_shared<Page>(id);
  page->get().buffer = io::Buffer::create(std::vector<std::uint8_t>(page_size, 0));
  page->set_loaded();
  if (!btree_init_page(*page, type, page->get().offset(), usable).ok()) std::abort();
  return {page, usable};
}

// A table leaf cell: payload-size varint, rowid varint, payload.
std::vector<std::uint8_t> leaf_cell(std::uint8_t rowid, std::size_t payload, std::uint8_t fill) {
  std::vector<std::uint8_t> c = {static_cast<std::uint8_t>(payload), rowid};
  c.resize(2 + payload, fill);
  return c;
}

// Writes the free-space fields directly, to set up a page's state.
void set_fields(PageInner& p, std::size_t content, std::size_t first_free, std::size_t frag) {
  p.write_u16(kContentAreaField, static_cast<std::uint16_t>(content));
  p.write_u16(kFirstFreeblockField, static_cast<std::uint16_t>(first_free));
  p.write_u8(kFragBytesField, static_cast<std::uint8_t>(frag));
}

void put_block(PageInner& p, std::size_t at, std::size_t next, std::size_t size) {
  p.write_u16_no_offset(at, static_cast<std::uint16_t>(next));
  p.write_u16_no_offset(at + 2, static_cast<std::uint16_t>(size));
}

// The freeblock list as (offset, size) pairs.
std::vector<std::pair<std::size_t, std::size_t>> blocks(const PageInner& p) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t b = p.first_freeblock(); b != 0 && out.size() < 100;) {
    auto [next, size] = p.read_freeblock(b);
    out.emplace_back(b, size);
    b = next;
  }
  return out;
}

std::string error_text(const VResult<void>& r) { return r.ok() ? "" : r.error().to_string(); }

TEST(PageSpace, FreeSpaceOfAnEmptyPage) {
  struct Case {
    std::size_t id;
    PageType type;
    std::size_t page_size, usable, expected;
  };
  const Case cases[] = {
      {2, PageType::TableLeaf, 4096, 4096, 4088}, {2, PageType::TableInterior, 4096, 4096, 4084},
      {1, PageType::TableLeaf, 4096, 4096, 3988}, {2, PageType::IndexLeaf, 512, 512, 504},
      {2, PageType::TableLeaf, 4096, 4064, 4056}, {2, PageType::TableLeaf, 65536, 65536, 65528},
  };
  for (const Case& c : cases) {
    TestPage t = make_page(c.id, c.type, c.page_size, c.usable);
    EXPECT_EQ(compute_free_space(t.inner(), t.usable).value(), c.expected)
        << "page " << c.id << " size " << c.page_size;
  }
  // A 65536-byte content start is stored as 0 and read as 65536.
  TestPage big = make_page(2, PageType::TableLeaf, 65536, 65536);
  EXPECT_EQ(big.inner().read_u16(kContentAreaField), 0);
  EXPECT_EQ(big.inner().cell_content_area(), 65536u);
}

TEST(PageSpace, DamagedFreeSpaceFieldsAreCorrupt) {
  struct Case {
    std::size_t content, first_free, frag;
    std::vector<std::array<std::size_t, 3>> blocks;  // at, next, size
    std::size_t cells;
    const char* text;
  };
  const Case cases[] = {
      {4000,
       3990,
       0,
       {},
       0,
       "compute_free_space: first freeblock before content area: first_freeblock=3990 "
       "cell_content_area_start=4000"},
      {4000,
       4094,
       0,
       {},
       0,
       "compute_free_space: freeblock header out of bounds: cur_freeblock_ptr=4094 "
       "usable_space=4096"},
      {4000,
       4000,
       0,
       {{4000, 0, 3}},
       0,
       "compute_free_space: freeblock too small: cur_freeblock_ptr=4000 size=3"},
      {4000,
       4000,
       0,
       {{4000, 0, 200}},
       0,
       "compute_free_space: freeblock extends beyond page: cur_freeblock_ptr=4000 size=200 "
       "usable_space=4096"},
      {4000,
       4000,
       0,
       {{4000, 4006, 4}, {4006, 0, 4}},
       0,
       "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr=4000 "
       "size=4 next=4006"},
      {4000,
       4000,
       0,
       {{4000, 4000, 8}},
       0,
       "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr=4000 "
       "size=8 next=4000"},
      {4000,
       0,
       0,
       {},
       2100,
       "compute_free_space: first_cell beyond usable space: first_cell=4208 usable_space=4096"},
      {5000,
       0,
       0,
       {},
       0,
       "compute_free_space: cell content area beyond usable space: cell_content_area_start=5000 "
       "usable_space=4096"},
      {4090,
       0,
       10,
       {},
       0,
       "compute_free_space: free space greater than usable space: free_space_bytes=4100 "
       "usable_space=4096"},
      {10,
       0,
       0,
       {},
       4,
       "compute_free_space: free space underflow: free_space_bytes=10 first_cell=16 "
       "usable_space=4096"},
  };
  for (const Case& c : cases) {
    TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
    set_fields(t.inner(), c.content, c.first_free, c.frag);
    t.inner().write_u16(kCellCountField, static_cast<std::uint16_t>(c.cells));
    for (const auto& b : c.blocks) put_block(t.inner(), b[0], b[1], b[2]);
    auto r = compute_free_space(t.inner(), t.usable);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), std::string("Corrupt database: ") + c.text);
  }
}

TEST(PageSpace, FreeCellRangeMergesAndCountsFragments) {
  using Blocks = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::size_t frag_before;
    std::vector<std::array<std::size_t, 3>> setup;  // at, next, size
    std::size_t offset, len;
    Blocks expected;
    std::size_t content_after, frag_after;
  };
  // The content area starts at 3000 in every case.
  const Case cases[] = {
      {"joins the unallocated region", 0, {}, 3000, 20, {}, 3020, 0},
      {"becomes the only freeblock", 0, {}, 3100, 20, {{3100, 20}}, 3000, 0},
      {"gap of 3 before the next block", 5, {{3200, 0, 10}}, 3180, 17, {{3180, 30}}, 3000, 2},
      {"gap of 4 keeps two blocks",
       5,
       {{3200, 0, 10}},
       3180,
       16,
       {{3180, 16}, {3200, 10}},
       3000,
       5},
      {"gap of 2 after the previous block", 4, {{3100, 0, 10}}, 3112, 8, {{3100, 20}}, 3000, 2},
      {"between two blocks, merging both",
       6,
       {{3100, 3130, 10}, {3130, 0, 10}},
       3111,
       18,
       {{3100, 40}},
       3000,
       4},
      {"merged into a first block at the content start", 1, {{3000, 0, 10}}, 3011, 9, {}, 3020, 0},
  };
  for (const Case& c : cases) {
    TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
    set_fields(t.inner(), 3000, c.setup.empty() ? 0 : c.setup.front()[0], c.frag_before);
    for (const auto& b : c.setup) put_block(t.inner(), b[0], b[1], b[2]);
    ASSERT_TRUE(free_cell_range(t.inner(), c.offset, c.len, t.usable).ok()) << c.name;
    EXPECT_EQ(blocks(t.inner()), c.expected) << c.name;
    EXPECT_EQ(t.inner().cell_content_area(), c.content_after) << c.name;
    EXPECT_EQ(t.inner().num_frag_free_bytes(), c.frag_after) << c.name;
  }
}

TEST(PageSpace, FreeCellRangeRefusesBadRanges) {
  struct Case {
    std::size_t frag;
    std::vector<std::array<std::size_t, 3>> setup;
    std::size_t offset, len;
    const char* text;
  };
  const Case cases[] = {
      {0, {}, 3100, 3, "free_cell_range: minimum cell size is 4"},
      {0,
       {},
       4093,
       4,
       "free_cell_range: start offset beyond usable space: offset=4093 usable_space=4096"},
      {0,
       {},
       4090,
       10,
       "free_cell_range: freed range extends beyond usable space: offset=4090 len=10 end=4100 "
       "usable_space=4096"},
      {0,
       {},
       2990,
       8,
       "free_cell_range: free block before content area: offset=2990 cell_content_area=3000"},
      // Freeing a range that is already free, wholly or in part.
      {0,
       {{3100, 0, 20}},
       3100,
       8,
       "free_cell_range: freed range overlaps next freeblock: offset=3100 end=3108 "
       "next_block=3100"},
      {0,
       {{3100, 0, 20}},
       3090,
       12,
       "free_cell_range: freed range overlaps next freeblock: offset=3090 end=3102 "
       "next_block=3100"},
      {0,
       {{3100, 0, 20}},
       3110,
       8,
       "free_cell_range: previous block overlap: prev_end=3120 offset=3110"},
      {1,
       {{3100, 0, 10}},
       3113,
       8,
       "free_cell_range: invalid fragmentation count: removed_fragmentation=3 "
       "num_frag_free_bytes=1"},
      {0,
       {{3100, 3050, 10}, {3050, 0, 10}},
       3200,
       8,
       "free_cell_range: freeblocks not in ascending order: next_block=3050 prev_block=Some(3100)"},
  };
  for (const Case& c : cases) {
    TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
    set_fields(t.inner(), 3000, c.setup.empty() ? 0 : c.setup.front()[0], c.frag);
    for (const auto& b : c.setup) put_block(t.inner(), b[0], b[1], b[2]);
    EXPECT_EQ(error_text(free_cell_range(t.inner(), c.offset, c.len, t.usable)),
              std::string("Corrupt database: ") + c.text);
  }
}

TEST(PageSpace, InsertPlacesCellsByFreeblockFragmentAndGap) {
  // A short cell still takes four bytes.
  {
    TestPage t = make_page(2, PageType::IndexLeaf, 4096, 4096);
    const std::vector<std::uint8_t> two = {1, 0x08};
    ASSERT_TRUE(insert_into_cell(t.inner(), two, 0, t.usable).ok());
    EXPECT_EQ(t.inner().cell_content_area(), 4092u);
    EXPECT_EQ(compute_free_space(t.inner(), t.usable).value(), 4088u - 4 - 2);
  }
  struct Case {
    const char* name;
    std::size_t block_size, frag;
    std::size_t expected_pc;  // where the 20-byte cell lands
    std::size_t frag_after;
    std::size_t blocks_after;
  };
  // A freeblock at 3500 and the content area at 3000.
  const Case cases[] = {
      {"the block shrinks from the front", 40, 0, 3520, 0, 1},
      {"a 2-byte remainder becomes a fragment", 22, 10, 3500, 12, 0},
      {"a 3-byte remainder is consumed while fragments are 57", 23, 57, 3500, 60, 0},
      {"with 58 fragment bytes the unallocated region is used", 23, 58, 2980, 58, 1},
  };
  for (const Case& c : cases) {
    TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
    set_fields(t.inner(), 3000, 3500, c.frag);
    put_block(t.inner(), 3500, 0, c.block_size);
    const auto cell = leaf_cell(7, 18, 0xAB);
    ASSERT_TRUE(insert_into_cell(t.inner(), cell, 0, t.usable).ok()) << c.name;
    EXPECT_EQ(t.inner().cell_get_raw_start_offset(0), c.expected_pc) << c.name;
    EXPECT_EQ(t.inner().num_frag_free_bytes(), c.frag_after) << c.name;
    EXPECT_EQ(blocks(t.inner()).size(), c.blocks_after) << c.name;
    EXPECT_EQ(0, std::memcmp(t.inner().as_ptr().data() + c.expected_pc, cell.data(), cell.size()));
  }
}

// A page without freeblocks is what most inserts meet; damaged space fields
// on such a page must still be refused with the free-space texts, with the
// page bytes untouched.
TEST(PageSpace, InsertRefusesDamagedFieldsOfAPageWithoutFreeblocks) {
  struct Case {
    std::size_t content, frag, cells, index;
    const char* text;
  };
  const Case cases[] = {
      {4000, 0, 2100, 0,
       "Corrupt database: compute_free_space: first_cell beyond usable space: first_cell=4208 "
       "usable_space=4096"},
      {5000, 0, 0, 0,
       "Corrupt database: compute_free_space: cell content area beyond usable space: "
       "cell_content_area_start=5000 usable_space=4096"},
      {4090, 10, 0, 0,
       "Corrupt database: compute_free_space: free space greater than usable space: "
       "free_space_bytes=4100 usable_space=4096"},
      {10, 0, 4, 0,
       "Corrupt database: compute_free_space: free space underflow: free_space_bytes=10 "
       "first_cell=16 usable_space=4096"},
      // An index past the cells is the caller's fault: refused, whatever the text.
      {3000, 0, 2, 3, nullptr},
  };
  for (const Case& c : cases) {
    TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
    set_fields(t.inner(), c.content, 0, c.frag);
    t.inner().write_u16(kCellCountField, static_cast<std::uint16_t>(c.cells));
    const std::vector<std::uint8_t> before(t.inner().as_ptr().begin(), t.inner().as_ptr().end());
    const auto r = insert_into_cell(t.inner(), leaf_cell(7, 18, 0xAB), c.index, t.usable);
    const std::string name = c.text ? c.text : "index past the cells";
    ASSERT_FALSE(r.ok()) << name;
    if (c.text) EXPECT_EQ(error_text(r), c.text);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), t.inner().as_ptr().begin())) << name;
    EXPECT_TRUE(t.inner().overflow_cells.empty()) << name;
  }
}

TEST(PageSpace, InsertIntoAFullPageLeavesAnOverflowCell) {
  TestPage t = make_page(2, PageType::TableLeaf, 512, 512);
  std::size_t n = 0;
  while (t.inner().overflow_cells.empty()) {
    ASSERT_TRUE(
        insert_into_cell(t.inner(), leaf_cell(static_cast<std::uint8_t>(n), 40, 1), n, t.usable)
            .ok());
    ++n;
  }
  const std::vector<std::uint8_t> before(t.inner().as_ptr().begin(), t.inner().as_ptr().end());
  ASSERT_TRUE(insert_into_cell(t.inner(), leaf_cell(99, 40, 2), 3, t.usable).ok());
  EXPECT_EQ(t.inner().overflow_cells.size(), 2u);
  EXPECT_EQ(t.inner().overflow_cells.back().index, 3u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.inner().as_ptr().begin()))
      << "the page bytes must not change";
}

TEST(PageSpace, DropAndCompaction) {
  TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
  for (std::uint8_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(insert_into_cell(t.inner(), leaf_cell(i, 10 + i, i), i, t.usable).ok());
  }
  const std::size_t free_before = compute_free_space(t.inner(), t.usable).value();
  ASSERT_TRUE(drop_cell(t.inner(), 1, t.usable).ok());
  ASSERT_TRUE(drop_cell(t.inner(), 3, t.usable).ok());
  EXPECT_EQ(compute_free_space(t.inner(), t.usable).value(), free_before + 13 + 2 + 16 + 2);
  EXPECT_EQ(blocks(t.inner()).size(), 2u);
  // One or two freeblocks close in place; more need a full compaction.
  // Either way the content area ends packed and every cell keeps its bytes.
  for (int max_frag : {4, -1}) {
    TestPage copy = make_page(2, PageType::TableLeaf, 4096, 4096);
    std::memcpy(copy.inner().as_ptr().data(), t.inner().as_ptr().data(), 4096);
    ASSERT_TRUE(defragment_page(copy.inner(), copy.usable, max_frag).ok());
    EXPECT_TRUE(blocks(copy.inner()).empty());
    EXPECT_EQ(copy.inner().num_frag_free_bytes(), 0);
    EXPECT_EQ(compute_free_space(copy.inner(), copy.usable).value(), free_before + 33);
    const std::uint8_t rowids[] = {0, 2, 3, 5};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(copy.inner().cell_table_leaf_read_rowid(i).value(), rowids[i]) << max_frag;
    }
  }
  // Dropping the only cell resets the free-space fields.
  TestPage one = make_page(2, PageType::TableLeaf, 4096, 4096);
  set_fields(one.inner(), 4096, 0, 0);
  ASSERT_TRUE(insert_into_cell(one.inner(), leaf_cell(1, 30, 1), 0, one.usable).ok());
  one.inner().write_u8(kFragBytesField, 2);
  ASSERT_TRUE(drop_cell(one.inner(), 0, one.usable).ok());
  EXPECT_EQ(one.inner().cell_count(), 0);
  EXPECT_EQ(one.inner().cell_content_area(), 4096u);
  EXPECT_EQ(one.inner().num_frag_free_bytes(), 0);
  EXPECT_EQ(one.inner().first_freeblock(), 0);
}

TEST(PageSpace, CompactingPackedCellsMovesNothing) {
  TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
  for (std::uint8_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(insert_into_cell(t.inner(), leaf_cell(i, 20, i), i, t.usable).ok());
  }
  t.inner().write_u8(kFragBytesField, 0);
  const std::vector<std::uint8_t> before(t.inner().as_ptr().begin(), t.inner().as_ptr().end());
  ASSERT_TRUE(defragment_page(t.inner(), t.usable, -1).ok());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.inner().as_ptr().begin()));
}

TEST(PageSpace, ArraysInsertAndFreeRunsOfCells) {
  TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
  std::vector<std::vector<std::uint8_t>> owned;
  CellArray cells;
  for (std::uint8_t i = 0; i < 8; ++i) owned.push_back(leaf_cell(i, 10, i));
  for (const auto& c : owned) cells.cell_payloads.emplace_back(c.data(), c.size());
  ASSERT_TRUE(page_insert_array(t.inner(), 0, 8, cells, 0, t.usable).ok());
  EXPECT_EQ(t.inner().cell_count(), 8);
  EXPECT_EQ(t.inner().cell_content_area(), 4096u - 8 * 12);
  // Cells now on the page: free three of them through the array.
  CellArray on_page;
  for (std::size_t i = 0; i < 8; ++i) {
    auto [start, len] = t.inner().cell_get_raw_region(i, t.usable).value();
    on_page.cell_payloads.emplace_back(t.inner().as_ptr().data() + start, len);
  }
  on_page.cell_payloads.push_back(cells.cell_payloads[0]);  // not on this page: skipped
  EXPECT_EQ(page_free_array(t.inner(), 5, 4, on_page, t.usable).value(), 3u);
  EXPECT_EQ(t.inner().cell_count(), 5);
  // Three adjacent cells merge into one range at the content start.
  EXPECT_EQ(t.inner().cell_content_area(), 4096u - 5 * 12);
  EXPECT_EQ(error_text(page_insert_array(t.inner(), 0, 1, cells, 9, t.usable)),
            "Internal error: page_insert_array: insert position beyond the cells");
}

TEST(PageSpace, RebuildTakesCellsFromThePageItselfAndFromMemory) {
  TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
  for (std::uint8_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(insert_into_cell(t.inner(), leaf_cell(i, 10 + i, i), i, t.usable).ok());
  }
  // A freeblock and fragment bytes the rebuild must leave behind.
  ASSERT_TRUE(drop_cell(t.inner(), 2, t.usable).ok());
  t.inner().write_u8(kFragBytesField, 3);
  CellArray cells;
  for (std::size_t i = 0; i < 5; ++i) {
    auto [start, len] = t.inner().cell_get_raw_region(i, t.usable).value();
    cells.cell_payloads.emplace_back(t.inner().as_ptr().data() + start, len);
  }
  const std::vector<std::uint8_t> from_memory = leaf_cell(9, 40, 0xee);
  const std::vector<std::uint8_t> tiny = leaf_cell(7, 0, 0);  // 2 bytes, a 4-byte slot
  cells.cell_payloads.emplace_back(from_memory.data(), from_memory.size());
  cells.cell_payloads.emplace_back(tiny.data(), tiny.size());
  // Cells 1..6 of the array: rowids 1, 3, 4, 5 from the page, then 9 and 7.
  ASSERT_TRUE(rebuild_page(t.inner(), 1, 6, cells, t.usable).ok());
  PageInner& p = t.inner();
  EXPECT_EQ(p.cell_count(), 6);
  EXPECT_EQ(p.first_freeblock(), 0);
  EXPECT_EQ(p.num_frag_free_bytes(), 0);
  const std::size_t sizes = (2 + 11) + (2 + 13) + (2 + 14) + (2 + 15) + (2 + 40) + 4;
  EXPECT_EQ(p.cell_content_area(), 4096 - sizes);
  EXPECT_EQ(compute_free_space(p, t.usable).value(), 4096 - 8 - 2 * 6 - sizes);
  const std::uint8_t rowids[] = {1, 3, 4, 5, 9, 7};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p.cell_table_leaf_read_rowid(i).value(), rowids[i]);
  // Every payload byte came through: cell 3 (rowid 5) holds 15 bytes of 5.
  auto [start, len] = p.cell_get_raw_region(3, t.usable).value();
  ASSERT_EQ(len, 17u);
  for (std::size_t k = 2; k < len; ++k) EXPECT_EQ(p.as_ptr()[start + k], 5) << k;
  auto [s4, l4] = p.cell_get_raw_region(4, t.usable).value();
  ASSERT_EQ(l4, 42u);
  EXPECT_EQ(p.as_ptr()[s4 + 41], 0xee);
  EXPECT_TRUE(check_cell_pointer_array(p, t.usable).ok());

  // More than the page holds is refused before anything is written.
  TestPage small = make_page(2, PageType::TableLeaf, 512, 512);
  CellArray many;
  const std::vector<std::uint8_t> big = leaf_cell(1, 120, 1);
  for (int i = 0; i < 5; ++i) many.cell_payloads.emplace_back(big.data(), big.size());
  const std::vector<std::uint8_t> before(small.inner().as_ptr().begin(),
                                         small.inner().as_ptr().end());
  EXPECT_EQ(error_text(rebuild_page(small.inner(), 0, 5, many, small.usable)),
            "Internal error: rebuild_page: cells do not fit | total=610, pointer_end=18, "
            "usable_space=512");
  EXPECT_TRUE(std::equal(before.begin(), before.end(), small.inner().as_ptr().begin()));
}

// Cells gathered by their start alone are sized from the page that holds
// them when first asked for: a local cell, one whose payload overflows, and
// a damaged one, whose error every array routine then returns.
TEST(PageSpace, CellsGatheredByTheirStartAreSizedOnUse) {
  TestPage t = make_page(2, PageType::TableLeaf, 4096, 4096);
  ASSERT_TRUE(insert_into_cell(t.inner(), leaf_cell(1, 30, 1), 0, t.usable).ok());
  // Payload 5000 (two-byte varint), rowid 2: 908 bytes on the page, then
  // the overflow page number.
  std::vector<std::uint8_t> spilled = {0xA7, 0x08, 2};
  spilled.resize(3 + 908 + 4, 7);
  ASSERT_TRUE(insert_into_cell(t.inner(), spilled, 1, t.usable).ok());
  PageInner& p = t.inner();
  const auto bytes = p.as_ptr();
  CellArray cells;
  cells.sizing.pages[0] = bytes;
  cells.sizing.page_count = 1;
  cells.sizing.type = PageType::TableLeaf;
  cells.sizing.max_local = payload_local_limit(PageType::TableLeaf, t.usable);
  cells.sizing.min_local = payload_local_min(t.usable);
  cells.sizing.usable_space = t.usable;
  for (std::size_t i = 0; i < 2; ++i)
    cells.cell_payloads.emplace_back(bytes.data() + p.cell_get_raw_start_offset(i), 0);
  EXPECT_EQ(cells.cell_size(0), 32u);
  EXPECT_EQ(cells.cell_size(1), spilled.size());
  EXPECT_EQ(cells.cell(1).data(), bytes.data() + p.cell_get_raw_start_offset(1));
  EXPECT_FALSE(cells.error);

  // A cell on a second sibling whose rowid varint runs past the page end.
  TestPage bad = make_page(4, PageType::TableLeaf, 4096, 4096);
  const auto bad_bytes = bad.inner().as_ptr();
  const std::size_t tail = 4096 - 3;
  bad_bytes[tail] = 10;
  bad_bytes[tail + 1] = 0xFF;
  bad_bytes[tail + 2] = 0xFF;
  cells.sizing.pages[1] = bad_bytes;
  cells.sizing.page_count = 2;
  cells.cell_payloads.emplace_back(bad_bytes.data() + tail, 0);
  TestPage other = make_page(3, PageType::TableLeaf, 4096, 4096);
  const auto status = page_insert_array(other.inner(), 2, 1, cells, 0, other.usable);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), VarloError::Kind::Corrupt) << error_text(status);
  EXPECT_EQ(other.inner().cell_count(), 0);
  EXPECT_FALSE(page_free_array(p, 0, 3, cells, t.usable).ok());
}

// The quick cell sizing agrees with the cell layout for every page type and
// varint length, and leaves overflowing payloads and damage to the checked
// reader.
TEST(PageSpace, QuickCellRegion) {
  struct Case {
    PageType type;
    std::vector<std::uint8_t> cell;
    bool sized;
    std::size_t len;
  };
  std::vector<std::uint8_t> leaf3(1 + 3 + 10, 0x11);  // rowid 100000: three bytes
  leaf3[0] = 10;
  leaf3[1] = 0x86, leaf3[2] = 0x8d, leaf3[3] = 0x20;
  std::vector<std::uint8_t> interior = {0, 0, 0, 9, 0x86, 0x8d, 0x20};
  std::vector<std::uint8_t> index_leaf(2 + 200, 0x22);  // payload 200: two-byte size
  index_leaf[0] = 0x81, index_leaf[1] = 0x48;
  std::vector<std::uint8_t> index_interior(4 + 1 + 6, 0x33);
  index_interior[4] = 6;
  std::vector<std::uint8_t> short_leaf = {1, 2, 0x44};  // 3 bytes, a 4-byte slot
  std::vector<std::uint8_t> overflowing(2 + 4, 0);      // payload of 5000 bytes
  overflowing[0] = 0xa7, overflowing[1] = 0x08, overflowing[2] = 1;
  // Payload 5 under a nine-byte rowid (the longest varint).
  std::vector<std::uint8_t> leaf9 = {5,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0x01, 1,    2,    3,    4,    5};
  // A two-byte payload size of 200 with only 11 bytes after it: the cell
  // would run past the page end.
  std::vector<std::uint8_t> leaf_past_end(13, 0x55);
  leaf_past_end[0] = 0x81, leaf_past_end[1] = 0x48, leaf_past_end[2] = 7;
  const Case cases[] = {
      {PageType::TableLeaf, leaf3, true, 14},
      {PageType::TableLeaf, leaf9, true, 15},
      {PageType::TableLeaf, leaf_past_end, false, 0},
      {PageType::TableInterior, interior, true, 7},
      {PageType::IndexLeaf, index_leaf, true, 202},
      {PageType::IndexInterior, index_interior, true, 11},
      {PageType::TableLeaf, short_leaf, true, 4},
      {PageType::TableLeaf, overflowing, false, 0},
  };
  for (const Case& c : cases) {
    TestPage t = make_page(2, c.type, 4096, 4096);
    PageInner& p = t.inner();
    const std::size_t at = 4096 - std::max<std::size_t>(c.cell.size(), 8);
    std::memcpy(p.as_ptr().data() + at, c.cell.data(), c.cell.size());
    p.write_u16(kCellCountField, 1);
    p.write_u16_no_offset(p.cell_pointer_array_offset_and_size().first,
                          static_cast<std::uint16_t>(at));
    set_fields(p, at, 0, 0);
    const std::size_t max_local = payload_local_limit(c.type, t.usable);
    std::size_t start = 0;
    std::size_t len = 0;
    EXPECT_EQ(try_local_cell_region(p, 0, 1, max_local, c.type, start, len), c.sized)
        << static_cast<int>(c.type);
    if (!c.sized) continue;
    EXPECT_EQ(start, at);
    EXPECT_EQ(len, c.len) << static_cast<int>(c.type);
    // A cell pointer past the page end is left to the checked reader.
    p.write_u16_no_offset(p.cell_pointer_array_offset_and_size().first, 4095);
    EXPECT_FALSE(try_local_cell_region(p, 0, 1, max_local, c.type, start, len));
  }
}

}  // namespace
}  // namespace qorda_core::storage::btree
