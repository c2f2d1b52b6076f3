// Building the shared WAL state of a database when it is opened: from no
// log at all, from a scan of the log file, or from the committed state that
// other processes published in the coordination file.
//
// The scan reads the log in chunks of whole frames (up to 16 MiB, one read
// in flight) and checks every frame in place; the committed log is the
// longest prefix of valid frames cut back to its last commit frame. Bad
// content never fails the scan, only I/O does. The blocking forms run on
// the opening thread before any handle exists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "engine/core/io/io.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/storage/wal_coordination.h"

namespace qorda_core::storage {

class MappedSharedWalCoordination;
class DatabaseStorage;

// The state of one open scan; shared with the read callbacks.
struct StreamingWalReader {
  io::FileRef file;
  WalFileSharedRef shared;
  std::uint64_t file_size = 0;

  std::mutex lock;
  // Valid frames after the last commit frame seen: page -> frames.
  FrameCache pending;
  std::uint64_t next_frame = 1;
  WalChecksum running_checksum{0, 0};
  WalChecksum last_valid_checksum{0, 0};
  std::uint64_t last_valid_frame = 0;
  std::uint64_t page_size = 0;
  bool little_endian_checksum = true;
  bool header_valid = false;
  std::uint64_t offset = 0;
  std::uint64_t frame_page_size = 0;
  // Bytes asked for by the chunk read in flight.
  std::uint64_t chunk_len = 0;
  bool done = false;
};

class BuildSharedWal {
 public:
  enum class Phase : std::uint8_t { Start, ReadingHeader, NextChunk, ReadingChunk, Done };

  static VResult<BuildSharedWal> begin(io::FileRef file);
  // Pending with a completion to wait for, or done with the state.
  VResult<IOResult<WalFileSharedRef>> poll();

  Phase phase() const { return phase_; }

 private:
  Phase phase_ = Phase::Start;
  WalFileSharedRef shared_;
  std::shared_ptr<StreamingWalReader> reader_;
  std::uint64_t file_size_ = 0;
  io::Completion pending_;
  std::uint64_t chunk_offset_ = 0;
  // One chunk buffer for the whole scan: one read is in flight at a time.
  io::BufferRef chunk_buf_;
};

// Largest read of the scan.
inline constexpr std::uint64_t WAL_SCAN_CHUNK_BYTES = 16ull * 1024 * 1024;

// Opens the log at `path` and scans it (blocking). A read-only open of a
// missing log gives the state without a log.
VResult<WalFileSharedRef> open_shared_if_exists(io::IO& io, std::string_view path,
                                                io::OpenFlags flags);
VResult<std::variant<WalFileSharedRef, BuildSharedWal>> open_shared_if_exists_begin(
    io::IO& io, std::string_view path, io::OpenFlags flags);
// Drives begin/poll to the end on `io`.
VResult<WalFileSharedRef> build_shared_wal(io::IO& io, io::FileRef file);

// Why a published authority was not adopted.
enum class AuthoritySnapshotRebuildReason : std::uint8_t {
  WalHeaderUnreadable,
  WalHeaderMismatch,
  WalTooShortForSnapshot,
  WalLengthMismatch,
  LastFrameMissing,
  LastFrameNotCommit,
  LastFrameSaltMismatch,
  LastFrameChecksumMismatch,
};
const char* rebuild_reason_name(AuthoritySnapshotRebuildReason r);

// Adopts the committed state published in the coordination file when it
// provably matches the log file, else scans the file.
VResult<WalFileSharedRef> open_shared_from_authority_if_exists(
    io::IO& io, std::string_view path, io::OpenFlags flags,
    MappedSharedWalCoordination& coordination, DatabaseStorage& db_storage);

}  // namespace qorda_core::storage
