// sqlite_stat1 rows into the catalogue's statistics: which rows are taken,
// which are skipped, and that the statistics follow the catalogue's drops
// and copies.
#include <gtest/gtest.h>

#include "engine/core/schema/analyze_stats.h"
#include "engine/core/schema/schema.h"

namespace {

using namespace qorda_core::schema;
using qorda_core::types::ValueRef;

std::shared_ptr<Schema> catalogue() {
  auto s = Schema::with_options(false);
  EXPECT_TRUE(s->handle_schema_row("table", "t1", "t1", 2, "CREATE TABLE t1(a, b)").ok());
  EXPECT_TRUE(s->handle_schema_row("index", "i_ab", "t1", 3, "CREATE INDEX i_ab ON t1(a, b)").ok());
  EXPECT_TRUE(s->handle_schema_row("index", "i_b", "t1", 4, "CREATE INDEX i_b ON t1(b)").ok());
  EXPECT_TRUE(s->handle_schema_row("table", "t2", "t2", 5, "CREATE TABLE t2(x)").ok());
  EXPECT_TRUE(s->handle_schema_row("view", "v", "v", 0, "CREATE VIEW v AS SELECT 1").ok());
  EXPECT_TRUE(s->populate_indices().ok());
  return s;
}

ValueRef text(std::string_view s) { return ValueRef::text(s); }

TEST(AnalyzeStats, RowsThatFitAreTakenAndTheRestSkipped) {
  auto s = catalogue();
  AnalyzeStats st;
  struct Row {
    ValueRef tbl, idx, stat;
  } const rows[] = {
      {text("t1"), text("i_ab"), text("10 5 1")},
      {text("T1"), text("I_B"), text("10 5")},
      // Not ours to read: a word after the numbers drops the whole row.
      {text("t1"), text("i_b"), text("10 5 unordered")},
      {text("t1"), text("no_such_index"), text("7 7")},
      {text("v"), ValueRef::null(), text("3")},
      {text("nowhere"), ValueRef::null(), text("3")},
      {text("t2"), ValueRef::null(), text("+42")},
      {text("t2"), text("x"), ValueRef::integer(5)},
      {text("t2"), ValueRef::null(), text("")},
      {text("t2"), ValueRef::null(), text("99999999999999999999")},
  };
  for (const auto& r : rows) ASSERT_TRUE(load_sqlite_stat1_row(st, r.tbl, r.idx, r.stat, *s).ok());

  const TableStat* t1 = st.table_stats("T1");
  ASSERT_NE(t1, nullptr);
  // No table row: the first index row gives the table its count.
  EXPECT_EQ(t1->row_count, 10u);
  ASSERT_NE(t1->index_stats("i_ab"), nullptr);
  EXPECT_EQ(*t1->index_stats("i_ab"), (IndexStat{10, {5, 1}}));
  EXPECT_EQ(*t1->index_stats("i_b"), (IndexStat{10, {5}}));
  EXPECT_EQ(t1->index_stats("no_such_index"), nullptr);
  ASSERT_NE(st.table_stats("t2"), nullptr);
  EXPECT_EQ(st.table_stats("t2")->row_count, 42u);
  EXPECT_TRUE(st.table_stats("t2")->indexes.empty());
  EXPECT_EQ(st.table_stats("v"), nullptr);
  EXPECT_EQ(st.table_stats("nowhere"), nullptr);
}

TEST(AnalyzeStats, ANonTextTableNameIsAnError) {
  auto s = catalogue();
  AnalyzeStats st;
  auto r = load_sqlite_stat1_row(st, ValueRef::null(), ValueRef::null(), text("1"), *s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Conversion error: Expected text value");
}

TEST(AnalyzeStats, DropsRemoveEntriesAndCopiesAreIndependent) {
  auto s = catalogue();
  ASSERT_TRUE(
      load_sqlite_stat1_row(s->analyze_stats, text("t1"), text("i_ab"), text("10 5 1"), *s).ok());
  ASSERT_TRUE(
      load_sqlite_stat1_row(s->analyze_stats, text("t1"), text("i_b"), text("10 5"), *s).ok());
  ASSERT_TRUE(
      load_sqlite_stat1_row(s->analyze_stats, text("t2"), ValueRef::null(), text("3"), *s).ok());

  auto copy = Schema::try_make_mut(s).value();
  const Index* ib = copy->get_index("t1", "i_b");
  ASSERT_NE(ib, nullptr);
  copy->remove_index(*ib);
  EXPECT_EQ(copy->analyze_stats.table_stats("t1")->index_stats("i_b"), nullptr);
  EXPECT_NE(copy->analyze_stats.table_stats("t1")->index_stats("i_ab"), nullptr);
  // The original keeps what it had.
  EXPECT_NE(s->analyze_stats.table_stats("t1")->index_stats("i_b"), nullptr);

  copy->remove_indices_for_table("t1");
  EXPECT_EQ(copy->analyze_stats.table_stats("t1"), nullptr);
  copy->remove_table("T2");
  EXPECT_EQ(copy->analyze_stats.table_stats("t2"), nullptr);
  EXPECT_NE(s->analyze_stats.table_stats("t2"), nullptr);
}

}  // namespace
