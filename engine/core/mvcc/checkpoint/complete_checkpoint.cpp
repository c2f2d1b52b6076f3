#include "engine/core/mvcc/checkpoint/complete_checkpoint.h"

#include <utility>

#include "common/log.h"

namespace qorda_core::mvcc {

namespace {

using io::IOResult;
using Kind = CompleteCheckpointState::Kind;
using Phase = CompleteCheckpointState::HeaderPhase;
using Header = StreamingLogicalLogReader::HeaderResult;

constexpr std::string_view kTarget = "engine::mvcc::checkpoint";

VResult<std::unique_ptr<StreamingLogicalLogReader>> new_reader(DurableStorage& storage) {
  return StreamingLogicalLogReader::create(storage.get_logical_log_file(),
                                           storage.encryption_ctx());
}

// Stays pending while `c` has not succeeded; a failed completion is left to
// the caller's wait, which reports its error.
std::optional<IOResult<void>> still_pending(const std::optional<io::Completion>& c) {
  if (c && !c->succeeded()) return IOResult<void>::IO(*c);
  return std::nullopt;
}

void finish(CompleteCheckpointState& state) { state = CompleteCheckpointState{}; }

}  // namespace

VResult<IOResult<void>> maybe_complete_interrupted_checkpoint_nonblock(
    storage::Pager& pager, DurableStorage& storage, const CompleteCheckpointOptions& options,
    CompleteCheckpointState& state) {
  const auto& wal = pager.wal();
  if (!wal) return IOResult<void>();
  for (;;) {
    switch (state.kind) {
      case Kind::Start:
        if (wal->holds_read_lock()) wal->end_read_tx();
        state.reader = TRY(new_reader(storage));
        state.kind = Kind::ReadLogHeader;
        continue;
      case Kind::ReadLogHeader: {
        const Header h = TRY_IO(state.reader->try_read_header_nonblock());
        const std::uint64_t max_frame = wal->get_max_frame_in_wal();
        if (max_frame == 0) {
          if (options.read_only) {
            finish(state);
            return IOResult<void>();
          }
          state.header_outcome = h;
          state.result = storage::CheckpointResult{};
          state.kind = Kind::ResetEmptyWal;
          continue;
        }
        if (options.read_only) {
          return ombry::err(VarloError::corrupt(
              "Cannot reconcile interrupted MVCC checkpoint in read-only mode"));
        }
        switch (h) {
          case Header::Valid:
            storage.set_header(*state.reader->header());
            break;
          case Header::NoLog:
            // A checkpoint empties the logical log before it truncates the
            // write-ahead log: a cut between the two leaves exactly this,
            // and the frames hold every commit the log had. The header is
            // written afresh below.
            break;
          case Header::Invalid:
            return ombry::err(
                VarloError::corrupt("WAL has committed frames but logical log header is invalid"));
        }
        OMBRY_LOG(debug, kTarget,
                  "completing an interrupted checkpoint: " + std::to_string(max_frame) +
                      " committed WAL frames");
        TRY(storage.before_checkpoint_writes());
        state.kind = Kind::BackfillWal;
        continue;
      }
      case Kind::ResetEmptyWal: {
        // Restarting an empty log copies nothing and cuts the file.
        storage::CheckpointResult r =
            TRY_IO(pager.checkpoint(storage::CheckpointMode::truncate(), options.sync_mode, true));
        r.release_guard();
        if (state.header_outcome == Header::Valid) storage.set_header(*state.reader->header());
        finish(state);
        return IOResult<void>();
      }
      case Kind::BackfillWal: {
        // Every frame into the database file; the log file itself stays
        // until the logical log's header is known good.
        storage::CheckpointResult r =
            TRY_IO(pager.checkpoint(storage::CheckpointMode::full(), options.sync_mode, true));
        r.release_guard();
        if (r.wal_max_frame != r.wal_total_backfilled) {
          return ombry::err(
              VarloError::corrupt("Unable to fully backfill committed WAL frames during MVCC "
                                  "recovery"));
        }
        const bool sync = options.sync_mode != storage::SyncMode::Off &&
                          r.wal_checkpoint_backfilled != 0 && !r.db_sync_sent;
        state.result = std::move(r);
        if (sync) {
          state.pending = TRY(pager.sync_database_file());
          state.result->db_sync_sent = true;
          state.kind = Kind::AwaitDbSync;
        } else {
          state.phase = Phase::Write;
          state.retried = false;
          state.kind = Kind::RepairLogHeader;
        }
        continue;
      }
      case Kind::AwaitDbSync:
        if (auto p = still_pending(state.pending)) return std::move(*p);
        state.pending.reset();
        state.phase = Phase::Write;
        state.retried = false;
        state.kind = Kind::RepairLogHeader;
        continue;
      case Kind::RepairLogHeader:
        switch (state.phase) {
          case Phase::Write:
            state.pending = TRY(storage.update_header());
            state.phase = Phase::AwaitWrite;
            continue;
          case Phase::AwaitWrite:
            if (auto p = still_pending(state.pending)) return std::move(*p);
            if (options.sync_mode == storage::SyncMode::Off) {
              state.pending.reset();
              state.reader = TRY(new_reader(storage));
              state.phase = Phase::ReadBack;
            } else {
              state.pending = TRY(storage.sync(0));
              state.phase = Phase::AwaitSync;
            }
            continue;
          case Phase::AwaitSync:
            if (auto p = still_pending(state.pending)) return std::move(*p);
            state.pending.reset();
            state.reader = TRY(new_reader(storage));
            state.phase = Phase::ReadBack;
            continue;
          case Phase::ReadBack: {
            const Header h = TRY_IO(state.reader->try_read_header_nonblock());
            if (h == Header::Valid) {
              state.kind = Kind::TruncateWal;
              continue;
            }
            if (state.retried) {
              return ombry::err(VarloError::corrupt("Logical log header CRC mismatch after retry"));
            }
            state.retried = true;
            state.phase = Phase::Write;
            continue;
          }
        }
        continue;
      case Kind::TruncateWal: {
        // Everything is backfilled: the restart copies nothing more and
        // cuts the log file.
        storage::CheckpointResult r =
            TRY_IO(pager.checkpoint(storage::CheckpointMode::truncate(), options.sync_mode, true));
        r.release_guard();
        finish(state);
        return IOResult<void>();
      }
    }
  }
}

}  // namespace qorda_core::mvcc
