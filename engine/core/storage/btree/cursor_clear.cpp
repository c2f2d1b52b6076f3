// Giving pages back to the freelist: one cell's overflow chain, a whole
// B-tree emptied down to its root, or a whole B-tree with its root. The
// walks are post-order (children before their parent) and resumable.
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/cursor_internal.h"

namespace qorda_core::storage::btree {

using namespace internal;

VResult<IOResult<std::uint32_t>> BTreeCursor::overflow_database_size(
    std::optional<std::uint32_t>& cached) {
  if (cached) return IOResult<std::uint32_t>(*cached);
  PageRef header = TRY_IO(pager_->read_header_page());
  if (!header || !header->is_loaded())
    return internal_error("page 1 should be loaded to read the database size");
  const auto bytes = header->get().as_ptr();
  if (bytes.size() < DATABASE_HEADER_SIZE)
    return internal_error("page 1 is shorter than the database header");
  const std::uint32_t size = read_be32(bytes.data() + 28);
  pager_->set_schema_cookie(read_be32(bytes.data() + 40));
  cached = size;
  return IOResult<std::uint32_t>(size);
}

VResult<IOResult<void>> BTreeCursor::clear_overflow_pages(const BTreeCell& cell) {
  // Pages the chain may hold: as many as its spilled bytes need. A chain
  // that goes on beyond them loops or is damaged; freeing further could put
  // a page on the freelist twice.
  std::size_t chain_pages = 0;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (!std::is_same_v<C, TableInteriorCell>) {
          const std::uint64_t spilled =
              c.payload_size > c.payload.size() ? c.payload_size - c.payload.size() : 0;
          const std::uint64_t per_page = usable_space_ - 4;
          chain_pages = static_cast<std::size_t>((spilled + per_page - 1) / per_page);
        }
      },
      cell);
  std::optional<std::uint32_t> db_size_cache;
  for (;;) {
    std::uint32_t page_no = 0;
    if (std::holds_alternative<clear_overflow_state::Start>(clear_overflow_state_)) {
      const auto& first = first_overflow_page(cell);
      if (!first) return IOResult<void>();
      page_no = *first;
      clear_overflow_pages_freed_ = 0;
      clear_overflow_pages_seen_.clear();
    } else if (auto* next = std::get_if<clear_overflow_state::NextPage>(&clear_overflow_state_)) {
      page_no = next->page;
    } else if (auto* loaded =
                   std::get_if<clear_overflow_state::PageLoaded>(&clear_overflow_state_)) {
      PageRef page = loaded->page.page();
      if (!page || !page->is_loaded())
        return internal_error(
            cat("overflow page should be loaded | page_id=", page ? page->id() : 0));
      const std::uint32_t next = read_be32(page->get().as_ptr().data());
      TRY_IO(pager_->free_page(page, page->id()));
      ++clear_overflow_pages_freed_;
      if (next != 0) clear_overflow_pages_seen_.insert(static_cast<std::uint32_t>(page->id()));
      if (next == 0) {
        clear_overflow_state_ = clear_overflow_state::Finished{};
        clear_overflow_state_ = clear_overflow_state::Start{};
        return IOResult<void>();
      }
      if (clear_overflow_pages_freed_ >= chain_pages || clear_overflow_pages_seen_.count(next)) {
        clear_overflow_state_ = clear_overflow_state::Start{};
        return corrupt(cat("overflow chain longer than its payload | pages_freed=",
                           clear_overflow_pages_freed_, ", next_page=", next));
      }
      clear_overflow_state_ = clear_overflow_state::NextPage{next};
      continue;
    } else {
      clear_overflow_state_ = clear_overflow_state::Start{};
      continue;
    }
    const std::uint32_t db_size = TRY_IO(overflow_database_size(db_size_cache));
    if (page_no < 2 || page_no > db_size) {
      clear_overflow_state_ = clear_overflow_state::Start{};
      return corrupt("Invalid overflow page number");
    }
    auto r = TRY(pager_->read_page(page_no));
    if (r.is_io()) {
      if (std::holds_alternative<clear_overflow_state::Start>(clear_overflow_state_))
        clear_overflow_state_ = clear_overflow_state::NextPage{page_no};
      return std::move(r).io();
    }
    PageRead read = std::move(r).value();
    clear_overflow_state_ = clear_overflow_state::PageLoaded{PinGuard(read.page)};
    if (TRY(must_wait(read.completion))) return wait_on(std::move(read.completion));
  }
}

VResult<IOResult<void>> BTreeCursor::destroy_btree_contents(bool keep_root) {
  last_probe_.reset();
  if (std::holds_alternative<cursor_state::None>(state_)) {
    Pushed root = TRY(move_to_root_nonblock());
    if (!root.pushed) return std::move(*root.wait);
    state_ = cursor_state::Destroy{destroy_state::ProcessPage{}};
    if (root.wait) return std::move(*root.wait);
  }
  // Descends into a child of the top page.
  auto descend = [this](PageNumber child,
                        DestroyState& ds) -> VResult<std::optional<io::IOCompletions>> {
    auto r = TRY(pager_->read_page(child));
    if (r.is_io()) {
      ds = destroy_state::LoadChild{child};
      return std::optional<io::IOCompletions>(std::move(r).io());
    }
    PageRead read = std::move(r).value();
    TRY(stack_.push(read.page, -1));
    ds = destroy_state::ProcessPage{};
    if (TRY(must_wait(read.completion)))
      return std::optional<io::IOCompletions>(wait_on(std::move(read.completion)));
    return std::optional<io::IOCompletions>();
  };
  for (;;) {
    auto* destroy = std::get_if<cursor_state::Destroy>(&state_);
    if (!destroy) return internal_error("unable to get a mut reference to destroy state in cursor");
    DestroyState& ds = destroy->state;

    if (std::holds_alternative<destroy_state::Start>(ds)) {
      ds = destroy_state::ProcessPage{};
      continue;
    }
    if (auto* load = std::get_if<destroy_state::LoadChild>(&ds)) {
      auto r = TRY(pager_->read_page(load->page));
      if (r.is_io()) return std::move(r).io();
      PageRead read = std::move(r).value();
      TRY(stack_.push(read.page, -1));
      ds = destroy_state::ProcessPage{};
      if (TRY(must_wait(read.completion))) return wait_on(std::move(read.completion));
      continue;
    }
    if (auto* clear = std::get_if<destroy_state::ClearOverflowPages>(&ds)) {
      TRY_IO(clear_overflow_pages(clear->cell));
      if (const auto* interior = std::get_if<IndexInteriorCell>(&clear->cell)) {
        auto wait = TRY(descend(interior->left_child_page, ds));
        if (wait) return std::move(*wait);
      } else {
        ds = destroy_state::ProcessPage{};
      }
      continue;
    }
    if (std::holds_alternative<destroy_state::ProcessPage>(ds)) {
      Page* page = TRY(stack_.top_ref());
      const PageInner& inner = page->get();
      const PageType type = TRY(inner.page_type());
      stack_.advance();
      const std::int32_t i = stack_.cell_index();
      const std::int32_t n = inner.cell_count();
      if (i < n) {
        BTreeCell cell = TRY(inner.cell_get(static_cast<std::size_t>(i), usable_space_));
        if (is_leaf(type)) {
          ds = destroy_state::ClearOverflowPages{cell};
        } else if (std::holds_alternative<IndexInteriorCell>(cell)) {
          ds = destroy_state::ClearOverflowPages{cell};
        } else if (const auto* t = std::get_if<TableInteriorCell>(&cell)) {
          auto wait = TRY(descend(t->left_child_page, ds));
          if (wait) return std::move(*wait);
        } else {
          return internal_error("expected interior cell");
        }
        continue;
      }
      if (i == n && !is_leaf(type)) {
        auto right = TRY(inner.rightmost_pointer());
        if (right) {
          auto wait = TRY(descend(*right, ds));
          if (wait) return std::move(*wait);
          continue;
        }
      }
      ds = destroy_state::FreePage{};
      continue;
    }
    // FreePage.
    PageRef page = TRY(stack_.top());
    if (stack_.has_parent()) {
      TRY_IO(pager_->free_page(page, page->id()));
      TRY(stack_.pop());
      ds = destroy_state::ProcessPage{};
      continue;
    }
    if (!keep_root) {
      TRY_IO(pager_->free_page(page, page->id()));
      state_ = cursor_state::None{};
      has_record_ = false;
      return IOResult<void>();
    }
    TRY(pager_->add_dirty(page));
    const std::uint8_t type_byte = page->get().read_u8(kPageTypeField);
    PageType empty_type;
    switch (type_byte) {
      case 5:
      case 13:
        empty_type = PageType::TableLeaf;
        break;
      case 2:
      case 10:
        empty_type = PageType::IndexLeaf;
        break;
      default:
        return corrupt(cat("Invalid page type: ", type_byte));
    }
    TRY(btree_init_page(*page, empty_type, page->get().offset(), usable_space_));
    stack_.set_cell_index(-1);
    state_ = cursor_state::None{};
    has_record_ = false;
    return IOResult<void>();
  }
}

VResult<IOResult<void>> BTreeCursor::clear_btree() {
  if (std::holds_alternative<cursor_state::None>(state_)) {
    invalidate_peers();
    reset_count_cache();
    forget_rightmost_leaf();
  }
  return destroy_btree_contents(true);
}

VResult<IOResult<void>> BTreeCursor::btree_destroy() {
  if (std::holds_alternative<cursor_state::None>(state_)) invalidate_peers();
  return destroy_btree_contents(false);
}

}  // namespace qorda_core::storage::btree
