// A B-tree invariant checker for tests: key order, cell bounds, free-space
// accounting (cells + freeblocks + fragments fill the content area exactly),
// parent/child links (each page reached once, leaves at one depth, no
// overflow cells left behind) and overflow chains (length from the payload,
// pages in range and used once). check_file adds the whole-file rule: every
// page is a tree page, an overflow page or on the freelist, exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/storage/btree/tests/memory_pager_fixture.h"
#include "engine/core/types/compare.h"

namespace qorda_core::storage::btree::testing {

struct TreeFacts {
  std::size_t entries = 0;
  std::size_t depth = 0;
  std::vector<std::uint32_t> tree_pages;
  std::vector<std::uint32_t> overflow_pages;
};

struct TreeRoot {
  std::uint32_t root;
  const types::IndexInfo* index = nullptr;  // null for a table B-tree
};

// Problems found in one B-tree; empty when it is sound.
std::vector<std::string> check_tree(MemoryPager& pager, TreeRoot root, TreeFacts* facts = nullptr);

// A local check, cheap enough for every balance: `page` and those of its
// children within `radius` positions of child `child`, under the same page,
// order and link rules, without following overflow chains.
std::vector<std::string> check_around(MemoryPager& pager, TreeRoot root, std::uint32_t page,
                                      std::size_t child, std::size_t radius);

// check_tree of every root plus the page accounting of the whole file.
std::vector<std::string> check_file(MemoryPager& pager, const std::vector<TreeRoot>& roots);

// The problems joined for a test message.
std::string join_problems(const std::vector<std::string>& problems);

}  // namespace qorda_core::storage::btree::testing
