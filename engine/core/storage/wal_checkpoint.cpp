// Backfill of the log into the database file, log restart, and the VACUUM
// locks of one connection's WAL handle.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/log.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_internal.h"

namespace qorda_core::storage {
namespace {

using wal_text::debug_on;
using wal_text::u;

// Bounds of one checkpoint step.
constexpr std::size_t kMaxPendingPages = 512;
constexpr std::size_t kMaxInflightReads = 512;
constexpr std::size_t kMaxInflightWriteBatches = 64;

const char* state_name(CheckpointStateKind s) {
  switch (s) {
    case CheckpointStateKind::Start:
      return "Start";
    case CheckpointStateKind::Processing:
      return "Processing";
    case CheckpointStateKind::SyncDatabase:
      return "SyncDatabase";
    case CheckpointStateKind::DetermineResult:
      return "DetermineResult";
    case CheckpointStateKind::Finalize:
      return "Finalize";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void WriteBatch::insert(PageNumber page, io::BufferRef buffer) {
  auto it = pages_.find(page);
  if (it != pages_.end()) {
    it->second = std::move(buffer);
    return;
  }
  const bool left = page > 0 && pages_.count(page - 1) != 0;
  const bool right = pages_.count(page + 1) != 0;
  if (left && right) {
    if (run_count_ > 0) --run_count_;
  } else if (!left && !right) {
    ++run_count_;
  }
  pages_.emplace(page, std::move(buffer));
}

std::vector<std::pair<std::size_t, io::BufferRef>> WriteBatch::take() {
  std::vector<std::pair<std::size_t, io::BufferRef>> out;
  out.reserve(pages_.size());
  for (auto& [page, buf] : pages_) out.emplace_back(static_cast<std::size_t>(page), std::move(buf));
  clear();
  return out;
}

void OngoingCheckpoint::reset() {
  current_page = 0;
  min_frame = 0;
  max_frame = 0;
  pages_to_checkpoint.clear();
  pending_writes.clear();
  inflight_reads.clear();
  inflight_writes.clear();
  finalize_result.reset();
  db_sync = io::Completion();
  db_sync_sent = false;
  state = CheckpointStateKind::Start;
}

std::string OngoingCheckpoint::debug_string() const {
  return std::string("OngoingCheckpoint { state: ") + state_name(state) +
         ", min_frame: " + u(min_frame) + ", max_frame: " + u(max_frame) +
         ", current_page: " + u(current_page) + " }";
}

CheckpointStateKind WalFile::checkpoint_state() const {
  std::shared_lock g(ongoing_lock_);
  return ongoing_checkpoint_.state;
}

// ---------------------------------------------------------------------------
// Checkpoint

void WalFile::release_checkpoint_guard_now() {
  std::optional<CheckpointLocks> guard;
  {
    std::unique_lock g(guard_lock_);
    guard.swap(checkpoint_guard_);
  }
  // Dropping it releases the locks, outside our own lock.
}

VResult<IOResult<CheckpointResult>> WalFile::checkpoint(Pager& pager, CheckpointMode mode) {
  wal_log_debug("checkpoint");
  return checkpoint_wrapped(pager, mode, false);
}

VResult<IOResult<CheckpointResult>> WalFile::vacuum_checkpoint_with_held_lock(Pager& pager) {
  return checkpoint_wrapped(pager, CheckpointMode::truncate(), true);
}

VResult<IOResult<CheckpointResult>> WalFile::checkpoint_with(CheckpointTarget& target,
                                                             CheckpointMode mode,
                                                             bool held_checkpoint_lock) {
  return checkpoint_wrapped(target, mode, held_checkpoint_lock);
}

VResult<IOResult<CheckpointResult>> WalFile::checkpoint_wrapped(CheckpointTarget& target,
                                                                CheckpointMode mode, bool held) {
  auto r = checkpoint_inner(target, mode, held);
  if (!r.ok()) {
    wal_log_debug("WAL checkpoint failed: " + r.error().to_string());
    release_checkpoint_guard_now();
    std::unique_lock g(ongoing_lock_);
    // Outstanding reads and writes keep their own buffers; only the state
    // goes back to its start.
    ongoing_checkpoint_.reset();
  }
  return r;
}

VResult<IOResult<CheckpointResult>> WalFile::checkpoint_inner(CheckpointTarget& target,
                                                              CheckpointMode mode, bool held) {
  using Result = IOResult<CheckpointResult>;
  for (;;) {
    CheckpointStateKind state;
    {
      std::shared_lock g(ongoing_lock_);
      state = ongoing_checkpoint_.state;
    }
    if (debug_on()) wal_log_debug(std::string("checkpoint_inner state=") + state_name(state));
    switch (state) {
      case CheckpointStateKind::Start: {
        const WalSnapshot s = coordination_->load_snapshot();
        if (debug_on())
          wal_log_debug("shared_wal: max_frame=" + u(s.max_frame) +
                        ", nbackfills=" + u(s.nbackfills));
        if (held) {
          if (s.max_frame <= s.nbackfills)
            wal_fatal("held checkpoint-lock path requires WAL frames to backfill | max_frame=" +
                      u(s.max_frame) + ", nbackfills=" + u(s.nbackfills));
        } else if (s.max_frame <= s.nbackfills && (mode.kind == CheckpointMode::Kind::Passive ||
                                                   mode.kind == CheckpointMode::Kind::Full)) {
          CheckpointResult r;
          r.wal_max_frame = s.max_frame;
          r.wal_total_backfilled = s.nbackfills;
          return Result(std::move(r));
        }
        // The guard.
        {
          bool reuse = false;
          {
            std::shared_lock g(guard_lock_);
            if (checkpoint_guard_) {
              const auto k = checkpoint_guard_->kind();
              reuse = (mode.is_passive() && k == CheckpointGuardKind::Read0) ||
                      (mode.restarts_log() && k == CheckpointGuardKind::Writer);
            }
          }
          if (!reuse) {
            release_checkpoint_guard_now();
            CheckpointGuardKind kind =
                held ? TRY(coordination_->acquire_vacuum_checkpoint_guard_from_held_lock())
                     : TRY(coordination_->acquire_checkpoint_guard(mode));
            std::unique_lock g(guard_lock_);
            checkpoint_guard_.emplace(kind, coordination_);
          }
        }
        const WalSnapshot s2 = coordination_->load_snapshot();
        std::uint64_t safe = coordination_->determine_max_safe_checkpoint_frame(s2.max_frame);
        if (mode.kind == CheckpointMode::Kind::Passive && mode.upper_bound_inclusive)
          safe = std::min(safe, *mode.upper_bound_inclusive);
        if (mode.kind == CheckpointMode::Kind::Truncate && mode.upper_bound_inclusive &&
            safe > *mode.upper_bound_inclusive) {
          wal_log_debug(
              "abort checkpoint because latest frame in WAL is greater than upper_bound in "
              "TRUNCATE mode: " +
              u(safe) + " != " + u(*mode.upper_bound_inclusive));
          return ombry::err(VarloError::busy());
        }
        std::uint64_t min_frame, max_frame;
        {
          std::unique_lock g(ongoing_lock_);
          ongoing_checkpoint_.max_frame = safe;
          ongoing_checkpoint_.min_frame = s.nbackfills + 1;
          min_frame = ongoing_checkpoint_.min_frame;
          max_frame = safe;
        }
        WalSnapshot s3 = coordination_->load_snapshot();
        s3.max_frame = safe;
        TRY(coordination_->ensure_local_frame_cache_covers(s3));
        if (debug_on())
          wal_log_debug("checkpoint_inner::Start: min_frame=" + u(min_frame) +
                        ", max_frame=" + u(max_frame));
        auto list = coordination_->iter_latest_frames(min_frame, max_frame);
        // Read the log in file order.
        if (list.size() >= 2)
          std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second < b.second : a.first < b.first;
          });
        {
          std::unique_lock g(ongoing_lock_);
          auto& oc = ongoing_checkpoint_;
          oc.pages_to_checkpoint = std::move(list);
          oc.current_page = 0;
          oc.inflight_reads.clear();
          oc.inflight_writes.clear();
          oc.db_sync = io::Completion();
          oc.db_sync_sent = false;
          oc.state = CheckpointStateKind::Processing;
          oc.started_at = io_->current_time_monotonic();
        }
        if (ombry::log::enabled(ombry::log::Level::trace))
          wal_log_trace("checkpoint_start(min_frame=" + u(min_frame) +
                        ", max_frame=" + u(max_frame) + ")");
        break;
      }

      case CheckpointStateKind::Processing: {
        auto io = TRY(process_processing_step(target));
        if (io) return Result::IO(std::move(*io));
        break;
      }

      case CheckpointStateKind::DetermineResult: {
        CheckpointResult result;
        {
          std::unique_lock g(ongoing_lock_);
          auto& oc = ongoing_checkpoint_;
          if (oc.current_page < oc.pages_to_checkpoint.size() || !oc.inflight_reads.empty() ||
              !oc.pending_writes.empty() || !oc.inflight_writes.empty())
            wal_fatal("checkpoint pending flush must have finished");
          const WalSnapshot s = coordination_->load_snapshot();
          result.wal_max_frame = s.max_frame;
          result.wal_total_backfilled = oc.max_frame;
          const std::uint64_t before = oc.min_frame == 0 ? 0 : oc.min_frame - 1;
          result.wal_checkpoint_backfilled = oc.max_frame > before ? oc.max_frame - before : 0;
        }
        if (debug_on())
          wal_log_debug("checkpoint_result=" + result.debug_string() +
                        ", mode=" + mode.debug_string());
        if (!mode.is_passive() && result.wal_max_frame != result.wal_total_backfilled)
          return ombry::err(VarloError::busy());
        if (mode.restarts_log()) {
          {
            std::shared_lock g(guard_lock_);
            if (!checkpoint_guard_ || checkpoint_guard_->kind() != CheckpointGuardKind::Writer)
              wal_fatal(
                  "We must hold writer and checkpoint locks to restart the log | "
                  "checkpoint_guard=" +
                  (checkpoint_guard_ ? checkpoint_guard_->debug_string() : std::string("None")));
          }
          // Rewinding lets the next writer overwrite the frames just copied:
          // they must be durable in the database file first.
          if (result.wal_checkpoint_backfilled > 0 && !target.synchronous_off()) {
            std::unique_lock g(ongoing_lock_);
            ongoing_checkpoint_.finalize_result = std::move(result);
            ongoing_checkpoint_.state = CheckpointStateKind::SyncDatabase;
            break;
          }
          wal_log_debug("restart_log");
          adopt_restarted_log(TRY(coordination_->begin_restart(*io_)));
        }
        std::unique_lock g(ongoing_lock_);
        ongoing_checkpoint_.finalize_result = std::move(result);
        ongoing_checkpoint_.state = CheckpointStateKind::Finalize;
        break;
      }

      case CheckpointStateKind::SyncDatabase: {
        io::Completion pending;
        bool sent;
        {
          std::shared_lock g(ongoing_lock_);
          sent = ongoing_checkpoint_.db_sync_sent;
          pending = ongoing_checkpoint_.db_sync;
        }
        if (!sent) {
          io::Completion c = TRY(target.sync_database_file());
          std::unique_lock g(ongoing_lock_);
          ongoing_checkpoint_.db_sync = c;
          ongoing_checkpoint_.db_sync_sent = true;
          return Result::IO(std::move(c));
        }
        if (!pending.finished()) return Result::IO(std::move(pending));
        if (auto e = pending.get_error()) {
          // Nothing is restarted, nothing published: the frames stay in the
          // log until a later checkpoint makes them durable.
          wal_log_error("database file sync failed before log restart: " + e->to_string());
          return ombry::err(VarloError::completion(*e));
        }
        wal_log_debug("restart_log");
        adopt_restarted_log(TRY(coordination_->begin_restart(*io_)));
        std::unique_lock g(ongoing_lock_);
        ongoing_checkpoint_.db_sync = io::Completion();
        ongoing_checkpoint_.state = CheckpointStateKind::Finalize;
        break;
      }

      case CheckpointStateKind::Finalize: {
        if (mode.restarts_log()) coordination_->end_restart();
        CheckpointResult result;
        {
          std::unique_lock g(ongoing_lock_);
          if (!ongoing_checkpoint_.finalize_result)
            wal_fatal("checkpoint result must be set in Finalize");
          result = std::move(*ongoing_checkpoint_.finalize_result);
          ongoing_checkpoint_.finalize_result.reset();
        }
        increment_checkpoint_epoch();
        if (debug_on()) wal_log_debug("checkpoint_result=" + result.debug_string());
        // At synchronous=OFF nobody syncs and publishes after us; the copy
        // is written, which is all OFF promises, so publish it here or the
        // log could never be rewound.
        if (target.synchronous_off() && !mode.restarts_log() &&
            result.wal_checkpoint_backfilled > 0) {
          const WalSnapshot s = coordination_->load_snapshot();
          if (result.wal_total_backfilled >= s.nbackfills &&
              result.wal_total_backfilled <= s.max_frame)
            coordination_->publish_backfill(result.wal_total_backfilled);
        }
        if (result.wal_max_frame == result.wal_total_backfilled ||
            result.wal_checkpoint_backfilled > 0) {
          std::unique_lock g(guard_lock_);
          if (checkpoint_guard_) {
            result.maybe_guard.emplace(std::move(*checkpoint_guard_));
            checkpoint_guard_.reset();
          }
        } else {
          release_checkpoint_guard_now();
        }
        std::unique_lock g(ongoing_lock_);
        auto& oc = ongoing_checkpoint_;
        oc.inflight_writes.clear();
        oc.pending_writes.clear();
        oc.pages_to_checkpoint.clear();
        oc.current_page = 0;
        if (debug_on()) {
          const auto now = io_->current_time_monotonic();
          const auto ms = static_cast<std::uint64_t>((now.nanos - oc.started_at.nanos) / 1000000);
          wal_log_debug(" total time spent checkpointing: " + u(ms));
        }
        oc.state = CheckpointStateKind::Start;
        return Result(std::move(result));
      }
    }
  }
}

VResult<std::optional<io::Completion>> WalFile::process_processing_step(CheckpointTarget& target) {
  std::unique_lock g(ongoing_lock_);
  auto& oc = ongoing_checkpoint_;
  std::vector<io::Completion> issued;

  // 1. Reap finished write batches.
  bool reaped = false;
  std::optional<CompletionError> write_error;
  for (auto it = oc.inflight_writes.begin(); it != oc.inflight_writes.end();) {
    if (it->error->is_set()) {
      write_error = it->error->get();
      ++it;
    } else if (it->done->load()) {
      it = oc.inflight_writes.erase(it);
      reaped = true;
    } else {
      ++it;
    }
  }
  if (reaped) wal_log_trace("Completed a write batch");

  // 2. Move finished reads into the write batch.
  bool moved = false;
  std::optional<CompletionError> read_error;
  for (auto it = oc.inflight_reads.begin(); it != oc.inflight_reads.end();) {
    if (!it->completion.finished()) {
      ++it;
      continue;
    }
    if (auto e = it->completion.get_error()) {
      if (!read_error) read_error = *e;
    } else {
      io::BufferRef buf;
      {
        std::lock_guard sl(it->slot->lock);
        buf = std::move(it->slot->buffer);
      }
      if (buf) {
        oc.pending_writes.insert(it->page, std::move(buf));
        moved = true;
      } else if (!read_error) {
        read_error = CompletionError::io(IoErrorKind::Other, "read");
      }
    }
    it = oc.inflight_reads.erase(it);
  }
  if (read_error) return ombry::err(VarloError::completion(*read_error));
  if (moved) wal_log_trace("Drained reads into batch");

  // 3. A failed page write ends the checkpoint; outstanding reads are
  // cancelled so nothing is left running against the state.
  if (write_error) {
    std::vector<io::Completion> reads;
    for (auto& r : oc.inflight_reads) reads.push_back(r.completion);
    io::IO& io = target.io();
    TRY(io.cancel(reads));
    TRY(io.drain_completions(reads));
    oc.inflight_reads.clear();
    return ombry::err(VarloError::completion(*write_error));
  }

  // 4./5. Issue reads or take images from the cache.
  const std::uint32_t epoch = coordination_->checkpoint_epoch();
  while (oc.current_page < oc.pages_to_checkpoint.size() &&
         oc.pending_writes.size() < kMaxPendingPages &&
         oc.inflight_reads.size() < kMaxInflightReads) {
    const auto& listed = oc.pages_to_checkpoint[oc.current_page];
    const auto page = static_cast<PageNumber>(listed.first);
    const std::uint64_t frame = listed.second;
    auto cached = TRY(target.cache_get_for_checkpoint(page, frame, epoch));
    if (cached) {
      const PageRef& p = *cached;
      if (!p->is_loaded() || !p->get().buffer) wal_fatal("buffer missing");
      oc.pending_writes.insert(page, p->get().buffer);
      ++oc.current_page;
      continue;
    }
    // A back-end may finish the read inside the call; its callback only
    // fills the slot, so holding the state lock here is safe.
    auto [slot, c] = TRY(issue_wal_read_into_buffer(page, frame));
    issued.push_back(c);
    oc.inflight_reads.push_back({slot, c, page});
    ++oc.current_page;
  }

  // 6. Flush.
  const bool all_handled = oc.current_page >= oc.pages_to_checkpoint.size();
  if (oc.inflight_writes.size() < kMaxInflightWriteBatches &&
      (oc.pending_writes.size() >= kMaxPendingPages ||
       (all_handled && oc.inflight_reads.empty() && !oc.pending_writes.empty()))) {
    auto batch = oc.pending_writes.take();
    InflightWriteBatch w{std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<io::OnceCell<CompletionError>>()};
    auto completions = TRY(target.write_pages(batch, w.done, w.error));
    for (auto& c : completions) issued.push_back(std::move(c));
    oc.inflight_writes.push_back(std::move(w));
  }

  // 7. Wait for what was issued, or for what is still in flight.
  if (!issued.empty()) {
    io::CompletionGroup group([](io::CompletionResult) {});
    for (auto& c : issued) group.add(c);
    return std::optional<io::Completion>{std::move(group).build()};
  }
  if (all_handled && oc.inflight_reads.empty() && oc.pending_writes.empty() &&
      oc.inflight_writes.empty()) {
    oc.state = CheckpointStateKind::DetermineResult;
    return std::optional<io::Completion>{};
  }
  return ombry::err(
      VarloError::internal("checkpoint stuck: no inflight completions but not complete"));
}

bool WalFile::should_checkpoint() {
  const WalSnapshot s = coordination_->load_snapshot();
  return s.max_frame > s.nbackfills + checkpoint_threshold_;
}

void WalFile::abort_checkpoint() {
  release_checkpoint_guard_now();
  reset_internal_states();
}

void WalFile::publish_backfill(std::uint64_t n) {
  const WalSnapshot s = coordination_->load_snapshot();
  if (n < s.nbackfills || n > s.max_frame)
    wal_fatal(
        "published backfill must stay within the current WAL generation | "
        "publish_backfill=" +
        u(n) + ", current_nbackfills=" + u(s.nbackfills) + ", current_max_frame=" + u(s.max_frame));
  coordination_->publish_backfill(n);
}

// ---------------------------------------------------------------------------
// VACUUM

VResult<void> WalFile::try_begin_vacuum_checkpoint_lock() {
  auto shared = coordination_->shared_wal_state();
  std::shared_lock g(shared->state_lock);
  if (!shared->checkpoint_lock.try_write()) return ombry::err(VarloError::busy());
  return {};
}

void WalFile::release_vacuum_checkpoint_lock() {
  auto shared = coordination_->shared_wal_state();
  std::shared_lock g(shared->state_lock);
  shared->checkpoint_lock.unlock();
}

VResult<void> WalFile::begin_vacuum_blocking_tx() {
  if (holds_read_lock()) wal_fatal("begin_vacuum_blocking_tx: must not already hold a read lock");
  if (write_lock_held_.load())
    wal_fatal("begin_vacuum_blocking_tx: must not already hold the write lock");
  {
    std::shared_lock g(vacuum_guard_lock_);
    if (vacuum_lock_guard_) wal_fatal("VACUUM lock guard already held");
  }
  auto shared = coordination_->shared_wal_state();
  {
    std::shared_lock g(shared->state_lock);
    if (!shared->vacuum_lock.try_write()) return ombry::err(VarloError::busy());
    // Every reader holds the VACUUM lock shared, so no reader holds a read
    // mark now. A checkpoint does hold mark 0 (and the write lock) without
    // any read transaction: that is contention, answered with Busy.
    for (std::size_t i = 0; i < WAL_READ_MARKS; ++i) {
      if (!shared->read_locks[i].try_write()) {
        wal_log_debug(
            "begin_vacuum_blocking_tx: read lock held after VACUUM lock acquired | "
            "read_lock_idx=" +
            u(i));
        shared->vacuum_lock.unlock();
        return ombry::err(VarloError::busy());
      }
      shared->read_locks[i].unlock();
    }
  }
  adopt_snapshot(coordination_->load_snapshot());
  max_frame_read_lock_index_.store(NO_LOCK_HELD);
  // The writer slot goes through the coordination, so that end_write_tx
  // releases exactly what was taken (across processes too). A FULL, RESTART
  // or TRUNCATE checkpoint holds the write lock without any read
  // transaction, so it can be taken here: that is contention, not a broken
  // invariant.
  if (!coordination_->try_begin_write_tx()) {
    std::shared_lock g(shared->state_lock);
    shared->vacuum_lock.unlock();
    return ombry::err(VarloError::busy());
  }
  bool expected = false;
  if (!write_lock_held_.compare_exchange_strong(expected, true))
    wal_fatal("begin_vacuum_blocking_tx: write_lock_held already set");
  install_vacuum_lock_guard(VacuumLockGuard::Kind::Write, shared);
  return {};
}

void WalFile::release_vacuum_lock() {
  if (write_lock_held_.load())
    wal_fatal("release_vacuum_lock called while source write lock is still held");
  std::unique_lock g(vacuum_guard_lock_);
  if (!vacuum_lock_guard_ || vacuum_lock_guard_->kind() != VacuumLockGuard::Kind::Write)
    wal_fatal("VACUUM write lock guard is not held");
  vacuum_lock_guard_.reset();
}

}  // namespace qorda_core::storage
