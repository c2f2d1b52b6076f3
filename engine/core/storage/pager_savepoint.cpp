// The pager: savepoints, the subjournal and rollback.
#include "engine/core/storage/pager.h"

#include <algorithm>
#include <cstring>

#include "engine/core/io/memory.h"
#include "engine/core/storage/pager_internal.h"

namespace qorda_core::storage {

using namespace pager_detail;

// ---------------------------------------------------------------------------
// Savepoints, subjournal and rollback.

VResult<void> Pager::open_subjournal() {
  std::unique_lock g(subjournal_mu_);
  if (subjournal_) return {};
  subjournal_ = TRY(Subjournal::open(io_->get_memory_io()));
  return {};
}

VResult<void> Pager::try_use_subjournal() {
  std::shared_lock g(subjournal_mu_);
  if (!subjournal_) fatal("subjournal must be opened");
  if (!subjournal_->try_start_use()) return ombry::err(VarloError::busy());
  return {};
}

void Pager::stop_use_subjournal() {
  std::shared_lock g(subjournal_mu_);
  if (!subjournal_) fatal("subjournal must be opened");
  if (!subjournal_->in_use()) fatal("try_start_use must succeed before stop_use call");
  subjournal_->stop_use();
}

std::size_t Pager::savepoint_count() const {
  std::shared_lock g(savepoints_mu_);
  return savepoints_.size();
}

VResult<void> Pager::open_savepoint_with_kind(SavepointKind kind, std::uint32_t db_size,
                                              std::uint64_t caller_value) {
  std::uint64_t start;
  {
    std::shared_lock g(savepoints_mu_);
    start = savepoints_.empty() ? 0 : savepoints_.back()->write_offset();
  }
  std::optional<SavepointWalPosition> pos;
  if (wal_ && wal_->holds_write_lock()) {
    pos = SavepointWalPosition{wal_->get_max_frame(), wal_->get_last_checksum(),
                               wal_->get_checkpoint_seq()};
  }
  auto sp = std::make_shared<Savepoint>(std::move(kind), start, pos, caller_value, db_size);
  std::unique_lock g(savepoints_mu_);
  savepoints_.push_back(std::move(sp));
  note_savepoint_count();
  return {};
}

namespace {
VResult<void> truncate_subjournal(Subjournal* sj, std::uint64_t len) {
  if (!sj) return {};
  return sj->truncate(len);
}
}  // namespace

VResult<void> Pager::release_savepoint() {
  std::unique_lock g(savepoints_mu_);
  if (savepoints_.empty() || !savepoints_.back()->kind().is_statement()) return {};
  auto removed = savepoints_.back();
  savepoints_.pop_back();
  note_savepoint_count();
  if (!savepoints_.empty()) {
    savepoints_.back()->set_write_offset(removed->write_offset());
    return {};
  }
  std::shared_lock sg(subjournal_mu_);
  return truncate_subjournal(subjournal_.get(), 0);
}

VResult<bool> Pager::rollback_to_newest_savepoint() {
  std::unique_lock g(savepoints_mu_);
  if (savepoints_.empty() || !savepoints_.back()->kind().is_statement()) return false;
  auto removed = savepoints_.back();
  savepoints_.pop_back();
  note_savepoint_count();
  SavepointSnapshot snap = removed->snapshot();
  TRY(rollback_to_snapshot(snap, removed->write_offset()));
  if (!savepoints_.empty()) savepoints_.back()->set_write_offset(snap.start_offset);
  return true;
}

VResult<ReleaseSavepointResult> Pager::release_named_savepoint(std::string_view name) {
  std::unique_lock g(savepoints_mu_);
  std::optional<std::size_t> found;
  for (std::size_t i = savepoints_.size(); i-- > 0;) {
    const auto* named = savepoints_[i]->kind().as_named();
    if (named && named->name == name) {
      found = i;
      break;
    }
  }
  if (!found) return ReleaseSavepointResult::NotFound;
  if (*found == 0 && savepoints_[0]->kind().as_named()->starts_transaction) {
    return ReleaseSavepointResult::CommitTransaction;
  }
  const std::uint64_t newest_offset = savepoints_.back()->write_offset();
  savepoints_.erase(savepoints_.begin() + static_cast<std::ptrdiff_t>(*found), savepoints_.end());
  note_savepoint_count();
  if (!savepoints_.empty()) {
    savepoints_.back()->set_write_offset(newest_offset);
  } else {
    std::shared_lock sg(subjournal_mu_);
    TRY(truncate_subjournal(subjournal_.get(), 0));
  }
  return ReleaseSavepointResult::Released;
}

VResult<std::optional<std::uint64_t>> Pager::rollback_to_named_savepoint(std::string_view name) {
  SavepointSnapshot snap;
  std::uint64_t end_offset;
  std::size_t index;
  {
    std::shared_lock g(savepoints_mu_);
    std::optional<std::size_t> found;
    for (std::size_t i = savepoints_.size(); i-- > 0;) {
      const auto* named = savepoints_[i]->kind().as_named();
      if (named && named->name == name) {
        found = i;
        break;
      }
    }
    if (!found) return std::optional<std::uint64_t>();
    index = *found;
    snap = savepoints_[index]->snapshot();
    end_offset = savepoints_.back()->write_offset();
  }
  TRY(rollback_to_snapshot(snap, end_offset));
  std::unique_lock g(savepoints_mu_);
  if (index < savepoints_.size()) {
    savepoints_.erase(savepoints_.begin() + static_cast<std::ptrdiff_t>(index), savepoints_.end());
  }
  if (!savepoints_.empty()) savepoints_.back()->set_write_offset(snap.start_offset);
  savepoints_.push_back(std::make_shared<Savepoint>(
      SavepointKind::named(snap.name.value_or(""), snap.starts_transaction), snap.start_offset,
      snap.wal_position, snap.caller_value, snap.db_size));
  note_savepoint_count();
  return std::optional<std::uint64_t>(snap.caller_value);
}

VResult<void> Pager::clear_savepoints() {
  {
    std::unique_lock g(savepoints_mu_);
    savepoints_.clear();
    note_savepoint_count();
  }
  std::shared_lock sg(subjournal_mu_);
  return truncate_subjournal(subjournal_.get(), 0);
}

void Pager::materialize_savepoint_wal_positions() {
  if (!wal_) return;
  SavepointWalPosition pos{wal_->get_max_frame(), wal_->get_last_checksum(),
                           wal_->get_checkpoint_seq()};
  std::shared_lock g(savepoints_mu_);
  for (auto& sp : savepoints_) sp->set_wal_position_if_empty(pos);
}

VResult<void> Pager::subjournal_page_if_required(const PageRef& page) {
  if (savepoints_open_.load(std::memory_order_acquire) == 0) return {};
  std::shared_lock sg(subjournal_mu_);
  if (!subjournal_) return {};
  std::shared_ptr<Savepoint> sp;
  {
    std::shared_lock g(savepoints_mu_);
    if (savepoints_.empty()) return {};
    sp = savepoints_.back();
  }
  const std::uint32_t id = static_cast<std::uint32_t>(page->id());
  if (id > sp->db_size() || sp->has_subjournaled(id)) return {};
  const std::size_t ps = page_size().get();
  auto image = page->get().as_ptr();
  if (image.size() != ps)
    return ombry::err(VarloError::internal("contents buffer length should be equal to page size"));
  io::BufferRef entry = buffer_pool_->allocate(ps + 4);
  auto out = entry->as_mut_slice();
  if (out.size() != ps + 4) {
    return ombry::err(
        VarloError::internal("buffer length should be page_size + 4 bytes for page id"));
  }
  out[0] = static_cast<std::uint8_t>(id >> 24);
  out[1] = static_cast<std::uint8_t>(id >> 16);
  out[2] = static_cast<std::uint8_t>(id >> 8);
  out[3] = static_cast<std::uint8_t>(id);
  std::memcpy(out.data() + 4, image.data(), ps);
  const std::size_t len = out.size();
  io::Completion c =
      TRY(subjournal_->write(sp->write_offset(), entry, [sp, id, len](io::CompletionResult r) {
        if (!r.ok()) return;
        if (static_cast<std::size_t>(r.value()) != len) {
          fatal(cat("wrote(", r.value(), ") != expected(", len, ")"));
        }
        sp->add_subjournaled(id);
        sp->advance_write_offset(len);
      }));
  if (!c.succeeded()) fatal("memory IO should complete immediately");
  return {};
}

VResult<void> Pager::rollback_to_snapshot(const SavepointSnapshot& snapshot,
                                          std::uint64_t end_offset) {
  reset_internal_states();
  std::shared_lock sg(subjournal_mu_);
  if (!subjournal_) return {};
  const std::size_t ps = page_size().get();
  {
    std::unique_lock dg(dirty_mu_);
    PageSet restored;
    for (std::uint64_t offset = snapshot.start_offset; offset < end_offset;) {
      const std::uint32_t page_no = TRY(subjournal_->read_page_number(offset));
      offset += 4;
      if (!restored.contains(page_no) && page_no <= snapshot.db_size) {
        io::BufferRef buf = buffer_pool_->allocate(ps);
        auto page = make_page_handle(page_no);
        TRY(subjournal_->read_page(offset, page, buf));
        restored.insert(page_no);
        OMBRY_LOG(debug, kTarget, cat("set_dirty(page=", page_no, ")"));
        page->clear_wal_tag();
        page->clear_spilled();
        page->set_dirty();
        dirty_pages_.insert(page_no);
        std::unique_lock cg(cache_mu_);
        if (!page->is_dirty()) {
          return ombry::err(VarloError::internal(
              cat("restored savepoint page must be dirty | page_id=", page_no)));
        }
        auto up = page_cache_->force_upsert_page(page_no, page);
        if (!up.ok()) {
          return ombry::err(VarloError::internal(cat("Failed to restore savepoint page ", page_no,
                                                     " into cache: ", up.error().debug())));
        }
        page->set_loaded();
        page->clear_wal_tag();
      }
      offset += ps;
    }
    TRY(subjournal_->truncate(snapshot.start_offset));

    std::unique_lock cg(cache_mu_);
    std::vector<std::uint32_t> beyond;
    dirty_pages_.for_each([&](std::uint32_t p) {
      if (p > snapshot.db_size) beyond.push_back(p);
    });
    for (std::uint32_t p : beyond) {
      auto got = page_cache_->get(p);
      if (!got.ok()) return ombry::err(got.error().to_varlo());
      if (PageRef page = got.value().value_or(nullptr)) {
        page->clear_dirty();
        page->unpin_saturating();
      }
      dirty_pages_.erase(p);
    }
    auto t = page_cache_->truncate(snapshot.db_size);
    if (!t.ok()) return ombry::err(t.error().to_varlo());

    if (wal_ && snapshot.wal_position) {
      wal_->rollback(snapshot.wal_position);
      auto d = page_cache_->delete_clean_pages_after_wal_frame(snapshot.wal_position->frame);
      if (!d.ok()) {
        return ombry::err(VarloError::internal(
            cat("failed to invalidate rolled-back WAL pages: ", d.error().debug())));
      }
    }
  }
  invalidate_all_cursors();
  return {};
}

VResult<void> Pager::rollback_tx(PagerConnection& conn) {
  if (conn.nested_statement_count() > 0 || !wal_) return {};
  const std::uint8_t byte = conn.transaction_state_byte();
  auto ts = TransactionState::decode(byte);
  if (!ts)
    return ombry::err(
        VarloError::internal(cat("Invalid TransactionState discriminant: ", byte & 0x7F)));
  const bool schema_did_change = ts->schema_did_change();
  OMBRY_LOG(debug, kTarget, cat("rollback_tx(schema_did_change=", schema_did_change, ")"));
  if (ts->kind == TransactionState::Kind::Write) {
    if (!clear_savepoints().ok()) {
      return ombry::err(VarloError::internal(
          "in practice, clear_savepoints() should never fail as it uses memory IO"));
    }
    TRY(rollback(schema_did_change, conn, true));
    if (wal_->holds_write_lock()) wal_->end_write_tx();
  } else {
    TRY(rollback(false, conn, false));
  }
  wal_->end_read_tx();
  return {};
}

VResult<void> Pager::rollback(bool schema_did_change, PagerConnection& conn, bool is_write) {
  if (is_write) {
    clear_page_cache(true);
    std::unique_lock g(dirty_mu_);
    dirty_pages_.clear();
  } else {
    std::shared_lock g(dirty_mu_);
    if (!dirty_pages_.empty())
      return ombry::err(VarloError::internal("dirty pages should be empty for read txn"));
  }
  reset_internal_states();
  set_schema_cookie(std::nullopt);
  if (schema_did_change) conn.restore_committed_schema();
  if (is_write && wal_) wal_->rollback(std::nullopt);
  return {};
}

void Pager::rollback_attached() {
  if (!wal_) return;
  if (wal_->holds_write_lock()) {
    if (!clear_savepoints().ok()) fatal("clear_savepoints should not fail for attached DB");
    clear_page_cache(true);
    {
      std::unique_lock g(dirty_mu_);
      dirty_pages_.clear();
    }
    reset_internal_states();
    set_schema_cookie(std::nullopt);
    wal_->rollback(std::nullopt);
    wal_->end_write_tx();
  } else {
    reset_internal_states();
  }
  if (wal_->holds_read_lock()) wal_->end_read_tx();
}

void Pager::reset_internal_states() {
  {
    std::unique_lock g(pending_mu_);
    pending_reads_.clear();
    pending_read_count_.store(0, std::memory_order_release);
    inflight_reads_.clear();
  }
  clear_checkpoint_state();
  syncing_->store(false);
  reset_commit_info();
  {
    std::lock_guard g(allocate_page_mu_);
    if (allocate_page_state_.trunk_page) allocate_page_state_.trunk_page->unpin_saturating();
    if (allocate_page_state_.leaf_page) allocate_page_state_.leaf_page->unpin_saturating();
    allocate_page_state_ = AllocatePageState{};
  }
  {
    std::lock_guard g(free_page_mu_);
    if (free_page_state_.page) free_page_state_.page->unpin_saturating();
    free_page_state_ = FreePageState{};
  }
  {
    std::unique_lock g(spill_mu_);
    spill_state_ = SpillState{};
  }
  {
    std::lock_guard g(btree_create_mu_);
    btree_create_state_ = BtreeCreateVacuumFullState{};
  }
  {
    std::lock_guard g(header_ref_mu_);
    header_ref_state_ = HeaderRefState{};
  }
}

}  // namespace qorda_core::storage
