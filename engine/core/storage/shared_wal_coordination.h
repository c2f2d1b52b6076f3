// Coordination of one database's write-ahead log between processes,
// through the mapped file beside the log ("<db>-qshm").
//
// `MappedSharedWalCoordination` owns one open, mapped coordination file:
// the authority (the committed state of the log, under a sequence lock),
// the durable backfill proof, 64 reader slots, the writer and checkpointer
// owner records, the shared page-to-frame index, and byte locks on the
// first bytes of the file (0 presence, 1 writer, 2 checkpointer, 3 + i
// reader slot i). Exactly one is open per database and process.
//
// `ShmWalCoordination` is the `WalCoordination` built on it, one per WAL
// handle (its reader slot is that handle's): a process-local
// `InProcessWalCoordination` over the database's `WalFileShared` orders
// this process's connections, the file orders the processes. Shared byte locks are taken before the
// matching local locks and released after them.
//
// All integers in the file are host order and accessed as atomics. Any
// thread may call any operation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/io/io.h"
#include "engine/core/storage/wal_coordination.h"
#include "engine/core/storage/wal_format.h"

namespace qorda_core::storage {

inline constexpr std::uint64_t QSHM_HEADER_LEN = 4096;
inline constexpr std::uint64_t QSHM_BLOCK_LEN = 81920;
inline constexpr std::uint32_t QSHM_READER_SLOTS = 64;
inline constexpr std::uint32_t QSHM_BLOCK_ENTRIES = 4096;
inline constexpr std::uint32_t QSHM_HASH_SLOTS = 8192;
inline constexpr std::uint32_t QSHM_MAX_BLOCKS = 64;
inline constexpr std::uint32_t QSHM_INDEX_CAPACITY = QSHM_MAX_BLOCKS * QSHM_BLOCK_ENTRIES;
inline constexpr std::uint64_t QSHM_NEW_FILE_LEN = QSHM_HEADER_LEN + QSHM_BLOCK_LEN;
inline constexpr std::uint64_t QSHM_NO_FRAME = ~std::uint64_t{0};

// (process id << 32) | instance id; never 0.
struct SharedOwnerRecord {
  std::uint64_t value = 0;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(value >> 32); }
  bool operator==(const SharedOwnerRecord&) const = default;
  std::string debug_string() const { return "SharedOwnerRecord(" + std::to_string(value) + ")"; }
  // This process's next record.
  static SharedOwnerRecord next_for_this_process();
};

enum class SharedWalCoordinationOpenMode : std::uint8_t { Exclusive = 0, MultiProcess = 1 };

// The authority as read under its sequence lock.
struct SharedWalCoordinationHeader {
  std::uint64_t max_frame = 0;
  std::uint64_t nbackfills = 0;
  std::uint64_t transaction_count = 0;
  std::uint64_t visibility_generation = 0;
  std::uint32_t checkpoint_seq = 0;
  std::uint32_t checkpoint_epoch = 0;
  std::uint32_t page_size = 0;
  std::uint32_t salt_1 = 0;
  std::uint32_t salt_2 = 0;
  std::uint32_t checksum_1 = 0;
  std::uint32_t checksum_2 = 0;
  std::uint32_t reader_slot_count = 0;

  bool is_live() const { return page_size != 0; }
  bool operator==(const SharedWalCoordinationHeader&) const = default;
  std::string debug_string() const;
};

struct SharedReaderSlot {
  std::uint32_t slot_index = 0;
  std::uint64_t max_frame = 0;
  SharedOwnerRecord owner;
  bool operator==(const SharedReaderSlot&) const = default;
  std::string debug_string() const;
};

// One process's readers of the same snapshot share one slot.
struct SharedReadMarkRegistration {
  std::uint64_t max_frame = 0;
  SharedOwnerRecord owner;
  std::uint32_t slot_index = 0;
  std::uint32_t refcount = 0;
};

// What the coordinations of one process share about one file.
struct ProcessLocalOwnershipState {
  std::mutex mu;
  std::optional<SharedOwnerRecord> writer_holder;
  std::optional<SharedOwnerRecord> checkpoint_holder;
  struct Reader {
    bool in_use = false;
    SharedOwnerRecord owner;
  };
  std::array<Reader, QSHM_READER_SLOTS> readers{};
  std::map<std::uint64_t, SharedReadMarkRegistration> snapshot_registrations;
};

namespace shared_wal_detail {
struct OwnerLock;
}

class MappedSharedWalCoordination {
 public:
  // Opens, creating if needed. An opener that is alone initialises a new
  // or unusable file; otherwise the file is validated.
  static VResult<std::shared_ptr<MappedSharedWalCoordination>> create_or_open(
      io::IO& io, std::string_view path);
  // Opens only an existing file (none when missing); never initialises.
  static VResult<std::shared_ptr<MappedSharedWalCoordination>> open_existing(io::IO& io,
                                                                             std::string_view path);

  ~MappedSharedWalCoordination();
  MappedSharedWalCoordination(const MappedSharedWalCoordination&) = delete;
  MappedSharedWalCoordination& operator=(const MappedSharedWalCoordination&) = delete;

  SharedWalCoordinationOpenMode open_mode() const { return open_mode_; }
  io::SharedWalOwnershipMode ownership_mode() const { return ownership_mode_; }
  SharedOwnerRecord owner_record() const { return owner_; }
  const io::FileRef& file() const { return file_; }
  std::string debug_string() const;

  // -- Authority ---------------------------------------------------------------
  SharedWalCoordinationHeader read_authority() const;
  // Writes fields under the sequence lock; `f` gets the mutable view.
  struct AuthorityFields;
  template <class F>
  void write_authority(F&& f);
  void clear_durable_proof();
  void install_proof(std::uint64_t nbackfills, const SharedWalCoordinationHeader& h,
                     DatabaseIdentity identity);
  bool validate_backfill_proof(const SharedWalCoordinationHeader& h,
                               DatabaseIdentity identity) const;
  // True when it cleared a proof that was present and invalid.
  bool sanitize_backfill_proof_for_exclusive_open();
  std::uint32_t checkpoint_epoch_field() const;

  // -- Writer and checkpointer -------------------------------------------------
  bool try_acquire_writer(SharedOwnerRecord owner);
  void release_writer(SharedOwnerRecord owner);
  bool try_acquire_checkpoint(SharedOwnerRecord owner);
  void release_checkpoint(SharedOwnerRecord owner);
  bool byte_lock_is_held(std::uint64_t offset, bool held_here);
  bool writer_or_checkpoint_lock_active();
  // Presence probe: true when no other opener holds the file.
  bool alone();

  // -- Reader slots ------------------------------------------------------------
  // Claims a free slot pinning `max_frame`; none when all are taken.
  std::optional<SharedReaderSlot> claim_reader_slot(std::uint64_t max_frame,
                                                    SharedOwnerRecord owner);
  // Frees slots whose readers are gone; true when any was freed.
  bool reclaim_dead_reader_slots();
  void unregister_reader(const SharedReaderSlot& slot);
  void unregister_reader_for_snapshot(const SharedReaderSlot& slot);
  void try_reclaim_dead_reader_owner(std::uint32_t slot_index, SharedOwnerRecord owner);
  std::optional<std::uint64_t> min_active_reader_frame();
  // Whether a live reader holds any slot other than `except`.
  bool any_active_reader_slot(std::optional<std::uint32_t> except);
  // The ownership state shared by this process's handles of the file.
  ProcessLocalOwnershipState& ownership_state() { return *ownership_; }

  // -- Frame index ---------------------------------------------------------------
  void record_frame(PageNumber page, std::uint64_t frame);
  void rollback_frames(std::uint64_t max_frame);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> iter_latest_frames(std::uint64_t min_frame,
                                                                          std::uint64_t max_frame);
  std::optional<std::uint64_t> find_frame(PageNumber page, std::uint64_t lower,
                                          std::uint64_t upper);
  VResult<void> ensure_mapped_frame_index_blocks(std::uint32_t count);
  void discard_durable_frame_index_for_exclusive_rebuild();
  bool frame_index_overflowed() const;
  std::uint32_t frame_index_len() const;
  // Whether the index holds an entry for some frame in 1..=max_frame.
  bool frame_index_has_entries_up_to(std::uint64_t max_frame) const;

  // Sync of the coordination file (the proof's durability).
  VResult<io::Completion> sync_file(std::uint8_t sync_mode);

  // Raw access for tests of the layout.
  std::uint8_t* header_bytes() const { return base_; }

 private:
  struct Block {
    std::unique_ptr<io::SharedWalMappedRegion> map;
    std::uint8_t* entries = nullptr;
    std::uint8_t* hash = nullptr;
  };

  MappedSharedWalCoordination() = default;
  static VResult<std::shared_ptr<MappedSharedWalCoordination>> open_inner(io::IO& io,
                                                                          std::string_view path,
                                                                          bool create);
  void initialize();
  VResult<void> validate_existing(std::uint64_t size) const;
  VResult<void> register_process_mapping(std::string_view path);
  // Maps every block of the frame index in use and counts the entries whose
  // frame is at most `max_frame` (entries ascend by frame). Takes the blocks'
  // shared lock into `blocks_lock`, to be held while the entries are read.
  std::uint32_t entries_up_to(std::uint64_t max_frame,
                              std::shared_lock<std::shared_mutex>& blocks_lock);
  void hash_insert(Block& b, PageNumber page, std::uint32_t index_in_block);
  void rebuild_block_hash(Block& b, std::uint32_t count);
  bool slot_is_active(std::uint32_t i);
  void free_slot_fields(std::uint32_t i);
  // The writer's and the checkpointer's lock: `held` is this handle's flag.
  bool try_acquire_owner_lock(const shared_wal_detail::OwnerLock& lock, bool& held,
                              SharedOwnerRecord owner);
  void release_owner_lock(const shared_wal_detail::OwnerLock& lock, bool& held,
                          SharedOwnerRecord owner);

  io::FileRef file_;
  std::unique_ptr<io::SharedWalMappedRegion> header_;
  std::uint8_t* base_ = nullptr;
  std::optional<std::string> registered_path_;
  std::uint64_t base_len_ = QSHM_HEADER_LEN;
  SharedOwnerRecord owner_;
  mutable std::shared_mutex blocks_lock_;
  std::vector<Block> blocks_;
  std::mutex frame_index_mu_;
  mutable std::mutex registry_mu_;
  bool writer_held_ = false;
  bool checkpoint_held_ = false;
  std::array<std::uint32_t, QSHM_READER_SLOTS> local_reader_counts_{};
  std::shared_ptr<ProcessLocalOwnershipState> ownership_;
  io::SharedWalOwnershipMode ownership_mode_ = io::SharedWalOwnershipMode::LinuxOfd;
  SharedWalCoordinationOpenMode open_mode_ = SharedWalCoordinationOpenMode::Exclusive;
  bool holds_presence_ = false;

  friend class ShmWalCoordination;
};

// The authority fields a writer may change.
struct MappedSharedWalCoordination::AuthorityFields {
  std::atomic_ref<std::uint64_t> max_frame, nbackfills, transaction_count, visibility_generation;
  std::atomic_ref<std::uint32_t> checkpoint_seq, checkpoint_epoch, page_size, salt_1, salt_2,
      checksum_1, checksum_2;
};

namespace qshm_detail {
MappedSharedWalCoordination::AuthorityFields authority_fields(std::uint8_t* base);
std::atomic_ref<std::uint64_t> authority_seq(std::uint8_t* base);
void pause();
}  // namespace qshm_detail

template <class F>
void MappedSharedWalCoordination::write_authority(F&& f) {
  auto seq = qshm_detail::authority_seq(base_);
  for (;;) {
    std::uint64_t e = seq.load();
    if ((e & 1) == 0 && seq.compare_exchange_weak(e, e + 1)) {
      auto fields = qshm_detail::authority_fields(base_);
      f(fields);
      seq.store(e + 2);
      return;
    }
    qshm_detail::pause();
  }
}

class ShmWalCoordination final : public WalCoordination {
 public:
  ShmWalCoordination(WalFileSharedRef shared,
                     std::shared_ptr<MappedSharedWalCoordination> authority);

  std::string debug_string() const override;
  WalSnapshot load_snapshot() override;
  VResult<void> ensure_local_frame_cache_covers(const WalSnapshot& snapshot) override;
  void publish_commit(std::uint64_t max_frame, WalChecksum last_checksum,
                      std::uint64_t transaction_count) override;
  void publish_backfill(std::uint64_t nbackfills) override;
  VResult<std::optional<io::Completion>> install_durable_backfill_proof(
      std::uint64_t nbackfills, DatabaseIdentity identity, std::uint8_t sync_mode) override;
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
  void end_write_tx() override;
  VResult<CheckpointGuardKind> acquire_checkpoint_guard(CheckpointMode mode) override;
  VResult<CheckpointGuardKind> acquire_vacuum_checkpoint_guard_from_held_lock() override;
  void release_checkpoint_guard(bool write_lock_held) override;
  std::uint64_t determine_max_safe_checkpoint_frame(std::uint64_t max_frame) override;
  std::optional<std::uint64_t> min_pinned_read_frame() override;
  VResult<WalSnapshot> begin_restart(io::IO& io) override;
  void end_restart() override { fallback_.end_restart(); }
  VResult<std::optional<WalSnapshot>> try_restart_log_for_write(io::IO& io) override;
  VResult<io::FileRef> prepare_truncate() override { return fallback_.prepare_truncate(); }
  WalHeader wal_header() override;
  VResult<io::FileRef> wal_file() override { return fallback_.wal_file(); }
  WalFileSharedRef shared_wal_state() override { return shared_; }
  bool wal_is_initialized() override;
  std::optional<WalHeader> prepare_wal_header(io::IO& io, std::uint32_t page_size) override;
  void mark_initialized() override { fallback_.mark_initialized(); }
  void cache_frame(PageNumber page, std::uint64_t frame) override;
  void rollback_cache(std::uint64_t max_frame) override;
  bool should_checkpoint_on_close() override;

  // Authority operations of the open path.
  SharedWalCoordinationHeader local_authority_snapshot();
  void sync_authority_from_local();
  void sync_authority_frames_from_local();
  bool authority_frame_index_matches_local_wal_scan(std::uint64_t max_frame);

  const std::shared_ptr<MappedSharedWalCoordination>& authority() const { return authority_; }
  SharedOwnerRecord owner() const { return owner_; }

 private:
  // Local state := the authority's; an empty log when `empty_log`.
  void adopt_authority(const SharedWalCoordinationHeader& a, bool empty_log);
  VResult<WalSnapshot> restart_inner(io::IO& io, std::optional<std::uint32_t> own_slot);

  WalFileSharedRef shared_;
  InProcessWalCoordination fallback_;
  std::shared_ptr<MappedSharedWalCoordination> authority_;
  std::mutex active_reader_mu_;
  std::optional<SharedReaderSlot> active_reader_;
  SharedOwnerRecord owner_;
};

class DatabaseStorage;

// The part of database open that shares a log between processes, done once
// per database and process: opens the "-qshm" file beside the log, builds
// the shared WAL state from the published authority or from a scan of the
// log, and republishes a scanned state when this process is alone or
// nothing is published yet. The log is opened without the whole-file lock.
// Each connection then gets its own ShmWalCoordination over the result.
struct ProcessSharedWal {
  std::shared_ptr<MappedSharedWalCoordination> coordination;
  WalFileSharedRef shared;
};
VResult<ProcessSharedWal> open_process_shared_wal(io::IO& io, std::string_view wal_path,
                                                  io::OpenFlags flags, DatabaseStorage& db_storage);

}  // namespace qorda_core::storage
