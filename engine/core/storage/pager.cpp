#include "engine/core/storage/pager.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "engine/core/io/memory.h"
#include "engine/core/io/write_batch.h"

namespace qorda_core::storage {

using detail::cat;

namespace {

constexpr const char* kTarget = "engine::storage::pager";
constexpr std::size_t kMaxFramesPerBatch = 1024;
constexpr std::uint64_t kSchemaCookieUnknown = ~std::uint64_t{0};

template <class T>
VResult<IOResult<T>> wait_io(io::Completion c) {
  return IOResult<T>::IO(std::move(c));
}

VarloError completion_varlo(const CompletionError& e) { return VarloError::completion(e); }

// What a resumable step does with a completion it waits on: go on once it
// has succeeded, return IO while it runs, and return its error once it has
// failed (so a failed write or sync is never taken for a finished one).
#define PAGER_WAIT_ON(c, T)                                               \
  do {                                                                    \
    const io::Completion& pager_wait_c_ = (c);                            \
    if (!pager_wait_c_.finished()) return IOResult<T>::IO(pager_wait_c_); \
    if (auto pager_wait_e_ = pager_wait_c_.get_error())                   \
      return ombry::err(completion_varlo(*pager_wait_e_));                \
  } while (0)

std::string auto_vacuum_refusal(AutoVacuumMode mode) {
  return mode == AutoVacuumMode::Full ? "Full auto-vacuum is not supported"
                                      : "Incremental auto-vacuum is not supported";
}

}  // namespace

// ---------------------------------------------------------------------------
// Page writes through the pager's database file and page protection.

VResult<io::Completion> begin_write_btree_page(Pager& pager, const PageRef& page) {
  OMBRY_LOG(trace, kTarget, cat("begin_write_btree_page(page=", page->id(), ")"));
  io::BufferRef buf = page->get().buffer;
  if (!buf) return ombry::err(VarloError::internal("buffer not loaded"));
  const std::size_t len = buf->len();
  io::Completion c = io::Completion::new_write([page, len](io::CompletionResult r) {
    if (!r.ok()) return;
    if (r.value() < 0 || static_cast<std::size_t>(r.value()) != len) {
      // A short write is not a written page: it stays dirty.
      OMBRY_LOG(
          error, kTarget,
          cat("short write of page ", page->id(), ": wrote ", r.value(), " of ", len, " bytes"));
      return;
    }
    OMBRY_LOG(trace, kTarget, "finish_write_btree_page");
    page->clear_dirty();
  });
  IOContext ctx = pager.io_context();
  return pager.db_file().write_page(page->id(), std::move(buf), ctx, c);
}

VResult<std::vector<io::Completion>> write_pages_vectored(
    Pager& pager, const std::vector<std::pair<std::size_t, BufferRef>>& batch,
    const VectoredWriteState& state) {
  const std::size_t page_size = pager.page_size().get();
  std::vector<std::vector<std::pair<std::size_t, BufferRef>>::const_iterator> run_starts;
  for (auto it = batch.begin(); it != batch.end(); ++it) {
    if (it == batch.begin() || it->first != std::prev(it)->first + 1) run_starts.push_back(it);
  }
  auto runs_left = std::make_shared<std::atomic<std::size_t>>(run_starts.size());
  std::vector<io::Completion> started;
  started.reserve(run_starts.size());
  IOContext ctx = pager.io_context();
  for (std::size_t r = 0; r < run_starts.size(); ++r) {
    auto begin = run_starts[r];
    auto end = r + 1 < run_starts.size() ? run_starts[r + 1] : batch.end();
    std::vector<BufferRef> bufs;
    bufs.reserve(32);
    for (auto it = begin; it != end; ++it) bufs.push_back(it->second);
    const std::int64_t expected = static_cast<std::int64_t>(bufs.size() * page_size);
    auto done = state.done;
    auto error = state.error;
    io::Completion c =
        io::Completion::new_write([done, error, runs_left, expected](io::CompletionResult res) {
          if (res.ok()) {
            if (res.value() != expected) {
              error->try_set(CompletionError::short_write());
              OMBRY_LOG(error, kTarget,
                        cat("write_pages_vectored: short write: wrote(", res.value(),
                            ") != expected(", expected, ")"));
            }
          } else {
            OMBRY_LOG(error, kTarget,
                      cat("write_pages_vectored: write error: ", res.error().to_string()));
            error->try_set(res.error());
          }
          if (runs_left->fetch_sub(1) == 1) {
            OMBRY_LOG(debug, kTarget, "write_pages_vectored: run complete");
            done->store(true);
          }
        });
    auto issued = pager.db_file().write_pages(begin->first, page_size, std::move(bufs), ctx, c);
    if (!issued.ok()) {
      error->try_set(CompletionError::aborted());
      done->store(true);
      auto cancel = pager.io().cancel(started);
      if (!cancel.ok()) return ombry::err(std::move(cancel).error());
      auto drain = pager.io().drain_completions(started);
      if (!drain.ok()) return ombry::err(std::move(drain).error());
      return ombry::err(std::move(issued).error());
    }
    started.push_back(issued.value());
  }
  return started;
}

// ---------------------------------------------------------------------------
// Small records.

SyncMode sync_mode_from_u8(std::uint8_t v) {
  if (v > 2) fatal(cat("Invalid SyncMode discriminant: ", v));
  return static_cast<SyncMode>(v);
}

std::optional<TransactionState> TransactionState::decode(std::uint8_t byte) {
  std::uint8_t tag = byte & 0x7F;
  if (tag > 3) return std::nullopt;
  return TransactionState{static_cast<Kind>(tag), (byte & 0x80) != 0};
}

bool AllocatePage1Lock::try_acquire(const void* owner) {
  std::lock_guard g(mu_);
  if (owner_ && owner_ != owner) return false;
  owner_ = owner;
  return true;
}

void AllocatePage1Lock::release(const void* owner) {
  std::lock_guard g(mu_);
  if (owner_ == owner) {
    owner_ = nullptr;
    inflight_ = io::Completion();
  }
}

bool AllocatePage1Lock::held_by(const void* owner) const {
  std::lock_guard g(mu_);
  return owner_ == owner;
}

io::Completion AllocatePage1Lock::inflight() const {
  std::lock_guard g(mu_);
  return inflight_;
}

void AllocatePage1Lock::set_inflight(const void* owner, io::Completion c) {
  std::lock_guard g(mu_);
  if (owner_ == owner) inflight_ = std::move(c);
}

const char* ptrmap_type_name(PtrmapType t) {
  switch (t) {
    case PtrmapType::RootPage:
      return "RootPage";
    case PtrmapType::FreePage:
      return "FreePage";
    case PtrmapType::Overflow1:
      return "Overflow1";
    case PtrmapType::Overflow2:
      return "Overflow2";
    case PtrmapType::BTreeNode:
      return "BTreeNode";
  }
  return "Invalid";
}

bool is_ptrmap_page(PageNumber page_no, std::size_t usable) {
  const auto page = static_cast<std::uint32_t>(page_no);
  if (page < 2) return false;
  std::size_t group = usable / 5 + 1;
  return (page - 2) % group == 0;
}

std::pair<PageNumber, std::size_t> ptrmap_location(PageNumber page_no, std::size_t usable) {
  const auto page = static_cast<std::uint32_t>(page_no);
  std::size_t group = usable / 5 + 1;
  std::uint32_t map_page = static_cast<std::uint32_t>(page - ((page - 2) % group));
  return {map_page, 5 * (std::size_t{page} - map_page - 1)};
}

std::string CommitState::debug() const {
  switch (kind) {
    case CommitStateKind::PrepareWal:
      return "PrepareWal";
    case CommitStateKind::PrepareWalSync:
      return "PrepareWalSync";
    case CommitStateKind::GetDbSize:
      return "GetDbSize";
    case CommitStateKind::ScanAndIssueReads:
      return cat("ScanAndIssueReads { db_size: ", db_size, " }");
    case CommitStateKind::WaitBatchedReads:
      return cat("WaitBatchedReads { db_size: ", db_size, " }");
    case CommitStateKind::PrepareFrames:
      return cat("PrepareFrames { db_size: ", db_size, " }");
    case CommitStateKind::WaitWrites:
      return "WaitWrites";
    case CommitStateKind::WaitSync:
      return "WaitSync";
    case CommitStateKind::WalCommitDone:
      return "WalCommitDone";
    case CommitStateKind::AutoCheckpoint:
      return "AutoCheckpoint";
  }
  return "Invalid";
}

void Pager::CommitInfo::reset() {
  group_completion = io::Completion();
  completions.clear();
  batch.clear();
  collected.clear();
  prepared.clear();
  state = CommitState{};
  prepare_cursor = 0;
}

void Pager::CheckpointState::reset_phase() {
  result.reset();
  mode.reset();
  phase = CheckpointPhaseKind::NotCheckpointing;
  held_checkpoint_lock = false;
  sync_mode = SyncMode::Off;
  clear_cache = false;
  page1_refreshed = false;
  identity_buffer.reset();
  bytes_read.reset();
  read_issued = false;
  wal_sync_issued = false;
  backfill_count = 0;
  pending = io::Completion();
}

std::string Pager::AllocatePageState::debug() const {
  switch (kind) {
    case Kind::Start:
      return "Start";
    case Kind::SearchAvailableFreeListLeaf:
      return cat("SearchAvailableFreeListLeaf { trunk_page: ", trunk_page ? trunk_page->id() : 0,
                 " }");
    case Kind::ReuseFreelistLeaf:
      return cat("ReuseFreelistLeaf { trunk_page: ", trunk_page ? trunk_page->id() : 0,
                 ", leaf_page: ", leaf_page ? leaf_page->id() : 0,
                 ", number_of_freelist_leaves: ", number_of_freelist_leaves, " }");
    case Kind::AllocateNewPage:
      return cat("AllocateNewPage { current_db_size: ", current_db_size, " }");
  }
  return "Invalid";
}

// ---------------------------------------------------------------------------
// Construction.

Pager::Pager(Options o)
    : db_file_(std::move(o.db_file)),
      wal_(std::move(o.wal)),
      io_(std::move(o.io)),
      buffer_pool_(std::move(o.buffer_pool)),
      encryption_enabled_(o.encryption_enabled),
      page_cache_(o.page_cache ? std::move(o.page_cache) : std::make_unique<PageCache>()),
      init_page_1_(o.init_page_1 ? std::move(o.init_page_1) : std::make_shared<InitPage1>()),
      allocate_page1_lock_(o.allocate_page1_lock ? std::move(o.allocate_page1_lock)
                                                 : std::make_shared<AllocatePage1Lock>()) {
  allocate_page1_state_.kind =
      init_page_1_->empty() ? AllocatePage1Kind::Done : AllocatePage1Kind::Start;
}

Pager::~Pager() { allocate_page1_lock_->release(this); }

void Pager::set_wal(WalRef wal) {
  {
    std::shared_lock g(io_ctx_mu_);
    if (wal) wal->set_io_context(io_ctx_);
  }
  wal_ = std::move(wal);
}

IOContext Pager::io_context() const {
  std::shared_lock g(io_ctx_mu_);
  return io_ctx_;
}

VResult<void> Pager::set_encryption_context(io::CipherMode mode,
                                            std::span<const std::uint8_t> key) {
  if (!encryption_enabled_) {
    return ombry::err(VarloError::invalid_argument(
        "encryption is an opt in feature. enable it via passing `--experimental-encryption`"));
  }
  PageSize ps = page_size();
  auto ctx = TRY(io::EncryptionContext::create(mode, key, ps.get()));
  {
    std::unique_lock g(io_ctx_mu_);
    io_ctx_ = IOContext::encryption(std::move(ctx));
  }
  if (!wal_) return {};
  {
    std::shared_lock g(io_ctx_mu_);
    wal_->set_io_context(io_ctx_);
  }
  clear_page_cache(false);
  set_schema_cookie(std::nullopt);
  return {};
}

void Pager::reset_checksum_context() {
  {
    std::unique_lock g(io_ctx_mu_);
    io_ctx_ = IOContext::none();
  }
  if (wal_) {
    std::shared_lock g(io_ctx_mu_);
    wal_->set_io_context(io_ctx_);
  }
}

VResult<void> Pager::begin_read_tx() {
  if (!wal_) return {};
  bool changed = TRY(wal_->begin_read_tx());
  if (changed) {
    // Another connection committed since this one last read: every cached
    // page may be stale.
    clear_page_cache(false);
    set_schema_cookie(std::nullopt);
  }
  return {};
}

VResult<void> Pager::begin_write_tx(std::uint8_t options) {
  if (!wal_) return {};
  return wal_->begin_write_tx(options);
}

void Pager::end_read_tx() {
  if (wal_) wal_->end_read_tx();
}

void Pager::end_write_tx() {
  if (wal_ && wal_->holds_write_lock()) wal_->end_write_tx();
}

// ---------------------------------------------------------------------------
// Header and page 1.

PageRef allocate_new_page(PageNumber page_no, BufferPool& pool) {
  auto page = std::make_shared<Page>(static_cast<std::size_t>(page_no));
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
  auto page = std::make_shared<Page>(1);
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
      return static_cast<std::uint8_t>(io::cipher_reserved_len(ctx.encryption_context()->mode()));
  }
  return 0;
}

std::uint8_t Pager::fresh_reserved_space() const {
  std::shared_lock g(io_ctx_mu_);
  return reserved_space_for(io_ctx_);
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
    std::unique_lock g(dirty_mu_);
    dirty_pages_.clear();
  } else {
    HeaderRefMut hdr = TRY(io::block(*io_, [&] { return HeaderRefMut::from_pager(*this); }));
    write_auto_vacuum_fields(hdr.get(), mode);
  }
  auto_vacuum_mode_.store(static_cast<std::uint8_t>(mode));
  return {};
}

VResult<void> Pager::set_initial_page_size(PageSize size) {
  if (db_initialized()) fatal("! self.db_initialized()");
  PageRef old = init_page_1_->load();
  DatabaseHeader h;
  std::memcpy(&h, old->get().as_ptr().data(), sizeof h);
  h.page_size = size;
  auto page = std::make_shared<Page>(1);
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

// ---------------------------------------------------------------------------
// Pages.

VResult<IOResult<PageReadResult>> Pager::read_page(PageNumber page_no) {
  if (page_no < 0) {
    return ombry::err(VarloError::internal(
        "pages in pager should be positive, negative might indicate unallocated pages from mvcc "
        "or any other nasty bug"));
  }
  const std::size_t idx = static_cast<std::size_t>(page_no);
  OMBRY_LOG(debug, kTarget, cat("read_page_nonblock(page_idx = ", idx, ")"));

  PendingRead pending;
  bool resumed = false;
  {
    std::shared_lock g(pending_mu_);
    auto it = pending_reads_.find(idx);
    if (it != pending_reads_.end()) {
      pending = it->second;
      resumed = true;
    }
  }

  if (!resumed) {
    {
      std::unique_lock g(cache_mu_);
      auto hit = page_cache_->get(idx);
      if (!hit.ok()) return ombry::err(hit.error().to_varlo());
      if (PageRef page = hit.value().value_or(nullptr)) {
        if (page->id() != idx) {
          return ombry::err(VarloError::internal(
              cat("attempted to read page but got different page | expected_page=", idx,
                  ", actual_page=", page->id())));
        }
        if (page->is_loaded()) return IOResult<PageReadResult>::Done(PageReadResult{page, {}});
        // Cached but still being read: wait on that read rather than spin.
        io::Completion inflight;
        {
          std::unique_lock pg(pending_mu_);
          auto it = inflight_reads_.find(idx);
          if (it != inflight_reads_.end()) inflight = it->second;
        }
        return wait_io<PageReadResult>(inflight);
      }
    }
    OMBRY_LOG(debug, kTarget, cat("read_page(page_idx = ", idx, ") = reading page from disk"));
    PageReadResult r = TRY(read_page_no_cache(page_no, std::nullopt, false));
    pending = PendingRead{r.completion, r.page};
    std::unique_lock g(pending_mu_);
    pending_reads_[idx] = pending;
  }

  {
    std::unique_lock g(cache_mu_);
    auto ins = page_cache_->insert(idx, pending.page);
    if (!ins.ok()) {
      switch (ins.error().kind()) {
        case CacheError::Kind::Full: {
          g.unlock();
          TRY_IO(try_spill_dirty_pages());
          g.lock();
          auto forced = page_cache_->force_insert_page(idx, pending.page);
          if (!forced.ok() && forced.error().kind() != CacheError::Kind::KeyExists) {
            return ombry::err(forced.error().to_varlo());
          }
          break;
        }
        case CacheError::Kind::KeyExists:
          return ombry::err(
              VarloError::internal("Page should not exist in cache after get() miss"));
        default:
          return ombry::err(ins.error().to_varlo());
      }
    }
  }

  {
    std::unique_lock g(pending_mu_);
    pending_reads_.erase(idx);
    if (pending.completion && !pending.completion.finished()) {
      if (inflight_reads_.size() >= 64) {
        std::erase_if(inflight_reads_, [](const auto& kv) { return kv.second.finished(); });
      }
      inflight_reads_[idx] = pending.completion;
    } else {
      inflight_reads_.erase(idx);
    }
  }
  return IOResult<PageReadResult>::Done(PageReadResult{pending.page, pending.completion});
}

VResult<PageReadResult> Pager::read_page_no_cache(PageNumber page_no,
                                                  std::optional<std::uint64_t> frame_watermark,
                                                  bool allow_empty_read) {
  if (page_no < 0) return ombry::err(VarloError::internal("page_idx >= 0"));
  const std::size_t idx = static_cast<std::size_t>(page_no);
  OMBRY_LOG(debug, kTarget, cat("read_page_no_cache(page_idx = ", idx, ")"));
  auto page = std::make_shared<Page>(idx);
  // A fresh image of page 1 brings a header not checked yet.
  if (idx == 1) header_size_checked_.store(false);
  std::shared_lock g(io_ctx_mu_);
  if (wal_) {
    auto frame = TRY(wal_->find_frame(idx, frame_watermark));
    if (frame) {
      io::Completion c = TRY(wal_->read_frame(*frame, page, *buffer_pool_));
      return PageReadResult{page, c};
    }
  } else if (frame_watermark && *frame_watermark != 0) {
    return ombry::err(VarloError::internal(
        "frame_watermark must be either None or Some(0) because DB has no WAL and read with "
        "other watermark is invalid"));
  }
  page->set_locked();
  auto c = begin_read_page(*db_file_, *buffer_pool_, page, idx, allow_empty_read, io_ctx_);
  if (!c.ok()) {
    page->clear_locked();
    return ombry::err(std::move(c).error());
  }
  return PageReadResult{page, c.value()};
}

VResult<void> Pager::add_dirty(const PageRef& page) {
  if (!page->is_loaded()) {
    return ombry::err(VarloError::internal(
        cat("page must be loaded in add_dirty() so its contents can be subjournaled | page_id=",
            page->id())));
  }
  TRY(subjournal_page_if_required(page));
  {
    std::unique_lock g(dirty_mu_);
    dirty_pages_.insert(static_cast<std::uint32_t>(page->id()));
  }
  if (!page->is_dirty() || page->is_spilled()) {
    std::unique_lock g(cache_mu_);
    if (page->id() != 1) {
      auto cached = page_cache_->peek(page->id());
      if (cached && *cached == page) page_cache_->decrement_evictable();
    }
  }
  page->clear_wal_tag();
  page->clear_spilled();
  page->set_dirty();
  return {};
}

VResult<void> Pager::upsert_page_in_cache(PageNumber page_no, const PageRef& page,
                                          bool require_dirty) {
  const auto page_idx = static_cast<std::size_t>(page_no);
  std::unique_lock g(cache_mu_);
  if (require_dirty && !page->is_dirty()) {
    return ombry::err(
        VarloError::internal(cat("page must be dirty for upsert | page_id=", page->id())));
  }
  auto r = page_cache_->force_upsert_page(page_idx, page);
  if (!r.ok()) {
    return ombry::err(VarloError::internal(
        cat("Failed to insert loaded page ", page_idx, " into cache: ", r.error().debug())));
  }
  page->set_loaded();
  page->clear_wal_tag();
  return {};
}

void Pager::clear_page_cache(bool clear_dirty) {
  invalidate_all_cursors();
  std::unique_lock dg(dirty_mu_);
  std::unique_lock cg(cache_mu_);
  dirty_pages_.for_each([&](std::uint32_t p) {
    if (auto page = page_cache_->peek(p)) (*page)->clear_dirty();
  });
  if (!page_cache_->clear(clear_dirty).ok()) fatal("Failed to clear page cache");
  {
    std::unique_lock pg(pending_mu_);
    inflight_reads_.clear();
  }
  if (clear_dirty) dirty_pages_.clear();
}

bool Pager::change_page_cache_size(std::size_t capacity) {
  std::unique_lock g(cache_mu_);
  if (capacity == page_cache_->capacity()) return false;
  while (page_cache_->len() > capacity) {
    if (!page_cache_->evict_one().ok()) return true;
  }
  page_cache_->set_capacity(capacity);
  return false;
}

std::vector<PageNumber> Pager::dirty_pages() const {
  std::shared_lock g(dirty_mu_);
  std::vector<PageNumber> out;
  out.reserve(dirty_pages_.size());
  dirty_pages_.for_each([&](std::uint32_t p) { out.push_back(p); });
  return out;
}

std::size_t Pager::dirty_page_count() const {
  std::shared_lock g(dirty_mu_);
  return dirty_pages_.size();
}

// ---------------------------------------------------------------------------
// Cursors.

Pager::CursorId Pager::register_cursor(PageNumber root_page, RegisteredCursor* cursor) {
  std::lock_guard g(cursor_mu_);
  CursorId id = next_cursor_id_++;
  cursor_registry_[root_page].push_back(CursorEntry{id, cursor});
  return id;
}

void Pager::unregister_cursor(PageNumber root_page, CursorId id) {
  std::lock_guard g(cursor_mu_);
  auto it = cursor_registry_.find(root_page);
  if (it == cursor_registry_.end()) return;
  auto& list = it->second;
  std::erase_if(list, [&](const CursorEntry& e) { return e.id == id; });
  if (list.empty()) cursor_registry_.erase(it);
}

std::vector<RegisteredCursor*> Pager::snapshot_peers_for_root(PageNumber root_page,
                                                              CursorId self) const {
  std::vector<RegisteredCursor*> out;
  std::lock_guard g(cursor_mu_);
  auto it = cursor_registry_.find(root_page);
  if (it == cursor_registry_.end() || it->second.size() < 2) return out;
  for (const auto& e : it->second) {
    if (e.id != self) out.push_back(e.cursor);
  }
  return out;
}

void Pager::invalidate_all_cursors() {
  std::vector<RegisteredCursor*> all;
  {
    std::lock_guard g(cursor_mu_);
    for (auto& [root, list] : cursor_registry_) {
      for (auto& e : list) all.push_back(e.cursor);
    }
  }
  for (RegisteredCursor* c : all) c->invalidate_btree_cache();
}

// ---------------------------------------------------------------------------
// Allocation, freelist and pointer map.

VResult<void> Pager::cache_insert_forced(PageNumber page_no, const PageRef& page) {
  std::unique_lock g(cache_mu_);
  auto r = page_cache_->force_insert_page(static_cast<std::size_t>(page_no), page);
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
  const auto page_id = static_cast<std::size_t>(page_no);
  OMBRY_LOG(trace, kTarget, cat("free_page(page_id=", page_id, ")"));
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
        if (page_id < 2 || page_id > db_size) {
          return ombry::err(
              VarloError::corrupt(cat("Invalid page number ", page_id, " for free operation")));
        }
        io::Completion c;
        if (page) {
          if (page->id() != page_id) {
            fatal(cat("free_page page id mismatch | expected=", page_id, ", actual=", page->id()));
          }
        } else {
          PageReadResult r = TRY_IO(read_page(static_cast<std::int64_t>(page_id)));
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
                                           static_cast<std::uint32_t>(page_id));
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
        if (p->id() != page_id) return ombry::err(VarloError::internal("page has unexpected id"));
        TRY(add_dirty(p));
        p->get().write_u32_no_offset(0, h.freelist_trunk_page.get());
        p->get().write_u32_no_offset(4, 0);
        h.freelist_trunk_page.set(static_cast<std::uint32_t>(page_id));
        reset();
        return IOResult<void>();
      }
    }
  }
}

VResult<IOResult<void>> Pager::ptrmap_put(PageNumber page_no, PtrmapType entry_type,
                                          PageNumber parent_no) {
  const auto page_idx = static_cast<std::uint32_t>(page_no);
  const auto parent_page_no = static_cast<std::uint32_t>(parent_no);
  OMBRY_LOG(trace, kTarget,
            cat("ptrmap_put(page_idx = ", page_idx, ", entry_type = ", ptrmap_type_name(entry_type),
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
      map_page->get().write_u32_no_offset(offset + 1, parent_page_no);
      pending.reset();
      return IOResult<void>();
    }
    PageRef page1 = TRY_IO(read_header_page());
    const DatabaseHeader& h = DatabaseHeader::view(page1->get().as_ptr());
    const std::size_t usable = std::size_t{h.page_size.get()} - h.reserved_space;
    if (page_idx < 3 || is_ptrmap_page(page_idx, usable)) {
      return ombry::err(VarloError::internal(cat("Cannot set ptrmap entry for page ", page_idx,
                                                 ": it's a header/ptrmap page or invalid.")));
    }
    auto [map_no, offset] = ptrmap_location(page_idx, usable);
    const std::size_t entries = usable / 5;
    if (page_idx < map_no + 1 || page_idx > map_no + entries) {
      return ombry::err(VarloError::internal(
          cat("Page ", page_idx, " is not mapped by the data page range [", map_no + 1, ", ",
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
  return IOResult<PageNumber>::Done(static_cast<PageNumber>(page->id()));
}

std::uint32_t Pager::freepage_list() {
  auto r = io::block(*io_, [&] {
    return with_header([](const DatabaseHeader& h) { return h.freelist_pages.get(); });
  });
  return r.ok() ? r.value() : 0;
}

// ---------------------------------------------------------------------------
// Commit and spill.

CommitState Pager::commit_state() const {
  std::shared_lock g(commit_mu_);
  return commit_info_.state;
}

void Pager::reset_commit_info() {
  std::unique_lock g(commit_mu_);
  commit_info_.reset();
}

io::Completion Pager::commit_completion() {
  std::unique_lock g(commit_mu_);
  if (commit_info_.group_completion) return commit_info_.group_completion;
  io::CompletionGroup group([](io::CompletionResult) {});
  for (const auto& c : commit_info_.completions) group.add(c);
  commit_info_.group_completion = std::move(group).build();
  return commit_info_.group_completion;
}

bool Pager::is_spilling() const {
  std::shared_lock g(spill_mu_);
  return spill_state_.kind != SpillState::Kind::Idle;
}

VResult<IOResult<void>> Pager::commit_tx(PagerConnection& conn, bool update_transaction_state) {
  if (conn.nested_statement_count() > 0) return IOResult<void>();
  if (!wal_) {
    TRY(clear_savepoints());
    return IOResult<void>();
  }
  const SyncMode sync = conn.sync_mode();
  for (;;) {
    CommitState st = commit_state();
    OMBRY_LOG(debug, kTarget, cat("commit_state: ", st.debug()));
    if (st.kind == CommitStateKind::AutoCheckpoint) break;
    bool auto_checkpoint =
        conn.database_has_mvcc_store() ? false : (conn.auto_checkpoint_switch() & 1) != 0;
    TRY_IO(commit_wal(auto_checkpoint, sync, conn.data_sync_retry()));
    wal_->end_write_tx();
    wal_->end_read_tx();
    auto ts = TransactionState::decode(conn.transaction_state_byte());
    bool schema_did_change = ts && ts->schema_did_change();
    OMBRY_LOG(debug, kTarget, cat("commit_tx: schema_did_change=", schema_did_change));
    if (schema_did_change) conn.publish_schema();
    if (commit_state().kind == CommitStateKind::AutoCheckpoint) break;
    if (update_transaction_state) conn.set_transaction_state(TransactionState::none());
    reset_commit_info();
    TRY(clear_savepoints());
    return IOResult<void>();
  }

  auto r = checkpoint(CheckpointMode::passive(), sync, false);
  if (!r.ok()) {
    OMBRY_LOG(debug, kTarget, cat("auto-checkpoint failed: ", r.error().to_string()));
    if (update_transaction_state) conn.set_transaction_state(TransactionState::none());
    reset_commit_info();
    clear_checkpoint_state();
    wal_->abort_checkpoint();
    TRY(clear_savepoints());
    return IOResult<void>();
  }
  if (r.value().is_io()) return std::move(r.value()).io();
  if (update_transaction_state) conn.set_transaction_state(TransactionState::none());
  reset_commit_info();
  TRY(clear_savepoints());
  return IOResult<void>();
}

VResult<IOResult<void>> Pager::commit_wal(bool auto_checkpoint, SyncMode sync_mode,
                                          bool data_sync_retry) {
  {
    std::unique_lock g(commit_mu_);
    if (commit_info_.state.kind == CommitStateKind::PrepareWal) commit_info_.reset();
  }
  while (is_spilling()) TRY_IO(try_spill_dirty_pages());
  auto r = commit_wal_inner(auto_checkpoint, sync_mode, data_sync_retry);
  if (!r.ok()) reset_commit_info();
  return r;
}

VResult<IOResult<void>> Pager::commit_wal_inner(bool auto_checkpoint, SyncMode sync_mode,
                                                bool data_sync_retry) {
  if (!wal_) return ombry::err(VarloError::internal("commit_wal() called without WAL"));
  CommitInfo& ci = commit_info_;
  auto set_state = [&](CommitStateKind k, std::uint32_t db_size = 0) {
    std::unique_lock g(commit_mu_);
    ci.state = CommitState{k, db_size};
  };
  auto group_io = [&]() -> VResult<IOResult<void>> {
    return IOResult<void>::IO(commit_completion());
  };

  for (;;) {
    CommitState st = commit_state();
    OMBRY_LOG(trace, kTarget, cat("commit_wal_inner state=", st.debug()));
    switch (st.kind) {
      case CommitStateKind::PrepareWal: {
        PageSize ps = page_size();
        auto c = TRY(wal_->prepare_wal_start(ps));
        if (c) {
          {
            std::unique_lock g(commit_mu_);
            ci.completions.assign(1, *c);
            ci.group_completion = io::Completion();
          }
          set_state(CommitStateKind::PrepareWalSync);
          PAGER_WAIT_ON(*c, void);
        } else {
          set_state(CommitStateKind::GetDbSize);
        }
        continue;
      }
      case CommitStateKind::PrepareWalSync: {
        // The header write must have succeeded before the sync marks it as
        // written, or frames would follow a header that is not on disk.
        {
          std::vector<io::Completion> header_writes;
          {
            std::unique_lock g(commit_mu_);
            header_writes.swap(ci.completions);
            ci.group_completion = io::Completion();
          }
          for (const auto& c : header_writes) PAGER_WAIT_ON(c, void);
        }
        io::Completion c = TRY(wal_->prepare_wal_finish(0));
        {
          std::unique_lock g(commit_mu_);
          ci.completions.assign(1, c);
        }
        set_state(CommitStateKind::GetDbSize);
        PAGER_WAIT_ON(c, void);
        std::unique_lock g(commit_mu_);
        ci.completions.clear();
        continue;
      }
      case CommitStateKind::GetDbSize: {
        {
          // The log sync issued at PrepareWalSync must have succeeded.
          std::vector<io::Completion> syncs;
          {
            std::unique_lock g(commit_mu_);
            syncs = ci.completions;
          }
          for (const auto& c : syncs) PAGER_WAIT_ON(c, void);
          std::unique_lock g(commit_mu_);
          ci.completions.clear();
          ci.group_completion = io::Completion();
        }
        PageRef page1 = TRY_IO(read_header_page());
        auto bytes = page1->get().as_ptr();
        if (bytes.size() < DATABASE_HEADER_SIZE)
          return ombry::err(VarloError::internal("buffer not loaded"));
        const DatabaseHeader& h = DatabaseHeader::view(bytes);
        schema_cookie_.store(h.schema_cookie.get());
        set_state(CommitStateKind::ScanAndIssueReads, h.database_size.get());
        continue;
      }
      case CommitStateKind::ScanAndIssueReads: {
        std::unique_lock cg(commit_mu_);
        std::shared_lock dg(dirty_mu_);
        if (dirty_pages_.empty()) {
          ci.state = CommitState{CommitStateKind::WaitSync, 0};
          continue;
        }
        const std::size_t n = dirty_pages_.size();
        ci.collected.clear();
        ci.collected.reserve(std::min(n, kMaxFramesPerBatch));
        ci.completions.clear();
        ci.completions.reserve(n / 4);
        ci.group_completion = io::Completion();
        ci.batch.reserve(std::min(n, kMaxFramesPerBatch));
        std::optional<VarloError> failure;
        {
          std::unique_lock pg(cache_mu_);
          dirty_pages_.for_each([&](std::uint32_t p) {
            if (failure) return;
            if (page_cache_->contains_key(p)) {
              ci.collected.push_back(CollectedPage{p, nullptr});
              return;
            }
            // A spilled page that was evicted: read its newest image back.
            auto r = read_page_no_cache(p, std::nullopt, false);
            if (!r.ok()) {
              failure = std::move(r).error();
              return;
            }
            if (r.value().completion.failed()) {
              failure = completion_varlo(*r.value().completion.get_error());
              return;
            }
            ci.collected.push_back(CollectedPage{p, r.value().page});
            if (!r.value().completion.finished()) ci.completions.push_back(r.value().completion);
          });
        }
        if (failure) return ombry::err(std::move(*failure));
        if (!ci.completions.empty()) {
          ci.state = CommitState{CommitStateKind::WaitBatchedReads, st.db_size};
          dg.unlock();
          cg.unlock();
          return group_io();
        }
        ci.state = CommitState{CommitStateKind::PrepareFrames, st.db_size};
        continue;
      }
      case CommitStateKind::WaitBatchedReads: {
        std::vector<io::Completion> cs;
        {
          std::shared_lock g(commit_mu_);
          cs = ci.completions;
        }
        for (const auto& c : cs) {
          if (!c.finished()) return group_io();
        }
        for (const auto& c : cs) {
          if (c.failed())
            return ombry::err(VarloError(CompletionError::io(IoErrorKind::Other, "read")));
        }
        {
          std::unique_lock g(commit_mu_);
          ci.completions.clear();
          ci.group_completion = io::Completion();
        }
        set_state(CommitStateKind::PrepareFrames, st.db_size);
        continue;
      }
      case CommitStateKind::PrepareFrames: {
        std::unique_lock cg(commit_mu_);
        const PageSize ps = page_size();
        {
          std::unique_lock pg(cache_mu_);
          while (ci.prepare_cursor < ci.collected.size()) {
            while (ci.prepare_cursor < ci.collected.size() &&
                   ci.batch.size() < kMaxFramesPerBatch) {
              const CollectedPage& entry = ci.collected[ci.prepare_cursor];
              PageRef page = entry.fetched;
              if (!page) {
                auto got = page_cache_->get(entry.page_no);
                if (!got.ok()) return ombry::err(got.error().to_varlo());
                page = got.value().value_or(nullptr);
                if (!page) fatal("page evicted between scan and prepare");
              }
              if (!page->is_loaded() || !page->get().has_buffer()) {
                return ombry::err(VarloError::internal(
                    cat("dirty page ", page->id(), " has no buffer loaded at commit time")));
              }
              if (!page->get().overflow_cells.empty()) {
                fatal(cat("dirty page still has overflow cells at commit time | page_id=",
                          page->id()));
              }
              ++ci.prepare_cursor;
              ci.batch.push_back(std::move(page));
            }
            std::vector<PageRef> batch;
            batch.swap(ci.batch);
            const bool last = ci.prepare_cursor >= ci.collected.size();
            for (const auto& p : batch) p->set_write_pending();
            const PreparedFrames* prev = ci.prepared.empty() ? nullptr : &ci.prepared.back();
            PreparedFrames frames = TRY(wal_->prepare_frames(
                batch, ps, last ? std::optional<std::uint32_t>(st.db_size) : std::nullopt, prev));
            OMBRY_LOG(debug, kTarget, cat("prepare_collected_frames: offset=", frames.offset));
            ci.prepared.push_back(std::move(frames));
          }
        }
        if (ci.prepared.empty()) {
          std::shared_lock dg(dirty_mu_);
          if (!dirty_pages_.empty()) fatal("dirty pages must be empty if no frames prepared");
          return IOResult<void>();
        }
        io::FileRef file = TRY(wal_->wal_file());
        // All batches in one submission, so the frame writes go out together;
        // a run written short fails its completion.
        io::WriteBatch writes(std::move(file));
        for (const auto& pf : ci.prepared) {
          if (!pf.buffers.empty()) writes.add_run(pf.offset, pf.buffers);
        }
        ci.completions = TRY(std::move(writes).submit());
        ci.group_completion = io::Completion();
        ci.state = CommitState{CommitStateKind::WaitWrites, 0};
        continue;
      }
      case CommitStateKind::WaitWrites: {
        std::vector<io::Completion> cs;
        {
          std::shared_lock g(commit_mu_);
          cs = ci.completions;
        }
        for (const auto& c : cs) {
          if (!c.finished()) return group_io();
        }
        bool failed =
            std::any_of(cs.begin(), cs.end(), [](const io::Completion& c) { return c.failed(); });
        {
          std::unique_lock g(commit_mu_);
          ci.completions.clear();
          ci.group_completion = io::Completion();
          if (failed) ci.prepared.clear();
        }
        if (failed) return ombry::err(VarloError(CompletionError::io(IoErrorKind::Other, "write")));
        set_state(CommitStateKind::WaitSync);
        continue;
      }
      case CommitStateKind::WaitSync: {
        std::unique_lock g(commit_mu_);
        if (ci.completions.size() > 1)
          fatal("WaitSync expects at most one in-flight fsync completion");
        if (ci.completions.empty() && sync_mode == SyncMode::Full &&
            (!ci.prepared.empty() || wal_->is_dirty())) {
          io::Completion c = TRY(wal_->sync(0));
          ci.completions.push_back(std::move(c));
        }
        if (!ci.completions.empty()) {
          io::Completion c = ci.completions.front();
          if (!c.finished()) return IOResult<void>::IO(c);
          if (auto e = c.get_error()) {
            ci.completions.clear();
            ci.prepared.clear();
            if (data_sync_retry) {
              return ombry::err(VarloError(CompletionError::io(IoErrorKind::Other, "sync")));
            }
            fatal(cat("fsync error (data_sync_retry=off): ", e->to_string()));
          }
          ci.completions.clear();
        }
        if (ci.prepared.empty()) return IOResult<void>();
        ci.state = CommitState{CommitStateKind::WalCommitDone, 0};
        continue;
      }
      case CommitStateKind::WalCommitDone: {
        std::unique_lock g(commit_mu_);
        wal_->commit_prepared_frames(ci.prepared);
        wal_->finalize_committed_pages(ci.prepared);
        TRY(wal_->finish_append_frames_commit());
        {
          std::unique_lock dg(dirty_mu_);
          dirty_pages_.clear();
        }
        ci.prepared.clear();
        if (auto_checkpoint && wal_->should_checkpoint()) {
          ci.state = CommitState{CommitStateKind::AutoCheckpoint, 0};
        }
        return IOResult<void>();
      }
      case CommitStateKind::AutoCheckpoint:
        fatal("checkpoint must be handled externally");
    }
  }
}

void Pager::mark_spilled_pages(const std::vector<PinGuard>& pages) {
  std::unique_lock g(cache_mu_);
  std::size_t count = 0;
  for (const auto& guard : pages) {
    Page& p = *guard.page();
    if (p.has_wal_tag()) {
      if (p.id() != 1) {
        auto cached = page_cache_->peek(p.id());
        if (cached && *cached == guard.page()) page_cache_->increment_evictable();
      }
      p.set_spilled();
      ++count;
    } else {
      OMBRY_LOG(debug, kTarget,
                cat("try_spill_dirty_pages: page ", p.id(),
                    " modified during write, not marking as spilled"));
    }
  }
  if (count == 0) {
    OMBRY_LOG(warn, kTarget,
              cat("try_spill_dirty_pages: no pages marked as spilled out of ", pages.size(),
                  ", all were modified during write"));
  } else {
    OMBRY_LOG(trace, kTarget,
              cat("try_spill_dirty_pages: successfully spilled ", count, " / ", pages.size(),
                  " pages to WAL"));
  }
}

void Pager::finish_ephemeral_spill(const std::vector<PinGuard>& pages) {
  for (const auto& guard : pages) {
    // A completed write cleared the dirty flag and the tag in its callback.
    // A page still marked write-pending was not written whole (a short
    // write): it stays dirty so it is written again, never dropped.
    if (guard->is_write_pending()) {
      guard->clear_wal_tag();
      OMBRY_LOG(debug, kTarget,
                cat("try_spill_dirty_pages: page ", guard->id(), " not fully written, kept dirty"));
    }
  }
}

VResult<IOResult<void>> Pager::spill_to_db_file(std::vector<PinGuard> pages) {
  for (auto& p : pages) p->set_write_pending();
  std::vector<io::Completion> started;
  for (auto& p : pages) {
    auto c = begin_write_btree_page(*this, p.page());
    if (!c.ok()) {
      auto cancel = io_->cancel(started);
      if (!cancel.ok()) return ombry::err(std::move(cancel).error());
      auto drain = io_->drain_completions(started);
      if (!drain.ok()) return ombry::err(std::move(drain).error());
      return ombry::err(std::move(c).error());
    }
    started.push_back(c.value());
  }
  for (const auto& c : started) {
    if (!c.succeeded()) {
      std::unique_lock g(spill_mu_);
      spill_state_ =
          SpillState{SpillState::Kind::WritingEphemeral, std::move(pages), std::move(started)};
      for (const auto& c2 : spill_state_.completions) {
        if (!c2.succeeded()) return IOResult<void>::IO(c2);
      }
    }
  }
  finish_ephemeral_spill(pages);
  OMBRY_LOG(trace, kTarget,
            cat("try_spill_dirty_pages: successfully spilled ", pages.size(), " pages to disk"));
  return IOResult<void>();
}

VResult<IOResult<void>> Pager::spill_append_frames_to_wal(std::vector<PinGuard> pages) {
  if (!wal_) fatal("spill_append_frames_to_wal requires a WAL");
  PageSize ps = page_size_or_default();
  std::vector<PageRef> refs;
  refs.reserve(pages.size());
  for (auto& p : pages) TRY(subjournal_page_if_required(p.page()));
  for (auto& p : pages) {
    p->set_write_pending();
    refs.push_back(p.page());
  }
  io::Completion c = TRY(wal_->append_frames_vectored(refs, ps));
  if (!c.finished()) {
    std::unique_lock g(spill_mu_);
    spill_state_ = SpillState{SpillState::Kind::AppendingFrames, std::move(pages), {c}};
    return IOResult<void>::IO(c);
  }
  if (auto e = c.get_error()) {
    // The log's position already covers these frames; letting a commit
    // follow them would chain its frames after bytes that never arrived.
    // Stay in this state so the commit keeps failing until the rollback.
    std::unique_lock g(spill_mu_);
    spill_state_ = SpillState{SpillState::Kind::AppendingFrames, std::move(pages), {c}};
    return ombry::err(completion_varlo(*e));
  }
  mark_spilled_pages(pages);
  return IOResult<void>();
}

VResult<IOResult<void>> Pager::try_spill_dirty_pages() {
  for (;;) {
    SpillState st;
    {
      std::shared_lock g(spill_mu_);
      st = spill_state_;
    }
    switch (st.kind) {
      case SpillState::Kind::Idle: {
        CacheResult<SpillCheck> check = [&] {
          std::unique_lock g(cache_mu_);
          return page_cache_->check_spill(kMaxFramesPerBatch);
        }();
        if (!check.ok()) {
          OMBRY_LOG(debug, kTarget, "try_spill_dirty_pages: cache full, no spillable pages");
          return IOResult<void>();
        }
        auto* pages = std::get_if<std::vector<PinGuard>>(&check.value());
        if (!pages || pages->empty()) return IOResult<void>();
        OMBRY_LOG(debug, kTarget, cat("try_spill_dirty_pages: spilling ", pages->size(), " pages"));
        if (!wal_) return spill_to_db_file(std::move(*pages));
        auto c = TRY(wal_->prepare_wal_start(page_size_or_default()));
        if (c) {
          std::unique_lock g(spill_mu_);
          spill_state_ = SpillState{SpillState::Kind::PreparingWalStart, std::move(*pages), {*c}};
          continue;
        }
        return spill_append_frames_to_wal(std::move(*pages));
      }
      case SpillState::Kind::PreparingWalStart: {
        if (!wal_) fatal("PreparingWalStart requires a WAL");
        PAGER_WAIT_ON(st.completions.front(), void);
        io::Completion c = TRY(wal_->prepare_wal_finish(0));
        std::unique_lock g(spill_mu_);
        spill_state_ = SpillState{SpillState::Kind::PreparingWalFinish, std::move(st.pages), {c}};
        continue;
      }
      case SpillState::Kind::PreparingWalFinish: {
        PAGER_WAIT_ON(st.completions.front(), void);
        {
          std::unique_lock g(spill_mu_);
          spill_state_ = SpillState{};
        }
        return spill_append_frames_to_wal(std::move(st.pages));
      }
      case SpillState::Kind::AppendingFrames:
      case SpillState::Kind::WritingEphemeral: {
        for (const auto& c : st.completions) PAGER_WAIT_ON(c, void);
        if (st.kind == SpillState::Kind::AppendingFrames) {
          mark_spilled_pages(st.pages);
        } else {
          finish_ephemeral_spill(st.pages);
          OMBRY_LOG(trace, kTarget,
                    cat("try_spill_dirty_pages: successfully spilled ", st.pages.size(),
                        " pages to disk"));
        }
        std::unique_lock g(spill_mu_);
        spill_state_ = SpillState{};
        return IOResult<void>();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Checkpoint.

bool Pager::is_checkpointing() const {
  std::shared_lock g(checkpoint_mu_);
  return checkpoint_state_.phase != CheckpointPhaseKind::NotCheckpointing;
}

CheckpointPhaseKind Pager::checkpoint_phase() const {
  std::shared_lock g(checkpoint_mu_);
  return checkpoint_state_.phase;
}

void Pager::clear_checkpoint_state() {
  std::optional<CheckpointResult> dropped;
  {
    std::unique_lock g(checkpoint_mu_);
    dropped = std::move(checkpoint_state_.result);
    checkpoint_state_.reset_phase();
  }
  // Dropping the kept result releases the log's checkpoint locks.
  if (dropped) dropped->release_guard();
}

void Pager::cleanup_after_checkpoint_failure() {
  clear_checkpoint_state();
  {
    std::unique_lock g(commit_mu_);
    commit_info_.state = CommitState{};
  }
  if (wal_) wal_->abort_checkpoint();
}

VResult<IOResult<CheckpointResult>> Pager::checkpoint(CheckpointMode mode, SyncMode sync_mode,
                                                      bool clear_cache) {
  return checkpoint_inner(mode, sync_mode, clear_cache, false);
}

VResult<IOResult<CheckpointResult>> Pager::checkpoint_inner(CheckpointMode mode, SyncMode sync_mode,
                                                            bool clear_cache,
                                                            bool held_checkpoint_lock) {
  if (!wal_) return ombry::err(VarloError::internal("checkpoint() called on database without WAL"));
  CheckpointState& cs = checkpoint_state_;
  auto set_phase = [&](CheckpointPhaseKind p) {
    std::unique_lock g(checkpoint_mu_);
    cs.phase = p;
  };
  using R = CheckpointResult;
  for (;;) {
    CheckpointPhaseKind phase = checkpoint_phase();
    switch (phase) {
      case CheckpointPhaseKind::NotCheckpointing: {
        std::unique_lock g(checkpoint_mu_);
        cs.reset_phase();
        cs.phase = CheckpointPhaseKind::Checkpoint;
        cs.sync_mode = sync_mode;
        cs.clear_cache = clear_cache;
        cs.mode = mode;
        cs.held_checkpoint_lock = held_checkpoint_lock;
        continue;
      }
      case CheckpointPhaseKind::Checkpoint: {
        const CheckpointMode m = *cs.mode;
        // Frames reach the database file only once they are durable in the
        // log: otherwise a power loss could keep part of a backfill in the
        // database file while the log loses the commit it came from.
        if (cs.sync_mode != SyncMode::Off) {
          if (!cs.wal_sync_issued && wal_->get_max_frame_in_wal() > wal_->backfill_frame()) {
            io::Completion c = TRY(wal_->sync(0));
            std::unique_lock g(checkpoint_mu_);
            cs.wal_sync_issued = true;
            cs.pending = c;
          }
          if (cs.pending) {
            PAGER_WAIT_ON(cs.pending, R);
            std::unique_lock g(checkpoint_mu_);
            cs.pending = io::Completion();
          }
        }
        auto r = cs.held_checkpoint_lock ? wal_->vacuum_checkpoint_with_held_lock(*this)
                                         : wal_->checkpoint(*this, m);
        if (!r.ok()) return ombry::err(std::move(r).error());
        if (r.value().is_io()) return std::move(r.value()).io();
        CheckpointResult res = std::move(r.value()).value();
        CheckpointPhaseKind next;
        const bool copied = res.wal_checkpoint_backfilled > 0;
        if (m.kind == CheckpointMode::Kind::Truncate &&
            res.wal_max_frame == res.wal_total_backfilled) {
          next = CheckpointPhaseKind::TruncateDbFile;
        } else if (cs.sync_mode != SyncMode::Off && copied) {
          next = CheckpointPhaseKind::SyncDbFile;
        } else if (cs.sync_mode == SyncMode::Off && copied &&
                   (m.kind == CheckpointMode::Kind::Passive ||
                    m.kind == CheckpointMode::Kind::Full)) {
          // Nothing is synced at synchronous OFF, but the backfill must still
          // be published: without it the log is never rewound and grows
          // without bound.
          std::unique_lock g(checkpoint_mu_);
          cs.backfill_count = res.wal_total_backfilled;
          next = CheckpointPhaseKind::PublishBackfill;
        } else {
          next = CheckpointPhaseKind::Finish;
        }
        std::optional<CheckpointResult> old;
        {
          std::unique_lock g(checkpoint_mu_);
          old = std::move(cs.result);
          cs.result = std::move(res);
          cs.phase = next;
        }
        if (old) old->release_guard();
        continue;
      }
      case CheckpointPhaseKind::TruncateDbFile: {
        if (!cs.mode || cs.mode->kind != CheckpointMode::Kind::Truncate) {
          fatal("mode should be truncate in CheckpointPhase::TruncateDbFile");
        }
        if (!cs.result) fatal("result should be set");
        if (!cs.result->db_truncate_sent) {
          if (!cs.page1_refreshed) {
            {
              std::unique_lock g(cache_mu_);
              auto d = page_cache_->delete_page(1);
              if (!d.ok()) return ombry::err(d.error().to_varlo());
            }
            std::unique_lock g(checkpoint_mu_);
            cs.page1_refreshed = true;
          }
          PageRef page1 = TRY_IO(read_header_page());
          const DatabaseHeader& h = DatabaseHeader::view(page1->get().as_ptr());
          schema_cookie_.store(h.schema_cookie.get());
          const std::uint64_t n = h.database_size.get();
          const std::uint64_t p = PageSize::is_valid(page_size_.load()) ? page_size_.load() : 4096;
          auto size = db_file_->size();
          if (!size.ok()) {
            OMBRY_LOG(debug, kTarget,
                      cat("checkpoint(TRUNCATE): db_file.size unavailable, skipping db truncate "
                          "pre-check: ",
                          size.error().to_string()));
          } else if (size.value() > p * n) {
            const std::uint64_t target = p * n;
            io::Completion c = io::Completion::new_trunc([target](io::CompletionResult r) {
              if (r.ok()) {
                OMBRY_LOG(trace, kTarget,
                          cat("Database file truncated to expected size: ", target, " bytes"));
              }
            });
            io::Completion issued = TRY(db_file_->truncate(target, c));
            {
              std::unique_lock g(checkpoint_mu_);
              cs.result->db_truncate_sent = true;
              cs.pending = issued;
            }
            return IOResult<R>::IO(issued);
          }
        }
        if (cs.pending) {
          PAGER_WAIT_ON(cs.pending, R);
          std::unique_lock g(checkpoint_mu_);
          cs.pending = io::Completion();
        }
        set_phase(cs.sync_mode != SyncMode::Off ? CheckpointPhaseKind::SyncDbFile
                                                : CheckpointPhaseKind::TruncateWalFile);
        continue;
      }
      case CheckpointPhaseKind::SyncDbFile: {
        if (!cs.result) fatal("result should be set");
        if (!cs.result->db_sync_sent) {
          io::Completion c = TRY(begin_sync(*db_file_, syncing_, 0));
          {
            std::unique_lock g(checkpoint_mu_);
            cs.result->db_sync_sent = true;
            cs.pending = c;
          }
          return IOResult<R>::IO(c);
        }
        // A failed fsync of the database file ends the checkpoint here:
        // nothing is published, restarted or truncated after it, because
        // the copied pages may not be on disk while the log still is.
        if (cs.pending) PAGER_WAIT_ON(cs.pending, R);
        if (syncing_->load()) fatal("syncing should be done");
        if (!cs.mode) fatal("mode should be set");
        {
          std::unique_lock g(checkpoint_mu_);
          cs.pending = io::Completion();
        }
        const auto k = cs.mode->kind;
        if ((k == CheckpointMode::Kind::Passive || k == CheckpointMode::Kind::Full) &&
            cs.result->wal_checkpoint_backfilled > 0) {
          std::unique_lock g(checkpoint_mu_);
          cs.identity_buffer = io::Buffer::new_temporary(512);
          cs.bytes_read = std::make_shared<std::atomic<std::size_t>>(SIZE_MAX);
          cs.backfill_count = cs.result->wal_total_backfilled;
          cs.read_issued = false;
          cs.phase = CheckpointPhaseKind::ReadDbIdentity;
        } else {
          set_phase(k == CheckpointMode::Kind::Truncate ? CheckpointPhaseKind::TruncateWalFile
                                                        : CheckpointPhaseKind::Finish);
        }
        continue;
      }
      case CheckpointPhaseKind::ReadDbIdentity: {
        if (!cs.read_issued) {
          auto bytes_read = cs.bytes_read;
          io::Completion c =
              io::Completion::new_read(cs.identity_buffer, [bytes_read](io::ReadResult r) {
                if (r.ok())
                  bytes_read->store(static_cast<std::size_t>(std::max(r.value().bytes, 0)));
                return std::optional<CompletionError>();
              });
          io::Completion issued = TRY(db_file_->read_header(c));
          {
            std::unique_lock g(checkpoint_mu_);
            cs.read_issued = true;
            cs.pending = issued;
          }
          return IOResult<R>::IO(issued);
        }
        if (cs.pending) PAGER_WAIT_ON(cs.pending, R);
        const std::size_t got = cs.bytes_read->load();
        if (got == SIZE_MAX || got < DATABASE_HEADER_SIZE) {
          return ombry::err(
              VarloError::corrupt("database header unreadable after checkpoint sync"));
        }
        auto identity =
            TRY(database_identity_from_header(cs.identity_buffer->as_slice().subspan(0, got)));
        if (!identity)
          return ombry::err(
              VarloError::corrupt("database header unreadable after checkpoint sync"));
        auto proof = TRY(wal_->install_durable_backfill_proof(cs.backfill_count, *identity, 0));
        std::unique_lock g(checkpoint_mu_);
        if (proof) {
          cs.pending = *proof;
          cs.phase = CheckpointPhaseKind::InstallBackfillProof;
          return IOResult<R>::IO(*proof);
        }
        cs.pending = io::Completion();
        cs.phase = CheckpointPhaseKind::PublishBackfill;
        continue;
      }
      case CheckpointPhaseKind::InstallBackfillProof: {
        if (cs.pending) PAGER_WAIT_ON(cs.pending, R);
        std::unique_lock g(checkpoint_mu_);
        cs.pending = io::Completion();
        cs.phase = CheckpointPhaseKind::PublishBackfill;
        continue;
      }
      case CheckpointPhaseKind::PublishBackfill: {
        if (!cs.result) fatal("result should be set");
        const CheckpointResult& r = *cs.result;
        if (r.wal_checkpoint_backfilled == 0) {
          fatal(cat(
              "PublishBackfill phase requires frames backfilled during checkpoint | "
              "publish_backfill=",
              cs.backfill_count, ", wal_max_frame=", r.wal_max_frame, ", wal_total_backfilled=",
              r.wal_total_backfilled, ", wal_checkpoint_backfilled=", r.wal_checkpoint_backfilled));
        }
        if (cs.backfill_count != r.wal_total_backfilled) {
          fatal(cat("PublishBackfill target must match checkpoint result | publish_backfill=",
                    cs.backfill_count, ", wal_total_backfilled=", r.wal_total_backfilled));
        }
        if (r.wal_total_backfilled > r.wal_max_frame) {
          fatal(
              cat("checkpoint result cannot backfill beyond WAL max frame | wal_total_backfilled=",
                  r.wal_total_backfilled, ", wal_max_frame=", r.wal_max_frame));
        }
        wal_->publish_backfill(cs.backfill_count);
        set_phase(cs.mode->kind == CheckpointMode::Kind::Truncate
                      ? CheckpointPhaseKind::TruncateWalFile
                      : CheckpointPhaseKind::Finish);
        continue;
      }
      case CheckpointPhaseKind::TruncateWalFile: {
        if (!cs.mode || cs.mode->kind != CheckpointMode::Kind::Truncate) {
          fatal("mode should be truncate in CheckpointPhase::TruncateWalFile");
        }
        if (!cs.result) fatal("result should be set");
        while (!cs.result->wal_truncate_sent || !cs.result->wal_sync_sent) {
          TRY_IO(wal_->truncate_wal(*cs.result, 0));
        }
        set_phase(CheckpointPhaseKind::Finish);
        continue;
      }
      case CheckpointPhaseKind::Finish: {
        std::optional<CheckpointResult> result;
        bool clear;
        {
          std::unique_lock g(checkpoint_mu_);
          if (!cs.result) fatal("result should be set");
          result = std::move(cs.result);
          clear = cs.clear_cache;
          cs.reset_phase();
        }
        if (clear) {
          invalidate_all_cursors();
          std::unique_lock g(cache_mu_);
          auto r = page_cache_->clear(false);
          if (!r.ok()) {
            result->release_guard();
            return ombry::err(
                VarloError::internal(cat("Failed to clear page cache: ", r.error().debug())));
          }
        }
        result->release_guard();
        return IOResult<R>::Done(std::move(*result));
      }
    }
  }
}

VResult<CheckpointResult> Pager::blocking_checkpoint(CheckpointMode mode, SyncMode sync_mode) {
  for (;;) {
    auto r = checkpoint(mode, sync_mode, true);
    if (!r.ok()) {
      // The checkpoint is abandoned: release its locks now rather than
      // leave them held until some later caller clears the state.
      clear_checkpoint_state();
      return ombry::err(std::move(r).error());
    }
    if (r.value().is_done()) return std::move(r.value()).value();
    auto w = io_->wait_for_completion(r.value().io().single);
    if (!w.ok()) {
      clear_checkpoint_state();
      return ombry::err(std::move(w).error());
    }
  }
}

VResult<void> Pager::checkpoint_shutdown(std::uint8_t auto_checkpoint_switch, SyncMode sync_mode) {
  if (!wal_)
    return ombry::err(VarloError::internal("checkpoint_shutdown() called on database without WAL"));
  io::Completion c = TRY(wal_->sync(0));
  TRY(io_->wait_for_completion(c));
  if ((auto_checkpoint_switch & 1) == 0) return {};
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto r = blocking_checkpoint(CheckpointMode::truncate(), sync_mode);
    if (r.ok()) return {};
    if (r.error().kind() != VarloError::Kind::Busy) return {};
  }
  OMBRY_LOG(warn, kTarget, "Failed to checkpoint WAL on shutdown after 3 attempts, giving up");
  return {};
}

VResult<void> Pager::begin_vacuum_blocking_tx() {
  if (!init_page_1_->empty()) {
    return ombry::err(VarloError::internal(
        "begin_vacuum_blocking_tx can be done on an initialized database (page 1 must already be "
        "allocated)"));
  }
  if (!wal_) return ombry::err(VarloError::internal("begin_vacuum_blocking_tx requires WAL mode"));
  TRY(wal_->begin_vacuum_blocking_tx());
  clear_page_cache(false);
  set_schema_cookie(std::nullopt);
  return {};
}

VResult<std::optional<PageRef>> Pager::cache_get_for_checkpoint(std::uint64_t page_no,
                                                                std::uint64_t frame,
                                                                std::uint32_t epoch) {
  std::unique_lock g(cache_mu_);
  auto got = page_cache_->get(static_cast<std::size_t>(page_no));
  if (!got.ok()) return ombry::err(got.error().to_varlo());
  PageRef page = got.value().value_or(nullptr);
  if (!page) return std::optional<PageRef>();
  const std::uint64_t tag = page->wal_tag();
  if (page->has_wal_tag() && wal_tag_frame(tag) == frame && wal_tag_epoch(tag) == epoch &&
      !page->is_dirty() && page->is_loaded() && !page->is_locked()) {
    OMBRY_LOG(debug, kTarget,
              cat("cache_get_for_checkpoint: page ", page_no, " frame ", frame, " is valid"));
    return std::optional<PageRef>(page);
  }
  OMBRY_LOG(trace, kTarget,
            cat("cache_get_for_checkpoint: page ", page_no, " has frame/tag (", wal_tag_frame(tag),
                ", ", wal_tag_epoch(tag), "): (dirty=", page->is_dirty(), "), need frame ", frame,
                " and seq ", epoch));
  return std::optional<PageRef>();
}

VResult<std::vector<io::Completion>> Pager::write_pages(
    const std::vector<std::pair<std::size_t, io::BufferRef>>& batch,
    const std::shared_ptr<std::atomic<bool>>& done,
    const std::shared_ptr<io::OnceCell<CompletionError>>& error) {
  return write_pages_vectored(*this, batch, VectoredWriteState{done, error});
}

VResult<io::Completion> Pager::sync_database_file() { return begin_sync(*db_file_, syncing_, 0); }

bool Pager::synchronous_off() {
  std::shared_lock g(checkpoint_mu_);
  return checkpoint_state_.sync_mode == SyncMode::Off;
}

// ---------------------------------------------------------------------------
// Savepoints, subjournal and rollback.

VResult<void> Pager::open_subjournal() {
  std::unique_lock g(subjournal_mu_);
  if (subjournal_) return {};
  subjournal_ = TRY(Subjournal::open(io_->get_memory_io()));
  return {};
}

VResult<void> Pager::try_use_subjournal() {
  std::shared_lock g(subjournal_mu_);
  if (!subjournal_) fatal("subjournal must be opened");
  if (!subjournal_->try_start_use()) return ombry::err(VarloError::busy());
  return {};
}

void Pager::stop_use_subjournal() {
  std::shared_lock g(subjournal_mu_);
  if (!subjournal_) fatal("subjournal must be opened");
  if (!subjournal_->in_use()) fatal("try_start_use must succeed before stop_use call");
  subjournal_->stop_use();
}

std::size_t Pager::savepoint_count() const {
  std::shared_lock g(savepoints_mu_);
  return savepoints_.size();
}

VResult<void> Pager::open_savepoint_with_kind(SavepointKind kind, std::uint32_t db_size,
                                              std::uint64_t caller_value) {
  std::uint64_t start;
  {
    std::shared_lock g(savepoints_mu_);
    start = savepoints_.empty() ? 0 : savepoints_.back()->write_offset();
  }
  std::optional<SavepointWalPosition> pos;
  if (wal_ && wal_->holds_write_lock()) {
    pos = SavepointWalPosition{wal_->get_max_frame(), wal_->get_last_checksum(),
                               wal_->get_checkpoint_seq()};
  }
  auto sp = std::make_shared<Savepoint>(std::move(kind), start, pos, caller_value, db_size);
  std::unique_lock g(savepoints_mu_);
  savepoints_.push_back(std::move(sp));
  return {};
}

namespace {
VResult<void> truncate_subjournal(Subjournal* sj, std::uint64_t len) {
  if (!sj) return {};
  return sj->truncate(len);
}
}  // namespace

VResult<void> Pager::release_savepoint() {
  std::unique_lock g(savepoints_mu_);
  if (savepoints_.empty() || !savepoints_.back()->kind().is_statement()) return {};
  auto removed = savepoints_.back();
  savepoints_.pop_back();
  if (!savepoints_.empty()) {
    savepoints_.back()->set_write_offset(removed->write_offset());
    return {};
  }
  std::shared_lock sg(subjournal_mu_);
  return truncate_subjournal(subjournal_.get(), 0);
}

VResult<bool> Pager::rollback_to_newest_savepoint() {
  std::unique_lock g(savepoints_mu_);
  if (savepoints_.empty() || !savepoints_.back()->kind().is_statement()) return false;
  auto removed = savepoints_.back();
  savepoints_.pop_back();
  SavepointSnapshot snap = removed->snapshot();
  TRY(rollback_to_snapshot(snap, removed->write_offset()));
  if (!savepoints_.empty()) savepoints_.back()->set_write_offset(snap.start_offset);
  return true;
}

VResult<ReleaseSavepointResult> Pager::release_named_savepoint(std::string_view name) {
  std::unique_lock g(savepoints_mu_);
  std::optional<std::size_t> found;
  for (std::size_t i = savepoints_.size(); i-- > 0;) {
    const auto* named = savepoints_[i]->kind().as_named();
    if (named && named->name == name) {
      found = i;
      break;
    }
  }
  if (!found) return ReleaseSavepointResult::NotFound;
  if (*found == 0 && savepoints_[0]->kind().as_named()->starts_transaction) {
    return ReleaseSavepointResult::CommitTransaction;
  }
  const std::uint64_t newest_offset = savepoints_.back()->write_offset();
  savepoints_.erase(savepoints_.begin() + static_cast<std::ptrdiff_t>(*found), savepoints_.end());
  if (!savepoints_.empty()) {
    savepoints_.back()->set_write_offset(newest_offset);
  } else {
    std::shared_lock sg(subjournal_mu_);
    TRY(truncate_subjournal(subjournal_.get(), 0));
  }
  return ReleaseSavepointResult::Released;
}

VResult<std::optional<std::uint64_t>> Pager::rollback_to_named_savepoint(std::string_view name) {
  SavepointSnapshot snap;
  std::uint64_t end_offset;
  std::size_t index;
  {
    std::shared_lock g(savepoints_mu_);
    std::optional<std::size_t> found;
    for (std::size_t i = savepoints_.size(); i-- > 0;) {
      const auto* named = savepoints_[i]->kind().as_named();
      if (named && named->name == name) {
        found = i;
        break;
      }
    }
    if (!found) return std::optional<std::uint64_t>();
    index = *found;
    snap = savepoints_[index]->snapshot();
    end_offset = savepoints_.back()->write_offset();
  }
  TRY(rollback_to_snapshot(snap, end_offset));
  std::unique_lock g(savepoints_mu_);
  if (index < savepoints_.size()) {
    savepoints_.erase(savepoints_.begin() + static_cast<std::ptrdiff_t>(index), savepoints_.end());
  }
  if (!savepoints_.empty()) savepoints_.back()->set_write_offset(snap.start_offset);
  savepoints_.push_back(std::make_shared<Savepoint>(
      SavepointKind::named(snap.name.value_or(""), snap.starts_transaction), snap.start_offset,
      snap.wal_position, snap.caller_value, snap.db_size));
  return std::optional<std::uint64_t>(snap.caller_value);
}

VResult<void> Pager::clear_savepoints() {
  {
    std::unique_lock g(savepoints_mu_);
    savepoints_.clear();
  }
  std::shared_lock sg(subjournal_mu_);
  return truncate_subjournal(subjournal_.get(), 0);
}

void Pager::materialize_savepoint_wal_positions() {
  if (!wal_) return;
  SavepointWalPosition pos{wal_->get_max_frame(), wal_->get_last_checksum(),
                           wal_->get_checkpoint_seq()};
  std::shared_lock g(savepoints_mu_);
  for (auto& sp : savepoints_) sp->set_wal_position_if_empty(pos);
}

VResult<void> Pager::subjournal_page_if_required(const PageRef& page) {
  std::shared_lock sg(subjournal_mu_);
  if (!subjournal_) return {};
  std::shared_ptr<Savepoint> sp;
  {
    std::shared_lock g(savepoints_mu_);
    if (savepoints_.empty()) return {};
    sp = savepoints_.back();
  }
  const std::uint32_t id = static_cast<std::uint32_t>(page->id());
  if (id > sp->db_size() || sp->has_subjournaled(id)) return {};
  const std::size_t ps = page_size().get();
  auto image = page->get().as_ptr();
  if (image.size() != ps)
    return ombry::err(VarloError::internal("contents buffer length should be equal to page size"));
  io::BufferRef entry = buffer_pool_->allocate(ps + 4);
  auto out = entry->as_mut_slice();
  if (out.size() != ps + 4) {
    return ombry::err(
        VarloError::internal("buffer length should be page_size + 4 bytes for page id"));
  }
  out[0] = static_cast<std::uint8_t>(id >> 24);
  out[1] = static_cast<std::uint8_t>(id >> 16);
  out[2] = static_cast<std::uint8_t>(id >> 8);
  out[3] = static_cast<std::uint8_t>(id);
  std::memcpy(out.data() + 4, image.data(), ps);
  const std::size_t len = out.size();
  io::Completion c =
      TRY(subjournal_->write(sp->write_offset(), entry, [sp, id, len](io::CompletionResult r) {
        if (!r.ok()) return;
        if (static_cast<std::size_t>(r.value()) != len) {
          fatal(cat("wrote(", r.value(), ") != expected(", len, ")"));
        }
        sp->add_subjournaled(id);
        sp->advance_write_offset(len);
      }));
  if (!c.succeeded()) fatal("memory IO should complete immediately");
  return {};
}

VResult<void> Pager::rollback_to_snapshot(const SavepointSnapshot& snapshot,
                                          std::uint64_t end_offset) {
  reset_internal_states();
  std::shared_lock sg(subjournal_mu_);
  if (!subjournal_) return {};
  const std::size_t ps = page_size().get();
  {
    std::unique_lock dg(dirty_mu_);
    PageSet restored;
    for (std::uint64_t offset = snapshot.start_offset; offset < end_offset;) {
      const std::uint32_t page_no = TRY(subjournal_->read_page_number(offset));
      offset += 4;
      if (!restored.contains(page_no) && page_no <= snapshot.db_size) {
        io::BufferRef buf = buffer_pool_->allocate(ps);
        auto page = std::make_shared<Page>(page_no);
        TRY(subjournal_->read_page(offset, page, buf));
        restored.insert(page_no);
        OMBRY_LOG(debug, kTarget, cat("set_dirty(page=", page_no, ")"));
        page->clear_wal_tag();
        page->clear_spilled();
        page->set_dirty();
        dirty_pages_.insert(page_no);
        std::unique_lock cg(cache_mu_);
        if (!page->is_dirty()) {
          return ombry::err(VarloError::internal(
              cat("restored savepoint page must be dirty | page_id=", page_no)));
        }
        auto up = page_cache_->force_upsert_page(page_no, page);
        if (!up.ok()) {
          return ombry::err(VarloError::internal(cat("Failed to restore savepoint page ", page_no,
                                                     " into cache: ", up.error().debug())));
        }
        page->set_loaded();
        page->clear_wal_tag();
      }
      offset += ps;
    }
    TRY(subjournal_->truncate(snapshot.start_offset));

    std::unique_lock cg(cache_mu_);
    std::vector<std::uint32_t> beyond;
    dirty_pages_.for_each([&](std::uint32_t p) {
      if (p > snapshot.db_size) beyond.push_back(p);
    });
    for (std::uint32_t p : beyond) {
      auto got = page_cache_->get(p);
      if (!got.ok()) return ombry::err(got.error().to_varlo());
      if (PageRef page = got.value().value_or(nullptr)) {
        page->clear_dirty();
        page->unpin_saturating();
      }
      dirty_pages_.erase(p);
    }
    auto t = page_cache_->truncate(snapshot.db_size);
    if (!t.ok()) return ombry::err(t.error().to_varlo());

    if (wal_ && snapshot.wal_position) {
      wal_->rollback(snapshot.wal_position);
      auto d = page_cache_->delete_clean_pages_after_wal_frame(snapshot.wal_position->frame);
      if (!d.ok()) {
        return ombry::err(VarloError::internal(
            cat("failed to invalidate rolled-back WAL pages: ", d.error().debug())));
      }
    }
  }
  invalidate_all_cursors();
  return {};
}

VResult<void> Pager::rollback_tx(PagerConnection& conn) {
  if (conn.nested_statement_count() > 0 || !wal_) return {};
  const std::uint8_t byte = conn.transaction_state_byte();
  auto ts = TransactionState::decode(byte);
  if (!ts)
    return ombry::err(
        VarloError::internal(cat("Invalid TransactionState discriminant: ", byte & 0x7F)));
  const bool schema_did_change = ts->schema_did_change();
  OMBRY_LOG(debug, kTarget, cat("rollback_tx(schema_did_change=", schema_did_change, ")"));
  if (ts->kind == TransactionState::Kind::Write) {
    if (!clear_savepoints().ok()) {
      return ombry::err(VarloError::internal(
          "in practice, clear_savepoints() should never fail as it uses memory IO"));
    }
    TRY(rollback(schema_did_change, conn, true));
    if (wal_->holds_write_lock()) wal_->end_write_tx();
  } else {
    TRY(rollback(false, conn, false));
  }
  wal_->end_read_tx();
  return {};
}

VResult<void> Pager::rollback(bool schema_did_change, PagerConnection& conn, bool is_write) {
  if (is_write) {
    clear_page_cache(true);
    std::unique_lock g(dirty_mu_);
    dirty_pages_.clear();
  } else {
    std::shared_lock g(dirty_mu_);
    if (!dirty_pages_.empty())
      return ombry::err(VarloError::internal("dirty pages should be empty for read txn"));
  }
  reset_internal_states();
  set_schema_cookie(std::nullopt);
  if (schema_did_change) conn.restore_committed_schema();
  if (is_write && wal_) wal_->rollback(std::nullopt);
  return {};
}

void Pager::rollback_attached() {
  if (!wal_) return;
  if (wal_->holds_write_lock()) {
    if (!clear_savepoints().ok()) fatal("clear_savepoints should not fail for attached DB");
    clear_page_cache(true);
    {
      std::unique_lock g(dirty_mu_);
      dirty_pages_.clear();
    }
    reset_internal_states();
    set_schema_cookie(std::nullopt);
    wal_->rollback(std::nullopt);
    wal_->end_write_tx();
  } else {
    reset_internal_states();
  }
  if (wal_->holds_read_lock()) wal_->end_read_tx();
}

void Pager::reset_internal_states() {
  {
    std::unique_lock g(pending_mu_);
    pending_reads_.clear();
    inflight_reads_.clear();
  }
  clear_checkpoint_state();
  syncing_->store(false);
  reset_commit_info();
  {
    std::lock_guard g(allocate_page_mu_);
    if (allocate_page_state_.trunk_page) allocate_page_state_.trunk_page->unpin_saturating();
    if (allocate_page_state_.leaf_page) allocate_page_state_.leaf_page->unpin_saturating();
    allocate_page_state_ = AllocatePageState{};
  }
  {
    std::lock_guard g(free_page_mu_);
    if (free_page_state_.page) free_page_state_.page->unpin_saturating();
    free_page_state_ = FreePageState{};
  }
  {
    std::unique_lock g(spill_mu_);
    spill_state_ = SpillState{};
  }
  {
    std::lock_guard g(btree_create_mu_);
    btree_create_state_ = BtreeCreateVacuumFullState{};
  }
  {
    std::lock_guard g(header_ref_mu_);
    header_ref_state_ = HeaderRefState{};
  }
}

}  // namespace qorda_core::storage
