// SELECTs answered through indexes on a file the stock library wrote (ours
// cannot create indexes yet): each query gives the same rows in ours as in
// the stock library, over ascending, descending and two-column indexes,
// with NULL keys, ranges, ORDER BY satisfied by the index, and MIN/MAX.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

std::string text_of(const Outcome& o) {
  if (o.error) return "error " + *o.error;
  std::string s;
  for (const auto& r : o.rows) {
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? "|" : "") + r[i];
    s += "\n";
  }
  return s;
}

const char* const kSetup[] = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INT)",
    "CREATE INDEX t_c ON t(c)",
    "CREATE INDEX t_bc ON t(b, c DESC)",
    "CREATE TABLE d(k INTEGER PRIMARY KEY, v REAL)",
    "CREATE INDEX d_v ON d(v DESC)",
    "INSERT INTO t VALUES (1, 'p', 30), (2, 'q', NULL), (3, 'p', 10), (4, 's', 20)",
    "INSERT INTO t VALUES (5, 'p', NULL), (6, NULL, 15), (7, 'q', 10), (8, 'p', 25)",
    "INSERT INTO d VALUES (1, 1.5), (2, NULL), (3, -2.0), (4, 7.25), (5, 1.5)",
};

const char* const kQueries[] = {
    "SELECT a FROM t WHERE c = 10",
    "SELECT a, c FROM t WHERE c > 10 AND c <= 25",
    "SELECT a FROM t WHERE c < 20",
    "SELECT a FROM t WHERE c >= 15",
    "SELECT a FROM t WHERE c = NULL",
    "SELECT a FROM t ORDER BY c",
    "SELECT a FROM t ORDER BY c DESC",
    "SELECT a FROM t ORDER BY c LIMIT 3 OFFSET 2",
    "SELECT a, c FROM t WHERE b = 'p'",
    "SELECT a FROM t WHERE b = 'p' AND c > 10",
    "SELECT a FROM t WHERE b = 'p' AND c < 30",
    "SELECT a FROM t WHERE b = 'p' AND c = 25",
    "SELECT min(c), max(c) FROM t",
    "SELECT min(c) FROM t",
    "SELECT max(c) FROM t",
    "SELECT max(c) FROM t WHERE c < 25",
    "SELECT count(*) FROM t",
    "SELECT k FROM d WHERE v > 1",
    "SELECT k FROM d WHERE v <= 1.5",
    "SELECT k FROM d ORDER BY v DESC",
    "SELECT min(v) FROM d",
    "SELECT max(v) FROM d",
    "SELECT k FROM d WHERE v = '1.5'",
};

TEST(SelectThroughIndexes, SameRowsAsTheStockLibrary) {
  const std::string path = fresh_dir("select_index") + "/t.db";
  std::vector<std::string> expected;
  {
    auto stock = make_sqlite_engine(path);
    for (const char* s : kSetup) ASSERT_FALSE(stock->run(s, {}).error) << s;
    for (const char* q : kQueries) expected.push_back(text_of(stock->run(q, {})));
  }
  auto ours = make_our_engine(path);
  for (std::size_t i = 0; i < std::size(kQueries); ++i) {
    const Outcome o = ours->run(kQueries[i], {});
    EXPECT_EQ(text_of(o), expected[i]) << kQueries[i];
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
