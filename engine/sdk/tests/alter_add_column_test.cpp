// ALTER TABLE ... ADD COLUMN across files and engines: an old store file
// written by the stock library gains its column on our side and reads the
// same rows on both afterwards; a file the stock library altered reads its
// old rows' defaults on ours; a refused ADD COLUMN leaves the definition and
// the rows as they were, also after the file is opened again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

// The rows of a query, one text per row ("1 | 'x'"), or the error.
void run_ok(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  ASSERT_FALSE(o.error) << e.name() << ": " << sql << ": " << *o.error;
}

// An operation log from before it had its namespace column, beside the
// grains it points at.
void write_old_store_file(const std::string& path) {
  auto stock = make_sqlite_engine(path);
  run_ok(*stock,
         "CREATE TABLE grains(seq INTEGER PRIMARY KEY, hash BLOB, ns INTEGER, blob BLOB NOT "
         "NULL)");
  run_ok(*stock, "CREATE UNIQUE INDEX idx_grains_hash ON grains(hash)");
  run_ok(*stock,
         "CREATE TABLE oplog(op_seq INTEGER PRIMARY KEY, hlc INTEGER, op INTEGER, hash BLOB)");
  run_ok(*stock, "INSERT INTO grains VALUES (1, x'aa', 7, x'00'), (2, x'bb', 8, x'00')");
  run_ok(*stock,
         "INSERT INTO oplog VALUES (1, 100, 1, x'aa'), (2, 101, 1, x'bb'), (3, 102, 3, x'cc')");
}

const std::vector<std::string> kMigratedOplog = {
    "1 | 100 | 1 | x'aa' | 7", "2 | 101 | 1 | x'bb' | 8", "3 | 102 | 3 | x'cc' | NULL"};

TEST(AddColumn, AnOldStockFileIsUpgradedOnOursAndReadsTheSameOnBoth) {
  const std::string path = fresh_dir("add_column_old_file") + "/m.db";
  write_old_store_file(path);
  {
    auto ours = make_our_engine(path);
    // Before the column exists the old rows have no field for it.
    EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM oplog"), std::vector<std::string>{"3"});
    run_ok(*ours, "ALTER TABLE oplog ADD COLUMN ns INTEGER");
    EXPECT_EQ(rows_of(*ours, "SELECT op_seq, ns FROM oplog ORDER BY op_seq"),
              (std::vector<std::string>{"1 | NULL", "2 | NULL", "3 | NULL"}));
    run_ok(*ours,
           "UPDATE oplog SET ns = (SELECT g.ns FROM grains g WHERE g.hash = oplog.hash) WHERE ns "
           "IS NULL");
    run_ok(*ours, "CREATE INDEX IF NOT EXISTS idx_oplog_ns ON oplog(ns, op_seq)");
    EXPECT_EQ(rows_of(*ours, "SELECT * FROM oplog ORDER BY op_seq"), kMigratedOplog);
    // The migration runs on every open; on the upgraded file it fails and
    // changes nothing.
    Outcome again = ours->run("ALTER TABLE oplog ADD COLUMN ns INTEGER", {});
    ASSERT_TRUE(again.error);
    EXPECT_NE(again.error->find("duplicate column name: ns"), std::string::npos) << *again.error;
  }
  {
    auto ours = make_our_engine(path);
    EXPECT_EQ(rows_of(*ours, "SELECT * FROM oplog ORDER BY op_seq"), kMigratedOplog);
    EXPECT_EQ(rows_of(*ours, "SELECT op_seq FROM oplog WHERE ns = 8"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
  }
  auto stock = make_sqlite_engine(path);
  EXPECT_EQ(rows_of(*stock, "SELECT * FROM oplog ORDER BY op_seq"), kMigratedOplog);
  EXPECT_EQ(rows_of(*stock, "SELECT op_seq FROM oplog INDEXED BY idx_oplog_ns WHERE ns = 8"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(rows_of(*stock, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
}

TEST(AddColumn, AFileTheStockLibraryAlteredReadsItsDefaultsOnOurs) {
  const std::string path = fresh_dir("add_column_stock_altered") + "/m.db";
  {
    auto stock = make_sqlite_engine(path);
    run_ok(*stock, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    run_ok(*stock, "INSERT INTO t VALUES (1, 'x'), (2, 'y')");
    run_ok(*stock, "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 5");
    run_ok(*stock, "ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'old'");
    run_ok(*stock, "ALTER TABLE t ADD COLUMN e BLOB DEFAULT x'0102'");
    run_ok(*stock, "INSERT INTO t VALUES (3, 'z', 6, 'new', NULL)");
  }
  auto ours = make_our_engine(path);
  EXPECT_EQ(
      rows_of(*ours, "SELECT * FROM t ORDER BY a"),
      (std::vector<std::string>{"1 | 'x' | 5 | 'old' | x'0102'", "2 | 'y' | 5 | 'old' | x'0102'",
                                "3 | 'z' | 6 | 'new' | NULL"}));
  EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
}

TEST(AddColumn, ARefusalLeavesTheDefinitionAndTheRowsAsTheyWere) {
  const std::string path = fresh_dir("add_column_refused") + "/m.db";
  {
    auto ours = make_our_engine(path);
    run_ok(*ours, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    run_ok(*ours, "INSERT INTO t VALUES (1, 'x')");
    // Each refusal, in the order the program runs them: the key guard, the
    // type probe, the CHECK evaluated with the default.
    for (const char* add : {"c NOT NULL", "c INTEGER DEFAULT 1.5", "c DEFAULT 0 CHECK (c > 0)",
                            "c DEFAULT CURRENT_DATE"}) {
      Outcome o = ours->run(std::string("ALTER TABLE t ADD COLUMN ") + add, {});
      EXPECT_TRUE(o.error) << add;
      EXPECT_EQ(rows_of(*ours, "PRAGMA table_info(t)").size(), 2u);
      EXPECT_EQ(rows_of(*ours, "SELECT * FROM t"), std::vector<std::string>{"1 | 'x'"}) << add;
    }
    run_ok(*ours, "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 3 CHECK (c > 0)");
    run_ok(*ours, "INSERT INTO t(a, b) VALUES (2, 'y')");
  }
  auto ours = make_our_engine(path);
  EXPECT_EQ(rows_of(*ours, "SELECT * FROM t ORDER BY a"),
            (std::vector<std::string>{"1 | 'x' | 3", "2 | 'y' | 3"}));
  auto schema_version = rows_of(*ours, "PRAGMA schema_version");
  EXPECT_EQ(schema_version, std::vector<std::string>{"2"});
  ours.reset();
  auto stock = make_sqlite_engine(path);
  EXPECT_EQ(rows_of(*stock, "SELECT * FROM t ORDER BY a"),
            (std::vector<std::string>{"1 | 'x' | 3", "2 | 'y' | 3"}));
  EXPECT_EQ(rows_of(*stock, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
}

}  // namespace
}  // namespace qorda_sdk::testing
