// Seeks: the descent from the root to the leaf where a key belongs, the
// binary searches in interior pages and leaves for table rowids and index
// keys, and positioning at the right edge (seek_end, seek_to_last). The
// search bounds live in `seek_state`, so a seek interrupted by IO resumes at
// the same level with the same bounds.
#include "engine/core/storage/btree/btree_cursor.h"

#include <tuple>

#include "engine/core/storage/btree/cursor_internal.h"
#include "engine/core/storage/btree/key_order.h"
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

// The binary search over a table interior page's rowids run straight over
// the page's bytes, as far as it can read them: it narrows the bounds in `s`
// and stops at the first cell it cannot read, leaving the rest to the
// checked search, which names the damage. `goes_left(rowid)` says whether the
// key lies left of a cell with that rowid.
template <class GoesLeft>
void narrow_table_interior(const PageInner& inner, InteriorPageBinarySearchState& s,
                           GoesLeft&& goes_left) {
  const auto b = inner.bytes();
  const std::uint8_t* data = b.data();
  const std::uint8_t* end = data + b.size();
  const std::size_t ptrs = inner.offset() + inner.header_size();
  // The bounds live in locals while the page bytes are read (a byte read
  // could alias the state record, which would keep it in memory).
  std::ptrdiff_t lo = s.min_cell_idx;
  std::ptrdiff_t hi = s.max_cell_idx;
  std::optional<std::size_t> nearest = s.nearest_matching_cell;
  while (lo <= hi) {
    const std::ptrdiff_t mid = (lo + hi) >> 1;
    const std::size_t at = ptrs + 2 * static_cast<std::size_t>(mid);
    if (at + 2 > b.size()) break;
    const std::size_t cell = (std::size_t{data[at]} << 8) | data[at + 1];
    std::uint64_t rowid;
    if (cell + 4 > b.size() || !PageInner::read_short_varint(data + cell + 4, end, rowid)) break;
    if (goes_left(static_cast<std::int64_t>(rowid))) {
      nearest = static_cast<std::size_t>(mid);
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  s.min_cell_idx = lo;
  s.max_cell_idx = hi;
  s.nearest_matching_cell = nearest;
}

// The order of cell `idx` of an index page against the key over the page
// bytes, as IndexKeyOrder::compare gives it; kDeclined when that takes the
// general comparison (see IndexKeyOrder and IndexPageCells).
[[gnu::always_inline]] inline int order_cell_in_place(const IndexPageCells& cells,
                                                      const IndexKeyOrder& order, std::size_t idx) {
  const std::uint8_t* rec = nullptr;
  std::size_t len = 0;
  if (!cells.record(idx, rec, len)) return IndexKeyOrder::kDeclined;
  return order.compare(rec, len);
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
  const bool probe = op.kind() == SeekOp::Kind::GE && op.eq_only();
  if (probe && last_probe_ && last_probe_->rowid == key.rowid() &&
      last_probe_->stack_moves == stack_.moves() &&
      valid_state_.is(CursorValidState::Kind::Valid) &&
      std::holds_alternative<cursor_state::None>(state_) &&
      std::holds_alternative<seek_state::Start>(seek_state_)) {
    has_record_ = last_probe_->has_record;
    return IOResult<SeekResult>(finish_seek(last_probe_->result));
  }
  last_probe_.reset();
  auto r = tablebtree_seek(key.rowid(), op);
  if (probe && r.ok() && r.value().is_done()) {
    last_probe_ = RowidProbe{key.rowid(), r.value().value(), has_record_, stack_.moves()};
  }
  return r;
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
    // Keys are compared in place, so the record no longer follows the
    // descent: it must not pass for the entry the cursor moved to.
    invalidate_record();
    KeyValues values;
    TRY(unpack_key(key.record(), values));
    TRY_IO(begin_descent());
    TRY_IO(indexbtree_move_to(std::span<const ValueRef>(values.data(), values.size()), op));
    move_to_root_loaded_ = false;
    return IOResult<void>();
  }
  return tablebtree_move_to(key.rowid(), op);
}

VResult<IOResult<void>> BTreeCursor::load_root_once(bool& loaded) {
  if (loaded) return IOResult<void>();
  Pushed root = TRY(move_to_root_nonblock());
  if (!root.pushed) return std::move(*root.wait);
  loaded = true;
  if (root.wait) return std::move(*root.wait);
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::begin_descent() {
  if (std::holds_alternative<seek_state::FoundLeaf>(seek_state_) ||
      std::holds_alternative<seek_state::LeafPageBinarySearch>(seek_state_))
    seek_state_ = seek_state::Start{};
  // Past Start the root is on the stack already: a resumed descent goes on
  // from the page it reached.
  if (!std::holds_alternative<seek_state::Start>(seek_state_)) move_to_root_loaded_ = true;
  return load_root_once(move_to_root_loaded_);
}

// One step down an interior page during a seek: pushes the child and records
// which cell led there. `eq_seen` is taken by value because the state record
// it came from is replaced here.
VResult<IOResult<void>> BTreeCursor::descend_for_seek(PageNumber child, std::int32_t parent_idx,
                                                      bool eq_seen) {
  // Setting the parent's index before the read is harmless when the read
  // answers IO: the retry sets the same index again.
  stack_.set_cell_index(parent_idx);
  Pushed pushed = TRY(read_and_push(child, -1));
  if (!pushed.pushed) return std::move(*pushed.wait);
  seek_state_ = seek_state::MovingBetweenPages{eq_seen};
  if (pushed.wait) return std::move(*pushed.wait);
  return IOResult<void>();
}

// The descent from the page on top of the stack to the leaf where the key
// belongs. `goes_left(inner, mid, search)` says whether the key lies in the
// subtree left of cell `mid` (rowid or index record); `child_at(inner, page,
// nearest)` names that subtree's page and the parent index to record;
// `narrow(inner, search)` may first narrow an interior page's search bounds
// by a quicker route that neither waits nor fails.
template <class GoesLeft, class ChildAt, class Narrow>
VResult<IOResult<void>> BTreeCursor::seek_descend(GoesLeft&& goes_left, ChildAt&& child_at,
                                                  Narrow&& narrow) {
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    prefetch_page_head(inner);
    PageType type;
    if (!quick_page_type(inner, type)) type = TRY(inner.page_type());
    TRY(stack_.check_kind(type, index_info_ != nullptr));
    // A binary search over cells out of order lands anywhere: each page a
    // seek passes is checked for key order once.
    TRY(check_key_order(*page, type));
    const std::size_t n = inner.cell_count();
    if (is_leaf(type)) {
      bool eq_seen = false;
      if (auto* m = std::get_if<seek_state::MovingBetweenPages>(&seek_state_)) eq_seen = m->eq_seen;
      seek_state_ = seek_state::FoundLeaf{eq_seen};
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
    if (!search)
      return internal_error("we must be in an interior binary search state, got " +
                            debug_string(seek_state_));
    InteriorPageBinarySearchState& s = search->state;
    narrow(inner, s);
    while (s.min_cell_idx <= s.max_cell_idx) {
      const std::ptrdiff_t mid = (s.min_cell_idx + s.max_cell_idx) >> 1;
      if (TRY_IO(goes_left(inner, static_cast<std::size_t>(mid), s))) {
        s.nearest_matching_cell = static_cast<std::size_t>(mid);
        s.max_cell_idx = mid - 1;
      } else {
        s.min_cell_idx = mid + 1;
      }
    }
    PageNumber child = 0;
    std::int32_t parent_idx = 0;
    if (s.nearest_matching_cell) {
      std::tie(child, parent_idx) = TRY(child_at(inner, *page, *s.nearest_matching_cell));
    } else {
      auto right = TRY(inner.rightmost_pointer());
      if (!right) return internal_error("we shall not go back up! The only way is down the slope");
      child = *right;
      parent_idx = static_cast<std::int32_t>(n) + 1;
    }
    TRY_IO(descend_for_seek(child, parent_idx, s.eq_seen));
  }
}

// The binary search over the leaf on top of the stack, whose search state is
// set. `quick(inner, mid, out)` orders the cell at `mid` against the key when
// it can without waiting or failing; `compare(inner, mid)` does it for the
// rest (overflow, damage), the resumable way. Rowids
// are unique, so a table seek for equality ends at the first exact match; an
// index seek goes on to the first (or last) of the equal entries.
template <class Quick, class Compare>
VResult<IOResult<SeekResult>> BTreeCursor::seek_in_leaf(Quick&& quick, Compare&& compare, SeekOp op,
                                                        bool unique_keys) {
  Page* page = TRY(stack_.top_ref());
  const PageInner& inner = page->get();
  const std::int32_t n = inner.cell_count();
  LeafPageBinarySearchState& saved = std::get<seek_state::LeafPageBinarySearch>(seek_state_).state;
  // The search runs on a copy kept in registers; it goes back into the
  // state only before a comparison that may wait, so that the call made
  // again resumes from the same bounds.
  LeafPageBinarySearchState s = saved;
  prefetch_search_cells(inner, s.min_cell_idx, s.max_cell_idx);
  const bool eq_only = op.eq_only();
  while (s.min_cell_idx <= s.max_cell_idx) {
    const std::ptrdiff_t mid = (s.min_cell_idx + s.max_cell_idx) >> 1;
    const auto m = static_cast<std::int32_t>(mid);
    std::strong_ordering cmp = std::strong_ordering::equal;
    if (!quick(inner, static_cast<std::size_t>(mid), cmp)) {
      saved = s;
      cmp = TRY_IO(compare(inner, static_cast<std::size_t>(mid)));
    }
    auto go_left = [&] { s.max_cell_idx = mid - 1; };
    auto go_right = [&] { s.min_cell_idx = mid + 1; };
    auto nearest = [&] { s.nearest_matching_cell = static_cast<std::size_t>(mid); };
    if (unique_keys && eq_only && cmp == 0 &&
        (op.kind() == SeekOp::Kind::GE || op.kind() == SeekOp::Kind::LE)) {
      stack_.set_cell_index(m);
      has_record_ = true;
      return IOResult<SeekResult>(finish_seek(SeekResult::Found));
    }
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
  const bool probe = op.kind() == SeekOp::Kind::GE || op.kind() == SeekOp::Kind::LE;
  // A table seek that may advance leaves has_record_ to the advance.
  if (!unique_keys || (probe && eq_only)) has_record_ = target >= 0 && target < n;
  if (probe && eq_only && !s.eq_seen)
    return IOResult<SeekResult>(finish_seek(SeekResult::NotFound));
  return IOResult<SeekResult>(finish_seek(SeekResult::TryAdvance));
}

// ---------------------------------------------------------------------------
// Table B-trees.

VResult<IOResult<void>> BTreeCursor::tablebtree_move_to(std::int64_t rowid, SeekOp op) {
  TRY_IO(begin_descent());
  // The left subtree of an interior cell holds the rowids up to its key.
  auto goes_left = [&](const PageInner& inner, std::size_t mid,
                       InteriorPageBinarySearchState&) -> VResult<IOResult<bool>> {
    std::int64_t r;
    if (!inner.try_table_interior_rowid(mid, r)) r = TRY(table_interior_rowid(inner, mid));
    switch (op.kind()) {
      case SeekOp::Kind::GT:
        return IOResult<bool>(r > rowid);
      case SeekOp::Kind::GE:
      case SeekOp::Kind::LE:
        return IOResult<bool>(r >= rowid);
      case SeekOp::Kind::LT:
        return IOResult<bool>(static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + 1) >=
                              rowid);
    }
    return IOResult<bool>(false);
  };
  auto child_at = [&](const PageInner& inner, const Page&,
                      std::size_t nearest) -> VResult<std::pair<PageNumber, std::int32_t>> {
    const PageNumber child = TRY(interior_left_child(inner, nearest, usable_space_));
    return std::pair<PageNumber, std::int32_t>(child, static_cast<std::int32_t>(nearest));
  };
  auto narrow = [&](const PageInner& inner, InteriorPageBinarySearchState& s) {
    switch (op.kind()) {
      case SeekOp::Kind::GT:
        return narrow_table_interior(inner, s, [&](std::int64_t r) { return r > rowid; });
      case SeekOp::Kind::GE:
      case SeekOp::Kind::LE:
        return narrow_table_interior(inner, s, [&](std::int64_t r) { return r >= rowid; });
      case SeekOp::Kind::LT:
        return narrow_table_interior(inner, s, [&](std::int64_t r) {
          return static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + 1) >= rowid;
        });
    }
  };
  return seek_descend(goes_left, child_at, narrow);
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
  auto quick = [&](const PageInner& inner, std::size_t mid, std::strong_ordering& out) {
    std::int64_t r;
    if (!inner.try_table_leaf_rowid(mid, r)) return false;
    out = r <=> rowid;
    return true;
  };
  auto compare = [&](const PageInner& inner,
                     std::size_t mid) -> VResult<IOResult<std::strong_ordering>> {
    const std::int64_t r = TRY(inner.cell_table_leaf_read_rowid(mid));
    return IOResult<std::strong_ordering>(r <=> rowid);
  };
  return seek_in_leaf(quick, compare, op, true);
}

// ---------------------------------------------------------------------------
// Index B-trees.

VResult<IOResult<std::strong_ordering>> BTreeCursor::compare_cell(
    const PageInner& page, std::size_t cell_idx, std::span<const ValueRef> key,
    types::RecordCompare strategy, std::strong_ordering tie_breaker) {
  // A payload wholly on the page is compared where it lies.
  const std::uint8_t type = page.read_u8(0);
  if (type == static_cast<std::uint8_t>(PageType::IndexLeaf) ||
      type == static_cast<std::uint8_t>(PageType::IndexInterior)) {
    if (auto in_place = local_cell_payload(page, cell_idx, usable_space_)) {
      const auto order = TRY(strategy.compare(*in_place, key, index_info_->key_info, tie_breaker));
      return IOResult<std::strong_ordering>(order);
    }
  }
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
  // The strategy serves only the probes the page bytes cannot decide: it
  // is chosen when one needs it (and for the trace).
  OMBRY_LOG(debug, kTarget,
            cat("Using record comparison strategy: ",
                std::string(types::choose_record_compare(key, *index_info_).debug_name())));
  const std::strong_ordering tie_breaker = op.tie_breaker();
  const IndexKeyOrder order(key, index_info_->key_info, tie_breaker);
  // Whether the key lies in the subtree left of a cell that orders `cmp`
  // against it: for GE and LT an equal cell too, for GT and LE only a
  // greater one.
  const bool left_on_equal = op.kind() == SeekOp::Kind::GE || op.kind() == SeekOp::Kind::LT;
  auto left_of = [left_on_equal](auto cmp) { return cmp > 0 || (left_on_equal && cmp == 0); };
  auto goes_left = [&](const PageInner& inner, std::size_t mid,
                       InteriorPageBinarySearchState& s) -> VResult<IOResult<bool>> {
    std::strong_ordering cmp = std::strong_ordering::equal;
    IndexPageCells cells;
    const int quick = cells.init(inner, usable_space_) ? order_cell_in_place(cells, order, mid)
                                                       : IndexKeyOrder::kDeclined;
    if (quick != IndexKeyOrder::kDeclined) {
      cmp = quick <=> 0;
    } else {
      // The compare may wait on an overflow read; the retry finds the index
      // it was at.
      stack_.set_cell_index(static_cast<std::int32_t>(mid));
      cmp = TRY_IO(compare_cell(inner, mid, key, types::choose_record_compare(key, *index_info_),
                                tie_breaker));
    }
    if (cmp == 0) s.eq_seen = true;
    return IOResult<bool>(left_of(cmp));
  };
  auto child_at = [&](const PageInner& inner, const Page& page,
                      std::size_t nearest) -> VResult<std::pair<PageNumber, std::int32_t>> {
    const std::int32_t parent_idx = op.direction() == IterationDirection::Forwards
                                        ? static_cast<std::int32_t>(nearest)
                                        : static_cast<std::int32_t>(nearest) - 1;
    // The search has just compared this cell, so its bytes are sound: only
    // its child pointer is read. Anything odd takes the checked path below,
    // which names the damage.
    if (inner.read_u8(0) == static_cast<std::uint8_t>(PageType::IndexInterior)) {
      auto left = interior_left_child(inner, nearest, usable_space_);
      if (left.ok() && left.value() != page.id())
        return std::pair<PageNumber, std::int32_t>(left.value(), parent_idx);
    }
    const BTreeCell cell = TRY(inner.cell_get(nearest, usable_space_));
    const auto* interior = std::get_if<IndexInteriorCell>(&cell);
    if (!interior) return corrupt("unexpected cell type: " + cell_debug(cell));
    if (interior->left_child_page == page.id())
      return corrupt(cat("corrupt: current page and left child page are the same | cell=",
                         cell_debug(cell), ", page_id=", page.id()));
    return std::pair<PageNumber, std::int32_t>(interior->left_child_page, parent_idx);
  };
  // The probes decided over the page bytes, up to the first that is not.
  // The bounds live in locals meanwhile (a byte read could alias the state
  // record, which would keep it in memory).
  auto narrow = [&](const PageInner& inner, InteriorPageBinarySearchState& s) {
    IndexPageCells cells;
    if (!cells.init(inner, usable_space_)) return;
    std::ptrdiff_t lo = s.min_cell_idx;
    std::ptrdiff_t hi = s.max_cell_idx;
    std::optional<std::size_t> nearest = s.nearest_matching_cell;
    bool eq_seen = s.eq_seen;
    while (lo <= hi) {
      const std::ptrdiff_t mid = (lo + hi) >> 1;
      const int cmp = order_cell_in_place(cells, order, static_cast<std::size_t>(mid));
      if (cmp == IndexKeyOrder::kDeclined) break;
      if (cmp == 0) eq_seen = true;
      if (left_of(cmp)) {
        nearest = static_cast<std::size_t>(mid);
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    s.min_cell_idx = lo;
    s.max_cell_idx = hi;
    s.nearest_matching_cell = nearest;
    s.eq_seen = eq_seen;
  };
  return seek_descend(goes_left, child_at, narrow);
}

VResult<IOResult<SeekResult>> BTreeCursor::seek_with_values(std::span<const ValueRef> key,
                                                            SeekOp op) {
  if (!index_info_) return internal_error("indexbtree_seek: index_info required");
  OMBRY_LOG(debug, kTarget,
            cat("Using record comparison strategy for seek: ",
                std::string(types::choose_record_compare(key, *index_info_).debug_name())));
  const std::strong_ordering tie_breaker = op.tie_breaker();

  if (!std::holds_alternative<seek_state::LeafPageBinarySearch>(seek_state_)) {
    if (std::holds_alternative<seek_state::Start>(seek_state_)) {
      TRY_IO(load_root_once(move_to_root_loaded_));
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
  const IndexKeyOrder order(key, index_info_->key_info, tie_breaker);
  IndexPageCells cells;
  const bool cells_known = cells.init(TRY(stack_.top_ref())->get(), usable_space_);
  auto quick = [&](const PageInner&, std::size_t mid, std::strong_ordering& out) {
    if (!cells_known) return false;
    const int o = order_cell_in_place(cells, order, mid);
    if (o == IndexKeyOrder::kDeclined) return false;
    out = o <=> 0;
    return true;
  };
  auto compare = [&](const PageInner& inner,
                     std::size_t mid) -> VResult<IOResult<std::strong_ordering>> {
    stack_.set_cell_index(static_cast<std::int32_t>(mid));
    return compare_cell(inner, mid, key, types::choose_record_compare(key, *index_info_),
                        tie_breaker);
  };
  return seek_in_leaf(quick, compare, op, false);
}

// ---------------------------------------------------------------------------
// The right edge.

VResult<IOResult<void>> BTreeCursor::seek_end() {
  if (valid_state_.is(CursorValidState::Kind::Invalid)) return IOResult<void>();
  // Still on the right-most leaf (no balance or peer write since it was
  // found): past its last cell without a descent.
  if (!seek_end_root_loaded_ && !context_ && move_to_right_state_.rightmost_leaf &&
      std::holds_alternative<cursor_state::None>(state_) &&
      valid_state_.is(CursorValidState::Kind::Valid)) {
    if (const Page* top = stack_.top_loaded();
        top && top->id() == *move_to_right_state_.rightmost_leaf) {
      stack_.set_cell_index(top->get().cell_count());
      return IOResult<void>();
    }
  }
  if (!seek_end_root_loaded_) {
    context_.reset();
    valid_state_ = CursorValidState::valid();
    TRY_IO(load_root_once(seek_end_root_loaded_));
  }
  for (;;) {
    Page* page = TRY(stack_.top_ref());
    const PageInner& inner = page->get();
    const PageType type = TRY(inner.page_type());
    const std::int32_t n = inner.cell_count();
    if (is_leaf(type)) {
      stack_.set_cell_index(n);
      seek_end_root_loaded_ = false;
      move_to_right_state_.rightmost_leaf = page->id();
      return IOResult<void>();
    }
    auto right = TRY(inner.rightmost_pointer());
    if (!right) return internal_error("interior page must have rightmost pointer");
    stack_.set_cell_index(n + 1);
    Pushed pushed = TRY(read_and_push(*right, -1));
    if (pushed.wait) return std::move(*pushed.wait);
  }
}

VResult<IOResult<bool>> BTreeCursor::appends_after_last(const ImmutableRecord& key) {
  using R = IOResult<bool>;
  if (!index_info_ || context_ || !std::holds_alternative<cursor_state::None>(state_) ||
      !std::holds_alternative<seek_state::Start>(seek_state_) ||
      !valid_state_.is(CursorValidState::Kind::Valid) || !move_to_right_state_.rightmost_leaf) {
    return R(false);
  }
  // Only past the last cell of the right-most leaf, which holds the
  // largest entries of the tree; an empty leaf is left to the seek.
  const Page* top = stack_.top_loaded();
  if (!top || top->id() != *move_to_right_state_.rightmost_leaf) {
    return R(false);
  }
  const PageInner& inner = top->get();
  const std::int32_t n = inner.cell_count();
  if (n == 0 || stack_.cell_index() != n) return R(false);
  IndexPageCells cells;
  if (!cells.init(inner, usable_space_)) return R(false);
  KeyValues values;
  TRY(unpack_key(key, values));
  // Equal keys compare equal here, so an entry that would overwrite the
  // last one goes the seeking way too.
  const IndexKeyOrder order(std::span<const ValueRef>(values.data(), values.size()),
                            index_info_->key_info, std::strong_ordering::equal);
  return R(order_cell_in_place(cells, order, static_cast<std::size_t>(n - 1)) < 0);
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
