// Schema changes in journal mode mvcc: CREATE and DROP of tables and
// indexes go through the store and the logical log, other connections take
// the new schema at their next statement, a reopen replays the schema rows,
// and a checkpoint makes (and frees) the B-trees in a file the stock
// library reads and checks.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core::lib_test {
namespace {

namespace fs = std::filesystem;

// The same statements on a stock database in WAL mode: what our file must
// read as once it is checkpointed.
std::string stock_script_rows(const std::string& path, const std::string& script,
                              const std::string& query) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  char* msg = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string out = msg ? msg : "error";
    sqlite3_free(msg);
    sqlite3_close(db);
    return out;
  }
  std::string out = rows_of_stock(db, query);
  sqlite3_close(db);
  return out;
}

constexpr const char* kSchemaConflict = "Database schema conflict";

TEST(MvccSchema, CreateRecoverCheckpointAndStockChecks) {
  ScratchDir dir("ombry_mvcc_schema");
  const std::string path = dir.file("m.db");
  const std::string ddl =
      "CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT, w INTEGER);"
      "CREATE INDEX u_v ON u(v);"
      "CREATE UNIQUE INDEX u_w ON u(w)";
  const std::string rows1 = "INSERT INTO u VALUES (1, 'b', 10), (2, 'a', 20), (3, 'c', 30)";
  const std::string rows2 = "INSERT INTO u(v, w) VALUES ('aa', 40); DELETE FROM u WHERE id = 3";
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE TABLE t(x)"), "");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    // The other connection has compiled against the schema before.
    EXPECT_EQ(rows_of(*c2, "SELECT count(*) FROM t"), "0");
    ASSERT_EQ(s.run(ddl), "");
    ASSERT_EQ(s.run(rows1), "");
    // Objects made in the mode name their table id until a checkpoint.
    EXPECT_EQ(s.rows("SELECT name, rootpage < 0 FROM sqlite_schema WHERE name LIKE 'u%' "
                     "ORDER BY name"),
              "u|1;u_v|1;u_w|1");
    EXPECT_EQ(rows_of(*c2, "SELECT id FROM u ORDER BY v"), "2;1;3");
    EXPECT_EQ(rows_of(*c2, "SELECT id FROM u INDEXED BY u_w WHERE w >= 20"), "2;3");
    // The unique index holds from the first row on.
    EXPECT_NE(run_on(*c2, "INSERT INTO u VALUES (9, 'z', 10)"), "");
    (void)c2->close();
    s.close();
  }
  // Nothing was checkpointed: the reopen replays the schema rows too.
  ASSERT_GT(fs::file_size(dir.file("m.db-log")), 0u);
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows("PRAGMA journal_mode"), "mvcc");
    EXPECT_EQ(s.rows("SELECT id, v, w FROM u ORDER BY id"), "1|b|10;2|a|20;3|c|30");
    EXPECT_EQ(s.rows("SELECT id FROM u ORDER BY v"), "2;1;3");
    ASSERT_EQ(s.run(rows2), "");
    EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(fs::file_size(dir.file("m.db-log")), 0u);
    EXPECT_EQ(s.rows("SELECT name, rootpage > 1 FROM sqlite_schema WHERE name LIKE 'u%' "
                     "ORDER BY name"),
              "u|1;u_v|1;u_w|1");
    // The same connection and a new one go on over the new B-trees.
    EXPECT_EQ(s.rows("SELECT id FROM u ORDER BY v"), "2;4;1");
    ASSERT_EQ(s.run("INSERT INTO u VALUES (5, 'd', 50)"), "");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    EXPECT_EQ(rows_of(*c2, "SELECT id FROM u WHERE v > 'b' ORDER BY v"), "5");
    (void)c2->close();
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    s.close();
  }
  const std::string stock_path = dir.file("stock.db");
  const std::string want =
      stock_script_rows(stock_path,
                        "PRAGMA journal_mode = wal; CREATE TABLE t(x);" + ddl + ";" + rows1 + ";" +
                            rows2 + "; INSERT INTO u VALUES (5, 'd', 50)",
                        "SELECT id, v, w FROM u ORDER BY id");
  EXPECT_EQ(want, "1|b|10;2|a|20;4|aa|40;5|d|50");
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stock_rows(path, "SELECT id, v, w FROM u ORDER BY id"), want);
  EXPECT_EQ(stock_rows(path, "SELECT id FROM u INDEXED BY u_v ORDER BY v"), "2;4;1;5");
  EXPECT_EQ(stock_rows(path, "SELECT id FROM u INDEXED BY u_w WHERE w > 10 ORDER BY w"), "2;4;5");
  EXPECT_EQ(stock_rows(path,
                       "SELECT type, name, tbl_name FROM sqlite_schema "
                       "WHERE name LIKE 'u%' ORDER BY name"),
            stock_rows(stock_path,
                       "SELECT type, name, tbl_name FROM sqlite_schema "
                       "WHERE name LIKE 'u%' ORDER BY name"));
}

TEST(MvccSchema, RollbackDropAndConflicts) {
  ScratchDir dir("ombry_mvcc_schema_drop");
  const std::string path = dir.file("m.db");
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    // `old` has B-trees of several pages in the file before the mode.
    ASSERT_EQ(s.run("CREATE TABLE old(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX old_v ON "
                    "old(v); BEGIN"),
              "");
    for (int i = 1; i <= 400; ++i) {
      ASSERT_EQ(s.run("INSERT INTO old VALUES (" + std::to_string(i) + ", printf('%0200d', " +
                      std::to_string(i) + "))"),
                "");
    }
    ASSERT_EQ(s.run("COMMIT"), "");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    Connection& a = *s.conn;
    Connection& b = *c2;

    // A rolled-back CREATE leaves nothing, for it and for others.
    ASSERT_EQ(run_on(a, "BEGIN; CREATE TABLE gone(x); INSERT INTO gone VALUES (1)"), "");
    EXPECT_EQ(rows_of(a, "SELECT x FROM gone"), "1");
    ASSERT_EQ(run_on(a, "ROLLBACK"), "");
    EXPECT_NE(run_on(a, "SELECT x FROM gone"), "");
    EXPECT_NE(run_on(b, "SELECT x FROM gone"), "");
    EXPECT_EQ(rows_of(b, "SELECT count(*) FROM sqlite_schema WHERE name = 'gone'"), "0");

    // Schema changes are made by the exclusive writer only.
    ASSERT_EQ(run_on(b, "BEGIN CONCURRENT"), "");
    EXPECT_EQ(run_on(b, "CREATE TABLE c(x)"),
              "Transaction error: DDL statements require an exclusive transaction (use BEGIN "
              "instead of BEGIN "
              "CONCURRENT)");
    ASSERT_EQ(run_on(b, "ROLLBACK"), "");

    // A writer that began before a committed schema change cannot commit;
    // a reader still can.
    ASSERT_EQ(run_on(b, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(b, "UPDATE old SET v = 'x' WHERE id = 1"), "");
    ASSERT_EQ(run_on(a, "CREATE TABLE fresh(x)"), "");
    EXPECT_EQ(run_on(b, "COMMIT"), kSchemaConflict);
    EXPECT_EQ(rows_of(a, "SELECT v = 'x' FROM old WHERE id = 1"), "0");
    ASSERT_EQ(run_on(b, "BEGIN"), "");
    EXPECT_EQ(rows_of(b, "SELECT count(*) FROM old"), "400");
    ASSERT_EQ(run_on(a, "CREATE INDEX fresh_x ON fresh(x)"), "");
    ASSERT_EQ(run_on(b, "COMMIT"), "");

    // Drops: a table the file holds, and one made in the mode.
    ASSERT_EQ(run_on(a, "INSERT INTO fresh VALUES (1), (2)"), "");
    ASSERT_EQ(run_on(a, "DROP TABLE old"), "");
    ASSERT_EQ(run_on(a, "DROP TABLE fresh"), "");
    EXPECT_NE(run_on(b, "SELECT count(*) FROM old"), "");
    EXPECT_EQ(rows_of(b, "SELECT name FROM sqlite_schema ORDER BY name"),
              "__qorda_internal_mvcc_meta");
    ASSERT_EQ(run_on(a, "CREATE TABLE later(id INTEGER PRIMARY KEY, v TEXT)"), "");
    ASSERT_EQ(run_on(a, "INSERT INTO later VALUES (1, 'one')"), "");
    (void)b.close();
    s.close();
  }
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows("SELECT name FROM sqlite_schema ORDER BY name"),
              "__qorda_internal_mvcc_meta;later");
    EXPECT_EQ(s.rows("SELECT id, v FROM later"), "1|one");
    EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(s.rows("SELECT id, v FROM later"), "1|one");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    s.close();
  }
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stock_rows(path, "SELECT name FROM sqlite_schema ORDER BY name"),
            "__qorda_internal_mvcc_meta;later");
  EXPECT_EQ(stock_rows(path, "SELECT id, v FROM later"), "1|one");
  // The dropped B-trees' pages are free: more than the 400 rows' leaves.
  const std::string free_pages = stock_rows(path, "PRAGMA freelist_count");
  EXPECT_GT(std::stoi(free_pages), 20) << free_pages;
}

// An index made over rows already there (in one frame with rows of the
// same transaction) and ALTER TABLE's forms replay at the reopen and land
// in the file as the stock library's own statements leave it.
TEST(MvccSchema, IndexOverRowsAndAlterMatchStock) {
  ScratchDir dir("ombry_mvcc_alter");
  const std::string path = dir.file("m.db");
  const std::string before =
      "CREATE TABLE p(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO p VALUES (1, 'a'), (2, 'b')";
  const std::vector<std::string> in_mode = {
      "CREATE TABLE q(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO q VALUES (1, 'x'), (2, 'y')",
      "BEGIN; CREATE INDEX q_v ON q(v); INSERT INTO q VALUES (3, 'w'); COMMIT",
      "CREATE INDEX p_v ON p(v)",
      "ALTER TABLE p ADD COLUMN w INTEGER DEFAULT 7",
      "ALTER TABLE q RENAME TO r",
      "ALTER TABLE r RENAME COLUMN v TO vv",
      "INSERT INTO p(id, v) VALUES (3, 'c')",
  };
  const std::vector<std::string> queries = {
      "SELECT * FROM p ORDER BY id",
      "SELECT id FROM r WHERE vv >= 'x' ORDER BY vv",
      "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE '__qorda%' "
      "ORDER BY name",
  };
  std::string script = before + ";";
  for (const auto& sql : in_mode) script += sql + ";";
  const std::string stock_path = dir.file("stock.db");
  std::vector<std::string> want;
  for (const auto& q : queries) {
    want.push_back(stock_script_rows(stock_path, want.empty() ? script : "", q));
  }
  EXPECT_EQ(want[0], "1|a|7;2|b|7;3|c|7");
  EXPECT_EQ(want[1], "1;2");
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run(before), "");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    for (const auto& sql : in_mode) ASSERT_EQ(s.run(sql), "") << sql;
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(s.rows(queries[i]), want[i]);
    s.close();
  }
  Session s = Session::open(path);
  ASSERT_TRUE(s.conn);
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(s.rows(queries[i]), want[i]);
  EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(s.rows(queries[i]), want[i]);
  EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
  s.close();
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(stock_rows(path, queries[i]), want[i]);
  EXPECT_EQ(stock_rows(path, "SELECT id FROM r INDEXED BY q_v ORDER BY vv"), "3;1;2");
  EXPECT_EQ(stock_rows(path, "SELECT id FROM p INDEXED BY p_v ORDER BY v"), "1;2;3");
}

// A connection that compiled against the schema naming a new table by its
// table id, and changes that table after a checkpoint gave it a B-tree,
// writes the B-tree's page: the reopen finds the table's rows.
TEST(MvccSchema, SchemaChangeAfterCheckpointByAnotherConnection) {
  ScratchDir dir("ombry_mvcc_stale");
  const std::string path = dir.file("m.db");
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    ASSERT_EQ(s.run("CREATE TABLE k(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO k VALUES (1, "
                    "'one')"),
              "");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    EXPECT_EQ(rows_of(*c2, "SELECT v FROM k"), "one");
    EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    ASSERT_EQ(run_on(*c2, "ALTER TABLE k ADD COLUMN w INTEGER DEFAULT 5"), "");
    ASSERT_EQ(run_on(*c2, "INSERT INTO k VALUES (2, 'two', 6)"), "");
    EXPECT_EQ(rows_of(*c2, "SELECT rootpage > 1 FROM sqlite_schema WHERE name = 'k'"), "1");
    (void)c2->close();
    s.close();
  }
  Session s = Session::open(path);
  ASSERT_TRUE(s.conn);
  EXPECT_EQ(s.rows("SELECT * FROM k ORDER BY id"), "1|one|5;2|two|6");
  EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
  s.close();
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stock_rows(path, "SELECT * FROM k ORDER BY id"), "1|one|5;2|two|6");
}

// AUTOINCREMENT in the mode: rowids never go back, through a reopen that
// replays the log and through checkpoints, and sqlite_sequence ends as the
// stock library leaves it after the same statements. The tables (and so
// sqlite_sequence) are made before the mode, or in it.
TEST(MvccSchema, AutoincrementAcrossReopenAndCheckpoint) {
  const std::string make =
      "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
      "INSERT INTO a(v) VALUES ('x'), ('y'), ('z')";
  // Statements in sessions: each session is one open of the file.
  const std::vector<std::vector<std::string>> sessions = {
      {"INSERT INTO a(v) VALUES ('w')", "DELETE FROM a WHERE id = 4",
       "INSERT INTO a(v) VALUES ('q')",
       "CREATE TABLE b(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
       "INSERT INTO b VALUES (100, 'p')", "INSERT INTO b(v) VALUES ('r')",
       "DELETE FROM b WHERE id = 101"},
      {"INSERT INTO a(v) VALUES ('s')", "INSERT INTO b(v) VALUES ('t')",
       "PRAGMA wal_checkpoint(TRUNCATE)", "INSERT INTO a(v) VALUES ('u')",
       "DELETE FROM a WHERE id = 7"},
      {"INSERT INTO b(v) VALUES ('v')", "PRAGMA wal_checkpoint(TRUNCATE)",
       "INSERT INTO a(v) VALUES ('o')", "DELETE FROM a WHERE id = 8"},
  };
  const char* seq_query = "SELECT name, seq FROM sqlite_sequence ORDER BY name";
  const char* rows_query = "SELECT 'a', id, v FROM a UNION ALL SELECT 'b', id, v FROM b";
  for (const bool before_mode : {true, false}) {
    SCOPED_TRACE(before_mode ? "tables made before the mode" : "tables made in the mode");
    ScratchDir dir("ombry_mvcc_autoinc");
    const std::string path = dir.file("m.db");
    std::string script = make + ";";
    for (const auto& session : sessions) {
      for (const auto& sql : session) {
        if (sql.starts_with("PRAGMA")) continue;
        script += sql + ";";
      }
    }
    const std::string stock_path = dir.file("stock.db");
    const std::string want_seq = stock_script_rows(stock_path, script, seq_query);
    EXPECT_EQ(want_seq, "a|8;b|103");
    const std::string want_rows = stock_rows(stock_path, rows_query);
    {
      Session s = Session::open(path);
      ASSERT_TRUE(s.conn);
      if (before_mode) ASSERT_EQ(s.run(make), "");
      EXPECT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
      if (!before_mode) ASSERT_EQ(s.run(make), "");
      s.close();
    }
    for (const auto& session : sessions) {
      Session s = Session::open(path);
      ASSERT_TRUE(s.conn);
      for (const auto& sql : session) {
        if (sql.starts_with("PRAGMA")) {
          EXPECT_EQ(s.rows(sql), "0|0|0");
        } else {
          ASSERT_EQ(s.run(sql), "") << sql;
        }
      }
      s.close();
    }
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows(seq_query), want_seq);
    EXPECT_EQ(s.rows(rows_query), want_rows);
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    s.close();
    EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(stock_rows(path, seq_query), want_seq);
    EXPECT_EQ(stock_rows(path, rows_query), want_rows);
  }
}

// Named sequences made before the mode and in it count on through a reopen
// that replays the log (the second one's backing table is then only in
// the store) and through a checkpoint.
TEST(MvccSchema, SequencesAcrossReopenAndCheckpoint) {
  ScratchDir dir("ombry_mvcc_seq");
  const std::string path = dir.file("m.db");
  const char* next = "SELECT nextval('s'), nextval('t')";
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE SEQUENCE s"), "");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    EXPECT_EQ(s.rows("SELECT nextval('s')"), "1");
    ASSERT_EQ(s.run("CREATE SEQUENCE t START WITH 10 INCREMENT BY 5"), "");
    EXPECT_EQ(s.rows(next), "2|10");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    EXPECT_EQ(rows_of(*c2, next), "3|15");
    (void)c2->close();
    s.close();
  }
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows(next), "4|20");
    EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(s.rows(next), "5|25");
    s.close();
  }
  Session s = Session::open(path);
  ASSERT_TRUE(s.conn);
  EXPECT_EQ(s.rows(next), "6|30");
  ASSERT_EQ(s.run("DROP SEQUENCE t"), "");
  EXPECT_NE(s.run("SELECT nextval('t')"), "");
  EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
  EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
  s.close();
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qorda_core::lib_test
