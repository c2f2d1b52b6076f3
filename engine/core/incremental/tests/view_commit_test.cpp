// The commit of recorded view changes over real B-trees that answer with
// pending I/O: two views over one table each get their rows, a grouped one
// its sums (a view merged twice after an interruption would count twice),
// the recorded changes are gone afterwards, a view dropped meanwhile is
// passed over, and a rollback writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/incremental/tests/state_store.h"
#include "engine/core/incremental/view_commit.h"
#include "engine/core/schema/schema.h"

namespace {

namespace schema = qorda_core::schema;
namespace inc = qorda_core::incremental;
namespace types = qorda_core::types;
namespace btree = qorda_core::storage::btree;
using qorda_core::incremental::testing::StateStore;
using types::Value;

struct CommitView {
  std::shared_ptr<schema::LockedIncrementalView> view;
  std::unique_ptr<StateStore> store;
  std::uint32_t root = 0;
};

CommitView commit_view(const schema::Schema& cat, const std::string& select, std::uint64_t seed) {
  CommitView v;
  auto built =
      inc::IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS " + select, cat, 3, 4, 5);
  EXPECT_TRUE(built.ok()) << built.error().to_string();
  v.view = std::make_shared<schema::LockedIncrementalView>();
  v.view->view = std::make_shared<inc::IncrementalView>(std::move(built).value());
  EXPECT_NE(v.view->view->circuit(), nullptr) << select;
  v.store = std::make_unique<StateStore>(0.3, seed);
  v.root = v.store->pager->create_btree(qorda_core::storage::PageType::TableLeaf);
  return v;
}

// Every stored row: "rowid:values,weight", or its values and weight alone
// (sorted) when rowids are the view's own.
std::vector<std::string> stored(CommitView& v, bool with_rowid) {
  auto c = btree::testing::table_cursor(v.store->pager, v.root);
  std::vector<std::string> out;
  btree::testing::must(*v.store->pager, [&] { return c->rewind(); });
  while (c->has_record()) {
    std::string line;
    if (with_rowid) {
      line =
          std::to_string(*btree::testing::must(*v.store->pager, [&] { return c->rowid(); })) + ":";
    }
    const auto* rec = btree::testing::must(*v.store->pager, [&] { return c->record(); });
    const auto values = types::immutable_record::values_owned(rec->get_payload()).value();
    for (std::size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + values[i].display();
    out.push_back(line);
    btree::testing::must(*v.store->pager, [&] { return c->next(); });
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ViewCommitMerge, EachViewGetsItsRowsOnceAndTheChangesAreCleared) {
  auto cat = schema::Schema::with_options();
  ASSERT_TRUE(
      cat->handle_schema_row("table", "t", "t", 2, std::string_view("CREATE TABLE t(g INT, x INT)"))
          .ok());
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::map<std::string, CommitView> views;
    views.emplace(
        "grp", commit_view(*cat, "SELECT g, count(*) AS n, sum(x) AS s FROM t GROUP BY g", seed));
    views.emplace("pos", commit_view(*cat, "SELECT g, x FROM t WHERE x > 0", seed + 10));
    std::set<std::string> dropped;
    inc::OpenViewForCommit open =
        [&](const std::string& name) -> qorda_core::VResult<std::optional<inc::ViewCommitAccess>> {
      if (dropped.contains(name)) return std::optional<inc::ViewCommitAccess>();
      CommitView& v = views.at(name);
      inc::ViewCommitAccess a;
      a.view = v.view;
      a.rows = btree::testing::table_cursor(v.store->pager, v.root);
      a.state = v.store->cursors();
      return std::optional<inc::ViewCommitAccess>(std::move(a));
    };
    auto commit = [&](inc::AllViewsTxState& all) {
      inc::ViewCommitMerge merge;
      for (int calls = 0; calls < 1000; ++calls) {
        auto r = merge.step(all, open);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        if (r.value().is_done()) return;
        for (auto& [name, v] : views) v.store->pager->run_io();
      }
      FAIL() << "the commit did not finish";
    };
    auto record = [&](inc::AllViewsTxState& all, bool insert, std::int64_t rowid, std::int64_t g,
                      std::int64_t x) {
      for (const char* name : {"grp", "pos"}) {
        auto s = all.get_or_create(name);
        if (insert) s->insert("t", rowid, {Value::integer(g), Value::integer(x)});
        if (!insert) s->remove("t", rowid, {Value::integer(g), Value::integer(x)});
      }
    };

    inc::AllViewsTxState all;
    record(all, true, 1, 1, 10);
    record(all, true, 2, 1, -5);
    record(all, true, 3, 2, 7);
    commit(all);
    EXPECT_TRUE(all.empty());
    // As the stock library answers each view's SELECT over the rows.
    EXPECT_EQ(stored(views.at("pos"), true), (std::vector<std::string>{"1:1,10,1", "3:2,7,1"}));
    EXPECT_EQ(stored(views.at("grp"), false), (std::vector<std::string>{"1,2,5,1", "2,1,7,1"}));

    // An UPDATE of row 2, a DELETE of row 3, an INSERT of row 4.
    record(all, false, 2, 1, -5);
    record(all, true, 2, 1, 6);
    record(all, false, 3, 2, 7);
    record(all, true, 4, 3, 1);
    commit(all);
    EXPECT_EQ(stored(views.at("pos"), true),
              (std::vector<std::string>{"1:1,10,1", "2:1,6,1", "4:3,1,1"}));
    EXPECT_EQ(stored(views.at("grp"), false), (std::vector<std::string>{"1,2,16,1", "3,1,1,1"}));

    // Rolled back: nothing written, nothing left.
    record(all, true, 5, 1, 100);
    inc::ViewCommitMerge::rollback(all);
    EXPECT_TRUE(all.empty());
    // Only read: an empty state merges nothing.
    all.get_or_create("pos");
    // Dropped before the commit: passed over, its changes go with the rest.
    dropped.insert("grp");
    record(all, true, 6, 4, 2);
    commit(all);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(stored(views.at("pos"), true),
              (std::vector<std::string>{"1:1,10,1", "2:1,6,1", "4:3,1,1", "6:4,2,1"}));
    EXPECT_EQ(stored(views.at("grp"), false), (std::vector<std::string>{"1,2,16,1", "3,1,1,1"}));
  }
}

}  // namespace
