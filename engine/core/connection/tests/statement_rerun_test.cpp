// A statement prepared once and run again after a reset reads and writes
// the trees as they are at that run: writes between the runs (page splits,
// pages freed, a table dropped and made again, another connection's
// commit, a rolled-back transaction) show in the next run exactly as the
// stock library shows them. A run reset on its first row gives back its
// snapshot too: another connection's commit shows in the next run, and a
// truncating checkpoint finds no reader in its way.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

// One action of a script: run `sql` to its end on the first connection
// or on a second one over the same file (QueryOther compares its rows),
// or run the statement prepared at the start with `bind` as ?1 and record
// its rows (FirstRow: only its first row, then reset while on it).
struct Action {
  enum Kind { Exec, ExecOther, QueryOther, Rerun, FirstRow } kind;
  std::string sql;
  std::int64_t bind = 0;
};

struct RerunCase {
  const char* name;
  const char* setup;
  const char* statement;
  std::vector<Action> script;
};

// The rows of one run of a prepared statement as "a|b;c|d"; with
// `first_only` the first row, the run reset while it stands on it.
std::string ours_run(Statement& st, std::int64_t bind, bool first_only = false) {
  if (st.parameters_count() > 0) {
    auto b = st.bind_at(1, types::Value::integer(bind));
    if (!b.ok()) return b.error().to_string();
  }
  std::string out;
  for (;;) {
    auto r = st.step();
    if (!r.ok()) {
      (void)st.reset();
      return r.error().to_string();
    }
    if (r.value() == StepResult::IO) {
      auto io = st.run_once();
      if (!io.ok()) return io.error().to_string();
      continue;
    }
    if (r.value() != StepResult::Row) break;
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < st.row().size(); ++i) out += (i ? "|" : "") + st.row()[i].display();
    if (first_only) break;
  }
  auto reset = st.reset();
  if (!reset.ok()) return reset.error().to_string();
  return out;
}

std::string stock_run(sqlite3* db, sqlite3_stmt* st, std::int64_t bind, bool first_only = false) {
  if (sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_int64(st, 1, bind);
  int rc = 0;
  std::string out = lib_test::step_rows_of_stock(st, rc, first_only);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE && !(first_only && rc == SQLITE_ROW))
    return std::string("error: ") + sqlite3_errmsg(db);
  return out;
}

// 2000 rows of (n, n % 50, a 100-character text), counted from the digits
// table every setup makes: enough to split the table's and the index's
// root pages.
constexpr const char* kFill =
    "INSERT INTO t SELECT n, n % 50, printf('%0100d', n) FROM (SELECT a.x * 1000 + b.x * 100 + "
    "c.x * 10 + e.x + 1 AS n FROM d a, d b, d c, d e) WHERE n <= 2000";
constexpr const char* kDigits =
    "CREATE TABLE d(x);INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);";

const std::vector<RerunCase>& cases() {
  static const std::vector<RerunCase> k = {
      {"a rowid lookup after the table grows past its root page",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT)",
       "SELECT id, k FROM t WHERE id = ?1",
       {{Action::Rerun, "", 7},
        {Action::Exec, kFill},
        {Action::Rerun, "", 7},
        {Action::Rerun, "", 1999},
        {Action::Exec, "DELETE FROM t WHERE id > 10"},
        {Action::Rerun, "", 1999},
        {Action::Rerun, "", 7}}},
      {"an index range count while rows come and go",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT);CREATE INDEX t_k ON t(k)",
       "SELECT count(*), min(id), max(id) FROM t WHERE k = ?1",
       {{Action::Rerun, "", 3},
        {Action::Exec, kFill},
        {Action::Rerun, "", 3},
        {Action::Exec, "DELETE FROM t WHERE id % 3 = 0"},
        {Action::Rerun, "", 3},
        {Action::Exec, "UPDATE t SET k = 3 WHERE id % 7 = 0"},
        {Action::Rerun, "", 3},
        {Action::Rerun, "", 49}}},
      {"an insert run once per row, the table emptied between",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT);CREATE INDEX t_k ON t(k)",
       "INSERT INTO t VALUES (?1, ?1 % 5, printf('%0200d', ?1))",
       {{Action::Rerun, "", 1},
        {Action::Rerun, "", 2},
        {Action::Exec, "DELETE FROM t"},
        {Action::Rerun, "", 3},
        {Action::Exec, "SELECT 1"},
        {Action::Rerun, "", 4}}},
      // Each run's row is built in the buffer of the one before when it
      // fits; a longer row, and one past the size a reset keeps, must be
      // whole too.
      {"an insert run once per row, the rows growing and shrinking",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT)",
       "INSERT INTO t VALUES (?1, ?1 % 5, printf('%d-', ?1) || hex(zeroblob(?1)))",
       {{Action::Rerun, "", 10},
        {Action::Rerun, "", 3000},
        {Action::Rerun, "", 5},
        {Action::Rerun, "", 40000},
        {Action::Rerun, "", 7},
        {Action::Exec, "SELECT 1"},
        {Action::Rerun, "", 20}}},
      {"a scan after its table is dropped and made again",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT);CREATE TABLE s(x)",
       "SELECT count(*), sum(k) FROM t WHERE id >= ?1",
       {{Action::Exec, kFill},
        {Action::Rerun, "", 1000},
        {Action::Exec,
         "DROP TABLE t;CREATE TABLE s2(y);"
         "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT);"
         "INSERT INTO t VALUES (1000, 5, 'x'), (1001, 6, 'y')"},
        {Action::Rerun, "", 1000},
        {Action::Exec, "DROP TABLE s;DROP TABLE s2"},
        {Action::Rerun, "", 1}}},
      {"a lookup after another connection's commit",
       "PRAGMA journal_mode=WAL;CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT);"
       "CREATE INDEX t_k ON t(k)",
       "SELECT count(*), max(id) FROM t WHERE k = ?1",
       {{Action::Rerun, "", 4},
        {Action::ExecOther, kFill},
        {Action::Rerun, "", 4},
        {Action::ExecOther, "DELETE FROM t WHERE id < 1500"},
        {Action::Rerun, "", 4}}},
      {"a range read reset on its first row, between another connection's writes",
       "PRAGMA journal_mode=WAL;CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT);"
       "CREATE INDEX t_k ON t(k)",
       "SELECT id, k FROM t WHERE id >= ?1 ORDER BY id",
       {{Action::ExecOther, kFill},
        {Action::FirstRow, "", 10},
        {Action::ExecOther, "DELETE FROM t WHERE id < 1500"},
        {Action::FirstRow, "", 10},
        {Action::QueryOther, "PRAGMA wal_checkpoint(TRUNCATE)"},
        {Action::FirstRow, "", 1700},
        {Action::ExecOther, "UPDATE t SET id = id - 1000 WHERE id >= 1600"},
        {Action::FirstRow, "", 10},
        {Action::QueryOther, "PRAGMA wal_checkpoint(TRUNCATE)"},
        {Action::Rerun, "", 1990}}},
      {"a lookup after a transaction that wrote it is rolled back",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, v TEXT);CREATE INDEX t_k ON t(k)",
       "SELECT count(*), max(id) FROM t WHERE k = ?1",
       {{Action::Exec, kFill},
        {Action::Exec, "BEGIN"},
        {Action::Exec, "DELETE FROM t WHERE id > 100"},
        {Action::Rerun, "", 4},
        {Action::Exec, "ROLLBACK"},
        {Action::Rerun, "", 4}}},
  };
  return k;
}

std::string script_of(const RerunCase& c) {
  std::string out;
  for (const Action& a : c.script) {
    if (a.kind == Action::Rerun || a.kind == Action::FirstRow) {
      out += (a.kind == Action::Rerun ? "run " : "first row of ") + std::to_string(a.bind);
    } else {
      out += a.sql;
    }
    out += "\n";
  }
  return out;
}

TEST(StatementRerun, EachRunSeesTheTreesAsTheyAreThen) {
  lib_test::ScratchDir dir("rerun");
  int n = 0;
  for (const RerunCase& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + "\n" + script_of(c));
    const std::string base = dir.file("case" + std::to_string(n++));
    lib_test::Session ours = lib_test::Session::open(base + "_ours.db");
    ASSERT_TRUE(ours.conn);
    lib_test::Session ours_other = lib_test::Session::open(base + "_ours.db");
    ASSERT_TRUE(ours_other.conn);
    sqlite3* stock = nullptr;
    sqlite3* stock_other = nullptr;
    ASSERT_EQ(sqlite3_open((base + "_stock.db").c_str(), &stock), SQLITE_OK);
    const std::string setup = std::string(kDigits) + c.setup;
    ASSERT_EQ(ours.run(setup), "");
    ASSERT_EQ(lib_test::run_on_stock(stock, setup), "");
    ASSERT_EQ(sqlite3_open((base + "_stock.db").c_str(), &stock_other), SQLITE_OK);
    auto prepared = ours.conn->prepare(c.statement);
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    std::unique_ptr<Statement> st = std::move(prepared).value();
    sqlite3_stmt* sst = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(stock, c.statement, -1, &sst, nullptr), SQLITE_OK);
    for (const Action& a : c.script) {
      switch (a.kind) {
        case Action::Exec:
          EXPECT_EQ(ours.run(a.sql), "") << a.sql;
          EXPECT_EQ(lib_test::run_on_stock(stock, a.sql), "") << a.sql;
          break;
        case Action::ExecOther:
          EXPECT_EQ(ours_other.run(a.sql), "") << a.sql;
          EXPECT_EQ(lib_test::run_on_stock(stock_other, a.sql), "") << a.sql;
          break;
        case Action::QueryOther:
          EXPECT_EQ(ours_other.rows(a.sql), lib_test::rows_of_stock(stock_other, a.sql)) << a.sql;
          break;
        case Action::Rerun:
          EXPECT_EQ(ours_run(*st, a.bind), stock_run(stock, sst, a.bind)) << "run " << a.bind;
          break;
        case Action::FirstRow:
          EXPECT_EQ(ours_run(*st, a.bind, true), stock_run(stock, sst, a.bind, true))
              << "first row of " << a.bind;
          break;
      }
    }
    // What the runs wrote, read afresh on both.
    const char* check = "SELECT count(*), sum(id), sum(k), sum(length(v)) FROM t";
    EXPECT_EQ(ours.rows(check), lib_test::rows_of_stock(stock, check));
    EXPECT_EQ(ours.rows("PRAGMA integrity_check"), "ok");
    sqlite3_finalize(sst);
    sqlite3_close(stock_other);
    sqlite3_close(stock);
    st.reset();
    ours_other.close();
    ours.close();
  }
}

}  // namespace
}  // namespace qorda_core
