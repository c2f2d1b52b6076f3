// Damaged files and broken preconditions: overflow chains that end early,
// go on too long, loop or leave the file, payload sizes larger than the
// file, non-integer index rowids, a saved position whose restore fails,
// and a cursor used after its pages were dropped. Every one is a coded
// error; none crashes or grows memory without bound.
#include <functional>

#include "engine/core/storage/btree/page_space.h"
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
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A table with filler rows and one row (rowid 1000) whose 5000-byte payload
// spills over a chain of overflow pages at 512-byte pages.
struct OverflowTable {
  std::shared_ptr<MemoryPager> pager = MemoryPager::create({.page_size = 512});
  std::uint32_t root = 0;
  std::unique_ptr<BTreeCursor> cursor;
  std::vector<std::uint32_t> chain;
  PageRef leaf;
  std::size_t cell_offset = 0;

  explicit OverflowTable(int filler = 60) {
    root = pager->create_btree(PageType::TableLeaf);
    cursor = table_cursor(pager, root);
    for (std::int64_t id = 0; id < filler; ++id) put_row(*pager, *cursor, id, blob_record(300, id));
    put_row(*pager, *cursor, 1000, blob_record(5000, 7));
    must(*pager, [&] { return cursor->seek(SeekKey::table_rowid(1000), SeekOp::ge(true)); });
    leaf = cursor->stack().top().value();
    const std::int32_t idx = cursor->stack().cell_index();
    cell_offset = leaf->get().cell_get_raw_start_offset(idx);
    BTreeCell cell = leaf->get().cell_get(idx, pager->usable()).value();
    for (auto next = std::get<TableLeafCell>(cell).first_overflow_page.value_or(0); next != 0;) {
      chain.push_back(next);
      next = be32(pager->peek(next)->get().as_ptr().data());
    }
  }
  std::uint8_t* page_bytes(std::uint32_t no) { return pager->peek(no)->get().as_ptr().data(); }
  std::string read_error() {
    cursor->invalidate_record();
    must(*pager, [&] { return cursor->seek(SeekKey::table_rowid(1000), SeekOp::ge(true)); });
    return error_of(*pager, [&] { return cursor->record(); });
  }
};

TEST(CorruptOverflow, ChainsThatDoNotMatchTheirPayload) {
  {
    OverflowTable t;
    ASSERT_EQ(t.chain.size(), 9u);
    EXPECT_EQ(t.read_error(), "");
    // The last page still names a next page.
    put_be32(t.page_bytes(t.chain.back()), 2);
    EXPECT_EQ(t.read_error(),
              "Corrupt database: inconsistent overflow chain observed during payload read");
  }
  {
    OverflowTable t;
    // The chain ends while bytes are missing.
    put_be32(t.page_bytes(t.chain[3]), 0);
    EXPECT_EQ(t.read_error(),
              "Corrupt database: inconsistent overflow chain observed during payload read");
  }
  {
    OverflowTable t;
    // A next page beyond the end of the file.
    put_be32(t.page_bytes(t.chain[2]), 999999);
    EXPECT_EQ(t.read_error(),
              "Corrupt database: inconsistent overflow chain observed during payload read");
  }
  {
    OverflowTable t;
    // The first overflow page is page 0, or beyond the file.
    std::uint8_t* cell = t.leaf->get().as_ptr().data() + t.cell_offset;
    const std::size_t local = 39 + (5000 - 39) % 508;
    put_be32(cell + 2 + 2 + local, 0);
    EXPECT_EQ(t.read_error(), "Corrupt database: Invalid overflow page number");
  }
}

TEST(CorruptOverflow, DeclaredSizeBeyondTheFileAndCyclesStop) {
  {
    OverflowTable t(0);
    // A payload size with the same local part but far larger than the file
    // (the two-byte varint holds up to 16383).
    std::uint8_t* cell = t.leaf->get().as_ptr().data() + t.cell_offset;
    const std::uint32_t huge = 5000 + 508 * 22;
    ASSERT_LT(huge, 16384u);
    cell[0] = static_cast<std::uint8_t>(0x80 | (huge >> 7));
    cell[1] = static_cast<std::uint8_t>(huge & 0x7F);
    EXPECT_EQ(t.read_error(), "Corrupt database: payload size " + std::to_string(huge) +
                                  " exceeds the database size of " +
                                  std::to_string(t.pager->page_count() * 512) + " bytes");
  }
  {
    OverflowTable t;
    // Grow the file so that a larger declared size is within its bounds,
    // then make the chain loop back on itself.
    for (std::int64_t id = 2000; id < 2060; ++id)
      put_row(*t.pager, *t.cursor, id, blob_record(300, id));
    std::uint8_t* cell = t.leaf->get().as_ptr().data() + t.cell_offset;
    const std::uint32_t larger = 5000 + 508 * 20;
    cell[0] = static_cast<std::uint8_t>(0x80 | (larger >> 7));
    cell[1] = static_cast<std::uint8_t>(larger & 0x7F);
    put_be32(t.page_bytes(t.chain.back()), t.chain.front());
    EXPECT_EQ(t.read_error(),
              "Corrupt database: inconsistent overflow chain observed during payload read");
    // Freeing the chain of that cell must not put a page on the freelist twice.
    must(*t.pager, [&] { return t.cursor->seek(SeekKey::table_rowid(1000), SeekOp::ge(true)); });
    EXPECT_EQ(error_of(*t.pager, [&] { return t.cursor->delete_entry(); }),
              "Corrupt database: overflow chain longer than its payload | pages_freed=9, "
              "next_page=" +
                  std::to_string(t.chain.front()));
    EXPECT_TRUE(t.pager->violations().empty()) << join_problems(t.pager->violations());
  }
}

TEST(CorruptOverflow, ALoopingChainIsNeverFreedTwice) {
  OverflowTable t;
  // The last page points back to the first: freeing stops at the length the
  // payload needs.
  put_be32(t.page_bytes(t.chain.back()), t.chain.front());
  must(*t.pager, [&] { return t.cursor->seek(SeekKey::table_rowid(1000), SeekOp::ge(true)); });
  EXPECT_EQ(error_of(*t.pager, [&] { return t.cursor->delete_entry(); }),
            "Corrupt database: overflow chain longer than its payload | pages_freed=9, "
            "next_page=" +
                std::to_string(t.chain.front()));
  EXPECT_TRUE(t.pager->violations().empty()) << join_problems(t.pager->violations());
  EXPECT_EQ(t.pager->freelist().size(), 9u);
}

TEST(CorruptIndex, RowidMustBeAnInteger) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto c = index_cursor(pager, root, index_info(1));
  put_index(*pager, *c, record_of({ValueRef::integer(1), ValueRef::text("not a rowid")}));
  must(*pager, [&] { return c->rewind(); });
  EXPECT_EQ(error_of(*pager, [&] { return c->rowid(); }),
            "Corrupt database: index where has_rowid() is true should have an integer rowid as "
            "the last value");
  // The B-tree of a table without rowid has no rowid to answer.
  auto without = index_cursor(pager, root, index_info(2, false));
  must(*pager, [&] { return without->rewind(); });
  EXPECT_EQ(must(*pager, [&] { return without->rowid(); }), std::nullopt);
}

// An index cell whose pointer leaves the page: the probe that reaches it
// fails the seek with the cell reader's error, whichever way the key came.
TEST(CorruptIndex, ACellPointerPastThePageFailsTheSeekThatProbesIt) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto c = index_cursor(pager, root, index_info(1));
  for (std::int64_t i = 0; i < 5; ++i)
    put_index(*pager, *c, record_of({ValueRef::integer(i), ValueRef::integer(i)}));
  // Cell 0 holds the smallest key, which every probe for key 0 reaches.
  pager->peek(root)->get().write_u16(8, 0xffff);
  const std::string expected = "Corrupt database: range 65535.. out of bounds for buffer size 4096";
  auto fresh = index_cursor(pager, root, index_info(1));
  const ImmutableRecord key = record_of({ValueRef::integer(0)});
  EXPECT_EQ(
      error_of(*pager, [&] { return fresh->seek(SeekKey::index_key(key), SeekOp::ge(false)); }),
      expected);
  const ValueRef values[] = {ValueRef::integer(0)};
  EXPECT_EQ(error_of(*pager, [&] { return fresh->seek_unpacked(values, SeekOp::le(true)); }),
            expected);
}

TEST(CorruptPages, InvalidPageTypesAndCellIndexes) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  put_row(*pager, *c, 1, record_of({ValueRef::integer(1)}));
  pager->peek(root)->get().write_u8(0, 9);
  EXPECT_EQ(error_of(*pager, [&] { return c->count(); }), "Corrupt database: Invalid page type: 9");
  EXPECT_EQ(error_of(*pager, [&] { return c->rewind(); }),
            "Corrupt database: Invalid page type: 9");
  pager->peek(root)->get().write_u8(0, 13);
  must(*pager, [&] { return c->rewind(); });
  // The cell under a deleting cursor vanished underneath it.
  pager->peek(root)->get().write_u16(3, 0);
  EXPECT_EQ(
      error_of(*pager, [&] { return c->delete_entry(); }),
      "Corrupt database: Corrupted page: cell index 0 is out of bounds for page with 0 cells");
}

// A cell count whose pointer array runs past the page (the shape a fuzzer
// found: an interior page of a 512-byte file claiming 4120 cells, reached
// by an insert that balances through it) is refused by every walk and every
// write before any shift of the pointer array.
TEST(CorruptPages, CellCountsWhosePointerArrayLeavesThePage) {
  struct Shape {
    const char* what;
    bool interior;  // damage the root (interior) or its first child (leaf)
    std::uint16_t count;
  };
  const Shape shapes[] = {
      {"interior page claiming 4120 cells", true, 4120},
      {"interior page one cell past the page", true, (512 - 12) / 2 + 1},
      {"leaf page claiming 300 cells", false, 300},
      {"leaf page claiming 65535 cells", false, 65535},
  };
  using Op = std::function<std::string(MemoryPager&, BTreeCursor&)>;
  const std::pair<const char*, Op> ops[] = {
      {"count",
       [](MemoryPager& p, BTreeCursor& c) { return error_of(p, [&] { return c.count(); }); }},
      {"rewind+next",
       [](MemoryPager& p, BTreeCursor& c) {
         std::string e = error_of(p, [&] { return c.rewind(); });
         for (int i = 0; e.empty() && i < 100; ++i) e = error_of(p, [&] { return c.next(); });
         return e;
       }},
      {"last",
       [](MemoryPager& p, BTreeCursor& c) { return error_of(p, [&] { return c.last(); }); }},
      {"seek",
       [](MemoryPager& p, BTreeCursor& c) {
         return error_of(p, [&] { return c.seek(SeekKey::table_rowid(3), SeekOp::ge(true)); });
       }},
      {"insert",
       [](MemoryPager& p, BTreeCursor& c) {
         auto rec = blob_record(200, 9);
         std::string e;
         for (std::int64_t id = 1; e.empty() && id < 40; id += 2) {
           e = error_of(p, [&] { return c.seek(SeekKey::table_rowid(id), SeekOp::ge(true)); });
           if (e.empty())
             e = error_of(p, [&] { return c.insert(BTreeKey::table_rowid(id, &rec)); });
         }
         return e;
       }},
  };
  for (const Shape& shape : shapes) {
    for (const auto& [op_name, op] : ops) {
      SCOPED_TRACE(std::string(shape.what) + " / " + op_name);
      auto pager = MemoryPager::create({.page_size = 512});
      const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
      auto c = table_cursor(pager, root);
      for (std::int64_t id = 0; id < 40; id += 2) put_row(*pager, *c, id, blob_record(100, id));
      PageRef root_page = pager->peek(root);
      PageInner& r = root_page->get();
      ASSERT_EQ(r.page_type().value(), PageType::TableInterior);
      // A damaged leaf: every leaf, so that each walk meets one.
      std::vector<std::uint32_t> victims{root};
      if (!shape.interior) {
        victims.clear();
        for (std::uint32_t no = 2; no <= pager->page_count(); ++no)
          if (no != root) victims.push_back(no);
      }
      for (std::uint32_t no : victims)
        pager->peek(no)->get().write_u16(kCellCountField, shape.count);
      auto fresh = table_cursor(pager, root);
      const std::string e = op(*pager, *fresh);
      EXPECT_EQ(e.rfind("Corrupt database: page ", 0), 0u) << e;
      EXPECT_NE(e.find(" claims " + std::to_string(shape.count) + " cells"), std::string::npos)
          << e;
      EXPECT_TRUE(pager->violations().empty()) << join_problems(pager->violations());
    }
  }
}

// The first cell count that no longer fits: 252 two-byte pointers end a
// 512-byte leaf exactly; on page 1 the database header takes 100 bytes.
TEST(CorruptPages, CellCountLimitOfAPage) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  PageRef leaf_page = pager->peek(root);
  PageInner& leaf = leaf_page->get();
  leaf.write_u16(kCellCountField, 252);
  EXPECT_TRUE(leaf.page_type().ok());
  leaf.write_u16(kCellCountField, 253);
  EXPECT_EQ(leaf.page_type().error().to_string(),
            "Corrupt database: page " + std::to_string(root) +
                " claims 253 cells: its pointer array ends at 514, past its 512 bytes");
  // The writers refuse the count against the usable space on their own.
  leaf.write_u16(kCellCountField, 300);
  EXPECT_EQ(drop_cell(leaf, 0, 512)
                .error()
                .to_string()
                .rfind("Corrupt database: cell pointer array beyond usable space | page_id=", 0),
            0u);
  EXPECT_EQ(defragment_page(leaf, 512, -1)
                .error()
                .to_string()
                .rfind("Corrupt database: cell pointer array beyond usable space", 0),
            0u);
  PageRef page1 = pager->peek(1);
  PageInner& one = page1->get();
  const std::uint16_t saved = one.cell_count();
  one.write_u16(kCellCountField, 202);
  EXPECT_TRUE(one.page_type().ok());
  one.write_u16(kCellCountField, 203);
  EXPECT_FALSE(one.page_type().ok());
  one.write_u16(kCellCountField, saved);
}

// The rowid order of a table leaf is read from the varint bytes of every
// cell whatever their lengths: rowids and payload sizes on each side of the
// one-, two-, three- and four-byte bounds, five- and nine-byte rowids, and a
// rowid padded with a leading zero group (0x80 0x05 is 5, not above 100). A
// leaf in order answers a seek for each of its rowids; one out of order is
// refused by the first seek with the corruption error naming the cell.
TEST(CorruptPages, LeafRowidOrderAcrossVarintLengths) {
  // A cell: the payload size, then the rowid's varint bytes as stored.
  struct Cell {
    std::uint64_t payload;
    std::vector<std::uint8_t> rowid;
  };
  const auto varint = [](std::int64_t v) {
    // The file format's big-endian varint: seven bits a byte, nine bytes
    // for values of 2^56 and up (the last byte keeps all eight bits).
    auto u = static_cast<std::uint64_t>(v);
    if (u >> 56) {
      std::vector<std::uint8_t> out(9);
      out[8] = static_cast<std::uint8_t>(u);
      u >>= 8;
      for (int i = 7; i >= 0; --i, u >>= 7) out[i] = static_cast<std::uint8_t>((u & 0x7f) | 0x80);
      return out;
    }
    std::vector<std::uint8_t> out;
    do {
      out.insert(out.begin(), static_cast<std::uint8_t>((u & 0x7f) | (out.empty() ? 0 : 0x80)));
      u >>= 7;
    } while (u != 0);
    return out;
  };
  const auto cells_of = [&](std::vector<std::int64_t> rowids, std::uint64_t payload = 4) {
    std::vector<Cell> out;
    for (std::int64_t r : rowids) out.push_back({payload, varint(r)});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Cell> cells;
    // The cell named as not above the one before it; none for a sound leaf.
    std::optional<std::size_t> refused;
  };
  std::vector<Cell> payloads = cells_of({1, 2, 3, 4, 5, 6});
  payloads[1].payload = 127;
  payloads[2].payload = 128;
  payloads[3].payload = 16383;
  payloads[4].payload = 16384;
  payloads[5].payload = 2097152;
  std::vector<Cell> payloads_late = payloads;
  std::swap(payloads_late[4].rowid, payloads_late[5].rowid);
  std::vector<Cell> padded_low = cells_of({100});
  padded_low.push_back({4, {0x80, 0x05}});
  std::vector<Cell> padded_high = cells_of({3});
  padded_high.push_back({4, {0x80, 0x05}});
  const Case cases[] = {
      {"every varint length",
       cells_of({0, 1, 127, 128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, 34359738367,
                 34359738368}),
       std::nullopt},
      {"negative rowids first", cells_of({-9223372036854775807LL - 1, -5, 0, 3}), std::nullopt},
      {"payload sizes of one to four bytes", payloads, std::nullopt},
      {"two bytes, then one", cells_of({1, 128, 127}), 2},
      {"three bytes, then two", cells_of({16384, 16383}), 1},
      {"four bytes, then three", cells_of({5, 2097152, 2097151, 2097153}), 2},
      {"five bytes, then four", cells_of({268435456, 268435455}), 1},
      {"equal", cells_of({7, 9, 9}), 2},
      {"falling within one length", cells_of({300, 200}), 1},
      {"positive, then negative", cells_of({3, -5}), 1},
      {"after a three-byte payload size", payloads_late, 5},
      {"padded, below the one before", padded_low, 1},
      {"padded, above the one before", padded_high, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pager = MemoryPager::create({.page_size = 4096});
    const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
    PageRef leaf = pager->peek(root);
    std::uint8_t* b = leaf->get().as_ptr().data();
    std::size_t content = 4096;
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      // Each cell holds its two varints and a 4-byte record, enough for a
      // seek, which reads no payload.
      std::vector<std::uint8_t> bytes = varint(static_cast<std::int64_t>(c.cells[i].payload));
      bytes.insert(bytes.end(), c.cells[i].rowid.begin(), c.cells[i].rowid.end());
      bytes.insert(bytes.end(), {2, 1, 1, 0});
      content -= bytes.size();
      std::copy(bytes.begin(), bytes.end(), b + content);
      b[8 + 2 * i] = static_cast<std::uint8_t>(content >> 8);
      b[9 + 2 * i] = static_cast<std::uint8_t>(content);
    }
    leaf->get().write_u16(kCellCountField, static_cast<std::uint16_t>(c.cells.size()));
    leaf->get().write_u16(5, static_cast<std::uint16_t>(content));
    std::vector<std::int64_t> rowids;
    for (const Cell& cell : c.cells) {
      std::int64_t r = 0;
      for (std::uint8_t byte : cell.rowid) r = (r << 7) | (byte & 0x7f);
      if (cell.rowid.size() == 9) {
        r = 0;
        for (std::size_t k = 0; k < 8; ++k) r = (r << 7) | (cell.rowid[k] & 0x7f);
        r = static_cast<std::int64_t>((static_cast<std::uint64_t>(r) << 8) | cell.rowid[8]);
      }
      rowids.push_back(r);
    }
    auto cursor = table_cursor(pager, root);
    if (!c.refused) {
      for (std::int64_t r : rowids) {
        const SeekResult got =
            must(*pager, [&] { return cursor->seek(SeekKey::table_rowid(r), SeekOp::ge(true)); });
        EXPECT_EQ(got, SeekResult::Found) << "rowid " << r;
      }
      continue;
    }
    const std::string e = error_of(
        *pager, [&] { return cursor->seek(SeekKey::table_rowid(rowids[0]), SeekOp::ge(true)); });
    const std::size_t i = *c.refused;
    EXPECT_EQ(e, "Corrupt database: page " + std::to_string(root) + " cell " + std::to_string(i) +
                     " has rowid " + std::to_string(rowids[i]) + ", not above the rowid " +
                     std::to_string(rowids[i - 1]) + " of the cell before it");
  }
}

TEST(SavedPositions, AFailedRestoreKeepsThePosition) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto reader = table_cursor(pager, root);
  auto writer = table_cursor(pager, root);
  reader->register_with_pager();
  writer->register_with_pager();
  for (std::int64_t id = 0; id < 50; ++id) put_row(*pager, *writer, id * 10, blob_record(60, id));
  must(*pager, [&] { return reader->seek(SeekKey::table_rowid(250), SeekOp::ge(true)); });
  put_row(*pager, *writer, 251, blob_record(400, 1));
  ASSERT_TRUE(reader->valid_state().is(CursorValidState::Kind::RequireSeek));
  pager->fail_reads_of(root);
  EXPECT_NE(error_of(*pager, [&] { return reader->rowid(); }), "");
  ASSERT_TRUE(reader->context().has_value()) << "the saved position must survive the error";
  EXPECT_TRUE(reader->valid_state().is(CursorValidState::Kind::RequireSeek));
  EXPECT_NE(error_of(*pager, [&] { return reader->next(); }), "");
  pager->clear_failures();
  EXPECT_EQ(must(*pager, [&] { return reader->rowid(); }), std::optional<std::int64_t>(250));
}

TEST(Preconditions, AnInvalidatedCursorReportsInsteadOfCrashing) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  put_row(*pager, *c, 1, record_of({ValueRef::integer(1)}));
  c->invalidate_btree_cache();
  EXPECT_EQ(must(*pager, [&] { return c->record(); }), nullptr);
  EXPECT_EQ(must(*pager, [&] { return c->rowid(); }), std::nullopt);
  EXPECT_EQ(error_of(*pager, [&] { return c->next(); }), "Internal error: page stack is empty");
  EXPECT_EQ(error_of(*pager, [&] { return c->delete_entry(); }),
            "Internal error: page stack is empty");
  // A fresh positioning makes it usable again.
  must(*pager, [&] { return c->rewind(); });
  EXPECT_EQ(must(*pager, [&] { return c->rowid(); }), std::optional<std::int64_t>(1));
  EXPECT_EQ(BTreeKey::index_key(record_of({})).to_rowid().error().to_string(),
            "Internal error: BTreeKey::to_rowid called on IndexKey");
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
