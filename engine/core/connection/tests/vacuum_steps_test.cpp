// VACUUM never waits for its own I/O: on a back-end whose completions
// finish only when it is stepped, the statement hands every wait back to
// its caller (the rebuild's reads and writes, each 64-page batch read from
// the temporary log and written to the source's), and the caller's steps
// carry it to the end with the rows, and nothing else, left.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/core/connection/statement.h"
#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/io/sim.h"

namespace qorda_core {
namespace {

struct Deferred {
  std::shared_ptr<io::SimIO> sim;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit Deferred(std::uint64_t seed)
      : sim(std::make_shared<io::SimIO>(io::SimOptions{.seed = seed, .defer = true})) {
    open();
  }
  // A new database object on the same file: nothing of it is cached.
  void open() {
    conn.reset();
    db.reset();
    DatabaseFeatures f;
    f.vacuum = true;
    auto d = Database::open_file(sim, "/v.db", DatabaseOpenFlags{}, f);
    EXPECT_TRUE(d.ok()) << d.error().to_string();
    if (!d.ok()) return;
    db = d.value();
    conn = db->connect().value();
  }
  std::string rows(const std::string& sql) const { return lib_test::rows_of(*conn, sql); }
};

// Steps `sql` to its end; the number of times it handed back I/O, or -1
// after an error.
int waits_of(Connection& conn, const std::string& sql, std::string* error) {
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) {
    *error = stmt.error().to_string();
    return -1;
  }
  int waits = 0;
  for (;;) {
    auto r = stmt.value()->step();
    if (!r.ok()) {
      *error = r.error().to_string();
      return -1;
    }
    if (r.value() == StepResult::Done) return waits;
    if (r.value() != StepResult::IO) {
      *error = "unexpected step result";
      return -1;
    }
    ++waits;
    if (auto ran = stmt.value()->run_once(); !ran.ok()) {
      *error = ran.error().to_string();
      return -1;
    }
  }
}

// Rows of about a page each: `rows` of them fill that many leaves; two of
// three deleted leave free pages behind.
std::string fill_sql(int rows) {
  std::string sql =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX t_b ON t(b);"
      "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;";
  for (int i = 1; i <= rows; ++i) {
    sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", printf('%03000d', " +
           std::to_string(i) + "));";
  }
  return sql +
         "INSERT INTO w SELECT printf('k%05d', a), a FROM t;"
         "DELETE FROM t WHERE a % 3 <> 0; DELETE FROM w WHERE v % 3 <> 0;";
}

TEST(VacuumSteps, InPlaceHandsEveryWaitBackToItsCaller) {
  struct Case {
    std::uint64_t seed;
    int rows;
  };
  for (const Case& c : {Case{1, 40}, Case{2, 200}, Case{3, 400}}) {
    SCOPED_TRACE(c.rows);
    Deferred d(c.seed);
    ASSERT_TRUE(d.conn);
    ASSERT_EQ(lib_test::run_on(*d.conn, fill_sql(c.rows)), "");
    const std::string before = d.rows("SELECT count(*), sum(a), sum(length(b)) FROM t");
    const std::string w_before = d.rows("SELECT count(*), sum(v) FROM w");
    const long pages_before = std::stol(d.rows("PRAGMA page_count"));
    ASSERT_GT(std::stol(d.rows("PRAGMA freelist_count")), 0);
    std::string error;
    const int waits = waits_of(*d.conn, "VACUUM", &error);
    ASSERT_GE(waits, 0) << error;
    const long pages_after = std::stol(d.rows("PRAGMA page_count"));
    EXPECT_LT(pages_after, pages_before);
    // Each batch of the copy waits at least for its read and its write.
    const long batches = (pages_after + 63) / 64;
    EXPECT_GE(waits, 2 * batches) << pages_after << " pages";
    EXPECT_EQ(d.rows("PRAGMA freelist_count"), "0");
    EXPECT_EQ(d.rows("SELECT count(*), sum(a), sum(length(b)) FROM t"), before);
    EXPECT_EQ(d.rows("SELECT count(*), sum(v) FROM w"), w_before);
    EXPECT_EQ(d.rows("PRAGMA integrity_check"), "ok");
    // A second connection reads the compacted file too.
    auto other = d.db->connect().value();
    EXPECT_EQ(lib_test::rows_of(*other, "SELECT count(*), sum(a), sum(length(b)) FROM t"), before);
  }
}

// VACUUM INTO waits for the reads of its source the same way (a source
// opened afresh, so none of its pages is cached); the new file is the
// stock library's to read.
TEST(VacuumSteps, IntoHandsTheSourceWaitsBack) {
  lib_test::ScratchDir dir("vacuum_steps_into");
  Deferred d(5);
  ASSERT_TRUE(d.conn);
  ASSERT_EQ(lib_test::run_on(*d.conn, fill_sql(150)), "");
  d.open();
  ASSERT_TRUE(d.conn);
  const std::string out = dir.file("into.db");
  std::string error;
  const int waits = waits_of(*d.conn, "VACUUM INTO '" + out + "'", &error);
  ASSERT_GE(waits, 1) << error;
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open(out.c_str(), &stock), SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(stock, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lib_test::rows_of_stock(stock, "SELECT count(*), sum(a), sum(length(b)) FROM t"),
            d.rows("SELECT count(*), sum(a), sum(length(b)) FROM t"));
  EXPECT_EQ(lib_test::rows_of_stock(stock, "SELECT count(*), sum(v) FROM w"),
            d.rows("SELECT count(*), sum(v) FROM w"));
  EXPECT_EQ(lib_test::rows_of_stock(stock, "PRAGMA freelist_count"), "0");
  sqlite3_close(stock);
  // The connection is back in autocommit mode, with nothing held.
  EXPECT_EQ(lib_test::run_on(*d.conn, "BEGIN; INSERT INTO t VALUES (100000, 'x'); COMMIT"), "");
}

}  // namespace
}  // namespace qorda_core
