// Balancing after an insert left a page with overflow cells or a delete left
// pages underfull. The driver walks up the page stack: the root grows a level
// when it overflows, an append at the right edge of a table takes the quick
// split, and any other page is rebalanced with up to two siblings under its
// parent. Every step that waits for I/O returns with its state unchanged;
// the only waits are page reads and allocations, never a blocking one.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/cursor_internal.h"

namespace qorda_core::storage::btree {

using namespace internal;

namespace {

// The rowid of a table leaf cell given as bytes: the payload-size varint,
// then the rowid varint.
VResult<std::int64_t> table_leaf_cell_rowid(std::span<const std::uint8_t> cell) {
  auto size = TRY(storage::read_varint(cell));
  auto rowid = TRY(storage::read_varint(cell.subspan(size.second)));
  return static_cast<std::int64_t>(rowid.first);
}

// A page's cell pointer array read as the cells' start addresses, each an
// empty range there: the cell array is filled from it in one pass, without
// first clearing the room.
struct CellStarts {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::span<const std::uint8_t>;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = value_type;

  const std::uint8_t* ptr = nullptr;
  const std::uint8_t* page = nullptr;

  value_type operator*() const {
    return {page + ((std::size_t{ptr[0]} << 8) | ptr[1]), std::size_t{0}};
  }
  value_type operator[](difference_type n) const { return *(*this + n); }
  CellStarts& operator++() { return ptr += 2, *this; }
  CellStarts operator++(int) {
    CellStarts old = *this;
    ptr += 2;
    return old;
  }
  CellStarts& operator--() { return ptr -= 2, *this; }
  CellStarts& operator+=(difference_type n) { return ptr += 2 * n, *this; }
  CellStarts& operator-=(difference_type n) { return ptr -= 2 * n, *this; }
  friend CellStarts operator+(CellStarts a, difference_type n) { return a += n; }
  friend difference_type operator-(const CellStarts& a, const CellStarts& b) {
    return (a.ptr - b.ptr) / 2;
  }
  friend bool operator==(const CellStarts& a, const CellStarts& b) { return a.ptr == b.ptr; }
  friend bool operator<(const CellStarts& a, const CellStarts& b) { return a.ptr < b.ptr; }

  // The largest start among the first n.
  std::size_t farthest(std::size_t n) const {
    std::size_t far = 0;
    for (std::size_t i = 0; i < n; ++i)
      far = std::max(far, (std::size_t{ptr[2 * i]} << 8) | ptr[2 * i + 1]);
    return far;
  }
};

// Where a child sits under its parent: the index of the cell whose left
// child it is, or the cell count for the right-most child.
VResult<std::optional<std::size_t>> child_position(const PageInner& parent, PageNumber child,
                                                   std::size_t usable_space) {
  const std::size_t n = parent.cell_count();
  auto right = TRY(parent.rightmost_pointer());
  if (right && *right == child) return std::optional<std::size_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (TRY(interior_left_child(parent, i, usable_space)) == child)
      return std::optional<std::size_t>(i);
  }
  return std::optional<std::size_t>();
}

}  // namespace

VResult<IOResult<void>> BTreeCursor::balance(std::optional<std::size_t> balance_ancestor_at_depth) {
  // Any balance may move the largest entries to another page.
  forget_rightmost_leaf();
  for (;;) {
    BalanceSubState& sub = balance_state_.sub_state;
    if (std::holds_alternative<balance_state::Start>(sub)) {
      if (balance_state_.balance_info)
        return internal_error("balance: no balance info may be present when a balance starts");
      const std::int32_t depth = stack_.current();
      if (depth < 0) return internal_error("balance: the page stack is empty");
      const std::int32_t target =
          balance_ancestor_at_depth ? static_cast<std::int32_t>(*balance_ancestor_at_depth) : depth;
      Page* page = TRY(stack_.top_ref());
      const PageInner& inner = page->get();
      const std::size_t free = TRY(compute_free_space(inner, usable_space_));
      if (!inner.overflow_cells.empty()) {
        sub = depth == 0 ? BalanceSubState{balance_state::BalanceRoot{}}
                         : BalanceSubState{balance_state::Decide{}};
        continue;
      }
      if (depth != 0 && is_under_full(free, usable_space_)) {
        sub = balance_state::Decide{};
        continue;
      }
      if (target >= depth) {
        sub = balance_state::Start{};
        if (balance_observer_) balance_observer_(*this);
        return IOResult<void>();
      }
      while (stack_.current() > target) TRY(stack_.pop());
      continue;
    }
    if (std::holds_alternative<balance_state::Decide>(sub)) {
      PageRef page = TRY(stack_.top());
      PageRef parent = TRY(stack_.page_at(stack_.current() - 1));
      const PageInner& inner = page->get();
      bool quick = false;
      if (inner.read_u8(kPageTypeField) == static_cast<std::uint8_t>(PageType::TableLeaf) &&
          inner.overflow_cells.size() == 1 &&
          inner.overflow_cells.front().index == inner.cell_count() && inner.cell_count() > 0 &&
          parent->id() != 1) {
        auto right = TRY(parent->get().rightmost_pointer());
        quick = right && *right == page->id();
      }
      if (quick) {
        sub = balance_state::Quick{};
        continue;
      }
      // An underfull right-most page is packed the same way: it is the
      // page the next keys arrive on, and evening it out with its left
      // neighbours would leave them part-empty for good.
      append_balance_ = false;
      if (pager_->packs_appends()) {
        const std::uint8_t type = inner.read_u8(kPageTypeField);
        if (type == static_cast<std::uint8_t>(PageType::IndexLeaf) ||
            type == static_cast<std::uint8_t>(PageType::IndexInterior)) {
          auto right = TRY(parent->get().rightmost_pointer());
          append_balance_ = right && *right == page->id();
        }
      }
      balance_page_pin_ = PinGuard(page);
      TRY(stack_.pop());
      // The non-root balance works from the page's position in its parent.
      // Descents record it by the cell they followed; a backward descent
      // records the cell before it, so find the page itself when the
      // recorded index does not name it.
      const PageInner& up = parent->get();
      if (up.overflow_cells.empty()) {
        const std::int32_t idx = stack_.cell_index();
        const std::size_t n = up.cell_count();
        bool names_page = false;
        if (idx >= 0 && static_cast<std::size_t>(idx) < n) {
          names_page = TRY(interior_left_child(up, static_cast<std::size_t>(idx), usable_space_)) ==
                       page->id();
        } else if (idx >= 0 && static_cast<std::size_t>(idx) <= n + 1) {
          auto right = TRY(up.rightmost_pointer());
          names_page = right && *right == page->id();
        }
        if (!names_page) {
          auto pos = TRY(child_position(up, page->id(), usable_space_));
          if (!pos)
            return internal_error(
                cat("balance: page ", page->id(), " is not a child of page ", parent->id()));
          stack_.set_cell_index(static_cast<std::int32_t>(*pos));
        }
      }
      sub = balance_state::NonRootPickSiblings{};
      continue;
    }
    if (std::holds_alternative<balance_state::Quick>(sub)) {
      TRY_IO(balance_quick());
      continue;
    }
    if (std::holds_alternative<balance_state::BalanceRoot>(sub)) {
      TRY_IO(balance_root());
      continue;
    }
    TRY_IO(balance_non_root());
  }
}

VResult<IOResult<void>> BTreeCursor::balance_quick() {
  forget_rightmost_leaf();
  PageRef page = TRY(stack_.top());
  PageRef parent = TRY(stack_.page_at(stack_.current() - 1));
  PageRef fresh = TRY_IO(pager_->do_allocate_page(PageType::TableLeaf, 0));
  TRY(pager_->add_dirty(fresh));
  TRY(pager_->add_dirty(parent));
  PageInner& inner = page->get();
  if (inner.overflow_cells.size() != 1)
    return internal_error("balance_quick: the leaf must hold exactly one overflow cell");
  std::vector<std::uint8_t> cell = std::move(inner.overflow_cells.front().payload);
  inner.overflow_cells.clear();
  TRY(insert_into_cell(fresh->get(), cell, 0, usable_space_));
  // The divider: the old leaf's number and its largest rowid.
  const std::size_t last = inner.cell_count() - 1u;
  auto rowid = inner.cell_table_leaf_read_rowid(last);
  if (!rowid.ok()) return corrupt("Invalid varint");
  std::vector<std::uint8_t> divider(4);
  write_be32(divider.data(), static_cast<std::uint32_t>(page->id()));
  append_varint(divider, static_cast<std::uint64_t>(rowid.value()));
  PageInner& up = parent->get();
  TRY(insert_into_cell(up, divider, up.cell_count(), usable_space_));
  up.write_rightmost_ptr(static_cast<std::uint32_t>(fresh->id()));
  TRY(stack_.pop());
  balance_state_.sub_state = balance_state::Start{};
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::balance_root() {
  forget_rightmost_leaf();
  PageRef root = TRY(stack_.page_at(0));
  PageInner& r = root->get();
  const PageType type = TRY(r.page_type());
  PageRef child = TRY_IO(pager_->do_allocate_page(type, 0));
  PageInner& c = child->get();
  OMBRY_LOG(trace, kTarget,
            cat("balance_root(root=", root->id(), ", rightmost=", child->id(),
                ", page_type=", static_cast<int>(type), ")"));
  auto rb = r.as_ptr();
  auto cb = c.as_ptr();
  const std::size_t hdr = r.header_size();
  const std::size_t r_off = r.offset();
  const std::size_t content = r.cell_content_area();
  const std::size_t ptr_bytes = r.cell_pointer_array_size();
  if (content > usable_space_ || r_off + hdr + ptr_bytes > content || cb.size() < usable_space_)
    return corrupt(cat("balance_root: damaged root page | page_id=", root->id()));
  // Cells keep their offsets, so the copied pointer array stays valid; only
  // the header moves (page 1 keeps its database header).
  std::memcpy(cb.data() + hdr, rb.data() + r_off + hdr, ptr_bytes);
  std::memcpy(cb.data() + content, rb.data() + content, usable_space_ - content);
  std::memcpy(cb.data(), rb.data() + r_off, hdr);
  c.overflow_cells = std::move(r.overflow_cells);
  r.overflow_cells.clear();
  const PageType interior =
      page_type_is_table(type) ? PageType::TableInterior : PageType::IndexInterior;
  r.write_u8(kPageTypeField, static_cast<std::uint8_t>(interior));
  r.write_rightmost_ptr(static_cast<std::uint32_t>(child->id()));
  r.write_u16(kContentAreaField, static_cast<std::uint16_t>(usable_space_));
  r.write_u16(kCellCountField, 0);
  r.write_u16(kFirstFreeblockField, 0);
  r.write_u8(kFragBytesField, 0);
  stack_.clear();
  TRY(stack_.push(root, 0));
  TRY(stack_.push(child, -1));
  balance_state_.sub_state = balance_state::Decide{};
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::balance_non_root() {
  BalanceSubState& sub = balance_state_.sub_state;
  if (std::holds_alternative<balance_state::NonRootPickSiblings>(sub))
    return balance_pick_siblings();
  if (std::holds_alternative<balance_state::NonRootDoBalancing>(sub)) return balance_do_balancing();
  if (auto* a = std::get_if<balance_state::NonRootDoBalancingAllocate>(&sub))
    return balance_allocate(*a);
  if (auto* f = std::get_if<balance_state::NonRootDoBalancingFinish>(&sub))
    return balance_finish(*f);
  if (auto* p = std::get_if<balance_state::FreePages>(&sub)) return balance_free_pages(*p);
  return internal_error("balance_non_root called outside the non-root states | sub_state=" +
                        debug_string(sub));
}

VResult<IOResult<void>> BTreeCursor::balance_pick_siblings() {
  PageRef parent = TRY(stack_.top());
  PageInner& p = parent->get();
  const PageType ptype = TRY(p.page_type());
  if (is_leaf(ptype))
    return internal_error("balance_non_root: the parent must be an interior page");
  const std::size_t n_ov = p.overflow_cells.size();
  const std::size_t on_page = p.cell_count();
  const std::size_t n = on_page + n_ov;
  std::int32_t idx_signed = stack_.cell_index();
  if (idx_signed == static_cast<std::int32_t>(n) + 1) {
    --idx_signed;
    stack_.set_cell_index(idx_signed);
  }
  if (idx_signed < 0 || static_cast<std::size_t>(idx_signed) > n)
    return internal_error(cat("balance_non_root: cell index ", idx_signed,
                              " out of range for a parent of ", n, " cells"));
  const auto idx = static_cast<std::size_t>(idx_signed);
  if (n_ov > 0 &&
      !(ptype == PageType::IndexInterior && n_ov == 1 && p.overflow_cells.front().index == idx))
    return internal_error("balance_non_root: unexpected overflow cells in the parent");
  OMBRY_LOG(trace, kTarget,
            cat("balance_non_root(parent_id=", parent->id(), " page_to_balance_idx=", idx, ")"));
  TRY(pager_->add_dirty(parent));

  BalanceInfo info;
  info.divider_cell_payloads.swap(spare_divider_payloads_);
  info.sibling_count = std::min<std::size_t>(n + 1, 3);
  info.first_divider_cell = (n <= 2 || idx == 0) ? 0 : (idx == n ? n - 2 : idx - 1);
  if (append_balance_ && idx == n && n >= 2) {
    // Keys arrive in order: only the page's left neighbour can take some
    // of its cells back, and the pages before that stay full as they are.
    info.sibling_count = 2;
    info.first_divider_cell = n - 1;
  }
  const std::optional<std::size_t> ov_index =
      n_ov ? std::optional<std::size_t>(p.overflow_cells.front().index) : std::nullopt;
  const std::size_t last = info.first_divider_cell + info.sibling_count - 1;
  std::uint32_t last_page = 0;
  if (last - n_ov == on_page) {
    auto right = TRY(p.rightmost_pointer());
    if (!right)
      return internal_error("balance_non_root: interior parent without rightmost pointer");
    last_page = *right;
    info.rightmost_pointer = p.offset() + kRightmostPointerField;
  } else {
    const std::size_t cell = last - n_ov;
    last_page = TRY(interior_left_child(p, cell, usable_space_));
    info.rightmost_pointer = p.cell_get_raw_start_offset(cell);
  }

  // The sibling to the left of divider d.
  auto sibling_left_of = [&](std::size_t d) -> VResult<std::uint32_t> {
    if (ov_index && *ov_index == d) {
      const auto& bytes = p.overflow_cells.front().payload;
      if (bytes.size() < 4) return internal_error("balance_non_root: divider shorter than 4 bytes");
      return read_be32(bytes.data());
    }
    // The parent is interior (checked above): the child is the cell's first
    // four bytes, read without parsing the rest of the cell.
    const std::size_t on = (ov_index && *ov_index < d) ? d - 1 : d;
    return static_cast<std::uint32_t>(TRY(interior_left_child(p, on, usable_space_)));
  };

  std::vector<io::Completion> pending;
  for (std::size_t j = info.sibling_count; j-- > 0;) {
    const std::uint32_t page_no =
        j + 1 == info.sibling_count ? last_page : TRY(sibling_left_of(info.first_divider_cell + j));
    auto r = pager_->read_page(page_no);
    if (!r.ok()) {
      OMBRY_LOG(trace, kTarget, cat("error reading page ", page_no, ": ", r.error().to_string()));
      TRY(pager_->drain_completions(pending));
      return ombry::err(std::move(r).error());
    }
    if (r.value().is_io()) {
      // The cache cannot hand the page out yet: start over once it can.
      return std::move(r.value()).io();
    }
    PageRead read = std::move(r.value()).value();
    if (read.page->id() == parent->id())
      return corrupt(cat("balance_non_root: page ", page_no, " is its own parent's sibling"));
    if (read.completion && !read.completion.finished()) pending.push_back(read.completion);
    info.pages_to_balance[j] = PinGuard(read.page);
  }
  for (std::size_t a = 0; a < info.sibling_count; ++a)
    for (std::size_t b = a + 1; b < info.sibling_count; ++b)
      if (info.pages_to_balance[a]->id() == info.pages_to_balance[b]->id())
        return corrupt(cat("balance_non_root: page ", info.pages_to_balance[a]->id(),
                           " is referenced twice by its parent"));
  balance_state_.balance_info.emplace(std::move(info));
  balance_page_pin_ = PinGuard();
  balance_state_.sub_state = balance_state::NonRootDoBalancing{};
  if (pending.empty()) return IOResult<void>();
  io::CompletionGroup group([](io::CompletionResult) {});
  for (const auto& c : pending) group.add(c);
  io::Completion all = std::move(group).build();
  if (!all.finished()) return wait_on(std::move(all));
  if (auto e = all.get_error()) return ombry::err(VarloError::completion(*e));
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::balance_do_balancing() {
  if (!balance_state_.balance_info)
    return internal_error("balance_non_root: balance info must be present");
  BalanceInfo& info = *balance_state_.balance_info;
  PageRef parent = TRY(stack_.top());
  PageInner& p = parent->get();
  const std::size_t sc = info.sibling_count;
  for (std::size_t j = 0; j < sc; ++j) {
    const PageRef& sib = info.pages_to_balance[j].page();
    if (!sib || !sib->is_loaded())
      return internal_error("balance_non_root: every sibling must be loaded");
    TRY(pager_->add_dirty(sib));
  }
  const PageType ptype = TRY(p.page_type());
  const std::size_t p_max = payload_local_limit(ptype, usable_space_);
  const std::size_t p_min = payload_local_min(usable_space_);

  // Take the dividers between the siblings out of the parent.
  std::size_t total = 0;
  for (std::size_t j = sc; j-- > 0;) {
    const PageInner& sib = info.pages_to_balance[j]->get();
    total += sib.cell_count() + sib.overflow_cells.size();
    if (j + 1 == sc) continue;
    const std::size_t d = info.first_divider_cell + j;
    if (!p.overflow_cells.empty() && p.overflow_cells.front().index == d) {
      info.divider_cell_payloads[j] = std::move(p.overflow_cells.front().payload);
      OMBRY_LOG(trace, kTarget, cat("clearing overflow cells from parent cell_idx=", d));
      p.overflow_cells.clear();
    } else {
      const std::size_t on = d - p.overflow_cells.size();
      auto [start, len] = TRY(
          p._cell_get_raw_region_faster(on, usable_space_, p.cell_count(), p_max, p_min, ptype));
      const auto bytes = p.as_ptr();
      info.divider_cell_payloads[j].assign(bytes.begin() + start, bytes.begin() + start + len);
      OMBRY_LOG(trace, kTarget,
                cat("dropping divider cell from parent cell_idx=", on, " count=", p.cell_count()));
      TRY(drop_cell(p, on, usable_space_));
    }
    if (info.divider_cell_payloads[j].size() < 4)
      return internal_error("balance_non_root: divider shorter than 4 bytes");
    ++total;
  }

  std::unique_ptr<BalanceContext> ctx = std::move(spare_balance_context_);
  if (!ctx) ctx = std::make_unique<BalanceContext>();
  CellArray& cells = ctx->cell_array;
  cells.cell_payloads.reserve(total);
  const PageInner& first = info.pages_to_balance[0]->get();
  const PageType stype = TRY(first.page_type());
  OMBRY_LOG(trace, kTarget, cat("balance_non_root(page_type=", static_cast<int>(stype), ")"));
  const bool table_leaf = stype == PageType::TableLeaf;
  const bool leaf = is_leaf(stype);
  const std::size_t s_max = payload_local_limit(stype, usable_space_);
  const std::size_t s_min = payload_local_min(usable_space_);
  std::array<std::size_t, 3> overflow_bytes{};
  cells.sizing.type = stype;
  cells.sizing.max_local = s_max;
  cells.sizing.min_local = s_min;
  cells.sizing.usable_space = usable_space_;
  for (std::size_t j = 0; j < sc; ++j) {
    PageInner& sib = info.pages_to_balance[j]->get();
    const PageType t = TRY(sib.page_type());
    if (t != stype) return corrupt("balance_non_root: siblings of different page types");
    const std::size_t before = cells.cell_payloads.size();
    const std::size_t count = sib.cell_count();
    const auto bytes = sib.as_ptr();
    cells.sizing.pages[cells.sizing.page_count++] = bytes;
    const std::size_t ptrs = sib.offset() + sib.header_size();
    if (ptrs + 2 * count > bytes.size())
      return corrupt(cat("balance_non_root: page ", sib.id, " claims ", count, " cells"));
    // Each cell by its start only; CellArray sizes the few that need it.
    // A sound pointer array is appended in one pass; a start beyond the page
    // goes to the checked reader, which names the damage.
    const CellStarts first_start{bytes.data() + ptrs, bytes.data()};
    const CellStarts end_start{bytes.data() + ptrs + 2 * count, bytes.data()};
    if (first_start.farthest(count) < bytes.size()) {
      cells.cell_payloads.insert(cells.cell_payloads.end(), first_start, end_start);
    } else {
      cells.cell_payloads.resize(before + count);
      std::span<const std::uint8_t>* out = cells.cell_payloads.data() + before;
      const std::uint8_t* ptr = bytes.data() + ptrs;
      for (std::size_t i = 0; i < count; ++i, ptr += 2) {
        const std::size_t at = (std::size_t{ptr[0]} << 8) | ptr[1];
        if (at >= bytes.size()) {
          auto [start, len] =
              TRY(sib._cell_get_raw_region_faster(i, usable_space_, count, s_max, s_min, t));
          out[i] = bytes.subspan(start, len);
          continue;
        }
        out[i] = std::span<const std::uint8_t>(bytes.data() + at, 0);
      }
    }
    // The overflow cells move to memory the balance owns; the page keeps
    // only their indexes, which editing the page reads.
    for (OverflowCell& oc : sib.overflow_cells) {
      ctx->owned_cells.push_back(std::move(oc.payload));
      oc.payload.clear();
      const auto& owned = ctx->owned_cells.back();
      overflow_bytes[j] += owned.size() + 2;
      const std::size_t at = std::min(before + oc.index, cells.cell_payloads.size());
      cells.cell_payloads.insert(cells.cell_payloads.begin() + static_cast<std::ptrdiff_t>(at),
                                 std::span<const std::uint8_t>(owned.data(), owned.size()));
    }
    cells.cell_count_per_page_cumulative[j] =
        static_cast<std::uint16_t>(cells.cell_payloads.size());
    if (!table_leaf && j + 1 < sc) {
      auto& divider = info.divider_cell_payloads[j];
      if (leaf) {
        cells.cell_payloads.emplace_back(divider.data() + 4, divider.size() - 4);
      } else {
        // The divider now leads to the subtree that was right of sibling j.
        auto right = TRY(sib.rightmost_pointer());
        if (!right) return internal_error("balance_non_root: interior sibling without rightmost");
        write_be32(divider.data(), *right);
        cells.cell_payloads.emplace_back(divider.data(), divider.size());
      }
    }
  }
  const std::size_t dividers_in_parent_only = table_leaf ? sc - 1 : 0;
  if (cells.cell_payloads.size() != total - dividers_in_parent_only)
    return internal_error(cat("balance_non_root: gathered ", cells.cell_payloads.size(),
                              " cells, expected ", total - dividers_in_parent_only));

  // Distribution over the new siblings: every page fits, the pages end up
  // evenly filled, fuller on the left.
  const std::int64_t space = static_cast<std::int64_t>(usable_space_) - (leaf ? 8 : 12);
  const std::size_t n_cells = cells.cell_payloads.size();
  std::array<std::int64_t, 6> size_new{};
  std::array<std::size_t, 6> cnt_new{};
  auto cell_len = [&](std::size_t i) -> std::int64_t {
    return i < n_cells ? static_cast<std::int64_t>(cells.cell_size(i)) : 0;
  };
  for (std::size_t i = 0; i < sc; ++i) {
    const PageInner& sib = info.pages_to_balance[i]->get();
    cnt_new[i] = cells.cell_count_per_page_cumulative[i];
    const std::size_t free = TRY(compute_free_space(sib, usable_space_));
    size_new[i] =
        space - static_cast<std::int64_t>(free) + static_cast<std::int64_t>(overflow_bytes[i]);
    // The divider after an interior sibling is counted on its page, except
    // when keys arrive in order: then a left page that has room takes the
    // divider back as a cell of its own, so it ends as full as it can be.
    // The divider after an interior sibling is counted on its page, except
    // when keys arrive in order: then a left page with room takes the
    // divider back as a cell of its own and ends as full as it can be.
    if (!leaf && i + 1 < sc && !append_balance_) size_new[i] += cell_len(cnt_new[i]);
  }
  std::size_t k = sc;
  for (std::size_t i = 0; i < k; ++i) {
    while (size_new[i] > space) {
      if (i + 1 >= k) {
        if (i >= 4)
          return corrupt("it is corrupt to require more than 5 pages to balance 3 siblings");
        k = i + 2;
        size_new[k - 1] = 0;
        cnt_new[k - 1] = n_cells;
      }
      if (cnt_new[i] == 0) return corrupt("balance_non_root: a page would be left without cells");
      const std::int64_t leaving = cell_len(cnt_new[i] - 1) + 2;
      size_new[i] -= leaving;
      std::int64_t added = leaving;
      if (!table_leaf) added = cnt_new[i] < n_cells ? cell_len(cnt_new[i]) + 2 : 0;
      size_new[i + 1] += added;
      --cnt_new[i];
    }
    while (cnt_new[i] < n_cells && size_new[i] + cell_len(cnt_new[i]) + 2 <= space) {
      const std::int64_t taken = cell_len(cnt_new[i]) + 2;
      size_new[i] += taken;
      ++cnt_new[i];
      std::int64_t lost = taken;
      if (!table_leaf) lost = cnt_new[i] < n_cells ? cell_len(cnt_new[i]) + 2 : 0;
      if (i + 1 < k) size_new[i + 1] -= lost;
    }
    if (cnt_new[i] >= n_cells) {
      k = i + 1;
      break;
    }
    if (cnt_new[i] <= (i > 0 ? cnt_new[i - 1] : 0))
      return corrupt("balance_non_root: a page would be left without cells");
  }
  for (std::size_t i = k - 1; i > 0; --i) {
    std::int64_t sz_right = size_new[i];
    std::int64_t sz_left = size_new[i - 1];
    if (cnt_new[i - 1] == 0) return corrupt("balance_non_root: a page would be left without cells");
    std::size_t r = cnt_new[i - 1] - 1;
    std::size_t d = table_leaf ? r : r + 1;
    for (;;) {
      const std::int64_t sz_r = cell_len(r);
      const std::int64_t sz_d = cell_len(d);
      const std::int64_t slack = i == k - 1 ? 0 : 2;
      // Keys arriving in order never come back to the left page: it stays
      // full, and the right one keeps only what did not fit.
      if (sz_right != 0 && (append_balance_ || sz_right + sz_d + 2 > sz_left - (sz_r + slack)))
        break;
      sz_right += sz_d + 2;
      sz_left -= sz_r + 2;
      cnt_new[i - 1] = r;
      if (r == 0) break;
      --r;
      --d;
    }
    size_new[i] = sz_right;
    size_new[i - 1] = sz_left;
    if (cnt_new[i - 1] <= (i > 1 ? cnt_new[i - 2] : 0))
      return corrupt("balance_non_root: a page would be left without cells");
  }
  OMBRY_LOG(trace, kTarget,
            cat("balance_non_root(sibling_count=", sc, ", sibling_count_new=", k,
                ", cells=", n_cells, ")"));
  if (cells.error) return ombry::err(*cells.error);
  ctx->old_cell_count_per_page_cumulative = cells.cell_count_per_page_cumulative;
  for (std::size_t i = 0; i < 5; ++i)
    cells.cell_count_per_page_cumulative[i] = static_cast<std::uint16_t>(i < k ? cnt_new[i] : 0);
  ctx->sibling_count_new = k;
  balance_state_.sub_state = balance_state::NonRootDoBalancingAllocate{0, std::move(ctx)};
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::balance_allocate(
    balance_state::NonRootDoBalancingAllocate& s) {
  BalanceInfo& info = *balance_state_.balance_info;
  BalanceContext& ctx = *s.context;
  const PageType type = TRY(info.pages_to_balance[0]->get().page_type());
  while (s.i < ctx.sibling_count_new) {
    if (s.i < info.sibling_count) {
      ctx.pages_to_balance_new[s.i] = info.pages_to_balance[s.i];
    } else {
      PageRef page = TRY_IO(pager_->do_allocate_page(type, 0));
      ctx.pages_to_balance_new[s.i] = PinGuard(std::move(page));
      ctx.old_cell_count_per_page_cumulative[s.i] =
          static_cast<std::uint16_t>(ctx.cell_array.cell_payloads.size());
    }
    ++s.i;
  }
  balance_state_.sub_state = balance_state::NonRootDoBalancingFinish{std::move(s.context)};
  return IOResult<void>();
}

namespace {

// Whether the quick compaction (no fragments, at most two freeblocks) can
// close the page's free space in one move.
bool compacts_quickly(const PageInner& page, std::size_t usable_space) {
  if (page.num_frag_free_bytes() != 0) return false;
  const std::size_t first = page.first_freeblock();
  if (first == 0) return true;
  if (first + 4 > usable_space) return false;
  const std::size_t second = page.read_u16_no_offset(first);
  return second == 0 || (second + 4 <= usable_space && page.read_u16_no_offset(second) == 0);
}

}  // namespace

// The page keeps the cells that stay on it where they are: the cells that
// leave are freed, the free space is closed by moving the content area in
// one piece, and only the cells that arrive are copied in. A page whose free
// space is scattered (fragments, or more than two freeblocks) would need
// every cell moved one by one; it is rebuilt from the cell array instead,
// which costs the same and leaves it packed.
VResult<void> BTreeCursor::edit_page(PageInner& page, std::size_t start_old_cells,
                                     std::size_t start_new_cells, std::size_t number_new_cells,
                                     const CellArray& cells) {
  OMBRY_LOG(trace, kTarget,
            cat("edit_page start_old_cells=", start_old_cells, " start_new_cells=", start_new_cells,
                " number_new_cells=", number_new_cells, " cell_array=CellArray"));
  TRY(check_cell_pointer_array(page, usable_space_));
  auto rebuild = [&]() -> VResult<void> {
    TRY(rebuild_page(page, start_new_cells, number_new_cells, cells, usable_space_));
    page.overflow_cells.clear();
    return {};
  };
  if (!compacts_quickly(page, usable_space_)) return rebuild();
  const std::size_t old_count = page.cell_count();
  const std::size_t n_ov = page.overflow_cells.size();
  std::size_t n_cell = old_count;
  const std::size_t end_old = start_old_cells + old_count + n_ov;
  const std::size_t end_new = start_new_cells + number_new_cells;
  if (start_old_cells < start_new_cells) {
    const std::size_t freed = TRY(page_free_array(
        page, start_old_cells, start_new_cells - start_old_cells, cells, usable_space_));
    if (freed > n_cell) return internal_error("edit_page: freed more cells than the page held");
    auto buf = page.as_ptr();
    const std::size_t ptr = page.cell_pointer_array_offset_and_size().first;
    std::memmove(buf.data() + ptr, buf.data() + ptr + 2 * freed, 2 * (n_cell - freed));
    n_cell -= freed;
  }
  if (end_new < end_old) {
    const std::size_t freed =
        TRY(page_free_array(page, end_new, end_old - end_new, cells, usable_space_));
    if (freed > n_cell) return internal_error("edit_page: freed more cells than the page held");
    n_cell -= freed;
  }
  // The cells that stay are untouched by the frees, so the rebuild can
  // still take them from the page.
  if (!compacts_quickly(page, usable_space_)) return rebuild();
  TRY(defragment_page(page, usable_space_, 0));
  if (start_new_cells < start_old_cells) {
    const std::size_t n = std::min(number_new_cells, start_old_cells - start_new_cells);
    TRY(page_insert_array(page, start_new_cells, n, cells, 0, usable_space_));
    n_cell += n;
  }
  for (const OverflowCell& oc : page.overflow_cells) {
    const std::size_t c = start_old_cells + oc.index;
    if (c >= start_new_cells && c < end_new) {
      TRY(page_insert_array(page, c, 1, cells, c - start_new_cells, usable_space_));
      ++n_cell;
    }
  }
  if (number_new_cells > n_cell) {
    TRY(page_insert_array(page, start_new_cells + n_cell, number_new_cells - n_cell, cells, n_cell,
                          usable_space_));
    n_cell = number_new_cells;
  }
  if (n_cell != number_new_cells || page.cell_count() != number_new_cells)
    return internal_error(cat("edit_page: cell counts do not add up | expected=", number_new_cells,
                              ", got=", page.cell_count()));
  page.overflow_cells.clear();
  return {};
}

VResult<IOResult<void>> BTreeCursor::balance_finish(balance_state::NonRootDoBalancingFinish& s) {
  BalanceInfo& info = *balance_state_.balance_info;
  BalanceContext& ctx = *s.context;
  PageRef parent = TRY(stack_.top());
  PageInner& p = parent->get();
  const std::size_t k = ctx.sibling_count_new;
  const std::size_t sc = info.sibling_count;
  const CellArray& cells = ctx.cell_array;
  const std::size_t n_cells = cells.cell_payloads.size();
  const auto& new_cum = cells.cell_count_per_page_cumulative;
  const auto& old_cum = ctx.old_cell_count_per_page_cumulative;
  const PageType stype = TRY(info.pages_to_balance[0]->get().page_type());
  const bool leaf_data = stype == PageType::TableLeaf;
  const bool leaf = is_leaf(stype);

  // The database size bounds every divider's child pointer. It is read
  // before anything changes here, so waiting for page 1 just returns and
  // resumes this step.
  if (k > 1 && !ctx.database_size) {
    std::optional<std::uint32_t> cached;
    ctx.database_size = TRY_IO(overflow_database_size(cached));
  }

  // Left-to-right order of the new siblings follows ascending page numbers.
  std::array<PageNumber, 5> numbers{};
  for (std::size_t i = 0; i < k; ++i) numbers[i] = ctx.pages_to_balance_new[i]->id();
  std::sort(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t i = 0; i < k; ++i) {
    const PageRef& page = ctx.pages_to_balance_new[i].page();
    if (page->id() == numbers[i]) continue;
    page->get().id = numbers[i];
    TRY(pager_->upsert_page_in_cache(numbers[i], page));
  }

  const std::uint32_t last_number =
      static_cast<std::uint32_t>(ctx.pages_to_balance_new[k - 1]->id());
  OMBRY_LOG(trace, kTarget,
            cat("balance_non_root(rightmost_pointer_update, rightmost_pointer=", last_number, ")"));
  p.write_u32_no_offset(info.rightmost_pointer, last_number);
  if (!leaf) {
    auto right = TRY(info.pages_to_balance[sc - 1]->get().rightmost_pointer());
    if (!right) return internal_error("balance_non_root: interior sibling without rightmost");
    ctx.pages_to_balance_new[k - 1]->get().write_rightmost_ptr(*right);
  }
  if (!p.overflow_cells.empty())
    return internal_error("balance_non_root: the parent has overflow cells before the dividers");

  for (std::size_t i = 0; i + 1 < k; ++i) {
    PageInner& page_i = ctx.pages_to_balance_new[i]->get();
    const std::uint32_t number = static_cast<std::uint32_t>(page_i.id);
    divider_scratch_.clear();
    divider_scratch_.resize(4);
    write_be32(divider_scratch_.data(), number);
    const std::size_t boundary = new_cum[i];
    if (leaf_data) {
      if (boundary == 0) return internal_error("balance_non_root: empty new sibling");
      const auto last = cells.cell(boundary - 1);
      if (cells.error) return ombry::err(*cells.error);
      const std::int64_t rowid = TRY(table_leaf_cell_rowid(last));
      append_varint(divider_scratch_, static_cast<std::uint64_t>(rowid));
    } else if (leaf) {
      const auto cell = cells.cell(boundary);
      if (cells.error) return ombry::err(*cells.error);
      divider_scratch_.insert(divider_scratch_.end(), cell.begin(), cell.end());
    } else {
      const auto cell = cells.cell(boundary);
      if (cells.error) return ombry::err(*cells.error);
      if (cell.size() < 4) return internal_error("balance_non_root: divider shorter than 4 bytes");
      page_i.write_rightmost_ptr(read_be32(cell.data()));
      divider_scratch_.insert(divider_scratch_.end(), cell.begin() + 4, cell.end());
    }
    const std::uint32_t left = read_be32(divider_scratch_.data());
    if (left == parent->id() || left != number)
      return internal_error("balance_non_root: divider child pointer does not name its page");
    if (left > *ctx.database_size)
      return corrupt(
          cat("invalid page number divider left pointer exceeds database number of "
              "pages | left_pointer=",
              left, ", database_size=", *ctx.database_size));
    TRY(insert_into_cell(p, divider_scratch_, info.first_divider_cell + i, usable_space_));
    OMBRY_LOG(trace, kTarget,
              cat("balance_non_root(parent_overflow=", p.overflow_cells.size(), ")"));
  }

  // Each page once; a page whose left part still feeds the page to its left
  // waits for the upward sweep, so no cell is overwritten before it has
  // been copied to its new page.
  std::array<bool, 5> done{};
  const auto signed_k = static_cast<std::int64_t>(k);
  for (std::int64_t j = 1 - signed_k; j < signed_k; ++j) {
    const auto pg = static_cast<std::size_t>(j < 0 ? -j : j);
    if (done[pg]) continue;
    if (j < 0 && old_cum[pg - 1] < new_cum[pg - 1]) continue;
    std::size_t start_old = 0, start_new = 0, count = 0;
    if (pg == 0) {
      count = new_cum[0];
    } else {
      const std::size_t skip = leaf_data ? 0 : 1;
      start_old = pg < sc ? old_cum[pg - 1] + skip : n_cells;
      start_new = new_cum[pg - 1] + skip;
      count = new_cum[pg] - start_new;
    }
    PageInner& page = ctx.pages_to_balance_new[pg]->get();
    OMBRY_LOG(trace, kTarget, cat("pre_edit_page(page=", page.id, ")"));
    TRY(edit_page(page, start_old, start_new, count, cells));
    OMBRY_LOG(trace, kTarget, cat("edit_page page=", page.id, " cells=", page.cell_count()));
    done[pg] = true;
  }

  std::size_t k_after = k;
  if (stack_.current() == 0 && p.cell_count() == 0 && p.overflow_cells.empty()) {
    if (k != 1) return internal_error("balance_non_root: a root shrink needs exactly one child");
    PageInner& child = ctx.pages_to_balance_new[0]->get();
    bool shrink = parent->id() != 1;
    if (!shrink) shrink = TRY(compute_free_space(child, usable_space_)) >= 100;
    if (shrink) {
      TRY(defragment_page(child, usable_space_, -1));
      auto cb = child.as_ptr();
      auto rb = p.as_ptr();
      const std::size_t content = child.cell_content_area();
      const std::size_t head = child.header_size() + child.cell_pointer_array_size();
      if (content > usable_space_ || p.offset() + head > content)
        return internal_error("balance_non_root: the child does not fit into the root");
      std::memcpy(rb.data() + content, cb.data() + content, usable_space_ - content);
      std::memcpy(rb.data() + p.offset(), cb.data(), head);
      k_after = 0;
      stack_.set_cell_index(0);
    }
  }
  divider_scratch_.clear();
  // The context goes back to the cursor emptied: its pins are released now,
  // as they were when it was dropped, and its vectors keep their capacity.
  std::unique_ptr<BalanceContext> spare = std::move(s.context);
  for (PinGuard& pin : spare->pages_to_balance_new) pin = PinGuard();
  spare->sibling_count_new = 0;
  spare->cell_array.cell_payloads.clear();
  spare->cell_array.cell_count_per_page_cumulative = {};
  spare->cell_array.sizing = CellArray::Sizing{};
  spare->cell_array.error.reset();
  spare->old_cell_count_per_page_cumulative = {};
  spare->owned_cells.clear();
  spare->database_size.reset();
  balance_state_.sub_state = balance_state::FreePages{k_after, k_after};
  spare_balance_context_ = std::move(spare);
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::balance_free_pages(balance_state::FreePages& s) {
  BalanceInfo& info = *balance_state_.balance_info;
  while (s.curr_page < info.sibling_count) {
    const PageRef& page = info.pages_to_balance[s.curr_page].page();
    TRY_IO(pager_->free_page(page, page->id()));
    ++s.curr_page;
  }
  balance_state_.sub_state = balance_state::Start{};
  for (auto& d : info.divider_cell_payloads) d.clear();
  spare_divider_payloads_.swap(info.divider_cell_payloads);
  balance_state_.balance_info.reset();
  return IOResult<void>();
}

}  // namespace qorda_core::storage::btree
