// PagerPort over the engine's Pager: every call is forwarded unchanged, and
// registered cursors are also entered in the pager's own registry so that
// the pager can drop their pages when it clears its cache.
#pragma once

#include <memory>

#include "engine/core/storage/btree/pager_port.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/storage_types.h"

namespace qorda_core::storage::btree {

class PagerAdapter final : public PagerPort {
 public:
  explicit PagerAdapter(std::shared_ptr<Pager> pager) : pager_(std::move(pager)) {}

  const std::shared_ptr<Pager>& pager() const { return pager_; }

  VResult<IOResult<PageRead>> read_page(PageNumber page_no) override;
  PageRef cached_page(PageNumber page_no) override { return pager_->cached_page(page_no); }
  VResult<IOResult<PageRef>> read_header_page() override { return pager_->read_header_page(); }
  VResult<void> add_dirty(const PageRef& page) override { return pager_->add_dirty(page); }
  VResult<void> subjournal_page_if_required(const PageRef& page) override {
    return pager_->subjournal_page_if_required(page);
  }
  VResult<IOResult<void>> free_page(const PageRef& page, PageNumber page_no) override {
    return pager_->free_page(page, page_no);
  }
  VResult<IOResult<PageRef>> do_allocate_page(PageType type, std::size_t offset) override {
    return pager_->do_allocate_page(type, offset);
  }
  VResult<IOResult<PageRef>> allocate_overflow_page() override {
    return pager_->allocate_overflow_page();
  }
  VResult<void> upsert_page_in_cache(PageNumber page_no, const PageRef& page) override {
    return pager_->upsert_page_in_cache(page_no, page, true);
  }
  VResult<std::size_t> usable_space() override { return pager_->usable_space(); }
  std::uint32_t page_size() const override { return pager_->page_size_bytes(); }
  void set_schema_cookie(std::uint32_t cookie) override { pager_->set_schema_cookie(cookie); }
  bool has_in_memory_page1() const override { return !pager_->db_initialized(); }
  bool packs_appends() const override { return pager_->packs_appends(); }
  VResult<void> drain_completions(std::span<const io::Completion> completions) override {
    return pager_->io().drain_completions(completions);
  }
  std::uint64_t register_with_page_cache(PageNumber root_page, RegisteredCursor* cursor) override {
    return pager_->register_cursor(root_page, cursor);
  }
  void unregister_from_page_cache(PageNumber root_page, std::uint64_t id) override {
    pager_->unregister_cursor(root_page, id);
  }

 private:
  std::shared_ptr<Pager> pager_;
};

}  // namespace qorda_core::storage::btree
