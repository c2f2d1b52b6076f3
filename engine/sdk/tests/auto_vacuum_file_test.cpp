// Files the stock sqlite3 shell (a black-box peer) made in an auto-vacuum
// mode. Ours reads them and answers the mode the header holds, and refuses
// every write before it changes a page: a write that kept no pointer map
// would leave a file the stock integrity check rejects. After the refused
// writes the stock library finds the file sound and unchanged.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

// Rows on several leaves, an index, rows with overflow chains and free
// pages from a dropped table: the pages a write would move, split, free or
// take from the freelist.
constexpr const char* kContent =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
    "CREATE INDEX t_b ON t(b);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
    "  INSERT INTO t SELECT i, printf('row %04d', i), zeroblob(i * 7) FROM n;"
    "INSERT INTO t VALUES (500, 'long', zeroblob(5000));"
    "CREATE TABLE gone(x);"
    "INSERT INTO gone VALUES (zeroblob(3000));"
    "DROP TABLE gone;";

// What the stock shell reads of the file: the checks, the mode and every row.
constexpr const char* kDump =
    "PRAGMA integrity_check; PRAGMA auto_vacuum; PRAGMA freelist_count;"
    " SELECT a, b, length(c) FROM t ORDER BY a;"
    " SELECT name, rootpage FROM sqlite_schema ORDER BY name;";

struct ModeCase {
  const char* pragma;
  const char* journal;
  const char* mode;     // PRAGMA auto_vacuum as the stock library answers it
  const char* refusal;  // the text of our refusal
};

const ModeCase kModes[] = {
    {"PRAGMA auto_vacuum=FULL;", "DELETE", "1", "Full auto-vacuum is not supported"},
    {"PRAGMA auto_vacuum=FULL;", "WAL", "1", "Full auto-vacuum is not supported"},
    {"PRAGMA auto_vacuum=INCREMENTAL;", "WAL", "2", "Incremental auto-vacuum is not supported"},
};

// Each kind of write: one that fits in its page, one that splits a leaf,
// one with an overflow chain, in-place and moving updates, deletes that
// free pages, schema changes, VACUUM, and a write inside a transaction.
const char* const kWrites[] = {
    "INSERT INTO t VALUES (121, 'x', 1)",
    "INSERT INTO t SELECT a + 1000, b, c FROM t",
    "INSERT INTO t VALUES (9000, 'big', zeroblob(20000))",
    "UPDATE t SET c = 7 WHERE a = 3",
    "UPDATE t SET c = zeroblob(4000) WHERE a = 5",
    "DELETE FROM t WHERE a = 500",
    "DELETE FROM t WHERE a % 2 = 0",
    "CREATE TABLE more(x)",
    "CREATE INDEX t_c ON t(c)",
    "DROP INDEX t_b",
    "DROP TABLE t",
    "ALTER TABLE t ADD COLUMN d",
    "PRAGMA user_version = 5",
    "VACUUM",
};

TEST(AutoVacuumFile, OursReadsTheModeAndRefusesEveryWriteLeavingTheFileSound) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(std::string(m.pragma) + " " + m.journal);
    const std::string dir = fresh_dir(std::string("auto_vacuum_") + m.mode + m.journal);
    const std::string path = dir + "/av.db";
    const std::string made =
        stock_shell(path, std::string("PRAGMA page_size=1024; ") + m.pragma +
                              " PRAGMA journal_mode=" + m.journal + ";" + kContent);
    ASSERT_EQ(made.find("rror"), std::string::npos) << made;
    const std::string before = stock_shell(path, kDump);
    ASSERT_EQ(before.rfind("'ok'\n" + std::string(m.mode) + "\n", 0), 0U) << before;
    {
      auto ours = make_our_engine(path, "autovacuum,vacuum");
      EXPECT_EQ(rows_of(*ours, "PRAGMA auto_vacuum"), std::vector<std::string>{m.mode});
      EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
      for (const char* w : kWrites) {
        SCOPED_TRACE(w);
        const Outcome o = ours->run(w, {});
        ASSERT_TRUE(o.error.has_value());
        EXPECT_NE(o.error->find(m.refusal), std::string::npos) << *o.error;
      }
      ASSERT_FALSE(ours->run("BEGIN", {}).error);
      // Every write of the transaction is refused, not only its first.
      for (const char* w : {"INSERT INTO t VALUES (122, 'y', 2)", "UPDATE t SET c = 1"}) {
        const Outcome in_txn = ours->run(w, {});
        ASSERT_TRUE(in_txn.error.has_value()) << w;
        EXPECT_NE(in_txn.error->find(m.refusal), std::string::npos) << *in_txn.error;
      }
      (void)ours->run("COMMIT", {});
      EXPECT_EQ(rows_of(*ours, "SELECT count(*), sum(length(c)) FROM t"),
                std::vector<std::string>{"121 | " + std::to_string(7 * 120 * 121 / 2 + 5000)});
    }
    EXPECT_EQ(stock_shell(path, kDump), before);
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
