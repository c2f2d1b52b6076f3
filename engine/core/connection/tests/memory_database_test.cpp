// An in-memory database whose transactions dirty far more pages than its
// cache holds: the dirty pages stay in memory until the commit, so a
// rollback of the whole transaction, of a statement and of a savepoint must
// still restore every page, and a second connection must keep its snapshot
// while the writer commits and empties the log. The expected answers are
// the stock library's on the same script.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/io/memory.h"

namespace qorda_core {
namespace {

using lib_test::rows_of;
using lib_test::rows_of_stock;
using lib_test::run_on;
using lib_test::run_on_stock;

struct MemoryStep {
  std::string sql;
  // The rows a query gives, or "error" where the statement must fail.
  std::string rows;
};

struct MemoryScript {
  std::string what;
  std::vector<MemoryStep> steps;
};

// 3,000-byte blobs: a 40-page cache fills after some fifty rows. The
// numbers 1 .. 6,000 come from a table, the same on both sides.
std::string memory_setup() {
  std::string sql =
      "PRAGMA cache_size = 40; CREATE TABLE n(value INTEGER); INSERT INTO n VALUES (1)";
  for (int i = 2; i <= 6000; ++i) sql += ",(" + std::to_string(i) + ")";
  return sql +
         "; CREATE TABLE b(id INTEGER PRIMARY KEY, x BLOB);"
         "INSERT INTO b SELECT value, zeroblob(3000) FROM n WHERE value <= 100";
}
const std::string kMemorySetup = memory_setup();

std::string numbers(int from, int to) {
  return "n WHERE value BETWEEN " + std::to_string(from) + " AND " + std::to_string(to);
}

std::vector<MemoryScript> memory_scripts() {
  const std::string fill =
      "INSERT INTO b SELECT value, randomblob(3000) FROM " + numbers(1001, 2000) + "";
  const std::string check = "SELECT count(*), sum(length(x)), min(id), max(id) FROM b";
  return {
      {"a transaction rolled back whole",
       {{"BEGIN", ""}, {fill, ""}, {check, ""}, {"ROLLBACK", ""}, {check, ""}}},
      {"a statement that fails part-way inside a transaction",
       {{"BEGIN", ""},
        {fill, ""},
        {"INSERT INTO b SELECT value, randomblob(3000) FROM " + numbers(2001, 3000) +
             " "
             "UNION ALL SELECT 5, x'00'",
         "error"},
        {check, ""},
        {"COMMIT", ""},
        {check, ""}}},
      {"a savepoint rolled back and the rest committed",
       {{"BEGIN", ""},
        {"DELETE FROM b WHERE id <= 50", ""},
        {"SAVEPOINT s", ""},
        {fill, ""},
        {"UPDATE b SET x = zeroblob(10) WHERE id > 50", ""},
        {"ROLLBACK TO s", ""},
        {"RELEASE s", ""},
        {"COMMIT", ""},
        {check, ""}}},
      {"two large transactions committed one after the other",
       {{fill, ""},
        {"DELETE FROM b WHERE id % 3 = 0", ""},
        {"INSERT INTO b SELECT value, randomblob(2000) FROM " + numbers(5001, 6000) + "", ""},
        {check, ""},
        {"PRAGMA integrity_check", ""}}},
  };
}

// Runs a script on the stock library to fill in the rows each query gives.
std::vector<MemoryStep> memory_stock_answers(const MemoryScript& s) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(run_on_stock(db, kMemorySetup.c_str()), "");
  std::vector<MemoryStep> out;
  for (const MemoryStep& st : s.steps) {
    std::string rows = rows_of_stock(db, st.sql);
    if (rows.starts_with("error")) rows = "error";
    out.push_back({st.sql, rows});
  }
  sqlite3_close(db);
  return out;
}

TEST(MemoryDatabase, RollbacksRestoreEveryPageOfATransactionLargerThanTheCache) {
  for (const MemoryScript& s : memory_scripts()) {
    SCOPED_TRACE(s.what);
    auto db = Database::open_file(std::make_shared<io::MemoryIO>(), ":memory:");
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    auto conn = db.value()->connect().value();
    ASSERT_EQ(run_on(*conn, kMemorySetup), "");
    for (const MemoryStep& want : memory_stock_answers(s)) {
      std::string got = rows_of(*conn, want.sql);
      if (want.rows == "error") {
        EXPECT_NE(got.find("UNIQUE constraint failed"), std::string::npos) << want.sql;
      } else {
        EXPECT_EQ(got, want.rows) << want.sql;
      }
    }
  }
}

TEST(MemoryDatabase, AReaderKeepsItsSnapshotWhileTheWriterCommitsAndEmptiesTheLog) {
  auto io = std::make_shared<io::MemoryIO>();
  auto db = Database::open_file(io, ":memory:");
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  auto writer = db.value()->connect().value();
  ASSERT_EQ(run_on(*writer, kMemorySetup), "");
  auto reader = db.value()->connect().value();
  // A small cache, so the reader's queries read the database, not its cache.
  ASSERT_EQ(run_on(*reader, "PRAGMA cache_size = 10; BEGIN"), "");
  const std::string check = "SELECT count(*), sum(length(x)) FROM b";
  EXPECT_EQ(rows_of(*reader, check), "100|300000");
  // Enough frames for the commit to checkpoint; the reader's snapshot
  // keeps the log from being emptied.
  ASSERT_EQ(run_on(*writer,
                   "INSERT INTO b SELECT value, randomblob(3000) FROM generate_series(1001, 3000)"),
            "");
  EXPECT_EQ(rows_of(*reader, check), "100|300000");
  ASSERT_EQ(run_on(*reader, "COMMIT"), "");
  EXPECT_EQ(rows_of(*reader, check), "2100|6300000");
  // With the reader gone the next commit's checkpoint may empty the log.
  ASSERT_EQ(run_on(*writer, "DELETE FROM b WHERE id > 2000"), "");
  EXPECT_EQ(rows_of(*reader, check), "1100|3300000");
  EXPECT_EQ(rows_of(*writer, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qorda_core
