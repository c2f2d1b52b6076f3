// VACUUM and VACUUM INTO beside the stock library, shape by shape: one
// source file, made by the stock library and left with free pages, is
// compacted by each engine in both forms. Each result passes the stock
// integrity check, holds the rows the stock library's result holds, has no
// free page, and has as many pages as the stock library's.
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace vacuum_shapes {
namespace {

struct Shape {
  const char* name;
  int page_size;
  const char* journal;  // the mode the stock library makes the file in
  std::string setup;
  std::string contents;  // what the stock shell reads back
  // Pages ours may have beyond the stock library's: none, as both fill the
  // leaves and the interior pages of an index B-tree built in key order.
  int extra_pages = 0;
  int reserved_bytes = 0;  // per page, set on the new file before its first page
};

// `n` rows of `table` from a recursive count: `values` sees the counter i.
std::string rows(const std::string& table, int n, const std::string& values) {
  return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
         std::to_string(n) + ") INSERT INTO " + table + " SELECT " + values + " FROM c;";
}

const char* kHeader = "PRAGMA user_version; PRAGMA application_id;";

std::vector<Shape> shapes() {
  return {
      {"rowid tables, indexes, view, trigger, overflow", 4096, "WAL",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB);"
       "CREATE INDEX t_a ON t(a);"
       "CREATE TABLE u(x, y UNIQUE, z TEXT PRIMARY KEY);"
       "CREATE TABLE log(n);"
       "CREATE VIEW odd AS SELECT id, a FROM t WHERE id % 2 = 1;"
       "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id); END;" +
           rows("t", 2000,
                "i, printf('row%05d', i), CASE WHEN i % 50 = 0 THEN zeroblob(9000 + i) "
                "ELSE randomblob(120) END") +
           rows("u", 800, "i, i * 3, 'k' || i") +
           "DELETE FROM t WHERE id % 3 <> 0; DELETE FROM u WHERE x % 4 = 0; DELETE FROM log;"
           "CREATE TABLE gone(x);" +
           rows("gone", 300, "zeroblob(1000)") +
           "DROP TABLE gone; PRAGMA user_version = 11; PRAGMA application_id = -5;",
       "SELECT id, a, hex(b) FROM t ORDER BY id; SELECT rowid, x, y, z FROM u ORDER BY rowid;"
       "SELECT count(*), sum(id) FROM odd; SELECT count(*) FROM log;"
       "SELECT id FROM t WHERE a = 'row01200';"},
      {"WITHOUT ROWID with a composite key, 1 KiB pages", 1024, "WAL",
       "CREATE TABLE w(k1 TEXT, k2 INTEGER, v TEXT, PRIMARY KEY (k1, k2)) WITHOUT ROWID;"
       "CREATE TABLE w2(k TEXT PRIMARY KEY, n) WITHOUT ROWID;" +
           rows("w2", 400, "printf('%0500d', i), i") +
           rows("w", 1500, "'key' || (i % 37), i, printf('%0200d', i)") +
           "DELETE FROM w WHERE k2 % 5 <> 1; PRAGMA user_version = 3;",
       "SELECT k1, k2, v FROM w ORDER BY k1, k2; SELECT n, length(k) FROM w2 ORDER BY k;"},
      {"WITHOUT ROWID with a composite key alone, 1 KiB pages", 1024, "WAL",
       "CREATE TABLE w(k1 TEXT, k2 INTEGER, v TEXT, PRIMARY KEY (k1, k2)) WITHOUT ROWID;" +
           rows("w", 1500, "'key' || (i % 37), i, printf('%0200d', i)") +
           "DELETE FROM w WHERE k2 % 5 <> 1;",
       "SELECT k1, k2, v FROM w ORDER BY k1, k2;"},
      {"WITHOUT ROWID with keys that overflow, 1 KiB pages", 1024, "WAL",
       "CREATE TABLE w2(k TEXT PRIMARY KEY, n) WITHOUT ROWID;" +
           rows("w2", 400, "printf('%0500d', i), i") + "DELETE FROM w2 WHERE n % 4 = 0;",
       "SELECT n, length(k) FROM w2 ORDER BY k;", 0},
      {"AUTOINCREMENT with its sequence, 64 KiB pages, rollback journal", 65536, "DELETE",
       "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);"
       "CREATE TABLE s2(id INTEGER PRIMARY KEY AUTOINCREMENT, n);" +
           rows("s", 400, "NULL, printf('%0*d', 300 + i * 40, i)") + rows("s2", 50, "NULL, i") +
           "DELETE FROM s WHERE id > 100; DELETE FROM s2; PRAGMA application_id = 1234;",
       "SELECT id, length(body) FROM s ORDER BY id; SELECT name, seq FROM sqlite_sequence "
       "ORDER BY name; SELECT count(*) FROM s2;"},
      {"pages with reserved bytes at their end", 4096, "WAL",
       "CREATE TABLE r(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX r_b ON r(b);" +
           rows("r", 1500, "i, printf('%0150d', i * 13)") + "DELETE FROM r WHERE a % 4 <> 0;",
       "SELECT a, b FROM r ORDER BY a; SELECT count(*) FROM r WHERE b > '00000000005';", 0, 16},
      {"tables in rollback-journal mode with small pages", 1024, "DELETE",
       "CREATE TABLE p(a INTEGER PRIMARY KEY, b TEXT);"
       "CREATE INDEX p_b ON p(b DESC);" +
           rows("p", 3000, "i, 'v' || (i * 7 % 1000)") +
           "DELETE FROM p WHERE a BETWEEN 200 AND 2700; PRAGMA user_version = 99;",
       "SELECT a, b FROM p ORDER BY a; SELECT count(*) FROM p WHERE b > 'v5';", 0},
  };
}

std::string shell_error(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string out = msg ? msg : "error";
  sqlite3_free(msg);
  return out;
}

// Runs `sql` through the stock library on `path`, a new file getting
// `reserved` bytes at the end of each page.
std::string stock_run(const std::string& path, const std::string& sql, int reserved = 0) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open failed";
  if (reserved > 0 &&
      sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) != SQLITE_OK) {
    sqlite3_close(db);
    return "reserve failed";
  }
  std::string err = shell_error(db, sql);
  sqlite3_close(db);
  return err;
}

int header_byte(const std::string& path, std::size_t at) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  const int c = in.get();
  return in ? c : -1;
}

std::int64_t pages_of(const std::string& path) {
  return std::stoll(stock_shell(path, "PRAGMA page_count;"));
}

void copy_db(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

constexpr const char* kFeatures = "vacuum,without_rowid,attach";

TEST(VacuumShapes, BothFormsMatchTheStockLibraryShapeByShape) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    const std::string dir = fresh_dir("vacuum_shapes");
    const std::string src = dir + "/src.db";
    ASSERT_EQ(stock_run(src,
                        "PRAGMA page_size = " + std::to_string(s.page_size) +
                            "; PRAGMA journal_mode = " + s.journal + ";" + s.setup,
                        s.reserved_bytes),
              "");
    ASSERT_EQ(header_byte(src, 20), s.reserved_bytes);
    ASSERT_GT(std::stoll(stock_shell(src, "PRAGMA freelist_count;")), 0) << "no free pages";
    const std::string ours = dir + "/ours.db", stock = dir + "/stock.db";
    copy_db(src, ours);
    copy_db(src, stock);
    ASSERT_EQ(stock_run(stock, "VACUUM INTO '" + dir + "/stock_into.db'; VACUUM;"), "");
    {
      auto e = make_our_engine(ours, std::string(kFeatures));
      ASSERT_EQ(first_error(*e, {"VACUUM INTO '" + dir + "/ours_into.db'"}), std::nullopt);
      // The source was only read.
      EXPECT_EQ(pages_of(src), std::stoll(rows_of(*e, "PRAGMA page_count").at(0)));
      ASSERT_EQ(first_error(*e, {"VACUUM"}), std::nullopt);
    }
    const std::string want = stock_shell(src, s.contents + kHeader);
    for (const auto& [mine, theirs] :
         {std::pair{dir + "/ours_into.db", dir + "/stock_into.db"}, std::pair{ours, stock}}) {
      SCOPED_TRACE(mine);
      EXPECT_EQ(stock_shell(mine, "PRAGMA integrity_check;"), "'ok'\n");
      EXPECT_EQ(stock_shell(mine, s.contents + kHeader), want);
      EXPECT_EQ(stock_shell(theirs, s.contents + kHeader), want);
      EXPECT_EQ(stock_shell(mine, "PRAGMA freelist_count; PRAGMA page_size; PRAGMA encoding;"),
                stock_shell(theirs, "PRAGMA freelist_count; PRAGMA page_size; PRAGMA encoding;"));
      // Ours runs every file it writes with a write-ahead log, a file the
      // stock library made with a rollback journal too.
      EXPECT_EQ(stock_shell(mine, "PRAGMA journal_mode;"), "'wal'\n");
      EXPECT_EQ(header_byte(mine, 20), s.reserved_bytes);
      EXPECT_LT(pages_of(mine), pages_of(src));
      EXPECT_LE(std::abs(pages_of(mine) - pages_of(theirs)), s.extra_pages)
          << "ours " << pages_of(mine) << ", stock " << pages_of(theirs);
      // The stock library reads the file alone: no log is left to replay.
      EXPECT_EQ(std::filesystem::file_size(mine),
                static_cast<std::uintmax_t>(pages_of(mine)) * s.page_size);
    }
  }
}

// Images whose page counts lie at the edges of the 64-page copy batches
// (and the smallest one, page 1 alone): one row per leaf page, so n rows
// make n + 2 pages with the root and the schema page.
TEST(VacuumShapes, ImagesAtTheEdgesOfTheCopyBatches) {
  struct Edge {
    int rows;
    std::int64_t pages;  // what the stock library's VACUUM leaves
  };
  for (const Edge& edge :
       {Edge{-1, 1}, Edge{62, 64}, Edge{63, 65}, Edge{126, 128}, Edge{127, 129}}) {
    SCOPED_TRACE(edge.rows);
    const std::string dir = fresh_dir("vacuum_shapes_edges");
    const std::string src = dir + "/src.db";
    const std::string setup = edge.rows < 0 ? "CREATE TABLE t(a); DROP TABLE t;"
                                            : "CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB);" +
                                                  rows("t", edge.rows + 40, "i, zeroblob(3000)") +
                                                  "DELETE FROM t WHERE a > " +
                                                  std::to_string(edge.rows) + ";";
    ASSERT_EQ(stock_run(src, "PRAGMA journal_mode = WAL;" + setup), "");
    const std::string ours = dir + "/ours.db", stock = dir + "/stock.db";
    copy_db(src, ours);
    copy_db(src, stock);
    ASSERT_EQ(stock_run(stock, "VACUUM"), "");
    ASSERT_EQ(pages_of(stock), edge.pages);
    {
      auto e = make_our_engine(ours, std::string(kFeatures));
      ASSERT_EQ(first_error(*e, {"VACUUM"}), std::nullopt);
      EXPECT_EQ(rows_of(*e, "PRAGMA page_count"),
                std::vector<std::string>{std::to_string(edge.pages)});
    }
    EXPECT_EQ(stock_shell(ours, "PRAGMA integrity_check;"), "'ok'\n");
    EXPECT_EQ(pages_of(ours), edge.pages);
    const char* q = "SELECT count(*), sum(a), sum(length(b)) FROM t;";
    if (edge.rows >= 0) EXPECT_EQ(stock_shell(ours, q), stock_shell(stock, q));
  }
}

// An attached database is copied by VACUUM name INTO; the main one is not
// touched.
TEST(VacuumShapes, IntoCopiesAnAttachedSchema) {
  const std::string dir = fresh_dir("vacuum_shapes_attached");
  const std::string aux = dir + "/aux.db";
  ASSERT_EQ(stock_run(aux, "PRAGMA journal_mode = WAL; CREATE TABLE a(x INTEGER PRIMARY KEY, y);" +
                               rows("a", 1200, "i, printf('%0100d', i)") +
                               "DELETE FROM a WHERE x > 300; PRAGMA user_version = 5;"),
            "");
  ASSERT_EQ(stock_run(aux, "VACUUM INTO '" + dir + "/stock_into.db'"), "");
  {
    auto e = make_our_engine(dir + "/main.db", std::string(kFeatures));
    ASSERT_EQ(first_error(*e, {"CREATE TABLE m(z)", "ATTACH '" + aux + "' AS side",
                               "VACUUM side INTO '" + dir + "/ours_into.db'"}),
              std::nullopt);
  }
  const std::string copy = dir + "/ours_into.db";
  EXPECT_EQ(stock_shell(copy, "PRAGMA integrity_check;"), "'ok'\n");
  const char* q =
      "SELECT count(*), sum(x), max(y) FROM a; PRAGMA user_version;"
      "SELECT name FROM sqlite_schema;";
  EXPECT_EQ(stock_shell(copy, q), stock_shell(aux, q));
  EXPECT_EQ(pages_of(copy), pages_of(dir + "/stock_into.db"));
}

// Files in an auto-vacuum mode: ours writes no pointer map, so both forms
// are refused and the file is left as the stock library made it.
TEST(VacuumShapes, AutoVacuumFilesAreRefusedUnchanged) {
  struct Mode {
    const char* pragma;
    const char* error;
  };
  for (const Mode& m : {Mode{"FULL", "Full auto-vacuum is not supported"},
                        Mode{"INCREMENTAL", "Incremental auto-vacuum is not supported"}}) {
    SCOPED_TRACE(m.pragma);
    const std::string dir = fresh_dir("vacuum_shapes_auto");
    const std::string path = dir + "/db.db";
    ASSERT_EQ(stock_run(path, std::string("PRAGMA auto_vacuum = ") + m.pragma +
                                  "; PRAGMA journal_mode = WAL; CREATE TABLE t(a);" +
                                  rows("t", 500, "zeroblob(200)") + "DELETE FROM t WHERE a > 0;"),
              "");
    const std::string before = stock_shell(path, "PRAGMA page_count; SELECT count(*) FROM t;");
    {
      auto e = make_our_engine(path, std::string(kFeatures) + ",autovacuum");
      for (const std::string& v : {std::string("VACUUM"), "VACUUM INTO '" + dir + "/c.db'"}) {
        const auto got = first_error(*e, {v});
        ASSERT_TRUE(got.has_value()) << v;
        EXPECT_NE(got->find(m.error), std::string::npos) << *got;
      }
    }
    EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check;"), "'ok'\n");
    EXPECT_EQ(stock_shell(path, "PRAGMA page_count; SELECT count(*) FROM t;"), before);
  }
}

}  // namespace
}  // namespace vacuum_shapes
}  // namespace qorda_sdk::testing
