// The pager: checkpoint of the log into the database file.
#include "engine/core/storage/pager.h"

#include <algorithm>

#include "engine/core/storage/pager_internal.h"

namespace qorda_core::storage {

using namespace pager_detail;

namespace {

using CheckpointOutcome = std::optional<CheckpointResult>;

// A phase step that set the next phase and wants the machine to go on.
IOResult<CheckpointOutcome> next_checkpoint_phase() {
  return IOResult<CheckpointOutcome>::Done(std::nullopt);
}

}  // namespace

// ---------------------------------------------------------------------------
// Checkpoint.

bool Pager::is_checkpointing() const {
  std::shared_lock g(checkpoint_mu_);
  return checkpoint_state_.phase != CheckpointPhaseKind::NotCheckpointing;
}

Pager::CheckpointPhaseKind Pager::checkpoint_phase() const {
  std::shared_lock g(checkpoint_mu_);
  return checkpoint_state_.phase;
}

void Pager::clear_checkpoint_state() {
  std::optional<CheckpointResult> dropped;
  {
    std::unique_lock g(checkpoint_mu_);
    dropped = std::move(checkpoint_state_.result);
    checkpoint_state_.reset_phase();
  }
  // Dropping the kept result releases the log's checkpoint locks.
  if (dropped) dropped->release_guard();
}

void Pager::cleanup_after_checkpoint_failure() {
  clear_checkpoint_state();
  {
    std::unique_lock g(commit_mu_);
    commit_info_.state = CommitState{};
  }
  if (wal_) wal_->abort_checkpoint();
}

VResult<IOResult<CheckpointResult>> Pager::checkpoint(CheckpointMode mode, SyncMode sync_mode,
                                                      bool clear_cache) {
  return checkpoint_inner(mode, sync_mode, clear_cache, false);
}

VResult<IOResult<CheckpointResult>> Pager::checkpoint_inner(CheckpointMode mode, SyncMode sync_mode,
                                                            bool clear_cache,
                                                            bool held_checkpoint_lock) {
  if (!wal_) return ombry::err(VarloError::internal("checkpoint() called on database without WAL"));
  for (;;) {
    CheckpointStep step = [&]() -> CheckpointStep {
      switch (checkpoint_phase()) {
        case CheckpointPhaseKind::NotCheckpointing:
          return checkpoint_start(mode, sync_mode, clear_cache, held_checkpoint_lock);
        case CheckpointPhaseKind::Checkpoint:
          return checkpoint_backfill();
        case CheckpointPhaseKind::TruncateDbFile:
          return checkpoint_truncate_db_file();
        case CheckpointPhaseKind::SyncDbFile:
          return checkpoint_sync_db_file();
        case CheckpointPhaseKind::ReadDbIdentity:
          return checkpoint_read_db_identity();
        case CheckpointPhaseKind::InstallBackfillProof:
          return checkpoint_install_backfill_proof();
        case CheckpointPhaseKind::PublishBackfill:
          return checkpoint_publish_backfill();
        case CheckpointPhaseKind::TruncateWalFile:
          return checkpoint_truncate_wal_file();
        case CheckpointPhaseKind::Finish:
          return checkpoint_finish();
      }
      fatal("unknown checkpoint phase");
    }();
    if (auto done = TRY_IO(std::move(step))) {
      return IOResult<CheckpointResult>::Done(std::move(*done));
    }
  }
}

void Pager::set_checkpoint_phase(CheckpointPhaseKind phase) {
  std::unique_lock g(checkpoint_mu_);
  checkpoint_state_.phase = phase;
}

Pager::CheckpointStep Pager::checkpoint_start(CheckpointMode mode, SyncMode sync_mode,
                                              bool clear_cache, bool held_checkpoint_lock) {
  CheckpointState& cs = checkpoint_state_;
  std::unique_lock g(checkpoint_mu_);
  cs.reset_phase();
  cs.phase = CheckpointPhaseKind::Checkpoint;
  cs.sync_mode = sync_mode;
  cs.clear_cache = clear_cache;
  cs.mode = mode;
  cs.held_checkpoint_lock = held_checkpoint_lock;
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_backfill() {
  CheckpointState& cs = checkpoint_state_;
  const CheckpointMode m = *cs.mode;
  // Frames reach the database file only once they are durable in the
  // log: otherwise a power loss could keep part of a backfill in the
  // database file while the log loses the commit it came from.
  if (cs.sync_mode != SyncMode::Off) {
    if (!cs.wal_sync_issued && wal_->get_max_frame_in_wal() > wal_->backfill_frame()) {
      io::Completion c = TRY(wal_->sync(0));
      std::unique_lock g(checkpoint_mu_);
      cs.wal_sync_issued = true;
      cs.pending = c;
    }
    if (cs.pending) {
      PAGER_WAIT_ON(cs.pending, CheckpointOutcome);
      std::unique_lock g(checkpoint_mu_);
      cs.pending = io::Completion();
    }
  }
  auto r = cs.held_checkpoint_lock ? wal_->vacuum_checkpoint_with_held_lock(*this)
                                   : wal_->checkpoint(*this, m);
  if (!r.ok()) return ombry::err(std::move(r).error());
  if (r.value().is_io()) return std::move(r.value()).io();
  CheckpointResult res = std::move(r.value()).value();
  CheckpointPhaseKind next;
  const bool copied = res.wal_checkpoint_backfilled > 0;
  if (m.kind == CheckpointMode::Kind::Truncate && res.wal_max_frame == res.wal_total_backfilled) {
    next = CheckpointPhaseKind::TruncateDbFile;
  } else if (cs.sync_mode != SyncMode::Off && copied) {
    next = CheckpointPhaseKind::SyncDbFile;
  } else if (cs.sync_mode == SyncMode::Off && copied &&
             (m.kind == CheckpointMode::Kind::Passive || m.kind == CheckpointMode::Kind::Full)) {
    // Nothing is synced at synchronous OFF, but the backfill must still
    // be published: without it the log is never rewound and grows
    // without bound.
    std::unique_lock g(checkpoint_mu_);
    cs.backfill_count = res.wal_total_backfilled;
    next = CheckpointPhaseKind::PublishBackfill;
  } else {
    next = CheckpointPhaseKind::Finish;
  }
  std::optional<CheckpointResult> old;
  {
    std::unique_lock g(checkpoint_mu_);
    old = std::move(cs.result);
    cs.result = std::move(res);
    cs.phase = next;
  }
  if (old) old->release_guard();
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_truncate_db_file() {
  CheckpointState& cs = checkpoint_state_;
  if (!cs.mode || cs.mode->kind != CheckpointMode::Kind::Truncate) {
    fatal("mode should be truncate in CheckpointPhase::TruncateDbFile");
  }
  if (!cs.result) fatal("result should be set");
  if (!cs.result->db_truncate_sent) {
    if (!cs.page1_refreshed) {
      {
        std::unique_lock g(cache_mu_);
        auto d = page_cache_->delete_page(1);
        if (!d.ok()) return ombry::err(d.error().to_varlo());
      }
      std::unique_lock g(checkpoint_mu_);
      cs.page1_refreshed = true;
    }
    PageRef page1 = TRY_IO(read_header_page());
    const DatabaseHeader& h = DatabaseHeader::view(page1->get().as_ptr());
    schema_cookie_.store(h.schema_cookie.get());
    const std::uint64_t n = h.database_size.get();
    const std::uint64_t p = PageSize::is_valid(page_size_.load()) ? page_size_.load() : 4096;
    auto size = db_file_->size();
    if (!size.ok()) {
      OMBRY_LOG(debug, kTarget,
                cat("checkpoint(TRUNCATE): db_file.size unavailable, skipping db truncate "
                    "pre-check: ",
                    size.error().to_string()));
    } else if (size.value() > p * n) {
      const std::uint64_t target = p * n;
      io::Completion c = io::Completion::new_trunc([target](io::CompletionResult r) {
        if (r.ok()) {
          OMBRY_LOG(trace, kTarget,
                    cat("Database file truncated to expected size: ", target, " bytes"));
        }
      });
      io::Completion issued = TRY(db_file_->truncate(target, c));
      {
        std::unique_lock g(checkpoint_mu_);
        cs.result->db_truncate_sent = true;
        cs.pending = issued;
      }
      return IOResult<CheckpointOutcome>::IO(issued);
    }
  }
  if (cs.pending) {
    PAGER_WAIT_ON(cs.pending, CheckpointOutcome);
    std::unique_lock g(checkpoint_mu_);
    cs.pending = io::Completion();
  }
  set_checkpoint_phase(cs.sync_mode != SyncMode::Off ? CheckpointPhaseKind::SyncDbFile
                                                     : CheckpointPhaseKind::TruncateWalFile);
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_sync_db_file() {
  CheckpointState& cs = checkpoint_state_;
  if (!cs.result) fatal("result should be set");
  if (!cs.result->db_sync_sent) {
    io::Completion c = TRY(begin_sync(*db_file_, syncing_, 0));
    {
      std::unique_lock g(checkpoint_mu_);
      cs.result->db_sync_sent = true;
      cs.pending = c;
    }
    return IOResult<CheckpointOutcome>::IO(c);
  }
  // A failed fsync of the database file ends the checkpoint here:
  // nothing is published, restarted or truncated after it, because
  // the copied pages may not be on disk while the log still is.
  if (cs.pending) PAGER_WAIT_ON(cs.pending, CheckpointOutcome);
  if (syncing_->load()) fatal("syncing should be done");
  if (!cs.mode) fatal("mode should be set");
  {
    std::unique_lock g(checkpoint_mu_);
    cs.pending = io::Completion();
  }
  const auto k = cs.mode->kind;
  if ((k == CheckpointMode::Kind::Passive || k == CheckpointMode::Kind::Full) &&
      cs.result->wal_checkpoint_backfilled > 0) {
    std::unique_lock g(checkpoint_mu_);
    cs.identity_buffer = io::Buffer::new_temporary(512);
    cs.bytes_read = std::make_shared<std::atomic<std::size_t>>(SIZE_MAX);
    cs.backfill_count = cs.result->wal_total_backfilled;
    cs.read_issued = false;
    cs.phase = CheckpointPhaseKind::ReadDbIdentity;
  } else {
    set_checkpoint_phase(k == CheckpointMode::Kind::Truncate ? CheckpointPhaseKind::TruncateWalFile
                                                             : CheckpointPhaseKind::Finish);
  }
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_read_db_identity() {
  CheckpointState& cs = checkpoint_state_;
  if (!cs.read_issued) {
    auto bytes_read = cs.bytes_read;
    io::Completion c = io::Completion::new_read(cs.identity_buffer, [bytes_read](io::ReadResult r) {
      if (r.ok()) bytes_read->store(static_cast<std::size_t>(std::max(r.value().bytes, 0)));
      return std::optional<CompletionError>();
    });
    io::Completion issued = TRY(db_file_->read_header(c));
    {
      std::unique_lock g(checkpoint_mu_);
      cs.read_issued = true;
      cs.pending = issued;
    }
    return IOResult<CheckpointOutcome>::IO(issued);
  }
  if (cs.pending) PAGER_WAIT_ON(cs.pending, CheckpointOutcome);
  const std::size_t got = cs.bytes_read->load();
  if (got == SIZE_MAX || got < DATABASE_HEADER_SIZE) {
    return ombry::err(VarloError::corrupt("database header unreadable after checkpoint sync"));
  }
  auto identity =
      TRY(database_identity_from_header(cs.identity_buffer->as_slice().subspan(0, got)));
  if (!identity)
    return ombry::err(VarloError::corrupt("database header unreadable after checkpoint sync"));
  auto proof = TRY(wal_->install_durable_backfill_proof(cs.backfill_count, *identity, 0));
  std::unique_lock g(checkpoint_mu_);
  if (proof) {
    cs.pending = *proof;
    cs.phase = CheckpointPhaseKind::InstallBackfillProof;
    return IOResult<CheckpointOutcome>::IO(*proof);
  }
  cs.pending = io::Completion();
  cs.phase = CheckpointPhaseKind::PublishBackfill;
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_install_backfill_proof() {
  CheckpointState& cs = checkpoint_state_;
  if (cs.pending) PAGER_WAIT_ON(cs.pending, CheckpointOutcome);
  std::unique_lock g(checkpoint_mu_);
  cs.pending = io::Completion();
  cs.phase = CheckpointPhaseKind::PublishBackfill;
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_publish_backfill() {
  CheckpointState& cs = checkpoint_state_;
  if (!cs.result) fatal("result should be set");
  const CheckpointResult& r = *cs.result;
  if (r.wal_checkpoint_backfilled == 0) {
    fatal(
        cat("PublishBackfill phase requires frames backfilled during checkpoint | "
            "publish_backfill=",
            cs.backfill_count, ", wal_max_frame=", r.wal_max_frame, ", wal_total_backfilled=",
            r.wal_total_backfilled, ", wal_checkpoint_backfilled=", r.wal_checkpoint_backfilled));
  }
  if (cs.backfill_count != r.wal_total_backfilled) {
    fatal(cat("PublishBackfill target must match checkpoint result | publish_backfill=",
              cs.backfill_count, ", wal_total_backfilled=", r.wal_total_backfilled));
  }
  if (r.wal_total_backfilled > r.wal_max_frame) {
    fatal(cat("checkpoint result cannot backfill beyond WAL max frame | wal_total_backfilled=",
              r.wal_total_backfilled, ", wal_max_frame=", r.wal_max_frame));
  }
  wal_->publish_backfill(cs.backfill_count);
  set_checkpoint_phase(cs.mode->kind == CheckpointMode::Kind::Truncate
                           ? CheckpointPhaseKind::TruncateWalFile
                           : CheckpointPhaseKind::Finish);
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_truncate_wal_file() {
  CheckpointState& cs = checkpoint_state_;
  if (!cs.mode || cs.mode->kind != CheckpointMode::Kind::Truncate) {
    fatal("mode should be truncate in CheckpointPhase::TruncateWalFile");
  }
  if (!cs.result) fatal("result should be set");
  while (!cs.result->wal_truncate_sent || !cs.result->wal_sync_sent) {
    TRY_IO(wal_->truncate_wal(*cs.result, 0));
  }
  set_checkpoint_phase(CheckpointPhaseKind::Finish);
  return next_checkpoint_phase();
}

Pager::CheckpointStep Pager::checkpoint_finish() {
  CheckpointState& cs = checkpoint_state_;
  std::optional<CheckpointResult> result;
  bool clear;
  {
    std::unique_lock g(checkpoint_mu_);
    if (!cs.result) fatal("result should be set");
    result = std::move(cs.result);
    clear = cs.clear_cache;
    cs.reset_phase();
  }
  if (clear) {
    invalidate_all_cursors();
    std::unique_lock g(cache_mu_);
    auto r = page_cache_->clear(false);
    if (!r.ok()) {
      result->release_guard();
      return ombry::err(
          VarloError::internal(cat("Failed to clear page cache: ", r.error().debug())));
    }
  }
  result->release_guard();
  return IOResult<CheckpointOutcome>::Done(std::move(result));
}

VResult<CheckpointResult> Pager::blocking_checkpoint(CheckpointMode mode, SyncMode sync_mode) {
  for (;;) {
    auto r = checkpoint(mode, sync_mode, true);
    if (!r.ok()) {
      // The checkpoint is abandoned: release its locks now rather than
      // leave them held until some later caller clears the state.
      clear_checkpoint_state();
      return ombry::err(std::move(r).error());
    }
    if (r.value().is_done()) return std::move(r.value()).value();
    auto w = io_->wait_for_completion(r.value().io().single);
    if (!w.ok()) {
      clear_checkpoint_state();
      return ombry::err(std::move(w).error());
    }
  }
}

VResult<void> Pager::checkpoint_shutdown(std::uint8_t auto_checkpoint_switch, SyncMode sync_mode) {
  if (!wal_)
    return ombry::err(VarloError::internal("checkpoint_shutdown() called on database without WAL"));
  io::Completion c = TRY(wal_->sync(0));
  TRY(io_->wait_for_completion(c));
  if ((auto_checkpoint_switch & 1) == 0) return {};
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto r = blocking_checkpoint(CheckpointMode::truncate(), sync_mode);
    if (r.ok()) return {};
    if (r.error().kind() != VarloError::Kind::Busy) return {};
  }
  OMBRY_LOG(warn, kTarget, "Failed to checkpoint WAL on shutdown after 3 attempts, giving up");
  return {};
}

VResult<void> Pager::begin_vacuum_blocking_tx() {
  if (!init_page_1_->empty()) {
    return ombry::err(VarloError::internal(
        "begin_vacuum_blocking_tx can be done on an initialized database (page 1 must already be "
        "allocated)"));
  }
  if (!wal_) return ombry::err(VarloError::internal("begin_vacuum_blocking_tx requires WAL mode"));
  TRY(wal_->begin_vacuum_blocking_tx());
  clear_page_cache(false);
  set_schema_cookie(std::nullopt);
  return {};
}

VResult<std::optional<PageRef>> Pager::cache_get_for_checkpoint(PageNumber page_no,
                                                                std::uint64_t frame,
                                                                std::uint32_t epoch) {
  std::unique_lock g(cache_mu_);
  auto got = page_cache_->get(page_no);
  if (!got.ok()) return ombry::err(got.error().to_varlo());
  PageRef page = got.value().value_or(nullptr);
  if (!page) return std::optional<PageRef>();
  const std::uint64_t tag = page->wal_tag();
  if (page->has_wal_tag() && wal_tag_frame(tag) == frame && wal_tag_epoch(tag) == epoch &&
      !page->is_dirty() && page->is_loaded() && !page->is_locked()) {
    OMBRY_LOG(debug, kTarget,
              cat("cache_get_for_checkpoint: page ", page_no, " frame ", frame, " is valid"));
    return std::optional<PageRef>(page);
  }
  OMBRY_LOG(trace, kTarget,
            cat("cache_get_for_checkpoint: page ", page_no, " has frame/tag (", wal_tag_frame(tag),
                ", ", wal_tag_epoch(tag), "): (dirty=", page->is_dirty(), "), need frame ", frame,
                " and seq ", epoch));
  return std::optional<PageRef>();
}

VResult<std::vector<io::Completion>> Pager::write_pages(
    const std::vector<std::pair<std::size_t, io::BufferRef>>& batch,
    const std::shared_ptr<std::atomic<bool>>& done,
    const std::shared_ptr<io::OnceCell<CompletionError>>& error) {
  return write_pages_vectored(*this, batch, VectoredWriteState{done, error});
}

VResult<io::Completion> Pager::sync_database_file() { return begin_sync(*db_file_, syncing_, 0); }

bool Pager::synchronous_off() {
  std::shared_lock g(checkpoint_mu_);
  return checkpoint_state_.sync_mode == SyncMode::Off;
}

}  // namespace qorda_core::storage
