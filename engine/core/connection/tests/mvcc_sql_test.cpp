// The multi-version mode through SQL: several connections on one file in
// journal mode mvcc see their own snapshots, meet write-write conflicts,
// undo with savepoints and rollbacks, commit to the logical log, recover it
// at the next open, and fold it into a file the stock library checks.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core::lib_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSqlConflict = "Write-write conflict";

// The first column of `st`'s next row as an integer's text, "done" at the
// end, or the error's text.
std::string next_id(Statement& st) {
  for (;;) {
    auto r = st.step();
    if (!r.ok()) return "error: " + r.error().to_string();
    if (r.value() == StepResult::IO) {
      if (auto run = st.run_once(); !run.ok()) return "error: " + run.error().to_string();
      continue;
    }
    if (r.value() == StepResult::Done) return "done";
    return std::to_string(st.column_value(0).as_integer().value_or(-1));
  }
}

TEST(MvccSql, SnapshotsConflictsSavepointsRecoveryAndCheckpoint) {
  ScratchDir dir("ombry_mvcc_sql");
  const std::string path = dir.file("m.db");
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
                    "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (6, 'f')"),
              "");
    EXPECT_EQ(s.rows("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    EXPECT_EQ(s.rows("PRAGMA journal_mode"), "mvcc");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    Connection& a = *s.conn;
    Connection& b = *c2;

    // A reader keeps its snapshot while another connection commits.
    ASSERT_EQ(run_on(a, "BEGIN"), "");
    EXPECT_EQ(rows_of(a, "SELECT id, v FROM t ORDER BY id"), "1|a;2|b;3|c;6|f");
    ASSERT_EQ(run_on(b, "INSERT INTO t VALUES (4, 'd'); UPDATE t SET v = 'B' WHERE id = 2"), "");
    EXPECT_EQ(rows_of(a, "SELECT id, v FROM t ORDER BY id"), "1|a;2|b;3|c;6|f");
    EXPECT_EQ(rows_of(a, "SELECT id FROM t WHERE v = 'B'"), "");
    EXPECT_EQ(rows_of(b, "SELECT id, v FROM t ORDER BY id"), "1|a;2|B;3|c;4|d;6|f");
    ASSERT_EQ(run_on(a, "COMMIT"), "");
    EXPECT_EQ(rows_of(a, "SELECT id FROM t WHERE v = 'B'"), "2");

    // Two concurrent writers of different rows both commit.
    ASSERT_EQ(run_on(a, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(b, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(a, "UPDATE t SET v = 'x' WHERE id = 1"), "");
    ASSERT_EQ(run_on(b, "UPDATE t SET v = 'y' WHERE id = 3"), "");
    ASSERT_EQ(run_on(a, "COMMIT"), "");
    ASSERT_EQ(run_on(b, "COMMIT"), "");
    EXPECT_EQ(rows_of(a, "SELECT id, v FROM t ORDER BY id"), "1|x;2|B;3|y;4|d;6|f");

    // Two writers of a row that so far lives in the B-tree alone: the
    // first to commit wins, and the other's commit is refused as a whole.
    ASSERT_EQ(run_on(a, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(b, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(a, "DELETE FROM t WHERE id = 6"), "");
    ASSERT_EQ(run_on(b, "UPDATE t SET v = 'b2' WHERE id = 6; INSERT INTO t VALUES (5, 'e')"), "");
    EXPECT_EQ(rows_of(b, "SELECT id, v FROM t WHERE id >= 4 ORDER BY id"), "4|d;5|e;6|b2");
    ASSERT_EQ(run_on(a, "COMMIT"), "");
    EXPECT_EQ(run_on(b, "COMMIT"), kSqlConflict);
    EXPECT_EQ(run_on(b, "ROLLBACK"),
              "Transaction error: cannot rollback - no transaction is active");
    EXPECT_EQ(rows_of(b, "SELECT id, v FROM t WHERE id >= 4 ORDER BY id"), "4|d");

    // A row whose newest version is in the store: the second writer meets
    // the conflict at its write, which changes nothing, and its
    // transaction goes on.
    ASSERT_EQ(run_on(a, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(b, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(a, "UPDATE t SET v = 'x2' WHERE id = 1"), "");
    ASSERT_EQ(run_on(b, "UPDATE t SET v = 'y2' WHERE id = 3"), "");
    EXPECT_EQ(run_on(b, "UPDATE t SET v = 'z' WHERE id = 1"), kSqlConflict);
    EXPECT_EQ(rows_of(b, "SELECT v FROM t WHERE id IN (1, 3) ORDER BY id"), "x;y2");
    ASSERT_EQ(run_on(a, "COMMIT"), "");
    ASSERT_EQ(run_on(b, "COMMIT"), "");
    EXPECT_EQ(rows_of(a, "SELECT id, v FROM t ORDER BY id"), "1|x2;2|B;3|y2;4|d");

    // A row changed and committed after a concurrent transaction began is
    // out of its reach.
    ASSERT_EQ(run_on(a, "BEGIN CONCURRENT"), "");
    ASSERT_EQ(run_on(b, "DELETE FROM t WHERE id = 4"), "");
    EXPECT_EQ(run_on(a, "UPDATE t SET v = 'w' WHERE id = 4"), kSqlConflict);
    EXPECT_EQ(rows_of(a, "SELECT count(*) FROM t"), "4");
    ASSERT_EQ(run_on(a, "ROLLBACK"), "");

    // Savepoints and a rollback.
    ASSERT_EQ(run_on(a,
                     "BEGIN; INSERT INTO t VALUES (10, 'p'); SAVEPOINT s1;"
                     "INSERT INTO t VALUES (11, 'q'); DELETE FROM t WHERE id = 1;"
                     "ROLLBACK TO s1; INSERT INTO t VALUES (12, 'r'); RELEASE s1; COMMIT"),
              "");
    ASSERT_EQ(run_on(a, "BEGIN; DELETE FROM t; INSERT INTO t VALUES (99, 'gone')"), "");
    EXPECT_EQ(rows_of(a, "SELECT count(*) FROM t"), "1");
    ASSERT_EQ(run_on(a, "ROLLBACK"), "");
    // A statement that fails inside a transaction undoes only itself.
    ASSERT_EQ(run_on(a, "BEGIN; INSERT INTO t VALUES (13, 's')"), "");
    EXPECT_NE(run_on(a, "INSERT INTO t VALUES (14, 'u'), (13, 'dup')"), "");
    ASSERT_EQ(run_on(a, "COMMIT"), "");
    EXPECT_EQ(rows_of(b, "SELECT id, v FROM t ORDER BY id"), "1|x2;2|B;3|y2;10|p;12|r;13|s");
    EXPECT_EQ(rows_of(b, "SELECT id FROM t WHERE v >= 'r' ORDER BY v"), "12;13;1;3");
    // Header changes, VACUUM and ATTACH of a file in the mode stay outside
    // it, and change nothing.
    for (const char* sql : {"PRAGMA user_version = 3", "PRAGMA application_id = 7", "VACUUM",
                            "VACUUM INTO '/nonexistent/x.db'"}) {
      EXPECT_NE(run_on(a, sql), "") << sql;
    }
    EXPECT_NE(run_on(b, "ATTACH '" + path + "' AS again"), "");
    EXPECT_EQ(rows_of(a, "SELECT name FROM sqlite_schema ORDER BY name"),
              "__qorda_internal_mvcc_meta;t;t_v");
    EXPECT_EQ(rows_of(a, "PRAGMA user_version"), "0");
    (void)b.close();
    s.close();
  }
  // Nothing was checkpointed: the reopen replays the logical log.
  ASSERT_GT(fs::file_size((dir.file("m.db-log"))), 0u);
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows("PRAGMA journal_mode"), "mvcc");
    EXPECT_EQ(s.rows("SELECT id, v FROM t ORDER BY id"), "1|x2;2|B;3|y2;10|p;12|r;13|s");
    EXPECT_EQ(s.rows("SELECT id FROM t WHERE v >= 'r' ORDER BY v"), "12;13;1;3");
    ASSERT_EQ(s.run("INSERT INTO t VALUES (20, 'after')"), "");
    // The checkpoint folds the store into the B-trees and empties the log.
    EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(fs::file_size((dir.file("m.db-log"))), 0u);
    EXPECT_EQ(s.rows("SELECT count(*) FROM t"), "7");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    s.close();
  }
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stock_rows(path, "SELECT id, v FROM t ORDER BY id"),
            "1|x2;2|B;3|y2;10|p;12|r;13|s;20|after");
  EXPECT_EQ(stock_rows(path, "SELECT id FROM t INDEXED BY t_v WHERE v >= 'r' ORDER BY v"),
            "12;13;1;3");
  EXPECT_EQ(stock_rows(path, "SELECT k, v > 0 FROM __qorda_internal_mvcc_meta"),
            "persistent_tx_ts_max|1");
}

// Rowids without an explicit key come from one allocator per table that all
// transactions share, so concurrent inserters never pick the same one: each
// sees only its own new rows, and its largest visible rowid would clash.
TEST(MvccSql, ConcurrentInsertersGetDistinctRowids) {
  ScratchDir dir("ombry_mvcc_rowid");
  const std::string path = dir.file("r.db");
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                    "CREATE TABLE e(v TEXT);"
                    "CREATE TABLE g(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
                    "INSERT INTO t VALUES (1, 'a'), (41, 'b'); DELETE FROM t WHERE id = 1;"
                    "INSERT INTO g(v) VALUES ('g1'), ('g2'), ('g3'); DELETE FROM g WHERE id = 3"),
              "");
    ASSERT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    Connection& a = *s.conn;
    Connection& b = *c2;
    struct Case {
      const char* table;
      const char* a_insert;
      const char* b_insert;
      const char* rows;  // after both commits
    };
    const Case cases[] = {
        // One past the largest rowid, deleted smaller ones not refilled.
        {"t", "INSERT INTO t(v) VALUES ('x')", "INSERT INTO t(v) VALUES ('y')", "41|b;42|x;43|y"},
        // The next pair goes on from the largest one handed out.
        {"t", "INSERT INTO t(v) VALUES ('p'), ('q')", "INSERT INTO t(v) SELECT 'r'",
         "41|b;42|x;43|y;44|p;45|q;46|r"},
        // An empty table starts at 1.
        {"e", "INSERT INTO e VALUES ('x')", "INSERT INTO e VALUES ('y'), ('z')", "1|x;2|y;3|z"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.a_insert);
      ASSERT_EQ(run_on(a, "BEGIN CONCURRENT"), "");
      ASSERT_EQ(run_on(b, "BEGIN CONCURRENT"), "");
      ASSERT_EQ(run_on(a, c.a_insert), "");
      ASSERT_EQ(run_on(b, c.b_insert), "");
      ASSERT_EQ(run_on(b, "COMMIT"), "");
      ASSERT_EQ(run_on(a, "COMMIT"), "");
      const std::string sql = std::string("SELECT rowid, v FROM ") + c.table + " ORDER BY rowid";
      EXPECT_EQ(rows_of(a, sql), c.rows);
      EXPECT_EQ(rows_of(b, sql), c.rows);
    }
    // AUTOINCREMENT never goes back to the deleted largest rowid.
    ASSERT_EQ(run_on(a, "INSERT INTO g(v) VALUES ('x')"), "");
    ASSERT_EQ(run_on(b, "INSERT INTO g(v) VALUES ('y')"), "");
    EXPECT_EQ(rows_of(a, "SELECT id, v FROM g ORDER BY id"), "1|g1;2|g2;4|x;5|y");
    // A rowid handed out and never committed is not handed out again; a
    // deleted largest rowid is not reused either.
    ASSERT_EQ(run_on(a, "BEGIN; INSERT INTO t(v) VALUES ('gone'); ROLLBACK"), "");
    ASSERT_EQ(run_on(a, "DELETE FROM t WHERE id = 46; INSERT INTO t(v) VALUES ('s')"), "");
    EXPECT_EQ(rows_of(b, "SELECT id, v FROM t WHERE id > 44 ORDER BY id"), "45|q;48|s");
    (void)b.close();
    EXPECT_EQ(s.rows("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    s.close();
  }
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stock_rows(path, "SELECT group_concat(id || v) FROM t"), "41b,42x,43y,44p,45q,48s");
}

// Past its size threshold the logical log is folded into the B-trees by the
// commit that wrote the frame, once no other transaction is open; the
// threshold pragmas read and set the store's settings.
TEST(MvccSql, AutomaticCheckpointAndThresholds) {
  ScratchDir dir("ombry_mvcc_auto");
  const std::string path = dir.file("a.db");
  const std::string log = dir.file("a.db-log");
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), "");
    for (const char* sql : {"PRAGMA mvcc_checkpoint_threshold", "PRAGMA mvcc_gc_threshold",
                            "PRAGMA mvcc_checkpoint_threshold = 5"}) {
      EXPECT_NE(s.run(sql).find("MVCC not enabled"), std::string::npos) << sql;
    }
    ASSERT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    EXPECT_EQ(s.rows("PRAGMA mvcc_checkpoint_threshold"), "4120000");
    EXPECT_EQ(s.rows("PRAGMA mvcc_gc_threshold"), "16384");
    // Without the experimental option a checkpoint of the store blocks.
    EXPECT_NE(s.run("PRAGMA wal_checkpoint(PASSIVE)")
                  .find("PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint"),
              std::string::npos);
    ASSERT_EQ(s.run("PRAGMA mvcc_gc_threshold = 7"), "");
    EXPECT_EQ(s.rows("PRAGMA mvcc_gc_threshold"), "7");
    ASSERT_EQ(s.run("PRAGMA mvcc_checkpoint_threshold = 1"), "");
    EXPECT_EQ(s.rows("PRAGMA mvcc_checkpoint_threshold"), "1");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    Connection& a = *s.conn;
    Connection& b = *c2;

    // An open reader keeps the log as it is; the writer's commit stands.
    ASSERT_EQ(run_on(b, "BEGIN"), "");
    EXPECT_EQ(rows_of(b, "SELECT count(*) FROM t"), "0");
    ASSERT_EQ(run_on(a, "INSERT INTO t VALUES (1, 'a')"), "");
    const auto held = fs::file_size(log);
    EXPECT_GT(held, 0u);
    EXPECT_EQ(rows_of(b, "SELECT count(*) FROM t"), "0");
    // A read-only commit writes no frame and folds nothing.
    ASSERT_EQ(run_on(b, "COMMIT"), "");
    EXPECT_EQ(fs::file_size(log), held);
    // The next writing commit finds nobody open.
    ASSERT_EQ(run_on(b, "INSERT INTO t VALUES (2, 'b')"), "");
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(rows_of(a, "SELECT id, v FROM t ORDER BY id"), "1|a;2|b");
    // A negative threshold turns the automatic checkpoint off.
    ASSERT_EQ(run_on(a, "PRAGMA mvcc_checkpoint_threshold = -1"), "");
    ASSERT_EQ(run_on(a, "INSERT INTO t VALUES (3, 'c'); INSERT INTO t VALUES (4, 'd')"), "");
    EXPECT_GT(fs::file_size(log), 0u);
    (void)b.close();
    s.close();
  }
  // The B-tree already holds rows 1 and 2, the log replays 3 and 4.
  {
    Session s = Session::open(path);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows("SELECT id, v FROM t ORDER BY id"), "1|a;2|b;3|c;4|d");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    s.close();
  }
  EXPECT_EQ(stock_rows(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stock_rows(path, "SELECT group_concat(id || v) FROM t"), "1a,2b,3c,4d");
}

// A view kept by its circuit, made before the switch, follows the commits
// made in the mode: each commit runs its changes through the circuit into
// the view's rows, which the store keeps like any other rows until the
// checkpoint writes them to the file.
TEST(MvccSql, CircuitViewsFollowCommits) {
  ScratchDir dir("ombry_mvcc_views");
  const std::string path = dir.file("v.db");
  auto open_with_views = [&] {
    DatabaseFeatures f;
    f.views = true;
    return Session::open_with(path, f);
  };
  const char* kView = "SELECT b, n, total FROM per_b ORDER BY b";
  {
    Session s = open_with_views();
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INT);"
                    "INSERT INTO t VALUES (1, 'x', 10), (2, 'y', 20);"
                    "CREATE MATERIALIZED VIEW per_b AS "
                    "SELECT b, count(*) AS n, sum(c) AS total FROM t GROUP BY b"),
              "");
    ASSERT_EQ(s.rows(kView), "x|1|10;y|1|20");
    ASSERT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
    auto c2 = connect_to(s.db);
    ASSERT_TRUE(c2);
    Connection& a = *s.conn;
    Connection& b = *c2;
    struct Step {
      Connection* on;
      const char* sql;
      const char* view;  // as the other connection then reads it
    };
    const Step steps[] = {
        {&a, "INSERT INTO t VALUES (3, 'x', 5)", "x|2|15;y|1|20"},
        {&b, "UPDATE t SET b = 'y' WHERE a = 1", "x|1|5;y|2|30"},
        {&a, "BEGIN; DELETE FROM t WHERE a = 2; INSERT INTO t VALUES (4, 'z', 1); COMMIT",
         "x|1|5;y|1|10;z|1|1"},
        // Undone work leaves the view as it was.
        {&b, "BEGIN; DELETE FROM t; ROLLBACK", "x|1|5;y|1|10;z|1|1"},
        {&a,
         "BEGIN; INSERT INTO t VALUES (5, 'x', 1); SAVEPOINT s; DELETE FROM t WHERE b = 'x';"
         "ROLLBACK TO s; RELEASE s; COMMIT",
         "x|2|6;y|1|10;z|1|1"},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.sql);
      ASSERT_EQ(run_on(*st.on, st.sql), "");
      Connection& other = st.on == &a ? b : a;
      EXPECT_EQ(rows_of(other, kView), st.view);
    }
    (void)b.close();
    s.close();
  }
  {
    // The log replays the view's rows with the table's.
    Session s = open_with_views();
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.rows(kView), "x|2|6;y|1|10;z|1|1");
    ASSERT_EQ(s.run("INSERT INTO t VALUES (6, 'z', 2)"), "");
    EXPECT_EQ(s.rows("PRAGMA journal_mode = wal"), "wal");
    EXPECT_EQ(s.rows(kView), "x|2|6;y|1|10;z|2|3");
    // The view goes on following changes after the mode.
    ASSERT_EQ(s.run("DELETE FROM t WHERE a = 4"), "");
    EXPECT_EQ(s.rows(kView), "x|2|6;y|1|10;z|1|2");
    EXPECT_EQ(s.rows("SELECT a, b, c FROM t ORDER BY a"), "1|y|10;3|x|5;5|x|1;6|z|2");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    s.close();
  }
}

// In autocommit mode a connection's statements share its transaction in the
// store: a read that ends while another statement of the connection is
// still reading leaves the transaction to that one.
TEST(MvccSql, InterleavedReadersOfOneConnection) {
  ScratchDir dir("ombry_mvcc_nested");
  const std::string path = dir.file("n.db");
  Session s = Session::open(path);
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                  "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"),
            "");
  ASSERT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  auto c2 = connect_to(s.db);
  ASSERT_TRUE(c2);
  Connection& a = *s.conn;
  auto outer = a.prepare("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(outer.ok());
  // Each row of the outer scan runs a whole inner read on the same
  // connection; a commit of another connection meanwhile stays out of
  // the shared snapshot until the outer scan ends.
  std::string seen;
  for (std::string id = next_id(*outer.value()); id != "done"; id = next_id(*outer.value())) {
    ASSERT_EQ(id.rfind("error", 0), std::string::npos) << id;
    seen += id + ":" + rows_of(a, "SELECT v FROM t WHERE id = " + id) + ",";
    if (id == "1") ASSERT_EQ(run_on(*c2, "INSERT INTO t VALUES (4, 'd')"), "");
  }
  EXPECT_EQ(seen, "1:a,2:b,3:c,");
  // The outer scan's end ended the transaction: the next read sees row 4.
  EXPECT_EQ(rows_of(a, "SELECT count(*) FROM t"), "4");
  EXPECT_EQ(rows_of(a, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  (void)c2->close();
  s.close();
}

// Statements of one autocommit connection that overlap share its store
// transaction: a write that finishes while a read still runs is committed
// when the last statement ends (by finishing or by a reset), a statement
// reset before its end undoes only its own writes, and the others go on.
TEST(MvccSql, OverlappingStatementsOfOneConnectionShareTheirTransaction) {
  ScratchDir dir("ombry_mvcc_overlap");
  const std::string path = dir.file("o.db");
  Session s = Session::open(path);
  ASSERT_TRUE(s.conn);
  ASSERT_EQ(s.run("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                  "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"),
            "");
  ASSERT_EQ(s.rows("PRAGMA journal_mode = 'mvcc'"), "mvcc");
  auto c2 = connect_to(s.db);
  ASSERT_TRUE(c2);
  Connection& a = *s.conn;
  Connection& b = *c2;
  struct Case {
    const char* what;
    bool finish_outer;  // the outer read ends by finishing, else by a reset
  };
  for (const Case& c : {Case{"outer read finishes", true}, Case{"outer read is reset", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run_on(a, "DELETE FROM t WHERE id > 3"), "");
    auto outer = a.prepare("SELECT id FROM t WHERE id <= 3 ORDER BY id");
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(next_id(*outer.value()), "1");
    // A write that finishes under the running read waits for it.
    ASSERT_EQ(run_on(a, "INSERT INTO t VALUES (10, 'kept')"), "");
    EXPECT_EQ(rows_of(b, "SELECT count(*) FROM t WHERE id = 10"), "0");
    // A writer reset half-way undoes its own rows and nothing else.
    auto half = a.prepare("INSERT INTO t VALUES (20, 'x'), (21, 'y') RETURNING id");
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(next_id(*half.value()), "20");
    ASSERT_TRUE(half.value()->reset().ok());
    // A reader reset half-way leaves the transaction to the outer read.
    auto inner = a.prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(next_id(*inner.value()), "1");
    ASSERT_TRUE(inner.value()->reset().ok());
    EXPECT_EQ(next_id(*outer.value()), "2");
    EXPECT_EQ(rows_of(b, "SELECT count(*) FROM t WHERE id >= 10"), "0");
    if (c.finish_outer) {
      EXPECT_EQ(next_id(*outer.value()), "3");
      EXPECT_EQ(next_id(*outer.value()), "done");
    } else {
      ASSERT_TRUE(outer.value()->reset().ok());
    }
    outer.value().reset();
    EXPECT_EQ(rows_of(b, "SELECT id, v FROM t WHERE id >= 10 ORDER BY id"), "10|kept");
    EXPECT_EQ(rows_of(a, "SELECT count(*) FROM t"), "4");
  }
  EXPECT_EQ(rows_of(a, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  (void)b.close();
  s.close();
}

}  // namespace
}  // namespace qorda_core::lib_test
