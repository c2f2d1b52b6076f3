// Walking a B-tree: to the root, the first and last entry, one entry forward
// or backward, the rowid existence test and counting. In a table B-tree
// only leaf cells are entries; in an index B-tree every cell is one, and the
// entries of an interior page sit between its subtrees.
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/cursor_internal.h"
#include "engine/core/storage/btree/page_space.h"

namespace qorda_core::storage::btree {

using namespace internal;

VResult<BTreeCursor::Pushed> BTreeCursor::read_and_push(PageNumber page_no,
                                                        std::int32_t start_idx) {
  // Most steps find the page loaded in the cache.
  if (PageRef page = pager_->cached_page(page_no)) {
    TRY(stack_.push(std::move(page), start_idx));
    return Pushed{true, std::nullopt};
  }
  auto r = TRY(pager_->read_page(page_no));
  if (r.is_io()) return Pushed{false, std::move(r).io()};
  PageRead read = std::move(r).value();
  TRY(stack_.push(std::move(read.page), start_idx));
  if (TRY(must_wait(read.completion))) return Pushed{true, wait_on(std::move(read.completion))};
  return Pushed{true, std::nullopt};
}

VResult<BTreeCursor::Pushed> BTreeCursor::move_to_root_nonblock() {
  seek_state_ = seek_state::Start{};
  going_upwards_ = false;
  // The root is still pinned at the bottom of the stack from the last
  // descent: a pinned page stays in the cache, and whatever replaces cached
  // pages (a cleared cache, a rollback) clears the stacks of the cursors
  // first. So it is the page a read would return, without the read. Only a
  // cursor whose position is current trusts its stack so; one that saved its
  // position for a peer's write (or lost it) reads the root again.
  if (Page* root = stack_.bottom_loaded(); root != nullptr &&
                                           valid_state_.is(CursorValidState::Kind::Valid) &&
                                           root->id() == root_page_ && !root->is_locked()) {
    stack_.truncate_to_bottom(-1);
    return Pushed{true, std::nullopt};
  }
  if (PageRef page = pager_->cached_page(root_page_)) {
    stack_.clear();
    TRY(stack_.push(std::move(page), -1));
    return Pushed{true, std::nullopt};
  }
  auto r = TRY(pager_->read_page(root_page_));
  if (r.is_io()) return Pushed{false, std::move(r).io()};
  PageRead read = std::move(r).value();
  stack_.clear();
  TRY(stack_.push(std::move(read.page), -1));
  if (TRY(must_wait(read.completion))) return Pushed{true, wait_on(std::move(read.completion))};
  return Pushed{true, std::nullopt};
}

VResult<IOResult<bool>> BTreeCursor::move_to_rightmost() {
  if (!move_to_right_state_.descending) {
    if (move_to_right_state_.rightmost_leaf && !stack_.empty()) {
      auto top = stack_.top_ref();
      if (top.ok() && top.value()->id() == *move_to_right_state_.rightmost_leaf) {
        const std::size_t n = top.value()->get().cell_count();
        stack_.set_cell_index(static_cast<std::int32_t>(n) - 1);
        return IOResult<bool>(n > 0);
      }
    }
    Pushed root = TRY(move_to_root_nonblock());
    if (!root.pushed) return std::move(*root.wait);
    move_to_right_state_.descending = true;
    if (root.wait) return std::move(*root.wait);
  }
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    const PageType type = TRY(inner.page_type());
    TRY(stack_.check_kind(type, index_info_ != nullptr));
    const std::size_t n = inner.cell_count();
    if (is_leaf(type)) {
      move_to_right_state_.descending = false;
      move_to_right_state_.rightmost_leaf = page->id();
      stack_.set_cell_index(static_cast<std::int32_t>(n) - 1);
      return IOResult<bool>(n > 0);
    }
    auto right = TRY(inner.rightmost_pointer());
    if (!right) return internal_error("interior page should have a rightmost pointer");
    stack_.set_cell_index(static_cast<std::int32_t>(n) + 1);
    Pushed pushed = TRY(read_and_push(*right, -1));
    if (pushed.wait) return std::move(*pushed.wait);
  }
}

VResult<IOResult<bool>> BTreeCursor::get_next_record() {
  auto r = get_next_record_inner();
  if (r.ok() && r.value().is_done()) {
    has_record_ = r.value().value();
    invalidate_record();
  }
  return r;
}

VResult<IOResult<bool>> BTreeCursor::get_prev_record() {
  auto r = get_prev_record_inner();
  if (r.ok() && r.value().is_done()) {
    has_record_ = r.value().value();
    invalidate_record();
  }
  return r;
}

VResult<IOResult<bool>> BTreeCursor::get_next_record_inner() {
  if (advance_state_.kind == AdvanceState::Kind::LoadNextChild) {
    auto r = TRY(pager_->read_page(advance_state_.page));
    if (r.is_io()) return std::move(r).io();
    PageRead read = std::move(r).value();
    advance_state_ = AdvanceState{};
    going_upwards_ = false;
    TRY(stack_.push(std::move(read.page), -1));
    if (TRY(must_wait(read.completion))) return wait_on(std::move(read.completion));
  }
  // Descends into a child: reads it, pushes it before its first cell.
  auto descend = [this](PageNumber child) -> VResult<std::optional<io::IOCompletions>> {
    going_upwards_ = false;
    // A scan finds most children loaded in the cache.
    if (PageRef cached = pager_->cached_page(child)) {
      TRY(stack_.push(std::move(cached), -1));
      return std::optional<io::IOCompletions>();
    }
    auto r = TRY(pager_->read_page(child));
    if (r.is_io()) {
      advance_state_ = AdvanceState{AdvanceState::Kind::LoadNextChild, child};
      return std::optional<io::IOCompletions>(std::move(r).io());
    }
    PageRead read = std::move(r).value();
    TRY(stack_.push(std::move(read.page), -1));
    if (TRY(must_wait(read.completion)))
      return std::optional<io::IOCompletions>(wait_on(std::move(read.completion)));
    return std::optional<io::IOCompletions>();
  };
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    PageType type;
    if (!quick_page_type(inner, type)) type = TRY(inner.page_type());
    const std::int32_t n = inner.cell_count();
    std::int32_t i = stack_.cell_index();
    // A child just entered is checked once against its parent.
    if (i == -1) TRY(stack_.check_kind(type, index_info_ != nullptr));
    // A page left from a backward descent: forwards it is past its end.
    if (i == PageStack::kStartFromEnd) {
      i = n;
      stack_.set_cell_index(n);
    }
    if (i != -1 && is_leaf(type) && i + 1 < n) {
      stack_.set_cell_index(i + 1);
      return IOResult<bool>(true);
    }
    // A page a scan enters is checked for key order once, so a damaged
    // page never gives a row twice or out of order.
    if (i == -1) TRY(check_key_order(*page, type));
    if (is_index(type) && going_upwards_ && i >= 0 && i < n) {
      OMBRY_LOG(trace, kTarget, "skipping advance");
      going_upwards_ = false;
      return IOResult<bool>(true);
    }
    OMBRY_LOG(trace, kTarget, cat("current_before_advance cell_idx=", i));
    stack_.advance();
    ++i;
    if (i == n) {
      auto right = TRY(inner.rightmost_pointer());
      if (right) {
        stack_.advance();
        auto wait = TRY(descend(*right));
        if (wait) return std::move(*wait);
        continue;
      }
      if (stack_.has_parent()) {
        OMBRY_LOG(trace, kTarget, "moving simple upwards");
        going_upwards_ = true;
        TRY(stack_.pop());
        continue;
      }
      return IOResult<bool>(false);
    }
    if (i > n) {
      if (stack_.has_parent()) {
        going_upwards_ = true;
        TRY(stack_.pop());
        continue;
      }
      return IOResult<bool>(false);
    }
    switch (type) {
      case PageType::TableInterior: {
        const PageNumber child = TRY(interior_left_child(inner, i, usable_space_));
        auto wait = TRY(descend(child));
        if (wait) return std::move(*wait);
        continue;
      }
      case PageType::TableLeaf:
      case PageType::IndexLeaf:
        return IOResult<bool>(true);
      case PageType::IndexInterior: {
        if (going_upwards_) {
          going_upwards_ = false;
          return IOResult<bool>(true);
        }
        const PageNumber child = TRY(interior_left_child(inner, i, usable_space_));
        auto wait = TRY(descend(child));
        if (wait) return std::move(*wait);
        continue;
      }
    }
  }
}

VResult<IOResult<bool>> BTreeCursor::get_prev_record_inner() {
  if (advance_state_.kind == AdvanceState::Kind::LoadPrevChild) {
    auto r = TRY(pager_->read_page(advance_state_.page));
    if (r.is_io()) return std::move(r).io();
    PageRead read = std::move(r).value();
    advance_state_ = AdvanceState{};
    going_upwards_ = false;
    TRY(stack_.push(std::move(read.page), PageStack::kStartFromEnd));
    if (TRY(must_wait(read.completion))) return wait_on(std::move(read.completion));
  }
  auto descend = [this](PageNumber child) -> VResult<std::optional<io::IOCompletions>> {
    going_upwards_ = false;
    auto r = TRY(pager_->read_page(child));
    if (r.is_io()) {
      advance_state_ = AdvanceState{AdvanceState::Kind::LoadPrevChild, child};
      return std::optional<io::IOCompletions>(std::move(r).io());
    }
    PageRead read = std::move(r).value();
    TRY(stack_.push(std::move(read.page), PageStack::kStartFromEnd));
    if (TRY(must_wait(read.completion)))
      return std::optional<io::IOCompletions>(wait_on(std::move(read.completion)));
    return std::optional<io::IOCompletions>();
  };
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    const PageType type = TRY(inner.page_type());
    const std::int32_t n = inner.cell_count();
    std::int32_t i = stack_.cell_index();
    if (i == PageStack::kStartFromEnd && !going_upwards_)
      TRY(stack_.check_kind(type, index_info_ != nullptr));
    if (i == PageStack::kStartFromEnd && !going_upwards_) TRY(check_key_order(*page, type));
    if (i == PageStack::kStartFromEnd && !going_upwards_ && !is_leaf(type)) {
      auto right = TRY(inner.rightmost_pointer());
      if (!right) return internal_error("interior page should have a rightmost pointer");
      stack_.set_cell_index(n + 1);
      auto wait = TRY(descend(*right));
      if (wait) return std::move(*wait);
      continue;
    }
    if (i >= n) {
      i = n - 1;
    } else if (i >= 0) {
      if (is_index(type) && going_upwards_) {
        going_upwards_ = false;
        return IOResult<bool>(true);
      }
      if (type != PageType::IndexInterior) --i;
    }
    stack_.set_cell_index(i);
    bool restart = false;
    while (i < 0) {
      if (!stack_.has_parent()) return IOResult<bool>(false);
      going_upwards_ = true;
      TRY(stack_.pop());
      i = stack_.cell_index();
      if (i >= 0) {
        restart = true;
        break;
      }
    }
    if (restart) continue;
    if (is_leaf(type)) return IOResult<bool>(true);
    if (is_index(type) && going_upwards_) {
      going_upwards_ = false;
      return IOResult<bool>(true);
    }
    const PageNumber child = TRY(interior_left_child(inner, i, usable_space_));
    if (type == PageType::IndexInterior) stack_.set_cell_index(i - 1);
    auto wait = TRY(descend(child));
    if (wait) return std::move(*wait);
  }
}

bool BTreeCursor::try_step_within_leaf() {
  if (advance_prepared_ || skip_advance_ || context_ || read_overflow_state_ ||
      advance_state_.kind != AdvanceState::Kind::Idle ||
      !valid_state_.is(CursorValidState::Kind::Valid))
    return false;
  Page* page = stack_.top_loaded();
  if (!page) return false;
  const PageInner& inner = page->get();
  PageType type;
  if (!quick_page_type(inner, type) || !is_leaf(type)) return false;
  const std::int32_t i = stack_.cell_index();
  // quick_page_type has checked the header is on the page.
  const std::uint8_t* count_at = inner.bytes().data() + inner.offset() + kCellCountField;
  const std::int32_t n = (std::int32_t{count_at[0]} << 8) | count_at[1];
  if (i < 0 || i + 1 >= n) return false;
  stack_.set_cell_index(i + 1);
  has_record_ = true;
  if (reusable_immutable_record_) reusable_immutable_record_->invalidate();
  return true;
}

VResult<IOResult<void>> BTreeCursor::next() {
  // Most steps of a scan stay on the leaf: no saved position to restore, no
  // step resumed, no page to read.
  if (try_step_within_leaf()) return IOResult<void>();
  if (valid_state_.is(CursorValidState::Kind::Invalid)) return IOResult<void>();
  if (!advance_prepared_) {
    TRY_IO(restore_context());
    if (skip_advance_) {
      skip_advance_ = false;
      Page* page = TRY(stack_.top_ref());
      const std::int32_t i = stack_.cell_index();
      if (i >= 0 && i < page->get().cell_count()) {
        has_record_ = true;
        drop_overflow_read();
        return IOResult<void>();
      }
    }
    advance_prepared_ = true;
  }
  TRY_IO(get_next_record());
  advance_prepared_ = false;
  drop_overflow_read();
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::prev() {
  if (valid_state_.is(CursorValidState::Kind::Invalid)) {
    has_record_ = false;
    return IOResult<void>();
  }
  if (!advance_prepared_) {
    TRY_IO(restore_context());
    // A position restored past a deleted key already stands after it, which
    // is right for stepping back; the skip is for a following `next` only
    // and must not outlive this step.
    skip_advance_ = false;
    advance_prepared_ = true;
  }
  TRY_IO(get_prev_record());
  advance_prepared_ = false;
  drop_overflow_read();
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::rewind() {
  null_flag_ = false;
  if (valid_state_.is(CursorValidState::Kind::Invalid)) return IOResult<void>();
  context_.reset();
  skip_advance_ = false;
  valid_state_ = CursorValidState::valid();
  TRY_IO(load_root_once(rewind_root_loaded_));
  TRY_IO(get_next_record());
  rewind_root_loaded_ = false;
  drop_overflow_read();
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::last() {
  null_flag_ = false;
  if (valid_state_.is(CursorValidState::Kind::Invalid)) return IOResult<void>();
  context_.reset();
  valid_state_ = CursorValidState::valid();
  const bool found = TRY_IO(move_to_rightmost());
  // A backward scan starts on the right-most leaf: checked as the leaves it
  // steps into are (appends, which also go there, skip this).
  if (found) {
    Page* leaf = TRY(stack_.top_ref());
    PageType type;
    if (quick_page_type(leaf->get(), type)) TRY(check_key_order(*leaf, type));
  }
  has_record_ = found;
  invalidate_record();
  drop_overflow_read();
  return IOResult<void>();
}

VResult<IOResult<bool>> BTreeCursor::exists(const types::Value& key) {
  auto rowid = key.as_integer();
  if (!rowid) return internal_error("exists: the key must be an integer rowid");
  const SeekResult r = TRY_IO(seek(SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
  invalidate_record();
  return IOResult<bool>(r == SeekResult::Found);
}

VResult<IOResult<std::uint64_t>> BTreeCursor::count() {
  if (valid_state_.is(CursorValidState::Kind::Invalid)) return IOResult<std::uint64_t>(0);
  // Only an IO return resumes the walk; after an error the stack may move
  // before the next call, so the walk starts over.
  auto r = count_inner();
  if (!r.ok()) reset_count_cache();
  return r;
}

VResult<IOResult<std::uint64_t>> BTreeCursor::count_inner() {
  // Descends from the top page to the child its cell index names, moving the
  // index on; IO before the child is in hand leaves the walk resumable at
  // LoadChild.
  auto descend_from_top = [this](const PageInner& inner,
                                 std::int32_t idx) -> VResult<std::optional<io::IOCompletions>> {
    const std::int32_t n = inner.cell_count();
    PageNumber child = 0;
    if (idx == n) {
      auto right = TRY(inner.rightmost_pointer());
      if (!right) return internal_error("interior page should have a rightmost pointer");
      child = *right;
    } else {
      child = TRY(interior_left_child(inner, idx, usable_space_));
    }
    stack_.set_cell_index(idx + 1);
    auto r = TRY(pager_->read_page(child));
    if (r.is_io()) {
      count_state_ = count_state::LoadChild{child};
      return std::optional<io::IOCompletions>(std::move(r).io());
    }
    PageRead read = std::move(r).value();
    TRY(stack_.push(std::move(read.page), -1));
    if (TRY(must_wait(read.completion)))
      return std::optional<io::IOCompletions>(wait_on(std::move(read.completion)));
    return std::optional<io::IOCompletions>();
  };
  for (;;) {
    if (std::holds_alternative<count_state::Start>(count_state_)) {
      context_.reset();
      valid_state_ = CursorValidState::valid();
      Pushed root = TRY(move_to_root_nonblock());
      if (!root.pushed) return std::move(*root.wait);
      count_state_ = count_state::Loop{};
      if (root.wait) return std::move(*root.wait);
      continue;
    }
    if (auto* load = std::get_if<count_state::LoadChild>(&count_state_)) {
      auto r = TRY(pager_->read_page(load->page));
      if (r.is_io()) return std::move(r).io();
      PageRead read = std::move(r).value();
      TRY(stack_.push(std::move(read.page), -1));
      count_state_ = count_state::Loop{};
      if (TRY(must_wait(read.completion))) return wait_on(std::move(read.completion));
      continue;
    }
    if (std::holds_alternative<count_state::Finish>(count_state_)) {
      Pushed root = TRY(move_to_root_nonblock());
      if (root.wait) return std::move(*root.wait);
      return IOResult<std::uint64_t>(count_total_);
    }
    // Loop: the page just pushed.
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    stack_.advance();
    // Table interior cells are no entries; every other page's cells are.
    const PageType type = TRY(inner.page_type());
    TRY(stack_.check_kind(type, index_info_ != nullptr));
    if (type != PageType::TableInterior) count_total_ += inner.cell_count();
    const bool interior = !is_leaf(type);
    std::int32_t idx = stack_.cell_index();
    if (interior && idx <= inner.cell_count()) {
      auto wait = TRY(descend_from_top(inner, idx));
      if (wait) return std::move(*wait);
      continue;
    }
    bool descended = false;
    while (stack_.has_parent()) {
      TRY(stack_.pop());
      Page* up = TRY(stack_.top_ref());
      const std::int32_t up_idx = stack_.cell_index();
      if (up_idx <= up->get().cell_count()) {
        auto wait = TRY(descend_from_top(up->get(), up_idx));
        if (wait) return std::move(*wait);
        descended = true;
        break;
      }
    }
    if (!descended) count_state_ = count_state::Finish{};
  }
}

}  // namespace qorda_core::storage::btree
