#include "engine/core/storage/btree/tests/tree_checker_fixture.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "engine/core/types/record.h"

namespace qorda_core::storage::btree::testing {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct Walker {
  MemoryPager& pager;
  TreeRoot root;
  std::set<std::uint32_t>& seen;
  std::vector<std::string>& problems;
  TreeFacts& facts;
  std::size_t usable;
  std::optional<std::size_t> leaf_depth;
  std::optional<std::vector<std::uint8_t>> last_index_key;
  bool table = true;
  bool follow_overflow = true;
  // Limits of a local check: how deep to go below the first page, and which
  // of the first page's children (by position, the rightmost being the cell
  // count) to visit.
  std::size_t depth_limit = 64;
  std::size_t window_lo = 0;
  std::size_t window_hi = std::numeric_limits<std::size_t>::max();

  void problem(std::uint32_t page, const std::string& what) {
    problems.push_back("page " + std::to_string(page) + ": " + what);
  }

  bool claim(std::uint32_t page, const char* what) {
    if (page < 1 || page > pager.page_count()) {
      problems.push_back(std::string(what) + " page number " + std::to_string(page) +
                         " out of range");
      return false;
    }
    if (!seen.insert(page).second) {
      problems.push_back(std::string(what) + " page " + std::to_string(page) +
                         " referenced more than once");
      return false;
    }
    return true;
  }

  // The whole payload of a cell, following its overflow chain.
  std::optional<std::vector<std::uint8_t>> payload(std::uint32_t page,
                                                   std::span<const std::uint8_t> local,
                                                   std::uint64_t size,
                                                   std::optional<std::uint32_t> first) {
    if (first && !follow_overflow) return std::nullopt;
    if (!first) {
      if (size != local.size()) problem(page, "payload size differs from the local bytes");
      if (table) return std::nullopt;
      return std::vector<std::uint8_t>(local.begin(), local.end());
    }
    std::vector<std::uint8_t> out(local.begin(), local.end());
    const std::uint64_t spilled = size - local.size();
    const std::uint64_t need = (spilled + usable - 5) / (usable - 4);
    std::uint32_t next = *first;
    std::uint64_t pages = 0;
    while (next != 0) {
      if (!claim(next, "overflow")) return std::nullopt;
      facts.overflow_pages.push_back(next);
      ++pages;
      auto img = pager.page_image(next);
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(usable - 4, size - out.size()));
      out.insert(out.end(), img.begin() + 4, img.begin() + 4 + static_cast<std::ptrdiff_t>(take));
      next = be32(img.data());
      if (pages > need) break;
    }
    if (pages != need)
      problem(page, "overflow chain of " + std::to_string(pages) + " pages, expected " +
                        std::to_string(need));
    if (out.size() != size) problem(page, "overflow chain short of the payload");
    return out;
  }

  void check_index_key(std::uint32_t page, const std::vector<std::uint8_t>& key) {
    auto values = types::immutable_record::values(key);
    if (!values.ok()) {
      problem(page, "index record does not parse: " + values.error().to_string());
      return;
    }
    if (last_index_key) {
      auto prev = types::immutable_record::values(*last_index_key);
      const auto& info = *root.index;
      std::vector<types::ValueRef> a = prev.value(), b = values.value();
      const std::size_t n = std::min({a.size(), b.size(), info.key_info.size()});
      const auto order = types::compare_immutable(std::span(a).first(n), std::span(b).first(n),
                                                  std::span(info.key_info).first(n));
      if (order >= 0) problem(page, "index keys out of order");
    }
    last_index_key = key;
  }

  // Walks page `no` whose rowids must lie in (lo, hi].
  void walk(std::uint32_t no, std::size_t depth, std::int64_t lo, std::int64_t hi, bool lo_open) {
    if (depth > 20) {
      problem(no, "tree deeper than 20 levels");
      return;
    }
    if (!claim(no, "tree")) return;
    facts.tree_pages.push_back(no);
    PageRef ref = pager.peek(no);
    const PageInner& page = ref->get();
    if (!page.overflow_cells.empty()) problem(no, "overflow cells left on the page");
    auto type = page.page_type();
    if (!type.ok()) {
      problem(no, type.error().to_string());
      return;
    }
    const PageType t = type.value();
    if (page_type_is_table(t) != table) problem(no, "page kind differs from the tree's kind");
    const std::size_t h = page.offset();
    const std::size_t n = page.cell_count();
    const std::size_t first_cell = h + page.header_size() + 2 * n;
    const std::size_t content = page.cell_content_area();
    if (first_cell > content || content > usable) {
      problem(no, "pointer array or content area out of bounds");
      return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> used;
    std::vector<BTreeCell> cells;
    for (std::size_t i = 0; i < n; ++i) {
      auto region = page.cell_get_raw_region(i, usable);
      if (!region.ok()) {
        problem(no, "cell " + std::to_string(i) + ": " + region.error().to_string());
        return;
      }
      auto [start, len] = region.value();
      if (start < content || start + len > usable)
        problem(no, "cell " + std::to_string(i) + " outside the content area");
      used.emplace_back(start, start + std::max<std::size_t>(len, 4));
      auto cell = page.cell_get(i, usable);
      if (!cell.ok()) {
        problem(no, "cell " + std::to_string(i) + ": " + cell.error().to_string());
        return;
      }
      cells.push_back(cell.value());
    }
    std::size_t block = page.first_freeblock();
    std::size_t prev_end = 0;
    while (block != 0) {
      if (block < content || block + 4 > usable || block < prev_end + 4) {
        problem(no, "freeblock " + std::to_string(block) + " misplaced");
        break;
      }
      auto [next, size] = page.read_freeblock(block);
      if (size < 4 || block + size > usable) {
        problem(no, "freeblock " + std::to_string(block) + " has a bad size");
        break;
      }
      used.emplace_back(block, block + size);
      prev_end = block + size;
      if (next != 0 && next <= block) {
        problem(no, "freeblocks not ascending");
        break;
      }
      block = next;
    }
    std::sort(used.begin(), used.end());
    std::size_t covered = 0, at = content;
    for (const auto& [s, e] : used) {
      if (s < at) problem(no, "cells or freeblocks overlap at " + std::to_string(s));
      covered += e - s;
      at = std::max(at, e);
    }
    const std::size_t gaps = usable - content - std::min(covered, usable - content);
    if (gaps != page.num_frag_free_bytes())
      problem(no, "fragment count " + std::to_string(page.num_frag_free_bytes()) + " but gaps of " +
                      std::to_string(gaps) + " bytes");

    const bool leaf = page_type_is_leaf(t);
    if (leaf) {
      if (leaf_depth && *leaf_depth != depth) problem(no, "leaf at a different depth");
      leaf_depth = depth;
      facts.depth = std::max(facts.depth, depth + 1);
    }
    std::int64_t prev_key = lo;
    bool have_prev = !lo_open;
    auto visit = [&](std::size_t pos) {
      if (depth + 1 > depth_limit) return false;
      return depth > 0 || (pos >= window_lo && pos <= window_hi);
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const BTreeCell& cell = cells[i];
      if (const auto* c = std::get_if<TableInteriorCell>(&cell)) {
        if (have_prev && c->rowid <= prev_key) problem(no, "interior keys out of order");
        if (c->rowid > hi) problem(no, "interior key above its parent's bound");
        if (visit(i)) walk(c->left_child_page, depth + 1, prev_key, c->rowid, !have_prev);
        prev_key = c->rowid;
        have_prev = true;
      } else if (const auto* c = std::get_if<TableLeafCell>(&cell)) {
        if (have_prev && c->rowid <= prev_key) problem(no, "rowids out of order");
        if (c->rowid > hi) problem(no, "rowid above its parent's bound");
        prev_key = c->rowid;
        have_prev = true;
        ++facts.entries;
        payload(no, c->payload, c->payload_size, c->first_overflow_page);
      } else if (const auto* c = std::get_if<IndexInteriorCell>(&cell)) {
        if (visit(i)) {
          walk(c->left_child_page, depth + 1, 0, 0, true);
        } else {
          last_index_key.reset();
        }
        auto key = payload(no, c->payload, c->payload_size, c->first_overflow_page);
        if (key) check_index_key(no, *key);
        ++facts.entries;
      } else if (const auto* c = std::get_if<IndexLeafCell>(&cell)) {
        auto key = payload(no, c->payload, c->payload_size, c->first_overflow_page);
        if (key) check_index_key(no, *key);
        ++facts.entries;
      }
    }
    if (!leaf) {
      auto right = page.rightmost_pointer();
      if (!right.ok() || !right.value()) {
        problem(no, "interior page without a rightmost pointer");
        return;
      }
      if (visit(cells.size())) walk(*right.value(), depth + 1, prev_key, hi, !have_prev);
    }
  }
};

std::vector<std::string> check_one(MemoryPager& pager, TreeRoot root, std::set<std::uint32_t>& seen,
                                   TreeFacts& facts) {
  std::vector<std::string> problems;
  Walker w{pager, root, seen, problems, facts, pager.usable(), {}, {}, root.index == nullptr};
  w.walk(root.root, 0, std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::max(), true);
  return problems;
}

}  // namespace

std::vector<std::string> check_around(MemoryPager& pager, TreeRoot root, std::uint32_t page,
                                      std::size_t child, std::size_t radius) {
  std::set<std::uint32_t> seen;
  TreeFacts facts;
  std::vector<std::string> problems;
  Walker w{pager, root, seen, problems, facts, pager.usable(), {}, {}, root.index == nullptr};
  w.follow_overflow = false;
  w.depth_limit = 1;
  w.window_lo = child > radius ? child - radius : 0;
  w.window_hi = child + radius;
  w.walk(page, 0, std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::max(), true);
  for (const auto& v : pager.violations()) problems.push_back("pager: " + v);
  return problems;
}

std::vector<std::string> check_tree(MemoryPager& pager, TreeRoot root, TreeFacts* facts) {
  std::set<std::uint32_t> seen;
  TreeFacts local;
  auto problems = check_one(pager, root, seen, facts ? *facts : local);
  for (const auto& v : pager.violations()) problems.push_back("pager: " + v);
  return problems;
}

std::vector<std::string> check_file(MemoryPager& pager, const std::vector<TreeRoot>& roots) {
  std::set<std::uint32_t> seen;
  std::vector<std::string> problems;
  for (const TreeRoot& root : roots) {
    TreeFacts facts;
    auto p = check_one(pager, root, seen, facts);
    problems.insert(problems.end(), p.begin(), p.end());
  }
  for (std::uint32_t free : pager.freelist()) {
    if (!seen.insert(free).second)
      problems.push_back("free page " + std::to_string(free) + " is also in use");
  }
  for (std::uint32_t no = 1; no <= pager.page_count(); ++no) {
    if (!seen.count(no)) problems.push_back("page " + std::to_string(no) + " is never used");
  }
  for (const auto& v : pager.violations()) problems.push_back("pager: " + v);
  return problems;
}

std::string join_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (std::size_t i = 0; i < problems.size() && i < 20; ++i) out += problems[i] + "\n";
  if (problems.size() > 20) out += "... " + std::to_string(problems.size() - 20) + " more\n";
  return out;
}

}  // namespace qorda_core::storage::btree::testing
