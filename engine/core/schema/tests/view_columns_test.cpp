// View rows of the schema table as the catalogue loads them: the columns
// each view shows, renamed by a column list, and the rows that make no
// view (garbled SQL, other statements).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"

namespace qorda_core::schema {
namespace {

// (name, declared type) of every column of the view the catalogue holds.
std::vector<std::pair<std::string, std::string>> view_columns_of(const Schema& s,
                                                                 const std::string& view) {
  std::vector<std::pair<std::string, std::string>> out;
  auto v = s.get_view(view);
  if (!v) return out;
  for (const auto& c : v->columns) out.emplace_back(c.name.value_or("?"), c.ty_str);
  return out;
}

std::shared_ptr<Schema> view_columns_catalogue() {
  auto s = Schema::with_options();
  EXPECT_TRUE(s->handle_schema_row("table", "t", "t", 2,
                                   std::string_view("CREATE TABLE t(x INTEGER, y TEXT, z)"))
                  .ok());
  return s;
}

TEST(ViewColumnsLoad, ColumnsComeFromTheQueryAndTheColumnList) {
  using Cols = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* sql;
    Cols want;
  } cases[] = {
      // A list shorter than the query renames only the columns it reaches
      // (the parser refuses a list whose length it can see differ).
      {"CREATE VIEW v(a) AS SELECT * FROM t", {{"a", ""}, {"y", "TEXT"}, {"z", ""}}},
      {"CREATE VIEW v(a, b) AS SELECT x, y FROM t", {{"a", "INTEGER"}, {"b", "TEXT"}}},
      {"CREATE VIEW v(a, b, c, d) AS SELECT * FROM t", {{"a", ""}, {"b", ""}, {"c", ""}}},
      {"CREATE VIEW v AS SELECT * FROM t AS p JOIN t AS q USING (x)",
       {{"x", "INTEGER"}, {"y", "TEXT"}, {"z", ""}, {"y:1", "TEXT"}, {"z:1", ""}}},
      {"CREATE VIEW v AS SELECT q.*, p.z AS zz FROM t AS p NATURAL JOIN t AS q",
       {{"x", "INTEGER"}, {"y", "TEXT"}, {"z", ""}, {"zz", ""}}},
      {"CREATE VIEW v AS WITH c(k) AS (SELECT y FROM t) SELECT k, (x) FROM c, t",
       {{"k", "TEXT"}, {"x", "INTEGER"}}},
      {"CREATE VIEW v AS SELECT s.m FROM (SELECT max(x) AS m FROM t) AS s", {{"m", ""}}},
  };
  for (const auto& c : cases) {
    auto s = view_columns_catalogue();
    auto r = s->handle_schema_row("view", "v", "v", 0, std::string_view(c.sql));
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(view_columns_of(*s, "v"), c.want) << c.sql;
  }
}

TEST(ViewColumnsLoad, RowsThatMakeNoView) {
  auto s = view_columns_catalogue();
  // Garbled SQL leaves a name that can only be dropped.
  ASSERT_TRUE(
      s->handle_schema_row("view", "g", "g", 0, std::string_view("CREATE VIEW g AS SELEC")).ok());
  EXPECT_EQ(s->get_view("g"), nullptr);
  EXPECT_TRUE(s->is_unparseable_view("G"));
  ASSERT_TRUE(s->handle_schema_row("view", "m", "m", 0,
                                   std::string_view("CREATE VIEW m(a) AS SELECT x, y FROM t"))
                  .ok());
  EXPECT_TRUE(s->is_unparseable_view("m"));
  // Another statement in a view row is no view.
  ASSERT_TRUE(
      s->handle_schema_row("view", "w", "w", 0, std::string_view("CREATE TABLE w(a)")).ok());
  EXPECT_EQ(s->get_view("w"), nullptr);
  EXPECT_FALSE(s->get_table("w").has_value());
  // A view over a table the catalogue lacks loads without columns.
  ASSERT_TRUE(s->handle_schema_row("view", "d", "d", 0,
                                   std::string_view("CREATE VIEW d AS SELECT * FROM gone"))
                  .ok());
  ASSERT_NE(s->get_view("d"), nullptr);
  EXPECT_TRUE(s->get_view("d")->columns.empty());
  auto no_sql = s->handle_schema_row("view", "n", "n", 0, std::nullopt);
  ASSERT_FALSE(no_sql.ok());
  EXPECT_NE(no_sql.error().to_string().find("sql should be present for view"), std::string::npos);
  EXPECT_TRUE(s->remove_view("g").ok());
  EXPECT_FALSE(s->is_unparseable_view("g"));
}

TEST(ViewColumnsLoad, ParametersAreRefused) {
  auto s = view_columns_catalogue();
  auto r = s->handle_schema_row(
      "view", "p", "p", 0,
      std::string_view(
          "CREATE VIEW p AS SELECT x FROM t WHERE y IN (SELECT y FROM t WHERE z = ?)"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Parse error: parameters are not allowed in views");
}

}  // namespace
}  // namespace qorda_core::schema
