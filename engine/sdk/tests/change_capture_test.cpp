// Change capture beyond single statements: a failing statement leaves no
// change rows, the capture pragma inside a transaction commits and rolls
// back with it, a refused version leaves everything as it was, and the
// stock shell reads the capture table of a file ours wrote.
#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

void cdccap_run_ok(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  ASSERT_FALSE(o.error) << sql << ": " << *o.error;
}

TEST(ChangeCapture, AFailingStatementLeavesNoChangeRows) {
  auto ours = make_our_engine(fresh_dir("cdccap_fail") + "/t.db");
  cdccap_run_ok(*ours, "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT)");
  cdccap_run_ok(*ours, "INSERT INTO t VALUES (1, 'x')");
  cdccap_run_ok(*ours, "PRAGMA capture_data_changes_conn('full')");
  // Autocommit: the second row conflicts, the first goes with it.
  EXPECT_EQ(rows_of(*ours, "INSERT INTO t VALUES (2, 'y'), (1, 'z')"),
            std::vector<std::string>{"error UNIQUE constraint failed: t.id (19)"});
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM qorda_cdc"), std::vector<std::string>{"0"});
  // In a transaction only the failing statement's rows go.
  cdccap_run_ok(*ours, "BEGIN");
  cdccap_run_ok(*ours, "INSERT INTO t VALUES (3, 'c')");
  EXPECT_EQ(rows_of(*ours, "INSERT INTO t VALUES (4, 'd'), (1, 'e')"),
            std::vector<std::string>{"error UNIQUE constraint failed: t.id (19)"});
  cdccap_run_ok(*ours, "COMMIT");
  EXPECT_EQ(rows_of(*ours, "SELECT change_id, change_txn_id, change_type, id FROM qorda_cdc"),
            (std::vector<std::string>{"1 | 1 | 1 | 3", "2 | 1 | 2 | NULL"}));
  EXPECT_EQ(rows_of(*ours, "SELECT id FROM t"), (std::vector<std::string>{"1", "3"}));
}

TEST(ChangeCapture, ThePragmaJoinsTheTransaction) {
  auto ours = make_our_engine(fresh_dir("cdccap_txn") + "/t.db");
  cdccap_run_ok(*ours, "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT)");
  // Committed: the tables stay and capture is on.
  cdccap_run_ok(*ours, "BEGIN");
  cdccap_run_ok(*ours, "PRAGMA capture_data_changes_conn('id,c1')");
  cdccap_run_ok(*ours, "INSERT INTO t VALUES (1, 'x')");
  cdccap_run_ok(*ours, "COMMIT");
  EXPECT_EQ(rows_of(*ours, "SELECT change_type, table_name, id FROM c1"),
            (std::vector<std::string>{"1 | 't' | 1", "2 | NULL | NULL"}));
  // Rolled back: the new tables go, the setting (changed when the
  // statement ended) stays, and the next change finds no capture table.
  cdccap_run_ok(*ours, "PRAGMA capture_data_changes_conn('off')");
  cdccap_run_ok(*ours, "BEGIN");
  cdccap_run_ok(*ours, "PRAGMA capture_data_changes_conn('id,c2')");
  cdccap_run_ok(*ours, "ROLLBACK");
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM sqlite_schema WHERE name = 'c2'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows_of(*ours, "PRAGMA capture_data_changes_conn"),
            std::vector<std::string>{"'id' | 'c2' | 'v2'"});
  EXPECT_EQ(rows_of(*ours, "INSERT INTO t VALUES (2, 'y')"),
            std::vector<std::string>{"error Parse error: no such table: c2"});
  EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM t"), std::vector<std::string>{"1"});
}

TEST(ChangeCapture, ARefusedVersionChangesNothing) {
  auto ours = make_our_engine(fresh_dir("cdccap_v3") + "/t.db");
  cdccap_run_ok(
      *ours, "CREATE TABLE qorda_cdc_version (table_name TEXT PRIMARY KEY, version TEXT NOT NULL)");
  cdccap_run_ok(*ours, "INSERT INTO qorda_cdc_version VALUES ('qorda_cdc', 'v3')");
  EXPECT_EQ(rows_of(*ours, "PRAGMA capture_data_changes_conn('id')"),
            std::vector<std::string>{"error Internal error: unexpected CDC version: v3"});
  EXPECT_EQ(rows_of(*ours, "PRAGMA capture_data_changes_conn"),
            std::vector<std::string>{"'off' | NULL | NULL"});
  // The capture table the statement made went with it.
  EXPECT_EQ(rows_of(*ours, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            std::vector<std::string>{"'qorda_cdc_version'"});
  EXPECT_EQ(rows_of(*ours, "SELECT last_insert_rowid(), changes()"),
            std::vector<std::string>{"1 | 1"});
}

TEST(ChangeCapture, TheStockShellReadsTheChangeRows) {
  const std::string path = fresh_dir("cdccap_shell") + "/t.db";
  {
    auto ours = make_our_engine(path);
    cdccap_run_ok(*ours, "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT)");
    cdccap_run_ok(*ours, "PRAGMA capture_data_changes_conn('full')");
    cdccap_run_ok(*ours, "INSERT INTO t VALUES (1, 'x', 10), (2, 'y', 20)");
    cdccap_run_ok(*ours, "UPDATE t SET a = 'z' WHERE id = 1");
    cdccap_run_ok(*ours, "DELETE FROM t WHERE id = 2");
  }
  EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check"), "'ok'\n");
  EXPECT_EQ(stock_shell(path,
                        "SELECT change_id, change_txn_id, change_type, table_name, id, "
                        "hex(before), hex(after), hex(updates) FROM qorda_cdc"),
            "1,1,1,'t',1,'','04090F01780A',''\n"
            "2,1,1,'t',2,'','04010F01027914',''\n"
            "3,1,2,NULL,NULL,'','',''\n"
            "4,4,0,'t',1,'04090F01780A','04090F017A0A','07080908000F007A'\n"
            "5,4,2,NULL,NULL,'','',''\n"
            "6,6,-1,'t',2,'04010F01027914','',''\n"
            "7,6,2,NULL,NULL,'','',''\n");
  EXPECT_EQ(stock_shell(path, "SELECT * FROM qorda_cdc_version"), "'qorda_cdc','v2'\n");
}

}  // namespace
}  // namespace qorda_sdk::testing
