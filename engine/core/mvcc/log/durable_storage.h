// How the multi-version store reaches its durable log. `DurableStorage` is
// the interface the store and its commit and checkpoint machines call;
// `Storage` implements it over one database's LogicalLog, which it keeps
// behind a reader-writer lock: every operation that changes the log takes
// it as writer around the call it forwards.
//
// Besides the log it counts the bytes appended since the last checkpoint,
// so that a commit can tell when the log has grown past the checkpoint
// threshold (a negative threshold never asks for one).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include "engine/core/error/error.h"
#include "engine/core/io/encryption.h"
#include "engine/core/io/io.h"
#include "engine/core/mvcc/database/types.h"
#include "engine/core/mvcc/log/log_format.h"
#include "engine/core/mvcc/log/logical_log.h"

namespace qorda_core::mvcc {

inline constexpr std::int64_t DEFAULT_CHECKPOINT_THRESHOLD = 4120000;

class DurableStorage {
 public:
  virtual ~DurableStorage() = default;

  // One operation record for `v`: an upsert when it has no end, a delete
  // when it has one; a table row or an index row by its key.
  virtual VResult<void> serialize_row_version(LogRecord& rec, const RowVersion& v,
                                              std::optional<std::span<const std::uint8_t>> ext);
  virtual VResult<void> serialize_database_header(LogRecord& rec,
                                                  std::span<const std::uint8_t> header);
  // Starts the frame's write; the completion (none when nothing is to be
  // waited for) and the bytes written.
  virtual VResult<std::pair<std::optional<io::Completion>, std::uint64_t>> log_tx(
      LogRecord rec) = 0;
  virtual VResult<io::IOResult<void>> upgrade_header_for_log_tx(const LogRecord& rec) = 0;
  virtual VResult<io::Completion> sync(std::uint8_t kind) = 0;
  virtual VResult<std::optional<io::Completion>> on_log_write_complete() { return {std::nullopt}; }
  virtual VResult<io::Completion> update_header() = 0;
  virtual VResult<io::Completion> truncate(std::uint64_t ts) = 0;
  virtual VResult<io::Completion> reset_to_fresh_header() = 0;
  virtual io::FileRef get_logical_log_file() = 0;
  virtual std::uint64_t logical_log_offset() = 0;
  virtual bool should_checkpoint() = 0;
  virtual void set_checkpoint_threshold(std::int64_t bytes) = 0;
  virtual std::int64_t checkpoint_threshold() = 0;
  virtual void advance_logical_log_offset_after_success(std::uint64_t bytes) = 0;
  virtual VResult<void> discard_pending_write() { return {}; }
  virtual void restore_logical_log_state_after_recovery(std::uint64_t offset,
                                                        std::uint32_t running_checksum) = 0;
  virtual void set_header(const LogHeader& h) = 0;
  // The newest commit timestamp that recovery found in the log.
  virtual void raise_max_frame_ts_after_recovery(std::uint64_t /*ts*/) {}
  virtual VResult<void> before_checkpoint_writes() { return {}; }
  virtual std::optional<io::EncryptionContext> encryption_ctx() { return std::nullopt; }
};
using DurableStorageRef = std::shared_ptr<DurableStorage>;

class Storage final : public DurableStorage {
 public:
  Storage(io::FileRef file, io::IORef io, std::optional<io::EncryptionContext> enc = std::nullopt)
      : log_(std::move(file), std::move(io)) {
    if (enc) log_.set_encryption(std::move(*enc));
  }

  VResult<std::pair<std::optional<io::Completion>, std::uint64_t>> log_tx(LogRecord rec) override;
  VResult<io::IOResult<void>> upgrade_header_for_log_tx(const LogRecord& rec) override;
  VResult<io::Completion> sync(std::uint8_t kind) override;
  VResult<io::Completion> update_header() override;
  VResult<io::Completion> truncate(std::uint64_t ts) override;
  VResult<io::Completion> reset_to_fresh_header() override;
  io::FileRef get_logical_log_file() override;
  std::uint64_t logical_log_offset() override;
  bool should_checkpoint() override;
  void set_checkpoint_threshold(std::int64_t bytes) override { threshold_.store(bytes); }
  std::int64_t checkpoint_threshold() override { return threshold_.load(); }
  void advance_logical_log_offset_after_success(std::uint64_t bytes) override;
  void restore_logical_log_state_after_recovery(std::uint64_t offset,
                                                std::uint32_t running_checksum) override;
  void set_header(const LogHeader& h) override;
  void raise_max_frame_ts_after_recovery(std::uint64_t ts) override;
  std::optional<io::EncryptionContext> encryption_ctx() override;

  // The bytes appended since the last checkpoint.
  std::uint64_t bytes_since_checkpoint() const { return since_checkpoint_.load(); }

 private:
  std::shared_mutex mu_;
  LogicalLog log_;
  // A header upgrade under way, waited for across calls.
  std::optional<io::Completion> upgrade_;
  std::atomic<std::uint64_t> since_checkpoint_{0};
  std::atomic<std::int64_t> threshold_{DEFAULT_CHECKPOINT_THRESHOLD};
};

}  // namespace qorda_core::mvcc
