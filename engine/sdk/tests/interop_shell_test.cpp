// Files cross between the stock sqlite3 shell (a black-box peer) and ours:
// a file written by our engine passes the shell's PRAGMA integrity_check
// and shows the same rows there; a file written by the shell opens in ours
// and answers the same queries.
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

// The shell's answer to `sql` on `path`, values as SQL literals joined
// by ",", one line per row.
std::string shell(const std::string& path, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch -cmd '.mode quote' '" + path + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string rows_text(const Outcome& o) {
  std::string s;
  for (const auto& r : o.rows) {
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? "," : "") + r[i];
    s += "\n";
  }
  return s;
}

const char* const kQueries[] = {
    "SELECT a, b, c FROM t ORDER BY a",
    "SELECT a FROM t WHERE b = 3 ORDER BY a",
    "SELECT count(*), min(b), max(b), sum(b) FROM t",
};

// Runs `setup` and then `queries` on a fresh file of ours; the shell must find
// the file intact and answer every query as ours did.
void expect_the_shell_reads_ours_alike(const std::string& dir,
                                       std::initializer_list<const char*> setup,
                                       std::span<const char* const> queries) {
  const std::string path = fresh_dir(dir) + "/t.db";
  std::vector<std::string> ours;
  {
    auto e = make_our_engine(path);
    for (const char* sql : setup) {
      Outcome o = e->run(sql, {});
      if (o.error && o.error->find("not supported yet") != std::string::npos)
        GTEST_SKIP() << *o.error;
      ASSERT_FALSE(o.error) << sql << ": " << *o.error;
    }
    for (const char* q : queries) {
      Outcome o = e->run(q, {});
      ASSERT_FALSE(o.error) << q << ": " << *o.error;
      ours.push_back(rows_text(o));
    }
  }
  EXPECT_EQ(shell(path, "PRAGMA integrity_check"), "'ok'\n");
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(shell(path, queries[i]), ours[i]) << queries[i];
}

TEST(InteropShell, OurFilePassesTheShellsIntegrityCheck) {
  expect_the_shell_reads_ours_alike(
      "interop_ours",
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER NOT NULL, c TEXT UNIQUE)",
       "CREATE INDEX t_b ON t(b)",
       "INSERT INTO t VALUES (1, 3, 'x'), (2, 4, 'y'), (5, 3, NULL), (9, 1, 'z')",
       "INSERT INTO t(b, c) SELECT b + 10, c || 'w' FROM t"},
      kQueries);
}

TEST(InteropShell, TheShellsFileAnswersTheSameInOurs) {
  const std::string path = fresh_dir("interop_shell") + "/t.db";
  ASSERT_EQ(shell(path,
                  "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER NOT NULL, c TEXT UNIQUE);"
                  "CREATE INDEX t_b ON t(b);"
                  "INSERT INTO t VALUES (1, 3, 'x'), (2, 4, 'y'), (5, 3, NULL), (9, 1, 'z');"
                  "INSERT INTO t(b, c) SELECT b + 10, c || 'w' FROM t;"),
            "");
  std::vector<std::string> ours;
  {
    // The shell reads the file after our engine has let it go.
    auto e = make_our_engine(path);
    for (const char* q : kQueries) {
      Outcome o = e->run(q, {});
      if (o.error && o.error->find("not supported yet") != std::string::npos)
        GTEST_SKIP() << *o.error;
      ASSERT_FALSE(o.error) << q << ": " << *o.error;
      ours.push_back(rows_text(o));
    }
  }
  for (std::size_t i = 0; i < std::size(kQueries); ++i)
    EXPECT_EQ(ours[i], shell(path, kQueries[i])) << kQueries[i];
}

// A WITHOUT ROWID table keeps its rows in its own B-tree keyed by the
// primary key, so the key has no automatic-index row of its own; the other
// UNIQUE constraints have theirs, numbered as if the key had one.
const char* const kWithoutRowidSchema =
    "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name";
const char* const kWithoutRowidTables[] = {
    "CREATE TABLE w(a PRIMARY KEY, b UNIQUE, c) WITHOUT ROWID",
    "CREATE TABLE v(x, y, z UNIQUE, PRIMARY KEY(y, x)) WITHOUT ROWID",
    "CREATE TABLE r(k INTEGER PRIMARY KEY, s TEXT UNIQUE)",
};

TEST(InteropShell, AShellFileWithAWithoutRowidUniqueTableOpensInOurs) {
  const std::string path = fresh_dir("interop_wr_shell") + "/t.db";
  std::string script;
  for (const char* sql : kWithoutRowidTables) script += std::string(sql) + ";";
  script += "INSERT INTO r VALUES (1, 'p'), (2, 'q');";
  script += "INSERT INTO w VALUES (2, 'b2', 'c2'), (1, 'b1', 'c1');";
  ASSERT_EQ(shell(path, script), "");
  // The shell's own copy, for the writes ours then makes.
  const std::string stock_copy = fresh_dir("interop_wr_shell_copy") + "/t.db";
  std::filesystem::copy_file(path, stock_copy);
  const std::string want_schema = shell(path, kWithoutRowidSchema);
  const std::string want_rows = shell(path, "SELECT k, s FROM r ORDER BY k");
  const std::string want_w = shell(path, "SELECT a, b, c FROM w ORDER BY a");
  auto e = make_our_engine(path);
  Outcome schema = e->run(kWithoutRowidSchema, {});
  ASSERT_FALSE(schema.error) << *schema.error;
  EXPECT_EQ(rows_text(schema), want_schema);
  Outcome rows = e->run("SELECT k, s FROM r ORDER BY k", {});
  ASSERT_FALSE(rows.error) << *rows.error;
  EXPECT_EQ(rows_text(rows), want_rows);
  // The WITHOUT ROWID table's own rows read as the shell reads them.
  Outcome w = e->run("SELECT a, b, c FROM w ORDER BY a", {});
  ASSERT_FALSE(w.error) << *w.error;
  EXPECT_EQ(rows_text(w), want_w);
  // Its secondary key's index is not kept by our engine: writes and a
  // rebuild of it are refused, and the rows stay as they were.
  const std::pair<const char*, const char*> refused[] = {
      {"INSERT INTO w VALUES (3, 'b3', 'c3')",
       "Parse error: secondary indexes on WITHOUT ROWID tables are not supported"},
      {"UPDATE w SET b = 'b9' WHERE a = 1",
       "Parse error: secondary indexes on WITHOUT ROWID tables are not supported"},
      {"REINDEX w", "Parse error: REINDEX on WITHOUT ROWID tables is not supported"},
  };
  for (const auto& [sql, error] : refused) {
    Outcome o = e->run(sql, {});
    ASSERT_TRUE(o.error) << sql;
    EXPECT_EQ(*o.error, error) << sql;
  }
  Outcome after = e->run("SELECT a, b, c FROM w ORDER BY a", {});
  ASSERT_FALSE(after.error) << *after.error;
  EXPECT_EQ(rows_text(after), want_w);
  // A DELETE takes each row's entry of the secondary key with it: the
  // shell finds the file sound, and the rows its own DELETE leaves.
  for (const char* sql : {"DELETE FROM w WHERE a = 2", "DELETE FROM w WHERE b = 'b9'"}) {
    Outcome o = e->run(sql, {});
    ASSERT_FALSE(o.error) << sql << ": " << *o.error;
    ASSERT_EQ(shell(stock_copy, sql), "");
  }
  e.reset();
  EXPECT_EQ(shell(path, "PRAGMA integrity_check"), "'ok'\n");
  for (const char* sql : {"SELECT a, b, c FROM w ORDER BY a", "SELECT a FROM w WHERE b = 'b1'",
                          "SELECT a FROM w WHERE b = 'b2'"}) {
    EXPECT_EQ(shell(path, sql), shell(stock_copy, sql)) << sql;
  }
}

// Our engine makes WITHOUT ROWID tables keyed by their primary key only: a
// second UNIQUE key would need an index it cannot keep.
const char* const kOurWithoutRowidTables[] = {
    "CREATE TABLE w(a PRIMARY KEY, b, c) WITHOUT ROWID",
    "CREATE TABLE v(x, y, z, PRIMARY KEY(y, x)) WITHOUT ROWID",
    "CREATE TABLE r(k INTEGER PRIMARY KEY, s TEXT UNIQUE)",
};

TEST(InteropShell, OurWithoutRowidTablesHaveTheShellsSchemaRows) {
  const std::string ours_path = fresh_dir("interop_wr_ours") + "/t.db";
  const std::string stock_path = fresh_dir("interop_wr_stock") + "/t.db";
  std::string script;
  for (const char* sql : kOurWithoutRowidTables) script += std::string(sql) + ";";
  ASSERT_EQ(shell(stock_path, script), "");
  {
    auto e = make_our_engine(ours_path);
    // The shell's forms with a secondary UNIQUE key are refused.
    for (const char* sql : {kWithoutRowidTables[0], kWithoutRowidTables[1]}) {
      Outcome o = e->run(sql, {});
      ASSERT_TRUE(o.error) << sql;
      EXPECT_EQ(*o.error,
                "Parse error: secondary UNIQUE constraints on WITHOUT ROWID tables are not "
                "supported");
    }
    for (const char* sql : kOurWithoutRowidTables) {
      Outcome o = e->run(sql, {});
      ASSERT_FALSE(o.error) << sql << ": " << *o.error;
    }
  }
  EXPECT_EQ(shell(ours_path, kWithoutRowidSchema), shell(stock_path, kWithoutRowidSchema));
  EXPECT_EQ(shell(ours_path, "PRAGMA integrity_check"), "'ok'\n");
}

// Generated columns: a STORED one has its slot in the record where it was
// declared, a VIRTUAL one has none and is computed when read.
const char* const kGeneratedTable =
    "CREATE TABLE g(a INTEGER, s AS (a * 10) STORED, v AS (s + a), b TEXT, "
    "w TEXT AS (b || '!'))";
const char* const kGeneratedQueries[] = {
    "SELECT a, s, v, b, w FROM g ORDER BY a",
    "SELECT a FROM g WHERE v = 22 ORDER BY a",
    "SELECT count(*), max(v), min(w) FROM g",
};

TEST(InteropShell, AShellFileWithGeneratedColumnsOpensInOurs) {
  const std::string path = fresh_dir("interop_gen_shell") + "/t.db";
  ASSERT_EQ(shell(path, std::string(kGeneratedTable) +
                            ";INSERT INTO g(a, b) VALUES (1, 'x'), (2, 'y'), (3, NULL);"),
            "");
  std::vector<std::string> want;
  for (const char* q : kGeneratedQueries) want.push_back(shell(path, q));
  std::vector<std::string> ours;
  {
    auto e = make_our_engine(path);
    for (const char* q : kGeneratedQueries) {
      Outcome o = e->run(q, {});
      ASSERT_FALSE(o.error) << q << ": " << *o.error;
      ours.push_back(rows_text(o));
    }
    // Rows written by ours into the shell's table.
    Outcome o = e->run("INSERT INTO g(b, a) VALUES ('z', 4)", {});
    ASSERT_FALSE(o.error) << *o.error;
    o = e->run("UPDATE g SET a = a + 100 WHERE a = 1", {});
    ASSERT_FALSE(o.error) << *o.error;
  }
  for (std::size_t i = 0; i < std::size(kGeneratedQueries); ++i)
    EXPECT_EQ(ours[i], want[i]) << kGeneratedQueries[i];
  EXPECT_EQ(shell(path, "PRAGMA integrity_check"), "'ok'\n");
  EXPECT_EQ(shell(path, "SELECT a, s, v, b, w FROM g ORDER BY a"),
            "2,20,22,'y','y!'\n3,30,33,NULL,NULL\n4,40,44,'z','z!'\n101,1010,1111,'x','x!'\n");
}

TEST(InteropShell, AShellFileWithAVirtualTableOpensInOursAndKeepsIt) {
  const std::string path = fresh_dir("interop_vtab_shell") + "/t.db";
  // A comment holding unbalanced parentheses inside the module arguments is
  // kept in the stored statement.
  ASSERT_EQ(shell(path,
                  "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);"
                  "CREATE VIRTUAL TABLE r USING rtree(id, x0 /* lo) (hi */, x1);"
                  "INSERT INTO r VALUES (1, 0.5, 2.5);"),
            "");
  auto e = make_our_engine(path);
  Outcome o = e->run("SELECT a FROM t ORDER BY a", {});
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(rows_text(o), "1\n2\n");
  o = e->run("SELECT count(*) FROM r_node", {});
  ASSERT_FALSE(o.error) << *o.error;
  // The table keeps its name but cannot be read, replaced or dropped here.
  o = e->run("SELECT * FROM r", {});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, "Parse error: no such module for virtual table r");
  o = e->run("CREATE TABLE r(x)", {});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, "Parse error: table r already exists");
  o = e->run("DROP TABLE r", {});
  ASSERT_TRUE(o.error);
  e.reset();
  EXPECT_EQ(shell(path, "SELECT id, x0, x1 FROM r"), "1,0.5,2.5\n");
  EXPECT_EQ(shell(path, "PRAGMA integrity_check"), "'ok'\n");
}

TEST(InteropShell, OurGeneratedColumnsReadTheSameInTheShell) {
  expect_the_shell_reads_ours_alike("interop_gen_ours",
                                    {kGeneratedTable, "CREATE INDEX g_s ON g(s)",
                                     "INSERT INTO g(a, b) VALUES (1, 'x'), (2, 'y'), (3, NULL)"},
                                    kGeneratedQueries);
}

// Rows our engine writes into a WITHOUT ROWID table: a key out of column
// order, descending and under NOCASE, enough rows to split pages. The shell
// finds the file sound and reads the rows ours reads, in key order.
TEST(InteropShell, OurWithoutRowidRowsPassTheShellsIntegrityCheck) {
  const std::string path = fresh_dir("interop_wr_rows") + "/t.db";
  const std::string stock_path = fresh_dir("interop_wr_rows_stock") + "/t.db";
  const char* const script[] = {
      "CREATE TABLE digits(x INTEGER)",
      "INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)",
      "CREATE TABLE w(b TEXT, a INT, c TEXT, d REAL, "
      "PRIMARY KEY (a DESC, b COLLATE NOCASE)) WITHOUT ROWID",
      "INSERT INTO w SELECT printf('k%04d', p.x * 100 + q.x * 10 + r.x), (p.x + q.x) % 7, "
      "printf('%0150d', r.x), p.x * 0.5 FROM digits AS p, digits AS q, digits AS r",
      "INSERT OR IGNORE INTO w VALUES ('K0042', 4, 'dup', 0), ('k0001', 0, 'dup', 0), "
      "('K0043', 6, 'new', 0)",
      "INSERT INTO w(a, b) VALUES (-1, 'last')",
  };
  const char* const queries[] = {
      "SELECT a, b, c, d FROM w ORDER BY a, b",
      "SELECT count(*), sum(a), min(b), max(b) FROM w",
      "SELECT a, b, c FROM w WHERE b IN ('K0042', 'k0042', 'K0043')",
  };
  std::string joined;
  for (const char* sql : script) joined += std::string(sql) + ";";
  ASSERT_EQ(shell(stock_path, joined), "");
  std::vector<std::string> ours;
  {
    auto e = make_our_engine(path);
    for (const char* sql : script) {
      Outcome o = e->run(sql, {});
      ASSERT_FALSE(o.error) << sql << ": " << *o.error;
    }
    for (const char* q : queries) {
      Outcome o = e->run(q, {});
      ASSERT_FALSE(o.error) << q << ": " << *o.error;
      ours.push_back(rows_text(o));
    }
  }
  EXPECT_EQ(shell(path, "PRAGMA integrity_check"), "'ok'\n");
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    // The stock library's own answer, and what the shell reads in our file.
    EXPECT_EQ(ours[i], shell(stock_path, queries[i])) << queries[i];
    EXPECT_EQ(ours[i], shell(path, queries[i])) << queries[i];
  }
}

// UPDATE, DELETE and ALTER TABLE on a WITHOUT ROWID table: each entry our
// engine leaves is where the shell looks for it and holds the fields the
// shell's own statements would have left, a STORED generated column among
// them.
TEST(InteropShell, OurWithoutRowidChangesPassTheShellsIntegrityCheck) {
  const std::string path = fresh_dir("interop_wr_changes") + "/t.db";
  const std::string stock_path = fresh_dir("interop_wr_changes_stock") + "/t.db";
  const char* const script[] = {
      "CREATE TABLE digits(x INTEGER)",
      "INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): long statements span two literals
      "CREATE TABLE w(note TEXT, b TEXT, a INT, c TEXT, s AS (b || '/' || a) STORED, "
      "g AS (a * 2), PRIMARY KEY (a DESC, b COLLATE NOCASE)) WITHOUT ROWID",
      "INSERT INTO w(note, b, a, c) SELECT 'n' || p.x, printf('k%03d', p.x * 10 + q.x), "
      "(p.x + q.x) % 5, printf('%0120d', q.x) FROM digits AS p, digits AS q",
      "UPDATE w SET c = 'short' WHERE a = 2",
      "UPDATE w SET a = a + 10 WHERE b < 'k030'",
      "UPDATE w SET b = upper(b) WHERE a = 3",
      "DELETE FROM w WHERE a = 4 OR b LIKE 'k09%'",
      "ALTER TABLE w DROP COLUMN note",
      "ALTER TABLE w RENAME COLUMN a TO aa",
      "UPDATE w SET c = NULL WHERE aa > 10",
  };
  const char* const queries[] = {
      "SELECT aa, b, c, s, g FROM w ORDER BY aa, b",
      "SELECT count(*), sum(aa), min(b), max(s) FROM w",
      "SELECT b, s FROM w WHERE aa = 13 AND b = 'k012'",
  };
  std::string joined;
  for (const char* sql : script) joined += std::string(sql) + ";";
  ASSERT_EQ(shell(stock_path, joined), "");
  std::vector<std::string> ours;
  {
    auto e = make_our_engine(path);
    for (const char* sql : script) {
      Outcome o = e->run(sql, {});
      ASSERT_FALSE(o.error) << sql << ": " << *o.error;
    }
    for (const char* q : queries) {
      Outcome o = e->run(q, {});
      ASSERT_FALSE(o.error) << q << ": " << *o.error;
      ours.push_back(rows_text(o));
    }
  }
  EXPECT_EQ(shell(path, "PRAGMA integrity_check"), "'ok'\n");
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    EXPECT_EQ(ours[i], shell(stock_path, queries[i])) << queries[i];
    EXPECT_EQ(ours[i], shell(path, queries[i])) << queries[i];
  }
}

// Rows our engine adds to a WITHOUT ROWID table the shell made and filled
// land where the shell looks for them.
TEST(InteropShell, TheShellsWithoutRowidTableTakesOurRows) {
  const std::string path = fresh_dir("interop_wr_mixed") + "/t.db";
  const std::string stock_path = fresh_dir("interop_wr_mixed_stock") + "/t.db";
  const std::string made =
      "CREATE TABLE v(x INT, y TEXT, z, PRIMARY KEY (y, x)) WITHOUT ROWID;"
      "INSERT INTO v VALUES (1, 'b', 'shell'), (2, 'a', 'shell'), (1, 'a', 'shell');";
  ASSERT_EQ(shell(path, made), "");
  ASSERT_EQ(shell(stock_path, made), "");
  const char* const inserts[] = {
      "INSERT INTO v VALUES (0, 'a', 'ours'), (3, 'b', 'ours')",
      "INSERT OR IGNORE INTO v VALUES (1, 'a', 'dup'), (5, 'c', 'ours')",
  };
  const char* const query = "SELECT y, x, z FROM v ORDER BY y, x";
  std::string ours;
  {
    auto e = make_our_engine(path);
    for (const char* sql : inserts) {
      Outcome o = e->run(sql, {});
      ASSERT_FALSE(o.error) << sql << ": " << *o.error;
    }
    Outcome o = e->run(query, {});
    ASSERT_FALSE(o.error) << *o.error;
    ours = rows_text(o);
  }
  for (const char* sql : inserts) ASSERT_EQ(shell(stock_path, sql), "");
  EXPECT_EQ(shell(path, "PRAGMA integrity_check"), "'ok'\n");
  EXPECT_EQ(ours, shell(stock_path, query));
  EXPECT_EQ(shell(path, query), ours);
}

}  // namespace
}  // namespace qorda_sdk::testing
