// The database header, the B-tree page accessors and cell parsing, checked
// against hand-built pages and against pages the stock SQLite library wrote.
#include "engine/core/storage/sqlite3_ondisk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qorda_core::storage {
namespace {

PageRef make_page(std::size_t id, std::size_t size) {
  auto page = std::make_shared<Page>(id);
  page->get().buffer = io::Buffer::create(std::vector<std::uint8_t>(size, 0));
  page->set_loaded();
  return page;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

TEST(DatabaseHeader, FreshHeaderBytes) {
  DatabaseHeader h = DatabaseHeader::fresh();
  const auto* b = reinterpret_cast<const std::uint8_t*>(&h);
  EXPECT_EQ(std::memcmp(b, "SQLite format 3\0", 16), 0);
  struct Field {
    std::size_t offset;
    std::size_t width;
    std::uint32_t value;
  };
  const Field fields[] = {
      {16, 2, 4096},    {18, 1, 2},
      {19, 1, 2},       {20, 1, 0},
      {21, 1, 64},      {22, 1, 32},
      {23, 1, 32},      {24, 4, 1},
      {28, 4, 0},       {32, 4, 0},
      {36, 4, 0},       {40, 4, 0},
      {44, 4, 4},       {48, 4, 0xFFFFF830u /* -2000 */},
      {52, 4, 0},       {56, 4, 1},
      {60, 4, 0},       {64, 4, 0},
      {68, 4, 0},       {92, 4, 3047000},
      {96, 4, 3047000},
  };
  for (const auto& f : fields) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < f.width; ++i) v = (v << 8) | b[f.offset + i];
    EXPECT_EQ(v, f.value) << "offset " << f.offset;
  }
  for (std::size_t i = 72; i < 92; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_TRUE(h.has_valid_magic());
}

TEST(DatabaseHeader, ValueTypesAndTheirTexts) {
  EXPECT_EQ(PageSize::from_bytes(65536)->stored(), 1);
  EXPECT_EQ(PageSize::from_stored(1).get(), 65536u);
  EXPECT_EQ(PageSize::from_bytes(512)->stored(), 512);
  for (std::uint32_t bad : {0u, 256u, 1000u, 131072u})
    EXPECT_FALSE(PageSize::from_bytes(bad)) << bad;
  EXPECT_EQ(PageSize().debug(), "PageSize(4096)");
  EXPECT_EQ(CacheSize().debug(), "CacheSize(-2000)");

  EXPECT_EQ(RawVersion{3}.debug(), "RawVersion::Invalid(3)");
  EXPECT_EQ(RawVersion{255}.debug(), "Mvcc");
  EXPECT_EQ(RawVersion{1}.to_version(), Version::Legacy);

  TextEncoding e;
  EXPECT_EQ(e.display(), "UTF-8");
  EXPECT_EQ(e.debug(), "TextEncoding::Utf8");
  e.set(3);
  EXPECT_EQ(e.display(), "UTF-16be");
  e.set(4);
  EXPECT_EQ(e.display(), "TextEncoding::Invalid(4)");
  EXPECT_EQ(e.debug(), "TextEncoding::Invalid(4)");
}

TEST(Varint, EncodingsAndRejections) {
  struct Case {
    std::uint64_t value;
    std::size_t len;
  };
  const Case cases[] = {
      {0, 1},          {127, 1},   {128, 2}, {0x3FFF, 2}, {0x4000, 3}, {(1ull << 56) - 1, 8},
      {1ull << 56, 9}, {~0ull, 9},
  };
  for (const auto& c : cases) {
    std::uint8_t buf[9] = {};
    ASSERT_EQ(write_varint(std::span<std::uint8_t>(buf, 9), c.value), c.len) << c.value;
    auto r = read_varint(std::span<const std::uint8_t>(buf, c.len));
    ASSERT_TRUE(r.ok()) << c.value;
    EXPECT_EQ(r.value().first, c.value);
    EXPECT_EQ(r.value().second, c.len);
    // One byte short always fails.
    EXPECT_FALSE(read_varint(std::span<const std::uint8_t>(buf, c.len - 1)).ok());
  }
  std::uint8_t two[2];
  write_varint(std::span<std::uint8_t>(two, 2), 128);
  EXPECT_EQ(two[0], 0x81);
  EXPECT_EQ(two[1], 0x00);

  const std::uint8_t overlong[9] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  auto r = read_varint(overlong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Corrupt database: Invalid varint");
  const std::uint8_t dangling[2] = {0x05, 0x85};
  EXPECT_FALSE(read_varint(std::span<const std::uint8_t>(dangling + 1, 1)).ok());
}

TEST(PayloadLimits, LocalSizes) {
  EXPECT_EQ(payload_local_limit(PageType::TableLeaf, 4096), 4061u);
  EXPECT_EQ(payload_local_limit(PageType::IndexLeaf, 4096), 1002u);
  EXPECT_EQ(payload_local_min(4096), 489u);
  EXPECT_EQ(payload_local_size(PageType::TableLeaf, 4096, 4061), 4061u);
  // 489 + 3573 % 4092 = 4062 > 4061: the minimum stays local.
  EXPECT_EQ(payload_local_size(PageType::TableLeaf, 4096, 4062), 489u);
  EXPECT_EQ(payload_local_size(PageType::TableLeaf, 4096, 5000), 489u + (5000 - 489) % 4092);
  // 489 + (1003 - 489) % 4092 = 1003 > 1002: exactly the minimum stays local.
  EXPECT_EQ(payload_local_size(PageType::IndexLeaf, 4096, 1003), 489u);
}

// A page with one cell written at the end of the page.
struct CellPage {
  PageRef page;
  std::size_t cell_at = 0;
};

CellPage page_with_cell(PageType type, std::size_t id, const std::vector<std::uint8_t>& cell,
                        std::size_t size = 4096) {
  CellPage cp{make_page(id, size)};
  const std::size_t off = id == 1 ? 100 : 0;
  EXPECT_TRUE(btree_init_page(*cp.page, type, off, size).ok());
  auto b = cp.page->get().as_ptr();
  cp.cell_at = size - cell.size();
  std::memcpy(b.data() + cp.cell_at, cell.data(), cell.size());
  PageInner& p = cp.page->get();
  p.write_u16(3, 1);
  p.write_u16(5, static_cast<std::uint16_t>(cp.cell_at));
  p.write_u16_no_offset(off + p.header_size(), static_cast<std::uint16_t>(cp.cell_at));
  return cp;
}

std::vector<std::uint8_t> leaf_cell(std::uint64_t payload_size, std::int64_t rowid,
                                    std::size_t local, std::optional<std::uint32_t> overflow) {
  std::vector<std::uint8_t> c(18);
  std::size_t n = write_varint(std::span<std::uint8_t>(c.data(), 9), payload_size);
  n += write_varint(std::span<std::uint8_t>(c.data() + n, 9), static_cast<std::uint64_t>(rowid));
  c.resize(n);
  for (std::size_t i = 0; i < local; ++i) c.push_back(static_cast<std::uint8_t>(i));
  if (overflow) {
    for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(*overflow >> s));
  }
  return c;
}

TEST(BTreeCell, TableLeafSpillsOneByteAfterTheLocalLimit) {
  // Payload exactly at the limit: stored whole, no overflow page.
  auto at_limit =
      page_with_cell(PageType::TableLeaf, 2, leaf_cell(4061, 7, 4061, std::nullopt), 8192);
  auto cell = at_limit.page->get().cell_get(0, 4096);
  ASSERT_TRUE(cell.ok()) << cell.error().to_string();
  auto& leaf = std::get<TableLeafCell>(cell.value());
  EXPECT_EQ(leaf.rowid, 7);
  EXPECT_EQ(leaf.payload.size(), 4061u);
  EXPECT_FALSE(leaf.first_overflow_page);

  // One byte more spills; the surplus 489 + 3573 % 4092 exceeds the limit,
  // so only the minimum stays local.
  const std::size_t local = 489;
  auto spilled = page_with_cell(PageType::TableLeaf, 2, leaf_cell(4062, -1, local, 99), 8192);
  cell = spilled.page->get().cell_get(0, 4096);
  ASSERT_TRUE(cell.ok()) << cell.error().to_string();
  auto& big = std::get<TableLeafCell>(cell.value());
  EXPECT_EQ(big.rowid, -1);
  EXPECT_EQ(big.payload_size, 4062u);
  EXPECT_EQ(big.payload.size(), local);
  EXPECT_EQ(big.first_overflow_page, 99u);
  auto region = spilled.page->get().cell_get_raw_region(0, 4096);
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(region.value().first, spilled.cell_at);
  EXPECT_EQ(region.value().second, 8192 - spilled.cell_at);
}

TEST(BTreeCell, InteriorAndIndexCells) {
  std::vector<std::uint8_t> ti = {0, 0, 0x01, 0x02, 0x81, 0x00};  // child 258, rowid 128
  auto p = page_with_cell(PageType::TableInterior, 3, ti);
  auto c = p.page->get().cell_get(0, 4096);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(std::get<TableInteriorCell>(c.value()).left_child_page, 258u);
  EXPECT_EQ(std::get<TableInteriorCell>(c.value()).rowid, 128);
  EXPECT_EQ(p.page->get().cell_get_raw_region(0, 4096).value().second, 6u);
  EXPECT_EQ(p.page->get().rightmost_pointer().value(), std::optional<std::uint32_t>(0));

  // Index interior: child, payload size 3, payload.
  std::vector<std::uint8_t> ii = {0, 0, 0, 9, 3, 0xAA, 0xBB, 0xCC};
  p = page_with_cell(PageType::IndexInterior, 3, ii);
  c = p.page->get().cell_get(0, 4096);
  ASSERT_TRUE(c.ok());
  const auto& idx = std::get<IndexInteriorCell>(c.value());
  EXPECT_EQ(idx.left_child_page, 9u);
  ASSERT_EQ(idx.payload.size(), 3u);
  EXPECT_EQ(idx.payload[2], 0xCC);
  EXPECT_TRUE(p.page->is_index().value());

  // A leaf cell shorter than 4 bytes still occupies 4.
  std::vector<std::uint8_t> tiny = {1, 0x42, 0, 0};  // two bytes of cell, two of slack
  p = page_with_cell(PageType::IndexLeaf, 3, tiny);
  EXPECT_EQ(p.page->get().cell_get_raw_region(0, 4096).value().second, 4u);
  EXPECT_FALSE(p.page->get().rightmost_pointer().value());
}

TEST(BTreeCell, DamagedCellsAreCorruptNotReadsPastThePage) {
  struct Case {
    const char* what;
    PageType type;
    std::vector<std::uint8_t> cell;
    const char* text_prefix;
  };
  // Each cell sits at the very end of a 4096-byte page, so any length it
  // claims beyond its own bytes runs off the page.
  const Case cases[] = {
      {"payload longer than the page", PageType::TableLeaf, {0x7F, 0x01, 0x00}, "payload range "},
      {"truncated varint", PageType::TableLeaf, {0x81}, "Invalid varint"},
      {"interior pointer cut off", PageType::TableInterior, {0x00, 0x00}, "cell offset "},
      {"overflow region past the end",
       PageType::IndexLeaf,
       {0x90, 0x00, 1, 2, 3},
       "payload range "},
  };
  for (const auto& c : cases) {
    auto p = page_with_cell(c.type, 4, c.cell);
    auto r = p.page->get().cell_get(0, 4096);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt) << c.what;
    EXPECT_EQ(r.error().message().rfind(c.text_prefix, 0), 0u)
        << c.what << ": " << r.error().message();
  }

  auto p = page_with_cell(PageType::TableLeaf, 4, {2, 1, 0, 0});
  auto oob = p.page->get().cell_get(1, 4096);
  ASSERT_FALSE(oob.ok());
  EXPECT_EQ(oob.error().to_string(),
            "Internal error: cell_get: idx out of bounds | idx=1, ncells=1");

  // A cell pointer that points beyond the buffer.
  p.page->get().write_u16_no_offset(8, 0xFFF0);
  auto far = read_btree_cell(p.page->get().buffer->as_slice(), 0, 5000, 4096);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().message(), "range 5000.. out of bounds for buffer size 4096");
  auto rowid = p.page->get().cell_table_leaf_read_rowid(0);
  ASSERT_FALSE(rowid.ok());

  p.page->get().write_u8(0, 7);
  EXPECT_EQ(p.page->get().page_type().error().message(), "Invalid page type: 7");
  EXPECT_FALSE(p.page->is_index().ok());
}

TEST(PageInner, PageOneAccessorsSkipTheDatabaseHeader) {
  auto page = make_page(1, 4096);
  ASSERT_TRUE(btree_init_page(*page, PageType::TableLeaf, 100, 65536).ok());
  auto b = page->get().as_ptr();
  EXPECT_EQ(b[100], 13);
  b[103] = 0x01;
  b[104] = 0x02;
  EXPECT_EQ(page->get().cell_count(), 0x0102);
  EXPECT_EQ(page->get().cell_content_area(), 65536u);  // stored 0
  EXPECT_EQ(page->get().cell_pointer_array_offset_and_size().first, 108u);
  EXPECT_FALSE(page->is_index().value());

  // Positions outside the buffer read as 0 and writes there are dropped.
  EXPECT_EQ(page->get().read_u32_no_offset(4094), 0u);
  page->get().write_u32_no_offset(4094, 0xFFFFFFFF);
  page->get().write_u16(4000, 1);
  EXPECT_EQ(b[4094], 0);
  EXPECT_EQ(b[4095], 0);
}

TEST(Page, PinsAndFlags) {
  auto page = make_page(5, 512);
  EXPECT_FALSE(page->unpin().ok());
  {
    PinGuard g(page);
    // The copy is the point: copying a guard pins the page once more.
    PinGuard copy = g;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(page->pin_count(), 2u);
  }
  EXPECT_EQ(page->pin_count(), 0u);
  page->set_dirty();
  page->set_spilled();
  page->set_wal_tag(3, 17);
  EXPECT_TRUE(page->has_wal_tag());
  EXPECT_EQ(wal_tag_epoch(page->wal_tag()), 3u);
  EXPECT_EQ(wal_tag_frame(page->wal_tag()), 17u);
  page->clear_dirty();
  EXPECT_FALSE(page->is_dirty());
  EXPECT_FALSE(page->is_spilled());
  EXPECT_FALSE(page->has_wal_tag());
  page->set_write_pending();
  EXPECT_FALSE(page->has_wal_tag());
  page->clear_loaded();
  EXPECT_FALSE(page->get().has_buffer());
  EXPECT_FALSE(btree_init_page(*page, PageType::TableLeaf, 0, 512).ok());
}

TEST(PageSet, AscendingIteration) {
  PageSet s;
  for (std::uint32_t p : {70u, 3u, 64u, 3u, 1000u}) s.insert(p);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.to_vector(), (std::vector<std::uint32_t>{3, 64, 70, 1000}));
  EXPECT_TRUE(s.erase(64));
  EXPECT_FALSE(s.erase(64));
  EXPECT_FALSE(s.contains(64));
  EXPECT_TRUE(s.contains(1000));
}

// Page numbers come from files that may be damaged: the largest ones cost no
// more than small ones and keep their order.
TEST(PageSet, NumbersAtTheTopOfTheRange) {
  PageSet s;
  for (std::uint32_t p : {0xFFFFFFFFu, 0xBDBDBDBEu, 2u, 0xFFFFFFC0u}) EXPECT_TRUE(s.insert(p));
  EXPECT_FALSE(s.insert(0xFFFFFFFFu));
  EXPECT_EQ(s.to_vector(), (std::vector<std::uint32_t>{2, 0xBDBDBDBEu, 0xFFFFFFC0u, 0xFFFFFFFFu}));
  EXPECT_TRUE(s.erase(0xFFFFFFC0u));
  EXPECT_TRUE(s.contains(0xFFFFFFFFu));
  EXPECT_FALSE(s.contains(0xFFFFFFC0u));
  EXPECT_EQ(s.size(), 3u);
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.to_vector(), std::vector<std::uint32_t>{});
}

// Every cell of every B-tree page of a file the stock library wrote parses,
// and following each cell's overflow chain yields exactly its payload: the
// local-size rule agrees with the writer for every size around the limits.
TEST(BTreeCell, CellsOfAFileWrittenByTheStockLibrary) {
  auto path = std::filesystem::temp_directory_path() /
              ("ondisk_interop_" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "PRAGMA page_size=1024; CREATE TABLE t(x BLOB); CREATE INDEX i ON t(x);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, x) VALUES (?, ?)", -1, &ins, nullptr),
            SQLITE_OK);
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> blobs;
  const std::size_t sizes[] = {0, 1, 200, 500, 985, 986, 987, 988, 1500, 3000, 10000};
  std::int64_t rowid = 1;
  for (std::size_t size : sizes) {
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<std::uint8_t> b(size);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      sqlite3_bind_int64(ins, 1, rowid * 1000);
      sqlite3_bind_blob(ins, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
      sqlite3_reset(ins);
      blobs.push_back(std::move(b));
      ++rowid;
    }
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);

  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  const std::size_t ps = 1024;
  ASSERT_EQ(file.size() % ps, 0u);
  const std::size_t usable = ps - file[20];

  std::size_t table_cells = 0, index_cells = 0;
  for (std::size_t page_no = 1; page_no * ps <= file.size(); ++page_no) {
    auto page = std::make_shared<Page>(page_no);
    page->get().buffer = io::Buffer::create(
        std::vector<std::uint8_t>(file.begin() + (page_no - 1) * ps, file.begin() + page_no * ps));
    auto type = page->get().page_type();
    if (!type.ok()) continue;  // overflow or free page
    for (std::size_t i = 0; i < page->get().cell_count(); ++i) {
      auto cell = page->get().cell_get(i, usable);
      ASSERT_TRUE(cell.ok()) << "page " << page_no << " cell " << i << ": "
                             << cell.error().to_string();
      std::span<const std::uint8_t> local;
      std::uint64_t total = 0;
      std::optional<std::uint32_t> ovfl;
      if (auto* t = std::get_if<TableLeafCell>(&cell.value())) {
        local = t->payload, total = t->payload_size, ovfl = t->first_overflow_page;
        if (t->rowid >= 1000) ++table_cells;  // below: rows of the schema table
        EXPECT_EQ(page->get().cell_table_leaf_read_rowid(i).value(), t->rowid);
      } else if (auto* l = std::get_if<IndexLeafCell>(&cell.value())) {
        local = l->payload, total = l->payload_size, ovfl = l->first_overflow_page;
        ++index_cells;
      } else if (auto* n = std::get_if<IndexInteriorCell>(&cell.value())) {
        local = n->payload, total = n->payload_size, ovfl = n->first_overflow_page;
        ++index_cells;
      } else {
        continue;
      }
      ASSERT_TRUE(page->get().cell_get_raw_region(i, usable).ok());
      std::vector<std::uint8_t> payload(local.begin(), local.end());
      while (ovfl && *ovfl != 0 && payload.size() < total) {
        const std::uint8_t* op = file.data() + (*ovfl - 1) * ps;
        std::size_t take = std::min<std::size_t>(usable - 4, total - payload.size());
        payload.insert(payload.end(), op + 4, op + 4 + take);
        ovfl = be32(op);
      }
      ASSERT_EQ(payload.size(), total) << "page " << page_no << " cell " << i;
      // The record ends with the blob: find which one it is by its length.
      if (std::holds_alternative<TableLeafCell>(cell.value())) {
        const auto& t = std::get<TableLeafCell>(cell.value());
        if (t.rowid < 1000) continue;
        const auto& blob = blobs[static_cast<std::size_t>(t.rowid / 1000 - 1)];
        ASSERT_GE(payload.size(), blob.size());
        EXPECT_TRUE(std::equal(blob.begin(), blob.end(),
                               payload.end() - static_cast<std::ptrdiff_t>(blob.size())))
            << "rowid " << t.rowid;
      }
    }
  }
  EXPECT_EQ(table_cells, blobs.size());
  EXPECT_EQ(index_cells, blobs.size());
}

}  // namespace
}  // namespace qorda_core::storage
