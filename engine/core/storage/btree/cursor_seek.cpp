// Seeks: the descent from the root to the leaf where a key belongs, the
// binary searches in interior pages and leaves for table rowids and index
// keys, and positioning at the right edge (seek_end, seek_to_last). The
// search bounds live in `seek_state`, so a seek interrupted by IO resumes at
// the same level with the same bounds.
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/cursor_internal.h"
#include "engine/core/storage/btree/small_vec.h"

namespace qorda_core::storage::btree {

using namespace internal;
using types::ValueRef;

namespace {

using KeyValues = SmallVec<ValueRef, 16>;

VResult<void> unpack_key(const ImmutableRecord& record, KeyValues& out) {
  auto it = TRY(types::ValueIterator::create(record.get_payload()));
  while (auto v = it.next()) {
    if (!v->ok()) return ombry::err(std::move(*v).error());
    out.push_back(v->value());
  }
  return {};
}

}  // namespace

SeekResult BTreeCursor::finish_seek(SeekResult r) {
  valid_state_ = CursorValidState::valid();
  invalidate_record();
  seek_state_ = seek_state::Start{};
  move_to_root_loaded_ = false;
  drop_overflow_read();
  return r;
}

VResult<IOResult<SeekResult>> BTreeCursor::seek(SeekKey key, SeekOp op) {
  skip_advance_ = false;
  null_flag_ = false;
  if (key.is_index_key()) {
    KeyValues values;
    TRY(unpack_key(key.record(), values));
    return seek_with_values(std::span<const ValueRef>(values.data(), values.size()), op);
  }
  return tablebtree_seek(key.rowid(), op);
}

VResult<IOResult<SeekResult>> BTreeCursor::seek_unpacked(std::span<const ValueRef> key, SeekOp op) {
  skip_advance_ = false;
  null_flag_ = false;
  if (!index_info_) return internal_error("indexbtree_seek_unpacked: index_info required");
  return seek_with_values(key, op);
}

VResult<IOResult<void>> BTreeCursor::move_to(SeekKey key, SeekOp op) {
  if (key.is_index_key()) {
    if (!index_info_) return internal_error("indexbtree_move_to: index_info required");
    KeyValues values;
    TRY(unpack_key(key.record(), values));
    if (std::holds_alternative<seek_state::FoundLeaf>(seek_state_) ||
        std::holds_alternative<seek_state::LeafPageBinarySearch>(seek_state_))
      seek_state_ = seek_state::Start{};
    if (!move_to_root_loaded_) {
      if (std::holds_alternative<seek_state::Start>(seek_state_)) {
        Pushed root = TRY(move_to_root_nonblock());
        if (!root.pushed) return std::move(*root.wait);
        move_to_root_loaded_ = true;
        if (root.wait) return std::move(*root.wait);
      } else {
        move_to_root_loaded_ = true;
      }
    }
    TRY_IO(indexbtree_move_to(std::span<const ValueRef>(values.data(), values.size()), op));
    move_to_root_loaded_ = false;
    return IOResult<void>();
  }
  return tablebtree_move_to(key.rowid(), op);
}

// One step down an interior page during a seek: pushes the child and records
// which cell led there. `eq_seen` is taken by value because the state record
// it came from is replaced here.
VResult<IOResult<void>> BTreeCursor::descend_for_seek(PageNumber child, std::int32_t parent_idx, bool eq_seen) {
  // Setting the parent's index before the read is harmless when the read
  // answers IO: the retry sets the same index again.
  stack_.set_cell_index(parent_idx);
  Pushed pushed = TRY(read_and_push(child, -1));
  if (!pushed.pushed) return std::move(*pushed.wait);
  seek_state_ = seek_state::MovingBetweenPages{eq_seen};
  if (pushed.wait) return std::move(*pushed.wait);
  return IOResult<void>();
}

// ---------------------------------------------------------------------------
// Table B-trees.

VResult<IOResult<void>> BTreeCursor::tablebtree_move_to(std::int64_t rowid, SeekOp op) {
  if (std::holds_alternative<seek_state::FoundLeaf>(seek_state_) ||
      std::holds_alternative<seek_state::LeafPageBinarySearch>(seek_state_))
    seek_state_ = seek_state::Start{};
  if (!move_to_root_loaded_) {
    if (std::holds_alternative<seek_state::Start>(seek_state_)) {
      Pushed root = TRY(move_to_root_nonblock());
      if (!root.pushed) return std::move(*root.wait);
      move_to_root_loaded_ = true;
      if (root.wait) return std::move(*root.wait);
    } else {
      move_to_root_loaded_ = true;
    }
  }
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    const PageType type = TRY(inner.page_type());
    const std::size_t n = inner.cell_count();
    if (is_leaf(type)) {
      seek_state_ = seek_state::FoundLeaf{false};
      move_to_root_loaded_ = false;
      return IOResult<void>();
    }
    if (std::holds_alternative<seek_state::Start>(seek_state_) ||
        std::holds_alternative<seek_state::MovingBetweenPages>(seek_state_)) {
      InteriorPageBinarySearchState s;
      s.min_cell_idx = 0;
      s.max_cell_idx = static_cast<std::ptrdiff_t>(n) - 1;
      if (auto* m = std::get_if<seek_state::MovingBetweenPages>(&seek_state_))
        s.eq_seen = m->eq_seen;
      seek_state_ = seek_state::InteriorPageBinarySearch{s};
    }
    auto* search = std::get_if<seek_state::InteriorPageBinarySearch>(&seek_state_);
    if (!search) return internal_error("we must be in an interior binary search state");
    InteriorPageBinarySearchState& s = search->state;
    while (s.min_cell_idx <= s.max_cell_idx) {
      const std::ptrdiff_t mid = (s.min_cell_idx + s.max_cell_idx) >> 1;
      const std::int64_t r = TRY(table_interior_rowid(inner, static_cast<std::size_t>(mid)));
      bool left = false;
      switch (op.kind()) {
        case SeekOp::Kind::GT:
          left = r > rowid;
          break;
        case SeekOp::Kind::GE:
        case SeekOp::Kind::LE:
          left = r >= rowid;
          break;
        case SeekOp::Kind::LT:
          left = static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + 1) >= rowid;
          break;
      }
      if (left) {
        s.nearest_matching_cell = static_cast<std::size_t>(mid);
        s.max_cell_idx = mid - 1;
      } else {
        s.min_cell_idx = mid + 1;
      }
    }
    PageNumber child = 0;
    std::int32_t parent_idx = 0;
    if (s.nearest_matching_cell) {
      child = TRY(interior_left_child(inner, *s.nearest_matching_cell, usable_space_));
      parent_idx = static_cast<std::int32_t>(*s.nearest_matching_cell);
    } else {
      auto right = TRY(inner.rightmost_pointer());
      if (!right) return internal_error("we shall not go back up! The only way is down the slope");
      child = *right;
      parent_idx = static_cast<std::int32_t>(n) + 1;
    }
    TRY_IO(descend_for_seek(child, parent_idx, s.eq_seen));
  }
}

VResult<IOResult<SeekResult>> BTreeCursor::tablebtree_seek(std::int64_t rowid, SeekOp op) {
  if (std::holds_alternative<seek_state::FoundLeaf>(seek_state_))
    return internal_error("we must be in a leaf binary search state, got: " +
                          debug_string(seek_state_));
  if (!std::holds_alternative<seek_state::LeafPageBinarySearch>(seek_state_)) {
    TRY_IO(tablebtree_move_to(rowid, op));
    Page* page = TRY(stack_.top_ref());
    const PageType type = TRY(page->get().page_type());
    if (!is_leaf(type)) return internal_error("tablebtree_seek() called on non-leaf page");
    const std::size_t n = page->get().cell_count();
    if (n == 0) {
      stack_.set_cell_index(0);
      has_record_ = false;
      return IOResult<SeekResult>(finish_seek(SeekResult::NotFound));
    }
    seek_state_ = seek_state::LeafPageBinarySearch{LeafPageBinarySearchState::start(n, op, false)};
  }
  Page* page = TRY(stack_.top_ref());
  const PageInner& inner = page->get();
  const std::int32_t n = inner.cell_count();
  LeafPageBinarySearchState& s = std::get<seek_state::LeafPageBinarySearch>(seek_state_).state;
  const bool eq_only = op.eq_only();
  while (s.min_cell_idx <= s.max_cell_idx) {
    const std::ptrdiff_t mid = (s.min_cell_idx + s.max_cell_idx) >> 1;
    const std::int64_t r = TRY(inner.cell_table_leaf_read_rowid(static_cast<std::size_t>(mid)));
    const auto m = static_cast<std::int32_t>(mid);
    auto go_left = [&] { s.max_cell_idx = mid - 1; };
    auto go_right = [&] { s.min_cell_idx = mid + 1; };
    auto nearest = [&] { s.nearest_matching_cell = static_cast<std::size_t>(mid); };
    auto found = [&] {
      stack_.set_cell_index(m);
      has_record_ = true;
      return IOResult<SeekResult>(finish_seek(SeekResult::Found));
    };
    switch (op.kind()) {
      case SeekOp::Kind::GE:
        if (r == rowid && eq_only) return found();
        if (r >= rowid) {
          if (eq_only) {
            s.target_cell_when_not_found = std::min(s.target_cell_when_not_found, m);
          } else {
            nearest();
          }
          go_left();
        } else {
          go_right();
        }
        break;
      case SeekOp::Kind::GT:
        if (r > rowid) {
          nearest();
          go_left();
        } else {
          go_right();
        }
        break;
      case SeekOp::Kind::LE:
        if (r == rowid && eq_only) return found();
        if (r > rowid) {
          go_left();
        } else {
          if (eq_only) {
            s.target_cell_when_not_found = std::max(s.target_cell_when_not_found, m);
          } else {
            nearest();
          }
          go_right();
        }
        break;
      case SeekOp::Kind::LT:
        if (r >= rowid) {
          go_left();
        } else {
          nearest();
          go_right();
        }
        break;
    }
  }
  if (s.nearest_matching_cell) {
    stack_.set_cell_index(static_cast<std::int32_t>(*s.nearest_matching_cell));
    has_record_ = true;
    return IOResult<SeekResult>(finish_seek(SeekResult::Found));
  }
  const std::int32_t target = s.target_cell_when_not_found;
  stack_.set_cell_index(target);
  if ((op.kind() == SeekOp::Kind::GE || op.kind() == SeekOp::Kind::LE) && eq_only) {
    has_record_ = target >= 0 && target < n;
    return IOResult<SeekResult>(finish_seek(SeekResult::NotFound));
  }
  return IOResult<SeekResult>(finish_seek(SeekResult::TryAdvance));
}

// ---------------------------------------------------------------------------
// Index B-trees.

VResult<IOResult<std::strong_ordering>> BTreeCursor::compare_cell(const PageInner& page, std::size_t cell_idx,
                                                    std::span<const ValueRef> key,
                                                    types::RecordCompare strategy,
                                                    std::strong_ordering tie_breaker) {
  const BTreeCell cell = TRY(page.cell_get(cell_idx, usable_space_));
  std::span<const std::uint8_t> local;
  std::uint64_t payload_size = 0;
  std::optional<std::uint32_t> overflow;
  if (const auto* c = std::get_if<IndexInteriorCell>(&cell)) {
    local = c->payload, payload_size = c->payload_size, overflow = c->first_overflow_page;
  } else if (const auto* c = std::get_if<IndexLeafCell>(&cell)) {
    local = c->payload, payload_size = c->payload_size, overflow = c->first_overflow_page;
  } else {
    return corrupt("cell_index_read_payload_ptr called on non-index page");
  }
  if (overflow) {
    TRY_IO(process_overflow_read(local, *overflow, payload_size));
  } else {
    ImmutableRecord* rec = TRY(get_immutable_record_or_create());
    rec->invalidate();
    TRY(rec->start_serialization(local));
  }
  const auto order = TRY(strategy.compare(reusable_immutable_record_->get_payload(), key,
                                          index_info_->key_info, tie_breaker));
  return IOResult<std::strong_ordering>(order);
}

VResult<IOResult<void>> BTreeCursor::indexbtree_move_to(std::span<const ValueRef> key, SeekOp op) {
  const types::RecordCompare strategy = types::choose_record_compare(key, *index_info_);
  OMBRY_LOG(debug, kTarget,
            cat("Using record comparison strategy: ", std::string(strategy.debug_name())));
  const std::strong_ordering tie_breaker = op.tie_breaker();
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    const PageType type = TRY(inner.page_type());
    const std::size_t n = inner.cell_count();
    if (is_leaf(type)) {
      bool eq_seen = false;
      if (auto* m = std::get_if<seek_state::MovingBetweenPages>(&seek_state_)) eq_seen = m->eq_seen;
      seek_state_ = seek_state::FoundLeaf{eq_seen};
      return IOResult<void>();
    }
    if (std::holds_alternative<seek_state::Start>(seek_state_) ||
        std::holds_alternative<seek_state::MovingBetweenPages>(seek_state_)) {
      InteriorPageBinarySearchState s;
      s.min_cell_idx = 0;
      s.max_cell_idx = static_cast<std::ptrdiff_t>(n) - 1;
      if (auto* m = std::get_if<seek_state::MovingBetweenPages>(&seek_state_))
        s.eq_seen = m->eq_seen;
      seek_state_ = seek_state::InteriorPageBinarySearch{s};
    }
    auto* search = std::get_if<seek_state::InteriorPageBinarySearch>(&seek_state_);
    if (!search)
      return internal_error("we must be in an interior binary search state, got " +
                            debug_string(seek_state_));
    InteriorPageBinarySearchState& s = search->state;
    while (s.min_cell_idx <= s.max_cell_idx) {
      const std::ptrdiff_t mid = (s.min_cell_idx + s.max_cell_idx) >> 1;
      stack_.set_cell_index(static_cast<std::int32_t>(mid));
      const std::strong_ordering cmp =
          TRY_IO(compare_cell(inner, static_cast<std::size_t>(mid), key, strategy, tie_breaker));
      if (cmp == 0) s.eq_seen = true;
      bool left = false;
      switch (op.kind()) {
        case SeekOp::Kind::GE:
        case SeekOp::Kind::LT:
          left = cmp >= 0;
          break;
        case SeekOp::Kind::GT:
        case SeekOp::Kind::LE:
          left = cmp > 0;
          break;
      }
      if (left) {
        s.nearest_matching_cell = static_cast<std::size_t>(mid);
        s.max_cell_idx = mid - 1;
      } else {
        s.min_cell_idx = mid + 1;
      }
    }
    PageNumber child = 0;
    std::int32_t parent_idx = 0;
    if (s.nearest_matching_cell) {
      const std::size_t nearest = *s.nearest_matching_cell;
      const BTreeCell cell = TRY(inner.cell_get(nearest, usable_space_));
      const auto* interior = std::get_if<IndexInteriorCell>(&cell);
      if (!interior) return corrupt("unexpected cell type: " + cell_debug(cell));
      if (interior->left_child_page == page->id())
        return corrupt(cat("corrupt: current page and left child page are the same | cell=",
                           cell_debug(cell), ", page_id=", page->id()));
      child = interior->left_child_page;
      parent_idx = op.direction() == IterationDirection::Forwards
                       ? static_cast<std::int32_t>(nearest)
                       : static_cast<std::int32_t>(nearest) - 1;
    } else {
      auto right = TRY(inner.rightmost_pointer());
      if (!right) return internal_error("we shall not go back up! The only way is down the slope");
      child = *right;
      parent_idx = static_cast<std::int32_t>(n) + 1;
    }
    TRY_IO(descend_for_seek(child, parent_idx, s.eq_seen));
  }
}

VResult<IOResult<SeekResult>> BTreeCursor::seek_with_values(std::span<const ValueRef> key, SeekOp op) {
  if (!index_info_) return internal_error("indexbtree_seek: index_info required");
  const types::RecordCompare strategy = types::choose_record_compare(key, *index_info_);
  OMBRY_LOG(debug, kTarget,
            cat("Using record comparison strategy for seek: ", std::string(strategy.debug_name())));
  const std::strong_ordering tie_breaker = op.tie_breaker();

  if (!std::holds_alternative<seek_state::LeafPageBinarySearch>(seek_state_)) {
    if (std::holds_alternative<seek_state::Start>(seek_state_) && !move_to_root_loaded_) {
      Pushed root = TRY(move_to_root_nonblock());
      if (!root.pushed) return std::move(*root.wait);
      move_to_root_loaded_ = true;
      if (root.wait) return std::move(*root.wait);
    }
    if (std::holds_alternative<seek_state::Start>(seek_state_) ||
        std::holds_alternative<seek_state::MovingBetweenPages>(seek_state_) ||
        std::holds_alternative<seek_state::InteriorPageBinarySearch>(seek_state_)) {
      TRY_IO(indexbtree_move_to(key, op));
    }
    auto* leaf = std::get_if<seek_state::FoundLeaf>(&seek_state_);
    if (!leaf)
      return internal_error(
          "We must still be in FoundLeaf state after indexbtree_move_to_internal, got: " +
          debug_string(seek_state_));
    const bool eq_seen = leaf->eq_seen;
    Page* page = TRY(stack_.top_ref());
    const std::size_t n = page->get().cell_count();
    if (n == 0) {
      stack_.set_cell_index(0);
      has_record_ = false;
      return IOResult<SeekResult>(finish_seek(SeekResult::NotFound));
    }
    seek_state_ =
        seek_state::LeafPageBinarySearch{LeafPageBinarySearchState::start(n, op, eq_seen)};
  }
  Page* page = TRY(stack_.top_ref());
  const PageInner& inner = page->get();
  const std::int32_t n = inner.cell_count();
  LeafPageBinarySearchState& s = std::get<seek_state::LeafPageBinarySearch>(seek_state_).state;
  const bool eq_only = op.eq_only();
  while (s.min_cell_idx <= s.max_cell_idx) {
    const std::ptrdiff_t mid = (s.min_cell_idx + s.max_cell_idx) >> 1;
    const auto m = static_cast<std::int32_t>(mid);
    stack_.set_cell_index(m);
    const std::strong_ordering cmp =
        TRY_IO(compare_cell(inner, static_cast<std::size_t>(mid), key, strategy, tie_breaker));
    auto go_left = [&] { s.max_cell_idx = mid - 1; };
    auto go_right = [&] { s.min_cell_idx = mid + 1; };
    auto nearest = [&] { s.nearest_matching_cell = static_cast<std::size_t>(mid); };
    switch (op.kind()) {
      case SeekOp::Kind::GE:
        if (cmp == 0 || (cmp > 0 && !eq_only)) {
          nearest();
          go_left();
        } else if (cmp > 0) {
          s.target_cell_when_not_found = std::min(s.target_cell_when_not_found, m);
          go_left();
        } else {
          go_right();
        }
        break;
      case SeekOp::Kind::GT:
        if (cmp > 0) {
          nearest();
          go_left();
        } else {
          go_right();
        }
        break;
      case SeekOp::Kind::LE:
        if (cmp == 0 || (cmp < 0 && !eq_only)) {
          nearest();
          go_right();
        } else if (cmp < 0) {
          s.target_cell_when_not_found = std::max(s.target_cell_when_not_found, m);
          go_right();
        } else {
          go_left();
        }
        break;
      case SeekOp::Kind::LT:
        if (cmp < 0) {
          nearest();
          go_right();
        } else {
          go_left();
        }
        break;
    }
  }
  if (s.nearest_matching_cell) {
    stack_.set_cell_index(static_cast<std::int32_t>(*s.nearest_matching_cell));
    has_record_ = true;
    return IOResult<SeekResult>(finish_seek(SeekResult::Found));
  }
  const std::int32_t target = s.target_cell_when_not_found;
  stack_.set_cell_index(target);
  has_record_ = target >= 0 && target < n;
  const bool probe = op.kind() == SeekOp::Kind::GE || op.kind() == SeekOp::Kind::LE;
  if (probe && eq_only && !s.eq_seen)
    return IOResult<SeekResult>(finish_seek(SeekResult::NotFound));
  return IOResult<SeekResult>(finish_seek(SeekResult::TryAdvance));
}

// ---------------------------------------------------------------------------
// The right edge.

VResult<IOResult<void>> BTreeCursor::seek_end() {
  if (valid_state_.is(CursorValidState::Kind::Invalid)) return IOResult<void>();
  if (!seek_end_root_loaded_) {
    context_.reset();
    valid_state_ = CursorValidState::valid();
    Pushed root = TRY(move_to_root_nonblock());
    if (!root.pushed) return std::move(*root.wait);
    seek_end_root_loaded_ = true;
    if (root.wait) return std::move(*root.wait);
  }
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    const PageType type = TRY(inner.page_type());
    const std::int32_t n = inner.cell_count();
    if (is_leaf(type)) {
      stack_.set_cell_index(n);
      seek_end_root_loaded_ = false;
      return IOResult<void>();
    }
    auto right = TRY(inner.rightmost_pointer());
    if (!right) return internal_error("interior page must have rightmost pointer");
    stack_.set_cell_index(n + 1);
    Pushed pushed = TRY(read_and_push(*right, -1));
    if (pushed.wait) return std::move(*pushed.wait);
  }
}

VResult<IOResult<void>> BTreeCursor::seek_to_last() {
  if (valid_state_.is(CursorValidState::Kind::Invalid)) {
    has_record_ = false;
    return IOResult<void>();
  }
  if (!seek_to_last_checking_empty_) {
    // The cursor is repositioned from scratch: a position saved earlier must
    // not be restored over it by the next read.
    context_.reset();
    valid_state_ = CursorValidState::valid();
    const bool found = TRY_IO(move_to_rightmost());
    invalidate_record();
    has_record_ = found;
    drop_overflow_read();
    if (found) return IOResult<void>();
    seek_to_last_checking_empty_ = true;
  }
  if (!seek_to_last_root_page_ || !seek_to_last_root_page_->is_loaded()) {
    auto r = TRY(pager_->read_page(root_page_));
    if (r.is_io()) return std::move(r).io();
    PageRead read = std::move(r).value();
    seek_to_last_root_page_ = read.page;
    if (TRY(must_wait(read.completion))) return wait_on(std::move(read.completion));
  }
  if (seek_to_last_root_page_->get().cell_count() != 0) return internal_error("is_empty");
  seek_to_last_checking_empty_ = false;
  return IOResult<void>();
}

}  // namespace qorda_core::storage::btree
