// The current entry (its record, following overflow chains, and its rowid),
// and saved positions: saving a position as a key before the pages move,
// finding it again lazily, and asking peer cursors to save theirs before
// this cursor changes their B-tree.
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/cursor_internal.h"

namespace qorda_core::storage::btree {

using namespace internal;

VResult<ImmutableRecord*> BTreeCursor::get_immutable_record_or_create() {
  if (!reusable_immutable_record_) {
    auto rec = ImmutableRecord::with_capacity(pager_->page_size());
    if (!rec.ok()) return ombry::err(VarloError::out_of_memory());
    reusable_immutable_record_.emplace(std::move(rec).value());
  }
  return &*reusable_immutable_record_;
}

VResult<IOResult<const ImmutableRecord*>> BTreeCursor::record() {
  using R = IOResult<const ImmutableRecord*>;
  // The read of every row of a scan: the position is current, the record
  // buffer exists and the payload lies wholly on the page and fits the
  // buffer, so nothing can fail. Anything else goes the general way.
  if (!context_ && has_record_ && reusable_immutable_record_) {
    ImmutableRecord* rec = &*reusable_immutable_record_;
    if (!rec->is_invalidated()) return R(static_cast<const ImmutableRecord*>(rec));
    if (const Page* page = stack_.top_loaded()) {
      const PageInner& inner = page->get();
      const std::int32_t idx = stack_.cell_index();
      if (idx >= 0 && idx < inner.cell_count()) {
        const auto local = local_cell_payload(inner, static_cast<std::size_t>(idx), usable_space_);
        if (local && rec->refill(*local)) return R(static_cast<const ImmutableRecord*>(rec));
      }
    }
  }
  if (context_ && !valid_state_.is(CursorValidState::Kind::Valid)) TRY_IO(restore_context());
  return record_inner();
}

VResult<IOResult<const ImmutableRecord*>> BTreeCursor::record_inner() {
  using R = IOResult<const ImmutableRecord*>;
  if (!has_record_) return R(static_cast<const ImmutableRecord*>(nullptr));
  if (reusable_immutable_record_ && !reusable_immutable_record_->is_invalidated())
    return R(static_cast<const ImmutableRecord*>(&*reusable_immutable_record_));
  Page* page = TRY(stack_.top_ref());
  const PageInner& inner = page->get();
  const std::int32_t idx = stack_.cell_index();
  if (idx < 0 || idx >= inner.cell_count())
    return corrupt(cat("Corrupted page: cell index ", idx, " is out of bounds for page with ",
                       inner.cell_count(), " cells"));
  // A cell whose payload is all on the page, the common case, is read in
  // place; everything else (overflow, damage) goes the general way below.
  if (auto local = local_cell_payload(inner, static_cast<std::size_t>(idx), usable_space_)) {
    ImmutableRecord* rec = TRY(get_immutable_record_or_create());
    rec->invalidate();
    TRY(rec->start_serialization(*local));
    return R(static_cast<const ImmutableRecord*>(rec));
  }
  const BTreeCell cell = TRY(inner.cell_get(static_cast<std::size_t>(idx), usable_space_));
  std::span<const std::uint8_t> local;
  std::uint64_t payload_size = 0;
  std::optional<std::uint32_t> overflow;
  if (const auto* c = std::get_if<TableLeafCell>(&cell)) {
    local = c->payload, payload_size = c->payload_size, overflow = c->first_overflow_page;
  } else if (const auto* c = std::get_if<IndexLeafCell>(&cell)) {
    local = c->payload, payload_size = c->payload_size, overflow = c->first_overflow_page;
  } else if (const auto* c = std::get_if<IndexInteriorCell>(&cell)) {
    local = c->payload, payload_size = c->payload_size, overflow = c->first_overflow_page;
  } else {
    return internal_error("cursor stands on a table interior cell with a record");
  }
  // A record holds at least its header's size.
  if (payload_size == 0) {
    return corrupt(cat("page ", page->id(), " cell ", idx, " holds an empty record"));
  }
  if (overflow) {
    TRY_IO(process_overflow_read(local, *overflow, payload_size));
    return R(static_cast<const ImmutableRecord*>(&*reusable_immutable_record_));
  }
  ImmutableRecord* rec = TRY(get_immutable_record_or_create());
  rec->invalidate();
  TRY(rec->start_serialization(local));
  return R(static_cast<const ImmutableRecord*>(rec));
}

VResult<IOResult<void>> BTreeCursor::process_overflow_read(std::span<const std::uint8_t> local,
                                                           PageNumber first_page,
                                                           std::uint64_t payload_size) {
  if (!read_overflow_state_) {
    if (payload_size < local.size())
      return corrupt("payload size is smaller than local payload bytes");
    // The payload and its chain are bounded by the file: a huge declared
    // size or a cycle of overflow pages is damage, not a reason to grow
    // memory without end.
    std::optional<std::uint32_t> cached;
    const std::uint32_t db_size = TRY_IO(overflow_database_size(cached));
    const std::uint64_t limit = std::uint64_t{db_size} * usable_space_;
    if (payload_size > limit)
      return corrupt(
          cat("payload size ", payload_size, " exceeds the database size of ", limit, " bytes"));
    if (first_page < 2 || first_page > db_size) return corrupt("Invalid overflow page number");
    auto r = TRY(pager_->read_page(first_page));
    if (r.is_io()) return std::move(r).io();
    PageRead read = std::move(r).value();
    ReadPayloadOverflow st;
    st.payload.reserve(payload_size);
    st.payload.assign(local.begin(), local.end());
    st.page = PinGuard(read.page);
    st.next_page = first_page;
    st.remaining_to_read = payload_size - local.size();
    st.pages_read = 0;
    st.database_size = db_size;
    read_overflow_state_.emplace(std::move(st));
    if (TRY(must_wait(read.completion))) return wait_on(std::move(read.completion));
  }
  for (;;) {
    ReadPayloadOverflow& st = *read_overflow_state_;
    if (!st.page.page() || !st.page->is_loaded())
      return internal_error(cat("overflow page should be loaded | page_id=", st.next_page));
    OMBRY_LOG(trace, kTarget,
              cat("reading overflow page ", st.next_page, " remaining ", st.remaining_to_read));
    const auto bytes = st.page->get().as_ptr();
    if (bytes.size() < usable_space_)
      return internal_error(cat("overflow page buffer too small | page_id=", st.next_page));
    const std::uint32_t next = read_be32(bytes.data());
    const std::size_t to_read = std::min(usable_space_ - 4, st.remaining_to_read);
    std::optional<PageRead> next_read;
    if (to_read < st.remaining_to_read && next != 0) {
      if (next < 2 || next > st.database_size || st.pages_read + 2 >= st.database_size) {
        read_overflow_state_.reset();
        return corrupt("inconsistent overflow chain observed during payload read");
      }
      auto r = TRY(pager_->read_page(next));
      if (r.is_io()) return std::move(r).io();
      next_read = std::move(r).value();
    }
    st.payload.insert(st.payload.end(), bytes.begin() + 4, bytes.begin() + 4 + to_read);
    st.remaining_to_read -= to_read;
    ++st.pages_read;
    if (next_read) {
      st.page = PinGuard(next_read->page);
      st.next_page = next;
      if (TRY(must_wait(next_read->completion))) return wait_on(std::move(next_read->completion));
      continue;
    }
    if (next != 0 || st.remaining_to_read != 0) {
      read_overflow_state_.reset();
      return corrupt("inconsistent overflow chain observed during payload read");
    }
    std::vector<std::uint8_t> payload = std::move(st.payload);
    read_overflow_state_.reset();
    ImmutableRecord* rec = TRY(get_immutable_record_or_create());
    rec->invalidate();
    TRY(rec->start_serialization(payload));
    return IOResult<void>();
  }
}

VResult<std::int64_t> BTreeCursor::table_rowid_in_place(const PageInner& page,
                                                        std::size_t cell_idx) const {
  const PageType type = TRY(page.page_type());
  if (cell_idx >= page.cell_count())
    return corrupt(cat("Corrupted page: cell index ", cell_idx, " is out of bounds for page with ",
                       page.cell_count(), " cells"));
  if (type == PageType::TableLeaf) return page.cell_table_leaf_read_rowid(cell_idx);
  return table_interior_rowid(page, cell_idx);
}

VResult<std::optional<std::int64_t>> BTreeCursor::get_index_rowid_from_record() const {
  if (index_info_ && !index_info_->has_rowid) return std::optional<std::int64_t>();
  if (!reusable_immutable_record_ || reusable_immutable_record_->is_invalidated())
    return internal_error("there should've been a record");
  auto last = types::immutable_record::last_value(reusable_immutable_record_->get_payload());
  if (last.ok() && last.value() && last.value()->is_integer())
    return std::optional<std::int64_t>(*last.value()->as_integer());
  return corrupt("index where has_rowid() is true should have an integer rowid as the last value");
}

VResult<IOResult<std::optional<std::int64_t>>> BTreeCursor::rowid() {
  using R = IOResult<std::optional<std::int64_t>>;
  if (context_ && !valid_state_.is(CursorValidState::Kind::Valid)) TRY_IO(restore_context());
  if (null_flag_ || !has_record_) return R(std::optional<std::int64_t>());
  Page* page = TRY(stack_.top_ref());
  const PageType type = TRY(page->get().page_type());
  if (page_type_is_table(type)) {
    const std::int32_t idx = stack_.cell_index();
    if (idx < 0) return internal_error(cat("rowid: cell index out of range | cell_idx=", idx));
    // A leaf cell's rowid read in place; a damaged cell takes the checked
    // path below, which names the damage.
    std::int64_t leaf_rowid = 0;
    if (type == PageType::TableLeaf && static_cast<std::size_t>(idx) < page->get().cell_count() &&
        page->get().try_table_leaf_rowid(static_cast<std::size_t>(idx), leaf_rowid)) {
      return R(std::optional<std::int64_t>(leaf_rowid));
    }
    const std::int64_t id = TRY(table_rowid_in_place(page->get(), static_cast<std::size_t>(idx)));
    return R(std::optional<std::int64_t>(id));
  }
  TRY_IO(record());
  auto id = TRY(get_index_rowid_from_record());
  return R(id);
}

// ---------------------------------------------------------------------------
// Saved positions.

void BTreeCursor::save_context(CursorContext ctx) {
  valid_state_ = CursorValidState::require_seek();
  context_.emplace(std::move(ctx));
}

VResult<IOResult<void>> BTreeCursor::restore_context() {
  if (!context_ || valid_state_.is(CursorValidState::Kind::Valid)) return IOResult<void>();
  if (valid_state_.is(CursorValidState::Kind::RequireSeek) ||
      valid_state_.is(CursorValidState::Kind::Invalid)) {
    CursorContext ctx = std::move(*context_);
    context_.reset();
    SeekKey key =
        std::holds_alternative<CursorContextKey::TableRowId>(ctx.key.key)
            ? SeekKey::table_rowid(std::get<CursorContextKey::TableRowId>(ctx.key.key).rowid)
            : SeekKey::index_key(std::get<CursorContextKey::IndexKeyRowId>(ctx.key.key).record);
    auto r = seek(key, ctx.seek_op);
    // On IO and on error the saved position goes back, so the cursor never
    // reports a position over a stack that no longer means anything.
    if (!r.ok()) {
      context_.emplace(std::move(ctx));
      valid_state_ = CursorValidState::require_seek();
      return ombry::err(std::move(r).error());
    }
    if (r.value().is_io()) {
      context_.emplace(std::move(ctx));
      valid_state_ = CursorValidState::require_seek();
      return std::move(r.value()).io();
    }
    switch (r.value().value()) {
      case SeekResult::Found:
        valid_state_ = CursorValidState::valid();
        break;
      case SeekResult::NotFound:
        skip_advance_ = true;
        valid_state_ = CursorValidState::valid();
        break;
      case SeekResult::TryAdvance: {
        const SeekOp op = ctx.seek_op;
        context_.emplace(std::move(ctx));
        valid_state_ = CursorValidState::require_advance(op.direction());
        break;
      }
    }
  }
  if (valid_state_.is(CursorValidState::Kind::RequireAdvance)) {
    if (valid_state_.direction == IterationDirection::Forwards) {
      TRY_IO(get_next_record());
    } else {
      TRY_IO(get_prev_record());
    }
    context_.reset();
    valid_state_ = CursorValidState::valid();
  }
  return IOResult<void>();
}

VResult<IOResult<bool>> BTreeCursor::try_save_position_for_external_balance() {
  using R = IOResult<bool>;
  // A peer is about to write: a cursor it keeps in place (one with no
  // record) may no longer stand where its last probe left it.
  last_probe_.reset();
  forget_rightmost_leaf();
  reset_count_cache();
  if (!valid_state_.is(CursorValidState::Kind::Valid) || !has_record_) return R(false);
  if (!std::holds_alternative<cursor_state::None>(state_) || stack_.empty()) return R(true);
  auto top = stack_.top_ref();
  if (!top.ok()) return R(true);
  const std::int32_t idx = stack_.cell_index();
  if (idx < 0) return R(true);
  const PageInner& inner = top.value()->get();
  const PageType type = TRY(inner.page_type());
  if (idx >= inner.cell_count()) return R(true);
  if (!page_type_is_table(type)) {
    const ImmutableRecord* rec = TRY_IO(record());
    if (!rec) return R(true);
    ImmutableRecord copy;
    TRY(copy.start_serialization(rec->get_payload()));
    save_context(CursorContext{CursorContextKey{CursorContextKey::IndexKeyRowId{std::move(copy)}},
                               SeekOp::ge(true)});
    return R(false);
  }
  const std::int64_t id = TRY(table_rowid_in_place(inner, static_cast<std::size_t>(idx)));
  save_context(CursorContext{CursorContextKey{CursorContextKey::TableRowId{id}}, SeekOp::ge(true)});
  return R(false);
}

VResult<IOResult<void>> BTreeCursor::drive_pending_peer_save() {
  if (!pending_peer_save_) {
    if (!std::holds_alternative<cursor_state::None>(state_)) return IOResult<void>();
    if (!has_peers_for_external_writes_ || !registered_with_pager_) return IOResult<void>();
    PeerList peers = pager_->cursor_registry().snapshot_peers_for_root(root_page_, registry_id_);
    if (peers.empty()) return IOResult<void>();
    pending_peer_save_.emplace(PendingPeerSave{peers, 0});
  }
  PendingPeerSave& pending = *pending_peer_save_;
  while (pending.next_peer < pending.peers.size()) {
    // Looked up afresh on every call: a peer closed since the snapshot is
    // gone from the registry and is skipped.
    CursorTrait* peer =
        pager_->cursor_registry().find(root_page_, pending.peers[pending.next_peer]);
    if (peer) {
      const bool drop = TRY_IO(peer->try_save_position_for_external_balance());
      if (drop) peer->invalidate_btree_cache();
    }
    ++pending.next_peer;
  }
  pending_peer_save_.reset();
  return IOResult<void>();
}

void BTreeCursor::invalidate_peers() {
  if (!registered_with_pager_) return;
  PeerList peers = pager_->cursor_registry().snapshot_peers_for_root(root_page_, registry_id_);
  for (CursorId id : peers) {
    if (CursorTrait* peer = pager_->cursor_registry().find(root_page_, id))
      peer->invalidate_btree_cache();
  }
}

}  // namespace qorda_core::storage::btree
