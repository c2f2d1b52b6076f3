// PRAGMA integrity_check on files built by the stock sqlite3 shell (a
// black-box peer) and then damaged on purpose, byte by byte: freelist
// counts and trunks, overflow chains, cell pointers, rowid order, child
// pointers and fragment counts give the checker's fixed texts; sound files,
// the shell's and ours, give "ok". Row-level damage made through the
// shell's writable schema is compared with the shell's own answer.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

constexpr std::size_t kPage = 1024;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
std::size_t page_at(std::uint32_t page) { return (page - 1) * kPage; }

// A file of 1024-byte pages in rollback-journal mode, so every byte lives
// in the main file.
std::string build(const std::string& name, const std::string& sql) {
  std::string path = fresh_dir(name) + "/t.db";
  const std::string out =
      stock_shell(path, "PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; " + sql);
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  return path;
}

// Our engine's rows of one statement, each the text of its first column.
std::vector<std::string> ours(const std::string& path, const std::string& sql) {
  auto e = make_our_engine(path);
  Outcome o = e->run(sql, {});
  std::vector<std::string> rows;
  if (o.error) return {"error: " + *o.error};
  for (const auto& r : o.rows) rows.push_back(r.empty() ? "" : r[0]);
  return rows;
}

std::string lit(const std::string& s) { return literal_of_text(s); }

std::string page_lines(const std::vector<std::string>& findings) {
  std::string s = "*** in database main ***\n";
  for (std::size_t i = 0; i < findings.size(); ++i) s += (i ? "\n" : "") + findings[i];
  return s;
}

// The 200-row table whose root is an interior page, plus a dropped table
// whose pages now form the freelist.
const char* kTreeAndFreelist =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200)"
    " INSERT INTO t SELECT x, printf('%050d', x) FROM c;"
    "CREATE TABLE gone(a, b);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100)"
    " INSERT INTO gone SELECT x, printf('%080d', x) FROM c;"
    "DROP TABLE gone;";

TEST(IntegrityCheck, SoundFilesAnswerOk) {
  const std::string stock = build("ic_sound", std::string(kTreeAndFreelist) +
                                                  "CREATE TABLE big(x BLOB);"
                                                  "INSERT INTO big VALUES (zeroblob(5000));"
                                                  "CREATE INDEX t_b ON t(b);"
                                                  "CREATE TABLE u(k TEXT UNIQUE, v NOT NULL);"
                                                  "INSERT INTO u VALUES ('a', 1), ('b', 2);");
  ASSERT_EQ(stock_shell(stock, "PRAGMA integrity_check"), "'ok'\n");
  EXPECT_EQ(ours(stock, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
  EXPECT_EQ(ours(stock, "PRAGMA quick_check"), std::vector<std::string>{"'ok'"});
  EXPECT_EQ(ours(stock, "PRAGMA INTEGRITY_CHECK(5)"), std::vector<std::string>{"'ok'"});

  // Our own file, checked by us and by the shell.
  const std::string mine = fresh_dir("ic_ours") + "/t.db";
  {
    auto e = make_our_engine(mine);
    for (const char* sql :
         {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL)", "CREATE INDEX t_b ON t(b)",
          "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')"}) {
      Outcome o = e->run(sql, {});
      ASSERT_FALSE(o.error) << sql << ": " << *o.error;
    }
    Outcome o = e->run("PRAGMA integrity_check", {});
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.cols, std::vector<std::string>{"integrity_check"});
    ASSERT_EQ(o.rows.size(), 1u);
    EXPECT_EQ(o.rows[0][0], "'ok'");
  }
  EXPECT_EQ(stock_shell(mine, "PRAGMA integrity_check"), "'ok'\n");
}

TEST(IntegrityCheck, FreelistDamage) {
  const std::string path = build("ic_freelist", kTreeAndFreelist);
  const std::vector<std::uint8_t> sound = read_file(path);
  const std::uint32_t trunk = be32(sound, 32);
  const std::uint32_t count = be32(sound, 36);
  ASSERT_NE(trunk, 0u);
  ASSERT_GT(count, 2u);
  // The trunk's leaves, which become unaccounted when the trunk is unusable.
  std::vector<std::uint32_t> leaves;
  for (std::uint32_t i = 0; i < be32(sound, page_at(trunk) + 4); ++i) {
    leaves.push_back(be32(sound, page_at(trunk) + 8 + 4 * i));
  }
  ASSERT_EQ(be32(sound, page_at(trunk)), 0u) << "one trunk expected";
  std::vector<std::uint32_t> lost = leaves;
  std::sort(lost.begin(), lost.end());
  std::vector<std::string> never_used;
  for (auto p : lost) never_used.push_back("Page " + std::to_string(p) + ": never used");
  std::vector<std::string> no_freelist = never_used;
  no_freelist.insert(
      no_freelist.begin() +
          static_cast<long>(std::lower_bound(lost.begin(), lost.end(), trunk) - lost.begin()),
      "Page " + std::to_string(trunk) + ": never used");

  struct Case {
    const char* what;
    void (*damage)(std::vector<std::uint8_t>&, std::uint32_t trunk);
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"header count three too high",
       [](std::vector<std::uint8_t>& b, std::uint32_t) { put32(b, 36, be32(b, 36) + 3); },
       {"Freelist: size is " + std::to_string(count) + " but should be " +
        std::to_string(count + 3)}},
      {"next trunk beyond the file",
       [](std::vector<std::uint8_t>& b, std::uint32_t t) { put32(b, page_at(t), 0x7fffffff); },
       [&] {
         auto v = never_used;
         v.insert(v.begin(), "Freelist: invalid page number 2147483647");
         return v;
       }()},
      {"leaf count past what a page holds",
       [](std::vector<std::uint8_t>& b, std::uint32_t t) { put32(b, page_at(t) + 4, 1000); },
       [&] {
         auto v = never_used;
         v.insert(v.begin(),
                  "Freelist: freelist leaf count too big on page " + std::to_string(trunk));
         return v;
       }()},
      // No trunk: the count in the header is not compared, and every free
      // page is unaccounted for.
      {"trunk removed from the header",
       [](std::vector<std::uint8_t>& b, std::uint32_t) { put32(b, 32, 0); }, no_freelist},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = sound;
    c.damage(bytes, trunk);
    write_file(path, bytes);
    EXPECT_EQ(ours(path, "PRAGMA integrity_check"),
              std::vector<std::string>{lit(page_lines(c.findings))})
        << c.what;
  }
}

// Follows an overflow chain from its first page.
std::vector<std::uint32_t> chain(const std::vector<std::uint8_t>& b, std::uint32_t first) {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t p = first; p != 0 && pages.size() < 100; p = be32(b, page_at(p))) {
    pages.push_back(p);
  }
  return pages;
}

TEST(IntegrityCheck, OverflowChainCutShort) {
  const std::string path =
      build("ic_overflow", "CREATE TABLE big(x BLOB); INSERT INTO big VALUES (zeroblob(5000));");
  std::vector<std::uint8_t> bytes = read_file(path);
  // big's root is page 2, a leaf with one cell whose last 4 local bytes
  // name the first overflow page.
  const std::size_t leaf = page_at(2);
  ASSERT_EQ(bytes[leaf], 13);
  // The only cell fills the end of the page; its last 4 bytes name the
  // first overflow page.
  ASSERT_EQ(be16(bytes, leaf + 3), 1);
  const std::uint32_t first = be32(bytes, leaf + kPage - 4);
  const auto pages = chain(bytes, first);
  ASSERT_GE(pages.size(), 3u);
  put32(bytes, page_at(pages[0]), 0);
  write_file(path, bytes);
  std::vector<std::string> findings = {"overflow list length is 1 but should be " +
                                       std::to_string(pages.size())};
  std::vector<std::uint32_t> lost(pages.begin() + 1, pages.end());
  std::sort(lost.begin(), lost.end());
  for (auto p : lost) findings.push_back("Page " + std::to_string(p) + ": never used");
  EXPECT_EQ(ours(path, "PRAGMA integrity_check"),
            std::vector<std::string>{lit(page_lines(findings))});
}

TEST(IntegrityCheck, PageDamage) {
  const std::string path = build("ic_pages", kTreeAndFreelist);
  const std::vector<std::uint8_t> sound = read_file(path);
  // t's root (page 2) is an interior table page over several leaves.
  const std::size_t root = page_at(2);
  ASSERT_EQ(sound[root], 5);
  const std::uint16_t ncells = be16(sound, root + 3);
  ASSERT_GE(ncells, 2);
  auto child = [&](std::size_t i) { return be32(sound, root + be16(sound, root + 12 + 2 * i)); };
  const std::uint32_t first_leaf = child(0);
  const std::uint32_t second_leaf = child(1);
  const std::size_t leaf = page_at(first_leaf);
  ASSERT_EQ(sound[leaf], 13);

  // The separator key of the root's cell 0: the bound of the first leaf's
  // rowids from above and of the second's from below.
  std::uint64_t key = 0;
  for (std::size_t i = root + be16(sound, root + 12) + 4, n = 0; n < 9; ++n, ++i) {
    key = (key << 7) | (sound[i] & 0x7f);
    if (!(sound[i] & 0x80)) break;
  }

  struct Case {
    const char* what;
    std::string sql;
    void (*damage)(std::vector<std::uint8_t>&, std::size_t root, std::size_t leaf);
    std::vector<std::string> rows;
  };
  const std::string leaf_no = std::to_string(first_leaf);
  const Case cases[] = {
      {"two cells of a leaf swapped",
       "PRAGMA integrity_check",
       [](std::vector<std::uint8_t>& b, std::size_t, std::size_t l) {
         const std::uint16_t c0 = be16(b, l + 8), c1 = be16(b, l + 10);
         put16(b, l + 8, c1);
         put16(b, l + 10, c0);
       },
       {}},  // filled in below: the bound comes from the root's separator key
      {"a second child pointer aimed at the first child",
       "PRAGMA integrity_check",
       [](std::vector<std::uint8_t>& b, std::size_t r, std::size_t) {
         const std::size_t c0 = r + be16(b, r + 12), c1 = r + be16(b, r + 14);
         put32(b, c1, be32(b, c0));
       },
       // Under the second pointer the first leaf's rowids lie below the
       // separator before it (the stock library's check says "Rowid ... out
       // of order" too).
       {lit(page_lines({"Page " + leaf_no + " referenced multiple times (references=[2, 2], " +
                            "page_category=Normal)",
                        "Page " + leaf_no + " cell 0 has rowid=1 not above the rowid " +
                            std::to_string(key) + " of the parent cell before its subtree",
                        "Page " + std::to_string(second_leaf) + ": never used"}))}},
      {"fragment count of a leaf off by five",
       "PRAGMA integrity_check",
       [](std::vector<std::uint8_t>& b, std::size_t, std::size_t l) { b[l + 7] += 5; },
       {lit(page_lines({"Page " + leaf_no +
                        " unexpected fragmentation got=" + std::to_string(sound[leaf + 7]) +
                        ", expected=" + std::to_string(sound[leaf + 7] + 5)}))}},
      {"a cell pointer past the usable area, one finding kept",
       "PRAGMA integrity_check(1)",
       [](std::vector<std::uint8_t>& b, std::size_t, std::size_t l) { put16(b, l + 8, 1022); },
       {lit(page_lines({"Cell 0 in page " + leaf_no + " is out of range. cell_range=1022..1022, " +
                        "content_area=" + std::to_string(be16(sound, leaf + 5)) +
                        ", usable_space=1024"}))}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = sound;
    c.damage(bytes, root, leaf);
    write_file(path, bytes);
    std::vector<std::string> want = c.rows;
    if (std::string(c.what) == "two cells of a leaf swapped") {
      want = {lit(page_lines({"Page " + leaf_no + " (Normal) cell 0 has rowid=2 in wrong order. " +
                              "Parent cell has parent_rowid=" + std::to_string(key) +
                              " and next_rowid=1"}))};
    }
    EXPECT_EQ(ours(path, c.sql), want) << c.what;
  }
}

// Damage the row scan finds, made through the shell's writable schema and
// compared with the shell's own answer.
TEST(IntegrityCheck, RowLevelFindingsAgreeWithTheShell) {
  struct Case {
    const char* what;
    const char* setup;
    const char* pragma;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"NULL in a NOT NULL column",
       "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, NULL), (2, 'x'), (3, NULL);"
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET sql='CREATE TABLE t(a, b NOT NULL)' WHERE name='t';",
       "PRAGMA integrity_check",
       {"'NULL value in t.b'", "'NULL value in t.b'"}},
      {"NULL computed for NOT NULL generated columns, virtual and stored",
       "CREATE TABLE t(a, g AS (a + 1), s AS (a * 2) STORED);"
       "INSERT INTO t(a) VALUES (1), (NULL), (3);"
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET sql='CREATE TABLE t(a, g AS (a + 1) NOT NULL, "
       "s AS (a * 2) STORED NOT NULL)' WHERE name='t';",
       "PRAGMA integrity_check",
       {"'NULL value in t.g'", "'NULL value in t.s'"}},
      {"the limit keeps one row",
       "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, NULL), (3, NULL);"
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET sql='CREATE TABLE t(a, b NOT NULL)' WHERE name='t';",
       "PRAGMA integrity_check(1)",
       {"'NULL value in t.b'"}},
      {"an index holding another table's rows",
       "CREATE TABLE t1(a); CREATE TABLE t2(a); CREATE INDEX i2 ON t2(a);"
       "INSERT INTO t1 VALUES (1), (2), (3); INSERT INTO t2 VALUES (1), (2);"
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET tbl_name='t1', sql='CREATE INDEX i2 ON t1(a)' WHERE name='i2';",
       "PRAGMA integrity_check",
       {"'row 3 missing from index i2'", "'wrong # of entries in index i2'"}},
      {"a CHECK constraint that a row breaks; NULL passes",
       "CREATE TABLE t(a); INSERT INTO t VALUES (1), (-1), (NULL);"
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET sql='CREATE TABLE t(a CHECK (a > 0))' WHERE name='t';",
       "PRAGMA integrity_check",
       {"'CHECK constraint failed in t'"}},
      {"a unique index with a duplicate key",
       "CREATE TABLE t(a); CREATE INDEX i ON t(a); INSERT INTO t VALUES (5), (NULL), (5), (NULL);"
       "PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET sql='CREATE UNIQUE INDEX i ON t(a)' WHERE name='i';",
       "PRAGMA integrity_check",
       {"'non-unique entry in index i'"}},
  };
  for (const auto& c : cases) {
    const std::string path = build("ic_rows", c.setup);
    std::string shell_rows;
    for (const auto& r : c.rows) shell_rows += r + "\n";
    ASSERT_EQ(stock_shell(path, c.pragma), shell_rows) << c.what << " (the shell's answer)";
    EXPECT_EQ(ours(path, c.pragma), c.rows) << c.what;
  }
}

// A partial index is looked up only for the rows its condition keeps and
// is never compared by entry count. (The shell also compares its count;
// the expectation is this checker's rule.)
TEST(IntegrityCheck, PartialIndexIsNotCounted) {
  const std::string path =
      build("ic_partial",
            "CREATE TABLE t(a); CREATE INDEX i ON t(a) WHERE a > 1;"
            "INSERT INTO t VALUES (1), (2), (3);"
            "PRAGMA writable_schema=ON;"
            "UPDATE sqlite_schema SET sql='CREATE INDEX i ON t(a) WHERE a > 0' WHERE name='i';");
  EXPECT_EQ(ours(path, "PRAGMA integrity_check"),
            std::vector<std::string>{"'row 1 missing from index i'"});
  const std::string sound = build("ic_partial_sound",
                                  "CREATE TABLE t(a); CREATE INDEX i ON t(a) WHERE a > 1;"
                                  "INSERT INTO t VALUES (1), (2), (3);");
  EXPECT_EQ(ours(sound, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
}

// The quick check looks up no entries; a missing one shows only in the
// entry count. (The shell's quick check answers "ok" here: it counts no
// entries, so the expectation is this checker's own rule.)
TEST(IntegrityCheck, QuickCheckCountsEntriesOnly) {
  const std::string path = build(
      "ic_quick",
      "CREATE TABLE t1(a); CREATE TABLE t2(a); CREATE INDEX i2 ON t2(a);"
      "INSERT INTO t1 VALUES (1), (2), (3); INSERT INTO t2 VALUES (1), (2);"
      "PRAGMA writable_schema=ON;"
      "UPDATE sqlite_schema SET tbl_name='t1', sql='CREATE INDEX i2 ON t1(a)' WHERE name='i2';");
  EXPECT_EQ(ours(path, "PRAGMA quick_check"),
            std::vector<std::string>{"'wrong # of entries in index i2'"});
}

// The pragma named with a schema checks that database: its pages and its
// rows, an attached file's as the temp database's. Without a schema only
// main is checked. The page-level finding names main whatever the database.
TEST(IntegrityCheck, AttachedAndTempDatabasesAreCheckedByName) {
  const std::string damaged = build(
      "ic_attached_damaged", std::string(kTreeAndFreelist) +
                                 "CREATE TABLE r(a, b); INSERT INTO r VALUES (1, NULL);"
                                 "PRAGMA writable_schema=ON;"
                                 "UPDATE sqlite_schema SET sql='CREATE TABLE r(a, b NOT NULL)' "
                                 "WHERE name='r';");
  std::vector<std::uint8_t> bytes = read_file(damaged);
  const std::uint32_t count = be32(bytes, 36);
  put32(bytes, 36, count + 3);
  write_file(damaged, bytes);
  const std::string pages = stock_shell(damaged, "PRAGMA page_count");
  const std::string main_path =
      build("ic_attached_main", "CREATE TABLE m(x UNIQUE); INSERT INTO m VALUES (1), (2);");

  auto e = make_our_engine(main_path, "attach");
  const auto first_column = [&](const std::string& sql) {
    Outcome o = e->run(sql, {});
    std::vector<std::string> rows;
    if (o.error) return std::vector<std::string>{"error: " + *o.error};
    for (const auto& r : o.rows) rows.push_back(r.empty() ? "" : r[0]);
    return rows;
  };
  ASSERT_EQ(first_column("ATTACH '" + damaged + "' AS aux"), std::vector<std::string>{});
  const std::vector<std::string> aux_findings = {
      lit(page_lines({"Freelist: size is " + std::to_string(count) + " but should be " +
                      std::to_string(count + 3)})),
      "'NULL value in r.b'"};
  EXPECT_EQ(first_column("PRAGMA aux.integrity_check"), aux_findings);
  EXPECT_EQ(first_column("PRAGMA aux.quick_check"), aux_findings);
  EXPECT_EQ(first_column("PRAGMA aux.integrity_check(1)"),
            std::vector<std::string>{aux_findings[0]});
  EXPECT_EQ(first_column("PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
  EXPECT_EQ(first_column("PRAGMA main.integrity_check"), std::vector<std::string>{"'ok'"});
  EXPECT_EQ(first_column("PRAGMA aux.page_count"),
            std::vector<std::string>{pages.substr(0, pages.find('\n'))});

  for (const char* sql : {"CREATE TEMP TABLE tt(a INTEGER PRIMARY KEY, b TEXT UNIQUE NOT NULL)",
                          "CREATE INDEX temp.tt_ab ON tt(a, b)",
                          "INSERT INTO tt VALUES (1, 'x'), (2, 'y'), (3, 'z')"}) {
    ASSERT_EQ(first_column(sql), std::vector<std::string>{}) << sql;
  }
  EXPECT_EQ(first_column("PRAGMA temp.integrity_check"), std::vector<std::string>{"'ok'"});
  EXPECT_EQ(first_column("PRAGMA temp.quick_check"), std::vector<std::string>{"'ok'"});
  e.reset();
  EXPECT_EQ(stock_shell(main_path, "PRAGMA integrity_check"), "'ok'\n");
}

}  // namespace
}  // namespace qorda_sdk::testing
