// Sequences across a reopen and in the stock shell's eyes: the definition
// and the position live only in the backing table, the session's currval
// does not outlive the connection, and a backing table that cannot describe
// its sequence makes the file refuse to open.
#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

void seqfile_run_ok(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  ASSERT_FALSE(o.error) << sql << ": " << *o.error;
}

TEST(SequenceFile, DefinitionAndPositionComeBackAfterReopen) {
  const std::string path = fresh_dir("seqfile_reopen") + "/t.db";
  {
    auto ours = make_our_engine(path);
    seqfile_run_ok(*ours, "CREATE SEQUENCE up START 10 INCREMENT 2 MAXVALUE 14");
    seqfile_run_ok(*ours, "CREATE SEQUENCE down INCREMENT -5 MINVALUE -12 MAXVALUE -1 CYCLE");
    EXPECT_EQ(rows_of(*ours, "SELECT nextval('up'), nextval('down'), nextval('down')"),
              std::vector<std::string>{"10 | -1 | -6"});
  }
  auto again = make_our_engine(path);
  // currval belongs to the session that drew the value.
  EXPECT_EQ(
      rows_of(*again, "SELECT currval('up')"),
      std::vector<std::string>{
          "error Parse error: currval of sequence \"up\" is not yet defined in this session"});
  // The position and the bounds come from the stored rows: 12, then the
  // maximum 14 is reached; the descending one cycles back to its maximum.
  EXPECT_EQ(
      rows_of(*again, "SELECT nextval('up'), nextval('up'), nextval('down'), nextval('down')"),
      std::vector<std::string>{"12 | 14 | -11 | -1"});
  EXPECT_EQ(rows_of(*again, "SELECT nextval('up')"),
            std::vector<std::string>{"error nextval: reached maximum value of sequence \"up\""});
  EXPECT_EQ(rows_of(*again, "SELECT currval('up'), currval('down')"),
            std::vector<std::string>{"14 | -1"});
}

TEST(SequenceFile, TheShellReadsTheBackingTables) {
  const std::string path = fresh_dir("seqfile_shell") + "/t.db";
  {
    auto ours = make_our_engine(path);
    seqfile_run_ok(*ours, "CREATE SEQUENCE s START 3");
    seqfile_run_ok(*ours, "CREATE SEQUENCE gone");
    EXPECT_EQ(rows_of(*ours, "SELECT nextval('s'), nextval('s')"),
              std::vector<std::string>{"3 | 4"});
    seqfile_run_ok(*ours, "DROP SEQUENCE gone");
  }
  EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check"), "'ok'\n");
  EXPECT_EQ(stock_shell(path, "SELECT name FROM sqlite_schema"), "'__qorda_internal_seq_s'\n");
  EXPECT_EQ(stock_shell(path, "SELECT * FROM \"__qorda_internal_seq_s\""),
            "4,1,3,1,1,9223372036854775807,0\n");
}

TEST(SequenceFile, ASequenceOfAnAttachedDatabaseLivesInThatFile) {
  const std::string dir = fresh_dir("seqfile_attach");
  {
    auto ours = make_our_engine(dir + "/main.db", std::string("attach"));
    seqfile_run_ok(*ours, "ATTACH '" + dir + "/aux.db' AS aux");
    seqfile_run_ok(*ours, "CREATE SEQUENCE aux.s START 7");
    EXPECT_EQ(rows_of(*ours, "SELECT nextval('aux.s'), nextval('AUX.S')"),
              std::vector<std::string>{"7 | 8"});
    // Unqualified names are the main database's.
    EXPECT_EQ(rows_of(*ours, "SELECT nextval('s')"),
              std::vector<std::string>{"error Parse error: sequence \"s\" does not exist"});
    seqfile_run_ok(*ours, "CREATE SEQUENCE aux.gone");
    seqfile_run_ok(*ours, "DROP SEQUENCE aux.gone");
  }
  EXPECT_EQ(stock_shell(dir + "/main.db", "SELECT count(*) FROM sqlite_schema"), "0\n");
  EXPECT_EQ(stock_shell(dir + "/aux.db", "SELECT name FROM sqlite_schema"),
            "'__qorda_internal_seq_s'\n");
  EXPECT_EQ(stock_shell(dir + "/aux.db", "SELECT value, is_called FROM \"__qorda_internal_seq_s\""),
            "8,1\n");
}

// Backing tables written by another tool, each unable to describe its
// sequence.
TEST(SequenceFile, ABackingTableThatCannotDescribeItsSequenceRefusesTheOpen) {
  const std::string table =
      "CREATE TABLE \"__qorda_internal_seq_s\"(value INTEGER PRIMARY KEY,is_called INTEGER,"
      "start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);";
  const std::string prefix =
      "internal sequence backing table \"__qorda_internal_seq_s\" for sequence "
      "\"s\"";
  const struct {
    const char* rows;
    std::string error;
  } cases[] = {
      {"", prefix + " is empty; the descriptor metadata row must always be present"},
      {"INSERT INTO \"__qorda_internal_seq_s\" VALUES (1, 0, 1, 0, 1, 10, 0);",
       prefix + " descriptor is invalid: Parse error: INCREMENT must not be zero"},
      {"INSERT INTO \"__qorda_internal_seq_s\" VALUES (1, 0, 1, NULL, 1, 10, 0);",
       prefix + ": descriptor row read failed: Conversion error: Expected integer value"},
      {"INSERT INTO \"__qorda_internal_seq_s\" VALUES (1, 0, 1, 'x', 1, 10, 0);",
       prefix + ": descriptor row read failed: Conversion error: Expected integer value"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = fresh_dir("seqfile_bad_" + std::to_string(n++)) + "/t.db";
    ASSERT_EQ(stock_shell(path, table + c.rows), "");
    auto ours = make_our_engine(path);
    Outcome o = ours->run("SELECT 1", {});
    ASSERT_TRUE(o.error) << c.rows;
    EXPECT_NE(o.error->find(c.error), std::string::npos) << *o.error;
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
