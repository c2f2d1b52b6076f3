// ShmWalCoordination: the log coordination of one WAL handle over the mapped
// file, and the process-wide open of a log shared between processes.
#include "engine/core/storage/shared_wal_coordination.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "engine/core/storage/wal_internal.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage {

ShmWalCoordination::ShmWalCoordination(WalFileSharedRef shared,
                                       std::shared_ptr<MappedSharedWalCoordination> authority)
    : shared_(shared),
      fallback_(shared),
      authority_(std::move(authority)),
      owner_(authority_->owner_record()) {}

std::string ShmWalCoordination::debug_string() const {
  std::string active = "None";
  {
    std::lock_guard g(const_cast<std::mutex&>(active_reader_mu_));
    if (active_reader_) active = "Some(" + active_reader_->debug_string() + ")";
  }
  return "ShmWalCoordination { shared: " + shared_->debug_string() +
         ", fallback: " + fallback_.debug_string() + ", authority: " + authority_->debug_string() +
         ", active_reader: " + active + ", owner: " + owner_.debug_string() + " }";
}

namespace {
WalSnapshot snapshot_of(const SharedWalCoordinationHeader& a) {
  WalSnapshot s;
  s.max_frame = a.max_frame;
  s.nbackfills = a.nbackfills;
  s.last_checksum = {a.checksum_1, a.checksum_2};
  s.transaction_count = a.transaction_count;
  s.checkpoint_seq = a.checkpoint_seq;
  return s;
}
}  // namespace

WalSnapshot ShmWalCoordination::load_snapshot() {
  return snapshot_of(authority_->read_authority());
}

VResult<void> ShmWalCoordination::ensure_local_frame_cache_covers(const WalSnapshot& s) {
  if (s.max_frame == 0 || !authority_->frame_index_overflowed()) return {};
  const auto a = authority_->read_authority();
  if (a.checkpoint_seq != s.checkpoint_seq) return ombry::err(VarloError::busy());
  {
    std::lock_guard g(shared_->coverage_lock);
    const auto& c = shared_->frame_cache_coverage;
    if (c.valid && c.checkpoint_seq == a.checkpoint_seq && c.salt_1 == a.salt_1 &&
        c.salt_2 == a.salt_2 && c.max_frame >= s.max_frame)
      return {};
  }
  wal_log_debug(
      "refusing live overflow fallback refresh on a read path because it would require blocking "
      "WAL scan I/O: snapshot=" +
      s.debug_string() + ", authority=" + a.debug_string());
  return ombry::err(VarloError::busy());
}

void ShmWalCoordination::publish_commit(std::uint64_t max_frame, WalChecksum c,
                                        std::uint64_t transaction_count) {
  {
    std::unique_lock g(shared_->state_lock);
    shared_->max_frame.store(max_frame);
    shared_->last_checksum = c;
    shared_->transaction_count.store(transaction_count);
    std::lock_guard h(shared_->header_lock);
    shared_->wal_header.checksum_1 = c.first;
    shared_->wal_header.checksum_2 = c.second;
  }
  authority_->clear_durable_proof();
  authority_->write_authority([&](auto& f) {
    const std::uint64_t old = f.max_frame.load();
    const std::uint64_t now = std::max(old, max_frame);
    f.max_frame.store(now);
    if (now == max_frame) {
      f.checksum_1.store(c.first);
      f.checksum_2.store(c.second);
    }
    f.transaction_count.store(std::max(f.transaction_count.load(), transaction_count));
    f.visibility_generation.store(f.visibility_generation.load() + 1);
  });
  if (authority_->frame_index_overflowed()) {
    const auto a = authority_->read_authority();
    std::lock_guard g(shared_->coverage_lock);
    auto& cov = shared_->frame_cache_coverage;
    const std::uint64_t need = max_frame == 0 ? 0 : max_frame - 1;
    if (cov.valid && cov.checkpoint_seq == a.checkpoint_seq && cov.salt_1 == a.salt_1 &&
        cov.salt_2 == a.salt_2 && cov.max_frame >= need) {
      if (max_frame > 0) {
        cov.max_frame = max_frame;
      } else {
        cov = FrameCacheCoverage{};
      }
    }
  }
}

void ShmWalCoordination::publish_backfill(std::uint64_t nbackfills) {
  {
    std::unique_lock g(shared_->state_lock);
    shared_->nbackfills.store(nbackfills);
  }
  if (nbackfills == 0) authority_->clear_durable_proof();
  authority_->write_authority([&](auto& f) { f.nbackfills.store(nbackfills); });
}

VResult<std::optional<io::Completion>> ShmWalCoordination::install_durable_backfill_proof(
    std::uint64_t n, DatabaseIdentity identity, std::uint8_t sync_mode) {
  const auto h = authority_->read_authority();
  if (n < h.nbackfills || n > h.max_frame)
    wal_fatal(
        "durable backfill proof requires nbackfills within the authoritative WAL range | "
        "nbackfills=" +
        std::to_string(n) + ", authority_nbackfills=" + std::to_string(h.nbackfills) +
        ", authority_max_frame=" + std::to_string(h.max_frame));
  if (n == 0) wal_fatal("backfill proof requires positive nbackfills");
  authority_->install_proof(n, h, identity);
  io::Completion c = TRY(authority_->sync_file(sync_mode));
  return std::optional<io::Completion>{std::move(c)};
}

std::optional<std::uint64_t> ShmWalCoordination::find_frame(
    PageNumber page, std::uint64_t min_frame, std::uint64_t max_frame,
    std::optional<std::uint64_t> watermark) {
  if (authority_->frame_index_overflowed())
    return fallback_.find_frame(page, min_frame, max_frame, watermark);
  std::uint64_t lower, upper;
  if (watermark) {
    if (*watermark < min_frame) return std::nullopt;
    lower = 0;
    upper = *watermark;
  } else {
    if (max_frame < min_frame) return std::nullopt;
    lower = min_frame;
    upper = max_frame;
  }
  return authority_->find_frame(page, lower, upper);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ShmWalCoordination::iter_latest_frames(
    std::uint64_t min_frame, std::uint64_t max_frame) {
  if (authority_->frame_index_overflowed())
    return fallback_.iter_latest_frames(min_frame, max_frame);
  return authority_->iter_latest_frames(min_frame, max_frame);
}

std::uint32_t ShmWalCoordination::checkpoint_epoch() {
  return authority_->checkpoint_epoch_field();
}

std::uint32_t ShmWalCoordination::bump_checkpoint_epoch() {
  std::uint32_t before = 0;
  authority_->write_authority([&](auto& f) {
    before = f.checkpoint_epoch.load();
    f.checkpoint_epoch.store(before + 1);
  });
  std::unique_lock g(shared_->state_lock);
  shared_->checkpoint_epoch.store(before + 1);
  return before;
}

std::optional<WalReadLock> ShmWalCoordination::try_begin_read_tx(const WalSnapshot& s) {
  check_read_mark_range(s.max_frame);
  std::optional<std::pair<std::size_t, std::uint32_t>> mark;
  if (s.max_frame == s.nbackfills) {
    bool held;
    {
      std::shared_lock g(shared_->state_lock);
      held = shared_->read_locks[0].try_read();
    }
    if (!held) return std::nullopt;
    mark = std::pair<std::size_t, std::uint32_t>{0, 0};
  } else {
    mark = fallback_.take_read_mark_for(s.max_frame);
    if (!mark) return std::nullopt;
  }
  const std::size_t index = mark->first;
  auto give_up = [&]() -> std::optional<WalReadLock> {
    fallback_.unlock_read_mark(index);
    return std::nullopt;
  };
  if (index != 0) {
    std::shared_lock g(shared_->state_lock);
    if (shared_->read_locks[index].value() != mark->second) {
      g.unlock();
      return give_up();
    }
  }
  // Every reader, mark 0 included, pins its snapshot in a slot of the
  // file: another process's checkpointer must not copy frames into the
  // database file under a reader that reads the database file directly.
  auto slot = authority_->claim_reader_slot(s.max_frame, owner_);
  if (!slot) {
    authority_->reclaim_dead_reader_slots();
    slot = authority_->claim_reader_slot(s.max_frame, owner_);
  }
  if (!slot) return give_up();
  // Readers of one snapshot in this process share one slot.
  std::optional<SharedReaderSlot> duplicate;
  {
    auto& st = authority_->ownership_state();
    std::lock_guard g(st.mu);
    auto it = st.snapshot_registrations.find(s.max_frame);
    if (it != st.snapshot_registrations.end()) {
      auto& reg = it->second;
      if (reg.max_frame != s.max_frame || reg.owner != owner_)
        wal_fatal("shared snapshot retention should return the published slot");
      reg.refcount += 1;
      duplicate = slot;
      slot = SharedReaderSlot{reg.slot_index, reg.max_frame, reg.owner};
    } else {
      st.snapshot_registrations[s.max_frame] =
          SharedReadMarkRegistration{s.max_frame, owner_, slot->slot_index, 1};
    }
  }
  if (duplicate) authority_->unregister_reader(*duplicate);
  if (!(load_snapshot() == s)) {
    authority_->unregister_reader_for_snapshot(*slot);
    return give_up();
  }
  {
    std::lock_guard g(active_reader_mu_);
    if (active_reader_) wal_fatal("shared reader registration leaked");
    active_reader_ = slot;
  }
  return index == 0 ? WalReadLock::read_mark0()
                    : WalReadLock::read_mark(static_cast<std::uint32_t>(index));
}

void ShmWalCoordination::end_read_tx(WalReadLock lock) {
  std::optional<SharedReaderSlot> slot;
  {
    std::lock_guard g(active_reader_mu_);
    slot.swap(active_reader_);
  }
  if (slot) authority_->unregister_reader_for_snapshot(*slot);
  fallback_.end_read_tx(lock);
}

bool ShmWalCoordination::try_begin_write_tx() {
  if (!authority_->try_acquire_writer(owner_)) return false;
  if (!fallback_.try_begin_write_tx()) {
    authority_->release_writer(owner_);
    return false;
  }
  return true;
}

void ShmWalCoordination::end_write_tx() {
  fallback_.unlock_write_lock();
  authority_->release_writer(owner_);
}

VResult<CheckpointGuardKind> ShmWalCoordination::acquire_checkpoint_guard(CheckpointMode mode) {
  auto busy = [] { return ombry::err(VarloError::busy()); };
  if (!authority_->try_acquire_checkpoint(owner_)) return busy();
  const bool passive = mode.is_passive();
  if (!passive && !authority_->try_acquire_writer(owner_)) {
    authority_->release_checkpoint(owner_);
    return busy();
  }
  auto release_shared = [&] {
    if (!passive) authority_->release_writer(owner_);
    authority_->release_checkpoint(owner_);
  };
  auto& s = *shared_;
  bool ckpt, mark0 = false, writer = false;
  {
    std::shared_lock g(s.state_lock);
    ckpt = s.checkpoint_lock.try_write();
    if (ckpt) mark0 = s.read_locks[0].try_write();
    if (ckpt && mark0 && !passive) writer = s.write_lock.try_write();
  }
  const bool ok = ckpt && mark0 && (passive || writer);
  if (!ok) {
    if (mark0) fallback_.unlock_read_mark(0);
    if (ckpt) fallback_.unlock_checkpoint_lock();
    release_shared();
    return busy();
  }
  return passive ? CheckpointGuardKind::Read0 : CheckpointGuardKind::Writer;
}

VResult<CheckpointGuardKind> ShmWalCoordination::acquire_vacuum_checkpoint_guard_from_held_lock() {
  bool shared_ckpt = authority_->try_acquire_checkpoint(owner_);
  bool shared_writer = shared_ckpt && authority_->try_acquire_writer(owner_);
  bool mark0 = false, writer = false;
  if (shared_writer) {
    std::shared_lock g(shared_->state_lock);
    mark0 = shared_->read_locks[0].try_write();
    if (mark0) writer = shared_->write_lock.try_write();
  }
  if (writer) return CheckpointGuardKind::Writer;
  if (mark0) fallback_.unlock_read_mark(0);
  if (shared_writer) authority_->release_writer(owner_);
  if (shared_ckpt) authority_->release_checkpoint(owner_);
  fallback_.unlock_checkpoint_lock();
  return ombry::err(VarloError::busy());
}

void ShmWalCoordination::release_checkpoint_guard(bool write_lock_held) {
  if (write_lock_held) fallback_.unlock_write_lock();
  fallback_.unlock_read_mark(0);
  fallback_.unlock_checkpoint_lock();
  if (write_lock_held) authority_->release_writer(owner_);
  authority_->release_checkpoint(owner_);
}

std::uint64_t ShmWalCoordination::determine_max_safe_checkpoint_frame(std::uint64_t max_frame) {
  const std::uint64_t safe = fallback_.determine_max_safe_checkpoint_frame(max_frame);
  const auto pinned = authority_->min_active_reader_frame();
  return pinned ? std::min(safe, *pinned) : safe;
}

std::optional<std::uint64_t> ShmWalCoordination::min_pinned_read_frame() {
  std::optional<std::uint64_t> out;
  if (auto local = fallback_.min_pinned_read_frame_inner()) out = *local;
  if (auto file = authority_->min_active_reader_frame()) out = out ? std::min(*out, *file) : *file;
  return out;
}

VResult<WalSnapshot> ShmWalCoordination::begin_restart(io::IO& io) {
  return restart_inner(io, std::nullopt);
}

VResult<WalSnapshot> ShmWalCoordination::restart_inner(io::IO& io,
                                                       std::optional<std::uint32_t> own_slot) {
  auto& s = *shared_;
  {
    std::shared_lock g(s.state_lock);
    for (std::size_t i = 1; i < WAL_READ_MARKS; ++i) {
      if (!s.read_locks[i].try_write()) {
        for (std::size_t k = 1; k < i; ++k) s.read_locks[k].unlock();
        return ombry::err(VarloError::busy());
      }
    }
  }
  // Any live reader anywhere keeps the log from being rewound; a writer's
  // own read transaction (the only one on mark 0 here) does not.
  if (authority_->any_active_reader_slot(own_slot)) {
    fallback_.end_restart();
    return ombry::err(VarloError::busy());
  }
  const auto a = authority_->read_authority();
  const auto salt_2 = static_cast<std::uint32_t>(io.generate_random_number());
  WalSnapshot out;
  {
    std::unique_lock g(s.state_lock);
    s.max_frame.store(0);
    s.nbackfills.store(0);
    s.last_checksum = {a.checksum_1, a.checksum_2};
    s.transaction_count.store(a.transaction_count);
    s.checkpoint_epoch.store(a.checkpoint_epoch);
    {
      std::lock_guard h(s.header_lock);
      s.wal_header.checkpoint_seq = a.checkpoint_seq + 1;
      s.wal_header.page_size = a.page_size;
      s.wal_header.salt_1 = a.salt_1 + 1;
      s.wal_header.salt_2 = salt_2;
      s.wal_header.checksum_1 = a.checksum_1;
      s.wal_header.checksum_2 = a.checksum_2;
    }
    s.initialized.store(false);
    {
      std::lock_guard c(s.cache_lock);
      s.frame_cache.clear();
      s.max_cached_frame.store(0);
    }
    {
      std::lock_guard c(s.coverage_lock);
      s.frame_cache_coverage = FrameCacheCoverage{};
    }
    s.read_locks[0].set_value(0);
    s.read_locks[1].set_value(0);
    for (std::size_t i = 2; i < WAL_READ_MARKS; ++i) s.read_locks[i].set_value(READ_MARK_UNUSED);
  }
  authority_->rollback_frames(0);
  authority_->clear_durable_proof();
  authority_->rollback_frames(0);
  authority_->write_authority([&](auto& f) {
    f.max_frame.store(0);
    f.nbackfills.store(0);
    f.checkpoint_seq.store(a.checkpoint_seq + 1);
    f.salt_1.store(a.salt_1 + 1);
    f.salt_2.store(salt_2);
  });
  out.max_frame = 0;
  out.nbackfills = 0;
  out.last_checksum = {a.checksum_1, a.checksum_2};
  out.transaction_count = a.transaction_count;
  out.checkpoint_seq = a.checkpoint_seq + 1;
  return out;
}

VResult<std::optional<WalSnapshot>> ShmWalCoordination::try_restart_log_for_write(io::IO& io) {
  {
    std::shared_lock g(shared_->state_lock);
    if (!shared_->read_locks[0].cas_holders(2, 1)) return std::optional<WalSnapshot>{};
  }
  std::optional<std::uint32_t> own;
  {
    std::lock_guard g(active_reader_mu_);
    if (active_reader_) own = active_reader_->slot_index;
  }
  auto r = restart_inner(io, own);
  {
    std::shared_lock g(shared_->state_lock);
    shared_->read_locks[0].store_holders(2);
  }
  if (!r.ok()) return ombry::err(std::move(r).error());
  fallback_.end_restart();
  return std::optional<WalSnapshot>{std::move(r).value()};
}

WalHeader ShmWalCoordination::wal_header() {
  const auto a = authority_->read_authority();
  WalHeader h = fallback_.wal_header();
  if (a.is_live()) {
    h.checkpoint_seq = a.checkpoint_seq;
    h.page_size = a.page_size;
    h.salt_1 = a.salt_1;
    h.salt_2 = a.salt_2;
    h.checksum_1 = a.checksum_1;
    h.checksum_2 = a.checksum_2;
  }
  return h;
}

void ShmWalCoordination::adopt_authority(const SharedWalCoordinationHeader& a, bool empty_log) {
  auto& s = *shared_;
  std::unique_lock g(s.state_lock);
  s.max_frame.store(empty_log ? 0 : a.max_frame);
  s.nbackfills.store(a.nbackfills);
  s.last_checksum = {a.checksum_1, a.checksum_2};
  s.transaction_count.store(a.transaction_count);
  s.checkpoint_epoch.store(a.checkpoint_epoch);
  std::lock_guard h(s.header_lock);
  s.wal_header.checkpoint_seq = a.checkpoint_seq;
  s.wal_header.page_size = a.page_size;
  s.wal_header.salt_1 = a.salt_1;
  s.wal_header.salt_2 = a.salt_2;
  s.wal_header.checksum_1 = a.checksum_1;
  s.wal_header.checksum_2 = a.checksum_2;
}

bool ShmWalCoordination::wal_is_initialized() {
  const auto a = authority_->read_authority();
  if (!a.is_live()) return fallback_.wal_is_initialized();
  if (a.max_frame != 0) {
    adopt_authority(a, false);
    shared_->initialized.store(true);
    return true;
  }
  {
    const WalHeader h = shared_->header_copy();
    if (shared_->initialized.load() && h.checkpoint_seq == a.checkpoint_seq &&
        h.page_size == a.page_size && h.salt_1 == a.salt_1 && h.salt_2 == a.salt_2)
      return true;
  }
  adopt_authority(a, true);
  shared_->initialized.store(false);
  return false;
}

std::optional<WalHeader> ShmWalCoordination::prepare_wal_header(io::IO& io,
                                                                std::uint32_t page_size) {
  const auto a = authority_->read_authority();
  if (a.is_live()) adopt_authority(a, false);
  auto h = fallback_.prepare_wal_header(io, page_size);
  if (h) sync_authority_from_local();
  return h;
}

void ShmWalCoordination::cache_frame(PageNumber page, std::uint64_t frame) {
  fallback_.cache_frame(page, frame);
  authority_->record_frame(page, frame);
}

void ShmWalCoordination::rollback_cache(std::uint64_t max_frame) {
  fallback_.rollback_cache(max_frame);
  authority_->rollback_frames(max_frame);
  std::lock_guard g(shared_->coverage_lock);
  shared_->frame_cache_coverage = FrameCacheCoverage{};
}

bool ShmWalCoordination::should_checkpoint_on_close() { return authority_->alone(); }

SharedWalCoordinationHeader ShmWalCoordination::local_authority_snapshot() {
  const auto file = authority_->read_authority();
  SharedWalCoordinationHeader h;
  std::shared_lock g(shared_->state_lock);
  const WalHeader wh = shared_->header_copy();
  h.max_frame = shared_->max_frame.load();
  h.nbackfills = shared_->nbackfills.load();
  h.transaction_count = shared_->transaction_count.load();
  h.checkpoint_epoch = shared_->checkpoint_epoch.load();
  h.checkpoint_seq = wh.checkpoint_seq;
  h.page_size = wh.page_size;
  h.salt_1 = wh.salt_1;
  h.salt_2 = wh.salt_2;
  h.checksum_1 = shared_->last_checksum.first;
  h.checksum_2 = shared_->last_checksum.second;
  h.visibility_generation = file.visibility_generation;
  h.reader_slot_count = file.reader_slot_count;
  return h;
}

void ShmWalCoordination::sync_authority_from_local() {
  const auto h = local_authority_snapshot();
  authority_->clear_durable_proof();
  authority_->rollback_frames(h.max_frame);
  authority_->write_authority([&](auto& f) {
    f.max_frame.store(h.max_frame);
    f.nbackfills.store(h.nbackfills);
    f.transaction_count.store(h.transaction_count);
    f.visibility_generation.store(h.visibility_generation);
    f.checkpoint_seq.store(h.checkpoint_seq);
    f.checkpoint_epoch.store(h.checkpoint_epoch);
    f.page_size.store(h.page_size);
    f.salt_1.store(h.salt_1);
    f.salt_2.store(h.salt_2);
    f.checksum_1.store(h.checksum_1);
    f.checksum_2.store(h.checksum_2);
  });
}

void ShmWalCoordination::sync_authority_frames_from_local() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
  {
    std::shared_lock g(shared_->state_lock);
    std::lock_guard c(shared_->cache_lock);
    frames = shared_->frame_cache.all_by_frame();
  }
  for (const auto& [frame, page] : frames) authority_->record_frame(page, frame);
}

bool ShmWalCoordination::authority_frame_index_matches_local_wal_scan(std::uint64_t max_frame) {
  return authority_->iter_latest_frames(0, max_frame) == fallback_.iter_latest_frames(0, max_frame);
}

VResult<ProcessSharedWal> open_process_shared_wal(io::IO& io, std::string_view wal_path,
                                                  io::OpenFlags flags,
                                                  DatabaseStorage& db_storage) {
  ProcessSharedWal out;
  out.coordination = TRY(
      MappedSharedWalCoordination::create_or_open(io, coordination_path_for_wal_path(wal_path)));
  out.shared = TRY(open_shared_from_authority_if_exists(io, wal_path, flags | io::OpenFlags::NoLock,
                                                        *out.coordination, db_storage));
  if (out.shared->enabled && out.shared->loaded_from_disk_scan &&
      (out.coordination->open_mode() == SharedWalCoordinationOpenMode::Exclusive ||
       !out.coordination->read_authority().is_live())) {
    ShmWalCoordination c(out.shared, out.coordination);
    out.coordination->discard_durable_frame_index_for_exclusive_rebuild();
    c.sync_authority_from_local();
    c.sync_authority_frames_from_local();
  }
  return out;
}

}  // namespace qorda_core::storage
