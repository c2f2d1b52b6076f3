// The pager: commit of a write transaction to the log, and spilling.
#include "engine/core/storage/pager.h"

#include <algorithm>

#include "engine/core/io/write_batch.h"
#include "engine/core/storage/pager_internal.h"

namespace qorda_core::storage {

using namespace pager_detail;

// ---------------------------------------------------------------------------
// Commit and spill.

CommitState Pager::commit_state() const {
  std::shared_lock g(commit_mu_);
  return commit_info_.state;
}

void Pager::reset_commit_info() {
  std::unique_lock g(commit_mu_);
  commit_info_.reset();
}

io::Completion Pager::commit_completion() {
  std::unique_lock g(commit_mu_);
  if (commit_info_.group_completion) return commit_info_.group_completion;
  io::CompletionGroup group([](io::CompletionResult) {});
  for (const auto& c : commit_info_.completions) group.add(c);
  commit_info_.group_completion = std::move(group).build();
  return commit_info_.group_completion;
}

bool Pager::is_spilling() const {
  std::shared_lock g(spill_mu_);
  return spill_state_.kind != SpillState::Kind::Idle;
}

VResult<IOResult<void>> Pager::commit_tx(PagerConnection& conn, bool update_transaction_state) {
  if (conn.nested_statement_count() > 0) return IOResult<void>();
  if (!wal_) {
    TRY(clear_savepoints());
    return IOResult<void>();
  }
  const SyncMode sync = conn.sync_mode();
  for (;;) {
    CommitState st = commit_state();
    OMBRY_LOG(debug, kTarget, cat("commit_state: ", st.debug()));
    if (st.kind == CommitStateKind::AutoCheckpoint) break;
    bool auto_checkpoint =
        conn.database_has_mvcc_store() ? false : (conn.auto_checkpoint_switch() & 1) != 0;
    TRY_IO(commit_wal(auto_checkpoint, sync, conn.data_sync_retry()));
    if (in_memory()) shed_clean_pages();
    wal_->end_write_tx();
    wal_->end_read_tx();
    auto ts = TransactionState::decode(conn.transaction_state_byte());
    bool schema_did_change = ts && ts->schema_did_change();
    OMBRY_LOG(debug, kTarget, cat("commit_tx: schema_did_change=", schema_did_change));
    if (schema_did_change) conn.publish_schema();
    if (commit_state().kind == CommitStateKind::AutoCheckpoint) break;
    if (update_transaction_state) conn.set_transaction_state(TransactionState::none());
    reset_commit_info();
    TRY(clear_savepoints());
    return IOResult<void>();
  }

  // A database in memory empties its log whenever it can, so the pages
  // just copied into the database do not stay in memory twice; while a
  // reader still needs the log it copies what it may, as any database does.
  auto r =
      checkpoint(in_memory() ? CheckpointMode::truncate() : CheckpointMode::passive(), sync, false);
  if (!r.ok() && in_memory()) {
    clear_checkpoint_state();
    wal_->abort_checkpoint();
    r = checkpoint(CheckpointMode::passive(), sync, false);
  }
  if (!r.ok()) {
    OMBRY_LOG(debug, kTarget, cat("auto-checkpoint failed: ", r.error().to_string()));
    if (update_transaction_state) conn.set_transaction_state(TransactionState::none());
    reset_commit_info();
    clear_checkpoint_state();
    wal_->abort_checkpoint();
    TRY(clear_savepoints());
    return IOResult<void>();
  }
  if (r.value().is_io()) return std::move(r.value()).io();
  if (update_transaction_state) conn.set_transaction_state(TransactionState::none());
  reset_commit_info();
  TRY(clear_savepoints());
  return IOResult<void>();
}

VResult<IOResult<void>> Pager::commit_wal(bool auto_checkpoint, SyncMode sync_mode,
                                          bool data_sync_retry) {
  {
    std::unique_lock g(commit_mu_);
    if (commit_info_.state.kind == CommitStateKind::PrepareWal) commit_info_.reset();
  }
  while (is_spilling()) TRY_IO(try_spill_dirty_pages());
  auto r = commit_wal_inner(auto_checkpoint, sync_mode, data_sync_retry);
  if (!r.ok()) reset_commit_info();
  return r;
}

VResult<IOResult<void>> Pager::commit_wal_inner(bool auto_checkpoint, SyncMode sync_mode,
                                                bool data_sync_retry) {
  if (!wal_) return ombry::err(VarloError::internal("commit_wal() called without WAL"));
  for (;;) {
    CommitState st = commit_state();
    OMBRY_LOG(trace, kTarget, cat("commit_wal_inner state=", st.debug()));
    VResult<IOResult<bool>> step = [&]() -> VResult<IOResult<bool>> {
      switch (st.kind) {
        case CommitStateKind::PrepareWal:
          return commit_prepare_wal();
        case CommitStateKind::PrepareWalSync:
          return commit_prepare_wal_sync();
        case CommitStateKind::GetDbSize:
          return commit_get_db_size();
        case CommitStateKind::ScanAndIssueReads:
          return commit_scan_and_issue_reads(st.db_size);
        case CommitStateKind::WaitBatchedReads:
          return commit_wait_batched_reads(st.db_size);
        case CommitStateKind::PrepareFrames:
          return commit_prepare_frames(st.db_size);
        case CommitStateKind::WaitWrites:
          return commit_wait_writes();
        case CommitStateKind::WaitSync:
          return commit_wait_sync(sync_mode, data_sync_retry);
        case CommitStateKind::WalCommitDone:
          return commit_done(auto_checkpoint);
        case CommitStateKind::AutoCheckpoint:
          break;
      }
      fatal("checkpoint must be handled externally");
    }();
    if (TRY_IO(std::move(step))) return IOResult<void>();
  }
}

void Pager::set_commit_state(CommitStateKind kind, std::uint32_t db_size) {
  std::unique_lock g(commit_mu_);
  commit_info_.state = CommitState{kind, db_size};
}

VResult<IOResult<bool>> Pager::commit_group_io() { return IOResult<bool>::IO(commit_completion()); }

VResult<IOResult<bool>> Pager::commit_wait_all() {
  std::vector<io::Completion> cs;
  {
    std::shared_lock g(commit_mu_);
    cs = commit_info_.completions;
  }
  for (const auto& c : cs) {
    if (!c.finished()) return commit_group_io();
  }
  const bool failed =
      std::any_of(cs.begin(), cs.end(), [](const io::Completion& c) { return c.failed(); });
  std::unique_lock g(commit_mu_);
  commit_info_.completions.clear();
  commit_info_.group_completion = io::Completion();
  return IOResult<bool>::Done(failed);
}

VResult<IOResult<bool>> Pager::commit_prepare_wal() {
  PageSize ps = page_size();
  auto c = TRY(wal_->prepare_wal_start(ps));
  if (!c) {
    set_commit_state(CommitStateKind::GetDbSize);
    return IOResult<bool>::Done(false);
  }
  {
    std::unique_lock g(commit_mu_);
    commit_info_.completions.assign(1, *c);
    commit_info_.group_completion = io::Completion();
  }
  set_commit_state(CommitStateKind::PrepareWalSync);
  PAGER_WAIT_ON(*c, bool);
  return IOResult<bool>::Done(false);
}

VResult<IOResult<bool>> Pager::commit_prepare_wal_sync() {
  CommitInfo& ci = commit_info_;
  // The header write must have succeeded before the sync marks it as
  // written, or frames would follow a header that is not on disk.
  {
    std::vector<io::Completion> header_writes;
    {
      std::unique_lock g(commit_mu_);
      header_writes.swap(ci.completions);
      ci.group_completion = io::Completion();
    }
    for (const auto& c : header_writes) PAGER_WAIT_ON(c, bool);
  }
  io::Completion c = TRY(wal_->prepare_wal_finish(0));
  {
    std::unique_lock g(commit_mu_);
    ci.completions.assign(1, c);
  }
  set_commit_state(CommitStateKind::GetDbSize);
  PAGER_WAIT_ON(c, bool);
  std::unique_lock g(commit_mu_);
  ci.completions.clear();
  return IOResult<bool>::Done(false);
}

VResult<IOResult<bool>> Pager::commit_get_db_size() {
  CommitInfo& ci = commit_info_;
  {
    // The log sync issued at PrepareWalSync must have succeeded.
    std::vector<io::Completion> syncs;
    {
      std::unique_lock g(commit_mu_);
      syncs = ci.completions;
    }
    for (const auto& c : syncs) PAGER_WAIT_ON(c, bool);
    std::unique_lock g(commit_mu_);
    ci.completions.clear();
    ci.group_completion = io::Completion();
  }
  PageRef page1 = TRY_IO(read_header_page());
  auto bytes = page1->get().as_ptr();
  if (bytes.size() < DATABASE_HEADER_SIZE)
    return ombry::err(VarloError::internal("buffer not loaded"));
  const DatabaseHeader& h = DatabaseHeader::view(bytes);
  schema_cookie_.store(h.schema_cookie.get());
  set_commit_state(CommitStateKind::ScanAndIssueReads, h.database_size.get());
  return IOResult<bool>::Done(false);
}

VResult<IOResult<bool>> Pager::commit_scan_and_issue_reads(std::uint32_t db_size) {
  CommitInfo& ci = commit_info_;
  std::unique_lock cg(commit_mu_);
  std::shared_lock dg(dirty_mu_);
  if (dirty_pages_.empty()) {
    ci.state = CommitState{CommitStateKind::WaitSync, 0};
    return IOResult<bool>::Done(false);
  }
  const std::size_t n = dirty_pages_.size();
  ci.collected.clear();
  ci.collected.reserve(std::min(n, kMaxFramesPerBatch));
  ci.completions.clear();
  ci.completions.reserve(n / 4);
  ci.group_completion = io::Completion();
  ci.batch.reserve(std::min(n, kMaxFramesPerBatch));
  std::optional<VarloError> failure;
  {
    std::unique_lock pg(cache_mu_);
    dirty_pages_.for_each([&](std::uint32_t p) {
      if (failure) return;
      if (page_cache_->contains_key(p)) {
        ci.collected.push_back(CollectedPage{p, nullptr});
        return;
      }
      // A spilled page that was evicted: read its newest image back.
      auto r = read_page_no_cache(p, std::nullopt, false);
      if (!r.ok()) {
        failure = std::move(r).error();
        return;
      }
      if (r.value().completion.failed()) {
        failure = completion_varlo(*r.value().completion.get_error());
        return;
      }
      ci.collected.push_back(CollectedPage{p, r.value().page});
      if (!r.value().completion.finished()) ci.completions.push_back(r.value().completion);
    });
  }
  if (failure) return ombry::err(std::move(*failure));
  if (!ci.completions.empty()) {
    ci.state = CommitState{CommitStateKind::WaitBatchedReads, db_size};
    dg.unlock();
    cg.unlock();
    return commit_group_io();
  }
  ci.state = CommitState{CommitStateKind::PrepareFrames, db_size};
  return IOResult<bool>::Done(false);
}

VResult<IOResult<bool>> Pager::commit_wait_batched_reads(std::uint32_t db_size) {
  if (TRY_IO(commit_wait_all())) {
    return ombry::err(VarloError(CompletionError::io(IoErrorKind::Other, "read")));
  }
  set_commit_state(CommitStateKind::PrepareFrames, db_size);
  return IOResult<bool>::Done(false);
}

VResult<IOResult<bool>> Pager::commit_prepare_frames(std::uint32_t db_size) {
  CommitInfo& ci = commit_info_;
  std::unique_lock cg(commit_mu_);
  const PageSize ps = page_size();
  // A log in memory takes each batch as soon as it is built.
  const bool write_each = in_memory();
  if (write_each && ci.prepare_cursor == 0) ci.completions.clear();
  {
    std::unique_lock pg(cache_mu_);
    while (ci.prepare_cursor < ci.collected.size()) {
      while (ci.prepare_cursor < ci.collected.size() && ci.batch.size() < kMaxFramesPerBatch) {
        const CollectedPage& entry = ci.collected[ci.prepare_cursor];
        PageRef page = entry.fetched;
        if (!page) {
          auto got = page_cache_->get(static_cast<std::size_t>(entry.page_no));
          if (!got.ok()) return ombry::err(got.error().to_varlo());
          page = got.value().value_or(nullptr);
          if (!page) fatal("page evicted between scan and prepare");
        }
        if (!page->is_loaded() || !page->get().has_buffer()) {
          return ombry::err(VarloError::internal(
              cat("dirty page ", page->id(), " has no buffer loaded at commit time")));
        }
        if (!page->get().overflow_cells.empty()) {
          fatal(cat("dirty page still has overflow cells at commit time | page_id=", page->id()));
        }
        ++ci.prepare_cursor;
        ci.batch.push_back(std::move(page));
      }
      std::vector<PageRef> batch;
      batch.swap(ci.batch);
      const bool last = ci.prepare_cursor >= ci.collected.size();
      for (const auto& p : batch) p->set_write_pending();
      const PreparedFrames* prev = ci.prepared.empty() ? nullptr : &ci.prepared.back();
      PreparedFrames frames = TRY(wal_->prepare_frames(
          batch, ps, last ? std::optional<std::uint32_t>(db_size) : std::nullopt, prev));
      OMBRY_LOG(debug, kTarget, cat("prepare_collected_frames: offset=", frames.offset));
      ci.prepared.push_back(std::move(frames));
      if (write_each) TRY(commit_write_batch(ci.prepared.back()));
    }
  }
  if (ci.prepared.empty()) {
    std::shared_lock dg(dirty_mu_);
    if (!dirty_pages_.empty()) fatal("dirty pages must be empty if no frames prepared");
    return IOResult<bool>::Done(true);
  }
  if (!write_each) {
    io::FileRef file = TRY(wal_->wal_file());
    // All batches in one submission, so the frame writes go out together;
    // a run written short fails its completion.
    io::WriteBatch writes(std::move(file));
    for (const auto& pf : ci.prepared) {
      if (!pf.buffers.empty()) writes.add_run(pf.offset, pf.buffers);
    }
    ci.completions = TRY(std::move(writes).submit());
  }
  ci.group_completion = io::Completion();
  ci.state = CommitState{CommitStateKind::WaitWrites, 0};
  return IOResult<bool>::Done(false);
}

VResult<void> Pager::commit_write_batch(PreparedFrames& frames) {
  if (frames.buffers.empty()) return {};
  io::FileRef file = TRY(wal_->wal_file());
  io::WriteBatch writes(std::move(file));
  writes.add_run(frames.offset, frames.buffers);
  std::vector<io::Completion> done = TRY(std::move(writes).submit());
  // A log in memory has copied the frames by now: their buffers go at
  // once, so a commit holds one batch of frames beside its pages, not all.
  const bool settled = std::all_of(done.begin(), done.end(), [](const io::Completion& c) {
    return c.finished() && !c.failed();
  });
  if (settled) std::vector<io::BufferRef>().swap(frames.buffers);
  for (auto& c : done) commit_info_.completions.push_back(std::move(c));
  return {};
}

VResult<IOResult<bool>> Pager::commit_wait_writes() {
  if (TRY_IO(commit_wait_all())) {
    {
      std::unique_lock g(commit_mu_);
      commit_info_.prepared.clear();
    }
    return ombry::err(VarloError(CompletionError::io(IoErrorKind::Other, "write")));
  }
  set_commit_state(CommitStateKind::WaitSync);
  return IOResult<bool>::Done(false);
}

VResult<IOResult<bool>> Pager::commit_wait_sync(SyncMode sync_mode, bool data_sync_retry) {
  CommitInfo& ci = commit_info_;
  std::unique_lock g(commit_mu_);
  if (ci.completions.size() > 1) fatal("WaitSync expects at most one in-flight fsync completion");
  if (ci.completions.empty() && sync_mode == SyncMode::Full &&
      (!ci.prepared.empty() || wal_->is_dirty())) {
    io::Completion c = TRY(wal_->sync(0));
    ci.completions.push_back(std::move(c));
  }
  if (!ci.completions.empty()) {
    io::Completion c = ci.completions.front();
    if (!c.finished()) return IOResult<bool>::IO(c);
    if (auto e = c.get_error()) {
      ci.completions.clear();
      ci.prepared.clear();
      if (data_sync_retry) {
        return ombry::err(VarloError(CompletionError::io(IoErrorKind::Other, "sync")));
      }
      fatal(cat("fsync error (data_sync_retry=off): ", e->to_string()));
    }
    ci.completions.clear();
  }
  if (ci.prepared.empty()) return IOResult<bool>::Done(true);
  ci.state = CommitState{CommitStateKind::WalCommitDone, 0};
  return IOResult<bool>::Done(false);
}

VResult<IOResult<bool>> Pager::commit_done(bool auto_checkpoint) {
  CommitInfo& ci = commit_info_;
  std::unique_lock g(commit_mu_);
  wal_->commit_prepared_frames(ci.prepared);
  wal_->finalize_committed_pages(ci.prepared);
  if (in_memory()) count_cleaned_pages(ci.prepared);
  TRY(wal_->finish_append_frames_commit());
  {
    std::unique_lock dg(dirty_mu_);
    dirty_pages_.clear();
  }
  ci.prepared.clear();
  if (auto_checkpoint && wal_->should_checkpoint()) {
    ci.state = CommitState{CommitStateKind::AutoCheckpoint, 0};
  }
  return IOResult<bool>::Done(true);
}

void Pager::count_cleaned_pages(std::span<const PreparedFrames> batches) {
  std::unique_lock g(cache_mu_);
  for (const auto& b : batches) {
    for (const auto& f : b.frames) {
      if (f.page->id() == 1 || f.page->is_dirty()) continue;
      auto cached = page_cache_->peek(f.page->id());
      if (cached && *cached == f.page) page_cache_->increment_evictable();
    }
  }
}

void Pager::shed_clean_pages() {
  std::unique_lock g(cache_mu_);
  while (page_cache_->len() > page_cache_->capacity() && page_cache_->evictable_count() > 0) {
    if (!page_cache_->evict_one().ok()) break;
  }
}

void Pager::mark_spilled_pages(const std::vector<PinGuard>& pages) {
  std::unique_lock g(cache_mu_);
  std::size_t count = 0;
  for (const auto& guard : pages) {
    Page& p = *guard.page();
    if (p.has_wal_tag()) {
      if (p.id() != 1) {
        auto cached = page_cache_->peek(p.id());
        if (cached && *cached == guard.page()) page_cache_->increment_evictable();
      }
      p.set_spilled();
      ++count;
    } else {
      OMBRY_LOG(debug, kTarget,
                cat("try_spill_dirty_pages: page ", p.id(),
                    " modified during write, not marking as spilled"));
    }
  }
  if (count == 0) {
    OMBRY_LOG(warn, kTarget,
              cat("try_spill_dirty_pages: no pages marked as spilled out of ", pages.size(),
                  ", all were modified during write"));
  } else {
    OMBRY_LOG(trace, kTarget,
              cat("try_spill_dirty_pages: successfully spilled ", count, " / ", pages.size(),
                  " pages to WAL"));
  }
}

void Pager::finish_ephemeral_spill(const std::vector<PinGuard>& pages) {
  for (const auto& guard : pages) {
    // A completed write cleared the dirty flag and the tag in its callback.
    // A page still marked write-pending was not written whole (a short
    // write): it stays dirty so it is written again, never dropped.
    if (guard->is_write_pending()) {
      guard->clear_wal_tag();
      OMBRY_LOG(debug, kTarget,
                cat("try_spill_dirty_pages: page ", guard->id(), " not fully written, kept dirty"));
    }
  }
}

VResult<IOResult<void>> Pager::spill_to_db_file(std::vector<PinGuard> pages) {
  for (auto& p : pages) p->set_write_pending();
  std::vector<io::Completion> started;
  for (auto& p : pages) {
    auto c = begin_write_btree_page(*this, p.page());
    if (!c.ok()) {
      auto cancel = io_->cancel(started);
      if (!cancel.ok()) return ombry::err(std::move(cancel).error());
      auto drain = io_->drain_completions(started);
      if (!drain.ok()) return ombry::err(std::move(drain).error());
      return ombry::err(std::move(c).error());
    }
    started.push_back(c.value());
  }
  const bool all_written = std::all_of(started.begin(), started.end(),
                                       [](const io::Completion& c) { return c.succeeded(); });
  if (!all_written) {
    // The pages and completions move into the state record once; a write
    // that finishes between the two looks must not leave them pinned there
    // while this call reports the spill over.
    std::unique_lock g(spill_mu_);
    spill_state_ =
        SpillState{SpillState::Kind::WritingEphemeral, std::move(pages), std::move(started)};
    for (const auto& c : spill_state_.completions) {
      if (!c.succeeded()) return IOResult<void>::IO(c);
    }
    pages = std::move(spill_state_.pages);
    spill_state_ = SpillState{};
  }
  finish_ephemeral_spill(pages);
  OMBRY_LOG(trace, kTarget,
            cat("try_spill_dirty_pages: successfully spilled ", pages.size(), " pages to disk"));
  return IOResult<void>();
}

VResult<IOResult<void>> Pager::spill_append_frames_to_wal(std::vector<PinGuard> pages) {
  if (!wal_) fatal("spill_append_frames_to_wal requires a WAL");
  PageSize ps = page_size_or_default();
  std::vector<PageRef> refs;
  refs.reserve(pages.size());
  for (auto& p : pages) TRY(subjournal_page_if_required(p.page()));
  for (auto& p : pages) {
    p->set_write_pending();
    refs.push_back(p.page());
  }
  io::Completion c = TRY(wal_->append_frames_vectored(refs, ps));
  if (!c.finished()) {
    std::unique_lock g(spill_mu_);
    spill_state_ = SpillState{SpillState::Kind::AppendingFrames, std::move(pages), {c}};
    return IOResult<void>::IO(c);
  }
  if (auto e = c.get_error()) {
    // The log's position already covers these frames; letting a commit
    // follow them would chain its frames after bytes that never arrived.
    // Stay in this state so the commit keeps failing until the rollback.
    std::unique_lock g(spill_mu_);
    spill_state_ = SpillState{SpillState::Kind::AppendingFrames, std::move(pages), {c}};
    return ombry::err(completion_varlo(*e));
  }
  mark_spilled_pages(pages);
  return IOResult<void>();
}

VResult<IOResult<void>> Pager::try_spill_dirty_pages() {
  for (;;) {
    SpillState st;
    {
      std::shared_lock g(spill_mu_);
      st = spill_state_;
    }
    switch (st.kind) {
      case SpillState::Kind::Idle: {
        CacheResult<SpillCheck> check = [&] {
          std::unique_lock g(cache_mu_);
          return page_cache_->check_spill(kMaxFramesPerBatch);
        }();
        if (!check.ok()) {
          OMBRY_LOG(debug, kTarget, "try_spill_dirty_pages: cache full, no spillable pages");
          return IOResult<void>();
        }
        auto* pages = std::get_if<std::vector<PinGuard>>(&check.value());
        if (!pages || pages->empty()) return IOResult<void>();
        OMBRY_LOG(debug, kTarget, cat("try_spill_dirty_pages: spilling ", pages->size(), " pages"));
        if (!wal_) return spill_to_db_file(std::move(*pages));
        auto c = TRY(wal_->prepare_wal_start(page_size_or_default()));
        if (c) {
          std::unique_lock g(spill_mu_);
          spill_state_ = SpillState{SpillState::Kind::PreparingWalStart, std::move(*pages), {*c}};
          continue;
        }
        return spill_append_frames_to_wal(std::move(*pages));
      }
      case SpillState::Kind::PreparingWalStart: {
        if (!wal_) fatal("PreparingWalStart requires a WAL");
        PAGER_WAIT_ON(st.completions.front(), void);
        io::Completion c = TRY(wal_->prepare_wal_finish(0));
        std::unique_lock g(spill_mu_);
        spill_state_ = SpillState{SpillState::Kind::PreparingWalFinish, std::move(st.pages), {c}};
        continue;
      }
      case SpillState::Kind::PreparingWalFinish: {
        PAGER_WAIT_ON(st.completions.front(), void);
        {
          std::unique_lock g(spill_mu_);
          spill_state_ = SpillState{};
        }
        return spill_append_frames_to_wal(std::move(st.pages));
      }
      case SpillState::Kind::AppendingFrames:
      case SpillState::Kind::WritingEphemeral: {
        for (const auto& c : st.completions) PAGER_WAIT_ON(c, void);
        if (st.kind == SpillState::Kind::AppendingFrames) {
          mark_spilled_pages(st.pages);
        } else {
          finish_ephemeral_spill(st.pages);
          OMBRY_LOG(trace, kTarget,
                    cat("try_spill_dirty_pages: successfully spilled ", st.pages.size(),
                        " pages to disk"));
        }
        std::unique_lock g(spill_mu_);
        spill_state_ = SpillState{};
        return IOResult<void>();
      }
    }
  }
}

}  // namespace qorda_core::storage
