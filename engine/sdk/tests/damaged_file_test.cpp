// Files written by the stock sqlite3 shell (a black-box peer), then damaged
// by one changed byte in a page of each kind: the file header, table and
// index interior and leaf pages, overflow pages, freelist trunk and leaf
// pages, and the pointer map of an auto-vacuum file. Ours opens each one,
// runs its integrity check, reads every table and writes one row. Every
// outcome is an answer or an error, never a crash; the integrity check
// finds a fault exactly when the stock library's does; and while both find
// none, ours reads the same rows as the stock library.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

constexpr std::size_t kDamagedPage = 1024;

std::vector<std::uint8_t> damaged_read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void damaged_write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t damaged_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::size_t damaged_offset(std::uint32_t page) { return (page - 1) * kDamagedPage; }

// A table whose root is an interior page over several leaves, an index of
// more than one level, a row with an overflow chain, a WITHOUT ROWID table
// and a dropped table whose pages form the freelist (one trunk, leaves).
constexpr const char* kDamagedContent =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
    "CREATE INDEX t_b ON t(b);"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)"
    "  INSERT INTO t SELECT i, printf('row %04d %.*c', i, i % 40, 'x'), i * 3 FROM n;"
    "INSERT INTO t VALUES (900, 'long', zeroblob(2600));"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
    "  INSERT INTO w SELECT 'key' || i, i FROM n;"
    "CREATE TABLE gone(x);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
    "  INSERT INTO gone SELECT zeroblob(300) FROM n;"
    "DROP TABLE gone;";

// What both engines read back; no real numbers, whose text forms differ.
const char* const kDamagedQueries[] = {
    "SELECT count(*) FROM t",
    "SELECT a, b, typeof(c), length(c) FROM t",
    "SELECT b, a FROM t INDEXED BY t_b ORDER BY b",
    "SELECT k, v FROM w",
    "SELECT a FROM t WHERE b = 'row 0077 ' || printf('%.*c', 37, 'x')",
};

std::string damaged_build(const std::string& dir, const char* pragmas) {
  std::string path = dir + "/sound.db";
  const std::string out = stock_shell(path, std::string("PRAGMA page_size=1024; ") + pragmas +
                                                " PRAGMA journal_mode=DELETE; " + kDamagedContent);
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  return path;
}

// The first page of each kind, found from the shell's page statistics, the
// header's freelist and the pointer-map layout.
std::map<std::string, std::uint32_t> damaged_pages(const std::string& path,
                                                   const std::vector<std::uint8_t>& bytes,
                                                   bool pointer_map) {
  std::map<std::string, std::uint32_t> kinds;
  kinds["header"] = 1;
  const std::string listing =
      stock_shell(path, "SELECT pageno, pagetype FROM dbstat WHERE pagetype = 'overflow'");
  if (!listing.empty()) kinds["overflow"] = static_cast<std::uint32_t>(std::stoul(listing));
  const std::uint32_t pages = static_cast<std::uint32_t>(bytes.size() / kDamagedPage);
  for (std::uint32_t p = 2; p <= pages; ++p) {
    const char* name = nullptr;
    switch (bytes[damaged_offset(p)]) {
      case 2:
        name = "index interior";
        break;
      case 5:
        name = "table interior";
        break;
      case 10:
        name = "index leaf";
        break;
      case 13:
        name = "table leaf";
        break;
      default:
        break;
    }
    if (name && !kinds.contains(name) && !(pointer_map && p == 2)) kinds[name] = p;
  }
  const std::uint32_t trunk = damaged_be32(bytes, 32);
  if (trunk != 0) {
    kinds["freelist trunk"] = trunk;
    if (damaged_be32(bytes, damaged_offset(trunk) + 4) > 0)
      kinds["freelist leaf"] = damaged_be32(bytes, damaged_offset(trunk) + 8);
  }
  if (pointer_map) kinds["pointer map"] = 2;
  return kinds;
}

// What a flip must give. Agree: ours' integrity check finds a fault exactly
// when the shell's does. Refused: ours refuses the open with the coded
// error whose text `note` holds, where the shell reads on (the open checks
// the header fields it relies on). Unchecked: a fault that ours' checker
// is not built to see, and that only the shell's reports.
enum class DamagedExpect : std::uint8_t { Agree, Refused, Unchecked };

struct DamagedFlip {
  std::size_t at;     // within the page; for page 1, from the start of the file
  std::uint8_t mask;  // xor-ed into the byte
  DamagedExpect expect = DamagedExpect::Agree;
  const char* note = "";
};

constexpr DamagedExpect kRefused = DamagedExpect::Refused;
constexpr DamagedExpect kUnchecked = DamagedExpect::Unchecked;
constexpr const char* kNoPointerMapCheck =
    "the checker does not compare pointer-map entries or the auto-vacuum header fields";

// The bytes changed in a page of each kind: the fields a reader trusts
// (types, counts, offsets, page numbers) and one byte of plain content.
std::vector<DamagedFlip> damaged_flips(const std::string& kind, const std::vector<std::uint8_t>& b,
                                       std::uint32_t page, bool pointer_map) {
  if (kind == "header") {
    return {
        {16, 0x01},  // page size 1280
        {18, 0x03, kRefused, "Read version `1` is not equal to Write version `2"},
        {19, 0x03, kRefused, "Read version `2` is not equal to Write version `1"},
        {20, 0x10},  // reserved bytes per page
        {21, 0x01, kRefused, "Invalid max_embed_frac: expected 64, got 65"},
        {31, 0x40},  // database size
        {35, 0x7f},  // first freelist trunk
        {39, 0x02},  // freelist count
        {47, 0x01, kRefused, "Invalid schema_format: expected 1-4, got 5"},
        {55, 0x01, kUnchecked, kNoPointerMapCheck},         // largest root page
        {59, 0x02, kRefused, "Unsupported text encoding"},  // UTF-16be
        // Incremental vacuum: turned off, full auto-vacuum, which both read;
        // turned on without a pointer map.
        {67, 0x01, pointer_map ? DamagedExpect::Agree : kUnchecked,
         pointer_map ? "" : kNoPointerMapCheck},
        {100, 0x06},  // the schema page's type
        {103, 0x01},  // its cell count
        {105, 0x01},  // its content area
    };
  }
  if (kind == "overflow") return {{0, 0x7f}, {3, 0x01}, {500, 0x55}};
  if (kind == "freelist trunk") return {{3, 0x01}, {7, 0x01}, {7, 0x40}, {11, 0x01}};
  if (kind == "freelist leaf") return {{0, 0xff}, {512, 0x55}};
  if (kind == "pointer map") {
    return {{0, 0x07, kUnchecked, kNoPointerMapCheck},
            {4, 0x01, kUnchecked, kNoPointerMapCheck},
            {8, 0x01, kUnchecked, kNoPointerMapCheck}};
  }
  const std::size_t p = damaged_offset(page);
  const bool interior = b[p] == 2 || b[p] == 5;
  const std::size_t cells = interior ? 12 : 8;  // the cell pointer array
  const std::size_t first_cell = (std::size_t{b[p + cells]} << 8) | b[p + cells + 1];
  std::vector<DamagedFlip> flips = {{0, 0x01},
                                    {0, 0x08},
                                    {1, 0x01},
                                    {3, 0x01},
                                    {4, 0x01},
                                    {4, 0x80},
                                    {5, 0x01},
                                    {7, 0x05},
                                    {cells + 1, 0x01},
                                    {cells + 1, 0x40},
                                    {first_cell, 0x01},
                                    {first_cell + 1, 0x7f},
                                    {kDamagedPage - 1, 0x01}};
  // On a table interior page the last byte is the first divider's rowid:
  // raised to the first rowid of the next child, which then no longer lies
  // above it.
  if (interior) flips.push_back({10, 0x01});  // the right-most child
  return flips;
}

// The result lines of ours in the shell's quote mode: values joined by ","
// ("error" for a failure).
std::vector<std::string> damaged_ours_rows(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  if (o.error) return {"error: " + *o.error};
  std::vector<std::string> lines;
  for (const auto& row : o.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "," : "") + row[i];
    lines.push_back(line);
  }
  return lines;
}

// The stock library's result lines in the same form, the file opened
// read-only so that nothing in it changes.
std::vector<std::string> damaged_shell_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string e = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return {e};
  }
  std::vector<std::string> lines;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += ",";
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            line += literal_of_int(sqlite3_column_int64(st, i));
            break;
          case SQLITE_NULL:
            line += "NULL";
            break;
          default:
            line += literal_of_text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            break;
        }
      }
      lines.push_back(line);
    }
  }
  if (rc != SQLITE_DONE) lines = {std::string("error: ") + sqlite3_errmsg(db)};
  sqlite3_finalize(st);
  sqlite3_close(db);
  return lines;
}

bool damaged_failed(const std::vector<std::string>& rows) {
  return rows.size() == 1 && rows[0].starts_with("error");
}

// An integrity check's answer as one text: its rows, or "error".
std::string damaged_joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& r : rows) text += r + "\n";
  return text;
}

// One damaged file, opened by both: the integrity checks compared as
// `flip` expects, the rows compared while both find no fault, then one
// write and one more open by ours.
void damaged_try(const std::string& dir, const std::vector<std::uint8_t>& bytes,
                 const std::string& where, const DamagedFlip& flip) {
  const std::string ours_path = dir + "/ours.db";
  const std::string shell_path = dir + "/shell.db";
  damaged_write(ours_path, bytes);
  damaged_write(shell_path, bytes);

  const std::string shell_check =
      damaged_joined(damaged_shell_rows(shell_path, "PRAGMA integrity_check"));
  const bool shell_ok = shell_check == "'ok'\n";
  std::vector<std::vector<std::string>> shell_rows;
  for (const char* q : kDamagedQueries) shell_rows.push_back(damaged_shell_rows(shell_path, q));

  auto ours = make_our_engine(ours_path);
  const std::string ours_check = damaged_joined(damaged_ours_rows(*ours, "PRAGMA integrity_check"));
  const bool ours_ok = ours_check == "'ok'\n";
  const std::string both = where + "\n--- ours\n" + ours_check + "--- shell\n" + shell_check;
  switch (flip.expect) {
    case DamagedExpect::Agree:
      EXPECT_EQ(ours_ok, shell_ok) << both;
      break;
    case DamagedExpect::Refused:
      EXPECT_TRUE(ours_check.starts_with("error: open failed: ")) << both;
      EXPECT_NE(ours_check.find(flip.note), std::string::npos) << both;
      break;
    case DamagedExpect::Unchecked:
      EXPECT_TRUE(ours_ok && !shell_ok) << flip.note << "\n" << both;
      break;
  }
  for (std::size_t i = 0; i < std::size(kDamagedQueries); ++i) {
    const auto rows = damaged_ours_rows(*ours, kDamagedQueries[i]);
    const bool both_fail = damaged_failed(rows) && damaged_failed(shell_rows[i]);
    if (ours_ok && shell_ok && !both_fail)
      EXPECT_EQ(rows, shell_rows[i]) << where << ": " << kDamagedQueries[i];
  }
  // One write on the damaged file, which takes pages from the freelist:
  // refused or done, never a crash.
  (void)ours->run("INSERT INTO t(b, c) VALUES ('new', zeroblob(3500))", {});
  (void)ours->run("DELETE FROM t WHERE a % 7 = 0", {});
  ours.reset();
  auto again = make_our_engine(ours_path);
  (void)again->run("PRAGMA integrity_check", {});
}

struct DamagedSound {
  std::string dir;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint32_t> kinds;
};

DamagedSound damaged_sound(const std::string& name, const char* pragmas, bool pointer_map) {
  DamagedSound s;
  s.dir = fresh_dir(name);
  const std::string path = damaged_build(s.dir, pragmas);
  s.bytes = damaged_read(path);
  EXPECT_EQ(s.bytes.size() % kDamagedPage, 0u);
  s.kinds = damaged_pages(path, s.bytes, pointer_map);
  for (const char* kind : {"header", "table interior", "table leaf", "index interior", "index leaf",
                           "overflow", "freelist trunk", "freelist leaf"}) {
    EXPECT_TRUE(s.kinds.contains(kind)) << name << ": the file has no " << kind << " page";
  }
  return s;
}

void damaged_sweep(const std::string& name, const char* pragmas, bool pointer_map) {
  const DamagedSound sound = damaged_sound(name, pragmas, pointer_map);
  for (const auto& [kind, page] : sound.kinds) {
    for (const DamagedFlip& flip : damaged_flips(kind, sound.bytes, page, pointer_map)) {
      const std::size_t at = damaged_offset(page) + flip.at;
      ASSERT_LT(at, sound.bytes.size());
      std::vector<std::uint8_t> bytes = sound.bytes;
      bytes[at] ^= flip.mask;
      damaged_try(sound.dir, bytes,
                  name + ": " + kind + " page " + std::to_string(page) + ", byte " +
                      std::to_string(flip.at) + " ^ " + std::to_string(flip.mask),
                  flip);
    }
  }
}

TEST(DamagedFile, EveryPageKindOfARollbackJournalFile) {
  damaged_sweep("damaged_plain", "", false);
}

TEST(DamagedFile, EveryPageKindOfAnIncrementalVacuumFile) {
  damaged_sweep("damaged_ptrmap", "PRAGMA auto_vacuum=INCREMENTAL;", true);
}

// Page number 0 where a page pointer belongs: a child of an interior page,
// a leaf of the freelist (which a write takes pages from), the next page
// of an overflow chain. Never a page to read or write.
TEST(DamagedFile, ZeroPagePointers) {
  const DamagedSound sound = damaged_sound("damaged_zero", "", false);
  const auto at = [&](const char* kind) { return damaged_offset(sound.kinds.at(kind)); };
  const auto first_cell = [&](const char* kind) {
    const std::size_t p = at(kind);
    return p + ((std::size_t{sound.bytes[p + 12]} << 8) | sound.bytes[p + 13]);
  };
  const struct {
    const char* what;
    std::size_t offset;
  } pointers[] = {
      {"table interior right-most child", at("table interior") + 8},
      {"table interior first left child", first_cell("table interior")},
      {"index interior right-most child", at("index interior") + 8},
      {"index interior first left child", first_cell("index interior")},
      {"first freelist leaf", at("freelist trunk") + 8},
      {"next overflow page", at("overflow")},
  };
  for (const auto& ptr : pointers) {
    std::vector<std::uint8_t> bytes = sound.bytes;
    for (std::size_t i = 0; i < 4; ++i) bytes[ptr.offset + i] = 0;
    damaged_try(sound.dir, bytes, std::string("zero page number: ") + ptr.what, DamagedFlip{});
  }
}

// Whether an integrity check's text names page `page` ("page 7", "Page 7",
// never "page 71").
bool damaged_names_page(const std::string& text, std::uint32_t page) {
  for (const char* word : {"page ", "Page "}) {
    const std::string want = word + std::to_string(page);
    for (std::size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) {
      const std::size_t end = at + want.size();
      if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return true;
    }
  }
  return false;
}

// Damage a read can see on the page it reads: a cell pointer outside the
// page's cell content area, a cell count whose pointer array runs into that
// area, a payload longer than the page holds, a record without a header or
// whose header runs past it, a page of another B-tree's kind, keys out of
// order (rowids in a table leaf or interior page, keys in an index page)
// whether a scan or a seek reaches the page. A read of the page's rows is
// refused with the corruption error (never rows from the damaged bytes),
// and the integrity check reports the same page.
TEST(DamagedFile, ReadsRefuseDamageTheIntegrityCheckReports) {
  const DamagedSound sound = damaged_sound("damaged_reads", "", false);
  struct Case {
    const char* kind;  // page kind
    const char* what;
    // False where the check stops at the page with a corruption error
    // that does not name the page.
    bool check_names_page = true;
  };
  const Case cases[] = {
      {"table leaf", "pointer into the header"},
      {"table leaf", "pointer below the content area"},
      {"table leaf", "pointer past the page", false},
      {"table leaf", "count over the content area"},
      {"table leaf", "payload past the page", false},
      {"table leaf", "two cells swapped"},
      {"table leaf", "one rowid lowered"},
      {"table interior", "pointer below the content area"},
      // The check reads the row to match it with its index entries.
      {"table leaf", "record header past its payload", false},
      {"table leaf", "swapped with an index leaf"},
      {"table leaf", "empty record", false},
      {"index leaf", "pointer below the content area"},
      {"index leaf", "pointer into the header"},
      {"index leaf", "count over the content area"},
      {"index leaf", "empty record"},
      {"index interior", "pointer below the content area"},
      // Keys out of order where a scan or a seek reads them.
      {"table interior", "first two cells swapped"},
      {"index interior", "first two cells swapped"},
  };
  for (const Case& c : cases) {
    const std::uint32_t page = sound.kinds.at(c.kind);
    std::vector<std::uint8_t> b = sound.bytes;
    const std::size_t p = damaged_offset(page);
    const bool interior = b[p] == 2 || b[p] == 5;
    const std::size_t array = p + (interior ? 12 : 8);
    const std::size_t count = (std::size_t{b[p + 3]} << 8) | b[p + 4];
    const std::size_t content = (std::size_t{b[p + 5]} << 8) | b[p + 6];
    auto set16 = [&](std::size_t at, std::size_t v) {
      b[at] = static_cast<std::uint8_t>(v >> 8);
      b[at + 1] = static_cast<std::uint8_t>(v);
    };
    // The cell at the highest offset: its payload ends nearest the page's end.
    std::size_t last = 0;
    for (std::size_t i = 0; i < count; ++i) {
      last = std::max(last, (std::size_t{b[array + 2 * i]} << 8) | b[array + 2 * i + 1]);
    }
    const std::string what = c.what;
    if (what == "pointer into the header") set16(array, 2);
    if (what == "pointer below the content area") set16(array + 2, content - 1);
    if (what == "pointer past the page") set16(array, 0xffff);
    if (what == "count over the content area") set16(p + 3, (content - (array - p)) / 2 + 1);
    if (what == "payload past the page") b[p + last] = 0x7f;
    // The first cell's one-byte payload size set to 0: no record header.
    const std::size_t first = (std::size_t{b[array]} << 8) | b[array + 1];
    if (what == "empty record") b[p + first] = 0;
    // The first cell's record header size (after its payload size and
    // rowid varints) set past the record's end.
    if (what == "record header past its payload") {
      std::size_t at = p + first;
      for (int varint = 0; varint < 2; ++varint) {
        while (b[at] & 0x80) ++at;
        ++at;
      }
      b[at] = 0x7f;
    }
    if (what == "swapped with an index leaf") {
      const std::size_t other = damaged_offset(sound.kinds.at("index leaf"));
      std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(p),
                       b.begin() + static_cast<std::ptrdiff_t>(p + kDamagedPage),
                       b.begin() + static_cast<std::ptrdiff_t>(other));
    }
    if (what == "two cells swapped") {
      for (std::size_t k = 0; k < 2; ++k) std::swap(b[array + 2 + k], b[array + 4 + k]);
    }
    if (what == "first two cells swapped") {
      for (std::size_t k = 0; k < 2; ++k) std::swap(b[array + k], b[array + 2 + k]);
    }
    // The fourth cell's one-byte rowid (after its one-byte payload size)
    // set to the first cell's: a duplicate key out of order.
    if (what == "one rowid lowered") {
      const std::size_t fourth = (std::size_t{b[array + 6]} << 8) | b[array + 7];
      b[p + fourth + 1] = b[p + first + 1];
    }
    const std::string where = std::string(c.kind) + " page " + std::to_string(page) + ": " + what;
    const std::string path = sound.dir + "/reads.db";
    damaged_write(path, b);
    auto ours = make_our_engine(path);
    // The queries that read rows (not the count): one of them reads the page
    // and fails with the corruption error, never an internal one.
    std::string refused;
    for (std::size_t i = 1; i < std::size(kDamagedQueries); ++i) {
      const auto rows = damaged_ours_rows(*ours, kDamagedQueries[i]);
      EXPECT_EQ(damaged_joined(rows).find("Internal error"), std::string::npos) << where;
      if (damaged_failed(rows)) refused += rows[0] + "\n";
    }
    EXPECT_FALSE(refused.empty()) << where;
    // Rowids out of order are refused by a backward scan too, which steps
    // into the leaf from its end, and by a seek for a rowid the leaf holds,
    // which reads no other leaf (a fresh connection: nothing read before).
    if (std::string(c.kind) == "table leaf" &&
        (what == "two cells swapped" || what == "one rowid lowered")) {
      const auto rows = damaged_ours_rows(*ours, "SELECT rowid FROM t ORDER BY rowid DESC");
      EXPECT_TRUE(damaged_failed(rows)) << where << ", backwards: " << rows.size() << " rows";
      EXPECT_EQ(damaged_joined(rows).find("Internal error"), std::string::npos) << where;
      // The first cell's rowid: after its payload size varint.
      std::size_t at = p + first;
      while (b[at] & 0x80) ++at;
      std::int64_t rowid = 0;
      for (++at; b[at] & 0x80; ++at) rowid = (rowid << 7) | (b[at] & 0x7f);
      rowid = (rowid << 7) | b[at];
      auto fresh = make_our_engine(path);
      const auto sought =
          damaged_ours_rows(*fresh, "SELECT b FROM t WHERE a = " + std::to_string(rowid));
      EXPECT_TRUE(damaged_failed(sought)) << where << ", seek for rowid " << rowid;
      EXPECT_TRUE(damaged_names_page(damaged_joined(sought), page))
          << where << ": " << damaged_joined(sought);
    }
    const auto check_rows = damaged_ours_rows(*ours, "PRAGMA integrity_check");
    const std::string check = damaged_joined(check_rows);
    if (c.check_names_page) {
      EXPECT_TRUE(damaged_names_page(check, page)) << where << "\n" << check;
    } else {
      EXPECT_TRUE(damaged_failed(check_rows)) << where << "\n" << check;
    }
  }
}

// Keys out of order where the in-page order of rowids alone does not show
// it: in the pages of WITHOUT ROWID tables (whose B-tree is ordered by the
// primary key's columns, directions and collations), across pages (two
// children of an interior page swapped, each child in order itself), and
// in index records that spill to overflow pages (their keys share a prefix
// longer than the part kept on the page). A read of the damaged tree is
// refused with the corruption error naming the page, a fresh connection's
// seek for a key the page holds too, and the integrity check names the same
// page; where the stock library's check names a page, it names that one.
constexpr const char* kKeyedContent =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
    "CREATE INDEX t_b ON t(b);"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
    "CREATE TABLE d(a INT, b TEXT, c, PRIMARY KEY(a DESC, b COLLATE NOCASE)) WITHOUT ROWID;"
    "CREATE TABLE s(x TEXT);"
    "CREATE INDEX s_x ON s(x);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
    "  INSERT INTO t SELECT i, printf('row %04d %.*c', i, i % 30, 'x') FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
    "  INSERT INTO w SELECT printf('key %04d %.*c', i, i % 30, 'k'), i FROM n;"
    "INSERT INTO d VALUES (1, 'apple', 1), (1, 'Banana', 2), (1, 'cherry', 3), (1, 'Date', 4),"
    "  (0, 'elder', 5), (0, 'Fig', 6), (0, 'grape', 7), (2, 'Kiwi', 8);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24)"
    "  INSERT INTO s SELECT printf('%.300c%04d', 'p', (i * 7) % 24) FROM n;";

// The root page of each table and index of the stock-written file.
std::map<std::string, std::uint32_t> keyed_roots(const std::string& path) {
  std::map<std::string, std::uint32_t> roots;
  for (const auto& line :
       damaged_shell_rows(path, "SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 0")) {
    const std::size_t comma = line.find(',');
    roots[line.substr(1, comma - 2)] =
        static_cast<std::uint32_t>(std::stoul(line.substr(comma + 1)));
  }
  return roots;
}

std::size_t keyed_cell(const std::vector<std::uint8_t>& b, std::uint32_t page, std::size_t i) {
  const std::size_t p = damaged_offset(page);
  const std::size_t array = p + ((b[p] == 2 || b[p] == 5) ? 12 : 8);
  return p + ((std::size_t{b[array + 2 * i]} << 8) | b[array + 2 * i + 1]);
}

// The first column, a text, of the first cell of index leaf `page`.
std::string keyed_first_text(const std::vector<std::uint8_t>& b, std::uint32_t page) {
  std::size_t at = keyed_cell(b, page, 0);
  const auto varint = [&] {
    std::uint64_t v = 0;
    while (b[at] & 0x80) v = (v << 7) | (b[at++] & 0x7f);
    return (v << 7) | b[at++];
  };
  (void)varint();  // payload size
  const std::size_t record = at;
  const std::uint64_t header = varint();
  const std::uint64_t type = varint();
  const std::size_t data = record + header;
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(data),
                     b.begin() + static_cast<std::ptrdiff_t>(data + (type - 13) / 2));
}

TEST(DamagedFile, ReadsRefuseKeysOutOfOrderInKeyedTablesAcrossPagesAndInSpilledRecords) {
  const std::string dir = fresh_dir("damaged_keyed");
  const std::string sound_path = dir + "/sound.db";
  const std::string made =
      stock_shell(sound_path, std::string("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; ") +
                                  kKeyedContent);
  ASSERT_EQ(made.find("rror"), std::string::npos) << made;
  const std::vector<std::uint8_t> sound = damaged_read(sound_path);
  const auto roots = keyed_roots(sound_path);
  for (const char* tree : {"t", "t_b", "w", "d", "s_x"}) ASSERT_TRUE(roots.contains(tree)) << tree;
  // The interior roots this test damages, and the one-page tree d.
  for (const char* tree : {"t", "t_b", "w", "s_x"})
    ASSERT_EQ(sound[damaged_offset(roots.at(tree))] & 0x08, 0) << tree << " is one page";
  ASSERT_EQ(sound[damaged_offset(roots.at("d"))], 10);
  ASSERT_GT(sound.size(), damaged_offset(roots.at("s_x")));

  enum class Damage : std::uint8_t { CellsSwapped, ChildrenSwapped };
  struct Case {
    const char* tree;
    bool leaf;  // the root's first child, else the root
    Damage damage;
    const char* read;
    const char* seek;  // for the first key of the page named, "?" bound to it
  };
  const Case cases[] = {
      // A WITHOUT ROWID table's own pages, leaf and interior.
      {"w", true, Damage::CellsSwapped, "SELECT k, v FROM w", "SELECT v FROM w WHERE k = ?"},
      {"w", false, Damage::CellsSwapped, "SELECT k, v FROM w ORDER BY k DESC", nullptr},
      // Descending and NOCASE key columns.
      {"d", false, Damage::CellsSwapped, "SELECT a, b, c FROM d", nullptr},
      // Each child in order, the two out of order with their dividers.
      {"t", false, Damage::ChildrenSwapped, "SELECT a, b FROM t", nullptr},
      {"t_b", false, Damage::ChildrenSwapped, "SELECT b FROM t INDEXED BY t_b ORDER BY b",
       "SELECT a FROM t INDEXED BY t_b WHERE b = ?"},
      {"w", false, Damage::ChildrenSwapped, "SELECT k FROM w", nullptr},
      // Spilled index records, on a leaf and across pages.
      {"s_x", true, Damage::CellsSwapped, "SELECT x FROM s INDEXED BY s_x ORDER BY x", nullptr},
      {"s_x", false, Damage::ChildrenSwapped, "SELECT x FROM s INDEXED BY s_x ORDER BY x", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = sound;
    const std::uint32_t root = roots.at(c.tree);
    std::uint32_t page = root;
    if (c.leaf) page = damaged_be32(b, keyed_cell(b, root, 0));
    std::uint32_t named = page;
    // The page a seek for the first key of the page named reaches.
    std::uint32_t sought_page = page;
    const std::size_t p = damaged_offset(page);
    const std::size_t array = p + ((b[p] == 2 || b[p] == 5) ? 12 : 8);
    if (c.damage == Damage::CellsSwapped) {
      for (std::size_t k = 0; k < 2; ++k) std::swap(b[array + 2 + k], b[array + 4 + k]);
    } else {
      // The left-child pointers of the first two cells; the page first
      // read, now under the first divider, holds keys above it.
      const std::size_t first = keyed_cell(b, page, 0);
      const std::size_t second = keyed_cell(b, page, 1);
      for (std::size_t k = 0; k < 4; ++k) std::swap(b[first + k], b[second + k]);
      named = damaged_be32(b, first);
      sought_page = damaged_be32(b, second);
    }
    const std::string where = std::string(c.tree) + (c.leaf ? " leaf " : " page ") +
                              std::to_string(page) +
                              (c.damage == Damage::CellsSwapped ? ": cells 1 and 2 swapped"
                                                                : ": children 0 and 1 swapped");
    const std::string path = dir + "/ours.db";
    damaged_write(path, b);
    damaged_write(dir + "/shell.db", b);
    const std::string stock =
        damaged_joined(damaged_shell_rows(dir + "/shell.db", "PRAGMA integrity_check"));
    ASSERT_NE(stock, "'ok'\n") << where;

    auto ours = make_our_engine(path);
    const auto rows = damaged_ours_rows(*ours, c.read);
    const std::string text = damaged_joined(rows);
    EXPECT_TRUE(damaged_failed(rows)) << where << ": " << rows.size() << " rows";
    EXPECT_EQ(text.find("nternal error"), std::string::npos) << where << ": " << text;
    EXPECT_TRUE(damaged_names_page(text, named))
        << where << ", page " << named << ": " << text.substr(0, 200);
    if (c.seek) {
      // A fresh connection seeks the first key of the page named (a leaf
      // whose first column is a short text): its descent reaches one leaf,
      // under the divider the key belongs to.
      const std::string sql = c.seek;
      auto fresh = make_our_engine(path);
      const auto sought = damaged_ours_rows(
          *fresh, sql.substr(0, sql.find('?')) + literal_of_text(keyed_first_text(b, named)));
      EXPECT_TRUE(damaged_failed(sought)) << where << ": " << sql;
      EXPECT_TRUE(damaged_names_page(damaged_joined(sought), sought_page))
          << where << ", page " << sought_page << ": " << sql << ": " << damaged_joined(sought);
    }
    const auto check = damaged_joined(damaged_ours_rows(*ours, "PRAGMA integrity_check"));
    EXPECT_TRUE(damaged_names_page(check, named)) << where << ", page " << named << "\n" << check;
    if (stock.find("page ") != std::string::npos)
      EXPECT_TRUE(damaged_names_page(stock, named)) << where << ", page " << named << "\n" << stock;
  }
}

// Three hundred damaged copies of one stock-written file: flipped bytes,
// damaged cells, damaged cell counts, zeroed pages and swapped pages, in
// b-tree pages chosen at random (a fixed seed, so a failure repeats). Where
// ours answers a query with rows that differ from the sound file's, the
// stock library must not have refused that query on the same copy: a read
// refuses what it can see is broken rather than answer wrong rows. Ours
// never answers with an internal error, and where it answers wrong rows its
// own integrity check finds the damage.
constexpr const char* kCopiesContent =
    "CREATE TABLE t1(id INTEGER PRIMARY KEY, a TEXT, b INTEGER);"
    "CREATE INDEX t1_a ON t1(a);"
    "CREATE INDEX t1_b ON t1(b);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
    "  INSERT INTO t1 SELECT i, printf('v%05d %.*c', (i * 7919) % 3001, i % 23, 'y'),"
    "  (i * 37) % 1009 FROM n;";

const char* const kCopiesQueries[] = {
    "SELECT * FROM t1 ORDER BY id",
    "SELECT count(*) FROM t1",
    "SELECT count(*) FROM t1 INDEXED BY t1_a WHERE a > ''",
    "SELECT a, id FROM t1 INDEXED BY t1_a WHERE a > '' ORDER BY a",
    "SELECT b, id FROM t1 INDEXED BY t1_b WHERE b BETWEEN 100 AND 300 ORDER BY b, id",
    "SELECT id, a FROM t1 WHERE id IN (5, 777, 1500, 2999)",
    "SELECT id FROM t1 INDEXED BY t1_a WHERE a = 'v00017 ' || printf('%.*c', 1111 % 23, 'y')",
};

enum class CopyDamage : std::uint8_t { FlippedByte, Cell, CellCount, ZeroedPage, SwappedPages };

const char* copy_damage_name(CopyDamage d) {
  switch (d) {
    case CopyDamage::FlippedByte:
      return "flipped byte";
    case CopyDamage::Cell:
      return "damaged cell";
    case CopyDamage::CellCount:
      return "damaged cell count";
    case CopyDamage::ZeroedPage:
      return "zeroed page";
    case CopyDamage::SwappedPages:
      return "swapped pages";
  }
  return "";
}

// Damages a copy of `sound` in one of the b-tree pages `btree_pages`; says
// what it did.
std::string copy_damage(CopyDamage kind, std::vector<std::uint8_t>& b,
                        const std::vector<std::uint32_t>& btree_pages, std::mt19937& rng) {
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::uint32_t page = btree_pages[pick(btree_pages.size())];
  const std::size_t p = damaged_offset(page);
  const bool interior = b[p] == 2 || b[p] == 5;
  const std::size_t array = p + (interior ? 12 : 8);
  const std::size_t count = (std::size_t{b[p + 3]} << 8) | b[p + 4];
  const auto type_of = [&](std::uint32_t at) {
    return " (type " + std::to_string(b[damaged_offset(at)]) + ")";
  };
  std::string what =
      std::string(copy_damage_name(kind)) + " on page " + std::to_string(page) + type_of(page);
  switch (kind) {
    case CopyDamage::FlippedByte: {
      const std::size_t at = pick(kDamagedPage);
      const auto mask = static_cast<std::uint8_t>(1u << pick(8));
      b[p + at] ^= mask;
      return what + ", byte " + std::to_string(at) + " ^ " + std::to_string(mask);
    }
    case CopyDamage::Cell: {
      const std::size_t cell = pick(count);
      const std::size_t start = (std::size_t{b[array + 2 * cell]} << 8) | b[array + 2 * cell + 1];
      const std::size_t at = std::min(start + pick(interior ? 10 : 6), kDamagedPage - 1);
      const auto mask = static_cast<std::uint8_t>(1 + pick(255));
      b[p + at] ^= mask;
      return what + ", cell " + std::to_string(cell) + " byte " + std::to_string(at) + " ^ " +
             std::to_string(mask);
    }
    case CopyDamage::CellCount: {
      const std::size_t delta = 1 + pick(std::max<std::size_t>(count / 2, 1));
      const std::size_t now = pick(2) == 0 || count <= delta ? count + delta : count - delta;
      b[p + 3] = static_cast<std::uint8_t>(now >> 8);
      b[p + 4] = static_cast<std::uint8_t>(now);
      return what + ", count " + std::to_string(count) + " -> " + std::to_string(now);
    }
    case CopyDamage::ZeroedPage:
      std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(p), kDamagedPage, std::uint8_t{0});
      return what;
    case CopyDamage::SwappedPages: {
      std::uint32_t other = btree_pages[pick(btree_pages.size())];
      if (other == page) other = btree_pages[(pick(btree_pages.size()) + 1) % btree_pages.size()];
      std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(p),
                       b.begin() + static_cast<std::ptrdiff_t>(p + kDamagedPage),
                       b.begin() + static_cast<std::ptrdiff_t>(damaged_offset(other)));
      return what + " and " + std::to_string(other) + type_of(page);
    }
  }
  return what;
}

TEST(DamagedFile, ThreeHundredDamagedCopiesAnswerNoWrongRowsTheStockLibraryRefuses) {
  const std::string dir = fresh_dir("damaged_copies");
  const std::string sound_path = dir + "/sound.db";
  const std::string made =
      stock_shell(sound_path, std::string("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; ") +
                                  kCopiesContent);
  ASSERT_EQ(made.find("rror"), std::string::npos) << made;
  const std::vector<std::uint8_t> sound = damaged_read(sound_path);
  std::vector<std::vector<std::string>> sound_rows;
  for (const char* q : kCopiesQueries) {
    sound_rows.push_back(damaged_shell_rows(sound_path, q));
    ASSERT_FALSE(damaged_failed(sound_rows.back())) << q << ": " << sound_rows.back()[0];
  }
  // Every b-tree page but the schema's.
  std::vector<std::uint32_t> btree_pages;
  for (std::uint32_t page = 2; page <= sound.size() / kDamagedPage; ++page) {
    const std::uint8_t type = sound[damaged_offset(page)];
    if (type == 2 || type == 5 || type == 10 || type == 13) btree_pages.push_back(page);
  }
  ASSERT_GT(btree_pages.size(), 40u);

  std::mt19937 rng(47);
  const std::string ours_path = dir + "/ours.db";
  const std::string shell_path = dir + "/shell.db";
  int wrong_where_stock_answers = 0;
  for (int copy = 0; copy < 300; ++copy) {
    const auto kind = static_cast<CopyDamage>(copy % 5);
    std::vector<std::uint8_t> bytes = sound;
    const std::string what =
        "copy " + std::to_string(copy) + ": " + copy_damage(kind, bytes, btree_pages, rng);
    damaged_write(ours_path, bytes);
    damaged_write(shell_path, bytes);
    auto ours = make_our_engine(ours_path);
    bool wrong = false;
    for (std::size_t i = 0; i < std::size(kCopiesQueries); ++i) {
      const auto rows = damaged_ours_rows(*ours, kCopiesQueries[i]);
      EXPECT_EQ(damaged_joined(rows).find("nternal error"), std::string::npos)
          << what << ": " << kCopiesQueries[i] << "\n"
          << rows[0];
      if (damaged_failed(rows) || rows == sound_rows[i]) continue;
      wrong = true;
      const auto stock = damaged_shell_rows(shell_path, kCopiesQueries[i]);
      if (damaged_failed(stock)) {
        const auto [ours_at, sound_at] =
            std::mismatch(rows.begin(), rows.end(), sound_rows[i].begin(), sound_rows[i].end());
        ADD_FAILURE() << what << ": " << kCopiesQueries[i] << " answers " << rows.size()
                      << " rows where the stock library says " << stock[0]
                      << "; first wrong: " << (ours_at == rows.end() ? "(none)" : *ours_at)
                      << " for " << (sound_at == sound_rows[i].end() ? "(none)" : *sound_at);
      } else {
        ++wrong_where_stock_answers;
      }
    }
    if (wrong) {
      const auto check = damaged_ours_rows(*ours, "PRAGMA integrity_check");
      EXPECT_NE(damaged_joined(check), "'ok'\n") << what << ": wrong rows, integrity ok";
    }
  }
  // Damage neither engine can see from the page it reads (a changed value
  // inside a record) answers changed rows in both.
  RecordProperty("wrong_where_stock_answers", wrong_where_stock_answers);
}

}  // namespace
}  // namespace qorda_sdk::testing
