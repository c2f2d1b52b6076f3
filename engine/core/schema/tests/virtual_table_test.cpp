// Virtual-table descriptors: columns read from a module's CREATE TABLE
// text, and creating a table through a registered module.
#include <gtest/gtest.h>

#include "engine/core/schema/virtual_table.h"
#include "engine/core/vtab/series.h"

namespace qorda_core::schema {
namespace {

TEST(VirtualTableColumns, ResolvedFromTheFirstCreateTable) {
  auto cols = VirtualTable::resolve_columns(
      "CREATE TABLE ignored(a INTEGER, b TEXT HIDDEN); CREATE TABLE other(z)");
  ASSERT_TRUE(cols.ok()) << cols.error().to_string();
  ASSERT_EQ(cols.value().size(), 2u);
  EXPECT_EQ(cols.value()[0].name, "a");
  EXPECT_FALSE(cols.value()[0].hidden());
  EXPECT_EQ(cols.value()[1].name, "b");
  EXPECT_TRUE(cols.value()[1].hidden());
}

TEST(VirtualTableColumns, TextsThatDeclareNoColumnsFail) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Parse error: Failed to parse schema from virtual table module"},
      {"  -- only a comment", "Parse error: Failed to parse schema from virtual table module"},
      {"SELECT 1", "Parse error: Failed to parse schema from virtual table module"},
      {"EXPLAIN CREATE TABLE x(a)",
       "Parse error: Failed to parse schema from virtual table module"},
      {"CREATE TABLE x AS SELECT 1",
       "Parse error: CREATE TABLE body must contain columns and constraints"},
  };
  for (const auto& [sql, text] : cases) {
    auto cols = VirtualTable::resolve_columns(sql);
    ASSERT_FALSE(cols.ok()) << sql;
    EXPECT_EQ(cols.error().to_string(), text) << sql;
  }
}

TEST(VirtualTableModules, KindAndExactNameAreChecked) {
  vtab::VTabModuleRegistry modules;
  modules.register_module("generate_series",
                          vtab::VTabImpl{vtab::generate_series_module(),
                                         qorda_ext::types::VTabKind::TableValuedFunction});
  auto as_table = VirtualTable::table("s", "generate_series", {}, modules);
  ASSERT_FALSE(as_table.ok());
  EXPECT_EQ(as_table.error().to_string(),
            "Extension error: generate_series is not a virtual table module");
  auto other_case = VirtualTable::table("s", "Generate_Series", {}, modules);
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error().to_string(),
            "Extension error: Virtual table module not found: Generate_Series");
  auto tvf = VirtualTable::table_valued_function("generate_series", modules);
  ASSERT_TRUE(tvf.ok()) << tvf.error().to_string();
  EXPECT_EQ(tvf.value()->name, "generate_series");
  EXPECT_EQ(tvf.value()->vtab_id, 0u);
  EXPECT_FALSE(tvf.value()->innocuous);
  EXPECT_TRUE(tvf.value()->is_read_only());
  ASSERT_EQ(tvf.value()->columns.size(), 4u);
  EXPECT_FALSE(tvf.value()->columns[0].hidden());
  EXPECT_TRUE(tvf.value()->columns[3].hidden());
}

}  // namespace
}  // namespace qorda_core::schema
