#include "engine/core/storage/wal_coordination.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <string>

#include "common/log.h"
#include "engine/core/storage/wal_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qorda_core::storage {
namespace {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

void trace(const char* message) { OMBRY_LOG(trace, kWalLogTarget, message); }

}  // namespace

// Insertion sort for the short lists that are common, an unstable sort
// beyond; page numbers are unique so the order is fully determined.
void sort_by_page(std::vector<std::pair<std::uint64_t, std::uint64_t>>& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i)
      for (std::size_t j = i; j > 0 && v[j - 1].first > v[j].first; --j) std::swap(v[j - 1], v[j]);
  } else {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

void SpinLock::lock() {
  while (flag_.test_and_set(std::memory_order_acquire)) cpu_pause();
}

std::string WalSnapshot::debug_string() const {
  return "WalSnapshot { max_frame: " + std::to_string(max_frame) +
         ", nbackfills: " + std::to_string(nbackfills) + ", last_checksum: (" +
         std::to_string(last_checksum.first) + ", " + std::to_string(last_checksum.second) +
         "), transaction_count: " + std::to_string(transaction_count) +
         ", checkpoint_seq: " + std::to_string(checkpoint_seq) + " }";
}

void check_read_mark_range(std::uint64_t max_frame) {
  if (max_frame > 0xFFFFFFFFull) wal_fatal("max_frame exceeds u32 read mark range");
}

// ---------------------------------------------------------------------------
// FrameCache

void FrameCache::place(const Slot& s) {
  for (std::size_t i = home(s.page);; i = (i + 1) & mask_) {
    if (!slots_[i].used) {
      slots_[i] = s;
      return;
    }
  }
}

void FrameCache::grow() {
  const std::size_t n = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(n, Slot{});
  mask_ = n - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
  for (const Slot& s : old)
    if (s.used) place(s);
}

void FrameCache::add(PageNumber page, std::uint64_t frame) {
  if (size_ > 0) {
    for (std::size_t i = home(page);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) break;
      if (s.page == page) {
        lists_[s.list].push_back(frame);
        s.newest = frame;
        return;
      }
    }
  }
  // At most half full, so probes stay short.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  Slot s;
  s.page = page;
  s.newest = frame;
  s.used = true;
  if (free_lists_.empty()) {
    s.list = static_cast<std::uint32_t>(lists_.size());
    lists_.emplace_back();
  } else {
    s.list = free_lists_.back();
    free_lists_.pop_back();
  }
  lists_[s.list].push_back(frame);
  place(s);
  ++size_;
}

void FrameCache::clear() {
  slots_.clear();
  size_ = 0;
  mask_ = 0;
  shift_ = 64;
  lists_.clear();
  free_lists_.clear();
}

void FrameCache::truncate_from(std::uint64_t first_dropped) {
  bool dropped_page = false;
  for (Slot& s : slots_) {
    if (!s.used || s.newest < first_dropped) continue;
    auto& frames = lists_[s.list];
    while (!frames.empty() && frames.back() >= first_dropped) frames.pop_back();
    if (frames.empty()) {
      free_lists_.push_back(s.list);
      s.used = false;
      --size_;
      dropped_page = true;
    } else {
      s.newest = frames.back();
    }
  }
  if (!dropped_page) return;
  // Emptied slots would break the probe chains through them (a page placed
  // by a regrowth can sit behind a page added later): place the remaining
  // pages again.
  std::vector<Slot> keep;
  keep.reserve(size_);
  for (const Slot& s : slots_)
    if (s.used) keep.push_back(s);
  std::fill(slots_.begin(), slots_.end(), Slot{});
  for (const Slot& s : keep) place(s);
}

std::optional<std::uint64_t> FrameCache::find_older(const std::vector<std::uint64_t>& frames,
                                                    std::optional<std::uint64_t> lower,
                                                    std::uint64_t upper) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (*it > upper) continue;
    if (lower && *it < *lower) return std::nullopt;  // older ones are lower still
    return *it;
  }
  return std::nullopt;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FrameCache::latest_frames(
    std::uint64_t min_frame, std::uint64_t max_frame) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(size_);
  for_each([&](PageNumber page, const std::vector<std::uint64_t>& frames) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (*it > max_frame) continue;
      if (*it >= min_frame) out.emplace_back(page, *it);
      break;
    }
  });
  sort_by_page(out);
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FrameCache::all_by_frame() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for_each([&](PageNumber page, const std::vector<std::uint64_t>& frames) {
    for (auto f : frames) out.emplace_back(f, page);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// WalFileShared

WalHeader WalFileShared::header_copy() const {
  std::lock_guard g(header_lock);
  return wal_header;
}

std::string WalFileShared::debug_string() const {
  std::size_t pages = 0;
  {
    std::lock_guard g(cache_lock);
    pages = frame_cache.page_count();
  }
  return "WalFileShared { enabled: " + std::string(enabled ? "true" : "false") +
         ", wal_header: " + header_copy().to_string() +
         ", min_frame: " + std::to_string(min_frame.load()) +
         ", max_frame: " + std::to_string(max_frame.load()) +
         ", nbackfills: " + std::to_string(nbackfills.load()) +
         ", frame_cache: " + std::to_string(pages) + " pages" + ", last_checksum: (" +
         std::to_string(last_checksum.first) + ", " + std::to_string(last_checksum.second) + ") }";
}

std::shared_ptr<WalFileShared> WalFileShared::new_noop() {
  auto s = std::make_shared<WalFileShared>();
  s->enabled = false;
  s->loaded.store(true);
  return s;
}

// ---------------------------------------------------------------------------
// InProcessWalCoordination

std::string InProcessWalCoordination::debug_string() const {
  return "InProcessWalCoordination { shared: " + shared_->debug_string() + " }";
}

WalSnapshot InProcessWalCoordination::load_snapshot() {
  std::shared_lock g(shared_->state_lock);
  WalSnapshot s;
  s.max_frame = shared_->max_frame.load();
  s.nbackfills = shared_->nbackfills.load();
  s.last_checksum = shared_->last_checksum;
  s.transaction_count = shared_->transaction_count.load();
  s.checkpoint_seq = shared_->header_copy().checkpoint_seq;
  return s;
}

void InProcessWalCoordination::publish_commit(std::uint64_t max_frame, WalChecksum last_checksum,
                                              std::uint64_t transaction_count) {
  std::unique_lock g(shared_->state_lock);
  shared_->max_frame.store(max_frame);
  shared_->last_checksum = last_checksum;
  shared_->transaction_count.store(transaction_count);
}

void InProcessWalCoordination::publish_backfill(std::uint64_t nbackfills) {
  std::unique_lock g(shared_->state_lock);
  shared_->nbackfills.store(nbackfills);
}

std::optional<std::uint64_t> InProcessWalCoordination::find_frame(
    PageNumber page, std::uint64_t min_frame, std::uint64_t max_frame,
    std::optional<std::uint64_t> watermark) {
  std::shared_lock g(shared_->state_lock);
  std::lock_guard c(shared_->cache_lock);
  const std::uint64_t upper = watermark.value_or(max_frame);
  std::optional<std::uint64_t> lower;
  if (!watermark) lower = min_frame;
  return shared_->frame_cache.find(page, lower, upper);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> InProcessWalCoordination::iter_latest_frames(
    std::uint64_t min_frame, std::uint64_t max_frame) {
  std::shared_lock g(shared_->state_lock);
  std::lock_guard c(shared_->cache_lock);
  return shared_->frame_cache.latest_frames(min_frame, max_frame);
}

std::uint32_t InProcessWalCoordination::checkpoint_epoch() {
  std::shared_lock g(shared_->state_lock);
  return shared_->checkpoint_epoch.load();
}

std::uint32_t InProcessWalCoordination::bump_checkpoint_epoch() {
  std::shared_lock g(shared_->state_lock);
  return shared_->checkpoint_epoch.fetch_add(1);
}

std::optional<std::pair<std::size_t, std::uint32_t>> InProcessWalCoordination::take_read_mark_for(
    std::uint64_t max_frame) {
  auto& marks = shared_->read_locks;
  const auto target = static_cast<std::uint32_t>(max_frame);
  // The best candidate: the largest value in 1..=max_frame, lower index on
  // ties.
  std::optional<std::pair<std::size_t, std::uint32_t>> best;
  {
    std::shared_lock g(shared_->state_lock);
    for (std::size_t i = 1; i < WAL_READ_MARKS; ++i) {
      const std::uint32_t v = marks[i].value();
      if (v >= 1 && v <= target && (!best || v > best->second)) best = {i, v};
    }
  }
  std::optional<std::pair<std::size_t, std::uint32_t>> chosen = best;
  if (!best || best->second < target) {
    std::shared_lock g(shared_->state_lock);
    bool claimed = false;
    for (std::size_t i = 1; i < WAL_READ_MARKS; ++i) {
      if (marks[i].try_write()) {
        marks[i].set_value(target);
        marks[i].unlock();
        chosen = {i, target};
        claimed = true;
        break;
      }
    }
    if (!claimed && !best) return std::nullopt;
  }
  std::shared_lock g(shared_->state_lock);
  if (!marks[chosen->first].try_read()) return std::nullopt;
  return chosen;
}

std::optional<WalReadLock> InProcessWalCoordination::try_begin_read_tx(const WalSnapshot& s) {
  check_read_mark_range(s.max_frame);
  auto matches = [&](std::uint64_t nbackfills_expected) {
    std::shared_lock g(shared_->state_lock);
    return shared_->max_frame.load() == s.max_frame &&
           shared_->nbackfills.load() == nbackfills_expected &&
           shared_->header_copy().checkpoint_seq == s.checkpoint_seq &&
           shared_->transaction_count.load() == s.transaction_count &&
           shared_->last_checksum == s.last_checksum;
  };
  auto& marks = shared_->read_locks;
  if (s.max_frame == s.nbackfills) {
    {
      // One hold of the state for the mark and the check that the snapshot
      // still stands: no commit can come between them.
      std::shared_lock g(shared_->state_lock);
      if (!marks[0].try_read()) return std::nullopt;
      if (shared_->max_frame.load() == s.max_frame && shared_->nbackfills.load() == s.max_frame &&
          shared_->header_copy().checkpoint_seq == s.checkpoint_seq &&
          shared_->transaction_count.load() == s.transaction_count &&
          shared_->last_checksum == s.last_checksum) {
        return WalReadLock::read_mark0();
      }
    }
    unlock_read_mark(0);
    return std::nullopt;
  }
  auto taken = take_read_mark_for(s.max_frame);
  if (!taken) return std::nullopt;
  const auto [index, value] = *taken;
  bool ok = false;
  {
    std::shared_lock g(shared_->state_lock);
    ok = marks[index].value() == value;
  }
  if (ok && matches(s.nbackfills)) return WalReadLock::read_mark(static_cast<std::uint32_t>(index));
  unlock_read_mark(index);
  return std::nullopt;
}

void InProcessWalCoordination::end_read_tx(WalReadLock lock) {
  if (lock.is_none()) return;
  unlock_read_mark(static_cast<std::size_t>(lock.index()));
}

bool InProcessWalCoordination::try_begin_write_tx() {
  std::shared_lock g(shared_->state_lock);
  return shared_->write_lock.try_write();
}

VResult<CheckpointGuardKind> InProcessWalCoordination::acquire_checkpoint_guard(
    CheckpointMode mode) {
  std::shared_lock g(shared_->state_lock);
  auto& s = *shared_;
  if (!s.checkpoint_lock.try_write()) {
    trace("CheckpointGuard::new: checkpoint lock failed, returning Busy");
    return ombry::err(VarloError::busy());
  }
  const bool full = mode.kind == CheckpointMode::Kind::Full;
  if (!s.read_locks[0].try_write()) {
    s.checkpoint_lock.unlock();
    trace(full ? "CheckpointGuard: read0 lock failed (Full), Busy"
               : "CheckpointGuard: read0 lock failed, returning Busy");
    return ombry::err(VarloError::busy());
  }
  if (mode.is_passive()) return CheckpointGuardKind::Read0;
  if (!s.write_lock.try_write()) {
    s.read_locks[0].unlock();
    s.checkpoint_lock.unlock();
    trace(full ? "CheckpointGuard: write lock failed (Full), Busy"
               : "CheckpointGuard: write lock failed, returning Busy");
    return ombry::err(VarloError::busy());
  }
  return CheckpointGuardKind::Writer;
}

VResult<CheckpointGuardKind>
InProcessWalCoordination::acquire_vacuum_checkpoint_guard_from_held_lock() {
  std::shared_lock g(shared_->state_lock);
  auto& s = *shared_;
  if (!s.read_locks[0].try_write()) {
    s.checkpoint_lock.unlock();
    trace("CheckpointGuard: held VACUUM read0 lock failed, returning Busy");
    return ombry::err(VarloError::busy());
  }
  if (!s.write_lock.try_write()) {
    s.read_locks[0].unlock();
    s.checkpoint_lock.unlock();
    trace("CheckpointGuard: held VACUUM write lock failed, returning Busy");
    return ombry::err(VarloError::busy());
  }
  return CheckpointGuardKind::Writer;
}

void InProcessWalCoordination::release_checkpoint_guard(bool write_lock_held) {
  if (write_lock_held) unlock_write_lock();
  unlock_read_mark(0);
  unlock_checkpoint_lock();
}

std::uint64_t InProcessWalCoordination::determine_max_safe_checkpoint_frame(
    std::uint64_t max_frame) {
  check_read_mark_range(max_frame);
  std::shared_lock g(shared_->state_lock);
  auto& marks = shared_->read_locks;
  std::uint64_t safe = max_frame;
  for (std::size_t i = 1; i < WAL_READ_MARKS; ++i) {
    const std::uint32_t v = marks[i].value();
    if (v >= safe) continue;
    if (marks[i].try_write()) {
      // Nobody reads through this mark: reset it instead of letting its
      // stale value hold the checkpoint back.
      marks[i].set_value(i == 1 ? static_cast<std::uint32_t>(max_frame) : READ_MARK_UNUSED);
      marks[i].unlock();
    } else {
      safe = v;
    }
  }
  return safe;
}

std::optional<std::uint32_t> InProcessWalCoordination::min_pinned_read_frame_inner() {
  std::shared_lock g(shared_->state_lock);
  std::optional<std::uint32_t> out;
  for (std::size_t i = 1; i < WAL_READ_MARKS; ++i) {
    const auto& m = shared_->read_locks[i];
    const std::uint32_t v = m.value();
    if (!m.has_readers() || v == READ_MARK_UNUSED) continue;
    if (!out || v < *out) out = v;
  }
  return out;
}

std::optional<std::uint64_t> InProcessWalCoordination::min_pinned_read_frame() {
  auto v = min_pinned_read_frame_inner();
  if (!v) return std::nullopt;
  return std::uint64_t{*v};
}

VResult<WalSnapshot> InProcessWalCoordination::begin_restart(io::IO& io) {
  auto& s = *shared_;
  {
    std::shared_lock g(s.state_lock);
    for (std::size_t i = 1; i < WAL_READ_MARKS; ++i) {
      if (!s.read_locks[i].try_write()) {
        for (std::size_t k = 1; k < i; ++k) s.read_locks[k].unlock();
        return ombry::err(VarloError::busy());
      }
      s.read_locks[i].set_value(READ_MARK_UNUSED);
    }
  }
  const auto salt_2 = static_cast<std::uint32_t>(io.generate_random_number());
  std::unique_lock g(s.state_lock);
  WalSnapshot out;
  {
    std::lock_guard h(s.header_lock);
    s.wal_header.checkpoint_seq += 1;
    s.wal_header.salt_1 += 1;
    s.wal_header.salt_2 = salt_2;
    s.last_checksum = s.wal_header.checksum();
    out.checkpoint_seq = s.wal_header.checkpoint_seq;
  }
  s.max_frame.store(0);
  s.nbackfills.store(0);
  s.initialized.store(false);
  {
    std::lock_guard c(s.cache_lock);
    s.frame_cache.clear();
    s.max_cached_frame.store(0);
  }
  s.read_locks[0].set_value(0);
  s.read_locks[1].set_value(0);
  for (std::size_t i = 2; i < WAL_READ_MARKS; ++i) s.read_locks[i].set_value(READ_MARK_UNUSED);
  out.last_checksum = s.last_checksum;
  out.transaction_count = s.transaction_count.load();
  return out;
}

void InProcessWalCoordination::end_restart() {
  for (std::size_t i = 1; i < WAL_READ_MARKS; ++i) unlock_read_mark(i);
}

VResult<std::optional<WalSnapshot>> InProcessWalCoordination::try_restart_log_for_write(
    io::IO& io) {
  {
    std::shared_lock g(shared_->state_lock);
    // Only when the caller's own shared hold is the only one.
    if (!shared_->read_locks[0].cas_holders(2, 1)) return std::optional<WalSnapshot>{};
  }
  auto r = begin_restart(io);
  {
    std::shared_lock g(shared_->state_lock);
    shared_->read_locks[0].store_holders(2);
  }
  if (!r.ok()) return ombry::err(std::move(r).error());
  end_restart();
  return std::optional<WalSnapshot>{std::move(r).value()};
}

VResult<io::FileRef> InProcessWalCoordination::prepare_truncate() {
  std::shared_lock g(shared_->state_lock);
  if (!shared_->enabled) wal_fatal("WAL must be enabled");
  shared_->initialized.store(false);
  if (!shared_->file) return ombry::err(VarloError::internal("WAL file not open"));
  return shared_->file;
}

WalHeader InProcessWalCoordination::wal_header() {
  std::shared_lock g(shared_->state_lock);
  return shared_->header_copy();
}

VResult<io::FileRef> InProcessWalCoordination::wal_file() {
  std::shared_lock g(shared_->state_lock);
  if (!shared_->enabled) wal_fatal("WAL must be enabled");
  if (!shared_->file) return ombry::err(VarloError::internal("WAL file not open"));
  return shared_->file;
}

bool InProcessWalCoordination::wal_is_initialized() {
  std::shared_lock g(shared_->state_lock);
  return shared_->initialized.load();
}

std::optional<WalHeader> InProcessWalCoordination::prepare_wal_header(io::IO& io,
                                                                      std::uint32_t page_size) {
  auto& s = *shared_;
  // Salts are drawn before the exclusive lock: the back-end's random source
  // is the only outside call, and it must not run under the state lock.
  const auto r1 = static_cast<std::uint32_t>(io.generate_random_number());
  const auto r2 = static_cast<std::uint32_t>(io.generate_random_number());
  std::unique_lock g(s.state_lock);
  if (s.initialized.load()) return std::nullopt;
  WalHeader out;
  {
    std::lock_guard h(s.header_lock);
    s.wal_header.magic = WAL_MAGIC_LE;
    if (s.wal_header.page_size == 0) s.wal_header.page_size = page_size == 1 ? 65536 : page_size;
    if (s.wal_header.salt_1 == 0 && s.wal_header.salt_2 == 0) {
      s.wal_header.salt_1 = r1;
      s.wal_header.salt_2 = r2;
    }
    wal_header_seal(s.wal_header);
    out = s.wal_header;
  }
  s.last_checksum = out.checksum();
  return out;
}

void InProcessWalCoordination::mark_initialized() {
  std::shared_lock g(shared_->state_lock);
  shared_->initialized.store(true);
}

void InProcessWalCoordination::cache_frame(PageNumber page, std::uint64_t frame) {
  std::shared_lock g(shared_->state_lock);
  std::lock_guard c(shared_->cache_lock);
  // A frame number at or below the highest cached one means the numbers
  // are being reused (a new generation, or an append over a rolled-back
  // range): forget everything from it on first.
  if (frame <= shared_->max_cached_frame.load()) shared_->frame_cache.truncate_from(frame);
  shared_->frame_cache.add(page, frame);
  shared_->max_cached_frame.store(frame);
}

void InProcessWalCoordination::rollback_cache(std::uint64_t max_frame) {
  std::shared_lock g(shared_->state_lock);
  std::lock_guard c(shared_->cache_lock);
  shared_->frame_cache.truncate_from(max_frame + 1);
  if (shared_->max_cached_frame.load() > max_frame) shared_->max_cached_frame.store(max_frame);
}

void InProcessWalCoordination::unlock_read_mark(std::size_t i) {
  if (i >= WAL_READ_MARKS) wal_fatal("read mark index out of range");
  std::shared_lock g(shared_->state_lock);
  shared_->read_locks[i].unlock();
}

void InProcessWalCoordination::unlock_write_lock() {
  std::shared_lock g(shared_->state_lock);
  shared_->write_lock.unlock();
}

void InProcessWalCoordination::unlock_checkpoint_lock() {
  std::shared_lock g(shared_->state_lock);
  shared_->checkpoint_lock.unlock();
}

void InProcessWalCoordination::set_read_mark_value_exclusive(std::size_t i, std::uint32_t value) {
  if (i >= WAL_READ_MARKS) wal_fatal("read mark index out of range");
  std::shared_lock g(shared_->state_lock);
  shared_->read_locks[i].set_value(value);
}

}  // namespace qorda_core::storage
