// Materialized views that join tables, each through a fixed series of
// changes chosen to reach one fault: partners arriving in one transaction
// and in two, a row leaving every combination it is in, NULL keys, an
// integer and a real of one value, untyped keys compared as stored, a key
// or a rowid that moves, a chain of three tables, conditions beyond the
// equalities, a comma join, stars, REPLACE pushing a row out through a
// UNIQUE key, and a rollback after the first change built the state.
// After every change the view's rows are what the stock library answers
// for the view's SELECT; shapes the state keys cannot stand for (an outer
// join, keys of two affinities, a table joined to itself) are recomputed
// whole and answer the same, as does a join over a materialized view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

struct JoinCase {
  const char* name;
  const char* select;  // over t, u and w below
  const char* order;   // the view's columns, all of them
  std::vector<const char*> changes;
  bool kept = true;  // kept change by change, else recomputed whole
  // The SELECT of a view p the case reads: materialized on ours, a plain
  // view on the stock side.
  const char* under = nullptr;
};

const std::vector<JoinCase>& join_cases() {
  static const std::vector<JoinCase> cases = {
      {"partners in one transaction and in two",
       "SELECT t.id, u.b FROM t JOIN u ON u.a = t.g",
       "1, 2",
       {"BEGIN", "INSERT INTO t(id, g) VALUES (10, 5)", "INSERT INTO u(a, b) VALUES (5, 'five')",
        "COMMIT", "INSERT INTO t(id, g) VALUES (11, 5)", "INSERT INTO u(a, b) VALUES (5, 'cinq')"}},
      {"a row leaves every combination",
       "SELECT t.id AS tid, u.b AS ub, t.x + u.k AS sum FROM t JOIN u ON t.g = u.a",
       "1, 2, 3",
       {"INSERT INTO u(a, b, k) VALUES (1, 'p', 1), (1, 'q', 2), (1, 'r', 3)",
        "INSERT INTO t(g, x) VALUES (1, 10), (1, 20)", "DELETE FROM u WHERE b = 'q'",
        "DELETE FROM t WHERE x = 10", "DELETE FROM u", "INSERT INTO u(a, b) VALUES (1, 'back')"}},
      {"null keys join nothing",
       "SELECT t.id, u.b FROM t JOIN u ON u.a = t.g",
       "1, 2",
       {"INSERT INTO t(id, g) VALUES (20, NULL)", "INSERT INTO u(a, b) VALUES (NULL, 'n')",
        "UPDATE t SET g = 1 WHERE id = 20", "UPDATE u SET a = 1 WHERE b = 'n'",
        "UPDATE t SET g = NULL", "UPDATE u SET a = NULL"}},
      {"an integer and a real of one value",
       "SELECT t.id, w.c, w.r FROM t JOIN w ON w.r = t.g",
       "1, 2, 3",
       {"INSERT INTO w(c, r) VALUES (1, 1), (2, 1.0), (3, '1'), (4, 1.5)",
        "INSERT INTO t(id, g) VALUES (30, 1), (31, '1.0'), (32, 2)",
        "UPDATE w SET r = 2.0 WHERE c = 4", "DELETE FROM w WHERE c = 2"}},
      {"untyped keys compare as stored",
       "SELECT t.id, w.c FROM t JOIN w ON t.x = w.d",
       "1, 2",
       {"INSERT INTO w(c, d) VALUES (1, 1), (2, '1'), (3, 1.0), (4, x'31'), (5, 'abc')",
        "INSERT INTO t(id, x) VALUES (40, 1), (41, '1'), (42, x'31'), (43, 'abc'), (44, 1.0)",
        "UPDATE t SET x = '1' WHERE id = 40", "DELETE FROM w WHERE c = 2"}},
      {"a key moves and a rowid moves",
       "SELECT t.id, u.b, u.k FROM t JOIN u ON u.a = t.g",
       "1, 2, 3",
       {"INSERT INTO u(a, b, k) VALUES (1, 'one', 1), (2, 'two', 2)",
        "UPDATE t SET g = 2 WHERE g = 1", "UPDATE t SET id = id + 100 WHERE g = 2",
        "UPDATE u SET a = 3 - a", "UPDATE u SET k = k * 10, b = upper(b)"}},
      {"a chain of three tables",
       "SELECT t.id, u.b, w.c, w.d FROM t JOIN u ON u.a = t.g JOIN w ON w.c = u.k",
       "1, 2, 3, 4",
       {"INSERT INTO w(c, d) VALUES (7, 'seven'), (7, 'sept'), (8, 'eight')",
        "INSERT INTO u(a, b, k) VALUES (1, 'x', 7), (2, 'y', 8)",
        "INSERT INTO t(g) VALUES (1), (2), (2)", "UPDATE u SET k = 8 WHERE b = 'x'",
        "DELETE FROM w WHERE d = 'eight'", "UPDATE w SET c = 8", "DELETE FROM u WHERE b = 'y'"}},
      {"conditions beyond the equalities",
       "SELECT t.id, u.b FROM t INNER JOIN u ON u.a = t.g AND u.b <> t.s WHERE t.x > 0 AND "
       "length(u.b) < 4",
       "1, 2",
       {"INSERT INTO u(a, b) VALUES (1, 'ab'), (1, 'abcd'), (1, 'xyz')",
        "INSERT INTO t(g, x, s) VALUES (1, 5, 'ab'), (1, -5, 'q'), (1, 1, NULL), (1, 2, 'zz')",
        "UPDATE t SET x = -x", "UPDATE t SET s = 'xyz' WHERE x < 0", "UPDATE u SET b = b || 'z'"}},
      {"a comma join with its equality in WHERE",
       "SELECT u.b, t.id FROM t, u WHERE t.g = u.a AND t.id < 100",
       "1, 2",
       {"INSERT INTO u(a, b) VALUES (1, 'one')", "INSERT INTO t(id, g) VALUES (5, 1), (150, 1)",
        "UPDATE t SET id = 50 WHERE id = 150", "DELETE FROM u"}},
      {"stars",
       "SELECT u.*, t.* FROM u CROSS JOIN t ON t.g = u.a",
       "1, 2, 3, 4",
       {"INSERT INTO u(a, b, k) VALUES (1, 'one', 10)", "INSERT INTO t(g, x, s) VALUES (1, 2, 's')",
        "UPDATE t SET s = 'changed'"}},
      {"replace pushes a row out through a unique key",
       "SELECT t.id, u.b, u.k FROM u JOIN t ON t.g = u.a",
       "1, 2, 3",
       {"INSERT INTO u(a, b, k) VALUES (1, 'one', 1), (2, 'two', 2)",
        "INSERT INTO t(g) VALUES (1), (2)",
        "INSERT OR REPLACE INTO u(a, b, k) VALUES (2, 'one', 3)",
        "REPLACE INTO t(id, g) VALUES (1, 2)"}},
      {"rollback after the first change",
       "SELECT t.id, u.b FROM t JOIN u ON u.a = t.g",
       "1, 2",
       {"BEGIN", "INSERT INTO u(a, b) VALUES (1, 'r')", "ROLLBACK",
        "INSERT INTO u(a, b) VALUES (1, 's')", "BEGIN", "DELETE FROM t", "ROLLBACK", "BEGIN",
        "INSERT INTO t(g) VALUES (1)", "SAVEPOINT sp", "DELETE FROM u", "ROLLBACK TO sp",
        "COMMIT"}},
      {"an outer join",
       "SELECT t.id, u.b FROM t LEFT JOIN u ON u.a = t.g",
       "1, 2",
       {"INSERT INTO u(a, b) VALUES (1, 'one')", "DELETE FROM u"},
       false},
      {"keys of two affinities",
       "SELECT t.id, u.b FROM t JOIN u ON u.b = t.g",
       "1, 2",
       {"INSERT INTO u(a, b) VALUES (1, '1'), (2, '01')", "UPDATE t SET g = 1"},
       false},
      {"a table joined to itself",
       "SELECT a.id AS x, b.id AS y FROM t AS a JOIN t AS b ON a.g = b.g",
       "1, 2",
       {"INSERT INTO t(g) VALUES (1), (1)", "DELETE FROM t WHERE id = 1"},
       false},
      {"a join over a materialized view",
       "SELECT p.id, u.b FROM p JOIN u ON u.a = p.g",
       "1, 2",
       {"INSERT INTO t(g, x) VALUES (9, 1), (9, -1)", "UPDATE u SET a = 1", "DELETE FROM t"},
       false,
       "SELECT id, g FROM t WHERE x > 0 OR x IS NULL"},
  };
  return cases;
}

TEST(MaterializedViewJoin, ViewsFollowChangesAsTheirSelect) {
  const std::vector<std::string> base = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, x, s TEXT)",
      "CREATE TABLE u(a INT, b TEXT UNIQUE, k INTEGER)",
      "CREATE TABLE w(c INT, d, r REAL)",
      "INSERT INTO t(id, g, x, s) VALUES (1, 1, 3, 'ab'), (2, 9, NULL, NULL)",
      "INSERT INTO u(a, b, k) VALUES (9, 'nine', 7)",
      "INSERT INTO w(c, d, r) VALUES (7, 'w7', 9)",
  };
  int n = 0;
  for (const auto& c : join_cases()) {
    const std::string dir = fresh_dir("mv_join_" + std::to_string(n++));
    auto ours = make_our_engine(dir + "/ours.db", "views");
    auto stock = make_sqlite_engine(dir + "/stock.db");
    ASSERT_EQ(first_error(*ours, base), std::nullopt);
    ASSERT_EQ(first_error(*stock, base), std::nullopt);
    if (c.under != nullptr) {
      ASSERT_EQ(first_error(*ours, {std::string("CREATE MATERIALIZED VIEW p AS ") + c.under}),
                std::nullopt);
      ASSERT_EQ(first_error(*stock, {std::string("CREATE VIEW p AS ") + c.under}), std::nullopt);
    }
    ASSERT_EQ(first_error(*ours, {std::string("CREATE MATERIALIZED VIEW m AS ") + c.select}),
              std::nullopt)
        << c.name;
    // Kept change by change: a write does not empty the view to fill it.
    for (const char* write : {"EXPLAIN DELETE FROM t WHERE id = 1", "EXPLAIN DELETE FROM u"}) {
      if (write[20] == 'u' && std::string(c.select).find("u.") == std::string::npos) continue;
      std::string program;
      for (const auto& line : rows_of(*ours, write)) program += line;
      EXPECT_EQ(program.find("ClearBtree") == std::string::npos, c.kept) << c.name << ": " << write;
    }
    const std::string order = std::string(" ORDER BY ") + c.order;
    const std::string want = std::string("SELECT * FROM (") + c.select + ")" + order;
    EXPECT_EQ(rows_of(*ours, "SELECT * FROM m" + order), rows_of(*stock, want)) << c.name;
    for (const char* change : c.changes) {
      ASSERT_EQ(first_error(*ours, {change}), std::nullopt) << c.name << ": " << change;
      ASSERT_EQ(first_error(*stock, {change}), std::nullopt) << c.name << ": " << change;
      EXPECT_EQ(rows_of(*ours, "SELECT * FROM m" + order), rows_of(*stock, want))
          << c.name << " after " << change;
    }
    // The file read again goes on from its stored state.
    ours.reset();
    auto again = make_our_engine(dir + "/ours.db", "views");
    for (const char* last : {"INSERT INTO t(g, x) VALUES (9, 1), (1, 2)",
                             "INSERT INTO u(a, b, k) VALUES (1, 'late', 7)"}) {
      ASSERT_EQ(first_error(*again, {last}), std::nullopt) << c.name;
      ASSERT_EQ(first_error(*stock, {last}), std::nullopt) << c.name;
    }
    EXPECT_EQ(rows_of(*again, "SELECT * FROM m" + order), rows_of(*stock, want))
        << c.name << " after reopening";
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
