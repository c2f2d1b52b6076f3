// Index seeks on custom-type columns: the index holds each value's stored
// form, so an equality or IN list is sought with its keys encoded the way
// the column stores them, and every answer must equal the full scan's
// (NOT INDEXED). Ranges and ORDER BY never follow the stored order, which
// need not be the values' order (neg stores -value).
#include <algorithm>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

using Rows = std::vector<std::string>;

std::unique_ptr<SqlEngine> ctseek_engine(const std::string& name) {
  auto e = make_our_engine(fresh_dir(name) + "/t.db", std::string("custom_types"));
  // Long statements are split into adjacent literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const std::vector<std::string> script = {
      // An index key must say how its values compare; a bare OPERATOR '<'
      // leaves the comparison to the built-in rules over the values read.
      "CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100 OPERATOR '<'",
      "CREATE DOMAIN cents AS money CHECK (value < 1000)",
      "CREATE TYPE neg BASE integer ENCODE -value DECODE -value OPERATOR '<'",
      // Two texts that differ only in case are stored alike, and read as stored.
      "CREATE TYPE folded BASE text ENCODE lower(value) DECODE value OPERATOR '<'",
      "CREATE TABLE t(id INTEGER PRIMARY KEY, m money, d cents, n neg, f folded) STRICT",
      "CREATE INDEX t_m ON t(m)",
      "CREATE INDEX t_d ON t(d)",
      "CREATE INDEX t_n ON t(n)",
      "CREATE INDEX t_f ON t(f)",
      "CREATE INDEX t_mn ON t(m, n)",
      "INSERT INTO t VALUES (1, 5, 5, 5, 'Abc'), (2, 11, 11, 11, 'abc'), (3, 11, 11, 11, 'x'), "
      "(4, 20, 20, 20, 'Y'), (5, NULL, NULL, NULL, NULL), (6, 3, 3, 3, 'y')",
      "CREATE TABLE k(v money) STRICT",
      "INSERT INTO k VALUES (11), (3), (7)",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const auto& s : script) {
    Outcome o = e->run(s, {});
    EXPECT_FALSE(o.error) << s << ": " << *o.error;
  }
  return e;
}

// The same query with the table read NOT INDEXED.
std::string ctseek_scanned(std::string sql) {
  for (const std::string from : {"FROM t", "JOIN t"}) {
    if (auto at = sql.find(from + " "); at != std::string::npos) {
      sql.insert(at + from.size(), " NOT INDEXED");
    }
  }
  return sql;
}

// Rows in text order: an IN-list seek gives them in key order.
Rows ctseek_sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

Rows ctseek_plan(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run("EXPLAIN QUERY PLAN " + sql, {});
  if (o.error) return {"error " + *o.error};
  Rows out;
  for (const auto& r : o.rows) out.push_back(r.back());
  return out;
}

TEST(CustomTypeSeek, EqualitiesAndInListsSeekEncodedKeys) {
  auto e = ctseek_engine("ctseek_eq");
  struct Case {
    std::string sql;
    Rows plan;
    Rows rows;
  };
  const std::vector<Case> cases = {
      // money 11 is stored as 1100: an unencoded key would find nothing.
      {"SELECT id FROM t WHERE m = 11 ORDER BY id",
       {"'SEARCH t USING INDEX t_m (m=?)'"},
       {"2", "3"}},
      // cents is a domain over money: its chain's encoding applies.
      {"SELECT id FROM t WHERE d = 11 ORDER BY id",
       {"'SEARCH t USING INDEX t_d (d=?)'"},
       {"2", "3"}},
      {"SELECT id FROM t WHERE n = 20", {"'SEARCH t USING INDEX t_n (n=?)'"}, {"4"}},
      {"SELECT id FROM t WHERE m = 11 AND n = 11 ORDER BY id",
       {"'SEARCH t USING INDEX t_mn (m=? AND n=?)'"},
       {"2", "3"}},
      // A repeated value is one key. (Without ORDER BY: a rowid scan that
      // gives the order would be preferred to the IN-list seek.)
      {"SELECT id FROM t WHERE m IN (11, 3, 11)",
       {"'SEARCH t USING INDEX t_mn (m=?)'"},
       {"2", "3", "6"}},
      {"SELECT id FROM t WHERE m = NULL", {"'SEARCH t USING INDEX t_m (m=?)'"}, {}},
      // 'ABC' is sought as 'abc', the form rows 1 and 2 store; the term is
      // still tested on the value read ('abc'), so neither is an answer.
      {"SELECT id FROM t WHERE f = 'ABC'", {"'SEARCH t USING INDEX t_f (f=?)'"}, {}},
      {"SELECT id FROM t WHERE f = 'abc' ORDER BY id",
       {"'SEARCH t USING INDEX t_f (f=?)'"},
       {"1", "2"}},
      {"SELECT id FROM t WHERE f IN ('ABC', 'y')",
       {"'SEARCH t USING INDEX t_f (f=?)'"},
       {"4", "6"}},
      // The key comes from the outer table's row, read in its user form.
      {"SELECT k.v, t.id FROM k JOIN t ON t.m = k.v ORDER BY k.v, t.id",
       {"'SCAN k'", "'SEARCH t USING INDEX t_m (m=?)'", "'USE SORTER FOR ORDER BY'"},
       {"11 | 2", "11 | 3", "3 | 6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctseek_plan(*e, c.sql), c.plan) << c.sql;
    EXPECT_EQ(ctseek_sorted(rows_of(*e, c.sql)), c.rows) << c.sql;
    EXPECT_EQ(ctseek_sorted(rows_of(*e, ctseek_scanned(c.sql))), c.rows) << ctseek_scanned(c.sql);
  }
  // Read NOT INDEXED, the inner table of the join gets an automatic index
  // of stored forms, sought with the encoded key as well.
  const Rows automatic = ctseek_plan(*e, "SELECT k.v, t.id FROM k JOIN t NOT INDEXED ON t.m = k.v");
  ASSERT_EQ(automatic.size(), 2u);
  EXPECT_TRUE(automatic[1].starts_with("'SEARCH t USING INDEX ") &&
              automatic[1].ends_with(" (m=?)'"))
      << automatic[1];
  Outcome bound = e->run("SELECT id FROM t WHERE m = ?1 ORDER BY id", {"11"});
  ASSERT_FALSE(bound.error) << *bound.error;
  EXPECT_EQ(bound.rows.size(), 2u);
}

// Ranges, ORDER BY and MIN/MAX read the values, not the stored order: neg
// stores -value, so its index runs backwards.
TEST(CustomTypeSeek, RangesAndOrdersDoNotFollowTheStoredOrder) {
  auto e = ctseek_engine("ctseek_range");
  struct Case {
    std::string sql;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM t WHERE n > 10 ORDER BY id", {"2", "3", "4"}},
      {"SELECT id FROM t WHERE n BETWEEN 4 AND 11 ORDER BY id", {"1", "2", "3"}},
      {"SELECT id FROM t WHERE m < 6 ORDER BY id", {"1", "6"}},
      {"SELECT id FROM t WHERE m = 11 AND n > 5 ORDER BY id", {"2", "3"}},
      {"SELECT id FROM t ORDER BY n, id", {"5", "6", "1", "2", "3", "4"}},
      {"SELECT n FROM t WHERE n IS NOT NULL ORDER BY n DESC LIMIT 2", {"20", "11"}},
      {"SELECT min(n), max(n) FROM t", {"3 | 20"}},
      {"SELECT min(m) FROM t", {"3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(*e, c.sql), c.rows) << c.sql;
    EXPECT_EQ(rows_of(*e, ctseek_scanned(c.sql)), c.rows) << ctseek_scanned(c.sql);
  }
  // A range is no seek on the stored forms; at most the index is read whole.
  EXPECT_EQ(ctseek_plan(*e, "SELECT id FROM t WHERE n > 10"),
            (Rows{"'SCAN t USING COVERING INDEX t_n'"}));
}

}  // namespace
}  // namespace qorda_sdk::testing
