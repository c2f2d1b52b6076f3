// The pager: page reads, the page cache and page writes.
#include "engine/core/storage/pager.h"

#include <algorithm>
#include <cstring>

#include "engine/core/storage/pager_internal.h"

namespace qorda_core::storage {

using namespace pager_detail;

// ---------------------------------------------------------------------------
// Page writes through the pager's database file and page protection.

VResult<io::Completion> begin_write_btree_page(Pager& pager, const PageRef& page) {
  OMBRY_LOG(trace, kTarget, cat("begin_write_btree_page(page=", page->id(), ")"));
  io::BufferRef buf = page->get().buffer;
  if (!buf) return ombry::err(VarloError::internal("buffer not loaded"));
  const std::size_t len = buf->len();
  io::Completion c = io::Completion::new_write([page, len](io::CompletionResult r) {
    if (!r.ok()) return;
    if (r.value() < 0 || static_cast<std::size_t>(r.value()) != len) {
      // A short write is not a written page: it stays dirty.
      OMBRY_LOG(
          error, kTarget,
          cat("short write of page ", page->id(), ": wrote ", r.value(), " of ", len, " bytes"));
      return;
    }
    OMBRY_LOG(trace, kTarget, "finish_write_btree_page");
    page->clear_dirty();
  });
  IOContext ctx = pager.io_context();
  return pager.db_file().write_page(page->id(), std::move(buf), ctx, c);
}

VResult<std::vector<io::Completion>> write_pages_vectored(
    Pager& pager, const std::vector<std::pair<std::size_t, BufferRef>>& batch,
    const VectoredWriteState& state) {
  const std::size_t page_size = pager.page_size().get();
  std::vector<std::vector<std::pair<std::size_t, BufferRef>>::const_iterator> run_starts;
  for (auto it = batch.begin(); it != batch.end(); ++it) {
    if (it == batch.begin() || it->first != std::prev(it)->first + 1) run_starts.push_back(it);
  }
  auto runs_left = std::make_shared<std::atomic<std::size_t>>(run_starts.size());
  std::vector<io::Completion> started;
  started.reserve(run_starts.size());
  IOContext ctx = pager.io_context();
  for (std::size_t r = 0; r < run_starts.size(); ++r) {
    auto begin = run_starts[r];
    auto end = r + 1 < run_starts.size() ? run_starts[r + 1] : batch.end();
    std::vector<BufferRef> bufs;
    bufs.reserve(32);
    for (auto it = begin; it != end; ++it) bufs.push_back(it->second);
    const std::int64_t expected = static_cast<std::int64_t>(bufs.size() * page_size);
    auto done = state.done;
    auto error = state.error;
    io::Completion c =
        io::Completion::new_write([done, error, runs_left, expected](io::CompletionResult res) {
          if (res.ok()) {
            if (res.value() != expected) {
              error->try_set(CompletionError::short_write());
              OMBRY_LOG(error, kTarget,
                        cat("write_pages_vectored: short write: wrote(", res.value(),
                            ") != expected(", expected, ")"));
            }
          } else {
            OMBRY_LOG(error, kTarget,
                      cat("write_pages_vectored: write error: ", res.error().to_string()));
            error->try_set(res.error());
          }
          if (runs_left->fetch_sub(1) == 1) {
            OMBRY_LOG(debug, kTarget, "write_pages_vectored: run complete");
            done->store(true);
          }
        });
    auto issued = pager.db_file().write_pages(begin->first, page_size, std::move(bufs), ctx, c);
    if (!issued.ok()) {
      error->try_set(CompletionError::aborted());
      done->store(true);
      auto cancel = pager.io().cancel(started);
      if (!cancel.ok()) return ombry::err(std::move(cancel).error());
      auto drain = pager.io().drain_completions(started);
      if (!drain.ok()) return ombry::err(std::move(drain).error());
      return ombry::err(std::move(issued).error());
    }
    started.push_back(issued.value());
  }
  return started;
}

// ---------------------------------------------------------------------------
// Pages.

VResult<IOResult<PageReadResult>> Pager::read_page(PageNumber page_no) {
  if (page_no < 0) {
    return ombry::err(VarloError::internal(
        "pages in pager should be positive, negative might indicate unallocated pages from mvcc "
        "or any other nasty bug"));
  }
  // Page numbers start at 1: a 0 here came out of the file (a child,
  // overflow or freelist pointer), and damaged bytes are an error to
  // report, never a stop of the process.
  if (page_no == 0) return ombry::err(VarloError::corrupt("page number 0 is no page"));
  OMBRY_LOG(debug, kTarget, cat("read_page_nonblock(page_idx = ", page_no, ")"));

  PendingRead pending;
  bool resumed = false;
  // Most accesses resume no read: the count lets them skip the lock.
  if (pending_read_count_.load(std::memory_order_acquire) != 0) {
    std::shared_lock g(pending_mu_);
    auto it = pending_reads_.find(page_no);
    if (it != pending_reads_.end()) {
      pending = it->second;
      resumed = true;
    }
  }

  if (!resumed) {
    {
      std::unique_lock g(cache_mu_);
      auto hit = page_cache_->get(page_no);
      if (!hit.ok()) return ombry::err(hit.error().to_varlo());
      if (hit.value()) {
        PageRef& page = *hit.value();
        if (page->id() != page_no) {
          return ombry::err(VarloError::internal(
              cat("attempted to read page but got different page | expected_page=", page_no,
                  ", actual_page=", page->id())));
        }
        if (page->is_loaded())
          return IOResult<PageReadResult>::Done(PageReadResult{std::move(page), {}});
        // Cached but still being read: wait on that read rather than spin.
        io::Completion inflight;
        {
          std::unique_lock pg(pending_mu_);
          auto it = inflight_reads_.find(page_no);
          if (it != inflight_reads_.end()) inflight = it->second;
        }
        return wait_io<PageReadResult>(inflight);
      }
    }
    OMBRY_LOG(debug, kTarget, cat("read_page(page_idx = ", page_no, ") = reading page from disk"));
    PageReadResult r = TRY(read_page_no_cache(page_no, std::nullopt, false));
    pending = PendingRead{r.completion, r.page};
  }

  // The read is registered as pending only when the cache has to spill to
  // make room, which may return IO: the call made again then resumes it.
  // Most reads go straight into the cache and need no entry.
  bool registered = resumed;
  {
    std::unique_lock g(cache_mu_);
    auto ins = page_cache_->insert(page_no, pending.page);
    if (!ins.ok()) {
      switch (ins.error().kind()) {
        case CacheError::Kind::Full: {
          g.unlock();
          if (!registered) {
            std::unique_lock pg(pending_mu_);
            pending_reads_[page_no] = pending;
            pending_read_count_.store(pending_reads_.size(), std::memory_order_release);
            registered = true;
          }
          TRY_IO(try_spill_dirty_pages());
          g.lock();
          auto forced = page_cache_->force_insert_page(page_no, pending.page);
          if (!forced.ok() && forced.error().kind() != CacheError::Kind::KeyExists) {
            return ombry::err(forced.error().to_varlo());
          }
          break;
        }
        case CacheError::Kind::KeyExists:
          return ombry::err(
              VarloError::internal("Page should not exist in cache after get() miss"));
        default:
          return ombry::err(ins.error().to_varlo());
      }
    }
  }

  {
    std::unique_lock g(pending_mu_);
    if (registered) {
      pending_reads_.erase(page_no);
      pending_read_count_.store(pending_reads_.size(), std::memory_order_release);
    }
    if (pending.completion && !pending.completion.finished()) {
      if (inflight_reads_.size() >= 64) {
        std::erase_if(inflight_reads_, [](const auto& kv) { return kv.second.finished(); });
      }
      inflight_reads_[page_no] = pending.completion;
    } else if (!inflight_reads_.empty()) {
      inflight_reads_.erase(page_no);
    }
  }
  return IOResult<PageReadResult>::Done(PageReadResult{pending.page, pending.completion});
}

PageRef Pager::cached_page(PageNumber page_no) {
  if (page_no < 0) return nullptr;
  // A read being resumed goes the long way, which finishes it.
  if (pending_read_count_.load(std::memory_order_acquire) != 0) return nullptr;
  std::unique_lock g(cache_mu_);
  PageRef page = page_cache_->get_loaded(page_no);
  if (page && page->id() != page_no) return nullptr;
  return page;
}

VResult<PageReadResult> Pager::read_page_no_cache(PageNumber page_no,
                                                  std::optional<std::uint64_t> frame_watermark,
                                                  bool allow_empty_read) {
  if (page_no < 0) return ombry::err(VarloError::internal("page_idx >= 0"));
  OMBRY_LOG(debug, kTarget, cat("read_page_no_cache(page_idx = ", page_no, ")"));
  auto page = make_page_handle(page_no);
  // A fresh image of page 1 brings a header not checked yet.
  if (page_no == 1) header_size_checked_.store(false);
  std::shared_lock g(io_ctx_mu_);
  if (wal_) {
    auto frame = TRY(wal_->find_frame(page_no, frame_watermark));
    if (frame) {
      io::Completion c = TRY(wal_->read_frame(*frame, page, *buffer_pool_));
      return PageReadResult{page, c};
    }
  } else if (frame_watermark && *frame_watermark != 0) {
    return ombry::err(VarloError::internal(
        "frame_watermark must be either None or Some(0) because DB has no WAL and read with "
        "other watermark is invalid"));
  }
  page->set_locked();
  auto c = begin_read_page(*db_file_, *buffer_pool_, page, page_no, allow_empty_read, io_ctx_);
  if (!c.ok()) {
    page->clear_locked();
    return ombry::err(std::move(c).error());
  }
  return PageReadResult{page, c.value()};
}

VResult<void> Pager::add_dirty(const PageRef& page) {
  if (!page->is_loaded()) {
    return ombry::err(VarloError::internal(
        cat("page must be loaded in add_dirty() so its contents can be subjournaled | page_id=",
            page->id())));
  }
  TRY(subjournal_page_if_required(page));
  // A page already dirty, not spilled and without a log tag is in the dirty
  // set and counted as unevictable: nothing below would change. Every
  // change to a page calls this, so the quick answer matters.
  if (page->is_dirty() && !page->is_spilled() && page->wal_tag() == WAL_TAG_NONE) return {};
  {
    std::unique_lock g(dirty_mu_);
    dirty_pages_.insert(static_cast<std::uint32_t>(page->id()));
  }
  if (!page->is_dirty() || page->is_spilled()) {
    std::unique_lock g(cache_mu_);
    if (page->id() != 1) {
      auto cached = page_cache_->peek(page->id());
      if (cached && *cached == page) page_cache_->decrement_evictable();
    }
  }
  page->clear_wal_tag();
  page->clear_spilled();
  page->set_dirty();
  return {};
}

VResult<void> Pager::upsert_page_in_cache(PageNumber page_no, const PageRef& page,
                                          bool require_dirty) {
  std::unique_lock g(cache_mu_);
  if (require_dirty && !page->is_dirty()) {
    return ombry::err(
        VarloError::internal(cat("page must be dirty for upsert | page_id=", page->id())));
  }
  auto r = page_cache_->force_upsert_page(page_no, page);
  if (!r.ok()) {
    return ombry::err(VarloError::internal(
        cat("Failed to insert loaded page ", page_no, " into cache: ", r.error().debug())));
  }
  page->set_loaded();
  page->clear_wal_tag();
  return {};
}

void Pager::clear_page_cache(bool clear_dirty) {
  invalidate_all_cursors();
  std::unique_lock dg(dirty_mu_);
  std::unique_lock cg(cache_mu_);
  dirty_pages_.for_each([&](std::uint32_t p) {
    if (auto page = page_cache_->peek(p)) (*page)->clear_dirty();
  });
  if (!page_cache_->clear(clear_dirty).ok()) fatal("Failed to clear page cache");
  {
    std::unique_lock pg(pending_mu_);
    inflight_reads_.clear();
  }
  if (clear_dirty) dirty_pages_.clear();
}

bool Pager::change_page_cache_size(std::size_t capacity) {
  std::unique_lock g(cache_mu_);
  if (capacity == page_cache_->capacity()) return false;
  while (page_cache_->len() > capacity) {
    if (!page_cache_->evict_one().ok()) return true;
  }
  page_cache_->set_capacity(capacity);
  return false;
}

std::vector<PageNumber> Pager::dirty_pages() const {
  std::shared_lock g(dirty_mu_);
  std::vector<PageNumber> out;
  out.reserve(dirty_pages_.size());
  dirty_pages_.for_each([&](std::uint32_t p) { out.push_back(p); });
  return out;
}

std::size_t Pager::dirty_page_count() const {
  std::shared_lock g(dirty_mu_);
  return dirty_pages_.size();
}

}  // namespace qorda_core::storage
