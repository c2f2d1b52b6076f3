// PageStack: a cursor's path from the root of its B-tree to the page it
// stands on, one pinned page and one cell index per level. Pinned pages stay
// in the page cache (and at one address) while the cursor relies on them.
// The stack is a fixed array inside the cursor: no allocation per push/pop.
//
// Cell index conventions: -1 before the first cell (forward descents start
// there); 0..n-1 on a cell; n past the last cell (an interior page's
// rightmost child comes next); n+1 the rightmost child was followed;
// kStartFromEnd for pages pushed by a backward descent.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "engine/core/error/error.h"
#include "engine/core/storage/sqlite3_ondisk.h"

namespace qorda_core::storage::btree {

class PageStack {
 public:
  // A valid database never gets deeper; a cycle of child pointers does.
  static constexpr int kMaxDepth = 20;
  static constexpr std::int32_t kStartFromEnd = std::numeric_limits<std::int32_t>::max();

  PageStack() = default;
  PageStack(const PageStack&) = delete;
  PageStack& operator=(const PageStack&) = delete;

  // Pushes a page with its starting cell index. Corrupt at the 21st level
  // or when the page is already on top (a child pointing at its parent).
  VResult<void> push(const PageRef& page, std::int32_t starting_cell_idx) {
    return push(PageRef(page), starting_cell_idx);
  }
  // The same, taking over the caller's reference.
  VResult<void> push(PageRef&& page, std::int32_t starting_cell_idx);
  // Pops the top page; popping the root or an empty stack is an internal
  // error.
  VResult<void> pop();

  // A new reference to the top page, which must be loaded.
  VResult<PageRef> top() const;
  // The top page without a new reference; valid while it stays on the stack.
  // Inline: every step and record read starts here.
  VResult<Page*> top_ref() const {
    if (current_page_ >= 0) {
      Page* page = slots_[slot()].page().get();
      if (page && page->is_loaded()) return page;
    }
    return top_ref_error();
  }

  // The top page when there is one and it is loaded, else null; for the
  // per-step fast paths, which fall back to top_ref for the error.
  Page* top_loaded() const {
    if (current_page_ < 0) return nullptr;
    Page* page = slots_[slot()].page().get();
    return page && page->is_loaded() ? page : nullptr;
  }

  // Corrupt when the top page, of type `type`, is not of its parent's kind:
  // a table page under an index interior page or the other way round, which
  // only a page swapped or reused from another B-tree gives; the root of a
  // cursor that knows its B-tree holds an index (`index_tree`) must be an
  // index page. One byte of the parent is read.
  VResult<void> check_kind(PageType type, bool index_tree) const {
    if (current_page_ <= 0) {
      if (current_page_ == 0 && index_tree && page_type_is_table(type)) return kind_error(type);
      return {};
    }
    const Page* parent = slots_[static_cast<std::size_t>(current_page_) - 1].page().get();
    if (!parent || !parent->is_loaded()) return {};
    const bool parent_table =
        parent->get().read_u8(0) == static_cast<std::uint8_t>(PageType::TableInterior);
    if (parent_table == page_type_is_table(type)) return {};
    return kind_error(type);
  }

  bool empty() const { return current_page_ < 0; }
  // Index of the top level; -1 when empty.
  std::int32_t current() const { return current_page_; }
  bool has_parent() const { return current_page_ > 0; }

  VResult<std::int32_t> current_cell_index() const;
  // Cell index of the top level; callers have checked the stack is not empty.
  std::int32_t cell_index() const { return levels_[slot()]; }
  void set_cell_index(std::int32_t idx) {
    levels_[slot()] = idx;
    ++moves_;
  }
  // Saturating, so that no index damaged pages lead to can overflow.
  void advance() {
    ++moves_;
    if (levels_[slot()] < kStartFromEnd) ++levels_[slot()];
  }
  void retreat() {
    ++moves_;
    if (levels_[slot()] > std::numeric_limits<std::int32_t>::min()) --levels_[slot()];
  }

  // Level access for the balance and delete paths; `level` <= current().
  VResult<PageRef> page_at(std::int32_t level) const;
  std::int32_t cell_index_at(std::int32_t level) const { return levels_[level_slot(level)]; }
  void set_cell_index_at(std::int32_t level, std::int32_t idx) {
    const std::size_t at = level_slot(level);
    levels_[at] = idx;
    if (at >= used_) used_ = at + 1;
    ++moves_;
  }

  // Unpins and drops every page and resets the cell indexes; leaves
  // current() alone (callers set it with clear()).
  void unpin_all_and_clear_slots();
  // The page at the bottom (level 0) when the stack is not empty and that
  // page is loaded; null otherwise.
  Page* bottom_loaded() const {
    if (current_page_ < 0) return nullptr;
    Page* page = slots_[0].page().get();
    return page && page->is_loaded() ? page : nullptr;
  }
  // Drops every level above the bottom one, which stays pinned and becomes
  // the top with cell index `starting_cell_idx`. The stack must not be
  // empty.
  void truncate_to_bottom(std::int32_t starting_cell_idx);
  // unpin_all_and_clear_slots, then an empty stack.
  void clear() {
    unpin_all_and_clear_slots();
    current_page_ = -1;
  }
  // Counts every change of position (push, pop, cell index, clear): equal
  // counts mean the stack still stands where it stood.
  std::uint64_t moves() const { return moves_; }

 private:
  static constexpr std::size_t kSlots = kMaxDepth + 1;
  ombry::Err<VarloError> top_ref_error() const;
  ombry::Err<VarloError> kind_error(PageType type) const;
  std::size_t slot() const {
    return current_page_ < 0 ? 0 : static_cast<std::size_t>(current_page_);
  }
  static std::size_t level_slot(std::int32_t level) {
    return level < 0 ? 0
                     : (static_cast<std::size_t>(level) < kSlots ? static_cast<std::size_t>(level)
                                                                 : kSlots - 1);
  }

  std::array<PinGuard, kSlots> slots_{};
  std::array<std::int32_t, kSlots> levels_{};
  std::int32_t current_page_ = -1;
  // Slots at or above this index hold no page and a zero cell index, so a
  // clear (at every seek) touches only the levels in use.
  std::size_t used_ = 0;
  std::uint64_t moves_ = 0;
};

}  // namespace qorda_core::storage::btree
