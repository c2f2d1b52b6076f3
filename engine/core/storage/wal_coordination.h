// What the connections of one database share about its write-ahead log, and
// the seam through which a WAL handle reaches it.
//
// `WalFileShared` is the shared state of one database's log (header,
// committed position, page-to-frame index, lock words); it is created once
// per open database file and shared by the database, every handle and every
// coordination. `WalCoordination` is the only way a handle reads or changes
// it: `InProcessWalCoordination` (here) serves the connections of one
// process; `ShmWalCoordination` (shared_wal_coordination.h) adds the mapped
// "-qshm" file for several processes.
//
// Lock order: the shared-state lock, then at most one of the header / frame
// cache / coverage spin locks. Every lock word is a try-lock; contention is
// a Busy answer, never a wait. Any thread may call any operation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/wal.h"
#include "engine/core/storage/wal_format.h"
#include "engine/core/storage/wal_lock.h"

namespace qorda_core::storage {

// A short critical section on an atomic flag; held only for a copy or an
// update, never across I/O or another lock.
class SpinLock {
 public:
  void lock();
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// What a connection has seen of the committed log.
struct WalSnapshot {
  std::uint64_t max_frame = 0;
  std::uint64_t nbackfills = 0;
  WalChecksum last_checksum{0, 0};
  std::uint64_t transaction_count = 0;
  std::uint32_t checkpoint_seq = 0;
  bool operator==(const WalSnapshot&) const = default;
  std::string debug_string() const;
};

// The read lock a connection holds: none, read mark 0, or mark 1..4.
class WalReadLock {
 public:
  static constexpr std::uint64_t NO_LOCK_HELD = ~std::uint64_t{0};

  static WalReadLock none() { return WalReadLock(NO_LOCK_HELD); }
  static WalReadLock read_mark0() { return WalReadLock(0); }
  static WalReadLock read_mark(std::uint32_t i) { return WalReadLock(i); }
  static WalReadLock from_index(std::uint64_t index) { return WalReadLock(index); }

  bool is_none() const { return index_ == NO_LOCK_HELD; }
  bool is_mark0() const { return index_ == 0; }
  // NO_LOCK_HELD, 0 or 1..4.
  std::uint64_t index() const { return index_; }
  bool operator==(const WalReadLock&) const = default;

 private:
  explicit WalReadLock(std::uint64_t i) : index_(i) {}
  std::uint64_t index_;
};

// Page-to-frame index: for each page every frame carrying it, ascending.
class FrameCache {
 public:
  void add(PageNumber page, std::uint64_t frame);
  // Removes trailing frames >= frame (or > max_frame) from every list and
  // drops empty lists.
  void truncate_from(std::uint64_t first_dropped);
  void clear();
  bool empty() const { return size_ == 0; }
  std::size_t page_count() const { return size_; }
  const std::vector<std::uint64_t>* frames_of(PageNumber page) const {
    const Slot* s = slot_of(page);
    return s ? &lists_[s->list] : nullptr;
  }
  // The newest frame of `page` at most `upper` (and at least `lower`).
  // Inline: every page read of a connection with a log asks it.
  std::optional<std::uint64_t> find(PageNumber page, std::optional<std::uint64_t> lower,
                                    std::uint64_t upper) const {
    const Slot* s = slot_of(page);
    if (!s) return std::nullopt;
    // The newest frame is kept in the slot: a reader whose snapshot covers
    // it, the common case, needs no walk over the list.
    if (s->newest <= upper) {
      if (lower && s->newest < *lower) return std::nullopt;
      return s->newest;
    }
    return find_older(lists_[s->list], lower, upper);
  }
  // Newest frame in [min, max] of every page, sorted by page.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> latest_frames(std::uint64_t min_frame,
                                                                     std::uint64_t max_frame) const;
  // Every (frame, page) pair, sorted by frame.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> all_by_frame() const;

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.used) f(s.page, lists_[s.list]);
  }

 private:
  // Page number to its list of frames, by open addressing with linear
  // probing over a flat array: a lookup is one probe where a node map
  // chases a bucket and a node first. The lists live apart, in `lists_`,
  // and are reused once emptied.
  struct Slot {
    PageNumber page = 0;
    std::uint64_t newest = 0;
    std::uint32_t list = 0;
    bool used = false;
  };
  std::size_t home(PageNumber page) const {
    return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  const Slot* slot_of(PageNumber page) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(page);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.page == page) return &s;
    }
  }
  static std::optional<std::uint64_t> find_older(const std::vector<std::uint64_t>& frames,
                                                 std::optional<std::uint64_t> lower,
                                                 std::uint64_t upper);
  void place(const Slot& s);
  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::vector<std::vector<std::uint64_t>> lists_;
  std::vector<std::uint32_t> free_lists_;
};

// Which generation, and up to which frame, the local frame cache is known
// to describe completely.
struct FrameCacheCoverage {
  std::uint64_t max_frame = 0;
  std::uint32_t checkpoint_seq = 0;
  std::uint32_t salt_1 = 0;
  std::uint32_t salt_2 = 0;
  bool valid = false;
};

inline constexpr std::size_t WAL_READ_MARKS = 5;

struct WalFileShared {
  // The shared-state lock: exclusive only where the snapshot fields change.
  mutable std::shared_mutex state_lock;

  mutable SpinLock header_lock;
  WalHeader wal_header;  // under header_lock

  std::atomic<std::uint64_t> min_frame{0};
  std::atomic<std::uint64_t> max_frame{0};
  std::atomic<std::uint64_t> nbackfills{0};
  std::atomic<std::uint64_t> transaction_count{0};
  WalChecksum last_checksum{0, 0};  // under state_lock
  bool enabled = false;
  std::atomic<bool> loaded{false};
  bool loaded_from_disk_scan = false;
  std::atomic<bool> initialized{false};

  mutable SpinLock cache_lock;
  FrameCache frame_cache;  // under cache_lock

  mutable SpinLock coverage_lock;
  FrameCacheCoverage frame_cache_coverage;  // under coverage_lock

  std::atomic<std::uint64_t> max_cached_frame{0};
  io::FileRef file;

  // Marks 0 and 1 start at 0, marks 2..4 unused.
  std::array<QordaRwLock, WAL_READ_MARKS> read_locks{
      QordaRwLock(0), QordaRwLock(0), QordaRwLock(READ_MARK_UNUSED), QordaRwLock(READ_MARK_UNUSED),
      QordaRwLock(READ_MARK_UNUSED)};
  QordaRwLock vacuum_lock;
  QordaRwLock write_lock;
  QordaRwLock checkpoint_lock;
  std::atomic<std::uint32_t> checkpoint_epoch{0};

  WalHeader header_copy() const;
  std::string debug_string() const;

  // A state without a log (`enabled` false, loaded, no file).
  static std::shared_ptr<WalFileShared> new_noop();
};

using WalFileSharedRef = std::shared_ptr<WalFileShared>;

using CheckpointGuardKind = CheckpointLocks::Kind;

class WalCoordination {
 public:
  virtual ~WalCoordination() = default;
  virtual std::string debug_string() const = 0;

  // The committed state, read as one record.
  virtual WalSnapshot load_snapshot() = 0;
  // After success, find_frame answers correctly for every frame of the
  // snapshot. Busy: retry with a fresh snapshot.
  virtual VResult<void> ensure_local_frame_cache_covers(const WalSnapshot& snapshot) = 0;
  // Makes a commit visible to new snapshots; called by the writer.
  virtual void publish_commit(std::uint64_t max_frame, WalChecksum last_checksum,
                              std::uint64_t transaction_count) = 0;
  virtual void publish_backfill(std::uint64_t nbackfills) = 0;
  // A returned completion must finish before the checkpoint goes on.
  virtual VResult<std::optional<io::Completion>> install_durable_backfill_proof(
      std::uint64_t nbackfills, DatabaseIdentity identity, std::uint8_t sync_mode) = 0;
  virtual std::optional<std::uint64_t> find_frame(PageNumber page, std::uint64_t min_frame,
                                                  std::uint64_t max_frame,
                                                  std::optional<std::uint64_t> watermark) = 0;
  // Newest frame in [min, max] of every page, sorted by page.
  virtual std::vector<std::pair<std::uint64_t, std::uint64_t>> iter_latest_frames(
      std::uint64_t min_frame, std::uint64_t max_frame) = 0;
  virtual std::uint32_t checkpoint_epoch() = 0;
  // Advances the epoch; answers the value before.
  virtual std::uint32_t bump_checkpoint_epoch() = 0;
  // A read mark protecting the snapshot, or none (busy: load a new
  // snapshot and retry).
  virtual std::optional<WalReadLock> try_begin_read_tx(const WalSnapshot& snapshot) = 0;
  virtual void end_read_tx(WalReadLock lock) = 0;
  virtual bool try_begin_write_tx() = 0;
  virtual void end_write_tx() = 0;
  // Busy, holding nothing, when the locks the mode needs are taken.
  virtual VResult<CheckpointGuardKind> acquire_checkpoint_guard(CheckpointMode mode) = 0;
  // For VACUUM, which holds the checkpoint lock: adds read mark 0 and the
  // write lock; on failure the checkpoint lock is released too.
  virtual VResult<CheckpointGuardKind> acquire_vacuum_checkpoint_guard_from_held_lock() = 0;
  virtual void release_checkpoint_guard(bool write_lock_held) = 0;
  // Highest frame that may be copied while current readers keep their
  // snapshots; never above max_frame.
  virtual std::uint64_t determine_max_safe_checkpoint_frame(std::uint64_t max_frame) = 0;
  virtual std::optional<std::uint64_t> min_pinned_read_frame() = 0;
  // New generation; the caller holds read mark 0 exclusively. Marks 1..4
  // stay held until end_restart.
  virtual VResult<WalSnapshot> begin_restart(io::IO& io) = 0;
  virtual void end_restart() = 0;
  virtual VResult<std::optional<WalSnapshot>> try_restart_log_for_write(io::IO& io) = 0;
  // From now on the header counts as not written.
  virtual VResult<io::FileRef> prepare_truncate() = 0;
  virtual WalHeader wal_header() = 0;
  virtual VResult<io::FileRef> wal_file() = 0;
  virtual WalFileSharedRef shared_wal_state() = 0;
  virtual bool wal_is_initialized() = 0;
  // The header to write before the first frame of a generation; none when
  // it is written. `page_size` in bytes.
  virtual std::optional<WalHeader> prepare_wal_header(io::IO& io, std::uint32_t page_size) = 0;
  virtual void mark_initialized() = 0;
  virtual void cache_frame(PageNumber page, std::uint64_t frame) = 0;
  virtual void rollback_cache(std::uint64_t max_frame) = 0;
  virtual bool should_checkpoint_on_close() = 0;
};

using WalCoordinationRef = std::shared_ptr<WalCoordination>;

class InProcessWalCoordination final : public WalCoordination {
 public:
  explicit InProcessWalCoordination(WalFileSharedRef shared) : shared_(std::move(shared)) {}

  std::string debug_string() const override;
  WalSnapshot load_snapshot() override;
  VResult<void> ensure_local_frame_cache_covers(const WalSnapshot&) override { return {}; }
  void publish_commit(std::uint64_t max_frame, WalChecksum last_checksum,
                      std::uint64_t transaction_count) override;
  void publish_backfill(std::uint64_t nbackfills) override;
  VResult<std::optional<io::Completion>> install_durable_backfill_proof(std::uint64_t,
                                                                        DatabaseIdentity,
                                                                        std::uint8_t) override {
    return std::optional<io::Completion>{};
  }
  std::optional<std::uint64_t> find_frame(PageNumber page, std::uint64_t min_frame,
                                          std::uint64_t max_frame,
                                          std::optional<std::uint64_t> watermark) override;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> iter_latest_frames(
      std::uint64_t min_frame, std::uint64_t max_frame) override;
  std::uint32_t checkpoint_epoch() override;
  std::uint32_t bump_checkpoint_epoch() override;
  std::optional<WalReadLock> try_begin_read_tx(const WalSnapshot& snapshot) override;
  void end_read_tx(WalReadLock lock) override;
  bool try_begin_write_tx() override;
  void end_write_tx() override { unlock_write_lock(); }
  VResult<CheckpointGuardKind> acquire_checkpoint_guard(CheckpointMode mode) override;
  VResult<CheckpointGuardKind> acquire_vacuum_checkpoint_guard_from_held_lock() override;
  void release_checkpoint_guard(bool write_lock_held) override;
  std::uint64_t determine_max_safe_checkpoint_frame(std::uint64_t max_frame) override;
  std::optional<std::uint64_t> min_pinned_read_frame() override;
  VResult<WalSnapshot> begin_restart(io::IO& io) override;
  void end_restart() override;
  VResult<std::optional<WalSnapshot>> try_restart_log_for_write(io::IO& io) override;
  VResult<io::FileRef> prepare_truncate() override;
  WalHeader wal_header() override;
  VResult<io::FileRef> wal_file() override;
  WalFileSharedRef shared_wal_state() override { return shared_; }
  bool wal_is_initialized() override;
  std::optional<WalHeader> prepare_wal_header(io::IO& io, std::uint32_t page_size) override;
  void mark_initialized() override;
  void cache_frame(PageNumber page, std::uint64_t frame) override;
  void rollback_cache(std::uint64_t max_frame) override;
  bool should_checkpoint_on_close() override { return true; }

  // Used by the shared-memory coordination on its process-local layer.
  void unlock_read_mark(std::size_t i);
  void unlock_write_lock();
  void unlock_checkpoint_lock();
  void set_read_mark_value_exclusive(std::size_t i, std::uint32_t value);
  std::optional<std::uint32_t> min_pinned_read_frame_inner();
  // Steps 3..5 of beginning a read on marks 1..4: chooses, if needed
  // claims, and takes a shared hold. Answers (mark, value) or none.
  std::optional<std::pair<std::size_t, std::uint32_t>> take_read_mark_for(std::uint64_t max_frame);

 private:
  WalFileSharedRef shared_;
};

// Fatal unless `max_frame` fits a read mark's 32-bit value.
void check_read_mark_range(std::uint64_t max_frame);

}  // namespace qorda_core::storage
