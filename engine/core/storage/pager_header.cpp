// The pager: the database header and page 1.
#include "engine/core/storage/pager.h"

#include <algorithm>
#include <cstring>

#include "engine/core/storage/pager_internal.h"

namespace qorda_core::storage {

using namespace pager_detail;

// ---------------------------------------------------------------------------
// Header and page 1.

PageRef allocate_new_page(PageNumber page_no, BufferPool& pool) {
  auto page = make_page_handle(page_no);
  io::BufferRef buf = pool.get_page();
  // Pool slots and recycled heap buffers keep their previous contents; a
  // new page must not carry bytes of another page into the file.
  auto bytes = buf->as_mut_slice();
  std::memset(bytes.data(), 0, bytes.size());
  page->get().buffer = std::move(buf);
  page->set_loaded();
  page->clear_wal_tag();
  return page;
}

PageRef default_page1(std::uint8_t reserved_space) {
  auto page = make_page_handle(1);
  io::BufferRef buf = io::Buffer::new_temporary(PageSize::DEFAULT);
  auto bytes = buf->as_mut_slice();
  std::memset(bytes.data(), 0, bytes.size());
  DatabaseHeader h = DatabaseHeader::fresh();
  h.reserved_space = reserved_space;
  std::memcpy(bytes.data(), &h, sizeof h);
  page->get().buffer = std::move(buf);
  page->set_loaded();
  page->clear_wal_tag();
  auto r = btree_init_page(*page, PageType::TableLeaf, DATABASE_HEADER_SIZE,
                           PageSize::DEFAULT - reserved_space);
  if (!r.ok()) fatal(r.error().to_string());
  return page;
}

std::uint8_t reserved_space_for(const IOContext& ctx) {
  switch (ctx.kind()) {
    case IOContext::Kind::None:
      return 0;
    case IOContext::Kind::Checksums:
      return 8;
    case IOContext::Kind::Encryption:
      return static_cast<std::uint8_t>(io::reserved_bytes(ctx.encryption_context()->mode()));
  }
  return 0;
}

std::uint8_t Pager::fresh_reserved_space() const {
  std::shared_lock g(io_ctx_mu_);
  return reserved_space_for(io_ctx_);
}

void Pager::set_fresh_reserved_space(std::uint8_t n) {
  if (db_initialized()) return;
  reserved_space_.store(std::max(n, fresh_reserved_space()));
}

PageSize Pager::page_size() const {
  std::uint32_t v = page_size_.load();
  if (v == 0) fatal("value != 0");
  auto ps = PageSize::from_bytes(v);
  if (!ps) fatal("invalid page size stored");
  return *ps;
}

PageSize Pager::page_size_or_default() const {
  auto ps = PageSize::from_bytes(page_size_.load());
  return ps ? *ps : PageSize();
}

void Pager::note_header(const DatabaseHeader& h) { schema_cookie_.store(h.schema_cookie.get()); }

VResult<IOResult<PageRef>> Pager::read_header_page() {
  // Page 1 cached and its header checked, with no read of it under way: the
  // answer of the long way below, without its state changes. Every balance
  // that splits a page asks for it.
  if (header_size_checked_.load()) {
    bool idle;
    {
      std::lock_guard g(header_ref_mu_);
      idle = header_ref_state_.kind == HeaderRefKind::Start;
    }
    if (idle && init_page_1_->empty()) {
      if (PageRef p = cached_page(1)) return p;
    }
  }
  for (;;) {
    HeaderRefState st;
    {
      std::lock_guard g(header_ref_mu_);
      st = header_ref_state_;
    }
    OMBRY_LOG(
        trace, kTarget,
        cat("read_header_page - ", st.kind == HeaderRefKind::Start ? "Start" : "CreateHeader"));
    if (st.kind == HeaderRefKind::Start) {
      if (PageRef p = init_page_1_->load()) return p;
      PageReadResult r = TRY_IO(read_page(1));
      {
        std::lock_guard g(header_ref_mu_);
        header_ref_state_ = HeaderRefState{HeaderRefKind::CreateHeader, r.page, r.completion};
      }
      if (r.completion && !r.completion.finished()) return wait_io<PageRef>(r.completion);
      continue;
    }
    // CreateHeader
    if (st.completion && !st.completion.finished()) return wait_io<PageRef>(st.completion);
    {
      std::lock_guard g(header_ref_mu_);
      header_ref_state_ = HeaderRefState{};
    }
    if (st.completion) {
      if (auto e = st.completion.get_error()) return ombry::err(completion_varlo(*e));
    }
    if (!st.page->is_loaded()) fatal("page should be loaded");
    if (st.page->id() != 1) fatal("incorrect header page id");
    if (!header_size_checked_.load()) {
      auto bytes = st.page->get().as_ptr();
      if (bytes.size() < DATABASE_HEADER_SIZE)
        return ombry::err(VarloError::internal("buffer not loaded"));
      TRY(check_header_database_size(DatabaseHeader::view(bytes)));
      header_size_checked_.store(true);
    }
    return st.page;
  }
}

VResult<void> Pager::check_header_database_size(const DatabaseHeader& h) {
  if (!db_file_) return {};
  const std::uint64_t claimed = h.database_size.get();
  std::uint64_t ps = page_size_.load();
  if (!PageSize::is_valid(static_cast<std::uint32_t>(ps))) ps = h.page_size.get();
  if (!PageSize::is_valid(static_cast<std::uint32_t>(ps)))
    return ombry::err(VarloError::corrupt(cat("invalid page size in header: ", ps)));
  const std::uint64_t bytes = TRY(db_file_->size());
  std::uint64_t bound = (bytes + ps - 1) / ps;
  if (wal_) bound += std::max(wal_->get_max_frame_in_wal(), wal_->get_max_frame());
  {
    std::shared_lock g(dirty_mu_);
    bound += dirty_pages_.size();
  }
  if (claimed > bound)
    return ombry::err(
        VarloError::corrupt(cat("database size ", claimed, " in the header exceeds the ", bound,
                                " pages the file and its log hold")));
  return {};
}

VResult<PageRef> Pager::read_header_page_blocking() {
  auto r = io::block(*io_, [&] { return read_header_page(); });
  if (!r.ok()) {
    // The wait already reported the failed read; the next reader starts over.
    std::lock_guard g(header_ref_mu_);
    header_ref_state_ = HeaderRefState{};
  }
  return r;
}

VResult<IOResult<HeaderRefMut>> HeaderRefMut::from_pager(Pager& pager) {
  PageRef page = TRY_IO(pager.read_header_page());
  if (!page->is_loaded()) return ombry::err(VarloError::internal("buffer not loaded"));
  TRY(pager.add_dirty(page));
  return IOResult<HeaderRefMut>::Done(HeaderRefMut(std::move(page)));
}

VResult<IOResult<std::uint32_t>> Pager::get_schema_cookie() {
  std::uint64_t c = schema_cookie_.load();
  if (c != kSchemaCookieUnknown)
    return IOResult<std::uint32_t>::Done(static_cast<std::uint32_t>(c));
  return with_header([](const DatabaseHeader& h) { return h.schema_cookie.get(); });
}

void Pager::set_schema_cookie(std::optional<std::uint32_t> cookie) {
  schema_cookie_.store(cookie ? *cookie : kSchemaCookieUnknown);
}

std::optional<std::uint32_t> Pager::cached_schema_cookie() const {
  std::uint64_t c = schema_cookie_.load();
  if (c == kSchemaCookieUnknown) return std::nullopt;
  return static_cast<std::uint32_t>(c);
}

VResult<std::size_t> Pager::usable_space() {
  std::uint32_t ps = page_size_.load();
  std::uint16_t rs = reserved_space_.load();
  if (!PageSize::is_valid(ps) || rs == 0xFFFF) {
    // A failed header read is returned: caching a guessed 4096 / 0 would
    // make every later cell computation wrong for another page size.
    PageRef page1;
    if (!PageSize::is_valid(ps)) {
      page1 = TRY(read_header_page_blocking());
      ps = DatabaseHeader::view(page1->get().as_ptr()).page_size.get();
      if (!PageSize::is_valid(ps)) {
        return ombry::err(VarloError::corrupt(cat("invalid page size in header: ", ps)));
      }
      page_size_.store(ps);
    }
    if (rs == 0xFFFF) {
      if (!init_page_1_->empty()) {
        rs = fresh_reserved_space();
      } else {
        if (!page1) page1 = TRY(read_header_page_blocking());
        rs = DatabaseHeader::view(page1->get().as_ptr()).reserved_space;
      }
      reserved_space_.store(rs);
    }
  }
  std::size_t reserved = rs & 0xFF;
  if (reserved >= ps)
    return ombry::err(VarloError::corrupt("reserved space exceeds the page size"));
  return std::size_t{ps} - reserved;
}

VResult<IOResult<std::uint32_t>> Pager::set_max_page_count(std::uint32_t n) {
  std::uint32_t db_size =
      TRY_IO(with_header([](const DatabaseHeader& h) { return h.database_size.get(); }));
  std::uint32_t v = std::max(n, db_size);
  max_page_count_.store(v);
  return IOResult<std::uint32_t>::Done(v);
}

VResult<AutoVacuumMode> Pager::get_auto_vacuum_mode() const {
  std::uint8_t v = auto_vacuum_mode_.load();
  if (v >= 3) {
    return ombry::err(VarloError::internal(
        cat("internal error: entered unreachable code: Invalid AutoVacuumMode value: ", v)));
  }
  return static_cast<AutoVacuumMode>(v);
}

namespace {
void write_auto_vacuum_fields(DatabaseHeader& h, AutoVacuumMode mode) {
  h.vacuum_mode_largest_root_page.set(mode == AutoVacuumMode::None ? 0 : 1);
  h.incremental_vacuum_enabled.set(mode == AutoVacuumMode::Incremental ? 1 : 0);
}
}  // namespace

VResult<void> Pager::persist_auto_vacuum_mode(AutoVacuumMode mode) {
  if (!init_page_1_->empty()) {
    auto r = TRY(HeaderRefMut::from_pager(*this));
    if (r.is_io()) fatal("fresh database auto-vacuum setup should not do any IO");
    write_auto_vacuum_fields(r.value().get(), mode);
    // The in-memory page 1 is written whole when the file is made, not
    // committed: it leaves the dirty set, and its flag goes with it, since
    // a dirty flag means "in the dirty set" to add_dirty.
    r.value().page()->clear_dirty();
    std::unique_lock g(dirty_mu_);
    dirty_pages_.clear();
  } else {
    HeaderRefMut hdr = TRY(io::block(*io_, [&] { return HeaderRefMut::from_pager(*this); }));
    write_auto_vacuum_fields(hdr.get(), mode);
  }
  auto_vacuum_mode_.store(static_cast<std::uint8_t>(mode));
  writable_checked_.store(false);
  return {};
}

VResult<IOResult<AutoVacuumMode>> Pager::refresh_auto_vacuum_mode() {
  const AutoVacuumMode mode = TRY_IO(with_header(auto_vacuum_mode_of));
  auto_vacuum_mode_.store(static_cast<std::uint8_t>(mode));
  return mode;
}

VResult<IOResult<void>> Pager::check_writable_auto_vacuum() {
  if (writable_checked_.load()) return IOResult<void>();
  const AutoVacuumMode mode = TRY_IO(refresh_auto_vacuum_mode());
  if (mode != AutoVacuumMode::None)
    return ombry::err(VarloError::internal(auto_vacuum_refusal(mode)));
  writable_checked_.store(true);
  return IOResult<void>();
}

VResult<void> Pager::set_initial_page_size(PageSize size) {
  if (db_initialized()) fatal("! self.db_initialized()");
  PageRef old = init_page_1_->load();
  DatabaseHeader h;
  std::memcpy(&h, old->get().as_ptr().data(), sizeof h);
  h.page_size = size;
  auto page = make_page_handle(1);
  io::BufferRef buf = io::Buffer::new_temporary(size.get());
  auto bytes = buf->as_mut_slice();
  std::memset(bytes.data(), 0, bytes.size());
  std::memcpy(bytes.data(), &h, sizeof h);
  page->get().buffer = std::move(buf);
  page->set_loaded();
  page->clear_wal_tag();
  TRY(btree_init_page(*page, PageType::TableLeaf, DATABASE_HEADER_SIZE,
                      size.get() - h.reserved_space));
  init_page_1_->store(page);
  page_size_.store(size.get());
  {
    // The page cipher seals whole pages: its context follows the size.
    std::unique_lock c(io_ctx_mu_);
    if (const io::EncryptionContext* enc = io_ctx_.encryption_context();
        enc && enc->page_size() != size.get()) {
      io_ctx_ = IOContext::encryption(TRY(enc->with_page_size(size.get())));
      if (wal_) wal_->set_io_context(io_ctx_);
    }
  }
  std::unique_lock g(dirty_mu_);
  dirty_pages_.clear();
  return {};
}

VResult<void> Pager::set_initial_journal_version(Version version) {
  if (db_initialized()) fatal("! self.db_initialized()");
  auto r = TRY(HeaderRefMut::from_pager(*this));
  if (r.is_io()) fatal("DB should not be initialized and should not do any IO");
  r.value().get().write_version.value = static_cast<std::uint8_t>(version);
  r.value().get().read_version.value = static_cast<std::uint8_t>(version);
  // As in persist_auto_vacuum_mode: out of the dirty set, and clean.
  r.value().page()->clear_dirty();
  std::unique_lock g(dirty_mu_);
  dirty_pages_.clear();
  return {};
}

VResult<IOResult<void>> Pager::maybe_allocate_page1() {
  if (init_page_1_->empty()) return IOResult<void>();
  if (!allocate_page1_lock_->try_acquire(this)) {
    // Another pager is writing page 1: wait for its write, then look again.
    return IOResult<void>::IO(allocate_page1_lock_->inflight());
  }
  auto r = allocate_page1();
  if (!r.ok()) {
    bool writing;
    {
      std::lock_guard g(allocate_page1_mu_);
      writing = allocate_page1_state_.kind == AllocatePage1Kind::Writing ||
                allocate_page1_state_.kind == AllocatePage1Kind::Syncing;
    }
    if (!writing) allocate_page1_lock_->release(this);
    return ombry::err(std::move(r).error());
  }
  if (r.value().is_io()) {
    allocate_page1_lock_->set_inflight(this, r.value().io().single);
    return IOResult<void>(std::move(r.value()).io());
  }
  allocate_page1_lock_->release(this);
  return IOResult<void>();
}

VResult<IOResult<PageRef>> Pager::allocate_page1() {
  AllocatePage1State st;
  {
    std::lock_guard g(allocate_page1_mu_);
    st = allocate_page1_state_;
  }
  switch (st.kind) {
    case AllocatePage1Kind::Start: {
      if (db_initialized()) fatal("! self.db_initialized()");
      OMBRY_LOG(trace, kTarget, "allocate_page1(Start)");
      auto hr = TRY(read_header_page());
      if (hr.is_io()) fatal("DB should not be initialized and should not do any IO");
      DatabaseHeader h;
      std::memcpy(&h, hr.value()->get().as_ptr().data(), sizeof h);
      if (h.database_size.get() != 0) fatal("default_header.database_size.get() == 0");
      h.database_size.set(1);
      std::uint16_t rs = reserved_space_.load();
      if (rs == 0xFFFF) rs = fresh_reserved_space();
      h.reserved_space = static_cast<std::uint8_t>(rs);
      reserved_space_.store(rs & 0xFF);
      if (auto ps = PageSize::from_bytes(page_size_.load())) h.page_size = *ps;
      PageSize ps = h.page_size;
      OMBRY_LOG(trace, kTarget,
                cat("allocate_page1(Start) page_size = ", ps.debug(), ", reserved_space = ", rs));
      TRY(buffer_pool_->finalize_with_page_size(ps.get()));
      page_size_.store(ps.get());
      PageRef page = allocate_new_page(1, *buffer_pool_);
      auto bytes = page->get().as_ptr();
      if (bytes.size() != ps.get()) {
        return ombry::err(VarloError::internal("page 1 buffer does not match the page size"));
      }
      std::memcpy(bytes.data(), &h, sizeof h);
      TRY(btree_init_page(*page, PageType::TableLeaf, DATABASE_HEADER_SIZE,
                          ps.get() - h.reserved_space));
      // Marked dirty only so that the write callback's clear tells a whole
      // write from a short one; page 1 is not in the dirty set.
      page->set_dirty();
      io::Completion c = TRY(begin_write_btree_page(*this, page));
      page->pin();
      {
        std::lock_guard g(allocate_page1_mu_);
        allocate_page1_state_ = AllocatePage1State{AllocatePage1Kind::Writing, page, c};
      }
      return wait_io<PageRef>(c);
    }
    case AllocatePage1Kind::Writing: {
      if (!st.completion.finished()) return wait_io<PageRef>(st.completion);
      if (st.completion.failed() || st.page->is_dirty()) {
        // Page 1 did not reach the file whole (the caller's wait reported
        // why): write it again rather than pretend it is there.
        st.page->unpin_saturating();
        {
          std::lock_guard g(allocate_page1_mu_);
          allocate_page1_state_ = AllocatePage1State{};
        }
        return allocate_page1();
      }
      if (!st.page->is_loaded()) fatal("page should be loaded");
      OMBRY_LOG(trace, kTarget, "allocate_page1(Writing done)");
      io::Completion c = TRY(begin_sync(*db_file_, syncing_, 0));
      {
        std::lock_guard g(allocate_page1_mu_);
        allocate_page1_state_ = AllocatePage1State{AllocatePage1Kind::Syncing, st.page, c};
      }
      return wait_io<PageRef>(c);
    }
    case AllocatePage1Kind::Syncing: {
      if (!st.completion.finished()) return wait_io<PageRef>(st.completion);
      if (st.completion.failed()) {
        // Not durable: write and sync again.
        st.page->unpin_saturating();
        {
          std::lock_guard g(allocate_page1_mu_);
          allocate_page1_state_ = AllocatePage1State{};
        }
        return allocate_page1();
      }
      {
        std::unique_lock g(cache_mu_);
        auto r = page_cache_->insert(1, st.page);
        if (!r.ok()) {
          return ombry::err(
              VarloError::internal(cat("Failed to insert page 1 into cache: ", r.error().debug())));
        }
      }
      init_page_1_->store(nullptr);
      st.page->unpin_saturating();
      {
        std::lock_guard g(allocate_page1_mu_);
        allocate_page1_state_ = AllocatePage1State{AllocatePage1Kind::Done, nullptr, {}};
      }
      return st.page;
    }
    case AllocatePage1Kind::Done:
      return ombry::err(VarloError::internal(
          "internal error: entered unreachable code: cannot try to allocate page 1 again"));
  }
  return ombry::err(VarloError::internal("unreachable allocate_page1 state"));
}

}  // namespace qorda_core::storage
