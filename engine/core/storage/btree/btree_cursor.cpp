#include "engine/core/storage/btree/btree_cursor.h"

#include "engine/core/storage/btree/cursor_internal.h"

namespace qorda_core::storage::btree {

using namespace internal;

// ---------------------------------------------------------------------------
// Shared helpers.

namespace internal {

VResult<PageNumber> interior_left_child(const PageInner& page, std::size_t idx,
                                        std::size_t usable_space) {
  (void)usable_space;
  if (idx >= page.cell_count())
    return internal_error(
        cat("interior cell index out of range | idx=", idx, ", ncells=", page.cell_count()));
  const std::size_t pos = page.cell_get_raw_start_offset(idx);
  const auto buf = page.as_ptr();
  if (!page.cell_start_sound(pos)) return ombry::err(page.cell_pointer_error(idx));
  if (pos + 4 > buf.size())
    return corrupt(cat("cell pointer ", pos, " out of bounds for page size ", buf.size()));
  return read_be32(buf.data() + pos);
}

VResult<std::int64_t> table_interior_rowid(const PageInner& page, std::size_t idx) {
  const std::size_t pos = page.cell_get_raw_start_offset(idx);
  const auto buf = page.as_ptr();
  if (!page.cell_start_sound(pos)) return ombry::err(page.cell_pointer_error(idx));
  if (pos + 4 > buf.size())
    return corrupt(cat("cell pointer ", pos, " out of bounds for page size ", buf.size()));
  const auto v = types::codec::read_varint(buf.subspan(pos + 4));
  if (!v) return corrupt("Invalid varint");
  return static_cast<std::int64_t>(v->value);
}

const std::optional<std::uint32_t>& first_overflow_page(const BTreeCell& cell) {
  static const std::optional<std::uint32_t> kNone;
  return std::visit(
      [](const auto& c) -> const std::optional<std::uint32_t>& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, TableInteriorCell>) {
          return kNone;
        } else {
          return c.first_overflow_page;
        }
      },
      cell);
}

const char* cell_kind_name(const BTreeCell& cell) {
  switch (cell.index()) {
    case 0:
      return "TableInteriorCell";
    case 1:
      return "TableLeafCell";
    case 2:
      return "IndexInteriorCell";
    default:
      return "IndexLeafCell";
  }
}

std::string cell_debug(const BTreeCell& cell) {
  auto opt = [](const std::optional<std::uint32_t>& v) {
    return v ? cat("Some(", *v, ")") : std::string("None");
  };
  return std::visit(
      [&](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TableInteriorCell>) {
          return cat("TableInteriorCell(TableInteriorCell { left_child_page: ", c.left_child_page,
                     ", rowid: ", c.rowid, " })");
        } else if constexpr (std::is_same_v<C, TableLeafCell>) {
          return cat("TableLeafCell(TableLeafCell { rowid: ", c.rowid,
                     ", payload_size: ", c.payload_size,
                     ", first_overflow_page: ", opt(c.first_overflow_page), " })");
        } else if constexpr (std::is_same_v<C, IndexInteriorCell>) {
          return cat("IndexInteriorCell(IndexInteriorCell { left_child_page: ", c.left_child_page,
                     ", payload_size: ", c.payload_size,
                     ", first_overflow_page: ", opt(c.first_overflow_page), " })");
        } else {
          return cat("IndexLeafCell(IndexLeafCell { payload_size: ", c.payload_size,
                     ", first_overflow_page: ", opt(c.first_overflow_page), " })");
        }
      },
      cell);
}

}  // namespace internal

VResult<std::int64_t> BTreeKey::to_rowid() const {
  if (const auto* t = std::get_if<TableRowId>(&key)) return t->rowid;
  return internal_error("BTreeKey::to_rowid called on IndexKey");
}

const types::ImmutableRecord* BTreeKey::get_record() const {
  if (const auto* t = std::get_if<TableRowId>(&key)) return t->record;
  return std::get<IndexKey>(key).record;
}

// ---------------------------------------------------------------------------
// Debug texts.

namespace {

std::string opt_size(const std::optional<std::size_t>& v) {
  return v ? cat("Some(", *v, ")") : std::string("None");
}

std::string debug_interior(const InteriorPageBinarySearchState& s) {
  return cat("InteriorPageBinarySearchState { min_cell_idx: ", s.min_cell_idx,
             ", max_cell_idx: ", s.max_cell_idx,
             ", nearest_matching_cell: ", opt_size(s.nearest_matching_cell),
             ", eq_seen: ", s.eq_seen, " }");
}

std::string debug_leaf(const LeafPageBinarySearchState& s) {
  return cat("LeafPageBinarySearchState { min_cell_idx: ", s.min_cell_idx,
             ", max_cell_idx: ", s.max_cell_idx,
             ", nearest_matching_cell: ", opt_size(s.nearest_matching_cell),
             ", eq_seen: ", s.eq_seen,
             ", target_cell_when_not_found: ", s.target_cell_when_not_found, " }");
}

}  // namespace

std::string debug_string(const CursorSeekState& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, seek_state::Start>) {
          return "Start";
        } else if constexpr (std::is_same_v<V, seek_state::MovingBetweenPages>) {
          return cat("MovingBetweenPages { eq_seen: ", v.eq_seen, " }");
        } else if constexpr (std::is_same_v<V, seek_state::InteriorPageBinarySearch>) {
          return "InteriorPageBinarySearch { state: " + debug_interior(v.state) + " }";
        } else if constexpr (std::is_same_v<V, seek_state::FoundLeaf>) {
          return cat("FoundLeaf { eq_seen: ", v.eq_seen, " }");
        } else {
          return "LeafPageBinarySearch { state: " + debug_leaf(v.state) + " }";
        }
      },
      s);
}

const char* debug_name(const CursorState& s) {
  switch (s.index()) {
    case 0:
      return "None";
    case 1:
      return "Write";
    case 2:
      return "Destroy";
    default:
      return "Delete";
  }
}

std::string debug_string(const BalanceSubState& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, balance_state::Start>) return "Start";
        if constexpr (std::is_same_v<V, balance_state::BalanceRoot>) return "BalanceRoot";
        if constexpr (std::is_same_v<V, balance_state::Decide>) return "Decide";
        if constexpr (std::is_same_v<V, balance_state::Quick>) return "Quick";
        if constexpr (std::is_same_v<V, balance_state::NonRootPickSiblings>)
          return "NonRootPickSiblings";
        if constexpr (std::is_same_v<V, balance_state::NonRootDoBalancing>)
          return "NonRootDoBalancing";
        if constexpr (std::is_same_v<V, balance_state::NonRootDoBalancingAllocate>)
          return cat("NonRootDoBalancingAllocate { i: ", v.i, ", context: .. }");
        if constexpr (std::is_same_v<V, balance_state::NonRootDoBalancingFinish>)
          return "NonRootDoBalancingFinish { context: .. }";
        if constexpr (std::is_same_v<V, balance_state::FreePages>)
          return cat("FreePages { curr_page: ", v.curr_page,
                     ", sibling_count_new: ", v.sibling_count_new, " }");
        return "";
      },
      s);
}

LeafPageBinarySearchState LeafPageBinarySearchState::start(std::size_t cell_count, SeekOp op,
                                                           bool eq_seen) {
  LeafPageBinarySearchState s;
  s.min_cell_idx = 0;
  s.max_cell_idx = static_cast<std::ptrdiff_t>(cell_count) - 1;
  s.eq_seen = eq_seen;
  s.target_cell_when_not_found =
      op.direction() == IterationDirection::Forwards ? static_cast<std::int32_t>(cell_count) : -1;
  return s;
}

// ---------------------------------------------------------------------------
// Construction, registration, drop.

BTreeCursor::BTreeCursor(std::shared_ptr<PagerPort> pager, PageNumber root_page,
                         std::size_t usable_space)
    : pager_(std::move(pager)), root_page_(root_page), usable_space_(usable_space) {}

VResult<std::unique_ptr<BTreeCursor>> BTreeCursor::create(std::shared_ptr<PagerPort> pager,
                                                          PageNumber root_page) {
  if (!pager) return internal_error("BTreeCursor::create: no pager");
  const std::size_t usable = TRY(pager->usable_space());
  const bool fresh_page1 = root_page == 1 && pager->has_in_memory_page1();
  std::unique_ptr<BTreeCursor> c(new BTreeCursor(std::move(pager), root_page, usable));
  if (fresh_page1) c->valid_state_ = CursorValidState::invalid();
  return c;
}

VResult<std::unique_ptr<BTreeCursor>> BTreeCursor::create_index(
    std::shared_ptr<PagerPort> pager, PageNumber root_page,
    std::shared_ptr<const IndexInfo> index_info) {
  if (!index_info) return internal_error("BTreeCursor::create_index: index_info required");
  auto c = TRY(create(std::move(pager), root_page));
  c->index_info_ = std::move(index_info);
  return c;
}

void BTreeCursor::clear_overflow_cells_of_held_pages() {
  auto clear = [](const PageRef& p) {
    if (p) p->get().overflow_cells.clear();
  };
  for (std::int32_t level = 0; level <= stack_.current(); ++level) {
    auto p = stack_.page_at(level);
    if (p.ok()) clear(p.value());
  }
  if (auto* w = std::get_if<cursor_state::Write>(&state_)) {
    if (auto* o = std::get_if<write_state::OverwriteCell>(&w->state)) clear(o->page);
    if (auto* i = std::get_if<write_state::InsertCell>(&w->state)) clear(i->page);
  }
  clear(balance_page_pin_.page());
  if (balance_state_.balance_info) {
    for (const auto& g : balance_state_.balance_info->pages_to_balance) clear(g.page());
  }
  auto clear_context = [&](const std::unique_ptr<BalanceContext>& ctx) {
    if (!ctx) return;
    for (const auto& g : ctx->pages_to_balance_new) clear(g.page());
  };
  if (auto* a = std::get_if<balance_state::NonRootDoBalancingAllocate>(&balance_state_.sub_state))
    clear_context(a->context);
  if (auto* f = std::get_if<balance_state::NonRootDoBalancingFinish>(&balance_state_.sub_state))
    clear_context(f->context);
}

BTreeCursor::~BTreeCursor() {
  // No half-inserted cell may survive in the page cache.
  if (!std::holds_alternative<cursor_state::None>(state_) || balance_state_.balance_info)
    clear_overflow_cells_of_held_pages();
  if (registered_with_pager_) {
    pager_->cursor_registry().unregister_cursor(root_page_, registry_id_);
    pager_->unregister_from_page_cache(root_page_, page_cache_registry_id_);
  }
}

VResult<void> BTreeCursor::reset_to_fresh() {
  // As the destructor: no half-inserted cell may survive in the page cache.
  if (!std::holds_alternative<cursor_state::None>(state_) || balance_state_.balance_info)
    clear_overflow_cells_of_held_pages();
  if (registered_with_pager_) {
    pager_->cursor_registry().unregister_cursor(root_page_, registry_id_);
    pager_->unregister_from_page_cache(root_page_, page_cache_registry_id_);
    registered_with_pager_ = false;
    registry_id_ = 0;
    page_cache_registry_id_ = 0;
  }
  has_peers_for_external_writes_ = false;
  stack_.clear();
  has_record_ = false;
  null_flag_ = false;
  last_probe_.reset();
  context_.reset();
  skip_advance_ = false;
  checks_key_order_ = true;
  going_upwards_ = false;
  // The record's buffers stay for the next run, as they stay from row to
  // row: a parked cursor's lookup then allocates nothing for its row.
  if (reusable_immutable_record_) reusable_immutable_record_->invalidate();
  read_overflow_state_.reset();
  state_ = cursor_state::None{};
  balance_state_ = BalanceState{};
  advance_state_ = AdvanceState{};
  move_to_right_state_ = MoveToRightState{};
  reset_count_cache();
  rewind_root_loaded_ = false;
  advance_prepared_ = false;
  seek_state_ = seek_state::Start{};
  move_to_root_loaded_ = false;
  seek_to_last_checking_empty_ = false;
  seek_end_root_loaded_ = false;
  seek_to_last_root_page_.reset();
  cell_payload_.clear();
  clear_overflow_state_ = clear_overflow_state::Start{};
  clear_overflow_pages_freed_ = 0;
  clear_overflow_pages_seen_.clear();
  pending_peer_save_.reset();
  balance_page_pin_ = PinGuard();
  usable_space_ = TRY(pager_->usable_space());
  valid_state_ = root_page_ == 1 && pager_->has_in_memory_page1() ? CursorValidState::invalid()
                                                                  : CursorValidState::valid();
  return {};
}

void BTreeCursor::register_with_pager() {
  if (registered_with_pager_) return;
  registered_with_pager_ = true;
  registry_id_ = pager_->cursor_registry().register_cursor(root_page_, this);
  page_cache_registry_id_ = pager_->register_with_page_cache(root_page_, this);
}

void BTreeCursor::invalidate_btree_cache() {
  stack_.clear();
  has_record_ = false;
  move_to_right_state_.rightmost_leaf.reset();
  reset_count_cache();
}

void BTreeCursor::invalidate_record() {
  if (reusable_immutable_record_) reusable_immutable_record_->invalidate();
}

}  // namespace qorda_core::storage::btree
