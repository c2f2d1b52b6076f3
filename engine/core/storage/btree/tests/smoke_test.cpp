#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {
namespace {

TEST(BTreeSmoke, InsertScanDelete) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  std::map<std::int64_t, std::vector<std::uint8_t>> model;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t id = (i * 7919) % 1000;
    auto rec = blob_record(10 + (i % 50) * 13, i);
    put_row(*pager, *c, id, rec);
    auto p = rec.get_payload();
    model[id] = {p.begin(), p.end()};
    auto problems = check_file(*pager, {{1}, {root}});
    ASSERT_TRUE(problems.empty()) << "after insert " << i << "\n" << join_problems(problems);
  }
  EXPECT_EQ(scan_table(*pager, *c), model);
  for (int i = 0; i < 300; i += 2) {
    const std::int64_t id = (i * 7919) % 1000;
    EXPECT_TRUE(delete_row(*pager, *c, id));
    model.erase(id);
    auto problems = check_file(*pager, {{1}, {root}});
    ASSERT_TRUE(problems.empty()) << "after delete " << i << "\n" << join_problems(problems);
  }
  EXPECT_EQ(scan_table(*pager, *c), model);
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
