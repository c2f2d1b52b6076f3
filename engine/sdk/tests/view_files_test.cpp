// Views cross between the stock sqlite3 shell (a black-box peer) and ours:
// views the shell stored open and answer in ours, including one whose SQL
// no longer parses and one over a dropped table; views ours stored keep
// the shell's schema rows and answer alike there.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

// The queries both sides answer, and the rows of each as the shell's
// quote mode prints them.
const char* const kViewFileQueries[] = {
    "SELECT * FROM v ORDER BY a",
    "SELECT * FROM vv ORDER BY 1",
    "SELECT n, total FROM g ORDER BY n",
    "SELECT t.c, g.total FROM t JOIN g ON g.n = t.b ORDER BY t.c",
    "SELECT name, tbl_name, rootpage, sql FROM sqlite_schema WHERE type = 'view' ORDER BY name",
};

const char* const kViewFileSchema =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER NOT NULL, c TEXT);"
    "INSERT INTO t VALUES (1, 3, 'x'), (2, 4, 'y'), (5, 3, NULL), (9, 1, 'z');"
    "CREATE VIEW v AS SELECT a, b * 2 AS b2, c FROM t WHERE b > 1;"
    "CREATE VIEW vv(p, q) AS SELECT a, c FROM v;"
    "CREATE VIEW g AS SELECT b AS n, count(*) AS total FROM t GROUP BY b;";

std::string view_file_rows(const Outcome& o) {
  if (o.error) return "error " + *o.error + "\n";
  std::string s;
  for (const auto& r : o.rows) {
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? "," : "") + r[i];
    s += "\n";
  }
  return s;
}

std::vector<std::string> view_file_script(const char* joined) {
  std::vector<std::string> out;
  std::string text = joined;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t semi = text.find(';', start);
    out.push_back(text.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

TEST(ViewFiles, TheShellsViewsAnswerTheSameInOurs) {
  const std::string path = fresh_dir("view_files_shell") + "/t.db";
  ASSERT_EQ(stock_shell(path, kViewFileSchema), "");
  std::vector<std::string> ours;
  {
    auto e = make_our_engine(path);
    for (const char* q : kViewFileQueries) ours.push_back(view_file_rows(e->run(q, {})));
  }
  for (std::size_t i = 0; i < std::size(kViewFileQueries); ++i) {
    EXPECT_EQ(ours[i], stock_shell(path, kViewFileQueries[i])) << kViewFileQueries[i];
  }
}

TEST(ViewFiles, OurViewsAnswerTheSameInTheShell) {
  const std::string path = fresh_dir("view_files_ours") + "/t.db";
  std::vector<std::string> ours;
  {
    auto e = make_our_engine(path);
    ASSERT_EQ(first_error(*e, view_file_script(kViewFileSchema)), std::nullopt);
    for (const char* q : kViewFileQueries) ours.push_back(view_file_rows(e->run(q, {})));
  }
  EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check"), "'ok'\n");
  for (std::size_t i = 0; i < std::size(kViewFileQueries); ++i) {
    EXPECT_EQ(stock_shell(path, kViewFileQueries[i]), ours[i]) << kViewFileQueries[i];
  }
}

// A file may hold a view whose SQL does not parse here (written by another
// tool through writable_schema) and one over a table dropped since: both
// load, each fails with its own text when read, and both can be dropped.
TEST(ViewFiles, BrokenViewsLoadAndCanBeDropped) {
  const std::string path = fresh_dir("view_files_broken") + "/t.db";
  ASSERT_EQ(stock_shell(path,
                        "CREATE TABLE t(a);CREATE TABLE gone(x);"
                        "CREATE VIEW ok AS SELECT a FROM t;"
                        "CREATE VIEW dangling AS SELECT x FROM gone;DROP TABLE gone;"
                        "PRAGMA writable_schema = ON;"
                        "INSERT INTO sqlite_schema VALUES "
                        "('view', 'garbled', 'garbled', 0, 'CREATE VIEW garbled AS SELEC 1');"),
            "");
  auto e = make_our_engine(path);
  EXPECT_EQ(rows_of(*e, "SELECT count(*) FROM ok"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows_of(*e, "SELECT * FROM dangling"),
            std::vector<std::string>{"error Parse error: no such table: gone"});
  EXPECT_EQ(rows_of(*e, "SELECT * FROM garbled"),
            std::vector<std::string>{
                "error Parse error: view 'garbled' could not be loaded: its SQL in sqlite_schema "
                "does not parse. \nUse DROP VIEW to remove it, then recreate it."});
  EXPECT_EQ(first_error(*e, {"DROP VIEW garbled", "DROP VIEW dangling"}), std::nullopt);
  EXPECT_EQ(rows_of(*e, "SELECT name FROM sqlite_schema WHERE type = 'view'"),
            std::vector<std::string>{"'ok'"});
  EXPECT_EQ(rows_of(*e, "SELECT * FROM garbled"),
            std::vector<std::string>{"error Parse error: no such table: garbled"});
}

// A STRICT table's custom-type column stores the encoded form; read
// through a view it shows the decoded form, as read from the table.
TEST(ViewFiles, CustomTypeColumnsReadDecodedThroughAView) {
  auto e = make_our_engine(fresh_dir("view_files_types") + "/t.db", "custom_types");
  ASSERT_EQ(first_error(*e, {"CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100",
                             "CREATE TABLE s(id INTEGER PRIMARY KEY, m money) STRICT",
                             "INSERT INTO s VALUES (1, 5), (2, 7)",
                             "CREATE VIEW sv AS SELECT id, m, m + 1 AS m1 FROM s",
                             "CREATE VIEW st AS SELECT * FROM s"}),
            std::nullopt);
  EXPECT_EQ(rows_of(*e, "SELECT id, m FROM s ORDER BY id"),
            (std::vector<std::string>{"1 | 5", "2 | 7"}));
  EXPECT_EQ(rows_of(*e, "SELECT id, m, m1 FROM sv ORDER BY id"),
            (std::vector<std::string>{"1 | 5 | 6", "2 | 7 | 8"}));
  EXPECT_EQ(rows_of(*e, "SELECT m FROM st WHERE m = 7"), std::vector<std::string>{"7"});
}

// Where a view's unqualified names live: a stored view reads its own
// database (an attached one's view never main's tables, a main view not a
// temporary table that shadows one), a temporary view reads as a query
// does. Both engines answer alike; a refusal is compared as a refusal.
TEST(ViewFiles, ViewsReadTheirOwnDatabase) {
  const std::vector<std::string> script = {
      "CREATE TABLE t(a)",
      "INSERT INTO t VALUES ('main-t')",
      "CREATE TABLE m(x)",
      "INSERT INTO m VALUES (1)",
      "ATTACH '@DIR@/aux.db' AS aux",
      "CREATE TABLE aux.t(a)",
      "INSERT INTO aux.t VALUES ('aux-t')",
      "CREATE TABLE aux.only_aux(y)",
      "INSERT INTO aux.only_aux VALUES (5)",
      "CREATE VIEW aux.v AS SELECT a FROM t",
      "CREATE VIEW aux.vm AS SELECT x FROM m",
      "CREATE VIEW mv AS SELECT a FROM t",
      "CREATE VIEW mo AS SELECT y FROM only_aux",
      "CREATE TEMP VIEW tv AS SELECT x FROM m",
      "CREATE TEMP VIEW tv2(z) AS SELECT x FROM m",
      "CREATE TEMP TABLE t(a)",
      "INSERT INTO temp.t VALUES ('temp-t')",
  };
  const std::vector<std::string> queries = {
      "SELECT * FROM aux.v", "SELECT * FROM aux.vm", "SELECT * FROM mv", "SELECT * FROM mo",
      "SELECT * FROM tv",    "SELECT z FROM tv2",    "SELECT * FROM t",
  };
  auto answers = [&](SqlEngine& e, const std::string& dir) {
    std::vector<std::string> out;
    for (std::string sql : script) {
      if (auto at = sql.find("@DIR@"); at != std::string::npos) sql.replace(at, 5, dir);
      Outcome o = e.run(sql, {});
      if (o.error) out.push_back(sql + ": error " + *o.error);
    }
    for (const auto& q : queries) {
      Outcome o = e.run(q, {});
      std::string line = q + ":";
      if (o.error) line += " error";
      for (const auto& r : o.rows) line += " " + (r.empty() ? std::string() : r[0]);
      out.push_back(line);
    }
    return out;
  };
  const std::string stock_dir = fresh_dir("view_db_stock");
  const std::string our_dir = fresh_dir("view_db_ours");
  auto stock = make_sqlite_engine(stock_dir + "/main.db");
  auto ours = make_our_engine(our_dir + "/main.db", std::string("attach"));
  const auto expected = answers(*stock, stock_dir);
  EXPECT_EQ(answers(*ours, our_dir), expected);
  EXPECT_EQ(expected, (std::vector<std::string>{
                          "SELECT * FROM aux.v: 'aux-t'",
                          "SELECT * FROM aux.vm: error",
                          "SELECT * FROM mv: 'main-t'",
                          "SELECT * FROM mo: error",
                          "SELECT * FROM tv: 1",
                          "SELECT z FROM tv2: 1",
                          "SELECT * FROM t: 'temp-t'",
                      }));
  // The engine's own table-valued functions are no database's objects: an
  // attached database's view calls them too.
  ASSERT_EQ(first_error(*ours, {"CREATE VIEW aux.vg AS SELECT value FROM generate_series(1, 3)"}),
            std::nullopt);
  EXPECT_EQ(rows_of(*ours, "SELECT sum(value) FROM aux.vg"), std::vector<std::string>{"6"});
}

}  // namespace
}  // namespace qorda_sdk::testing
