// MappedSharedWalCoordination: the open, mapped coordination file of one
// database in this process, and the small records kept in it.
#include "engine/core/storage/shared_wal_coordination.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "common/log.h"
#include "engine/core/storage/crc32c.h"
#include "engine/core/storage/wal_internal.h"
#include "engine/core/storage/wal_scan.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qorda_core::storage {
namespace {

using wal_text::u;

// Header layout.
constexpr std::size_t kMagic = 0, kVersion = 8, kSlotCount = 12, kFreeSlotWords = 16,
                      kBlockCapacity = 20, kHashSlotCount = 24, kMaxBlocks = 28, kBlockCount = 32,
                      kCapacity = 36, kIndexLen = 40, kOverflowed = 44, kAuthoritySeq = 48,
                      kMaxFrame = 56, kNbackfills = 64, kTxCount = 72, kVisibility = 80,
                      kCheckpointSeq = 88, kEpoch = 92, kPageSize = 96, kSalt1 = 100, kSalt2 = 104,
                      kChecksum1 = 108, kChecksum2 = 112, kProofState = 116, kProofNbackfills = 120,
                      kProofMaxFrame = 128, kProofCheckpointSeq = 136, kProofPageSize = 140,
                      kProofSalt1 = 144, kProofSalt2 = 148, kProofChecksum1 = 152,
                      kProofChecksum2 = 156, kProofDbPageCount = 160, kProofDbCrc = 164,
                      kProofCrc = 168, kProofEnd = 172, kWriterOwner = 176, kCheckpointOwner = 184,
                      kFreeBitmap = 192, kReaderFrames = 200,
                      kReaderOwners = kReaderFrames + 8 * QSHM_READER_SLOTS;
constexpr char kMagicBytes[8] = {'Q', 'S', 'H', 'M', 'W', 'A', 'L', '\0'};
constexpr std::uint64_t kPresenceByte = 0, kWriterByte = 1, kCheckpointByte = 2,
                        kFirstReaderByte = 3;
constexpr std::size_t kHashOffsetInBlock = 16 * QSHM_BLOCK_ENTRIES;

std::atomic_ref<std::uint32_t> a32(std::uint8_t* base, std::size_t off) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + off));
}
std::atomic_ref<std::uint64_t> a64(std::uint8_t* base, std::size_t off) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + off));
}
std::atomic_ref<std::uint16_t> a16(std::uint8_t* p) {
  return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(p));
}

std::uint32_t page_hash(PageNumber page) {
  return static_cast<std::uint32_t>((page * 383) % QSHM_HASH_SLOTS);
}

std::atomic<std::uint32_t> g_next_instance{1};

struct RegistryEntry {
  std::shared_ptr<ProcessLocalOwnershipState> state;
  std::uint32_t opens = 0;
  pid_t pid = 0;
};
std::mutex& registry_mu() {
  static std::mutex m;
  return m;
}
std::map<std::filesystem::path, RegistryEntry>& registry() {
  static auto* m = new std::map<std::filesystem::path, RegistryEntry>();
  return *m;
}

std::filesystem::path canonical_or_same(std::string_view path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(std::filesystem::path(path), ec);
  return ec ? std::filesystem::path(path) : p;
}

}  // namespace

namespace qshm_detail {
MappedSharedWalCoordination::AuthorityFields authority_fields(std::uint8_t* base) {
  return {a64(base, kMaxFrame),   a64(base, kNbackfills),    a64(base, kTxCount),
          a64(base, kVisibility), a32(base, kCheckpointSeq), a32(base, kEpoch),
          a32(base, kPageSize),   a32(base, kSalt1),         a32(base, kSalt2),
          a32(base, kChecksum1),  a32(base, kChecksum2)};
}
std::atomic_ref<std::uint64_t> authority_seq(std::uint8_t* base) {
  return a64(base, kAuthoritySeq);
}
void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace qshm_detail

SharedOwnerRecord SharedOwnerRecord::next_for_this_process() {
  std::uint32_t id = g_next_instance.fetch_add(1);
  while (id == 0) id = g_next_instance.fetch_add(1);  // wrapped: 0 is never used
  SharedOwnerRecord r{(std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32) | id};
  if (r.value == 0) wal_fatal("shared owner record must be non-zero");
  return r;
}

std::string SharedWalCoordinationHeader::debug_string() const {
  return "SharedWalCoordinationHeader { max_frame: " + u(max_frame) +
         ", nbackfills: " + u(nbackfills) + ", transaction_count: " + u(transaction_count) +
         ", visibility_generation: " + u(visibility_generation) +
         ", checkpoint_seq: " + u(checkpoint_seq) + ", checkpoint_epoch: " + u(checkpoint_epoch) +
         ", page_size: " + u(page_size) + ", salt_1: " + u(salt_1) + ", salt_2: " + u(salt_2) +
         ", checksum_1: " + u(checksum_1) + ", checksum_2: " + u(checksum_2) +
         ", reader_slot_count: " + u(reader_slot_count) + " }";
}

std::string SharedReaderSlot::debug_string() const {
  return "SharedReaderSlot { slot_index: " + u(slot_index) + ", max_frame: " + u(max_frame) +
         ", owner: " + owner.debug_string() + " }";
}

// ---------------------------------------------------------------------------
// Open and close

VResult<std::shared_ptr<MappedSharedWalCoordination>> MappedSharedWalCoordination::create_or_open(
    io::IO& io, std::string_view path) {
  return open_inner(io, path, true);
}

VResult<std::shared_ptr<MappedSharedWalCoordination>> MappedSharedWalCoordination::open_existing(
    io::IO& io, std::string_view path) {
  return open_inner(io, path, false);
}

VResult<std::shared_ptr<MappedSharedWalCoordination>> MappedSharedWalCoordination::open_inner(
    io::IO& io, std::string_view path, bool create) {
  using Out = std::shared_ptr<MappedSharedWalCoordination>;
  // std::string_view is bytes; the path must still be valid UTF-8 text.
  {
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    std::size_t i = 0, n = path.size();
    while (i < n) {
      const unsigned char c = p[i];
      std::size_t len = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
      bool ok = len != 0 && i + len <= n;
      for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
      if (!ok)
        return ombry::err(VarloError::internal("shared WAL coordination path is not valid UTF-8"));
      i += len;
    }
  }
  io::FileRef file;
  if (create) {
    file = TRY(io.open_shared_wal_file(path));
  } else {
    auto f = io.open_file(path, io::OpenFlags::NoLock, false);
    if (!f.ok()) {
      const auto& e = f.error();
      if (e.kind() == VarloError::Kind::CompletionError && e.completion_error() &&
          e.completion_error()->kind() == CompletionError::Kind::IOError &&
          e.completion_error()->io_kind() == IoErrorKind::NotFound)
        return Out{};
      return ombry::err(std::move(f).error());
    }
    file = std::move(f).value();
  }
  const auto mode = io::SharedWalOwnershipMode::LinuxOfd;

  // Who else has the file open. Byte 0 is held shared by every opener for
  // its whole life. An opener that gets it exclusively is alone and keeps
  // it exclusive until the file is initialised or checked, so a second
  // opener can never see a half-built file nor decide it is alone too.
  SharedWalCoordinationOpenMode open_mode;
  if (TRY(file->shared_wal_try_lock_byte(kPresenceByte, true, mode))) {
    open_mode = SharedWalCoordinationOpenMode::Exclusive;
  } else {
    TRY(file->shared_wal_lock_byte(kPresenceByte, false, mode));
    // The other opener may have closed meanwhile.
    auto upgraded = file->shared_wal_try_lock_byte(kPresenceByte, true, mode);
    open_mode = upgraded.ok() && upgraded.value() ? SharedWalCoordinationOpenMode::Exclusive
                                                  : SharedWalCoordinationOpenMode::MultiProcess;
  }
  auto release_presence = [&] { (void)file->shared_wal_unlock_byte(kPresenceByte, mode); };
  const bool exclusive = open_mode == SharedWalCoordinationOpenMode::Exclusive;

  auto size_r = file->size();
  if (!size_r.ok()) {
    release_presence();
    return ombry::err(std::move(size_r).error());
  }
  std::uint64_t size = size_r.value();
  bool fresh = false;
  if (size < QSHM_HEADER_LEN) {
    if (!exclusive || !create) {
      release_presence();
      return ombry::err(VarloError::corrupt(
          "shared WAL coordination file is smaller than the coordination header: got " + u(size) +
          ", minimum " + u(QSHM_HEADER_LEN)));
    }
    auto r = file->shared_wal_set_len(QSHM_NEW_FILE_LEN);
    if (!r.ok()) {
      release_presence();
      return ombry::err(std::move(r).error());
    }
    size = QSHM_NEW_FILE_LEN;
    fresh = true;
  }
  auto map = file->shared_wal_map(0, QSHM_HEADER_LEN);
  if (!map.ok()) {
    release_presence();
    return ombry::err(std::move(map).error());
  }
  Out h(new MappedSharedWalCoordination());
  h->file_ = file;
  h->header_ = std::move(map).value();
  h->base_ = h->header_->ptr();
  h->owner_ = SharedOwnerRecord::next_for_this_process();
  h->ownership_ = std::make_shared<ProcessLocalOwnershipState>();
  h->ownership_mode_ = mode;
  h->open_mode_ = open_mode;
  h->holds_presence_ = true;  // from here the destructor releases byte 0

  if (fresh) {
    h->initialize();
  } else {
    auto v = h->validate_existing(size);
    if (!v.ok()) {
      if (!exclusive || !create) return ombry::err(std::move(v).error());
      wal_log_debug("rebuilding unusable shared WAL coordination file: " + v.error().to_string());
      TRY(file->shared_wal_set_len(QSHM_NEW_FILE_LEN));
      h->initialize();
    }
  }
  if (exclusive && create) h->sanitize_backfill_proof_for_exclusive_open();
  TRY(h->ensure_mapped_frame_index_blocks(a32(h->base_, kBlockCount).load()));
  TRY(h->register_process_mapping(path));
  // Ready: from now on other openers may look at it.
  if (exclusive) TRY(file->shared_wal_lock_byte(kPresenceByte, false, mode));
  return h;
}

void MappedSharedWalCoordination::initialize() {
  std::uint8_t* b = base_;
  std::memset(b + kProofState, 0, kProofEnd - kProofState);
  a32(b, kVersion).store(1);
  a32(b, kSlotCount).store(QSHM_READER_SLOTS);
  a32(b, kFreeSlotWords).store(1);
  a32(b, kBlockCapacity).store(QSHM_BLOCK_ENTRIES);
  a32(b, kHashSlotCount).store(QSHM_HASH_SLOTS);
  a32(b, kMaxBlocks).store(QSHM_MAX_BLOCKS);
  a32(b, kBlockCount).store(1);
  a32(b, kCapacity).store(QSHM_INDEX_CAPACITY);
  a32(b, kIndexLen).store(0);
  a32(b, kOverflowed).store(0);
  a64(b, kAuthoritySeq).store(0);
  a64(b, kWriterOwner).store(0);
  a64(b, kCheckpointOwner).store(0);
  a64(b, kFreeBitmap).store(~std::uint64_t{0});
  for (std::uint32_t i = 0; i < QSHM_READER_SLOTS; ++i) {
    a64(b, kReaderFrames + 8 * i).store(QSHM_NO_FRAME);
    a64(b, kReaderOwners + 8 * i).store(0);
  }
  // The magic last: a file with the magic is a whole one.
  std::memcpy(b + kMagic, kMagicBytes, 8);
}

VResult<void> MappedSharedWalCoordination::validate_existing(std::uint64_t size) const {
  std::uint8_t* b = base_;
  auto bad = [](std::string text) { return ombry::err(VarloError::corrupt(std::move(text))); };
  if (std::memcmp(b + kMagic, kMagicBytes, 8) != 0)
    return bad("shared WAL coordination map magic mismatch");
  const std::uint32_t version = a32(b, kVersion).load();
  if (version != 1) return bad("unsupported shared WAL coordination map version: " + u(version));
  auto expect = [&](std::size_t off, std::uint32_t want,
                    const char* what) -> std::optional<std::string> {
    const std::uint32_t got = a32(b, off).load();
    if (got == want) return std::nullopt;
    return std::string(what) + ": got " + u(got) + ", expected " + u(want);
  };
  if (auto e =
          expect(kSlotCount, QSHM_READER_SLOTS, "shared WAL coordination map slot count mismatch"))
    return bad(*e);
  if (auto e = expect(kBlockCapacity, QSHM_BLOCK_ENTRIES,
                      "shared WAL coordination map frame index block capacity mismatch"))
    return bad(*e);
  if (auto e = expect(kHashSlotCount, QSHM_HASH_SLOTS,
                      "shared WAL coordination map frame index hash slot count mismatch"))
    return bad(*e);
  if (auto e = expect(kMaxBlocks, QSHM_MAX_BLOCKS,
                      "shared WAL coordination map frame index max blocks mismatch"))
    return bad(*e);
  const std::uint32_t blocks = a32(b, kBlockCount).load();
  if (blocks < 1 || blocks > QSHM_MAX_BLOCKS)
    return bad("shared WAL coordination map frame index block count out of range: " + u(blocks));
  if (auto e = expect(kCapacity, QSHM_INDEX_CAPACITY,
                      "shared WAL coordination map frame index capacity mismatch"))
    return bad(*e);
  const std::uint32_t len = a32(b, kIndexLen).load();
  if (len > QSHM_INDEX_CAPACITY)
    return bad("shared WAL coordination map frame index length exceeds capacity: len=" + u(len) +
               ", capacity=" + u(QSHM_INDEX_CAPACITY));
  if (len > std::uint64_t{blocks} * QSHM_BLOCK_ENTRIES)
    return bad(
        "shared WAL coordination map frame index length exceeds active block capacity: len=" +
        u(len) + ", capacity=" + u(std::uint64_t{blocks} * QSHM_BLOCK_ENTRIES));
  const std::uint64_t want = QSHM_HEADER_LEN + std::uint64_t{blocks} * QSHM_BLOCK_LEN;
  if (size != want)
    return bad("shared WAL coordination file has unexpected size: got " + u(size) + ", expected " +
               u(want));
  return {};
}

VResult<void> MappedSharedWalCoordination::register_process_mapping(std::string_view path) {
  const auto key = canonical_or_same(path);
  std::lock_guard g(registry_mu());
  auto& reg = registry();
  auto it = reg.find(key);
  // An entry made before a fork belongs to the parent, not to this process.
  if (it != reg.end() && it->second.pid != ::getpid()) {
    reg.erase(it);
    it = reg.end();
  }
  if (it != reg.end())
    return ombry::err(VarloError::internal(
        "duplicate same-process shared WAL coordination open for '" + std::string(path) +
        "' is unsupported; callers must reuse the existing Database/authority"));
  reg[key] = RegistryEntry{ownership_, 1, ::getpid()};
  registered_path_ = key.string();
  return {};
}

MappedSharedWalCoordination::~MappedSharedWalCoordination() {
  // A copy inherited through fork shares the parent's open file description
  // and with it the parent's byte locks: releasing anything here would
  // release them for the parent.
  if (owner_.value != 0 && owner_.pid() != static_cast<std::uint32_t>(::getpid())) {
    std::unique_lock g(blocks_lock_);
    blocks_.clear();
    return;
  }
  const auto mode = ownership_mode_;
  bool writer, checkpoint;
  std::array<std::uint32_t, QSHM_READER_SLOTS> counts{};
  {
    std::lock_guard g(registry_mu_);
    writer = std::exchange(writer_held_, false);
    checkpoint = std::exchange(checkpoint_held_, false);
    counts = local_reader_counts_;
    local_reader_counts_.fill(0);
  }
  if (base_) {
    if (writer) {
      a64(base_, kWriterOwner).store(0);
      (void)file_->shared_wal_unlock_byte(kWriterByte, mode);
    }
    if (checkpoint) {
      a64(base_, kCheckpointOwner).store(0);
      (void)file_->shared_wal_unlock_byte(kCheckpointByte, mode);
    }
    for (std::uint32_t i = 0; i < QSHM_READER_SLOTS; ++i) {
      if (counts[i] == 0) continue;
      (void)file_->shared_wal_unlock_byte(kFirstReaderByte + i, mode);
      free_slot_fields(i);
    }
  }
  if (registered_path_) {
    std::lock_guard g(registry_mu());
    auto& reg = registry();
    auto it = reg.find(std::filesystem::path(*registered_path_));
    if (it == reg.end() || it->second.pid != ::getpid())
      wal_fatal("shared WAL coordination registry entry missing");
    if (it->second.opens == 0) wal_fatal("shared WAL coordination registry count underflow");
    if (--it->second.opens == 0) reg.erase(it);
  }
  {
    std::unique_lock g(blocks_lock_);
    blocks_.clear();
  }
  if (holds_presence_) (void)file_->shared_wal_unlock_byte(kPresenceByte, mode);
}

std::string MappedSharedWalCoordination::debug_string() const {
  std::size_t mapped;
  {
    std::shared_lock g(blocks_lock_);
    mapped = blocks_.size();
  }
  return "MappedSharedWalCoordination { base_len: " + u(base_len_) +
         ", owner_record: " + owner_.debug_string() + ", ownership_mode: " +
         (ownership_mode_ == io::SharedWalOwnershipMode::LinuxOfd ? "LinuxOfd"
                                                                  : "ProcessScopedFcntl") +
         ", mapped_blocks: " + u(mapped) + ", open_mode: " +
         (open_mode_ == SharedWalCoordinationOpenMode::Exclusive ? "Exclusive" : "MultiProcess") +
         ", snapshot: " + read_authority().debug_string() + " }";
}

// ---------------------------------------------------------------------------
// Authority and proof

SharedWalCoordinationHeader MappedSharedWalCoordination::read_authority() const {
  auto seq = a64(base_, kAuthoritySeq);
  for (;;) {
    const std::uint64_t s = seq.load();
    if (s & 1) {
      qshm_detail::pause();
      continue;
    }
    SharedWalCoordinationHeader h;
    h.max_frame = a64(base_, kMaxFrame).load();
    h.nbackfills = a64(base_, kNbackfills).load();
    h.transaction_count = a64(base_, kTxCount).load();
    h.visibility_generation = a64(base_, kVisibility).load();
    h.checkpoint_seq = a32(base_, kCheckpointSeq).load();
    h.checkpoint_epoch = a32(base_, kEpoch).load();
    h.page_size = a32(base_, kPageSize).load();
    h.salt_1 = a32(base_, kSalt1).load();
    h.salt_2 = a32(base_, kSalt2).load();
    h.checksum_1 = a32(base_, kChecksum1).load();
    h.checksum_2 = a32(base_, kChecksum2).load();
    h.reader_slot_count = a32(base_, kSlotCount).load();
    if (seq.load() == s) return h;
    qshm_detail::pause();
  }
}

std::uint32_t MappedSharedWalCoordination::checkpoint_epoch_field() const {
  return a32(base_, kEpoch).load();
}

void MappedSharedWalCoordination::clear_durable_proof() {
  a32(base_, kProofState).store(0);
  for (std::size_t off = kProofState + 4; off < kProofEnd; off += 4) a32(base_, off).store(0);
}

namespace {
// The 52 bytes 116..168 as they read with proof_state 1.
std::uint32_t proof_crc(const std::uint8_t* base) {
  std::uint8_t rec[kProofCrc - kProofState];
  std::memcpy(rec, base + kProofState, sizeof rec);
  const std::uint32_t one = 1;
  std::memcpy(rec, &one, 4);
  return crc32c(rec);
}
}  // namespace

void MappedSharedWalCoordination::install_proof(std::uint64_t n,
                                                const SharedWalCoordinationHeader& h,
                                                DatabaseIdentity identity) {
  a32(base_, kProofState).store(0);
  a64(base_, kProofNbackfills).store(n);
  a64(base_, kProofMaxFrame).store(h.max_frame);
  a32(base_, kProofCheckpointSeq).store(h.checkpoint_seq);
  a32(base_, kProofPageSize).store(h.page_size);
  a32(base_, kProofSalt1).store(h.salt_1);
  a32(base_, kProofSalt2).store(h.salt_2);
  a32(base_, kProofChecksum1).store(h.checksum_1);
  a32(base_, kProofChecksum2).store(h.checksum_2);
  a32(base_, kProofDbPageCount).store(identity.page_count);
  a32(base_, kProofDbCrc).store(identity.header_crc32c);
  a32(base_, kProofCrc).store(proof_crc(base_));
  a32(base_, kProofState).store(1);
}

bool MappedSharedWalCoordination::validate_backfill_proof(const SharedWalCoordinationHeader& h,
                                                          DatabaseIdentity identity) const {
  if (a32(base_, kProofState).load() != 1) return false;
  const std::uint64_t n = a64(base_, kProofNbackfills).load();
  const std::uint64_t m = a64(base_, kProofMaxFrame).load();
  if (n < 1 || n > m || a32(base_, kProofPageSize).load() == 0) return false;
  if (proof_crc(base_) != a32(base_, kProofCrc).load()) return false;
  return m == h.max_frame && n == h.nbackfills &&
         a32(base_, kProofCheckpointSeq).load() == h.checkpoint_seq &&
         a32(base_, kProofPageSize).load() == h.page_size &&
         a32(base_, kProofSalt1).load() == h.salt_1 && a32(base_, kProofSalt2).load() == h.salt_2 &&
         a32(base_, kProofChecksum1).load() == h.checksum_1 &&
         a32(base_, kProofChecksum2).load() == h.checksum_2 &&
         a32(base_, kProofDbPageCount).load() == identity.page_count &&
         a32(base_, kProofDbCrc).load() == identity.header_crc32c;
}

bool MappedSharedWalCoordination::sanitize_backfill_proof_for_exclusive_open() {
  if (a32(base_, kProofState).load() == 0) return false;
  const std::uint64_t n = a64(base_, kProofNbackfills).load();
  const bool valid =
      a32(base_, kProofState).load() == 1 && n >= 1 && n <= a64(base_, kProofMaxFrame).load() &&
      a32(base_, kProofPageSize).load() != 0 && proof_crc(base_) == a32(base_, kProofCrc).load();
  if (valid) return false;
  clear_durable_proof();
  return true;
}

VResult<io::Completion> MappedSharedWalCoordination::sync_file(std::uint8_t sync_mode) {
  return file_->sync(io::Completion::new_sync([](io::CompletionResult) {}), sync_mode);
}

// ---------------------------------------------------------------------------
// Writer and checkpointer

// The writer and the checkpointer hold their lock alike: a process-local
// flag under the registry mutex, the byte lock on the file, and the owner
// field naming the holder while it is held.
namespace shared_wal_detail {
struct OwnerLock {
  std::uint64_t byte;
  std::size_t owner_off;
  const char* underflow;
  const char* stale;
  const char* release_failed;
  const char* local_non_owner;
};
}  // namespace shared_wal_detail

namespace {
using shared_wal_detail::OwnerLock;
constexpr OwnerLock kWriterLock{kWriterByte,
                                kWriterOwner,
                                "writer registry count underflow",
                                "releasing shared WAL writer lock with stale owner field",
                                "failed to release shared WAL writer lock",
                                "process-local writer released by non-owner"};
constexpr OwnerLock kCheckpointLock{kCheckpointByte,
                                    kCheckpointOwner,
                                    "checkpoint registry count underflow",
                                    "releasing shared WAL checkpoint lock with stale owner field",
                                    "failed to release shared WAL checkpoint lock",
                                    "process-local checkpoint released by non-owner"};
}  // namespace

bool MappedSharedWalCoordination::try_acquire_owner_lock(const OwnerLock& lock, bool& held,
                                                         SharedOwnerRecord owner) {
  std::lock_guard g(registry_mu_);
  if (held) return false;
  auto t = file_->shared_wal_try_lock_byte(lock.byte, true, ownership_mode_);
  if (!t.ok() || !t.value()) return false;
  held = true;
  a64(base_, lock.owner_off).store(owner.value);
  return true;
}

void MappedSharedWalCoordination::release_owner_lock(const OwnerLock& lock, bool& held,
                                                     SharedOwnerRecord owner) {
  std::lock_guard g(registry_mu_);
  if (!held) wal_fatal(lock.underflow);
  const std::uint64_t found = a64(base_, lock.owner_off).load();
  if (found != owner.value)
    wal_log_debug(std::string(lock.stale) + ": expected " + owner.debug_string() + ", found " +
                  SharedOwnerRecord{found}.debug_string());
  a64(base_, lock.owner_off).store(0);
  auto r = file_->shared_wal_unlock_byte(lock.byte, ownership_mode_);
  if (!r.ok()) wal_fatal(std::string(lock.release_failed) + ": " + r.error().to_string());
  held = false;
}

bool MappedSharedWalCoordination::try_acquire_writer(SharedOwnerRecord owner) {
  return try_acquire_owner_lock(kWriterLock, writer_held_, owner);
}

void MappedSharedWalCoordination::release_writer(SharedOwnerRecord owner) {
  release_owner_lock(kWriterLock, writer_held_, owner);
}

bool MappedSharedWalCoordination::try_acquire_checkpoint(SharedOwnerRecord owner) {
  return try_acquire_owner_lock(kCheckpointLock, checkpoint_held_, owner);
}

void MappedSharedWalCoordination::release_checkpoint(SharedOwnerRecord owner) {
  release_owner_lock(kCheckpointLock, checkpoint_held_, owner);
}

bool MappedSharedWalCoordination::byte_lock_is_held(std::uint64_t offset, bool held_here) {
  if (held_here) return true;
  auto t = file_->shared_wal_try_lock_byte(offset, true, ownership_mode_);
  if (!t.ok()) {
    wal_log_debug("failed probing shared WAL byte lock state");
    return true;
  }
  if (!t.value()) return true;
  auto r = file_->shared_wal_unlock_byte(offset, ownership_mode_);
  if (!r.ok()) wal_fatal("failed to release probed shared WAL byte lock: " + r.error().to_string());
  return false;
}

bool MappedSharedWalCoordination::writer_or_checkpoint_lock_active() {
  bool writer, checkpoint;
  {
    std::lock_guard g(registry_mu_);
    writer = writer_held_;
    checkpoint = checkpoint_held_;
  }
  if (byte_lock_is_held(kWriterByte, writer)) return true;
  return byte_lock_is_held(kCheckpointByte, checkpoint);
}

bool MappedSharedWalCoordination::alone() {
  auto t = file_->shared_wal_try_lock_byte(kPresenceByte, true, ownership_mode_);
  if (!t.ok() || !t.value()) return false;
  // Back to the shared hold this handle keeps for its life.
  (void)file_->shared_wal_lock_byte(kPresenceByte, false, ownership_mode_);
  return true;
}

// ---------------------------------------------------------------------------
// Reader slots

void MappedSharedWalCoordination::free_slot_fields(std::uint32_t i) {
  a64(base_, kReaderFrames + 8 * i).store(QSHM_NO_FRAME);
  a64(base_, kReaderOwners + 8 * i).store(0);
  a64(base_, kFreeBitmap).fetch_or(std::uint64_t{1} << i);
}

std::optional<SharedReaderSlot> MappedSharedWalCoordination::claim_reader_slot(
    std::uint64_t max_frame, SharedOwnerRecord owner) {
  std::lock_guard g(registry_mu_);
  auto bitmap = a64(base_, kFreeBitmap);
  for (std::uint32_t i = 0; i < QSHM_READER_SLOTS; ++i) {
    if (local_reader_counts_[i] != 0) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    std::uint64_t w = bitmap.load();
    bool cleared = false;
    while (w & bit) {
      if (bitmap.compare_exchange_weak(w, w & ~bit)) {
        cleared = true;
        break;
      }
    }
    if (!cleared) continue;
    auto t = file_->shared_wal_try_lock_byte(kFirstReaderByte + i, true, ownership_mode_);
    if (!t.ok() || !t.value()) {
      bitmap.fetch_or(bit);
      continue;
    }
    local_reader_counts_[i] += 1;
    a64(base_, kReaderOwners + 8 * i).store(owner.value);
    a64(base_, kReaderFrames + 8 * i).store(max_frame);
    return SharedReaderSlot{i, max_frame, owner};
  }
  return std::nullopt;
}

bool MappedSharedWalCoordination::reclaim_dead_reader_slots() {
  bool any = false;
  const std::uint64_t free = a64(base_, kFreeBitmap).load();
  for (std::uint32_t i = 0; i < QSHM_READER_SLOTS; ++i) {
    if (free & (std::uint64_t{1} << i)) continue;
    if (!slot_is_active(i)) any = true;
  }
  return any;
}

// A slot is live while some open file description holds its byte lock: the
// kernel drops that lock when its owner dies, in whatever PID namespace it
// ran, so the probe never needs the owner's process id.
bool MappedSharedWalCoordination::slot_is_active(std::uint32_t i) {
  {
    std::lock_guard g(registry_mu_);
    if (local_reader_counts_[i] != 0) return true;
  }
  auto t = file_->shared_wal_try_lock_byte(kFirstReaderByte + i, true, ownership_mode_);
  if (!t.ok()) wal_fatal("failed probing shared WAL reader slot lock: " + t.error().to_string());
  if (!t.value()) return true;
  // Held by us now: nobody can claim it while the fields are reset.
  free_slot_fields(i);
  auto r = file_->shared_wal_unlock_byte(kFirstReaderByte + i, ownership_mode_);
  if (!r.ok()) wal_fatal("failed to release reclaimed reader slot lock: " + r.error().to_string());
  return false;
}

void MappedSharedWalCoordination::unregister_reader(const SharedReaderSlot& slot) {
  std::lock_guard g(registry_mu_);
  const std::uint32_t i = slot.slot_index;
  if (i >= QSHM_READER_SLOTS || local_reader_counts_[i] == 0)
    wal_fatal("reader registry count underflow");
  const std::uint64_t current = a64(base_, kReaderOwners + 8 * i).load();
  if (current != slot.owner.value)
    wal_fatal("reader slot released by non-owner | slot_index=" + u(i) +
              ", expected_owner=" + slot.owner.debug_string() +
              ", current_owner=" + SharedOwnerRecord{current}.debug_string() +
              ", local_reader_count=" + u(local_reader_counts_[i]));
  auto r = file_->shared_wal_unlock_byte(kFirstReaderByte + i, ownership_mode_);
  if (!r.ok()) wal_fatal("failed to release shared WAL reader slot lock: " + r.error().to_string());
  local_reader_counts_[i] -= 1;
  free_slot_fields(i);
}

void MappedSharedWalCoordination::unregister_reader_for_snapshot(const SharedReaderSlot& slot) {
  bool last = false;
  {
    std::lock_guard g(ownership_->mu);
    auto& regs = ownership_->snapshot_registrations;
    auto it = regs.find(slot.max_frame);
    if (it == regs.end()) wal_fatal("shared snapshot registration missing for release");
    auto& reg = it->second;
    if (reg.slot_index != slot.slot_index || reg.max_frame != slot.max_frame ||
        reg.owner != slot.owner)
      wal_fatal("shared snapshot released with mismatched reader slot | published_slot_index=" +
                u(reg.slot_index) + ", released_slot_index=" + u(slot.slot_index) +
                ", max_frame=" + u(slot.max_frame));
    if (reg.refcount == 0) wal_fatal("shared snapshot refcount underflow");
    if (--reg.refcount == 0) {
      regs.erase(it);
      last = true;
    }
  }
  if (last) unregister_reader(slot);
}

void MappedSharedWalCoordination::try_reclaim_dead_reader_owner(std::uint32_t i,
                                                                SharedOwnerRecord owner) {
  if (i >= QSHM_READER_SLOTS) return;
  {
    std::lock_guard g(ownership_->mu);
    if (ownership_->readers[i].in_use) return;
  }
  {
    std::lock_guard g(registry_mu_);
    if (local_reader_counts_[i] != 0) return;
  }
  // Liveness is the slot's byte lock, never a signal to the owner's pid.
  auto t = file_->shared_wal_try_lock_byte(kFirstReaderByte + i, true, ownership_mode_);
  if (!t.ok() || !t.value()) return;
  std::uint64_t expected = owner.value;
  if (a64(base_, kReaderOwners + 8 * i).compare_exchange_strong(expected, 0)) {
    a64(base_, kReaderFrames + 8 * i).store(QSHM_NO_FRAME);
    a64(base_, kFreeBitmap).fetch_or(std::uint64_t{1} << i);
  }
  auto r = file_->shared_wal_unlock_byte(kFirstReaderByte + i, ownership_mode_);
  if (!r.ok())
    wal_fatal("failed to release shared WAL supplemental byte lock: " + r.error().to_string());
}

bool MappedSharedWalCoordination::any_active_reader_slot(std::optional<std::uint32_t> except) {
  for (std::uint32_t i = 0; i < QSHM_READER_SLOTS; ++i) {
    if (except && *except == i) continue;
    if (a64(base_, kReaderFrames + 8 * i).load() == QSHM_NO_FRAME) continue;
    if (slot_is_active(i)) return true;
  }
  return false;
}

std::optional<std::uint64_t> MappedSharedWalCoordination::min_active_reader_frame() {
  std::optional<std::uint64_t> out;
  for (std::uint32_t i = 0; i < QSHM_READER_SLOTS; ++i) {
    const std::uint64_t f = a64(base_, kReaderFrames + 8 * i).load();
    if (f == QSHM_NO_FRAME) continue;
    if (!slot_is_active(i)) continue;
    // Re-read: the slot may have been released meanwhile.
    const std::uint64_t now = a64(base_, kReaderFrames + 8 * i).load();
    if (now == QSHM_NO_FRAME) continue;
    if (!out || now < *out) out = now;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Frame index

VResult<void> MappedSharedWalCoordination::ensure_mapped_frame_index_blocks(std::uint32_t count) {
  std::unique_lock g(blocks_lock_);
  while (blocks_.size() < count) {
    const std::uint64_t b = blocks_.size();
    auto m = TRY(file_->shared_wal_map(QSHM_HEADER_LEN + b * QSHM_BLOCK_LEN, QSHM_BLOCK_LEN));
    Block blk;
    blk.entries = m->ptr();
    blk.hash = m->ptr() + kHashOffsetInBlock;
    blk.map = std::move(m);
    blocks_.push_back(std::move(blk));
  }
  return {};
}

bool MappedSharedWalCoordination::frame_index_overflowed() const {
  return a32(base_, kOverflowed).load() != 0;
}

std::uint32_t MappedSharedWalCoordination::frame_index_len() const {
  return a32(base_, kIndexLen).load();
}

namespace {
PageNumber entry_page(const std::uint8_t* entries, std::uint32_t idx) {
  return static_cast<PageNumber>(
      std::atomic_ref<std::uint64_t>(
          *reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(entries) + 16 * idx))
          .load());
}
std::uint64_t entry_frame(const std::uint8_t* entries, std::uint32_t idx) {
  return std::atomic_ref<std::uint64_t>(
             *reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(entries) + 16 * idx + 8))
      .load();
}
}  // namespace

void MappedSharedWalCoordination::hash_insert(Block& b, PageNumber page,
                                              std::uint32_t index_in_block) {
  std::uint32_t h = page_hash(page);
  for (std::uint32_t probe = 0; probe < QSHM_HASH_SLOTS; ++probe) {
    auto slot = a16(b.hash + 2 * h);
    if (slot.load() == 0) {
      slot.store(static_cast<std::uint16_t>(index_in_block + 1));
      return;
    }
    h = (h + 1) % QSHM_HASH_SLOTS;
  }
  wal_fatal("shared WAL frame index block hash table is full");
}

void MappedSharedWalCoordination::rebuild_block_hash(Block& b, std::uint32_t count) {
  for (std::uint32_t s = 0; s < QSHM_HASH_SLOTS; ++s) a16(b.hash + 2 * s).store(0);
  for (std::uint32_t i = 0; i < count; ++i) hash_insert(b, entry_page(b.entries, i), i);
}

void MappedSharedWalCoordination::record_frame(PageNumber page, std::uint64_t frame) {
  std::lock_guard g(frame_index_mu_);
  auto len = a32(base_, kIndexLen);
  if (frame == 1 && a64(base_, kMaxFrame).load() == 0) {
    len.store(0);
    a32(base_, kOverflowed).store(0);
  }
  while (len.load() < QSHM_INDEX_CAPACITY) {
    const std::uint32_t blocks = a32(base_, kBlockCount).load();
    const std::uint64_t cap = std::uint64_t{blocks} * QSHM_BLOCK_ENTRIES;
    if (cap > 0xFFFFFFFFull) wal_fatal("shared WAL frame index capacity overflow");
    const std::uint32_t n = len.load();
    if (n < cap) {
      const std::uint32_t block = n / QSHM_BLOCK_ENTRIES;
      auto m = ensure_mapped_frame_index_blocks(block + 1);
      if (!m.ok()) wal_fatal("shared WAL frame index block missing: " + m.error().to_string());
      std::shared_lock bl(blocks_lock_);
      Block& b = blocks_[block];
      const std::uint32_t idx = n % QSHM_BLOCK_ENTRIES;
      if (n > 0) {
        const Block& pb = blocks_[(n - 1) / QSHM_BLOCK_ENTRIES];
        const std::uint64_t prev = entry_frame(pb.entries, (n - 1) % QSHM_BLOCK_ENTRIES);
        if (prev >= frame)
          wal_fatal("shared WAL frame ids must increase monotonically: new_frame_id=" + u(frame) +
                    ", previous_frame_id=" + u(prev) + ", slot=" + u(n) +
                    ", shared_max_frame=" + u(a64(base_, kMaxFrame).load()));
      }
      if (idx == 0)
        for (std::uint32_t s = 0; s < QSHM_HASH_SLOTS; ++s) a16(b.hash + 2 * s).store(0);
      a64(b.entries, 16 * idx).store(page);
      a64(b.entries, 16 * idx + 8).store(frame);
      hash_insert(b, page, idx);
      std::uint32_t expected = n;
      if (!len.compare_exchange_strong(expected, n + 1))
        wal_fatal("shared WAL frame index length changed while publishing an entry");
      return;
    }
    if (blocks >= QSHM_MAX_BLOCKS) break;
    const std::uint64_t new_len = QSHM_HEADER_LEN + std::uint64_t{blocks + 1} * QSHM_BLOCK_LEN;
    if (!file_->shared_wal_set_len(new_len).ok() ||
        !ensure_mapped_frame_index_blocks(blocks + 1).ok()) {
      a32(base_, kOverflowed).store(1);
      return;
    }
    a32(base_, kBlockCount).store(blocks + 1);
  }
  a32(base_, kOverflowed).store(1);
}

void MappedSharedWalCoordination::rollback_frames(std::uint64_t max_frame) {
  std::lock_guard g(frame_index_mu_);
  auto len = a32(base_, kIndexLen);
  const std::uint32_t n = std::min(len.load(), QSHM_INDEX_CAPACITY);
  if (n == 0) return;
  auto m = ensure_mapped_frame_index_blocks((n - 1) / QSHM_BLOCK_ENTRIES + 1);
  if (!m.ok()) wal_fatal("shared WAL frame index block missing: " + m.error().to_string());
  std::shared_lock bl(blocks_lock_);
  std::uint32_t keep = n;
  while (keep > 0) {
    const Block& b = blocks_[(keep - 1) / QSHM_BLOCK_ENTRIES];
    if (entry_frame(b.entries, (keep - 1) % QSHM_BLOCK_ENTRIES) <= max_frame) break;
    --keep;
  }
  if (keep == n) return;
  len.store(keep);
  if (keep != 0 && keep % QSHM_BLOCK_ENTRIES != 0)
    rebuild_block_hash(blocks_[keep / QSHM_BLOCK_ENTRIES], keep % QSHM_BLOCK_ENTRIES);
}

void MappedSharedWalCoordination::discard_durable_frame_index_for_exclusive_rebuild() {
  std::lock_guard g(frame_index_mu_);
  a32(base_, kIndexLen).store(0);
  a32(base_, kOverflowed).store(0);
}

bool MappedSharedWalCoordination::frame_index_has_entries_up_to(std::uint64_t max_frame) const {
  const std::uint32_t n = std::min(a32(base_, kIndexLen).load(), QSHM_INDEX_CAPACITY);
  if (n == 0 || max_frame == 0) return false;
  std::shared_lock bl(blocks_lock_);
  if (blocks_.empty()) return false;
  return entry_frame(blocks_[0].entries, 0) <= max_frame;
}

std::uint32_t MappedSharedWalCoordination::entries_up_to(
    std::uint64_t max_frame, std::shared_lock<std::shared_mutex>& blocks_lock) {
  const std::uint32_t n = std::min(a32(base_, kIndexLen).load(), QSHM_INDEX_CAPACITY);
  if (n == 0) return 0;
  auto m = ensure_mapped_frame_index_blocks((n - 1) / QSHM_BLOCK_ENTRIES + 1);
  if (!m.ok()) wal_fatal("shared WAL frame index block missing: " + m.error().to_string());
  blocks_lock = std::shared_lock(blocks_lock_);
  auto frame_at = [&](std::uint32_t k) {
    return entry_frame(blocks_[k / QSHM_BLOCK_ENTRIES].entries, k % QSHM_BLOCK_ENTRIES);
  };
  // Entries ascend by frame: count those at or below max_frame.
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (frame_at(mid) <= max_frame)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>>
MappedSharedWalCoordination::iter_latest_frames(std::uint64_t min_frame, std::uint64_t max_frame) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::shared_lock<std::shared_mutex> bl;
  const std::uint32_t limit = entries_up_to(max_frame, bl);
  if (limit == 0) return out;
  std::unordered_map<std::uint64_t, std::uint64_t> seen;
  for (std::int64_t blk = (limit - 1) / QSHM_BLOCK_ENTRIES; blk >= 0; --blk) {
    const Block& b = blocks_[static_cast<std::size_t>(blk)];
    const std::uint32_t first = static_cast<std::uint32_t>(blk) * QSHM_BLOCK_ENTRIES;
    const std::uint32_t in_block = std::min<std::uint32_t>(limit - first, QSHM_BLOCK_ENTRIES);
    // Newest entry of each page below the limit in this block.
    std::unordered_map<std::uint64_t, std::uint32_t> newest;
    for (std::uint32_t s = 0; s < QSHM_HASH_SLOTS; ++s) {
      const std::uint16_t v = a16(const_cast<std::uint8_t*>(b.hash) + 2 * s).load();
      if (v == 0 || v - 1u >= in_block) continue;
      const std::uint32_t idx = v - 1u;
      const PageNumber page = entry_page(b.entries, idx);
      auto it = newest.find(page);
      if (it == newest.end() || it->second < idx) newest[page] = idx;
    }
    for (const auto& [page, idx] : newest) {
      if (seen.count(page)) continue;
      seen.emplace(page, entry_frame(b.entries, idx));
    }
  }
  for (const auto& [page, frame] : seen)
    if (frame >= min_frame) out.emplace_back(page, frame);
  sort_by_page(out);
  return out;
}

std::optional<std::uint64_t> MappedSharedWalCoordination::find_frame(PageNumber page,
                                                                     std::uint64_t lower,
                                                                     std::uint64_t upper) {
  std::shared_lock<std::shared_mutex> bl;
  const std::uint32_t limit = entries_up_to(upper, bl);
  if (limit == 0) return std::nullopt;
  for (std::int64_t blk = (limit - 1) / QSHM_BLOCK_ENTRIES; blk >= 0; --blk) {
    const Block& b = blocks_[static_cast<std::size_t>(blk)];
    const std::uint32_t first = static_cast<std::uint32_t>(blk) * QSHM_BLOCK_ENTRIES;
    const std::uint32_t in_block = std::min<std::uint32_t>(limit - first, QSHM_BLOCK_ENTRIES);
    std::optional<std::uint32_t> best;
    std::uint32_t h = page_hash(page);
    for (std::uint32_t probe = 0; probe < QSHM_HASH_SLOTS; ++probe) {
      const std::uint16_t v = a16(const_cast<std::uint8_t*>(b.hash) + 2 * h).load();
      if (v == 0) break;
      const std::uint32_t idx = v - 1u;
      if (idx < in_block && entry_page(b.entries, idx) == page && (!best || idx > *best))
        best = idx;
      h = (h + 1) % QSHM_HASH_SLOTS;
    }
    if (best) {
      const std::uint64_t f = entry_frame(b.entries, *best);
      if (f >= lower && f <= upper) return f;
      return std::nullopt;  // older ones are lower still
    }
  }
  return std::nullopt;
}

}  // namespace qorda_core::storage
