// The read and write sides of one connection's WAL handle.
#include "engine/core/storage/wal_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/log.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/wal_internal.h"

namespace qorda_core::storage {
namespace {

using wal_text::u;

using wal_text::debug_on;

// The largest batch one vectored write may carry.
constexpr std::size_t kMaxFramesPerWrite = 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<WalFile> WalFile::create(io::IORef io, WalFileSharedRef shared,
                                         WalChecksum last_checksum, std::uint64_t max_frame,
                                         std::shared_ptr<BufferPool> buffer_pool) {
  auto coordination = std::make_shared<InProcessWalCoordination>(std::move(shared));
  return create_with_coordination(std::move(io), std::move(coordination), last_checksum, max_frame,
                                  std::move(buffer_pool));
}

std::shared_ptr<WalFile> WalFile::create_with_coordination(
    io::IORef io, WalCoordinationRef coordination, WalChecksum last_checksum,
    std::uint64_t max_frame, std::shared_ptr<BufferPool> buffer_pool) {
  return std::make_shared<WalFile>(std::move(io), std::move(coordination), last_checksum, max_frame,
                                   std::move(buffer_pool));
}

WalFile::WalFile(io::IORef io, WalCoordinationRef coordination, WalChecksum last_checksum,
                 std::uint64_t max_frame, std::shared_ptr<BufferPool> buffer_pool)
    : io_(std::move(io)),
      coordination_(std::move(coordination)),
      last_checksum_(last_checksum),
      buffer_pool_(std::move(buffer_pool)),
      syncing_(std::make_shared<std::atomic<bool>>(false)),
      dirty_(std::make_shared<std::atomic<bool>>(false)),
      max_frame_(max_frame),
      io_context_() {
  ongoing_checkpoint_.started_at = io_->current_time_monotonic();
  ongoing_checkpoint_.pages_to_checkpoint.reserve(512);
}

WalFile::~WalFile() = default;

std::string WalFile::debug_string() const {
  std::string ongoing;
  {
    std::shared_lock g(ongoing_lock_);
    ongoing = ongoing_checkpoint_.debug_string();
  }
  const std::uint64_t idx = max_frame_read_lock_index_.load();
  return "WalFile { syncing: " + std::string(syncing_->load() ? "true" : "false") +
         ", page_size: " + u(coordination_->wal_header().page_size) +
         ", ongoing_checkpoint: " + ongoing +
         ", checkpoint_threshold: " + u(checkpoint_threshold_) +
         ", max_frame_read_lock_index: " + (idx == NO_LOCK_HELD ? std::string("-1") : u(idx)) +
         ", max_frame: " + u(max_frame_.load()) + ", min_frame: " + u(min_frame_.load()) + " }";
}

WalSnapshot WalFile::view() const {
  WalSnapshot s;
  s.max_frame = max_frame_.load();
  const std::uint64_t min = min_frame_.load();
  s.nbackfills = min == 0 ? 0 : min - 1;
  s.last_checksum = get_last_checksum();
  s.transaction_count = transaction_count_.load();
  s.checkpoint_seq = checkpoint_seq_.load();
  return s;
}

bool WalFile::view_differs(const WalSnapshot& s) const { return !(view() == s); }

void WalFile::set_last_checksum(WalChecksum c) {
  std::unique_lock g(checksum_lock_);
  last_checksum_ = c;
}

WalChecksum WalFile::get_last_checksum() const {
  std::shared_lock g(checksum_lock_);
  return last_checksum_;
}

void WalFile::adopt_snapshot(const WalSnapshot& s) {
  max_frame_.store(s.max_frame);
  min_frame_.store(s.nbackfills + 1);
  set_last_checksum(s.last_checksum);
  checkpoint_seq_.store(s.checkpoint_seq);
  transaction_count_.store(s.transaction_count);
}

void WalFile::adopt_restarted_log(const WalSnapshot& s) {
  set_last_checksum(s.last_checksum);
  max_frame_.store(s.max_frame);
  min_frame_.store(0);
  checkpoint_seq_.store(s.checkpoint_seq);
}

std::uint64_t WalFile::page_size_of_header() { return coordination_->wal_header().page_size; }

// ---------------------------------------------------------------------------
// VACUUM lock guard

VacuumLockGuard::~VacuumLockGuard() {
  std::shared_lock g(shared_->state_lock);
  shared_->vacuum_lock.unlock();
}

void WalFile::install_vacuum_lock_guard(VacuumLockGuard::Kind kind, WalFileSharedRef shared) {
  std::unique_lock g(vacuum_guard_lock_);
  if (vacuum_lock_guard_) wal_fatal("VACUUM lock guard is already installed");
  vacuum_lock_guard_.emplace(kind, std::move(shared));
}

void WalFile::release_vacuum_read_lock_guard() {
  std::unique_lock g(vacuum_guard_lock_);
  if (!vacuum_lock_guard_ || vacuum_lock_guard_->kind() != VacuumLockGuard::Kind::Read)
    wal_fatal("VACUUM read lock guard is not held");
  vacuum_lock_guard_.reset();
}

// ---------------------------------------------------------------------------
// Read transactions

VResult<std::pair<WalFile::ReadAttempt, bool>> WalFile::try_begin_read_tx() {
  const std::uint64_t idx = max_frame_read_lock_index_.load();
  if (idx != NO_LOCK_HELD)
    wal_fatal("cannot start a new read tx without ending an existing one | lock_value=" + u(idx) +
              ", expected=" + u(NO_LOCK_HELD));
  {
    std::shared_lock g(vacuum_guard_lock_);
    if (vacuum_lock_guard_) wal_fatal("VACUUM lock guard already held");
  }
  WalFileSharedRef shared = coordination_->shared_wal_state();
  bool vacuum_held;
  {
    std::shared_lock g(shared->state_lock);
    vacuum_held = shared->vacuum_lock.try_read();
  }
  if (!vacuum_held) {
    wal_log_debug("begin_read_tx: VACUUM holds the vacuum lock, returning Busy");
    return ombry::err(VarloError::busy());
  }
  auto release_vacuum = [&] {
    std::shared_lock g(shared->state_lock);
    shared->vacuum_lock.unlock();
  };

  const WalSnapshot s = coordination_->load_snapshot();
  if (s.nbackfills > s.max_frame)
    wal_fatal(
        "WAL snapshot cannot have backfills beyond max frame | nbackfills=" + u(s.nbackfills) +
        ", max_frame=" + u(s.max_frame) + ", checkpoint_seq=" + u(s.checkpoint_seq));
  if (debug_on())
    wal_log_debug("try_begin_read_tx: shared_max=" + u(s.max_frame) + ", nbackfills=" +
                  u(s.nbackfills) + ", last_checksum=(" + u(s.last_checksum.first) + ", " +
                  u(s.last_checksum.second) + "), checkpoint_seq=" + u(s.checkpoint_seq) +
                  ", transaction_count=" + u(s.transaction_count));
  auto covers = coordination_->ensure_local_frame_cache_covers(s);
  if (!covers.ok()) {
    release_vacuum();
    if (covers.error().kind() == VarloError::Kind::Busy)
      return std::pair{ReadAttempt::Retry, false};
    return ombry::err(std::move(covers).error());
  }
  const bool changed = view_differs(s);
  if (debug_on())
    wal_log_debug(std::string("try_begin_read_tx: db_changed=") + (changed ? "true" : "false"));
  if (s.max_frame == s.nbackfills && debug_on())
    wal_log_debug("begin_read_tx: WAL fully checkpointed, shared_max=" + u(s.max_frame) +
                  ", nbackfills=" + u(s.nbackfills));
  auto lock = coordination_->try_begin_read_tx(s);
  if (!lock) {
    release_vacuum();
    return std::pair{ReadAttempt::Retry, false};
  }
  // The shared hold taken above now belongs to the guard.
  install_vacuum_lock_guard(VacuumLockGuard::Kind::Read, shared);
  // An unchanged view is this snapshot already (a restarted log's first
  // frame 0 aside).
  if (changed || min_frame_.load() == 0) adopt_snapshot(s);
  max_frame_read_lock_index_.store(lock->index());
  if (debug_on())
    wal_log_debug("begin_read_tx(min=" + u(min_frame_.load()) + ", max=" + u(max_frame_.load()) +
                  ", slot=" + u(lock->index()) + ", max_frame_in_wal=" + u(s.max_frame) + ")");
  return std::pair{ReadAttempt::Done, changed};
}

VResult<bool> WalFile::begin_read_tx() {
  std::uint64_t cnt = 0;
  for (;;) {
    if (ombry::log::enabled(ombry::log::Level::trace))
      wal_log_trace("begin_read_tx: cnt=" + u(cnt));
    auto [attempt, changed] = TRY(try_begin_read_tx());
    if (attempt == ReadAttempt::Done) return changed;
    ++cnt;
    if (cnt > 100) return ombry::err(VarloError::busy());
    if (cnt <= 5) continue;
    if (cnt <= 9) {
      io_->yield_now();
      continue;
    }
    const std::uint64_t k = cnt - 9;
    io_->sleep(std::chrono::microseconds(k * k * 39));
  }
}

bool WalFile::mvcc_refresh_if_db_changed() {
  const WalSnapshot s = coordination_->load_snapshot();
  if (!view_differs(s)) return false;
  adopt_snapshot(s);
  return true;
}

void WalFile::end_read_tx() {
  const std::uint64_t idx = max_frame_read_lock_index_.load();
  if (idx != NO_LOCK_HELD) {
    coordination_->end_read_tx(WalReadLock::from_index(idx));
    max_frame_read_lock_index_.store(NO_LOCK_HELD);
    release_vacuum_read_lock_guard();
    if (debug_on()) wal_log_debug("end_read_tx(slot=" + u(idx) + ")");
    return;
  }
  {
    std::shared_lock g(vacuum_guard_lock_);
    if (vacuum_lock_guard_ && vacuum_lock_guard_->kind() == VacuumLockGuard::Kind::Read)
      wal_fatal("vacuum read lock guard held without setting lock slot NO_LOCK_HELD");
  }
  wal_log_debug("end_read_tx(slot=no_lock)");
}

VResult<std::optional<std::uint64_t>> WalFile::find_frame(PageNumber page,
                                                          std::optional<std::uint64_t> watermark) {
  const std::uint64_t max_frame = max_frame_.load();
  const std::uint64_t min_frame = min_frame_.load();
  if (watermark && *watermark > max_frame)
    wal_fatal("frame_watermark must be <= than current WAL max_frame value");
  const WalSnapshot s = coordination_->load_snapshot();
  if (watermark && *watermark < s.nbackfills)
    wal_fatal("frame_watermark must be >= than current WAL backfill amount | frame_watermark=" +
              u(*watermark) + ", nbackfills=" + u(s.nbackfills));
  // Only built for the debug log: this runs on every page read.
  const auto wm = [&] { return watermark ? u(*watermark) : std::string("None"); };
  if (max_frame_read_lock_index_.load() == 0 && max_frame < min_frame) {
    if (debug_on())
      wal_log_debug("find_frame(page_id=" + u(page) + ", frame_watermark=" + wm() +
                    "): max_frame is 0 - read from DB file");
    return std::optional<std::uint64_t>{};
  }
  WalSnapshot mine = view();
  mine.checkpoint_seq = coordination_->wal_header().checkpoint_seq;
  TRY(coordination_->ensure_local_frame_cache_covers(mine));
  if (debug_on())
    wal_log_debug("find_frame(page_id=" + u(page) + ", frame_watermark=" + wm() +
                  "): min_frame=" + u(min_frame) + ", max_frame=" + u(max_frame));
  auto f = coordination_->find_frame(page, min_frame, max_frame, watermark);
  if (f && debug_on())
    wal_log_debug("find_frame(page_id=" + u(page) + ", frame_watermark=" + wm() +
                  "): found frame=" + u(*f));
  return f;
}

VResult<io::Completion> WalFile::read_frame(std::uint64_t frame, const PageRef& page,
                                            BufferPool& pool) {
  const PageNumber page_no = page->id();
  if (debug_on())
    wal_log_debug("read_frame(page_idx = " + u(page_no) + ", frame_id = " + u(frame) + ")");
  if (frame == 0) wal_fatal("Frame ID must be 1-based");
  const WalHeader h = coordination_->wal_header();
  page->set_locked();
  const std::uint32_t epoch = coordination_->checkpoint_epoch();
  const std::uint64_t offset = wal_frame_offset(frame, h.page_size);
  io::FileRef file = TRY(coordination_->wal_file());
  // The callback names the page by address (the completion below holds it)
  // and carries frame and epoch as the page's WAL tag: small enough for
  // std::function to keep without an allocation.
  io::ReadComplete cb = [page = page.get(), tag = make_wal_tag(epoch, frame)](
                            io::ReadResult r) -> std::optional<CompletionError> {
    if (!r.ok()) {
      wal_log_debug("read_frame failed: " + r.error().to_string());
      page->clear_locked();
      page->clear_wal_tag();
      return std::move(r).error();
    }
    io::ReadDone done = std::move(r).value();
    const auto len = done.buf->len();
    const PageNumber page_no = page->id();
    const std::uint64_t frame = wal_tag_frame(tag);
    if (done.bytes >= 0 && static_cast<std::size_t>(done.bytes) == len) {
      finish_read_page(page_no, std::move(done.buf), *page);
      page->set_wal_tag_raw(tag);
      return std::nullopt;
    }
    const std::uint64_t offset = wal_frame_offset(frame, static_cast<std::uint32_t>(len));
    wal_log_debug("WAL short read at offset " + u(offset) + ", page " + u(page_no) + ", frame_id=" +
                  u(frame) + ": expected " + u(len) + " bytes, got " + std::to_string(done.bytes));
    page->clear_locked();
    page->clear_wal_tag();
    return CompletionError::short_read_wal_frame(
        offset, len, static_cast<std::uint64_t>(std::max(0, done.bytes)));
  };
  std::shared_lock g(io_context_lock_);
  return begin_read_wal_frame(*file, offset + WAL_FRAME_HEADER_SIZE, h.page_size, &pool,
                              std::move(cb), page_no, io_context_, page);
}

VResult<io::Completion> WalFile::read_frames_batch(std::uint64_t first_frame,
                                                   const std::vector<PageRef>& pages,
                                                   BufferPool& pool, io::BufferRef scratch) {
  if (pages.empty()) wal_fatal("read_frames_batch requires at least one page");
  const WalHeader h = coordination_->wal_header();
  if (h.page_size == 0) wal_fatal("WAL page size must be initialized");
  if (first_frame == 0) wal_fatal("Frame ID must be 1-based");
  const std::uint64_t frame_size = std::uint64_t{h.page_size} + WAL_FRAME_HEADER_SIZE;
  const std::uint64_t total = pages.size() * frame_size;
  const std::uint64_t start = wal_frame_offset(first_frame, h.page_size);
  std::vector<io::BufferRef> targets;
  targets.reserve(pages.size());
  for (const auto& p : pages) {
    p->set_locked();
    targets.push_back(wal_allocate_buffer(&pool, h.page_size));
  }
  const std::uint32_t epoch = coordination_->checkpoint_epoch();
  std::shared_ptr<IOContext> ctx;
  {
    std::shared_lock g(io_context_lock_);
    ctx = std::make_shared<IOContext>(io_context_);
  }
  io::BufferRef buf;
  if (scratch) {
    if (scratch->len() != total)
      wal_fatal("read_frames_batch scratch_buf size must match expected pread length | buf_len=" +
                u(scratch->len()) + ", expected=" + u(total));
    buf = std::move(scratch);
  } else {
    buf = io::Buffer::new_temporary(static_cast<std::size_t>(total));
  }
  io::FileRef file = TRY(coordination_->wal_file());
  const std::uint32_t page_size = h.page_size;
  io::ReadComplete cb = [pages, targets, epoch, ctx, first_frame, start, total, frame_size,
                         page_size](io::ReadResult r) -> std::optional<CompletionError> {
    auto fail_all = [&] {
      for (const auto& p : pages) {
        p->clear_locked();
        p->clear_wal_tag();
      }
    };
    if (!r.ok()) {
      wal_log_debug("read_frames_batch failed: " + r.error().to_string());
      fail_all();
      return std::move(r).error();
    }
    io::ReadDone done = std::move(r).value();
    if (done.bytes < 0 || static_cast<std::uint64_t>(done.bytes) != total) {
      wal_log_debug("short read on WAL batch at offset " + u(start) + ": expected " + u(total) +
                    " bytes, got " + std::to_string(done.bytes));
      fail_all();
      return CompletionError::short_read_wal_frame(
          start, total, static_cast<std::uint64_t>(std::max(0, done.bytes)));
    }
    const auto bytes = done.buf->as_slice();
    const PageProtection prot = protection_of(*ctx);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      auto frame = bytes.subspan(i * frame_size, frame_size);
      auto [fh, image] = parse_wal_frame_header(frame);
      const std::uint64_t expected = pages[i]->id();
      if (fh.page_number != expected) {
        wal_log_error("WAL batch frame page_no mismatch");
        fail_all();
        return CompletionError::wal_frame_page_mismatch(first_frame + i, expected, fh.page_number);
      }
      auto dst = targets[i]->as_mut_slice();
      if (dst.size() != page_size)
        wal_fatal("read_frames_batch buffer size must match WAL page size | buffer_len=" +
                  u(dst.size()) + ", page_size=" + u(page_size));
      std::memcpy(dst.data(), image.data(), page_size);
      if (prot == PageProtection::Encryption) {
        auto d = decrypt_page_image(*ctx, dst, expected);
        if (!d.ok()) {
          wal_log_error("Failed to decrypt WAL batch frame for page_idx=" + u(expected) + ": " +
                        d.error().to_string());
          fail_all();
          return CompletionError::decryption(expected);
        }
      } else if (prot == PageProtection::Checksums) {
        const CompletionError e = CompletionError::checksum_not_enabled();
        wal_log_error("Failed to verify checksum for page_id=" + u(expected) + ": " +
                      e.to_string());
        fail_all();
        return e;
      }
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
      finish_read_page(pages[i]->id(), targets[i], pages[i]);
      pages[i]->set_wal_tag(epoch, first_frame + i);
    }
    return std::nullopt;
  };
  io::Completion c = io::Completion::new_read(std::move(buf), std::move(cb));
  return file->pread(start, std::move(c));
}

VResult<io::Completion> WalFile::read_frame_raw(std::uint64_t frame, std::span<std::uint8_t> dest) {
  if (debug_on()) wal_log_debug("read_frame_raw(" + u(frame) + ")");
  if (frame == 0) wal_fatal("Frame ID must be 1-based");
  const WalHeader h = coordination_->wal_header();
  const std::uint64_t offset = wal_frame_offset(frame, h.page_size);
  std::shared_ptr<IOContext> ctx;
  {
    std::shared_lock g(io_context_lock_);
    if (protection_of(io_context_) == PageProtection::Encryption)
      ctx = std::make_shared<IOContext>(io_context_);
  }
  io::FileRef file = TRY(coordination_->wal_file());
  wal_log_trace("begin_read_wal_frame_raw(offset=" + u(offset) + ")");
  io::BufferRef buf =
      wal_allocate_buffer(buffer_pool_.get(), std::size_t{h.page_size} + WAL_FRAME_HEADER_SIZE);
  io::ReadComplete cb = [dest, ctx, frame,
                         offset](io::ReadResult r) -> std::optional<CompletionError> {
    if (!r.ok()) return std::nullopt;
    io::ReadDone done = std::move(r).value();
    const auto len = done.buf->len();
    if (done.bytes < 0 || static_cast<std::size_t>(done.bytes) != len || dest.size() < len) {
      wal_log_debug("short read on WAL frame " + u(frame) + " at offset " + u(offset) +
                    ": expected " + u(len) + " bytes, got " + std::to_string(done.bytes));
      return CompletionError::short_read_wal_frame(
          offset, len, static_cast<std::uint64_t>(std::max(0, done.bytes)));
    }
    std::memcpy(dest.data(), done.buf->data(), len);
    if (ctx) {
      auto [fh, image] = parse_wal_frame_header(dest.first(len));
      (void)image;
      auto d = decrypt_page_image(
          *ctx, dest.subspan(WAL_FRAME_HEADER_SIZE, len - WAL_FRAME_HEADER_SIZE), fh.page_number);
      if (!d.ok()) {
        wal_log_debug("Failed to decrypt page data for frame_id=" + u(frame));
        return CompletionError::decryption(fh.page_number);
      }
    }
    return std::nullopt;
  };
  io::Completion c = io::Completion::new_read(std::move(buf), std::move(cb));
  return file->pread(offset, std::move(c));
}

VResult<std::pair<WalReadSlotRef, io::Completion>> WalFile::issue_wal_read_into_buffer(
    PageNumber page, std::uint64_t frame) {
  if (frame == 0) wal_fatal("Frame ID must be 1-based");
  const WalHeader h = coordination_->wal_header();
  const std::uint64_t offset = wal_frame_offset(frame, h.page_size);
  if (debug_on())
    wal_log_debug("Issuing WAL read: page_id=" + u(page) + ", frame_id=" + u(frame) +
                  ", offset=" + u(offset));
  auto slot = std::make_shared<WalReadSlot>();
  io::FileRef file = TRY(coordination_->wal_file());
  io::ReadComplete cb = [slot, offset](io::ReadResult r) -> std::optional<CompletionError> {
    if (!r.ok()) return std::nullopt;
    io::ReadDone done = std::move(r).value();
    const auto len = done.buf->len();
    if (done.bytes >= 0 && static_cast<std::size_t>(done.bytes) == len) {
      std::lock_guard g(slot->lock);
      slot->buffer = std::move(done.buf);
      return std::nullopt;
    }
    return CompletionError::short_read_wal_frame(
        offset, len, static_cast<std::uint64_t>(std::max(0, done.bytes)));
  };
  std::shared_lock g(io_context_lock_);
  io::Completion c =
      TRY(begin_read_wal_frame(*file, offset + WAL_FRAME_HEADER_SIZE, h.page_size,
                               buffer_pool_.get(), std::move(cb), page, io_context_));
  return std::pair{slot, c};
}

VResult<std::vector<std::uint32_t>> WalFile::changed_pages_after(std::uint64_t watermark) {
  const std::uint64_t m = max_frame_.load();
  if (watermark > m)
    wal_fatal("frame_count must be not less than frame_watermark | frame_count=" + u(m) +
              ", frame_watermark=" + u(watermark));
  const WalHeader h = coordination_->wal_header();
  std::vector<std::uint8_t> frame(std::size_t{h.page_size} + WAL_FRAME_HEADER_SIZE, 0);
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(m - watermark));
  for (std::uint64_t f = watermark + 1; f <= m; ++f) {
    io::Completion c = TRY(read_frame_raw(f, frame));
    TRY(io_->wait_for_completion(std::move(c)));
    const std::uint32_t page = parse_wal_frame_header(frame).first.page_number;
    if (seen.insert(page).second) out.push_back(page);
  }
  return out;
}

void WalFile::set_io_context(const IOContext& ctx) {
  std::unique_lock g(io_context_lock_);
  io_context_ = ctx;
}

// ---------------------------------------------------------------------------
// Write transactions

VResult<void> WalFile::begin_write_tx(std::uint8_t options) {
  if (!holds_read_lock()) wal_fatal("must have a read transaction to begin a write transaction");
  if (write_lock_held_.load()) wal_fatal("write lock already held by this connection");
  if (!coordination_->try_begin_write_tx()) return ombry::err(VarloError::busy());
  const WalSnapshot s = coordination_->load_snapshot();
  if (view_differs(s)) {
    wal_log_debug(
        "unable to upgrade transaction from read to write: snapshot is stale, give up and let "
        "caller retry from scratch, self.max_frame=" +
        u(max_frame_.load()) + ", shared_max=" + u(s.max_frame));
    coordination_->end_write_tx();
    return ombry::err(VarloError::busy_snapshot());
  }
  bool expected = false;
  if (!write_lock_held_.compare_exchange_strong(expected, true)) {
    coordination_->end_write_tx();
    wal_fatal("begin_write_tx called while write lock already held according to connection state");
  }
  chain_rewritten_.store(false);
  if (options & WAL_TX_TRY_RESTART) {
    auto r = try_restart_log_before_write();
    if (!r.ok() && r.error().kind() != VarloError::Kind::Busy) {
      coordination_->end_write_tx();
      bool was = true;
      if (!write_lock_held_.compare_exchange_strong(was, false))
        wal_fatal("end_write_tx called while write lock not held according to connection state");
      return r;
    }
  }
  return {};
}

void WalFile::end_write_tx() {
  bool was = true;
  if (!write_lock_held_.compare_exchange_strong(was, false))
    wal_fatal("end_write_tx called while write lock not held according to connection state");
  coordination_->end_write_tx();
}

VResult<void> WalFile::try_restart_log_before_write() {
  const std::uint64_t idx = max_frame_read_lock_index_.load();
  if (idx != 0) {
    if (debug_on())
      wal_log_debug("try_restart_log_before_write: max_frame_read_lock_index=" +
                    (idx == NO_LOCK_HELD ? std::string("-1") : u(idx)) +
                    ", writer use WAL - can't restart the log");
    return {};
  }
  const WalSnapshot s = coordination_->load_snapshot();
  if (s.nbackfills == 0) {
    wal_log_debug(
        "try_restart_log_before_write: nbackfills=0, nothing were backfilled - can't "
        "restart the log");
    return {};
  }
  if (s.max_frame < s.nbackfills) wal_fatal("backfills can't be more than max_frame");
  if (s.max_frame != s.nbackfills) {
    wal_log_debug("try_restart_log_before_write: max_frame=" + u(s.max_frame) +
                  ", nbackfills=" + u(s.nbackfills) +
                  ", not everything is backfilled to the DB file - can't restart the log");
    return {};
  }
  auto r = TRY(coordination_->try_restart_log_for_write(*io_));
  if (!r) return {};
  adopt_restarted_log(*r);
  increment_checkpoint_epoch();
  if (debug_on()) wal_log_debug("try_restart_log_before_write: result=" + r->debug_string());
  return {};
}

void WalFile::increment_checkpoint_epoch() {
  const std::uint32_t prev = coordination_->bump_checkpoint_epoch();
  if (debug_on()) wal_log_debug("increment checkpoint epoch: prev=" + u(prev));
}

VResult<std::optional<io::Completion>> WalFile::prepare_wal_start(PageSize page_size) {
  if (coordination_->wal_is_initialized()) return std::optional<io::Completion>{};
  wal_log_debug("ensure_header_if_needed");
  auto header = coordination_->prepare_wal_header(*io_, page_size.get());
  if (!header) return std::optional<io::Completion>{};
  set_last_checksum(header->checksum());
  max_frame_.store(0);
  io::FileRef file = TRY(coordination_->wal_file());
  io::Completion write = TRY(begin_write_wal_header(*file, *header));
  auto size = file->size();
  if (!size.ok()) {
    wal_log_warn("Failed to get WAL file size");
    return std::optional<io::Completion>{std::move(write)};
  }
  if (size.value() <= WAL_HEADER_SIZE) return std::optional<io::Completion>{std::move(write)};
  // Frames of an earlier generation are still in the file: cut them off so
  // a crash can never find them behind the new header.
  io::Completion trunc = io::Completion::new_trunc([](io::CompletionResult r) {
    if (!r.ok()) wal_log_warn("WAL truncate of orphaned frames failed: " + r.error().to_string());
  });
  io::Completion issued = TRY(file->truncate(WAL_HEADER_SIZE, std::move(trunc)));
  io::CompletionGroup group([](io::CompletionResult) {});
  group.add(write);
  group.add(issued);
  return std::optional<io::Completion>{std::move(group).build()};
}

VResult<io::Completion> WalFile::prepare_wal_finish(std::uint8_t sync_mode) {
  io::FileRef file = TRY(coordination_->wal_file());
  WalCoordinationRef coord = coordination_;
  io::Completion c = io::Completion::new_sync([coord](io::CompletionResult r) {
    // A failed sync leaves the header unmarked, so the next commit writes
    // it again.
    if (r.ok()) coord->mark_initialized();
  });
  return file->sync(std::move(c), sync_mode);
}

VResult<io::BufferRef> WalFile::frame_image(const PageRef& page) {
  if (!page->is_loaded() || !page->get().buffer) wal_fatal("buffer not loaded");
  std::shared_lock g(io_context_lock_);
  switch (protection_of(io_context_)) {
    case PageProtection::None:
      return page->get().buffer.ref();
    case PageProtection::Encryption:
      return encrypt_page_image(io_context_, page->get().buffer->as_slice(), page->id());
    case PageProtection::Checksums:
      break;
  }
  return ombry::err(VarloError::internal(
      "zaredav must be recompiled with checksum feature in order to use checksums"));
}

VResult<PreparedFrames> WalFile::prepare_frames(std::span<const PageRef> pages, PageSize page_size,
                                                std::optional<std::uint32_t> db_size,
                                                const PreparedFrames* previous) {
  if (pages.empty()) wal_fatal("prepare_frames requires at least one page");
  if (pages.size() > kMaxFramesPerWrite) wal_fatal("supported up to IOV_MAX pages at once");
  if (!coordination_->wal_is_initialized()) wal_fatal("WAL must be initialized");
  const WalHeader h = coordination_->wal_header();
  const std::uint32_t epoch = coordination_->checkpoint_epoch();
  if (page_size.get() != h.page_size)
    wal_fatal("page size mismatch between header and requested | header_page_size=" +
              u(h.page_size) + ", requested_page_size=" + u(page_size.get()));
  std::uint64_t f0;
  WalChecksum seed;
  if (previous) {
    f0 = previous->final_max_frame;
    seed = previous->final_checksum;
  } else {
    const WalSnapshot s = coordination_->load_snapshot();
    const std::uint64_t local = max_frame_.load();
    if (local > s.max_frame && chain_rewritten_.load()) {
      // A spill wrote a frame again in place, so the checksums after it no
      // longer chain. Every page with a frame of this transaction is still
      // dirty and is in this commit, so the commit's frames start at the
      // committed end and replace the spilled ones.
      f0 = s.max_frame;
      seed = s.last_checksum;
    } else if (local > s.max_frame) {
      f0 = local;
      seed = get_last_checksum();
    } else if (local < s.max_frame) {
      wal_fatal(
          "connection WAL position must not be behind the committed high-water mark | "
          "local_max_frame=" +
          u(local) + ", authority_max_frame=" + u(s.max_frame));
    } else {
      if (view_differs(s)) {
        min_frame_.store(s.nbackfills + 1);
        set_last_checksum(s.last_checksum);
        checkpoint_seq_.store(s.checkpoint_seq);
        transaction_count_.store(s.transaction_count);
      }
      f0 = s.max_frame;
      seed = s.last_checksum;
    }
    if (f0 == 0) seed = h.checksum();
  }
  PreparedFrames out;
  out.buffers.reserve(pages.size());
  out.frames.reserve(pages.size());
  WalChecksum c = seed;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PageRef& p = pages[i];
    io::BufferRef image = TRY(frame_image(p));
    const std::uint32_t size_field = (db_size && i + 1 == pages.size()) ? *db_size : 0;
    auto [next, buf] =
        prepare_wal_frame(buffer_pool_.get(), h, c, h.page_size,
                          static_cast<std::uint32_t>(p->id()), size_field, image->as_slice());
    c = next;
    out.buffers.push_back(std::move(buf));
    out.frames.push_back({p, f0 + 1 + i, c});
  }
  out.offset = WAL_HEADER_SIZE + f0 * (std::uint64_t{h.page_size} + WAL_FRAME_HEADER_SIZE);
  out.final_checksum = c;
  out.final_max_frame = f0 + pages.size();
  out.checkpoint_epoch = epoch;
  return out;
}

void WalFile::commit_prepared_frames(std::span<const PreparedFrames> batches) {
  if (!batches.empty()) chain_rewritten_.store(false);
  for (const auto& b : batches) {
    for (const auto& f : b.frames) {
      dirty_->store(true);
      set_last_checksum(f.checksum);
      max_frame_.store(f.frame);
      coordination_->cache_frame(f.page->id(), f.frame);
    }
    set_last_checksum(b.final_checksum);
    max_frame_.store(b.final_max_frame);
  }
}

void WalFile::finalize_committed_pages(std::span<const PreparedFrames> batches) {
  for (const auto& b : batches) {
    for (const auto& f : b.frames) {
      f.page->clear_dirty();
      f.page->set_wal_tag(b.checkpoint_epoch, f.frame);
    }
  }
}

VResult<void> WalFile::finish_append_frames_commit() {
  const std::uint64_t max_frame = max_frame_.load();
  const WalChecksum c = get_last_checksum();
  if (ombry::log::enabled(ombry::log::Level::trace))
    wal_log_trace("finish_append_frames_commit: max_frame=" + u(max_frame) + ", last_checksum=(" +
                  u(c.first) + ", " + u(c.second) + ")");
  const std::uint64_t n = transaction_count_.fetch_add(1) + 1;
  coordination_->publish_commit(max_frame, c, n);
  return {};
}

VResult<io::Completion> WalFile::append_frames_vectored(std::span<const PageRef> pages,
                                                        PageSize page_size) {
  if (pages.size() > kMaxFramesPerWrite) wal_fatal("we limit number of iovecs to IOV_MAX");
  if (!coordination_->wal_is_initialized())
    wal_fatal("WAL must be prepared with prepare_wal_start/prepare_wal_finish method");
  const WalHeader h = coordination_->wal_header();
  if (h.page_size != page_size.get())
    wal_fatal(
        "page size mismatch, tried to change page size after WAL header was already "
        "initialized | shared_page_size=" +
        u(h.page_size) + ", page_size=" + u(page_size.get()));
  const std::uint32_t epoch = coordination_->checkpoint_epoch();
  WalChecksum c = get_last_checksum();
  const std::uint64_t f0 = max_frame_.load();
  if (f0 == ~std::uint64_t{0}) wal_fatal("Frame ID must be 1-based");
  // A page that already has a frame of this transaction (after the
  // committed end) is written again into that frame. Appending instead
  // grows the log by a frame every time a spilled page is changed and
  // spilled again, and writing into fresh file pages costs far more than
  // overwriting ones the log already has.
  const std::uint64_t committed = coordination_->load_snapshot().max_frame;
  struct Written {
    PageRef page;
    std::uint64_t frame;
  };
  auto appended = std::make_shared<std::vector<Written>>();
  appended->reserve(pages.size());
  std::vector<io::BufferRef> bufs;
  bufs.reserve(pages.size());
  std::uint64_t total = 0;
  struct Rewrite {
    std::uint64_t frame;
    PageRef page;
    io::BufferRef buf;
  };
  std::vector<Rewrite> rewrites;
  for (const PageRef& p : pages) {
    if (debug_on()) wal_log_debug("append_frames_vectored: page_id=" + u(p->id()));
    io::BufferRef image = TRY(frame_image(p));
    std::optional<std::uint64_t> own;
    if (f0 > committed) own = coordination_->find_frame(p->id(), committed + 1, f0, std::nullopt);
    if (own) {
      // Its checksum is not part of the chain any more; the commit rebuilds
      // the chain from the committed end (see prepare_frames).
      rewrites.push_back(
          {*own, p,
           prepare_unchained_wal_frame(buffer_pool_.get(), h, h.page_size,
                                       static_cast<std::uint32_t>(p->id()), image->as_slice())});
      continue;
    }
    auto [next, buf] = prepare_wal_frame(buffer_pool_.get(), h, c, h.page_size,
                                         static_cast<std::uint32_t>(p->id()), 0, image->as_slice());
    c = next;
    total += buf->len();
    bufs.push_back(std::move(buf));
    appended->push_back({p, f0 + appended->size() + 1});
  }
  io::FileRef file = TRY(coordination_->wal_file());
  const std::uint64_t frame_len = std::uint64_t{h.page_size} + WAL_FRAME_HEADER_SIZE;
  io::CompletionGroup group([](io::CompletionResult) {});
  std::size_t writes = 0;
  io::Completion last;
  if (!rewrites.empty()) {
    // Set before the first byte lands, so that even a failed spill leaves
    // the commit rebuilding the chain.
    chain_rewritten_.store(true);
    std::sort(rewrites.begin(), rewrites.end(),
              [](const Rewrite& a, const Rewrite& b) { return a.frame < b.frame; });
    for (std::size_t i = 0; i < rewrites.size();) {
      std::size_t j = i + 1;
      while (j < rewrites.size() && rewrites[j].frame == rewrites[j - 1].frame + 1) ++j;
      auto run = std::make_shared<std::vector<Written>>();
      std::vector<io::BufferRef> run_bufs;
      std::uint64_t run_total = 0;
      for (std::size_t k = i; k < j; ++k) {
        run->push_back({rewrites[k].page, rewrites[k].frame});
        run_total += rewrites[k].buf->len();
        run_bufs.push_back(std::move(rewrites[k].buf));
      }
      io::Completion w = io::Completion::new_write([run, run_total, epoch](io::CompletionResult r) {
        if (!r.ok()) return;
        if (static_cast<std::uint64_t>(r.value()) != run_total)
          wal_fatal("pwritev wrote unexpected number of bytes | bytes_written=" +
                    std::to_string(r.value()) + ", expected=" + u(run_total));
        // Already indexed under this frame: only the tag changes.
        for (const auto& f : *run) f.page->set_wal_tag(epoch, f.frame);
      });
      const std::uint64_t offset = WAL_HEADER_SIZE + (rewrites[i].frame - 1) * frame_len;
      last = TRY(file->pwritev(offset, std::move(run_bufs), std::move(w)));
      group.add(last);
      ++writes;
      i = j;
    }
  }
  if (!appended->empty() || rewrites.empty()) {
    WalCoordinationRef coord = coordination_;
    io::Completion w =
        io::Completion::new_write([appended, coord, total, epoch](io::CompletionResult r) {
          // A failed write leaves the frames unindexed; the transaction is
          // rolled back.
          if (!r.ok()) return;
          if (static_cast<std::uint64_t>(r.value()) != total)
            wal_fatal("pwritev wrote unexpected number of bytes | bytes_written=" +
                      std::to_string(r.value()) + ", expected=" + u(total));
          for (const auto& f : *appended) {
            f.page->set_wal_tag(epoch, f.frame);
            coord->cache_frame(f.page->id(), f.frame);
          }
        });
    last = TRY(file->pwritev(WAL_HEADER_SIZE + f0 * frame_len, std::move(bufs), std::move(w)));
    group.add(last);
    ++writes;
    set_last_checksum(c);
    max_frame_.store(f0 + appended->size());
  }
  dirty_->store(true);
  if (writes == 1) return last;
  return std::move(group).build();
}

void WalFile::complete_append_frame(PageNumber page, std::uint64_t frame, WalChecksum checksum) {
  dirty_->store(true);
  set_last_checksum(checksum);
  max_frame_.store(frame);
  coordination_->cache_frame(page, frame);
}

VResult<void> WalFile::write_frame_raw(BufferPool& pool, std::uint64_t frame, PageNumber page,
                                       std::uint32_t db_size, std::span<const std::uint8_t> image,
                                       std::uint32_t page_size, std::uint8_t sync_mode) {
  if (!is_valid_wal_page_size(page_size))
    return ombry::err(VarloError::corrupt("invalid page size: " + u(page_size)));
  auto start = TRY(prepare_wal_start(PageSize::from_bytes(page_size).value()));
  if (start) {
    TRY(io_->wait_for_completion(std::move(*start)));
    io::Completion fin = TRY(prepare_wal_finish(sync_mode));
    TRY(io_->wait_for_completion(std::move(fin)));
  }
  if (debug_on()) wal_log_debug("write_raw_frame(" + u(frame) + ")");
  const WalHeader h = coordination_->wal_header();
  if (h.page_size != 0 && h.page_size != page_size)
    return ombry::err(VarloError::invalid_argument(
        "unexpected page size in frame: got=" + u(page_size) + ", expected=" + u(h.page_size)));
  if (image.size() != page_size)
    return ombry::err(VarloError::invalid_argument(
        "unexpected frame image length: got=" + u(image.size()) + ", expected=" + u(page_size)));
  const std::uint64_t max_frame = max_frame_.load();
  if (frame > max_frame + 1)
    return ombry::err(VarloError::invalid_argument(
        "frame_id is beyond next frame in the WAL: frame_id=" + u(frame) +
        ", max_frame=" + u(max_frame)));
  io::FileRef file = TRY(coordination_->wal_file());
  if (frame == max_frame + 1) {
    auto [next, buf] = prepare_wal_frame(&pool, h, get_last_checksum(), page_size,
                                         static_cast<std::uint32_t>(page), db_size, image);
    io::Completion w = io::Completion::new_write([](io::CompletionResult) {});
    io::Completion issued =
        TRY(file->pwrite(wal_frame_offset(frame, page_size), std::move(buf), std::move(w)));
    TRY(io_->wait_for_completion(std::move(issued)));
    complete_append_frame(page, frame, next);
    if (db_size != 0) TRY(finish_append_frames_commit());
    return {};
  }
  if (frame == 0) wal_fatal("Frame ID must be 1-based");
  // The frame exists: importing it again is fine only with the same bytes.
  const std::uint64_t offset = wal_frame_offset(frame, page_size);
  auto same = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::uint8_t> expected(image.begin(), image.end());
  io::ReadComplete cb = [same, expected = std::move(expected), offset,
                         page](io::ReadResult r) -> std::optional<CompletionError> {
    if (!r.ok()) return std::nullopt;
    io::ReadDone done = std::move(r).value();
    if (done.bytes < 0 || static_cast<std::size_t>(done.bytes) < expected.size()) {
      wal_log_debug("short read on WAL frame validation at offset " + u(offset) +
                    ", page_id=" + u(page) + ": expected " + u(expected.size()) + " bytes, got " +
                    std::to_string(done.bytes));
      return CompletionError::short_read_wal_frame(
          offset, expected.size(), static_cast<std::uint64_t>(std::max(0, done.bytes)));
    }
    same->store(std::equal(expected.begin(), expected.end(), done.buf->data()));
    return std::nullopt;
  };
  io::Completion c;
  {
    std::shared_lock g(io_context_lock_);
    c = TRY(begin_read_wal_frame(*file, offset + WAL_FRAME_HEADER_SIZE, page_size, &pool,
                                 std::move(cb), page, io_context_));
  }
  TRY(io_->wait_for_completion(std::move(c)));
  if (!same->load())
    return ombry::err(
        VarloError::conflict("frame content differs from the WAL: frame_id=" + u(frame)));
  return {};
}

VResult<io::Completion> WalFile::sync(std::uint8_t sync_mode) {
  wal_log_debug("wal_sync");
  auto dirty = dirty_;
  auto syncing = syncing_;
  io::Completion c = io::Completion::new_sync([dirty, syncing](io::CompletionResult r) {
    wal_log_debug("wal_sync finish");
    if (r.ok()) {
      dirty->store(false);
    } else {
      wal_log_debug("wal_sync failed: " + r.error().to_string());
    }
    syncing->store(false);
  });
  auto file = coordination_->wal_file();
  if (!file.ok()) {
    wal_log_error("wal_sync error=" + file.error().to_string());
    return ombry::err(std::move(file).error());
  }
  syncing_->store(true);
  auto issued = file.value()->sync(std::move(c), sync_mode);
  if (!issued.ok()) {
    // The submission failed: no callback will lower the flag.
    syncing_->store(false);
    wal_log_error("wal_sync error=" + issued.error().to_string());
  }
  return issued;
}

void WalFile::rollback(std::optional<SavepointWalPosition> position) {
  const WalSnapshot s = coordination_->load_snapshot();
  std::uint64_t target_frame;
  WalChecksum target_checksum;
  if (position) {
    if (position->checkpoint_seq != s.checkpoint_seq)
      wal_fatal(
          "savepoint WAL position must be from the current WAL generation | "
          "savepoint_checkpoint_seq=" +
          u(position->checkpoint_seq) + ", authority_checkpoint_seq=" + u(s.checkpoint_seq) +
          ", savepoint_frame=" + u(position->frame) + ", authority_max_frame=" + u(s.max_frame));
    if (position->frame < s.max_frame)
      wal_fatal(
          "savepoint WAL position must not be behind the committed high-water mark | "
          "savepoint_frame=" +
          u(position->frame) + ", authority_max_frame=" + u(s.max_frame));
    target_frame = position->frame;
    target_checksum = position->checksum;
  } else {
    target_frame = s.max_frame;
    target_checksum = s.last_checksum;
  }
  coordination_->rollback_cache(target_frame);
  set_last_checksum(target_checksum);
  max_frame_.store(target_frame);
  // Back at the committed end, no frame written in place is left.
  if (target_frame == s.max_frame) chain_rewritten_.store(false);
  if (!position) reset_internal_states();
}

void WalFile::reset_internal_states() {
  {
    std::unique_lock g(ongoing_lock_);
    ongoing_checkpoint_.reset();
  }
  syncing_->store(false);
}

void WalFile::update_max_frame() { max_frame_.store(coordination_->load_snapshot().max_frame); }

VResult<IOResult<void>> WalFile::truncate_wal(CheckpointResult& result, std::uint8_t sync_mode) {
  if (!result.wal_truncate_sent) {
    // Truncation follows a restart, which only happens once the database
    // file is durable; a log that still holds committed frames must not be
    // cut, whatever the caller's state says.
    const WalSnapshot s = coordination_->load_snapshot();
    if (s.max_frame != 0)
      return ombry::err(VarloError::internal(
          "WAL truncate refused: the log still holds committed frames | max_frame=" +
          u(s.max_frame) + ", nbackfills=" + u(s.nbackfills)));
  }
  io::FileRef file = TRY(coordination_->prepare_truncate());
  if (!result.wal_truncate_sent) {
    io::Completion c = io::Completion::new_trunc([](io::CompletionResult r) {
      if (r.ok()) {
        wal_log_trace("WAL file truncated to 0 B");
      } else {
        wal_log_debug("WAL truncate failed: " + r.error().to_string());
      }
    });
    io::Completion issued = TRY(file->truncate(0, std::move(c)));
    result.wal_truncate_sent = true;
    result.wal_max_frame = 0;
    result.wal_total_backfilled = 0;
    return IOResult<void>::IO(std::move(issued));
  }
  if (!result.wal_sync_sent) {
    io::Completion c = io::Completion::new_sync([](io::CompletionResult r) {
      if (r.ok()) {
        wal_log_trace("WAL file synced after truncation");
      } else {
        wal_log_debug("WAL sync failed: " + r.error().to_string());
      }
    });
    io::Completion issued = TRY(file->sync(std::move(c), sync_mode));
    result.wal_sync_sent = true;
    return IOResult<void>::IO(std::move(issued));
  }
  return IOResult<void>::Done();
}

}  // namespace qorda_core::storage
