// PRAGMA integrity_check over WITHOUT ROWID tables: rows are read from the
// table's key-ordered B-tree, NOT NULL and CHECK hold per row, and each
// index entry is looked up by its columns followed by the table's key
// columns it does not hold. The damaged file is made with the stock
// library (checks switched off, definitions edited under writable_schema),
// and both engines must report the same findings in the same order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

void run_wr_script(SqlEngine& e, const std::vector<std::string>& script) {
  ASSERT_EQ(first_error(e, script), std::nullopt);
}

// Statements too long for a line are split into adjacent literals.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
// A key declared out of column order, three secondary indexes and a
// CHECK; rows given out of key order.
const std::vector<std::string> kSoundFile = {
    std::string("CREATE TABLE w(a INTEGER, b TEXT, c INTEGER, d TEXT CHECK (d <> 'bad'), ") +
        "PRIMARY KEY (b, a)) WITHOUT ROWID",
    "CREATE INDEX w_c ON w(c)",
    "CREATE INDEX w_m ON w(c)",
    "CREATE INDEX w_d ON w(d, c)",
    "CREATE TABLE plain(k INTEGER PRIMARY KEY, v TEXT NOT NULL)",
    std::string("INSERT INTO w VALUES (1, 'x', 1, 'p'), (2, 'x', 20, NULL), ") +
        "(3, 'a', 3, 'q'), (1, 'y', 3, 'r')",
    "INSERT INTO plain VALUES (1, 'one')",
};

TEST(IntegrityWithoutRowid, ASoundFileIsOkOnBoth) {
  const std::string path = fresh_dir("integrity_wr_sound") + "/m.db";
  {
    auto stock = make_sqlite_engine(path);
    run_wr_script(*stock, kSoundFile);
    EXPECT_EQ(rows_of(*stock, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
  }
  auto ours = make_our_engine(path);
  EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"});
  EXPECT_EQ(rows_of(*ours, "PRAGMA quick_check"), std::vector<std::string>{"'ok'"});
}

TEST(IntegrityWithoutRowid, DamagedRowsAndIndexesAreFoundAsTheStockLibraryFindsThem) {
  const std::string path = fresh_dir("integrity_wr_damaged") + "/m.db";
  {
    auto stock = make_sqlite_engine(path);
    run_wr_script(*stock, kSoundFile);
    run_wr_script(*stock,
                  {
                      // A row that fails the CHECK.
                      "PRAGMA ignore_check_constraints = ON",
                      "INSERT INTO w VALUES (5, 'z', 50, 'bad')",
                      "PRAGMA ignore_check_constraints = OFF",
                      // w_c claims uniqueness its entries lack, w_m claims a
                      // column its entries do not hold, d becomes NOT NULL
                      // over a row holding NULL.
                      "PRAGMA writable_schema = ON",
                      std::string("UPDATE sqlite_schema SET sql = ") +
                          "'CREATE UNIQUE INDEX w_c ON w(c)' WHERE name = 'w_c'",
                      std::string("UPDATE sqlite_schema SET sql = ") +
                          "'CREATE INDEX w_m ON w(a)' WHERE name = 'w_m'",
                      std::string("UPDATE sqlite_schema SET sql = 'CREATE TABLE w(a INTEGER, ") +
                          "b TEXT, c INTEGER, d TEXT NOT NULL CHECK (d <> ''bad''), " +
                          "PRIMARY KEY (b, a)) WITHOUT ROWID' WHERE name = 'w'",
                      "PRAGMA writable_schema = OFF",
                  });
    // NOLINTEND(bugprone-suspicious-missing-comma)
  }
  // The stock library's findings on this file, in its order: rows in key
  // order ('a',3), ('x',1), ('x',2), ('y',1), ('z',5).
  const std::vector<std::string> full = {
      "'non-unique entry in index w_c'", "'NULL value in w.d'",
      "'row 3 missing from index w_m'",  "'row 4 missing from index w_m'",
      "'CHECK constraint failed in w'",  "'row 5 missing from index w_m'",
  };
  const std::vector<std::string> quick = {"'NULL value in w.d'", "'CHECK constraint failed in w'"};
  auto stock = make_sqlite_engine(path);
  EXPECT_EQ(rows_of(*stock, "PRAGMA integrity_check"), full);
  EXPECT_EQ(rows_of(*stock, "PRAGMA quick_check"), quick);
  stock.reset();
  auto ours = make_our_engine(path);
  EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), full);
  EXPECT_EQ(rows_of(*ours, "PRAGMA quick_check"), quick);
  EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check(2)"),
            (std::vector<std::string>{full[0], full[1]}));
}

}  // namespace
}  // namespace qorda_sdk::testing
