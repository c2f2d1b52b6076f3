#include "engine/core/storage/btree/page_stack.h"

#include <string>

namespace qorda_core::storage::btree {

VResult<void> PageStack::push(PageRef&& page, std::int32_t starting_cell_idx) {
  if (!page) return ombry::err(VarloError::internal("push of a null page"));
  if (current_page_ >= 0) {
    const PageRef& top = slots_[slot()].page();
    if (!top) return ombry::err(VarloError::internal("page should be loaded"));
    if (top->id() == page->id())
      return ombry::err(
          VarloError::corrupt("about to push page twice | page_id=" + std::to_string(page->id())));
    if (!top->is_pinned())
      return ombry::err(
          VarloError::internal("parent page is not pinned | page_id=" + std::to_string(top->id())));
    if (!top->is_loaded())
      return ombry::err(
          VarloError::internal("parent page is not loaded | page_id=" + std::to_string(top->id())));
    if (current_page_ + 1 >= kMaxDepth)
      return ombry::err(VarloError::corrupt("corrupted database, stack is bigger than expected"));
    ++current_page_;
  } else {
    current_page_ = 0;
  }
  slots_[slot()] = PinGuard(std::move(page));
  levels_[slot()] = starting_cell_idx;
  if (slot() >= used_) used_ = slot() + 1;
  ++moves_;
  return {};
}

VResult<void> PageStack::pop() {
  if (current_page_ < 0) return ombry::err(VarloError::internal("pop of an empty page stack"));
  if (current_page_ == 0) return ombry::err(VarloError::internal("cannot pop the root page"));
  const PageRef& top = slots_[slot()].page();
  if (top && top->pin_count() == 0)
    return ombry::err(VarloError::internal(
        "Attempted to unpin page that was not pinned | page_id=" + std::to_string(top->id())));
  levels_[slot()] = 0;
  slots_[slot()] = PinGuard();
  --current_page_;
  ++moves_;
  return {};
}

VResult<PageRef> PageStack::top() const {
  TRY(top_ref());
  return slots_[slot()].page();
}

ombry::Err<VarloError> PageStack::top_ref_error() const {
  if (current_page_ < 0) return ombry::err(VarloError::internal("page stack is empty"));
  return ombry::err(VarloError::internal("page should be loaded"));
}

ombry::Err<VarloError> PageStack::kind_error(PageType type) const {
  const Page* top = slots_[slot()].page().get();
  const std::string what =
      "page " + std::to_string(top->id()) + " of type " + std::to_string(static_cast<int>(type));
  if (current_page_ == 0) return ombry::err(VarloError::corrupt(what + " is the root of an index"));
  const Page* parent = slots_[slot() - 1].page().get();
  return ombry::err(VarloError::corrupt(
      what + " is a child of page " + std::to_string(parent->id()) + " of type " +
      std::to_string(static_cast<int>(parent->get().read_u8(0))) + ", a B-tree of another kind"));
}

VResult<std::int32_t> PageStack::current_cell_index() const {
  if (current_page_ < 0) return ombry::err(VarloError::internal("page stack is empty"));
  return levels_[slot()];
}

VResult<PageRef> PageStack::page_at(std::int32_t level) const {
  if (level < 0 || level > current_page_)
    return ombry::err(
        VarloError::internal("page stack level out of range: " + std::to_string(level)));
  const PageRef& page = slots_[static_cast<std::size_t>(level)].page();
  if (!page || !page->is_loaded()) return ombry::err(VarloError::internal("page should be loaded"));
  return page;
}

void PageStack::truncate_to_bottom(std::int32_t starting_cell_idx) {
  for (std::size_t i = 1; i < used_; ++i) {
    slots_[i] = PinGuard();
    levels_[i] = 0;
  }
  if (used_ > 1) used_ = 1;
  current_page_ = 0;
  levels_[0] = starting_cell_idx;
  ++moves_;
}

void PageStack::unpin_all_and_clear_slots() {
  // Slot 0 also keeps the cell index set while the stack was empty.
  const std::size_t n = used_ > 0 ? used_ : 1;
  for (std::size_t i = 0; i < n; ++i) {
    slots_[i] = PinGuard();
    levels_[i] = 0;
  }
  used_ = 0;
  ++moves_;
}

}  // namespace qorda_core::storage::btree
