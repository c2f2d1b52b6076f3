// A view's delta written into its B-tree at commit: weights added to the
// stored row's, a row gone when nothing positive is left at its rowid, a
// row whose values change under its rowid replaced; for rows with a weight
// column and without, over a pager that answers with pending I/O.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/core/incremental/tests/state_store.h"
#include "engine/core/incremental/view_rows_writer.h"

namespace {

namespace inc = qorda_core::incremental;
namespace types = qorda_core::types;
namespace btree = qorda_core::storage::btree;
using types::Value;

Value WrInt(std::int64_t v) { return Value::integer(v); }
Value WrText(const char* s) { return Value::text(s); }

struct WrChange {
  std::int64_t rowid;
  std::vector<Value> values;
  std::int64_t weight;
};

std::vector<std::string> rows_of(qorda_core::incremental::testing::StateStore& store,
                                 std::uint32_t root) {
  auto c = btree::testing::table_cursor(store.pager, root);
  std::vector<std::string> out;
  btree::testing::must(*store.pager, [&] { return c->rewind(); });
  while (c->has_record()) {
    std::string line =
        std::to_string(*btree::testing::must(*store.pager, [&] { return c->rowid(); })) + ":";
    const auto* rec = btree::testing::must(*store.pager, [&] { return c->record(); });
    const auto values = types::immutable_record::values_owned(rec->get_payload()).value();
    for (std::size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + values[i].display();
    out.push_back(line);
    btree::testing::must(*store.pager, [&] { return c->next(); });
  }
  return out;
}

void write(qorda_core::incremental::testing::StateStore& store, std::uint32_t root,
           const std::vector<WrChange>& changes, inc::StoredWeight weight) {
  inc::Delta d;
  for (const auto& c : changes) d.push(inc::HashableRow(c.rowid, c.values), c.weight);
  inc::ViewRowsWriter writer(d, weight);
  auto cursor = btree::testing::table_cursor(store.pager, root);
  auto r = store.pager->drive([&] { return writer.step(*cursor); });
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(writer.done());
}

TEST(ViewRowsWriter, ChangesAddToTheStoredRowsAtTheirRowids) {
  // Stored first (as a commit of these rows writes them), then the case's delta.
  const std::vector<WrChange> stored = {
      {2, {WrInt(2), WrText("b")}, 1},
      {3, {WrInt(3), WrText("c")}, 2},
      {4, {WrInt(4), WrText("d")}, 1},
  };
  struct Case {
    const char* what;
    std::vector<WrChange> delta;
    std::vector<std::string> weighted;    // rowid:values,weight
    std::vector<std::string> unweighted;  // rowid:values
  };
  const std::vector<Case> cases = {
      {"a new row",
       {{5, {WrInt(5), WrText("e")}, 1}},
       {"2:2,b,1", "3:3,c,2", "4:4,d,1", "5:5,e,1"},
       {"2:2,b", "3:3,c", "4:4,d", "5:5,e"}},
      {"a row of weight 1 removed, one of weight 2 loses one",
       {{2, {WrInt(2), WrText("b")}, -1}, {3, {WrInt(3), WrText("c")}, -1}},
       {"3:3,c,1", "4:4,d,1"},
       {"4:4,d"}},
      {"a row's values changed under its rowid",
       {{4, {WrInt(4), WrText("d")}, -1}, {4, {WrInt(4), WrText("D")}, 1}},
       {"2:2,b,1", "3:3,c,2", "4:4,D,1"},
       {"2:2,b", "3:3,c", "4:4,D"}},
      {"the same row once more",
       {{2, {WrInt(2), WrText("b")}, 1}},
       {"2:2,b,2", "3:3,c,2", "4:4,d,1"},
       {"2:2,b", "3:3,c", "4:4,d"}},
      {"changes that cancel, and a removal of a row never stored",
       {{6, {WrInt(6), WrText("f")}, 1}, {6, {WrInt(6), WrText("f")}, -1}, {7, {WrInt(7)}, -1}},
       {"2:2,b,1", "3:3,c,2", "4:4,d,1"},
       {"2:2,b", "3:3,c", "4:4,d"}},
  };
  for (const auto weight : {inc::StoredWeight::LastColumn, inc::StoredWeight::None}) {
    for (const auto& c : cases) {
      for (const std::uint64_t seed : {1u, 2u}) {
        qorda_core::incremental::testing::StateStore store{0.3, seed};
        const std::uint32_t root =
            store.pager->create_btree(qorda_core::storage::PageType::TableLeaf);
        std::vector<WrChange> first = stored;
        // Without a weight column a row is stored once, whatever its weight.
        if (weight == inc::StoredWeight::None) first[1].weight = 1;
        write(store, root, first, weight);
        // A row stored once leaves with one removal.
        write(store, root, c.delta, weight);
        const auto& expected = weight == inc::StoredWeight::LastColumn ? c.weighted : c.unweighted;
        EXPECT_EQ(rows_of(store, root), expected)
            << c.what << (weight == inc::StoredWeight::None ? " (no weight column)" : "");
      }
    }
  }
}

}  // namespace
