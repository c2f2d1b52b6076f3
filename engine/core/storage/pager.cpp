// The pager: construction, the log and its transactions, small records and
// the cursor registry.
#include "engine/core/storage/pager.h"

#include <algorithm>

#include "engine/core/io/memory.h"
#include "engine/core/storage/pager_internal.h"

namespace qorda_core::storage {

using namespace pager_detail;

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
      in_memory_(wal_ && dynamic_cast<io::MemoryIO*>(io_.get()) != nullptr),
      page_cache_(o.page_cache ? std::move(o.page_cache) : std::make_unique<PageCache>()),
      init_page_1_(o.init_page_1 ? std::move(o.init_page_1) : std::make_shared<InitPage1>()),
      allocate_page1_lock_(o.allocate_page1_lock ? std::move(o.allocate_page1_lock)
                                                 : std::make_shared<AllocatePage1Lock>()) {
  allocate_page1_state_.kind =
      init_page_1_->empty() ? AllocatePage1Kind::Done : AllocatePage1Kind::Start;
  // A database in memory has its log in memory too: spilling a dirty page
  // there saves nothing, and the commit would read it back and write it
  // again, holding it three times over. Its dirty pages wait in the cache.
  if (in_memory()) page_cache_->set_spill_enabled(false);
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
  PageSize ps = page_size_or_default();
  return install_encryption_context(TRY(io::EncryptionContext::create(mode, key, ps.get())));
}

VResult<void> Pager::install_encryption_context(io::EncryptionContext ctx) {
  if (!encryption_enabled_) {
    return ombry::err(VarloError::invalid_argument(
        "encryption is an opt in feature. enable it via passing `--experimental-encryption`"));
  }
  {
    std::unique_lock g(io_ctx_mu_);
    io_ctx_ = IOContext::encryption(std::move(ctx));
    if (wal_) wal_->set_io_context(io_ctx_);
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
  writable_checked_.store(false);
  if (!wal_) return {};
  return wal_->begin_write_tx(options);
}

void Pager::end_read_tx() {
  if (wal_) wal_->end_read_tx();
}

bool Pager::end_unchanged_read_tx() {
  if (!wal_ || wal_->holds_write_lock()) return false;
  if (pending_read_count_.load(std::memory_order_acquire) != 0) return false;
  {
    // A header read left half-way holds a page 1 of this snapshot.
    std::lock_guard g(header_ref_mu_);
    if (header_ref_state_.kind != HeaderRefKind::Start) return false;
  }
  {
    std::shared_lock g(dirty_mu_);
    if (!dirty_pages_.empty()) return false;
  }
  if (!clear_savepoints().ok()) return false;
  wal_->end_read_tx();
  return true;
}

void Pager::end_write_tx() {
  writable_checked_.store(false);
  if (wal_ && wal_->holds_write_lock()) wal_->end_write_tx();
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

}  // namespace qorda_core::storage
