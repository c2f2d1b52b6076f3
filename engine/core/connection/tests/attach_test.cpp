// ATTACH and DETACH on a connection: files the stock library wrote are read
// under their alias, indexes are handed out and reused, and every refusal
// is a coded error that leaves the catalog as it was.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;

class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file the stock library made: the values below are its answers.
    other_ = dir_.file("other.db");
    sqlite3* s = nullptr;
    ASSERT_EQ(sqlite3_open(other_.c_str(), &s), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(s,
                           "CREATE TABLE x(a INTEGER, b TEXT);"
                           "INSERT INTO x VALUES (1, 'one'), (2, 'two'), (3, 'three');"
                           "CREATE INDEX x_b ON x(b);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(s);
    DatabaseFeatures f;
    f.attach = true;
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), dir_.file("main.db"),
                                  DatabaseOpenFlags{}, f);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = db.value();
    conn_ = db_->connect().value();
    ASSERT_EQ(run("CREATE TABLE m(a INTEGER, label TEXT); INSERT INTO m VALUES (2, 'm2'), (3, "
                  "'m3'), (4, 'm4')"),
              "");
  }
  void TearDown() override {
    conn_.reset();
    db_.reset();
  }

  std::string run(const std::string& sql) { return lib_test::run_on(*conn_, sql); }
  // Every row, cells joined by '|', rows by ';'; or the error text.
  std::string rows(const std::string& sql) { return lib_test::rows_of(*conn_, sql); }
  std::string indexes() {
    std::string out;
    for (const auto& d : conn_->list_all_databases()) out += std::to_string(d.index) + d.name + " ";
    return out;
  }

  lib_test::ScratchDir dir_{"attach"};
  std::string other_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(Attach, AStockFileIsReadUnderItsAlias) {
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS Aux"), "");
  EXPECT_EQ(rows("SELECT count(*), sum(a) FROM aux.x"), "3|6");
  EXPECT_EQ(rows("SELECT b FROM AUX.x WHERE b > 'p' ORDER BY b"), "three;two");
  EXPECT_EQ(rows("SELECT m.label, x.b FROM m JOIN aux.x AS x ON x.a = m.a ORDER BY m.a"),
            "m2|two;m3|three");
  EXPECT_EQ(rows("SELECT count(*) FROM main.m"), "3");
  EXPECT_EQ(rows("PRAGMA database_list"), "0|main|" +
                                              fs::canonical(dir_.path() / "main.db").string() +
                                              ";2|aux|" + fs::canonical(other_).string());
  ASSERT_EQ(run("DETACH aux"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM aux.x"), "Invalid argument supplied: no such database: aux");
  EXPECT_EQ(rows("PRAGMA database_list"),
            "0|main|" + fs::canonical(dir_.path() / "main.db").string());
}

TEST_F(Attach, AnUnqualifiedNameReadsTheFirstDatabaseThatHoldsIt) {
  // Temp hides main, main hides the attached databases, the lowest attached
  // id wins among them (answers of the stock library).
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS aux"), "");
  ASSERT_EQ(run("ATTACH ':memory:' AS aux2"), "");
  ASSERT_EQ(run("CREATE TABLE aux2.x(z); INSERT INTO aux2.x VALUES (9); CREATE TABLE aux2.u(c); "
                "INSERT INTO aux2.u VALUES (5)"),
            "");
  const std::pair<const char*, const char*> before_temp[] = {
      {"SELECT count(*), sum(a) FROM x", "3|6"},
      {"SELECT c FROM u", "5"},
      {"SELECT m.label, x.b FROM m JOIN x ON x.a = m.a ORDER BY m.a", "m2|two;m3|three"},
      {"SELECT z FROM aux2.x", "9"},
  };
  for (const auto& [sql, want] : before_temp) EXPECT_EQ(rows(sql), want) << sql;
  ASSERT_EQ(run("CREATE TEMP TABLE x(q)"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM x"), "0");
  EXPECT_NE(rows("SELECT * FROM nosuch").find("no such table: nosuch"), std::string::npos);
}

TEST_F(Attach, IndexesAreHandedOutLowestFirstAndReused) {
  for (const char* n : {"a", "b", "c"})
    ASSERT_EQ(run(std::string("ATTACH ':memory:' AS ") + n), "");
  EXPECT_EQ(indexes(), "0main 2a 3b 4c ");
  ASSERT_EQ(run("DETACH b; ATTACH ':memory:' AS d"), "");
  EXPECT_EQ(indexes(), "0main 2a 3d 4c ");
  ASSERT_EQ(run("DETACH a; DETACH d; DETACH c; ATTACH ':memory:' AS e"), "");
  EXPECT_EQ(indexes(), "0main 2e ");
  // Two in-memory databases are two databases.
  ASSERT_EQ(run("ATTACH ':memory:' AS f"), "");
  EXPECT_EQ(conn_->get_database_id_by_name("F").value(), 3u);
  EXPECT_EQ(conn_->get_database_id_by_name("MAIN").value(), 0u);
  EXPECT_EQ(conn_->get_database_id_by_name("Temp").value(), 1u);
  EXPECT_EQ(conn_->get_database_id_by_name("Nope").error().to_string(),
            "Invalid argument supplied: no such database: Nope");
}

TEST_F(Attach, AnAliasWrittenInCapitalsIsFoundAgain) {
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS 'UPPER'"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM upper.x"), "3");
  EXPECT_EQ(rows("SELECT count(*) FROM Upper.x"), "3");
  EXPECT_EQ(run("ATTACH ':memory:' AS 'upper'"),
            "Invalid argument supplied: database upper is already in use");
  ASSERT_EQ(run("DETACH 'Upper'"), "");
  EXPECT_EQ(indexes(), "0main ");
}

TEST_F(Attach, RefusalsLeaveTheCatalogAsItWas) {
  ASSERT_EQ(run("ATTACH ':memory:' AS one"), "");
  fs::path empty = dir_.path() / "empty.db";
  {
    FILE* f = std::fopen(empty.c_str(), "w");
    std::fclose(f);
  }
  struct Case {
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"ATTACH ':memory:' AS one", "Invalid argument supplied: database one is already in use"},
      {"ATTACH ':memory:' AS main",
       "Invalid argument supplied: reserved name main is already in use"},
      {"ATTACH ':memory:' AS TEMP",
       "Invalid argument supplied: reserved name temp is already in use"},
      {"ATTACH ':memory:' AS k KEY 'secret'",
       "Invalid argument supplied: attach: KEY is not supported: give the URI parameters cipher "
       "and hexkey"},
      {"ATTACH 'file:z.db?cipher=aegis256' AS z",
       "Invalid argument supplied: hexkey is required when cipher is provided"},
      {"ATTACH 'file:z.db?hexkey=00' AS z",
       "Invalid argument supplied: cipher is required when hexkey is provided"},
      {"ATTACH 'file:z.db?mode=rw&modeof=y.db' AS z",
       "Invalid argument supplied: modeof is not applicable without mode=rwc"},
      {"ATTACH 'file:z.db?vfs=nope' AS z", "Invalid argument supplied: no such VFS: nope"},
      {"ATTACH 'file:" + empty.string() + "?mode=ro' AS ro",
       "Invalid argument supplied: cannot attach database 'ro': fresh read-only databases cannot "
       "be initialized during attach"},
      {"ATTACH 1 AS z", "Invalid argument supplied: attach: filename argument must be text"},
      {"DETACH main", "Invalid argument supplied: cannot detach database: main"},
      {"DETACH TEMP", "Invalid argument supplied: cannot detach database: temp"},
      {"DETACH 'Main'", "Invalid argument supplied: cannot detach database: Main"},
      {"DETACH nope", "Invalid argument supplied: no such database: nope"},
      {"INSERT INTO one.t VALUES (1)", "Parse error: no such table: t"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.error) << c.sql;
  EXPECT_EQ(indexes(), "0main 2one ");
  EXPECT_FALSE(fs::exists(dir_.path() / "z.db"));
}

TEST_F(Attach, AttachIsAFeatureOfTheDatabase) {
  auto plain =
      Database::open_file(std::make_shared<io::UnixIO>(), (dir_.path() / "plain.db").string());
  ASSERT_TRUE(plain.ok());
  auto c = plain.value()->connect().value();
  auto r = c->execute("ATTACH ':memory:' AS a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().to_string(),
      "Parse error: ATTACH is an experimental feature. Enable with --experimental-attach flag");
  r = c->execute("DETACH a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().to_string(),
      "Parse error: DETACH is an experimental feature. Enable with --experimental-attach flag");
}

TEST_F(Attach, ATransactionThatReadTheDatabaseHoldsItUntilItEnds) {
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS aux"), "");
  ASSERT_EQ(run("BEGIN"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM aux.x"), "3");
  EXPECT_EQ(run("DETACH aux"), "Invalid argument supplied: database aux is locked");
  ASSERT_EQ(run("COMMIT"), "");
  // An auto-commit read ends its snapshot with the statement.
  EXPECT_EQ(rows("SELECT count(*) FROM aux.x"), "3");
  EXPECT_EQ(run("DETACH aux"), "");
}

TEST_F(Attach, AStatementPreparedWhileAttachedIsPreparedAgainAfterDetach) {
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS aux"), "");
  auto s = conn_->prepare("SELECT count(*) FROM aux.x");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  auto first = s.value()->run_collect_rows();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value()[0][0].display(), "3");
  ASSERT_EQ(run("DETACH aux"), "");
  ASSERT_TRUE(s.value()->reset().ok());
  auto again = s.value()->run_collect_rows();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Invalid argument supplied: no such database: aux");
}

// A statement of an explicit transaction that writes main and reads an
// attached database whose schema another connection changed is prepared
// again and run again: the run that stopped on the stale schema must leave
// no statement subtransaction behind, or every later write of the
// transaction would find it still open.
TEST_F(Attach, AStatementRetriedAfterASchemaChangeLeavesNoSubtransactionBehind) {
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS aux"), "");
  auto other_conn = db_->connect().value();
  ASSERT_TRUE(other_conn->execute("ATTACH '" + other_ + "' AS aux").ok());
  ASSERT_EQ(run("BEGIN"), "");
  ASSERT_EQ(run("INSERT INTO m VALUES (9, 'm9')"), "");
  // Prepared before the change, so it runs first with the old schema.
  auto copy = conn_->prepare("INSERT INTO m SELECT a, b FROM aux.x");
  ASSERT_TRUE(copy.ok()) << copy.error().to_string();
  auto changed = other_conn->execute("CREATE TABLE aux.y(z)");
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  auto copied = copy.value()->run_collect_rows();
  EXPECT_TRUE(copied.ok()) << copied.error().to_string();
  EXPECT_EQ(run("INSERT INTO m VALUES (10, 'm10')"), "");
  EXPECT_EQ(run("INSERT INTO m SELECT a + 100, b FROM aux.x"), "");
  ASSERT_EQ(run("COMMIT"), "");
  EXPECT_EQ(rows("SELECT count(*), sum(a) FROM m"), "11|340");
  EXPECT_EQ(rows("SELECT count(*) FROM aux.y"), "0");
}

TEST_F(Attach, TheSameFileTwiceSharesOneDatabase) {
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS p; ATTACH '" + other_ + "' AS q"), "");
  EXPECT_EQ(rows("SELECT count(*) FROM p.x JOIN q.x USING (a)"), "3");
  EXPECT_EQ(indexes(), "0main 2p 3q ");
}

}  // namespace
TEST_F(Attach, AlterTableChangesTheAttachedFileTheStockLibraryThenReads) {
  ASSERT_EQ(run("ATTACH '" + other_ + "' AS aux"), "");
  // Each form on the attached table; an unqualified name is the attached
  // table while main holds none of that name, and main's own table after
  // that (answers of the stock library on the same statements).
  for (const char* sql :
       {"ALTER TABLE aux.x ADD COLUMN c DEFAULT 7", "ALTER TABLE aux.x RENAME COLUMN a TO aa",
        "ALTER TABLE aux.x RENAME TO y", "ALTER TABLE aux.y DROP COLUMN c",
        "ALTER TABLE y RENAME TO m", "ALTER TABLE m RENAME TO y2"}) {
    ASSERT_EQ(run(sql), "") << sql;
  }
  EXPECT_NE(run("ALTER TABLE aux.m DROP COLUMN b").find("referenced in the index x_b"),
            std::string::npos);
  EXPECT_EQ(rows("SELECT * FROM aux.m ORDER BY aa"), "1|one;2|two;3|three");
  EXPECT_EQ(rows("SELECT name FROM main.sqlite_schema"), "y2");
  EXPECT_EQ(rows("SELECT type, name, tbl_name FROM aux.sqlite_schema ORDER BY name"),
            "table|m|m;index|x_b|m");
  EXPECT_EQ(rows("SELECT b FROM aux.m WHERE b > 'p' ORDER BY b"), "three;two");
  ASSERT_EQ(run("DETACH aux"), "");
  conn_.reset();
  db_.reset();
  sqlite3* s = nullptr;
  ASSERT_EQ(sqlite3_open(other_.c_str(), &s), SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(s, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lib_test::rows_of_stock(s, "SELECT name FROM pragma_table_info('m')"), "aa;b");
  EXPECT_EQ(lib_test::rows_of_stock(s, "SELECT * FROM m INDEXED BY x_b WHERE b >= 'o' ORDER BY b"),
            "1|one;3|three;2|two");
  EXPECT_EQ(lib_test::rows_of_stock(s, "SELECT name, tbl_name FROM sqlite_schema ORDER BY name"),
            "m|m;x_b|m");
  sqlite3_close(s);
}

}  // namespace qorda_core
