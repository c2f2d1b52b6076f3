// Damaged files and broken preconditions: overflow chains that end early,
// go on too long, loop or leave the file, payload sizes larger than the
// file, non-integer index rowids, a saved position whose restore fails,
// and a cursor used after its pages were dropped. Every one is a coded
// error; none crashes or grows memory without bound.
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
