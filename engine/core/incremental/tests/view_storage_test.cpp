// A grouped view over real B-trees: a transaction's recorded changes
// committed through the view's circuit into its state table, the output
// written into the view's B-tree, and a later transaction's changes read
// through the view cursor, over a pager that answers with pending I/O and
// drops pages at random, without the read touching the state table.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/incremental/tests/state_store.h"
#include "engine/core/incremental/view_cursor.h"
#include "engine/core/schema/schema.h"
#include "engine/core/types/compare.h"

namespace {

namespace schema = qorda_core::schema;
namespace inc = qorda_core::incremental;
namespace types = qorda_core::types;
namespace btree = qorda_core::storage::btree;
using types::SeekOp;
using types::SeekResult;
using types::Value;

std::shared_ptr<schema::LockedIncrementalView> grouped_view() {
  auto cat = schema::Schema::with_options();
  EXPECT_TRUE(
      cat->handle_schema_row("table", "t", "t", 2, std::string_view("CREATE TABLE t(g INT, x INT)"))
          .ok());
  auto built = inc::IncrementalView::from_sql(
      "CREATE MATERIALIZED VIEW v AS SELECT g, count(*) AS n, sum(x) AS s FROM t GROUP BY g", *cat,
      3, 4, 5);
  EXPECT_TRUE(built.ok()) << built.error().to_string();
  auto locked = std::make_shared<schema::LockedIncrementalView>();
  locked->view = std::make_shared<inc::IncrementalView>(std::move(built).value());
  return locked;
}

// The view's output written as its B-tree keeps it: values, then weight.
void write_view_rows(qorda_core::incremental::testing::StateStore& store, std::uint32_t root,
                     const inc::Delta& out) {
  auto c = btree::testing::table_cursor(store.pager, root);
  const inc::SimpleZSet merged = inc::SimpleZSet::from_delta(out);
  for (const auto& [row, w] : merged.entries()) {
    ASSERT_GT(w, 0);
    std::vector<Value> values = row.values();
    values.push_back(Value::integer(w));
    const auto rec = types::ImmutableRecord::from_values(values).value();
    const std::int64_t rowid = row.rowid();
    btree::testing::must(*store.pager, [&] {
      return c->seek(types::SeekKey::table_rowid(rowid), SeekOp::ge(true));
    });
    btree::testing::must(*store.pager,
                         [&] { return c->insert(btree::BTreeKey::table_rowid(rowid, &rec)); });
  }
}

std::vector<std::string> visible(inc::MaterializedViewCursor& cursor,
                                 qorda_core::incremental::testing::StateStore& store) {
  std::vector<std::string> out;
  EXPECT_TRUE(store.pager->drive([&] { return cursor.ensure_tx_changes_computed(); }).ok());
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  for (int guard = 0; guard < 20; ++guard) {
    auto r = store.pager->drive([&] { return cursor.do_seek(from, SeekOp::gt()); });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok() || r.value().value() != SeekResult::Found) break;
    std::string line;
    for (const auto& v : cursor.current()->values) line += (line.empty() ? "" : ",") + v.display();
    out.push_back(line);
    from = cursor.current()->rowid;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MaterializedViewStorage, GroupedRowsCommitAndReadBackWithTheTransactionsChanges) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    qorda_core::incremental::testing::StateStore store{0.3, seed};
    const std::uint32_t view_root =
        store.pager->create_btree(qorda_core::storage::PageType::TableLeaf);
    auto view = grouped_view();
    ASSERT_NE(view->view->circuit(), nullptr) << view->view->circuit_refusal();

    // The first transaction commits three rows.
    inc::ViewTransactionState first;
    first.insert("t", 1, {Value::integer(1), Value::integer(10)});
    first.insert("t", 2, {Value::integer(1), Value::integer(20)});
    first.insert("t", 3, {Value::integer(2), Value::integer(5)});
    inc::DbspStateCursors cursors = store.cursors();
    auto out = view->view->merge_delta(first.delta_set(), &cursors);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    write_view_rows(store, view_root, out.value());
    const auto state_rows = store.table_rows();

    auto rows = btree::testing::table_cursor(store.pager, view_root);
    inc::BTreeViewRows stored(*rows);
    auto tx = std::make_shared<inc::ViewTransactionState>();
    inc::DbspStateCursors read_cursors = store.cursors();
    inc::MaterializedViewCursor cursor(stored, view, tx, inc::StoredWeight::LastColumn,
                                       &read_cursors);
    // As the stock library answers SELECT g, count(*), sum(x) FROM t GROUP BY g.
    EXPECT_EQ(visible(cursor, store), (std::vector<std::string>{"1,2,30", "2,1,5"}));

    // The next transaction, not committed: one row moves group 1's sums,
    // one joins group 2, one opens group 3.
    tx->remove("t", 1, {Value::integer(1), Value::integer(10)});
    tx->insert("t", 4, {Value::integer(2), Value::integer(7)});
    tx->insert("t", 5, {Value::integer(3), Value::integer(1)});
    EXPECT_EQ(visible(cursor, store), (std::vector<std::string>{"1,1,20", "2,2,12", "3,1,1"}));
    // Group 2 emptied in the same transaction leaves the view.
    tx->remove("t", 3, {Value::integer(2), Value::integer(5)});
    tx->remove("t", 4, {Value::integer(2), Value::integer(7)});
    EXPECT_EQ(visible(cursor, store), (std::vector<std::string>{"1,1,20", "3,1,1"}));
    // Reading wrote no state.
    EXPECT_EQ(store.table_rows(), state_rows) << seed;
  }
}

}  // namespace
