// Finishing, at open, a checkpoint that an earlier process left between
// its pager commit and the truncation of the write-ahead log. In
// multi-version mode commits reach only the logical log, so committed
// frames in the write-ahead log at open can only be such a checkpoint's
// B-tree pages: they are copied into the database file and the file synced,
// then the logical log's header is rewritten, synced and read back, and
// only then is the write-ahead log truncated. Every call may answer I/O
// pending; the caller waits and calls again with the same state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/core/error/error.h"
#include "engine/core/io/io.h"
#include "engine/core/mvcc/log/durable_storage.h"
#include "engine/core/mvcc/log/log_reader.h"
#include "engine/core/storage/pager.h"

namespace qorda_core::mvcc {

struct CompleteCheckpointState {
  enum class Kind : std::uint8_t {
    Start,
    ReadLogHeader,
    ResetEmptyWal,
    BackfillWal,
    AwaitDbSync,
    RepairLogHeader,
    TruncateWal,
  };
  enum class HeaderPhase : std::uint8_t { Write, AwaitWrite, AwaitSync, ReadBack };

  Kind kind = Kind::Start;
  std::unique_ptr<StreamingLogicalLogReader> reader;
  StreamingLogicalLogReader::HeaderResult header_outcome =
      StreamingLogicalLogReader::HeaderResult::NoLog;
  std::optional<storage::CheckpointResult> result;
  std::optional<io::Completion> pending;
  HeaderPhase phase = HeaderPhase::Write;
  bool retried = false;
};

struct CompleteCheckpointOptions {
  bool read_only = false;
  storage::SyncMode sync_mode = storage::SyncMode::Full;
};

// Done when nothing was left to finish or the checkpoint is complete; the
// state is then back at Start.
VResult<io::IOResult<void>> maybe_complete_interrupted_checkpoint_nonblock(
    storage::Pager& pager, DurableStorage& storage, const CompleteCheckpointOptions& options,
    CompleteCheckpointState& state);

}  // namespace qorda_core::mvcc
