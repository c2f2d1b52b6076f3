// Views kept by their circuits, through SQL: a filter, a projection, a
// join, grouping with count, sum, avg, min and max, and DISTINCT, over
// integer, text, real and numeric columns, under
// random transactions of inserts, updates and deletes, some rolled back
// whole, some to a savepoint, some with a statement that fails part way
// (its rows and its changes to the views both undone). After every
// transaction each view holds what its SELECT gives afresh, on our engine
// and on the stock library over the same statements; inside transactions
// the views show the transaction's own changes. Part way the file is
// reopened and the stock library checks it. OMBRY_MV_LIVE_TXNS sets the
// number of transactions (the default keeps the suite quick).
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

struct LiveView {
  const char* name;
  const char* select;  // as written in the view
  const char* read;    // the columns read back from the view
  const char* fresh;   // the same columns from the SELECT itself
};

// avg is read truncated to six places: a mean ending in a half at the last
// kept digit rounds differently from the stock library's round().
const std::vector<LiveView>& live_views() {
  static const std::vector<LiveView> views = {
      {"filt", "SELECT id, g, x FROM t WHERE x > 10", "id, g, x", "id, g, x FROM t WHERE x > 10"},
      {"proj", "SELECT id, x * 2 AS dx, g + 1 AS g1, s FROM t", "id, dx, g1, s",
       "id, x * 2, g + 1, s FROM t"},
      {"joined", "SELECT t.id AS tid, u.b AS ub, t.x + u.a AS sum_ax FROM t JOIN u ON u.a = t.g",
       "tid, ub, sum_ax", "t.id, u.b, t.x + u.a FROM t JOIN u ON u.a = t.g"},
      {"per_g",
       "SELECT g, count(*) AS n, sum(x) AS sx, avg(x) AS ax, min(x) AS mn, max(x) AS mx FROM t "
       "GROUP BY g",
       "g, n, sx, CAST(ax * 1000000 AS INTEGER), mn, mx",
       "g, count(*), sum(x), CAST(avg(x) * 1000000 AS INTEGER), min(x), max(x) FROM t GROUP BY g"},
      {"dist", "SELECT DISTINCT g, s FROM t", "g, s", "DISTINCT g, s FROM t"},
      {"per_b", "SELECT b, count(*) AS n, min(a) AS ma, max(a) AS xa FROM u GROUP BY b",
       "b, n, ma, xa", "b, count(*), min(a), max(a) FROM u GROUP BY b"},
      // A real column meets an integer one: 1.0 and 1 are join partners.
      {"wjoin", "SELECT t.id AS tid, w.id AS wid, w.v AS wv FROM t JOIN w ON w.k = t.g",
       "tid, wid, wv", "t.id, w.id, w.v FROM t JOIN w ON w.k = t.g"},
      {"per_wk",
       "SELECT k, count(*) AS n, sum(v) AS sv, min(v) AS mn, max(v) AS mx FROM w GROUP BY k",
       "k, n, sv, mn, mx", "k, count(*), sum(v), min(v), max(v) FROM w GROUP BY k"},
      {"wdist", "SELECT DISTINCT k, v FROM w", "k, v", "DISTINCT k, v FROM w"},
      {"w_all", "SELECT count(*) AS n, sum(v) AS sv, min(k) AS mk, max(v) AS xv FROM w",
       "n, sv, mk, xv", "count(*), sum(v), min(k), max(v) FROM w"},
  };
  return views;
}

// Every column in the ORDER BY: the rows compare as multisets.
std::string ordered(const std::string& columns_from) {
  const std::size_t from = columns_from.find(" FROM ");
  const std::string columns =
      from == std::string::npos ? columns_from : columns_from.substr(0, from);
  std::size_t n = 1;
  for (char c : columns) n += c == ',' ? 1 : 0;
  std::string order = " ORDER BY ";
  for (std::size_t i = 1; i <= n; ++i) order += (i > 1 ? ", " : "") + std::to_string(i);
  return order;
}

class LiveWrites {
 public:
  explicit LiveWrites(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(0, 13)) {
      case 0:
      case 1:
        return "INSERT INTO t(id, g, x, s) VALUES (" + maybe_id() + ", " + num(0, 4) + ", " +
               value() + ", " + text() + ")";
      case 2:
        // Two rows: the second may collide and fail the statement after
        // the first was written.
        return "INSERT INTO t(id, g, x, s) VALUES (" + num(1, 60) + ", " + num(0, 4) + ", " +
               value() + ", " + text() + "), (" + num(1, 60) + ", " + num(0, 4) + ", " + value() +
               ", " + text() + ")";
      case 3:
        // May break the CHECK on a later row than the first it changed.
        return "UPDATE t SET x = x + " + num(1, 30) + " WHERE g = " + num(0, 4);
      case 4:
        return "UPDATE t SET g = " + num(0, 4) + ", s = " + text() + " WHERE id % " + num(2, 6) +
               " = " + num(0, 1);
      case 5:
        return "UPDATE OR IGNORE t SET id = id + " + num(1, 20) + " WHERE id = " + num(1, 60);
      case 6:
        return "DELETE FROM t WHERE id = " + num(1, 60) + " OR x < " + num(-40, -20);
      case 7:
        return "INSERT OR REPLACE INTO t VALUES (" + num(1, 60) + ", " + num(0, 4) + ", " +
               value() + ", " + text() + ")";
      case 8:
        return "INSERT OR REPLACE INTO u(a, b) VALUES (" + num(0, 5) + ", " + text() + ")";
      case 9:
        return "UPDATE u SET b = " + text() + " WHERE a = " + num(0, 5);
      case 10:
        return "DELETE FROM u WHERE a = " + num(0, 5);
      case 11:
        return "INSERT OR REPLACE INTO w VALUES (" + num(1, 30) + ", " + real_key() + ", " +
               numeric() + ")";
      case 12:
        return "UPDATE w SET k = " + real_key() + ", v = " + numeric() + " WHERE id % " +
               num(2, 5) + " = " + num(0, 1);
      default:
        return "DELETE FROM w WHERE id = " + num(1, 30) + " OR k = " + real_key();
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::string num(int lo, int hi) { return std::to_string(pick(lo, hi)); }
  std::string maybe_id() { return pick(0, 3) == 0 ? "NULL" : num(1, 60); }
  std::string value() {
    const int k = pick(0, 9);
    if (k == 0) return "NULL";
    if (k == 1) return num(-40, 40) + ".5";
    return num(-40, 50);
  }
  // Keys of a real column: whole values written as integers, reals and
  // text, one no integer equals.
  std::string real_key() {
    static const char* const keys[] = {"0", "1", "2.0", "'3'", "4", "1.5", "NULL"};
    return keys[pick(0, 6)];
  }
  // Values of a numeric column, exact in binary so sums match in any order.
  std::string numeric() {
    const int k = pick(0, 5);
    if (k == 0) return "NULL";
    if (k == 1) return num(-20, 20) + ".25";
    if (k == 2) return "'" + num(0, 9) + "'";
    if (k == 3) return num(-20, 20) + ".0";
    return num(-20, 20);
  }
  std::string text() {
    static const char* const texts[] = {"'apple'", "'Berry'", "'a'", "NULL", "''", "'kiwi'"};
    return texts[pick(0, 5)];
  }
  std::mt19937 rng_;
};

int live_transaction_count() {
  if (const char* env = std::getenv("OMBRY_MV_LIVE_TXNS")) return std::atoi(env);
  return 250;
}

// The first view whose rows differ from its SELECT, run afresh on our
// engine and on the stock library.
std::string first_live_difference(SqlEngine& ours, SqlEngine& stock) {
  for (const auto& v : live_views()) {
    const std::string order = ordered(v.read);
    const auto got = rows_of(ours, std::string("SELECT ") + v.read + " FROM " + v.name + order);
    const auto afresh = rows_of(ours, std::string("SELECT ") + v.fresh + order);
    const auto want = rows_of(stock, std::string("SELECT ") + v.fresh + order);
    if (got != want || afresh != want) {
      std::string out = std::string(v.name) + ": view";
      for (const auto& r : got) out += " [" + r + "]";
      out += " afresh";
      for (const auto& r : afresh) out += " [" + r + "]";
      out += " stock";
      for (const auto& r : want) out += " [" + r + "]";
      return out;
    }
  }
  return "";
}

// The stock library's integrity check of a copy of the file in which each
// view's row names a plain table over the view's B-tree, so the check
// walks those trees too.
std::string stock_integrity(const std::string& dir) {
  const std::string copy = dir + "/check.db";
  std::filesystem::copy_file(dir + "/ours.db", copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::error_code ec;
  std::filesystem::remove(copy + "-wal", ec);
  if (std::filesystem::exists(dir + "/ours.db-wal")) {
    std::filesystem::copy_file(dir + "/ours.db-wal", copy + "-wal");
  }
  return stock_shell(copy,
                     "PRAGMA writable_schema=ON;"
                     "UPDATE sqlite_schema SET type = 'table', tbl_name = name, "
                     "sql = 'CREATE TABLE ' || name || '(c)' WHERE type = 'view';"
                     "PRAGMA writable_schema=OFF;") +
         stock_shell(copy, "PRAGMA integrity_check;");
}

TEST(MaterializedViewLive, CircuitKeptViewsMatchTheirSelectThroughEveryTransaction) {
  const std::string dir = fresh_dir("mv_live");
  auto ours = make_our_engine(dir + "/ours.db", "views");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  const std::vector<std::string> base = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, x INT CHECK (x IS NULL OR x < 70), s TEXT)",
      "CREATE TABLE u(a INT UNIQUE, b TEXT)",
      "CREATE TABLE w(id INTEGER PRIMARY KEY, k REAL, v NUMERIC)",
      "INSERT INTO t VALUES (1, 0, 5, 'apple'), (2, 1, 30, 'Berry')",
      "INSERT INTO t VALUES (3, 1, 40, 'a'), (4, 2, NULL, NULL)",
      "INSERT INTO u VALUES (0, 'zero'), (1, NULL), (2, 'zero')",
      "INSERT INTO w VALUES (1, 1, 2), (2, 1.0, 2.5), (3, 2.5, '4'), (4, NULL, 1)",
  };
  ASSERT_EQ(first_error(*ours, base), std::nullopt);
  ASSERT_EQ(first_error(*stock, base), std::nullopt);
  for (const auto& v : live_views()) {
    ASSERT_EQ(
        first_error(*ours, {std::string("CREATE MATERIALIZED VIEW ") + v.name + " AS " + v.select}),
        std::nullopt)
        << v.name;
    // Stored in the circuit's form: the schema row names the state table.
    EXPECT_EQ(
        rows_of(*ours,
                std::string("SELECT tbl_name FROM sqlite_schema WHERE name = '") + v.name + "'"),
        std::vector<std::string>{std::string("'__qorda_internal_dbsp_state_v1_") + v.name + "'"})
        << v.name;
  }
  ASSERT_EQ(first_live_difference(*ours, *stock), "") << "after create";
  LiveWrites writes(51);
  const int count = live_transaction_count();
  for (int txn = 0; txn < count; ++txn) {
    std::vector<std::string> script = {"BEGIN"};
    const int statements = writes.pick(1, 5);
    const bool savepoint = writes.pick(0, 5) == 0;
    for (int i = 0; i < statements; ++i) {
      if (savepoint && i == 1) script.emplace_back("SAVEPOINT sp");
      script.push_back(writes.next());
    }
    if (savepoint && statements > 1) script.emplace_back("ROLLBACK TO sp");
    for (std::size_t i = 0; i < script.size(); ++i) {
      const auto a = first_error(*ours, {script[i]});
      const auto b = first_error(*stock, {script[i]});
      ASSERT_EQ(a.has_value(), b.has_value()) << script[i] << ": " << a.value_or(b.value_or(""));
      // The views as the open transaction sees them, now and then.
      if (writes.pick(0, 7) == 0) {
        ASSERT_EQ(first_live_difference(*ours, *stock), "")
            << "inside transaction " << txn << " after " << script[i];
      }
    }
    const std::string end = writes.pick(0, 4) == 0 ? "ROLLBACK" : "COMMIT";
    ASSERT_EQ(first_error(*ours, {end}), std::nullopt);
    ASSERT_EQ(first_error(*stock, {end}), std::nullopt);
    ASSERT_EQ(first_live_difference(*ours, *stock), "") << "after transaction " << txn;
    if (txn == count / 2) {
      // Closed and opened again half way: the stored rows, the state and
      // the file as the stock library checks it.
      ours.reset();
      EXPECT_EQ(stock_integrity(dir), "'ok'\n");
      ours = make_our_engine(dir + "/ours.db", "views");
      ASSERT_EQ(first_live_difference(*ours, *stock), "") << "after reopening";
    }
  }
}

// The rows an UPDATE, a REPLACE and a failed statement leave, read inside
// the transaction and after it, against the stock library's answers for
// the same SELECT.
TEST(MaterializedViewLive, ReadsInsideATransactionSeeItsOwnChanges) {
  const std::string dir = fresh_dir("mv_live_reads");
  auto ours = make_our_engine(dir + "/ours.db", "views");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  const std::vector<std::string> base = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, x INT NOT NULL)",
      "INSERT INTO t VALUES (1, 1, 10), (2, 1, 20), (3, 2, 30)",
  };
  ASSERT_EQ(first_error(*ours, base), std::nullopt);
  ASSERT_EQ(first_error(*stock, base), std::nullopt);
  ASSERT_EQ(first_error(*ours, {"CREATE MATERIALIZED VIEW big AS SELECT id, x FROM t WHERE x > 15",
                                "CREATE MATERIALIZED VIEW sums AS SELECT g, sum(x) AS sx, count(*) "
                                "AS n FROM t GROUP BY g"}),
            std::nullopt);
  struct Step {
    const char* sql;
    bool fails = false;
  };
  const std::vector<Step> steps = {
      {"BEGIN"},
      {"UPDATE t SET x = 5 WHERE id = 2"},
      {"INSERT INTO t VALUES (4, 2, 16)"},
      {"REPLACE INTO t VALUES (1, 3, 99)"},
      // The first row goes in, the second fails: both undone.
      {"INSERT INTO t VALUES (5, 1, 50), (6, 1, NULL)", true},
      {"DELETE FROM t WHERE id = 3"},
      {"INSERT INTO t VALUES (3, 2, 31)"},
      {"COMMIT"},
  };
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"SELECT * FROM big ORDER BY id", "SELECT id, x FROM t WHERE x > 15 ORDER BY id"},
      {"SELECT * FROM sums ORDER BY g", "SELECT g, sum(x), count(*) FROM t GROUP BY g ORDER BY g"},
      {"SELECT count(*) FROM big", "SELECT count(*) FROM t WHERE x > 15"},
      {"SELECT x FROM big WHERE id = 2", "SELECT x FROM t WHERE x > 15 AND id = 2"},
      {"SELECT x FROM big WHERE id = 4", "SELECT x FROM t WHERE x > 15 AND id = 4"},
  };
  for (const auto& s : steps) {
    const auto a = first_error(*ours, {s.sql});
    const auto b = first_error(*stock, {s.sql});
    ASSERT_EQ(a.has_value(), s.fails) << s.sql << ": " << a.value_or("");
    ASSERT_EQ(b.has_value(), s.fails) << s.sql;
    for (const auto& [view, fresh] : reads) {
      EXPECT_EQ(rows_of(*ours, view), rows_of(*stock, fresh)) << view << " after " << s.sql;
    }
  }
  // A transaction that only reads a view writes nothing into it.
  ASSERT_EQ(first_error(*ours, {"BEGIN", "SELECT * FROM big", "ROLLBACK"}), std::nullopt);
  EXPECT_EQ(rows_of(*ours, "SELECT * FROM big ORDER BY id"),
            rows_of(*stock, "SELECT id, x FROM t WHERE x > 15 ORDER BY id"));
}

// A view's rows follow its own tables' rows as a read of them gives: a
// column added after rows were written reads as its default in those
// rows, a stored generated column from its own slot, and a temp or
// attached table of the same name is none of the view's. Each view is
// compared, after every step, with its SELECT on the stock library over
// the same statements.
TEST(MaterializedViewLive, ViewsFollowTheirOwnTablesColumnsAsARead) {
  const std::string dir = fresh_dir("mv_live_columns");
  auto ours = make_our_engine(dir + "/ours.db", "views,attach,generated_columns");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  const std::vector<std::string> base = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, x INT)",
      "INSERT INTO t VALUES (1, 1, 10), (2, 1, 20), (3, 2, 30), (4, 3, 40)",
      "ALTER TABLE t ADD COLUMN k INT DEFAULT 7",
      "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'dflt'",
      "INSERT INTO t VALUES (5, 2, 50, 8, 'own')",
      "CREATE TABLE gt(id INTEGER PRIMARY KEY, a INT, b INT AS (a + 1) STORED, c TEXT)",
      "INSERT INTO gt(id, a, c) VALUES (1, 1, 'one'), (2, 2, 'two'), (3, 3, 'three')",
      "CREATE TABLE vt(id INTEGER PRIMARY KEY, a INT, b INT AS (a * 10), c TEXT)",
      "INSERT INTO vt(id, a, c) VALUES (1, 1, 'one'), (2, 2, 'two')",
  };
  ASSERT_EQ(first_error(*ours, base), std::nullopt);
  ASSERT_EQ(first_error(*stock, base), std::nullopt);
  struct View {
    const char* name;
    const char* select;
    const char* fresh;  // the same SELECT over main's tables
    const char* order;  // every column
  };
  const std::vector<View> views = {
      {"added", "SELECT id, x, k, w FROM t WHERE k > 0",
       "SELECT id, x, k, w FROM main.t WHERE k > 0", " ORDER BY 1, 2, 3, 4"},
      {"per_k", "SELECT k, count(*) AS n, sum(x) AS sx FROM t GROUP BY k",
       "SELECT k, count(*), sum(x) FROM main.t GROUP BY k", " ORDER BY 1, 2, 3"},
      {"per_w", "SELECT DISTINCT w FROM t", "SELECT DISTINCT w FROM main.t", " ORDER BY 1"},
      {"gen", "SELECT id, b, c FROM gt WHERE b > 2", "SELECT id, b, c FROM main.gt WHERE b > 2",
       " ORDER BY 1, 2, 3"},
      {"virt", "SELECT id, b, c FROM vt WHERE b > 10", "SELECT id, b, c FROM main.vt WHERE b > 10",
       " ORDER BY 1, 2, 3"},
  };
  for (const auto& v : views) {
    ASSERT_EQ(
        first_error(*ours, {std::string("CREATE MATERIALIZED VIEW ") + v.name + " AS " + v.select}),
        std::nullopt)
        << v.name;
    // Kept by their circuits, all but the view over a column computed
    // on each read.
    const bool circuit = v.name != std::string("virt");
    EXPECT_EQ(rows_of(*ours, std::string("SELECT tbl_name LIKE '__qorda_internal_dbsp_state%' "
                                         "FROM sqlite_schema WHERE name = '") +
                                 v.name + "'"),
              std::vector<std::string>{circuit ? "1" : "0"})
        << v.name;
  }
  const std::vector<std::string> steps = {
      // Rows written before the columns were added change and go.
      "UPDATE t SET x = x + 1 WHERE id <= 2",
      "DELETE FROM t WHERE id = 3",
      "UPDATE t SET k = 9 WHERE id = 4",
      "INSERT INTO t(id, g, x) VALUES (6, 1, 60)",
      "UPDATE gt SET c = 'TWO' WHERE id = 2",
      "DELETE FROM gt WHERE id = 3",
      "INSERT INTO gt(id, a, c) VALUES (4, 9, 'nine')",
      "UPDATE vt SET a = 5 WHERE id = 1",
      "DELETE FROM vt WHERE id = 2",
      // Tables of the same name elsewhere: none of the views' business.
      "CREATE TEMP TABLE t(id INTEGER PRIMARY KEY, g INT, x INT, k INT, w TEXT)",
      "INSERT INTO temp.t VALUES (1, 1, 1, 1, 'temp'), (7, 7, 7, 7, 'temp')",
      "UPDATE temp.t SET k = 100, x = 100",
      "DELETE FROM temp.t WHERE id = 1",
      "INSERT INTO main.t(id, g, x) VALUES (8, 3, 80)",
      "CREATE TEMP TABLE gt(id INTEGER PRIMARY KEY, a INT, b INT, c TEXT)",
      "INSERT INTO temp.gt VALUES (5, 5, 50, 'temp')",
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.t(id INTEGER PRIMARY KEY, g INT, x INT, k INT, w TEXT)",
      "INSERT INTO aux.t VALUES (2, 2, 2, 2, 'aux'), (9, 9, 9, 9, 'aux')",
      "DELETE FROM aux.t WHERE id = 2",
      "BEGIN",
      "INSERT INTO aux.t VALUES (10, 1, 1, 7, 'aux')",
      "UPDATE main.t SET w = 'new' WHERE id = 1",
      "INSERT INTO temp.t VALUES (11, 1, 1, 7, 'temp')",
      "COMMIT",
      "DELETE FROM main.t WHERE id = 1",
  };
  auto differences = [&](const std::string& after) {
    for (const auto& v : views) {
      EXPECT_EQ(rows_of(*ours, std::string("SELECT * FROM ") + v.name + v.order),
                rows_of(*stock, std::string(v.fresh) + v.order))
          << v.name << " after " << after;
    }
  };
  differences("create");
  for (const auto& step : steps) {
    ASSERT_EQ(first_error(*ours, {step}), std::nullopt) << step;
    ASSERT_EQ(first_error(*stock, {step}), std::nullopt) << step;
    differences(step);
  }
}

// A join meets an integer key and a real one as SQL compares them,
// exactly: 2^63 - 1 and the real 2^63 are one double apart from nothing
// but do not meet, -2^63 meets its real. Both sides change in one
// transaction, so the rows meet before either side is stored, and then
// one side meets the other as stored.
TEST(MaterializedViewLive, AJoinMeetsIntegerAndRealKeysExactly) {
  const std::string dir = fresh_dir("mv_live_join_keys");
  auto ours = make_our_engine(dir + "/ours.db", "views");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  const std::vector<std::string> base = {"CREATE TABLE l(id INTEGER PRIMARY KEY, k INT)",
                                         "CREATE TABLE r(id INTEGER PRIMARY KEY, k REAL)"};
  ASSERT_EQ(first_error(*ours, base), std::nullopt);
  ASSERT_EQ(first_error(*stock, base), std::nullopt);
  const std::string select =
      "SELECT l.id AS lid, r.id AS rid, l.k AS lk FROM l JOIN r ON l.k = r.k";
  ASSERT_EQ(first_error(*ours, {"CREATE MATERIALIZED VIEW j AS " + select}), std::nullopt);
  EXPECT_EQ(rows_of(*ours, "SELECT tbl_name FROM sqlite_schema WHERE name = 'j'"),
            std::vector<std::string>{"'__qorda_internal_dbsp_state_v1_j'"});
  const std::vector<std::string> steps = {
      "BEGIN",
      std::string("INSERT INTO l VALUES (1, 9223372036854775807), (2, -9223372036854775808), ") +
          "(3, 9007199254740993), (4, 7)",
      std::string("INSERT INTO r VALUES (1, 9223372036854775808.0), ") +
          "(2, -9223372036854775808.0), (3, 9007199254740992.0), (4, 7.0)",
      "COMMIT",
      "INSERT INTO l VALUES (5, 9007199254740992), (6, 9223372036854775807)",
      "BEGIN",
      "UPDATE l SET k = 9223372036854775807 WHERE id = 4",
      "INSERT INTO r VALUES (5, 9223372036854775807.0), (6, 7.5)",
      "COMMIT",
  };
  for (const auto& step : steps) {
    ASSERT_EQ(first_error(*ours, {step}), std::nullopt) << step;
    ASSERT_EQ(first_error(*stock, {step}), std::nullopt) << step;
    EXPECT_EQ(rows_of(*ours, "SELECT * FROM j ORDER BY lid, rid"),
              rows_of(*stock, select + " ORDER BY lid, rid"))
        << "after " << step;
  }
}

// An aggregate without GROUP BY has one row over no rows (count 0, the
// others NULL): made over an empty table, left when the last row goes or
// a filter lets none through, as the stock library answers the SELECT.
TEST(MaterializedViewLive, AnAggregateWithoutGroupByHasItsRowOverNoRows) {
  const std::string dir = fresh_dir("mv_live_empty_aggregate");
  auto ours = make_our_engine(dir + "/ours.db", "views");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  const std::vector<std::string> base = {"CREATE TABLE e(id INTEGER PRIMARY KEY, x INT, y REAL)"};
  ASSERT_EQ(first_error(*ours, base), std::nullopt);
  ASSERT_EQ(first_error(*stock, base), std::nullopt);
  struct View {
    const char* name;
    const char* select;
  };
  const std::vector<View> views = {
      {"tot",
       "SELECT count(*) AS n, sum(x) AS sx, min(x) AS mn, max(y) AS my, avg(x) AS ax FROM e"},
      {"tot_f", "SELECT count(*) AS n, sum(y) AS sy, count(y) AS cy FROM e WHERE x > 5"},
  };
  for (const auto& v : views) {
    ASSERT_EQ(
        first_error(*ours, {std::string("CREATE MATERIALIZED VIEW ") + v.name + " AS " + v.select}),
        std::nullopt)
        << v.name;
    EXPECT_EQ(
        rows_of(*ours,
                std::string("SELECT tbl_name FROM sqlite_schema WHERE name = '") + v.name + "'"),
        std::vector<std::string>{std::string("'__qorda_internal_dbsp_state_v1_") + v.name + "'"})
        << v.name;
  }
  const std::vector<std::string> steps = {
      "INSERT INTO e VALUES (1, 1, 0.5)",  // through tot, not through tot_f's filter
      "INSERT INTO e VALUES (2, 7, 1.5), (3, 9, NULL)",
      "DELETE FROM e WHERE x > 5",
      "BEGIN",
      "INSERT INTO e VALUES (4, 8, 2.5)",
      "ROLLBACK",
      "DELETE FROM e",
      "INSERT INTO e VALUES (5, 6, 3.5)",
      "UPDATE e SET x = 2",
      "DELETE FROM e WHERE id = 5",
  };
  auto compare = [&](const std::string& after) {
    for (const auto& v : views) {
      const std::string select = v.select;
      EXPECT_EQ(rows_of(*ours, std::string("SELECT * FROM ") + v.name), rows_of(*stock, select))
          << v.name << " after " << after;
    }
  };
  compare("create");
  for (const auto& step : steps) {
    ASSERT_EQ(first_error(*ours, {step}), std::nullopt) << step;
    ASSERT_EQ(first_error(*stock, {step}), std::nullopt) << step;
    compare(step);
  }
  // And after the file is opened again.
  ours.reset();
  ours = make_our_engine(dir + "/ours.db", "views");
  compare("reopening");
  ASSERT_EQ(first_error(*ours, {"INSERT INTO e VALUES (6, 10, 4.5)"}), std::nullopt);
  ASSERT_EQ(first_error(*stock, {"INSERT INTO e VALUES (6, 10, 4.5)"}), std::nullopt);
  compare("an insert after reopening");
}

}  // namespace
}  // namespace qorda_sdk::testing
