// The catalogue's registry of materialized views as a load fills it: each
// view of the current state version is built and registered under its
// lower-cased name with a storage table of its output columns and its
// state index; a view of another state version is not registered, yet the
// tables it reads list it; DROP VIEW's removal takes all of it away.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/schema/schema.h"

namespace {

namespace schema = qorda_core::schema;
namespace incremental = qorda_core::incremental;

const char* const kIvStateSql =
    "CREATE TABLE {} (operator_id INTEGER NOT NULL, zset_id BLOB NOT NULL, element_id BLOB NOT "
    "NULL, value BLOB, weight INTEGER NOT NULL, PRIMARY KEY (operator_id, zset_id, element_id))";

std::string iv_state_sql(const std::string& table) {
  std::string s = kIvStateSql;
  return s.replace(s.find("{}"), 2, table);
}

std::shared_ptr<schema::Schema> iv_loaded_catalogue() {
  auto s = schema::Schema::with_options();
  struct Row {
    std::string type, name, tbl_name;
    std::int64_t root;
    std::optional<std::string> sql;
  };
  const std::string v1 = "__qorda_internal_dbsp_state_v1_myview";
  const std::string v2 = "__qorda_internal_dbsp_state_v2_old";
  const std::vector<Row> rows = {
      {"table", "t", "t", 2, "CREATE TABLE t(a INT, b TEXT)"},
      {"view", "MyView", "MyView", 3,
       "CREATE MATERIALIZED VIEW MyView AS SELECT a, b || 'x' AS c FROM t WHERE a > 0"},
      {"table", v1, v1, 4, iv_state_sql(v1)},
      {"index", "sqlite_autoindex_" + v1 + "_1", v1, 5, std::nullopt},
      {"view", "old", "old", 6, "CREATE MATERIALIZED VIEW old AS SELECT a FROM t"},
      {"table", v2, v2, 7, iv_state_sql(v2)},
      {"index", "sqlite_autoindex_" + v2 + "_1", v2, 8, std::nullopt},
  };
  for (const auto& r : rows) {
    std::optional<std::string_view> sql;
    if (r.sql) sql = *r.sql;
    EXPECT_TRUE(s->handle_schema_row(r.type, r.name, r.tbl_name, r.root, sql).ok()) << r.name;
  }
  EXPECT_TRUE(s->populate_indices().ok());
  EXPECT_TRUE(s->populate_materialized_views(&incremental::materialized_view_engine()).ok());
  return s;
}

TEST(IncrementalViewRegistry, CurrentVersionViewsAreRegisteredOthersOnlyListed) {
  auto s = iv_loaded_catalogue();
  for (const char* name : {"myview", "MYVIEW", "MyView"}) {
    EXPECT_NE(s->get_materialized_view(name), nullptr) << name;
  }
  EXPECT_EQ(s->get_materialized_view("old"), nullptr);
  EXPECT_TRUE(s->has_compatible_dbsp_state_table("MyView"));
  EXPECT_FALSE(s->has_compatible_dbsp_state_table("old"));
  EXPECT_TRUE(s->incompatible_materialized_views().contains("old"));
  EXPECT_EQ(s->get_dependent_materialized_views("T"), (std::vector<std::string>{"myview", "old"}));

  // The storage table: the view's root page and output columns, rowid, no key.
  auto storage = s->get_btree_table("myview");
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->root_page, 3);
  EXPECT_TRUE(storage->has_rowid);
  EXPECT_TRUE(storage->primary_key_columns.empty());
  ASSERT_EQ(storage->columns.size(), 2u);
  EXPECT_EQ(storage->columns[0].name, std::optional<std::string>("a"));
  EXPECT_EQ(storage->columns[0].ty_str, "INT");
  EXPECT_EQ(storage->columns[1].name, std::optional<std::string>("c"));
  EXPECT_EQ(s->table_name_by_root_page(3), std::optional<std::string>("myview"));
  EXPECT_EQ(s->get_object_type("myview"), std::optional(schema::ObjectType::View));

  // The state table's automatic index over its key.
  const auto* idx = s->get_index("__qorda_internal_dbsp_state_v1_myview",
                                 "sqlite_autoindex___qorda_internal_dbsp_state_v1_myview_1");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->root_page, 5);
  EXPECT_TRUE(idx->unique);
  ASSERT_EQ(idx->columns.size(), 3u);
  EXPECT_EQ(idx->columns[2].name, "element_id");

  auto locked = s->get_materialized_view("myview");
  const std::lock_guard<std::mutex> guard(locked->mutex);
  ASSERT_NE(locked->view, nullptr);
  EXPECT_EQ(locked->view->name(), "MyView");
  EXPECT_EQ(locked->view->root_page(), 3);
  EXPECT_EQ(locked->view->state_root_page(), 4);
  EXPECT_EQ(locked->view->state_index_root_page(), 5);
  EXPECT_EQ(locked->view->get_referenced_table_names(), std::vector<std::string>{"t"});
}

TEST(IncrementalViewRegistry, RegisteringAgainReplacesAndRemovalTakesEverything) {
  auto s = iv_loaded_catalogue();
  auto first = s->get_materialized_view("myview");
  auto replacement = std::make_shared<const schema::BTreeTable>(schema::BTreeTable::make(
      9, "MyView", {}, {}, schema::TableFlags{}, {}, {}, {}, std::nullopt));
  s->add_materialized_view(nullptr, replacement, "CREATE MATERIALIZED VIEW MyView AS SELECT 1");
  EXPECT_NE(s->get_materialized_view("myview"), first);
  EXPECT_EQ(s->get_btree_table("myview")->root_page, 9);
  s->add_materialized_view_dependency("t", "MyView");
  EXPECT_EQ(s->get_dependent_materialized_views("t"),
            (std::vector<std::string>{"myview", "old", "myview"}));

  ASSERT_TRUE(s->remove_view("MYVIEW").ok());
  EXPECT_EQ(s->get_materialized_view("myview"), nullptr);
  EXPECT_FALSE(s->is_materialized_view("myview"));
  EXPECT_EQ(s->get_table("myview"), std::nullopt);
  EXPECT_EQ(s->get_table("__qorda_internal_dbsp_state_v1_myview"), std::nullopt);
  EXPECT_TRUE(s->get_all_indices("__qorda_internal_dbsp_state_v1_myview").empty());
  EXPECT_EQ(s->get_dependent_materialized_views("t"), std::vector<std::string>{"old"});
  EXPECT_FALSE(s->remove_view("myview").ok());
}

TEST(IncrementalViewRegistry, ColumnsComeFromTheSelectOrTheColumnList) {
  auto s = iv_loaded_catalogue();
  struct Case {
    std::string sql;
    std::vector<std::string> names;  // or the error text
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CREATE MATERIALIZED VIEW v AS SELECT a, b AS bee, a + 1 FROM t", {"a", "bee", "a + 1"}, ""},
      {"CREATE MATERIALIZED VIEW v(x, y) AS SELECT a, b FROM t", {"x", "y"}, ""},
      {"CREATE MATERIALIZED VIEW v(x) AS SELECT a, b FROM t", {"x", "b"}, ""},
      {"CREATE MATERIALIZED VIEW v AS SELECT * FROM t", {"a", "b"}, ""},
      {"CREATE MATERIALIZED VIEW v AS SELECT a FROM t UNION SELECT b FROM t", {"a"}, ""},
      {"CREATE MATERIALIZED VIEW v AS SELECT q FROM t", {}, "no such column: q"},
      {"CREATE MATERIALIZED VIEW v AS SELECT a FROM nowhere", {}, "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    auto v = incremental::IncrementalView::from_sql(c.sql, *s, 10, 0, 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.ok()) << c.sql;
      EXPECT_NE(v.error().to_string().find(c.error), std::string::npos)
          << c.sql << ": " << v.error().to_string();
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.sql << ": " << v.error().to_string();
    std::vector<std::string> got;
    for (const auto& col : incremental::view_output_columns(v.value().column_schema())) {
      got.push_back(*col.name);
    }
    EXPECT_EQ(got, c.names) << c.sql;
  }
}

}  // namespace
