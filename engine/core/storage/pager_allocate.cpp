// The pager: page allocation, the freelist and the pointer map.
#include "engine/core/storage/pager.h"

#include <algorithm>
#include <cstring>

#include "engine/core/storage/pager_internal.h"

namespace qorda_core::storage {

using namespace pager_detail;

// ---------------------------------------------------------------------------
// Allocation, freelist and pointer map.

VResult<void> Pager::cache_insert_forced(PageNumber page_no, const PageRef& page) {
  std::unique_lock g(cache_mu_);
  auto r = page_cache_->force_insert_page(page_no, page);
  if (!r.ok()) return ombry::err(r.error().to_varlo());
  return {};
}

VResult<IOResult<void>> Pager::maybe_spill_for_allocation() {
  bool needed;
  {
    std::shared_lock g(cache_mu_);
    needed = page_cache_->needs_spill();
  }
  if (needed) TRY_IO(try_spill_dirty_pages());
  return IOResult<void>();
}

VResult<IOResult<PageRef>> Pager::allocate_page() {
  AutoVacuumMode av = TRY(get_auto_vacuum_mode());
  if (av != AutoVacuumMode::None) {
    // Pointer maps would have to follow every page the B-tree moves; a
    // file whose maps are stale is corrupt to every other reader.
    return ombry::err(VarloError::internal(auto_vacuum_refusal(av)));
  }
  TRY_IO(maybe_spill_for_allocation());
  HeaderRefMut hdr = TRY_IO(HeaderRefMut::from_pager(*this));
  DatabaseHeader& h = hdr.get();
  const std::size_t usable = TRY(usable_space());
  const std::uint32_t max_leaves = static_cast<std::uint32_t>(usable / 4 - 2);

  std::lock_guard g(allocate_page_mu_);
  AllocatePageState& st = allocate_page_state_;
  auto reset = [&] {
    if (st.trunk_page) st.trunk_page->unpin_saturating();
    if (st.leaf_page) st.leaf_page->unpin_saturating();
    st = AllocatePageState{};
  };
  for (;;) {
    OMBRY_LOG(debug, kTarget, cat("allocate_page(state=", st.debug(), ")"));
    switch (st.kind) {
      case AllocatePageState::Kind::Start: {
        const std::uint32_t db_size = h.database_size.get();
        OMBRY_LOG(debug, kTarget, cat("allocate_page(database_size=", db_size, ")"));
        const std::uint32_t trunk = h.freelist_trunk_page.get();
        if (trunk == 0) {
          st.kind = AllocatePageState::Kind::AllocateNewPage;
          st.current_db_size = db_size;
          continue;
        }
        if (trunk < 2 || trunk > db_size) {
          return ombry::err(VarloError::corrupt(
              cat("freelist trunk page ", trunk, " out of range (database size ", db_size, ")")));
        }
        if (h.freelist_pages.get() == 0) {
          return ombry::err(VarloError::corrupt(
              cat("freelist trunk page ", trunk, " present but the freelist count is 0")));
        }
        PageReadResult r = TRY_IO(read_page(trunk));
        r.page->pin();
        st.kind = AllocatePageState::Kind::SearchAvailableFreeListLeaf;
        st.trunk_page = r.page;
        if (r.completion && !r.completion.succeeded()) return wait_io<PageRef>(r.completion);
        continue;
      }
      case AllocatePageState::Kind::SearchAvailableFreeListLeaf: {
        PageRef trunk = st.trunk_page;
        if (!trunk->is_loaded()) {
          reset();
          return ombry::err(VarloError::internal(
              cat("Freelist trunk page is not loaded | page_id=", trunk->id())));
        }
        const std::uint32_t db_size = h.database_size.get();
        PageInner& t = trunk->get();
        const std::uint32_t next = t.read_u32_no_offset(0);
        const std::uint32_t leaves = t.read_u32_no_offset(4);
        if (leaves > max_leaves) {
          reset();
          return ombry::err(VarloError::corrupt(cat("freelist trunk page ", trunk->id(), " lists ",
                                                    leaves, " leaves, more than ", max_leaves)));
        }
        if (next != 0 && (next < 2 || next > db_size)) {
          reset();
          return ombry::err(
              VarloError::corrupt(cat("freelist trunk page ", trunk->id(), " points to next trunk ",
                                      next, " out of range (database size ", db_size, ")")));
        }
        if (leaves == 0) {
          h.freelist_trunk_page.set(next);
          h.freelist_pages.set(h.freelist_pages.get() - 1);
          TRY(add_dirty(trunk));
          if (!t.overflow_cells.empty()) {
            return ombry::err(VarloError::internal(
                cat("Freelist trunk page has overflow cells | page_id=", trunk->id())));
          }
          auto b = t.as_ptr();
          std::memset(b.data(), 0, b.size());
          {
            std::shared_lock cg(cache_mu_);
            if (!page_cache_->contains_key(trunk->id())) {
              return ombry::err(
                  VarloError::internal(cat("page is not in cache | page_id=", trunk->id())));
            }
          }
          reset();
          return trunk;
        }
        const std::uint32_t leaf = t.read_u32_no_offset(8);
        if (leaf < 2 || leaf > db_size) {
          reset();
          return ombry::err(
              VarloError::corrupt(cat("freelist leaf page ", leaf, " on trunk ", trunk->id(),
                                      " out of range (database size ", db_size, ")")));
        }
        PageReadResult r = TRY_IO(read_page(leaf));
        r.page->pin();
        st.kind = AllocatePageState::Kind::ReuseFreelistLeaf;
        st.leaf_page = r.page;
        st.number_of_freelist_leaves = leaves;
        if (r.completion && !r.completion.succeeded()) return wait_io<PageRef>(r.completion);
        continue;
      }
      case AllocatePageState::Kind::ReuseFreelistLeaf: {
        PageRef trunk = st.trunk_page;
        PageRef leaf = st.leaf_page;
        const std::uint32_t leaves = st.number_of_freelist_leaves;
        if (!leaf->is_loaded()) {
          reset();
          return ombry::err(
              VarloError::internal(cat("Leaf page is not loaded | page_id=", leaf->id())));
        }
        TRY(add_dirty(leaf));
        if (!leaf->get().overflow_cells.empty()) {
          return ombry::err(VarloError::internal(
              cat("Freelist leaf page has overflow cells | page_id=", leaf->id())));
        }
        auto lb = leaf->get().as_ptr();
        std::memset(lb.data(), 0, lb.size());
        {
          std::shared_lock cg(cache_mu_);
          if (!page_cache_->contains_key(leaf->id())) {
            return ombry::err(
                VarloError::internal(cat("page is not in cache | page_id=", leaf->id())));
          }
        }
        TRY(add_dirty(trunk));
        auto tb = trunk->get().as_ptr();
        const std::size_t end = 8 + 4 * std::size_t{leaves};
        if (end > tb.size()) {
          reset();
          return ombry::err(VarloError::corrupt(
              cat("freelist trunk page ", trunk->id(), " leaf list runs past the page")));
        }
        std::memmove(tb.data() + 8, tb.data() + 12, end - 12);
        trunk->get().write_u32_no_offset(4, leaves - 1);
        if (h.freelist_pages.get() == 0) {
          reset();
          return ombry::err(VarloError::corrupt("freelist count underflow"));
        }
        h.freelist_pages.set(h.freelist_pages.get() - 1);
        reset();
        return leaf;
      }
      case AllocatePageState::Kind::AllocateNewPage: {
        const std::uint32_t current = st.current_db_size;
        std::uint64_t n = std::uint64_t{current} + 1;
        const std::uint32_t ps = page_size_.load();
        if (ps != 0 && current == 1073741824u / ps) {
          // The page holding byte 2^30 of the file is reserved for locks and
          // never handed out.
          PageRef lock_page = allocate_new_page(current + 1, *buffer_pool_);
          TRY(add_dirty(lock_page));
          TRY(cache_insert_forced(lock_page->id(), lock_page));
          n = std::uint64_t{current} + 2;
        }
        if (n > max_page_count_.load()) {
          // Back to Start: a page freed later must be found on the freelist.
          reset();
          return ombry::err(VarloError::database_full("database or disk is full"));
        }
        PageRef page = allocate_new_page(static_cast<std::size_t>(n), *buffer_pool_);
        TRY(add_dirty(page));
        TRY(cache_insert_forced(page->id(), page));
        h.database_size.set(static_cast<std::uint32_t>(n));
        reset();
        return page;
      }
    }
  }
}

VResult<IOResult<PageRef>> Pager::do_allocate_page(PageType page_type, std::size_t offset) {
  PageRef page = TRY_IO(allocate_page());
  std::size_t usable = TRY(usable_space());
  TRY(btree_init_page(*page, page_type, offset, usable));
  OMBRY_LOG(debug, kTarget, [&] {
    auto t = page->get().page_type();
    return cat("do_allocate_page(id=", page->id(),
               ", page_type=", t.ok() ? page_type_name(t.value()) : "Invalid", ")");
  }());
  return page;
}

VResult<IOResult<PageRef>> Pager::allocate_overflow_page() {
  PageRef page = TRY_IO(allocate_page());
  OMBRY_LOG(debug, kTarget, cat("Pager::allocate_overflow_page(id=", page->id(), ")"));
  auto b = page->get().as_ptr();
  std::memset(b.data(), 0, b.size());
  return page;
}

VResult<IOResult<void>> Pager::free_page(PageRef page, PageNumber page_no) {
  OMBRY_LOG(trace, kTarget, cat("free_page(page_id=", page_no, ")"));
  AutoVacuumMode av = TRY(get_auto_vacuum_mode());
  if (av != AutoVacuumMode::None) return ombry::err(VarloError::internal(auto_vacuum_refusal(av)));
  HeaderRefMut hdr = TRY_IO(HeaderRefMut::from_pager(*this));
  DatabaseHeader& h = hdr.get();
  const std::size_t usable = TRY(usable_space());
  const std::uint32_t max_leaves = static_cast<std::uint32_t>(usable / 4 - 2);

  std::lock_guard g(free_page_mu_);
  FreePageState& st = free_page_state_;
  auto reset = [&] {
    if (st.page) st.page->unpin_saturating();
    st = FreePageState{};
  };
  for (;;) {
    switch (st.kind) {
      case FreePageState::Kind::Start: {
        const std::uint32_t db_size = h.database_size.get();
        if (page_no < 2 || page_no > db_size) {
          return ombry::err(
              VarloError::corrupt(cat("Invalid page number ", page_no, " for free operation")));
        }
        io::Completion c;
        if (page) {
          if (page->id() != page_no) {
            fatal(cat("free_page page id mismatch | expected=", page_no, ", actual=", page->id()));
          }
        } else {
          PageReadResult r = TRY_IO(read_page(page_no));
          page = r.page;
          c = r.completion;
        }
        page->get().overflow_cells.clear();
        h.freelist_pages.set(h.freelist_pages.get() + 1);
        page->pin();
        st.kind = h.freelist_trunk_page.get() != 0 ? FreePageState::Kind::AddToTrunk
                                                   : FreePageState::Kind::NewTrunk;
        st.page = page;
        if (c && !c.succeeded()) return wait_io<void>(c);
        continue;
      }
      case FreePageState::Kind::AddToTrunk: {
        const std::uint32_t db_size = h.database_size.get();
        const std::uint32_t trunk_no = h.freelist_trunk_page.get();
        if (trunk_no < 2 || trunk_no > db_size) {
          reset();
          return ombry::err(VarloError::corrupt(cat(
              "freelist trunk page ", trunk_no, " out of range (database size ", db_size, ")")));
        }
        PageReadResult r = TRY_IO(read_page(trunk_no));
        if (r.completion && !r.completion.succeeded()) return wait_io<void>(r.completion);
        PageRef trunk = r.page;
        if (!trunk->is_loaded()) {
          return ombry::err(VarloError::internal("trunk_page should be loaded"));
        }
        const std::uint32_t leaves = trunk->get().read_u32_no_offset(4);
        if (leaves > max_leaves) {
          reset();
          return ombry::err(VarloError::corrupt(cat("freelist trunk page ", trunk_no, " lists ",
                                                    leaves, " leaves, more than ", max_leaves)));
        }
        if (leaves < max_leaves) {
          if (trunk->id() != trunk_no)
            return ombry::err(VarloError::internal("trunk page has unexpected id"));
          TRY(add_dirty(trunk));
          trunk->get().write_u32_no_offset(4, leaves + 1);
          trunk->get().write_u32_no_offset(8 + 4 * std::size_t{leaves},
                                           static_cast<std::uint32_t>(page_no));
          reset();
          return IOResult<void>();
        }
        st.kind = FreePageState::Kind::NewTrunk;
        continue;
      }
      case FreePageState::Kind::NewTrunk: {
        PageRef p = st.page;
        if (!p->is_loaded()) {
          reset();
          return ombry::err(VarloError::internal("page should be loaded"));
        }
        if (p->id() != page_no) return ombry::err(VarloError::internal("page has unexpected id"));
        TRY(add_dirty(p));
        p->get().write_u32_no_offset(0, h.freelist_trunk_page.get());
        p->get().write_u32_no_offset(4, 0);
        h.freelist_trunk_page.set(static_cast<std::uint32_t>(page_no));
        reset();
        return IOResult<void>();
      }
    }
  }
}

VResult<IOResult<void>> Pager::ptrmap_put(PageNumber page_no, PtrmapType entry_type,
                                          PageNumber parent_page_no) {
  OMBRY_LOG(trace, kTarget,
            cat("ptrmap_put(page_idx = ", page_no, ", entry_type = ", ptrmap_type_name(entry_type),
                ", parent_page_no = ", parent_page_no, ")"));
  std::lock_guard g(btree_create_mu_);
  auto& pending = btree_create_state_.ptrmap_put_pending;
  for (;;) {
    if (pending) {
      PageRef map_page = pending->first;
      std::size_t offset = pending->second;
      if (!map_page->is_loaded()) return ombry::err(VarloError::internal("page should be loaded"));
      TRY(add_dirty(map_page));
      auto b = map_page->get().as_ptr();
      if (offset + 5 > b.size()) {
        return ombry::err(VarloError::internal(
            cat("Ptrmap offset ", offset, " + entry size 5 out of bounds for page ", map_page->id(),
                " (actual data len ", b.size(), ")")));
      }
      b[offset] = static_cast<std::uint8_t>(entry_type);
      map_page->get().write_u32_no_offset(offset + 1, static_cast<std::uint32_t>(parent_page_no));
      pending.reset();
      return IOResult<void>();
    }
    PageRef page1 = TRY_IO(read_header_page());
    const DatabaseHeader& h = DatabaseHeader::view(page1->get().as_ptr());
    const std::size_t usable = std::size_t{h.page_size.get()} - h.reserved_space;
    if (page_no < 3 || is_ptrmap_page(page_no, usable)) {
      return ombry::err(VarloError::internal(cat("Cannot set ptrmap entry for page ", page_no,
                                                 ": it's a header/ptrmap page or invalid.")));
    }
    auto [map_no, offset] = ptrmap_location(page_no, usable);
    const auto entries = static_cast<PageNumber>(usable / 5);
    if (page_no < map_no + 1 || page_no > map_no + entries) {
      return ombry::err(VarloError::internal(
          cat("Page ", page_no, " is not mapped by the data page range [", map_no + 1, ", ",
              map_no + entries, "] of ptrmap page ", map_no)));
    }
    PageReadResult r = TRY_IO(read_page(map_no));
    pending = std::make_pair(r.page, offset);
    if (r.completion && !r.completion.succeeded()) return wait_io<void>(r.completion);
  }
}

VResult<IOResult<PageNumber>> Pager::btree_create(std::uint8_t flags) {
  PageType type;
  if (flags & CREATE_BTREE_TABLE) {
    type = PageType::TableLeaf;
  } else if (flags & CREATE_BTREE_INDEX) {
    type = PageType::IndexLeaf;
  } else {
    return ombry::err(
        VarloError::internal("internal error: entered unreachable code: Invalid flags state"));
  }
  AutoVacuumMode av = TRY(get_auto_vacuum_mode());
  if (av != AutoVacuumMode::None) return ombry::err(VarloError::internal(auto_vacuum_refusal(av)));
  PageRef page = TRY_IO(do_allocate_page(type, 0));
  return IOResult<PageNumber>::Done(page->id());
}

std::uint32_t Pager::freepage_list() {
  auto r = io::block(*io_, [&] {
    return with_header([](const DatabaseHeader& h) { return h.freelist_pages.get(); });
  });
  return r.ok() ? r.value() : 0;
}

}  // namespace qorda_core::storage
