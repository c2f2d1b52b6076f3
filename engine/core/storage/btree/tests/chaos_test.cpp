// A seeded workload of random inserts, overwrites and deletes on a table and
// an index, run once against a pager that never waits and once against one
// that answers I/O pending at random and drops unpinned pages from its
// cache. Both runs must leave byte-identical files; the tree checker runs
// after every balance and the whole file is checked along the way.
#include <random>

#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {
namespace {

struct ChaosConfig {
  std::uint32_t page_size;
  std::uint64_t seed;
  int operations;
  std::size_t max_payload;
};

struct ChaosResult {
  std::vector<std::uint8_t> file;
  std::size_t balances = 0;
  std::uint64_t io_answers = 0;
  std::size_t max_depth = 0;
};

// The index key of a row: a text derived from the rowid (long enough at
// times to spill from index pages) followed by the rowid.
ImmutableRecord index_key(std::int64_t rowid, std::size_t text_len) {
  std::string text(text_len, 'a');
  for (std::size_t i = 0; i < text_len; ++i)
    text[i] = static_cast<char>('a' + (rowid * 31 + static_cast<std::int64_t>(i)) % 26);
  return record_of({ValueRef::text(text), ValueRef::integer(rowid)});
}

ChaosResult run_chaos(const ChaosConfig& cfg, double io_probability, double evict_probability) {
  ChaosResult result;
  auto pager = MemoryPager::create({.page_size = cfg.page_size,
                                    .seed = cfg.seed * 7 + 3,
                                    .io_probability = io_probability,
                                    .evict_probability = evict_probability});
  const std::uint32_t table_root = pager->create_btree(PageType::TableLeaf);
  const std::uint32_t index_root = pager->create_btree(PageType::IndexLeaf);
  auto info = index_info(1);
  auto table = table_cursor(pager, table_root);
  auto index = index_cursor(pager, index_root, info);
  table->register_with_pager();
  index->register_with_pager();

  std::vector<std::string> failures;
  auto observe = [&](const TreeRoot& root) {
    // The balance ends on the highest page it changed: check it and the
    // children around the cursor's position in it.
    return [&, root](BTreeCursor& c) {
      ++result.balances;
      result.max_depth = std::max<std::size_t>(result.max_depth, c.stack().current() + 1);
      auto top = c.stack().page_at(c.stack().current());
      if (!top.ok()) {
        failures.push_back("balance ended without a page on the stack");
        return;
      }
      const std::int32_t idx = std::max(0, c.stack().cell_index());
      auto problems = check_around(*pager, root, static_cast<std::uint32_t>(top.value()->id()),
                                   static_cast<std::size_t>(idx), 3);
      if (!problems.empty() && failures.size() < 5) failures.push_back(join_problems(problems));
    };
  };
  table->set_balance_observer(observe({table_root}));
  index->set_balance_observer(observe({index_root, info.get()}));

  std::mt19937_64 rng(cfg.seed);
  std::map<std::int64_t, std::vector<std::uint8_t>> rows;
  std::map<std::int64_t, std::size_t> key_len;
  for (int op = 0; op < cfg.operations && failures.empty(); ++op) {
    const bool insert = rows.empty() || rng() % 100 < 60;
    if (insert) {
      const auto rowid = static_cast<std::int64_t>(rng() % 4000);
      const std::size_t size = 1 + rng() % cfg.max_payload;
      ImmutableRecord rec = blob_record(size, rng());
      if (auto old = key_len.find(rowid); old != key_len.end()) {
        ImmutableRecord old_key = index_key(rowid, old->second);
        EXPECT_TRUE(seek_index_entry(*pager, *index, old_key)) << "index entry of rowid " << rowid;
        must(*pager, [&] { return index->delete_entry(); });
      }
      put_row(*pager, *table, rowid, rec);
      const std::size_t len = 1 + rng() % (cfg.page_size / 2);
      put_index(*pager, *index, index_key(rowid, len));
      auto p = rec.get_payload();
      rows[rowid] = {p.begin(), p.end()};
      key_len[rowid] = len;
    } else {
      auto it = rows.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % rows.size()));
      const std::int64_t rowid = it->first;
      EXPECT_TRUE(delete_row(*pager, *table, rowid)) << "rowid " << rowid;
      ImmutableRecord key = index_key(rowid, key_len[rowid]);
      const bool found = seek_index_entry(*pager, *index, key);
      EXPECT_TRUE(found) << "index entry of rowid " << rowid;
      if (found) must(*pager, [&] { return index->delete_entry(); });
      rows.erase(it);
      key_len.erase(rowid);
    }
    if (op % 250 == 249) {
      auto problems = check_file(*pager, {{1}, {table_root}, {index_root, info.get()}});
      if (!problems.empty())
        failures.push_back("after op " + std::to_string(op) + "\n" + join_problems(problems));
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  auto problems = check_file(*pager, {{1}, {table_root}, {index_root, info.get()}});
  EXPECT_TRUE(problems.empty()) << join_problems(problems);
  EXPECT_EQ(scan_table(*pager, *table), rows);
  std::vector<std::vector<std::uint8_t>> expected_index;
  for (const auto& [rowid, len] : key_len) {
    ImmutableRecord key = index_key(rowid, len);
    auto p = key.get_payload();
    expected_index.emplace_back(p.begin(), p.end());
  }
  std::sort(expected_index.begin(), expected_index.end(), [&](const auto& a, const auto& b) {
    auto va = types::immutable_record::values(a).value();
    auto vb = types::immutable_record::values(b).value();
    return types::compare_immutable(va, vb, info->key_info) < 0;
  });
  EXPECT_EQ(scan_index(*pager, *index), expected_index);
  EXPECT_EQ(must(*pager, [&] { return table->count(); }), rows.size());
  result.file = pager->file_image();
  result.io_answers = pager->io_answers();
  return result;
}

class Chaos : public ::testing::TestWithParam<ChaosConfig> {};

TEST_P(Chaos, WaitingPagerGivesTheSameFile) {
  const ChaosConfig cfg = GetParam();
  ChaosResult immediate = run_chaos(cfg, 0.0, 0.0);
  ChaosResult waiting = run_chaos(cfg, 0.3, 0.2);
  EXPECT_GT(immediate.balances, 100u);
  EXPECT_GE(immediate.max_depth, 3u);
  EXPECT_GT(waiting.io_answers, 1000u);
  EXPECT_EQ(immediate.io_answers, 0u);
  ASSERT_EQ(immediate.file.size(), waiting.file.size());
  EXPECT_TRUE(immediate.file == waiting.file) << "the two runs wrote different pages";
}

INSTANTIATE_TEST_SUITE_P(PageSizes, Chaos,
                         ::testing::Values(ChaosConfig{512, 11, 10000, 12000},
                                           ChaosConfig{4096, 12, 10000, 12000}),
                         [](const auto& info) {
                           return "page" + std::to_string(info.param.page_size);
                         });

}  // namespace
}  // namespace qorda_core::storage::btree::testing
