// The writer side of one database's logical log: the file, the header it
// has or will have, the offset of the next frame and the checksum chain.
// Every operation starts its I/O and returns the completion at once; state
// changes are made when the operation starts, except that a frame's offset
// and chain value take effect only through `advance_offset_after_success`
// once its write has finished. One caller at a time (the durable storage
// holds it under a writer lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/error/error.h"
#include "engine/core/io/io.h"
#include "engine/core/mvcc/log/log_format.h"

namespace qorda_core::mvcc {

// The log's path: the database path with its extension replaced by
// "db-log" (".db-log" appended when it has none).
std::string logical_log_path(std::string_view db_path);

class LogicalLog {
 public:
  LogicalLog(io::FileRef file, io::IORef io) : file_(std::move(file)), io_(std::move(io)) {}

  // Writes `h` (checksum computed) as the header at offset 0.
  VResult<io::Completion> write_header(LogHeader h);
  // Rewrites the present header, or writes a fresh one to an empty log.
  VResult<io::Completion> update_header();
  // A new salt on disk and the file cut to the header alone.
  VResult<io::Completion> reset_to_fresh_header();
  // Raises a version-2 header to 3 in place before `rec` is appended to a
  // log that has frames; no completion when nothing was written.
  VResult<std::optional<io::Completion>> upgrade_header_for_log_tx(const LogRecord& rec);
  // Empties the log when nothing newer than `ts` is in it.
  VResult<io::Completion> truncate(std::uint64_t ts);
  VResult<io::Completion> sync(std::uint8_t mode);

  // Frames `rec` and starts its write at the current offset: the completion
  // (failing on a short write) and the bytes submitted.
  VResult<std::pair<io::Completion, std::uint64_t>> log_tx(LogRecord rec);
  // After the frame write finished: the offset and the chain move on.
  void advance_offset_after_success(std::uint64_t bytes);

  // Recovery: the header read from the file, then the end of its valid part.
  void set_header(const LogHeader& h);
  void restore_after_recovery(std::uint64_t offset, std::uint32_t running_checksum);
  // Recovery: the newest commit the log holds, so that a truncation up to
  // an older one keeps the log.
  void raise_max_frame_ts(std::uint64_t ts) { max_frame_ts_ = std::max(max_frame_ts_, ts); }

  const std::optional<LogHeader>& header() const { return header_; }
  std::uint64_t offset() const { return offset_; }
  std::uint32_t running_checksum() const { return running_checksum_; }
  std::uint64_t max_frame_ts() const { return max_frame_ts_; }
  const io::FileRef& file() const { return file_; }
  // Frames written from now on have their bodies sealed under `enc`.
  void set_encryption(io::EncryptionContext enc) { encryption_ = std::move(enc); }
  const std::optional<io::EncryptionContext>& encryption() const { return encryption_; }

 private:
  LogHeader fresh_header();
  void install_salt(LogHeader& h);

  io::FileRef file_;
  io::IORef io_;
  std::optional<LogHeader> header_;
  std::optional<io::EncryptionContext> encryption_;
  std::optional<std::uint32_t> pending_checksum_;
  std::uint64_t offset_ = 0;
  std::uint64_t max_frame_ts_ = 0;
  std::uint32_t running_checksum_ = 0;
};

}  // namespace qorda_core::mvcc
