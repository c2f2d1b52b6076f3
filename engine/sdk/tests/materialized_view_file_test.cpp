// A file holding materialized views (written elsewhere, here through the
// stock library's writable schema) opens: its tables are read and written
// as usual, except the tables a materialized view reads, whose writes are
// refused with a coded error, since this engine keeps no incremental view
// state and the view's stored rows would go stale.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

TEST(MaterializedViewFile, WritesUnderAViewAreRefusedAndTheRestWorks) {
  const std::string path = fresh_dir("mv_file") + "/t.db";
  stock_shell(path,
              "CREATE TABLE base(a INTEGER PRIMARY KEY, b TEXT);"
              "CREATE TABLE other(x);"
              "CREATE TABLE joined(k, v);"
              "INSERT INTO base VALUES (1, 'one');"
              "CREATE TABLE mv_rows(a, b);"
              "CREATE TABLE __qorda_internal_dbsp_state_v1_mv(k PRIMARY KEY, v);"
              "CREATE TABLE __qorda_internal_dbsp_state_v2_old(k PRIMARY KEY, v);"
              "PRAGMA writable_schema=ON;"
              "INSERT INTO sqlite_schema VALUES ('view', 'MV', 'MV', "
              "(SELECT rootpage FROM sqlite_schema WHERE name = 'mv_rows'), "
              "'CREATE MATERIALIZED VIEW MV AS SELECT base.a, b FROM base "
              "WHERE a IN (SELECT k FROM joined)');"
              "INSERT INTO sqlite_schema VALUES ('view', 'old', 'old', 0, "
              "'CREATE MATERIALIZED VIEW old AS SELECT x FROM other WHERE x > 1');");
  struct Case {
    std::string sql;
    std::string want;  // the first row, or the error text
  };
  const std::vector<Case> cases = {
      {"SELECT b FROM base", "'one'"},
      {"INSERT INTO base VALUES (2, 'two')",
       "error Parse error: cannot modify table base: materialized view mv depends on it and "
       "incremental view maintenance is not supported"},
      {"UPDATE BASE SET b = 'x'", "~materialized view mv depends on it"},
      {"DELETE FROM main.base", "~materialized view mv depends on it"},
      // A table read only inside the view's subquery is read all the same.
      {"INSERT INTO joined VALUES (1, 2)", "~materialized view mv depends on it"},
      // A view of an old state version is not usable, yet its tables are
      // guarded too.
      {"INSERT INTO other VALUES (5)", "~materialized view old depends on it"},
      {"INSERT INTO mv_rows VALUES (9, 9)", ""},
      {"SELECT count(*) FROM base", "1"},
  };
  {
    auto ours = make_our_engine(path);
    for (const auto& c : cases) {
      const auto got = rows_of(*ours, c.sql);
      if (c.want.empty()) {
        EXPECT_TRUE(got.empty() || got[0].rfind("error", 0) != 0) << c.sql << ": " << got[0];
      } else if (c.want.starts_with("~")) {
        ASSERT_FALSE(got.empty()) << c.sql;
        EXPECT_NE(got[0].find(c.want.substr(1)), std::string::npos) << c.sql << ": " << got[0];
      } else {
        ASSERT_FALSE(got.empty()) << c.sql;
        EXPECT_EQ(got[0], c.want) << c.sql;
      }
    }
  }
  // Nothing refused reached the file (the stock library no longer reads
  // it: it does not know the view statement).
  auto reopened = make_our_engine(path);
  EXPECT_EQ(rows_of(*reopened, "SELECT count(*) FROM base"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows_of(*reopened, "SELECT count(*) FROM other"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows_of(*reopened, "SELECT count(*) FROM mv_rows"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qorda_sdk::testing
