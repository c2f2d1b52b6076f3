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

// Two rows, one whose `a` is NULL, and an empty table: the cases below are
// answered by the stock library on a file of its own.
void write_generated_base_file(const std::string& path) {
  auto stock = make_sqlite_engine(path);
  run_ok(*stock, "CREATE TABLE t(a INTEGER, b TEXT)");
  run_ok(*stock, "INSERT INTO t VALUES (1, 'x'), (NULL, 'y')");
  run_ok(*stock, "CREATE TABLE e(a)");
}

// What a table holds after the statement: its rows and its definition.
std::vector<std::string> generated_after(SqlEngine& e, const std::string& table) {
  std::vector<std::string> out = rows_of(e, "SELECT * FROM " + table + " ORDER BY rowid");
  for (auto& r : rows_of(e, "PRAGMA table_xinfo(" + table + ")")) out.push_back(r);
  return out;
}

TEST(AddColumn, AGeneratedColumnIsComputedForStoredRowsAsOnTheStockLibrary) {
  struct GeneratedCase {
    const char* table;
    const char* column;
  };
  const GeneratedCase cases[] = {
      {"t", "c AS (a + 1)"},
      {"t", "c INTEGER AS (b || 'z') VIRTUAL"},
      {"t", "c AS (a * 2) CHECK (c > 0)"},  // NULL for the second row passes
      {"t", "c AS (upper(b)) NOT NULL"},
      {"t", "c AS (a) COLLATE NOCASE"},
      {"t", "c AS (a) REFERENCES e(a)"},
      {"e", "c AS (a * 2) NOT NULL"},  // no row to refuse
      {"t", "c AS (a * 2) NOT NULL"},  // NULL for the second row
      {"t", "c AS (a + 1) CHECK (c < 0)"},
      {"t", "c AS (a + 1) CONSTRAINT neg CHECK (c < 0)"},
      {"t", "c AS (a + 1) STORED"},
      {"t", "c AS (zz + 1)"},
      {"t", "c AS (random())"},
      {"t", "c AS (a) DEFAULT 3"},
      {"t", "c AS (a) PRIMARY KEY"},
      {"t", "c AS (a) UNIQUE"},
      {"t", "b AS (a)"},
  };
  const std::string dir = fresh_dir("add_generated_column");
  int n = 0;
  for (const GeneratedCase& c : cases) {
    const std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column;
    const std::string stock_path = dir + "/s" + std::to_string(n) + ".db";
    const std::string our_path = dir + "/o" + std::to_string(n++) + ".db";
    write_generated_base_file(stock_path);
    write_generated_base_file(our_path);
    auto stock = make_sqlite_engine(stock_path);
    const bool stock_failed = stock->run(sql, {}).error.has_value();
    const auto want = generated_after(*stock, c.table);
    {
      auto ours = make_our_engine(our_path, "generated_columns");
      const Outcome o = ours->run(sql, {});
      EXPECT_EQ(stock_failed, o.error.has_value()) << sql << ": " << o.error.value_or("");
      EXPECT_EQ(want, generated_after(*ours, c.table)) << sql;
      // The table takes rows afterwards, the new column computed for them.
      const std::string insert = std::string("INSERT INTO ") + c.table + "(a) VALUES (5)";
      EXPECT_EQ(stock->run(insert, {}).error.has_value(), ours->run(insert, {}).error.has_value())
          << sql;
      EXPECT_EQ(generated_after(*stock, c.table), generated_after(*ours, c.table)) << sql;
      EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"}) << sql;
    }
    // The stock library reads the file ours altered, and ours again.
    auto stock_on_ours = make_sqlite_engine(our_path);
    EXPECT_EQ(generated_after(*stock, c.table), generated_after(*stock_on_ours, c.table)) << sql;
    EXPECT_EQ(rows_of(*stock_on_ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"})
        << sql;
    stock_on_ours.reset();
    auto reopened = make_our_engine(our_path, "generated_columns");
    EXPECT_EQ(generated_after(*stock, c.table), generated_after(*reopened, c.table)) << sql;
  }
}

TEST(AddColumn, GeneratedColumnRefusalsNameTheirRule) {
  const std::string dir = fresh_dir("add_generated_refusals");
  struct RefusalCase {
    const char* features;
    const char* column;
    const char* error;
  };
  const RefusalCase cases[] = {
      {"", "c AS (a + 1)", "Generated columns require --experimental-generated-columns flag"},
      // STORED is refused before the feature is looked at.
      {"", "c AS (a + 1) STORED", "cannot add a STORED column"},
      {"generated_columns", "c AS (a * 2) NOT NULL", "NOT NULL constraint failed"},
      {"generated_columns", "c AS (a + 1) CONSTRAINT neg CHECK (c < 0)",
       "CHECK constraint failed: neg"},
      {"generated_columns", "c AS (a + 1) CHECK (c < 0)", "CHECK constraint failed: c < 0"},
      {"generated_columns", "c AS (zz + 1)", "no such column: zz"},
      // The stock library takes this one and leaves a table that no longer
      // reads; refused here before anything changes.
      {"generated_columns", "c AS (c + 1)", "generated column \"c\" cannot reference itself"},
      {"generated_columns", "c AS (a) DEFAULT 3",
       "generated column \"c\" cannot have a DEFAULT value"},
  };
  int n = 0;
  for (const RefusalCase& c : cases) {
    const std::string path = dir + "/r" + std::to_string(n++) + ".db";
    write_generated_base_file(path);
    auto ours = make_our_engine(path, c.features);
    const Outcome o = ours->run(std::string("ALTER TABLE t ADD COLUMN ") + c.column, {});
    ASSERT_TRUE(o.error) << c.column;
    EXPECT_NE(o.error->find(c.error), std::string::npos) << c.column << ": " << *o.error;
    EXPECT_EQ(rows_of(*ours, "PRAGMA schema_version"), std::vector<std::string>{"2"}) << c.column;
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
