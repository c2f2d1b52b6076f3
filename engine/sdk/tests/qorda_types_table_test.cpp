// The custom-types listing sqlite_qorda_types: one row per defined type in
// ascending order of the lower-cased name, a parametric type shown with its
// parameters, the defining text beside it; a database without custom types
// has no such table.
#include <string>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

std::string qorda_types_rows(const Outcome& o) {
  std::string s;
  for (const auto& r : o.rows) {
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? " | " : "") + r[i];
    s += "\n";
  }
  return s;
}

TEST(QordaTypesTable, ListsTheDefinedTypesByLowerCasedName) {
  auto e = make_our_engine(fresh_dir("qorda_types_listed") + "/t.db", "custom_types");
  for (const char* sql : {"CREATE TYPE zeta BASE text", "CREATE TYPE money BASE integer",
                          "CREATE TYPE pt(x, y text) BASE text"}) {
    Outcome o = e->run(sql, {});
    ASSERT_FALSE(o.error) << sql << ": " << *o.error;
  }
  Outcome o = e->run("SELECT name, sql FROM sqlite_qorda_types", {});
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(qorda_types_rows(o),
            "'money' | 'CREATE TYPE money BASE integer'\n"
            "'pt(x, y text)' | 'CREATE TYPE pt(x, y text) BASE text'\n"
            "'zeta' | 'CREATE TYPE zeta BASE text'\n");
  o = e->run("DROP TYPE zeta", {});
  ASSERT_FALSE(o.error) << *o.error;
  o = e->run("SELECT count(*) FROM sqlite_qorda_types WHERE name = 'zeta'", {});
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(qorda_types_rows(o), "0\n");
}

TEST(QordaTypesTable, AbsentWithoutCustomTypes) {
  auto e = make_our_engine(fresh_dir("qorda_types_absent") + "/t.db");
  Outcome o = e->run("SELECT * FROM sqlite_qorda_types", {});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, "Parse error: no such table: sqlite_qorda_types");
}

}  // namespace
}  // namespace qorda_sdk::testing
