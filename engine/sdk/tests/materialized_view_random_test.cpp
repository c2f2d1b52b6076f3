// Materialized views under random transactions: inserts, updates (some
// moving a row to another rowid), deletes and REPLACEs that push rows out
// through a UNIQUE key, in transactions of which some roll back whole and
// some roll back to a savepoint. After every transaction each view's rows
// are what the stock library answers for the view's SELECT over the same
// statements; inside some transactions too. OMBRY_MV_RANDOM_TXNS sets the
// number of transactions (the default keeps the suite quick).
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

struct RandomView {
  const char* name;
  const char* select;  // as written in the view
  const char* read;    // the columns read back, in the view's names
  const char* fresh;   // the same columns from the SELECT itself
  const char* order = " ORDER BY 1, 2";
};

// Filter and projection shapes over a table with a rowid alias and over one
// without, a view of a view, functions in the columns and the filter; the
// shapes kept per group: grouping with count, sum, avg, min and max and
// their DISTINCT forms, HAVING, a grouping expression, DISTINCT, an
// aggregate over the whole table and over a view of the first kind; and
// joins kept combination by combination: two tables, two with conditions
// beyond the equality, a chain of three, a comma join.
const std::vector<RandomView>& random_views() {
  static const std::vector<RandomView> views = {
      {"pos", "SELECT id, x * 2 AS dx, s FROM t WHERE x > 0", "id, dx, s",
       "id, x * 2, s FROM t WHERE x > 0"},
      {"every", "SELECT * FROM t", "id, g, x, s", "id, g, x, s FROM t"},
      {"keyed", "SELECT a, b FROM u WHERE b IS NOT NULL", "a, b",
       "a, b FROM u WHERE b IS NOT NULL"},
      {"texts", "SELECT upper(s) AS us, length(s) AS ls, g FROM t AS q WHERE q.s LIKE 'a%'",
       "us, ls, g", "upper(s), length(s), g FROM t WHERE s LIKE 'a%'"},
      {"small", "SELECT dx + 1 AS e, id FROM pos WHERE dx < 60", "e, id",
       "x * 2 + 1, id FROM t WHERE x > 0 AND x * 2 < 60"},
      {"per_g",
       "SELECT g, count(*) AS n, sum(x) AS sx, min(x) AS mn, max(x) AS mx, avg(x) AS ax FROM t "
       "GROUP BY g",
       // Truncated, not rounded: a mean that ends in a half at the last
       // kept digit rounds differently from the stock library's round().
       "g, n, sx, mn, mx, CAST(ax * 1000000 AS INTEGER)",
       "g, count(*), sum(x), min(x), max(x), CAST(avg(x) * 1000000 AS INTEGER) FROM t GROUP BY g"},
      {"groups", "SELECT DISTINCT g FROM t", "g", "DISTINCT g FROM t", " ORDER BY 1"},
      {"joined", "SELECT t.id, u.b FROM t JOIN u ON u.a = t.g", "id, b",
       "t.id, u.b FROM t JOIN u ON u.a = t.g"},
      {"joined_filter",
       "SELECT t.id AS tid, u.a AS ua, t.x + u.a AS xs FROM u JOIN t ON t.g = u.a AND t.x > u.a "
       "WHERE t.s IS NOT NULL",
       "tid, ua, xs",
       "t.id, u.a, t.x + u.a FROM u JOIN t ON t.g = u.a AND t.x > u.a WHERE t.s IS NOT NULL",
       " ORDER BY 1, 2, 3"},
      {"chain",
       "SELECT t.id AS tid, u.b AS ub, w.c AS wc FROM t JOIN u ON u.a = t.g JOIN w ON "
       "w.d = u.b",
       "tid, ub, wc", "t.id, u.b, w.c FROM t JOIN u ON u.a = t.g JOIN w ON w.d = u.b",
       " ORDER BY 1, 2, 3"},
      {"comma", "SELECT w.c AS wc, t.s AS ts FROM w, t WHERE w.c = t.g AND w.c > 0", "wc, ts",
       "w.c, t.s FROM w, t WHERE w.c = t.g AND w.c > 0"},
      {"pos_total", "SELECT count(*) AS n, sum(dx) AS total FROM pos", "n, total",
       "count(*), sum(x * 2) FROM t WHERE x > 0"},
      {"distinct_aggs",
       "SELECT g, count(DISTINCT x) AS dn, sum(DISTINCT x) AS ds, avg(DISTINCT x) AS da, "
       "count(x) AS nx FROM t WHERE s IS NOT NULL GROUP BY g HAVING count(*) > 1",
       "g, dn, ds, CAST(da * 1000000 AS INTEGER), nx",
       "g, count(DISTINCT x), sum(DISTINCT x), CAST(avg(DISTINCT x) * 1000000 AS INTEGER), "
       "count(x) FROM t WHERE s IS NOT NULL GROUP BY g HAVING count(*) > 1"},
      {"totals",
       "SELECT count(*) AS n, count(x) AS nx, sum(x) AS sx, min(s) AS ms, max(s) AS xs, "
       "max(x) - min(x) AS spread FROM t WHERE g <> 3",
       "n, nx, sx, ms, xs, spread",
       "count(*), count(x), sum(x), min(s), max(s), max(x) - min(x) FROM t WHERE g <> 3"},
      // CAST: a real and an integer of one value are one distinct value, and
      // which of them the view shows is not the stock library's choice.
      {"pairs", "SELECT DISTINCT g, CAST(x AS INTEGER) % 3 AS r FROM t WHERE x IS NOT NULL", "g, r",
       "DISTINCT g, CAST(x AS INTEGER) % 3 FROM t WHERE x IS NOT NULL"},
      {"parity",
       "SELECT g % 2 AS parity, max(x) AS mx, min(x) AS mn, count(*) * 10 + count(s) AS c FROM t "
       "GROUP BY g % 2",
       "parity, mx, mn, c",
       "g % 2, max(x), min(x), count(*) * 10 + count(s) FROM t GROUP BY g % 2"},
      {"per_b", "SELECT b, count(*) AS n, sum(a) AS sa FROM u GROUP BY b", "b, n, sa",
       "b, count(*), sum(a) FROM u GROUP BY b"},
  };
  return views;
}

class Writes {
 public:
  explicit Writes(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(0, 11)) {
      case 0:
      case 1:
        return "INSERT INTO t(id, g, x, s) VALUES (" + maybe_id() + ", " + num(0, 4) + ", " +
               value() + ", " + text() + ")";
      case 2:
        return "INSERT OR REPLACE INTO t VALUES (" + num(1, 60) + ", " + num(0, 4) + ", " +
               value() + ", " + text() + ")";
      case 3:
        return "UPDATE t SET x = x + " + num(-20, 20) + " WHERE id % " + num(2, 7) + " = " +
               num(0, 1);
      case 4:
        // A row moves to another rowid (the move may collide and fail).
        return "UPDATE OR IGNORE t SET id = id + " + num(1, 30) + " WHERE id = " + num(1, 80);
      case 5:
        return "DELETE FROM t WHERE id = " + num(1, 80) + " OR x < " + num(-60, -30);
      case 6:
        // A UNIQUE collision takes out a row under another rowid.
        return "INSERT OR REPLACE INTO u(a, b) VALUES (" + num(0, 6) + ", " + text() + ")";
      case 7:
        return "UPDATE u SET b = " + text() + " WHERE a = " + num(0, 6);
      case 8:
        return "DELETE FROM u WHERE a = " + num(0, 6);
      case 9:
        return "INSERT INTO w VALUES (" + num(0, 5) + ", " + text() + ")";
      case 10:
        return pick(0, 1) ? "DELETE FROM w WHERE rowid % " + num(2, 5) + " = " + num(0, 1)
                          : "UPDATE w SET c = c + 1, d = " + text() + " WHERE c = " + num(0, 5);
      default:
        return "UPDATE t SET s = " + text() + ", g = " + num(0, 4) + " WHERE id BETWEEN " +
               num(1, 60) + " AND " + num(1, 80);
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::string num(int lo, int hi) { return std::to_string(pick(lo, hi)); }
  std::string maybe_id() { return pick(0, 3) == 0 ? "NULL" : num(1, 80); }
  std::string value() {
    const int k = pick(0, 9);
    if (k == 0) return "NULL";
    if (k == 1) return num(-50, 50) + ".5";
    return num(-50, 50);
  }
  std::string text() {
    static const char* const texts[] = {"'apple'", "'avocado'", "'Berry'", "'a'", "NULL", "''"};
    return texts[pick(0, 5)];
  }
  std::mt19937 rng_;
};

int transaction_count() {
  if (const char* env = std::getenv("OMBRY_MV_RANDOM_TXNS")) return std::atoi(env);
  return 150;
}

// The first view whose rows differ from the stock library's answer.
std::string first_view_difference(SqlEngine& ours, SqlEngine& stock) {
  for (const auto& v : random_views()) {
    const std::string order = v.order;
    const std::vector<std::string> got =
        rows_of(ours, std::string("SELECT ") + v.read + " FROM " + v.name + order);
    const std::vector<std::string> want = rows_of(stock, std::string("SELECT ") + v.fresh + order);
    if (got != want) {
      std::string out = std::string(v.name) + ": ours";
      for (const auto& r : got) out += " [" + r + "]";
      out += " stock";
      for (const auto& r : want) out += " [" + r + "]";
      return out;
    }
  }
  return "";
}

TEST(MaterializedViewRandom, ViewsMatchTheirSelectAfterEveryTransaction) {
  const std::string dir = fresh_dir("mv_random");
  auto ours = make_our_engine(dir + "/ours.db", "views");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  const std::vector<std::string> base = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, x, s TEXT)",
      "CREATE TABLE u(a INT UNIQUE, b TEXT)",
      "CREATE TABLE w(c INT, d TEXT)",
      "INSERT INTO t VALUES (1, 0, 5, 'apple'), (2, 1, -3, 'Berry'), (3, 1, 40, 'a')",
      "INSERT INTO u VALUES (0, 'zero'), (1, NULL)",
      "INSERT INTO w VALUES (1, 'zero'), (0, 'apple')",
  };
  ASSERT_EQ(first_error(*ours, base), std::nullopt);
  ASSERT_EQ(first_error(*stock, base), std::nullopt);
  for (const auto& v : random_views()) {
    ASSERT_EQ(
        first_error(*ours, {std::string("CREATE MATERIALIZED VIEW ") + v.name + " AS " + v.select}),
        std::nullopt)
        << v.name;
  }
  ASSERT_EQ(first_view_difference(*ours, *stock), "") << "after create";
  Writes writes(20261217);
  const int count = transaction_count();
  for (int txn = 0; txn < count; ++txn) {
    std::vector<std::string> script = {"BEGIN"};
    const int statements = writes.pick(1, 4);
    const bool savepoint = writes.pick(0, 5) == 0;
    for (int i = 0; i < statements; ++i) {
      if (savepoint && i == 1) script.emplace_back("SAVEPOINT sp");
      script.push_back(writes.next());
    }
    if (savepoint && statements > 1) script.emplace_back("ROLLBACK TO sp");
    const bool check_inside = txn % 10 == 0;
    const bool rollback = writes.pick(0, 4) == 0;
    for (const auto& sql : script) {
      // A write may fail on both sides alike (a moved row collides).
      const auto a = first_error(*ours, {sql});
      const auto b = first_error(*stock, {sql});
      ASSERT_EQ(a.has_value(), b.has_value()) << sql << ": " << a.value_or(b.value_or(""));
    }
    if (check_inside) {
      ASSERT_EQ(first_view_difference(*ours, *stock), "") << "inside transaction " << txn;
    }
    const std::string end = rollback ? "ROLLBACK" : "COMMIT";
    ASSERT_EQ(first_error(*ours, {end}), std::nullopt);
    ASSERT_EQ(first_error(*stock, {end}), std::nullopt);
    ASSERT_EQ(first_view_difference(*ours, *stock), "") << "after transaction " << txn;
  }
  // The file read again gives the same rows.
  ours.reset();
  auto again = make_our_engine(dir + "/ours.db", "views");
  EXPECT_EQ(first_view_difference(*again, *stock), "") << "after reopening";
  EXPECT_EQ(first_error(*again, {"INSERT INTO t VALUES (500, 2, 7, 'avocado')",
                                 "DELETE FROM u WHERE a = 0"}),
            std::nullopt);
  EXPECT_EQ(first_error(*stock, {"INSERT INTO t VALUES (500, 2, 7, 'avocado')",
                                 "DELETE FROM u WHERE a = 0"}),
            std::nullopt);
  EXPECT_EQ(first_view_difference(*again, *stock), "") << "after a write on the reopened file";
}

// Shapes at the edges of what is kept row by row, each after a fixed
// series of writes: a table with a column named rowid, a view with a
// column named rowid, two columns of one name, a filter that reads a
// column the view drops, an expression in the filter only, a qualified
// main table; the shapes kept per group (an aggregate without GROUP BY,
// over a table left empty by a filter, a grouping, DISTINCT); and those
// that fall back to recomputing (an aggregate not kept, GROUP BY a column
// number, a collation, LIMIT, a subquery reading another table, a join
// with a table that has a column named rowid).
TEST(MaterializedViewRandom, EdgeShapesAnswerAsTheirSelect) {
  struct Shape {
    const char* select;
    const char* order;
    bool kept = true;  // kept row by row, else recomputed whole
  };
  const std::vector<Shape> shapes = {
      {"SELECT \"rowid\", v FROM r WHERE v > 1", "1, 2"},
      {"SELECT rowid, v FROM r", "1, 2"},
      {"SELECT _rowid_, oid, v FROM r", "1, 2, 3"},
      // Kept by its circuit, which takes a column twice.
      {"SELECT a, a FROM t", "1"},
      {"SELECT b FROM t WHERE a % 2 = 0", "1"},
      {"SELECT a * 10 AS ten, coalesce(b, 'none') AS b FROM main.t WHERE length(b) > 1 OR b IS "
       "NULL",
       "1, 2"},
      {"SELECT t.* FROM t WHERE t.a BETWEEN 2 AND 8", "1"},
      {"SELECT count(*) AS n FROM t", "1"},
      {"SELECT b, count(*) AS n, sum(a) AS sa FROM t GROUP BY b", "1, 2"},
      {"SELECT DISTINCT length(b) AS lb FROM t", "1"},
      {"SELECT max(a) AS m, min(b) AS mb, avg(a) AS av FROM t WHERE a > 2", "1"},
      {"SELECT total(a) AS ta FROM t", "1", false},
      {"SELECT a % 2 AS p, count(*) AS n FROM t GROUP BY 1", "1", false},
      {"SELECT b COLLATE NOCASE AS bn, count(*) AS n FROM t GROUP BY b COLLATE NOCASE", "1", false},
      {"SELECT a FROM t ORDER BY a DESC LIMIT 3", "1", false},
      {"SELECT a FROM t WHERE a IN (SELECT v FROM r)", "1", false},
      // A joined table with a column named rowid: its rowid cannot be read.
      {"SELECT t.a, r.v FROM t JOIN r ON r.v = t.a", "1, 2", false},
  };
  const std::vector<std::string> base = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)",
      "CREATE TABLE r(\"rowid\" TEXT, v INT)",
      "INSERT INTO t VALUES (1, 'x'), (2, 'yy'), (3, NULL), (4, 'zzz')",
      "INSERT INTO r VALUES ('k1', 1), ('k2', 2), ('k3', 3)",
  };
  const std::vector<std::string> writes = {
      "INSERT INTO t VALUES (5, 'five'), (6, NULL)",
      "UPDATE t SET b = b || b WHERE a < 3",
      "UPDATE t SET a = a + 10 WHERE a = 2",
      "DELETE FROM t WHERE a = 4",
      "INSERT INTO r VALUES ('k4', 12)",
      "UPDATE r SET v = v + 1",
      "DELETE FROM r WHERE v = 2",
      "REPLACE INTO t VALUES (1, 'one')",
  };
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string dir = fresh_dir("mv_edge_" + std::to_string(i));
    auto ours = make_our_engine(dir + "/ours.db", "views");
    auto stock = make_sqlite_engine(dir + "/stock.db");
    ASSERT_EQ(first_error(*ours, base), std::nullopt);
    ASSERT_EQ(first_error(*stock, base), std::nullopt);
    const Shape& sh = shapes[i];
    ASSERT_EQ(first_error(*ours, {std::string("CREATE MATERIALIZED VIEW m AS ") + sh.select}),
              std::nullopt)
        << sh.select;
    // A view kept row by row is not emptied by a write to its table.
    std::string program;
    for (const auto& line : rows_of(*ours, "EXPLAIN DELETE FROM t WHERE a = 3")) program += line;
    EXPECT_EQ(program.find("ClearBtree") == std::string::npos, sh.kept) << sh.select;
    for (const auto& w : writes) {
      ASSERT_EQ(first_error(*ours, {w}), std::nullopt) << w;
      ASSERT_EQ(first_error(*stock, {w}), std::nullopt) << w;
      EXPECT_EQ(
          rows_of(*ours, std::string("SELECT * FROM m ORDER BY ") + sh.order),
          rows_of(*stock, std::string("SELECT * FROM (") + sh.select + ") ORDER BY " + sh.order))
          << sh.select << " after " << w;
    }
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
