// Materialized views kept group by group, each through a fixed series of
// changes chosen to reach one fault: a group that empties and comes back
// (its sums start again from nothing), the smallest or largest value
// leaving, a sum that holds a real and loses it again (back to an
// integer), distinct values with copies, NULL keys and values, keys whose
// texts run into each other, 1 and 1.0 as one key, HAVING turning a group
// on and off, an aggregate over an empty table, and a rollback after the
// first change built the state. After every change the view's rows are
// what the stock library answers for the view's SELECT.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

struct GroupCase {
  const char* name;
  const char* select;  // the view's SELECT over t(id INTEGER PRIMARY KEY, g, h, x)
  std::vector<const char*> changes;
};

const std::vector<GroupCase>& group_cases() {
  static const std::vector<GroupCase> cases = {
      {"group empties and returns",
       "SELECT g, count(*) AS n, sum(x) AS sx, avg(x) AS ax, count(x) AS cx FROM t GROUP BY g",
       {"INSERT INTO t(g, x) VALUES (1, 10), (1, 2.5), (2, 7)", "DELETE FROM t WHERE g = 1",
        "INSERT INTO t(g, x) VALUES (1, 4)", "UPDATE t SET g = 2 WHERE g = 1",
        "UPDATE t SET g = 1"}},
      {"extremes leave",
       "SELECT g, min(x) AS mn, max(x) AS mx, min(h) AS mh FROM t GROUP BY g",
       {"INSERT INTO t(g, h, x) VALUES (1, 'b', 5), (1, 'a', 1), (1, 'c', 9), (1, 'a', 1)",
        "DELETE FROM t WHERE id = 2", "DELETE FROM t WHERE id = 4", "DELETE FROM t WHERE x = 9",
        "UPDATE t SET x = NULL", "INSERT INTO t(g, h, x) VALUES (1, NULL, -3)"}},
      {"sum back to an integer",
       "SELECT count(*) AS n, sum(x) AS sx, typeof(sum(x)) AS ts FROM t",
       {"INSERT INTO t(x) VALUES (3), (4)", "INSERT INTO t(x) VALUES (0.5)",
        "DELETE FROM t WHERE x = 0.5", "UPDATE t SET x = NULL", "DELETE FROM t"}},
      {"distinct copies",
       "SELECT g, count(DISTINCT x) AS dn, sum(DISTINCT x) AS ds, avg(DISTINCT x) AS da, "
       "typeof(sum(DISTINCT x)) AS dt FROM t GROUP BY g",
       {"INSERT INTO t(g, x) VALUES (1, 5), (1, 5), (1, 7), (1, NULL)",
        "DELETE FROM t WHERE id = 1", "DELETE FROM t WHERE id = 2",
        "INSERT INTO t(g, x) VALUES (1, 1.5)", "UPDATE t SET x = 7 WHERE x = 1.5",
        "DELETE FROM t WHERE x = 7"}},
      {"null keys and values",
       "SELECT g, h, count(*) AS n, count(x) AS cx, sum(x) AS sx, max(x) AS mx FROM t GROUP BY "
       "g, h",
       {"INSERT INTO t(g, h, x) VALUES (NULL, NULL, NULL), (NULL, 'a', 1), (1, NULL, NULL)",
        "INSERT INTO t(g, h, x) VALUES (NULL, NULL, 2)", "UPDATE t SET x = NULL WHERE x = 2",
        "DELETE FROM t WHERE h IS NULL AND g IS NULL"}},
      {"key texts run together",
       "SELECT g, h, count(*) AS n FROM t GROUP BY g, h",
       {"INSERT INTO t(g, h) VALUES ('a', 'b,c'), ('a,b', 'c'), ('a'',''b', 'c'), ('1', 1)",
        "INSERT INTO t(g, h) VALUES ('a', 'b,c'), (x'61', 'b,c'), (1, '1')",
        "DELETE FROM t WHERE id % 2 = 0"}},
      {"one and one point zero",
       "SELECT count(*) AS n, sum(x) AS sx FROM t GROUP BY g",
       {"INSERT INTO t(g, x) VALUES (1, 1), (1.0, 2), (2, 3)", "DELETE FROM t WHERE id = 1",
        "UPDATE t SET g = 2.0 WHERE g = 1"}},
      {"having turns groups on and off",
       "SELECT g, sum(x) AS sx FROM t WHERE x > 0 GROUP BY g HAVING count(*) >= 2 AND sum(x) < 50",
       {"INSERT INTO t(g, x) VALUES (1, 10), (2, 30)", "INSERT INTO t(g, x) VALUES (1, 5), (2, 30)",
        "UPDATE t SET x = -1 WHERE id = 3", "UPDATE t SET x = 3 WHERE id = 3",
        "DELETE FROM t WHERE id = 4"}},
      {"aggregate over an empty table",
       "SELECT count(*) AS n, sum(x) AS sx, min(x) AS mn, avg(x) AS ax FROM t WHERE g = 1",
       {"INSERT INTO t(g, x) VALUES (2, 1)", "INSERT INTO t(g, x) VALUES (1, 8)",
        "DELETE FROM t WHERE g = 1", "UPDATE t SET g = 1"}},
      {"distinct rows",
       "SELECT DISTINCT g, x * 2 AS d FROM t",
       {"INSERT INTO t(g, x) VALUES (1, 1), (1, 1), (2, NULL), (2, NULL)",
        "DELETE FROM t WHERE id = 1", "DELETE FROM t WHERE id = 2", "UPDATE t SET x = 1"}},
      {"a result named as another column",
       "SELECT g AS id, count(*) AS n, max(x) AS x FROM t GROUP BY g",
       {"INSERT INTO t(g, x) VALUES (1, 1), (1, 4), (2, 2)", "DELETE FROM t WHERE x = 4",
        "UPDATE t SET g = 1"}},
      {"rollback after the first change",
       "SELECT g, count(*) AS n, max(x) AS mx FROM t GROUP BY g",
       {"BEGIN", "INSERT INTO t(g, x) VALUES (1, 1)", "ROLLBACK",
        "INSERT INTO t(g, x) VALUES (1, 5)", "BEGIN", "DELETE FROM t", "ROLLBACK"}},
  };
  return cases;
}

TEST(MaterializedViewGroup, ViewsFollowChangesAsTheirSelect) {
  const std::vector<std::string> base = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g, h, x)",
      "INSERT INTO t(g, h, x) VALUES (9, 'z', 100)",
  };
  int n = 0;
  for (const auto& c : group_cases()) {
    const std::string dir = fresh_dir("mv_group_" + std::to_string(n++));
    auto ours = make_our_engine(dir + "/ours.db", "views");
    auto stock = make_sqlite_engine(dir + "/stock.db");
    ASSERT_EQ(first_error(*ours, base), std::nullopt);
    ASSERT_EQ(first_error(*stock, base), std::nullopt);
    ASSERT_EQ(first_error(*ours, {std::string("CREATE MATERIALIZED VIEW m AS ") + c.select}),
              std::nullopt)
        << c.name;
    // Kept per group: a write does not empty the view to fill it again.
    std::string program;
    for (const auto& line : rows_of(*ours, "EXPLAIN DELETE FROM t WHERE id = 1")) program += line;
    EXPECT_EQ(program.find("ClearBtree"), std::string::npos) << c.name;
    const std::string want = std::string("SELECT * FROM (") + c.select + ") ORDER BY 1, 2";
    for (const char* change : c.changes) {
      ASSERT_EQ(first_error(*ours, {change}), std::nullopt) << c.name << ": " << change;
      ASSERT_EQ(first_error(*stock, {change}), std::nullopt) << c.name << ": " << change;
      EXPECT_EQ(rows_of(*ours, "SELECT * FROM m ORDER BY 1, 2"), rows_of(*stock, want))
          << c.name << " after " << change;
    }
    // The file read again goes on from its stored state.
    ours.reset();
    auto again = make_our_engine(dir + "/ours.db", "views");
    const char* last = "INSERT INTO t(g, h, x) VALUES (9, 'y', 1), (1, 'a', 2)";
    ASSERT_EQ(first_error(*again, {last}), std::nullopt) << c.name;
    ASSERT_EQ(first_error(*stock, {last}), std::nullopt) << c.name;
    EXPECT_EQ(rows_of(*again, "SELECT * FROM m ORDER BY 1, 2"), rows_of(*stock, want))
        << c.name << " after reopening";
  }
}

// A write to a table no view reads compiles to the same program whether
// views are kept over other tables or not: it carries no maintenance.
TEST(MaterializedViewGroup, WritesToOtherTablesCarryNoMaintenance) {
  const std::vector<std::string> base = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, x INT)",
      "CREATE TABLE u(a INT, b TEXT)",
      "CREATE TABLE other(k INTEGER PRIMARY KEY, v)",
  };
  const std::vector<std::string> views = {
      "CREATE MATERIALIZED VIEW per_g AS SELECT g, count(*) AS n, sum(x) AS sx FROM t GROUP BY g",
      "CREATE MATERIALIZED VIEW pos AS SELECT id, x FROM t WHERE x > 0",
      "CREATE MATERIALIZED VIEW joined AS SELECT t.id, u.b FROM t JOIN u ON u.a = t.g",
  };
  const std::vector<std::string> writes = {
      "EXPLAIN INSERT INTO other VALUES (1, 2)",
      "EXPLAIN UPDATE other SET v = v + 1 WHERE k = 1",
      "EXPLAIN DELETE FROM other WHERE k = 1",
  };
  const std::string dir = fresh_dir("mv_other_tables");
  auto plain = make_our_engine(dir + "/plain.db", "views");
  auto viewed = make_our_engine(dir + "/viewed.db", "views");
  ASSERT_EQ(first_error(*plain, base), std::nullopt);
  ASSERT_EQ(first_error(*viewed, base), std::nullopt);
  ASSERT_EQ(first_error(*viewed, views), std::nullopt);
  // The program without its Transaction line, whose schema version the
  // views' creation moved on.
  auto program = [](SqlEngine& e, const std::string& sql) {
    std::vector<std::string> out;
    for (auto& line : rows_of(e, sql)) {
      if (line.find("'Transaction'") == std::string::npos) out.push_back(std::move(line));
    }
    return out;
  };
  for (const auto& w : writes) EXPECT_EQ(program(*viewed, w), program(*plain, w)) << w;
  // These views are kept by their circuits: a write to t carries no
  // program of theirs either, yet reaches every one of them.
  EXPECT_EQ(program(*viewed, "EXPLAIN DELETE FROM t WHERE id = 1"),
            program(*plain, "EXPLAIN DELETE FROM t WHERE id = 1"));
  ASSERT_EQ(first_error(*viewed, {"INSERT INTO u VALUES (1, 'one')",
                                  "INSERT INTO t VALUES (1, 1, 5), (2, 1, -2), (3, 2, 7)",
                                  "DELETE FROM t WHERE id = 1"}),
            std::nullopt);
  EXPECT_EQ(rows_of(*viewed, "SELECT * FROM per_g ORDER BY g"),
            (std::vector<std::string>{"1 | 1 | -2", "2 | 1 | 7"}));
  EXPECT_EQ(rows_of(*viewed, "SELECT * FROM pos ORDER BY id"), std::vector<std::string>{"3 | 7"});
  EXPECT_EQ(rows_of(*viewed, "SELECT * FROM joined ORDER BY id"),
            std::vector<std::string>{"2 | 'one'"});
}

}  // namespace
}  // namespace qorda_sdk::testing
