// PagerPort: what a B-tree cursor needs of its pager, and nothing more.
// Cursors hold a shared PagerPort; the production implementation forwards
// to the engine's Pager, tests use an in-memory pager that can make any
// call wait for I/O. Pages handed out stay at one address while pinned.
//
// Resumable calls answer Done or IO; after IO the caller drives the I/O
// and calls again with the same arguments. The port also owns the registry
// of cursors open on its B-trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/cursor_registry.h"
#include "engine/core/storage/registered_cursor.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/storage_types.h"

namespace qorda_core::storage::btree {

// A page read: the page, and the completion of the read that fills it when
// its bytes are still on their way (null once the page is loaded).
struct PageRead {
  PageRef page;
  io::Completion completion;
};

class PagerPort {
 public:
  virtual ~PagerPort() = default;

  // Done with the page (and a completion while its read is in flight), or
  // IO when the cache cannot hand the page out yet (ask again afterwards).
  virtual VResult<IOResult<PageRead>> read_page(PageNumber page_no) = 0;
  // The page when it is loaded in the cache, else null (read_page then); a
  // quick first try that starts nothing. A port without one answers null.
  virtual PageRef cached_page(PageNumber page_no) {
    (void)page_no;
    return nullptr;
  }
  // Page 1, whose first 100 bytes are the database header.
  virtual VResult<IOResult<PageRef>> read_header_page() = 0;
  // Marks a loaded page as changed by the current write transaction.
  virtual VResult<void> add_dirty(const PageRef& page) = 0;
  virtual VResult<void> subjournal_page_if_required(const PageRef& page) = 0;
  // Puts the page on the freelist; `page` may be null when the caller does
  // not hold it. Called again with the same page after IO.
  virtual VResult<IOResult<void>> free_page(const PageRef& page, PageNumber page_no) = 0;
  // A new empty B-tree page of the type, loaded and dirty.
  virtual VResult<IOResult<PageRef>> do_allocate_page(PageType type, std::size_t offset) = 0;
  // A new zero-filled page, loaded and dirty.
  virtual VResult<IOResult<PageRef>> allocate_overflow_page() = 0;
  // Registers a dirty page under a (new) number, replacing any entry.
  virtual VResult<void> upsert_page_in_cache(PageNumber page_no, const PageRef& page) = 0;
  // Page size minus the reserved bytes per page.
  virtual VResult<std::size_t> usable_space() = 0;
  virtual std::uint32_t page_size() const = 0;
  // Refreshes the pager's cached schema cookie from page 1.
  virtual void set_schema_cookie(std::uint32_t cookie) = 0;
  // Whether page 1 of a fresh database exists only in memory so far.
  virtual bool has_in_memory_page1() const = 0;
  // The B-trees are filled in key order: an index page that overflows at
  // the right edge of its tree keeps its left neighbours full (see
  // Pager::set_packs_appends).
  virtual bool packs_appends() const { return false; }
  // Drives the I/O back-end until every completion has finished.
  virtual VResult<void> drain_completions(std::span<const io::Completion> completions) = 0;

  // A registered cursor as the pager itself tracks it, so that the pager can
  // drop every cursor's pages (after a rollback or a checkpoint). A pager
  // without such a registry ignores it.
  virtual std::uint64_t register_with_page_cache(PageNumber root_page, RegisteredCursor* cursor) {
    (void)root_page, (void)cursor;
    return 0;
  }
  virtual void unregister_from_page_cache(PageNumber root_page, std::uint64_t id) {
    (void)root_page, (void)id;
  }

  CursorRegistry& cursor_registry() { return registry_; }
  const CursorRegistry& cursor_registry() const { return registry_; }

 private:
  CursorRegistry registry_;
};

}  // namespace qorda_core::storage::btree
