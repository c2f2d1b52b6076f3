// Cells built from records: how much of a payload stays on the page for each
// page type and usable size, the overflow chain that takes the rest, and a
// build interrupted by I/O giving the same bytes as one that is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/core/storage/btree/cell_payload.h"
#include "engine/core/storage/btree/cursor_internal.h"
#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct Built {
  std::vector<std::uint8_t> cell;
  std::size_t local = 0;
  std::vector<std::uint32_t> chain;
  std::vector<std::uint8_t> reassembled;
};

// Builds the cell for a record of `size` bytes on a fresh page of `type`,
// then reads it back the way the page layer does.
Built build(MemoryPager& pager, PageType type, std::size_t size, std::uint64_t seed = 5) {
  Built out;
  const std::uint32_t page_no = pager.create_btree(type);
  PageRef page = pager.peek(page_no);
  ImmutableRecord rec = blob_record(size, seed);
  EXPECT_EQ(rec.get_payload().size(), size);
  FillCellPayloadState state;
  auto r = pager.drive([&] {
    return fill_cell_payload(page->get(), std::int64_t{42}, out.cell, 0, rec, pager.usable(), pager,
                             state);
  });
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  // Parse the cell as the page layer sees it.
  std::vector<std::uint8_t> img(pager.page_size(), 0);
  img[0] = static_cast<std::uint8_t>(type);
  const std::size_t at = pager.page_size() - out.cell.size() - 8;
  std::memcpy(img.data() + at, out.cell.data(), out.cell.size());
  auto cell = read_btree_cell(img, 0, at, pager.usable());
  EXPECT_TRUE(cell.ok()) << cell.error().to_string();
  std::span<const std::uint8_t> local;
  std::optional<std::uint32_t> first;
  std::visit(
      [&](const auto& c) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, TableInteriorCell>) {
          local = c.payload;
          first = c.first_overflow_page;
        }
      },
      cell.value());
  out.local = local.size();
  out.reassembled.assign(local.begin(), local.end());
  for (std::uint32_t next = first.value_or(0); next != 0 && out.chain.size() < 100;) {
    out.chain.push_back(next);
    auto bytes = pager.page_image(next);
    const std::size_t take =
        std::min<std::size_t>(pager.usable() - 4, size - out.reassembled.size());
    out.reassembled.insert(out.reassembled.end(), bytes.begin() + 4, bytes.begin() + 4 + take);
    // The last page keeps zeros after the payload's remainder.
    if (be32(bytes.data()) == 0) {
      EXPECT_TRUE(
          std::all_of(bytes.begin() + 4 + take, bytes.end(), [](auto b) { return b == 0; }));
    }
    next = be32(bytes.data());
  }
  auto p = rec.get_payload();
  EXPECT_EQ(out.reassembled, std::vector<std::uint8_t>(p.begin(), p.end()));
  return out;
}

TEST(CellPayload, LocalSizeAndOverflowChain) {
  struct Case {
    std::uint32_t page_size;
    PageType type;
    std::size_t payload, local, pages;
  };
  const Case cases[] = {
      // Table pages keep up to U - 35 bytes.
      {4096, PageType::TableLeaf, 4061, 4061, 0},
      {4096, PageType::TableLeaf, 4062, 489, 1},
      {4096, PageType::TableLeaf, 5000, 908, 1},
      {4096, PageType::TableLeaf, 10000, 1816, 2},
      // Index pages spill much earlier.
      {4096, PageType::IndexLeaf, 1002, 1002, 0},
      {4096, PageType::IndexLeaf, 1003, 489, 1},
      {4096, PageType::IndexInterior, 1003, 489, 1},
      {512, PageType::TableLeaf, 477, 477, 0},
      {512, PageType::TableLeaf, 478, 39, 1},
      {512, PageType::TableLeaf, 12000, 39 + (12000 - 39) % 508, 23},
      {512, PageType::IndexLeaf, 102, 102, 0},
      {512, PageType::IndexLeaf, 103, 39, 1},
      {1024, PageType::IndexLeaf, 230, 230, 0},
      {1024, PageType::IndexLeaf, 231, 103, 1},
      // K = 39 + (600 - 39) mod 508 = 92 fits under the limit of 102.
      {512, PageType::IndexLeaf, 600, 92, 1},
      {65536, PageType::TableLeaf, 65501, 65501, 0},
      {65536, PageType::TableLeaf, 70000, 8199, 1},
  };
  for (const Case& c : cases) {
    auto pager = MemoryPager::create({.page_size = c.page_size});
    Built b = build(*pager, c.type, c.payload);
    EXPECT_EQ(b.local, c.local) << c.page_size << " " << c.payload;
    EXPECT_EQ(b.chain.size(), c.pages) << c.page_size << " " << c.payload;
  }
}

TEST(CellPayload, TableLeafCellBytes) {
  auto pager = MemoryPager::create({.page_size = 4096});
  Built b = build(*pager, PageType::TableLeaf, 20);
  // Payload size 20, rowid 42, then the record.
  ASSERT_EQ(b.cell.size(), 22u);
  EXPECT_EQ(b.cell[0], 20);
  EXPECT_EQ(b.cell[1], 42);
  Built spill = build(*pager, PageType::TableLeaf, 5000);
  // Varint 5000 takes two bytes; the cell ends with the first overflow page.
  EXPECT_EQ(spill.cell.size(), 2u + 1 + 908 + 4);
  EXPECT_EQ(be32(spill.cell.data() + spill.cell.size() - 4), spill.chain.front());
}

// The varints that start every cell, at each length boundary (the file
// format's big-endian groups of seven bits, nine bytes at most).
TEST(CellPayload, CellVarintsAtEveryLengthBoundary) {
  const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> cases = {
      {0, {0x00}},
      {0x7f, {0x7f}},
      {0x80, {0x81, 0x00}},
      {0x3fff, {0xff, 0x7f}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x1fffff, {0xff, 0xff, 0x7f}},
      {0x200000, {0x81, 0x80, 0x80, 0x00}},
      {~std::uint64_t{0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& [value, bytes] : cases) {
    std::vector<std::uint8_t> out = {0xAA};
    internal::append_varint(out, value);
    std::vector<std::uint8_t> want = {0xAA};
    want.insert(want.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(out, want) << value;
  }
}

TEST(CellPayload, ReservedBytesShrinkEveryLimit) {
  // 4096-byte pages with 96 reserved bytes behave as U = 4000.
  auto pager = MemoryPager::create({.page_size = 4096, .reserved_space = 96});
  EXPECT_EQ(build(*pager, PageType::TableLeaf, 3965).chain.size(), 0u);
  Built b = build(*pager, PageType::TableLeaf, 3966);
  EXPECT_EQ(b.local, (4000u - 12) * 32 / 255 - 23);
  EXPECT_EQ(b.chain.size(), 1u);
}

TEST(CellPayload, InterruptedBuildGivesTheSameCellAndChain) {
  for (std::size_t size : {5000u, 12000u}) {
    auto steady = MemoryPager::create({.page_size = 512});
    auto waiting = MemoryPager::create({.page_size = 512, .seed = 3, .io_probability = 0.5});
    Built a = build(*steady, PageType::TableLeaf, size);
    waiting->force_io(3);
    Built b = build(*waiting, PageType::TableLeaf, size);
    EXPECT_GT(waiting->io_answers(), 0u);
    EXPECT_EQ(a.cell, b.cell);
    EXPECT_EQ(a.chain, b.chain);
    EXPECT_EQ(steady->page_count(), waiting->page_count()) << "no page allocated twice";
  }
}

TEST(CellPayload, IndexInteriorCellKeepsItsChildPointer) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t no = pager->create_btree(PageType::IndexInterior);
  PageRef page = pager->peek(no);
  const std::vector<std::uint8_t> old_cell = {0xDE, 0xAD, 0xBE, 0xEF, 3, 2, 1, 9};
  ASSERT_TRUE(insert_into_cell(page->get(), old_cell, 0, pager->usable()).ok());
  ImmutableRecord rec = record_of({ValueRef::integer(1000)});
  std::vector<std::uint8_t> cell;
  FillCellPayloadState state;
  ASSERT_TRUE(pager
                  ->drive([&] {
                    return fill_cell_payload(page->get(), std::nullopt, cell, 0, rec,
                                             pager->usable(), *pager, state);
                  })
                  .ok());
  ASSERT_GE(cell.size(), 5u);
  EXPECT_EQ(be32(cell.data()), 0xDEADBEEFu);
  EXPECT_EQ(cell[4], rec.get_payload().size());
}

TEST(CellPayload, RefusesBadPagesAndMissingRowids) {
  auto pager = MemoryPager::create({.page_size = 4096});
  ImmutableRecord rec = record_of({ValueRef::integer(1)});
  const std::uint32_t no = pager->create_btree(PageType::TableLeaf);
  PageRef page = pager->peek(no);
  std::vector<std::uint8_t> cell;
  FillCellPayloadState state;
  EXPECT_EQ(error_of(*pager,
                     [&] {
                       return fill_cell_payload(page->get(), std::nullopt, cell, 0, rec,
                                                pager->usable(), *pager, state);
                     }),
            "Internal error: fill_cell_payload: a table leaf cell needs a rowid");
  page->get().write_u8(0, 7);
  FillCellPayloadState fresh;
  EXPECT_EQ(error_of(*pager,
                     [&] {
                       return fill_cell_payload(page->get(), std::int64_t{1}, cell, 0, rec,
                                                pager->usable(), *pager, fresh);
                     }),
            "Corrupt database: Invalid page type: 7");
  // An index interior cell pointer that leaves no room for the child pointer.
  page->get().write_u8(0, 2);
  page->get().write_u16(3, 1);
  page->get().write_u16_no_offset(12, 4094);
  FillCellPayloadState third;
  EXPECT_EQ(error_of(*pager,
                     [&] {
                       return fill_cell_payload(page->get(), std::nullopt, cell, 0, rec,
                                                pager->usable(), *pager, third);
                     }),
            "Corrupt database: cell pointer 4094 out of bounds for page size 4096");
}

// Records read and keys compared by a cursor, at payload sizes on both sides
// of the local limit: a payload that fits is read where it lies, one byte more
// goes through its overflow chain; both must give back every byte.
TEST(CellPayload, CursorReadsRecordsOnBothSidesOfTheLocalLimit) {
  struct Case {
    std::uint32_t page_size;
    std::uint8_t reserved;
    std::size_t limit;  // largest table payload kept whole on the page
  };
  for (const Case& k : {Case{4096, 0, 4061}, Case{512, 0, 477}, Case{4096, 96, 3965}}) {
    auto pager = MemoryPager::create({.page_size = k.page_size, .reserved_space = k.reserved});
    const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
    auto c = table_cursor(pager, root);
    std::map<std::int64_t, std::vector<std::uint8_t>> want;
    std::int64_t id = 1;
    for (std::size_t size : {k.limit - 1, k.limit, k.limit + 1, std::size_t{40}}) {
      const ImmutableRecord rec = blob_record(size, static_cast<std::uint64_t>(id));
      ASSERT_EQ(rec.get_payload().size(), size);
      put_row(*pager, *c, id, rec);
      want[id] = std::vector<std::uint8_t>(rec.get_payload().begin(), rec.get_payload().end());
      ++id;
    }
    EXPECT_EQ(scan_table(*pager, *c), want) << k.page_size << "/" << int{k.reserved};
  }
}

TEST(CellPayload, IndexSeeksCompareKeysOnBothSidesOfTheLocalLimit) {
  // At 4096-byte pages an index cell keeps up to 1002 payload bytes; keys of
  // about 990 to 1014 bytes give leaves and interior cells of both kinds.
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto c = index_cursor(pager, root, index_info(1));
  std::vector<ImmutableRecord> keys;
  std::size_t local = 0, spilled = 0;
  for (std::int64_t i = 0; i < 60; ++i) {
    std::vector<std::uint8_t> blob(985 + static_cast<std::size_t>(i % 25));
    std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 7;
    for (auto& b : blob) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    keys.push_back(record_of({ValueRef::blob(blob), ValueRef::integer(i)}));
    (keys.back().get_payload().size() <= 1002 ? local : spilled) += 1;
    put_index(*pager, *c, keys.back());
  }
  ASSERT_GT(local, 0u);
  ASSERT_GT(spilled, 0u);
  for (const ImmutableRecord& key : keys) {
    ASSERT_TRUE(seek_index_entry(*pager, *c, key));
    const ImmutableRecord* at = must(*pager, [&] { return c->record(); });
    ASSERT_NE(at, nullptr);
    EXPECT_TRUE(std::ranges::equal(at->get_payload(), key.get_payload()));
  }
  // A key between two stored ones is absent.
  std::vector<std::uint8_t> probe(1000, 0xFF);
  EXPECT_FALSE(
      seek_index_entry(*pager, *c, record_of({ValueRef::blob(probe), ValueRef::integer(1000)})));
  EXPECT_EQ(scan_index(*pager, *c).size(), keys.size());
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
