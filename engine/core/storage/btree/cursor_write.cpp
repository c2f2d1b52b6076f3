// Insert, overwrite and delete at the cursor's position. Each is one
// resumable state machine held in `state_`; an IO return resumes exactly
// where it stopped, because the page, the cell index and the partly built
// cell live in the state. Before changing the B-tree the cursor makes every
// peer on the same root save its position; it keeps its own across a
// balance as a key and finds it again afterwards.
#include <cstring>

#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/cursor_internal.h"

namespace qorda_core::storage::btree {

using namespace internal;

namespace {

// Whether two index entries are the same key: value by value under the key
// columns' collations, stopping when either record runs out of values.
VResult<bool> same_index_key(const ImmutableRecord& a, const ImmutableRecord& b,
                             const IndexInfo* info) {
  if (!info) return true;
  auto ia = TRY(types::ValueIterator::create(a.get_payload()));
  auto ib = TRY(types::ValueIterator::create(b.get_payload()));
  for (const types::KeyInfo& key : info->key_info) {
    auto va = ia.next();
    auto vb = ib.next();
    if (!va || !vb) return true;
    if (!va->ok()) return ombry::err(std::move(*va).error());
    if (!vb->ok()) return ombry::err(std::move(*vb).error());
    if (types::compare_immutable_single(va->value(), vb->value(), key.collation) != 0) return false;
  }
  return true;
}

}  // namespace

VResult<IOResult<void>> BTreeCursor::insert(const BTreeKey& key) { return insert_with(key, true); }

VResult<IOResult<void>> BTreeCursor::insert_appended(const BTreeKey& key) {
  return insert_with(key, false);
}

VResult<IOResult<void>> BTreeCursor::insert_with(const BTreeKey& key, bool reposition) {
  last_probe_.reset();
  TRY_IO(drive_pending_peer_save());
  if (!key.get_record()) return internal_error("expected record present on insert");
  if (std::holds_alternative<cursor_state::None>(state_)) {
    state_ = cursor_state::Write{write_state::FindPosition{}};
  } else if (!std::holds_alternative<cursor_state::Write>(state_)) {
    return internal_error("expected write state");
  }
  TRY_IO(insert_into_page(key, reposition));
  state_ = cursor_state::None{};
  reset_count_cache();
  if (key.is_table_rowid()) has_record_ = true;
  return IOResult<void>();
}

VResult<void> BTreeCursor::enter_balance_from_write(const BTreeKey& key, bool from_insert) {
  if (!std::holds_alternative<balance_state::Start>(balance_state_.sub_state)) {
    return internal_error(cat(from_insert ? "no balancing operation should be in progress during "
                                            "insert | state="
                                          : "no balancing operation should be in progress during "
                                            "overwrite | state=",
                              balance_state_.balance_info ? "Some(BalanceInfo)" : "None",
                              ", sub_state=", debug_string(balance_state_.sub_state)));
  }
  if (const auto* t = std::get_if<BTreeKey::TableRowId>(&key.key)) {
    save_context(
        CursorContext{CursorContextKey{CursorContextKey::TableRowId{t->rowid}}, SeekOp::ge(true)});
  } else {
    ImmutableRecord copy;
    TRY(copy.start_serialization(key.get_record()->get_payload()));
    save_context(CursorContext{CursorContextKey{CursorContextKey::IndexKeyRowId{std::move(copy)}},
                               SeekOp::ge(true)});
  }
  return {};
}

VResult<IOResult<void>> BTreeCursor::insert_into_page(const BTreeKey& key, bool reposition) {
  const ImmutableRecord& record = *key.get_record();
  for (;;) {
    auto* write = std::get_if<cursor_state::Write>(&state_);
    if (!write) return internal_error("expected write state");
    WriteState& ws = write->state;

    if (std::holds_alternative<write_state::FindPosition>(ws)) {
      PageRef page = TRY(stack_.top());
      TRY(pager_->add_dirty(page));
      std::int32_t i = stack_.cell_index();
      if (i == -1) {
        i = 0;
        stack_.set_cell_index(0);
      }
      if (i < 0) return internal_error(cat("insert: invalid cell index ", i));
      const PageInner& inner = page->get();
      // A table leaf only needs the rowid under the cursor to tell an
      // overwrite from an insert: read in place, not by decoding the cell.
      std::int64_t leaf_rowid = 0;
      if (i < inner.cell_count() && key.is_table_rowid() &&
          inner.read_u8(kPageTypeField) == static_cast<std::uint8_t>(PageType::TableLeaf) &&
          inner.try_table_leaf_rowid(static_cast<std::size_t>(i), leaf_rowid)) {
        const std::int64_t rowid = TRY(key.to_rowid());
        if (leaf_rowid == rowid) {
          OMBRY_LOG(trace, kTarget,
                    cat("TableLeafCell: found exact match with cell_idx=", i, ", overwriting"));
          has_record_ = true;
          ws = write_state::OverwriteCell{std::move(page), static_cast<std::size_t>(i),
                                          OverwriteCellState{overwrite_state::PreparePayload{}}};
          continue;
        }
      } else if (i < inner.cell_count()) {
        const BTreeCell cell = TRY(inner.cell_get(static_cast<std::size_t>(i), usable_space_));
        bool overwrite = false;
        if (const auto* leaf = std::get_if<TableLeafCell>(&cell)) {
          const std::int64_t rowid = TRY(key.to_rowid());
          if (leaf->rowid == rowid) {
            OMBRY_LOG(trace, kTarget,
                      cat("TableLeafCell: found exact match with cell_idx=", i, ", overwriting"));
            overwrite = true;
          }
        } else if (std::holds_alternative<IndexLeafCell>(cell) ||
                   std::holds_alternative<IndexInteriorCell>(cell)) {
          // The entry under the cursor, whatever has_record says: an insert
          // of an equal key must overwrite it, never add a duplicate.
          const bool had_record = has_record_;
          has_record_ = true;
          auto current = record_inner();
          has_record_ = had_record;
          if (!current.ok()) return ombry::err(std::move(current).error());
          if (current.value().is_io()) return std::move(current.value()).io();
          const ImmutableRecord* existing = current.value().value();
          const bool same = TRY(same_index_key(record, *existing, index_info_.get()));
          if (same) {
            OMBRY_LOG(trace, kTarget,
                      cat("IndexLeafCell: found exact match with cell_idx=", i, ", overwriting"));
            overwrite = true;
          } else if (std::holds_alternative<IndexInteriorCell>(cell)) {
            return internal_error(
                "we should not be inserting a new index interior cell. the only valid operation "
                "on an index interior cell is an overwrite!");
          }
        } else {
          return internal_error("unexpected cell type, expected TableLeaf or IndexLeaf, found: " +
                                cell_debug(cell));
        }
        if (overwrite) {
          has_record_ = true;
          ws = write_state::OverwriteCell{std::move(page), static_cast<std::size_t>(i),
                                          OverwriteCellState{overwrite_state::PreparePayload{}}};
          continue;
        }
      }
      std::vector<std::uint8_t> buf = std::move(cell_payload_);
      buf.clear();
      buf.reserve(record.get_payload().size() + 22);
      ws = write_state::InsertCell{std::move(page), static_cast<std::size_t>(i), std::move(buf),
                                   FillCellPayloadState{}};
      continue;
    }

    if (auto* ins = std::get_if<write_state::InsertCell>(&ws)) {
      std::optional<std::int64_t> rowid;
      if (key.is_table_rowid()) rowid = TRY(key.to_rowid());
      TRY_IO(fill_cell_payload(ins->page->get(), rowid, ins->new_payload, ins->cell_idx, record,
                               usable_space_, *pager_, ins->fill_cell_payload_state));
      TRY(insert_into_cell(ins->page->get(), ins->new_payload, ins->cell_idx, usable_space_));
      stack_.set_cell_index(static_cast<std::int32_t>(ins->cell_idx));
      cell_payload_ = std::move(ins->new_payload);
      const bool overflowed = !ins->page->get().overflow_cells.empty();
      if (overflowed) {
        TRY(enter_balance_from_write(key, true));
        ws = write_state::Balance{};
      } else {
        ws = write_state::Finish{};
      }
      continue;
    }

    if (auto* over = std::get_if<write_state::OverwriteCell>(&ws)) {
      if (!over->overwrite_state) return internal_error("state should be present");
      OverwriteCellState st = std::move(*over->overwrite_state);
      over->overwrite_state.reset();
      auto r = overwrite_cell(over->page, over->cell_idx, record, st);
      if (!r.ok() || r.value().is_io()) {
        over->overwrite_state.emplace(std::move(st));
        return r;
      }
      const PageInner& inner = over->page->get();
      bool needs_balance = !inner.overflow_cells.empty();
      if (!needs_balance) {
        const std::size_t free = TRY(compute_free_space(inner, usable_space_));
        needs_balance = is_under_full(free, usable_space_);
      }
      if (needs_balance) {
        TRY(enter_balance_from_write(key, false));
        ws = write_state::Balance{};
      } else {
        ws = write_state::Finish{};
      }
      continue;
    }

    if (std::holds_alternative<write_state::Balance>(ws)) {
      TRY_IO(balance(std::nullopt));
      ws = write_state::Finish{};
      continue;
    }

    // Finish: after a balance the saved key is sought again (an exact GE
    // probe), so the cursor ends on the entry just written; an append of a
    // sorted fill leaves it saved, since its next SeekEnd drops it unread.
    if (reposition) TRY_IO(restore_context());
    return IOResult<void>();
  }
}

VResult<IOResult<void>> BTreeCursor::overwrite_cell(const PageRef& page, std::size_t cell_idx,
                                                    const ImmutableRecord& record,
                                                    OverwriteCellState& state) {
  if (!page || !page->is_loaded())
    return internal_error(cat("page is not loaded | page_id=", page ? page->id() : 0));
  for (;;) {
    if (std::holds_alternative<overwrite_state::PreparePayload>(state)) {
      std::vector<std::uint8_t> buf = std::move(cell_payload_);
      buf.clear();
      auto r = rowid();
      if (!r.ok() || r.value().is_io()) {
        cell_payload_ = std::move(buf);
        if (!r.ok()) return ombry::err(std::move(r).error());
        return std::move(r.value()).io();
      }
      state =
          overwrite_state::FillPayload{std::move(buf), r.value().value(), FillCellPayloadState{}};
      continue;
    }
    if (auto* fill = std::get_if<overwrite_state::FillPayload>(&state)) {
      TRY_IO(fill_cell_payload(page->get(), fill->rowid, fill->new_payload, cell_idx, record,
                               usable_space_, *pager_, fill->fill_cell_payload_state));
      auto [offset, local] = TRY(page->get().cell_get_raw_region(cell_idx, usable_space_));
      state = overwrite_state::ReplaceCell{std::move(fill->new_payload), offset, local};
      continue;
    }
    auto& replace = std::get<overwrite_state::ReplaceCell>(state);
    const BTreeCell old_cell = TRY(page->get().cell_get(cell_idx, usable_space_));
    TRY_IO(clear_overflow_pages(old_cell));
    if (replace.new_payload.size() == replace.old_local_size) {
      TRY(overwrite_content(page->get(), replace.old_offset, replace.new_payload));
    } else {
      TRY(drop_cell(page->get(), cell_idx, usable_space_));
      TRY(insert_into_cell(page->get(), replace.new_payload, cell_idx, usable_space_));
    }
    cell_payload_ = std::move(replace.new_payload);
    return IOResult<void>();
  }
}

// ---------------------------------------------------------------------------
// Delete.

VResult<IOResult<void>> BTreeCursor::delete_entry() {
  last_probe_.reset();
  if (std::holds_alternative<cursor_state::None>(state_)) {
    TRY_IO(drive_pending_peer_save());
    reset_count_cache();
    state_ = cursor_state::Delete{delete_state::Start{}};
  } else if (!std::holds_alternative<cursor_state::Delete>(state_)) {
    return internal_error("expected delete state");
  }
  TRY_IO(delete_inner());
  return IOResult<void>();
}

VResult<IOResult<void>> BTreeCursor::delete_inner() {
  for (;;) {
    auto* del = std::get_if<cursor_state::Delete>(&state_);
    if (!del) return internal_error("expected delete state");
    DeleteState& ds = del->state;

    if (std::holds_alternative<delete_state::Start>(ds)) {
      // Find a saved position first, so that the page marked dirty is the one
      // the delete changes.
      TRY_IO(restore_context());
      PageRef page = TRY(stack_.top());
      TRY(pager_->add_dirty(page));
      const PageType type = TRY(page->get().page_type());
      if (page_type_is_table(type)) {
        const auto id = TRY_IO(rowid());
        if (!id) {
          state_ = cursor_state::None{};
          return IOResult<void>();
        }
      } else if (!has_record_) {
        state_ = cursor_state::None{};
        return IOResult<void>();
      }
      ds = delete_state::DeterminePostBalancingSeekKey{};
      continue;
    }

    if (std::holds_alternative<delete_state::DeterminePostBalancingSeekKey>(ds)) {
      Page* page = TRY(stack_.top_ref());
      const PageType type = TRY(page->get().page_type());
      std::optional<CursorContext> key;
      if (page_type_is_table(type)) {
        const auto id = TRY_IO(rowid());
        if (!id) return internal_error("cursor should be pointing to a record with a rowid");
        key = CursorContext{CursorContextKey{CursorContextKey::TableRowId{*id}}, SeekOp::ge(true)};
      } else {
        const ImmutableRecord* rec = TRY_IO(record());
        if (!rec) return internal_error("there should've been a record");
        ImmutableRecord copy;
        TRY(copy.start_serialization(rec->get_payload()));
        key = CursorContext{CursorContextKey{CursorContextKey::IndexKeyRowId{std::move(copy)}},
                            SeekOp::ge(true)};
      }
      ds = delete_state::LoadPage{std::move(key)};
      continue;
    }

    if (auto* load = std::get_if<delete_state::LoadPage>(&ds)) {
      ds = delete_state::FindCell{std::move(load->post_balancing_seek_key)};
      continue;
    }

    if (auto* find = std::get_if<delete_state::FindCell>(&ds)) {
      Page* page = TRY(stack_.top_ref());
      const PageInner& inner = page->get();
      const std::int32_t idx = stack_.cell_index();
      OMBRY_LOG(trace, kTarget,
                cat("DeleteState::FindCell: page_id: ", page->id(), ", cell_idx: ", idx));
      if (idx < 0 || idx >= inner.cell_count())
        return corrupt(cat("Corrupted page: cell index ", idx, " is out of bounds for page with ",
                           inner.cell_count(), " cells"));
      BTreeCell cell = TRY(inner.cell_get(static_cast<std::size_t>(idx), usable_space_));
      std::optional<std::uint32_t> child;
      if (const auto* c = std::get_if<TableInteriorCell>(&cell)) child = c->left_child_page;
      if (const auto* c = std::get_if<IndexInteriorCell>(&cell)) child = c->left_child_page;
      ds = delete_state::ClearOverflowPages{static_cast<std::size_t>(idx), cell, child,
                                            std::move(find->post_balancing_seek_key)};
      continue;
    }

    if (auto* clear = std::get_if<delete_state::ClearOverflowPages>(&ds)) {
      TRY_IO(clear_overflow_pages(clear->cell));
      PageRef page = TRY(stack_.top());
      const PageType type = TRY(page->get().page_type());
      const auto depth = static_cast<std::size_t>(stack_.current());
      if (!is_leaf(type)) {
        ds = delete_state::InteriorNodeReplacement{std::move(page), depth, clear->cell_idx,
                                                   clear->original_child_pointer,
                                                   std::move(clear->post_balancing_seek_key)};
      } else {
        TRY(drop_cell(page->get(), clear->cell_idx, usable_space_));
        ds = delete_state::CheckNeedsBalancing{depth, std::move(clear->post_balancing_seek_key),
                                               false};
      }
      continue;
    }

    if (auto* repl = std::get_if<delete_state::InteriorNodeReplacement>(&ds)) {
      // The in-order predecessor: the last cell of the rightmost leaf of
      // the deleted cell's left subtree.
      going_upwards_ = false;
      TRY_IO(get_prev_record());
      stack_.set_cell_index_at(static_cast<std::int32_t>(repl->btree_depth),
                               static_cast<std::int32_t>(repl->cell_idx));
      PageRef leaf = TRY(stack_.top());
      const PageInner& leaf_inner = leaf->get();
      const PageType leaf_type = TRY(leaf_inner.page_type());
      if (!is_leaf(leaf_type) || leaf_inner.cell_count() == 0)
        return internal_error(
            "interior node replacement: the predecessor must be a non-empty leaf");
      if (!repl->original_child_pointer)
        return internal_error("interior node replacement: the child pointer must be present");
      const std::size_t last = leaf_inner.cell_count() - 1u;
      const BTreeCell pred = TRY(leaf_inner.cell_get(last, usable_space_));
      std::vector<std::uint8_t> cell(4);
      write_be32(cell.data(), *repl->original_child_pointer);
      if (const auto* t = std::get_if<TableLeafCell>(&pred)) {
        append_varint(cell, static_cast<std::uint64_t>(t->rowid));
      } else if (const auto* x = std::get_if<IndexLeafCell>(&pred)) {
        append_varint(cell, x->payload_size);
        cell.insert(cell.end(), x->payload.begin(), x->payload.end());
        if (x->first_overflow_page) {
          const std::size_t at = cell.size();
          cell.resize(at + 4);
          write_be32(cell.data() + at, *x->first_overflow_page);
        }
      } else {
        return internal_error("interior node replacement: the predecessor must be a leaf cell");
      }
      TRY(pager_->add_dirty(repl->page));
      TRY(pager_->add_dirty(leaf));
      if (*repl->original_child_pointer == repl->page->id())
        return corrupt(
            cat("corrupt: current page and left child page are the same | "
                "left_child_page=",
                *repl->original_child_pointer, ", parent_page_id=", repl->page->id()));
      TRY(drop_cell(repl->page->get(), repl->cell_idx, usable_space_));
      TRY(insert_into_cell(repl->page->get(), cell, repl->cell_idx, usable_space_));
      TRY(drop_cell(leaf->get(), last, usable_space_));
      ds = delete_state::CheckNeedsBalancing{repl->btree_depth,
                                             std::move(repl->post_balancing_seek_key), true};
      continue;
    }

    if (auto* check = std::get_if<delete_state::CheckNeedsBalancing>(&ds)) {
      Page* current = TRY(stack_.top_ref());
      const std::size_t free_current = TRY(compute_free_space(current->get(), usable_space_));
      const bool current_under_full = is_under_full(free_current, usable_space_);
      PageRef at_depth = TRY(stack_.page_at(static_cast<std::int32_t>(check->btree_depth)));
      bool depth_needs = !at_depth->get().overflow_cells.empty();
      if (!depth_needs) {
        const std::size_t free = TRY(compute_free_space(at_depth->get(), usable_space_));
        depth_needs = is_under_full(free, usable_space_);
      }
      if (current_under_full || depth_needs) {
        if (!std::holds_alternative<balance_state::Start>(balance_state_.sub_state))
          return internal_error(
              "no balancing operation should be in progress during delete | sub_state=" +
              debug_string(balance_state_.sub_state));
        if (!check->post_balancing_seek_key)
          return internal_error("delete: the post-balancing seek key must be present");
        std::optional<std::size_t> ancestor;
        if (current_under_full) {
          if (depth_needs) ancestor = check->btree_depth;
        } else {
          while (stack_.current() > static_cast<std::int32_t>(check->btree_depth))
            TRY(stack_.pop());
        }
        save_context(std::move(*check->post_balancing_seek_key));
        ds = delete_state::Balancing{ancestor};
        continue;
      }
      if (check->interior_node_was_replaced) {
        ds = delete_state::PostInteriorNodeReplacement{};
        continue;
      }
      // The cursor stands just before the cell that took the deleted cell's
      // place, so `next` reaches it.
      stack_.retreat();
      state_ = cursor_state::None{};
      return IOResult<void>();
    }

    if (std::holds_alternative<delete_state::PostInteriorNodeReplacement>(ds)) {
      TRY_IO(get_next_record());
      state_ = cursor_state::None{};
      return IOResult<void>();
    }

    if (auto* bal = std::get_if<delete_state::Balancing>(&ds)) {
      TRY_IO(balance(bal->balance_ancestor_at_depth));
      ds = delete_state::RestoreContextAfterBalancing{};
      continue;
    }

    // RestoreContextAfterBalancing: the seek for the deleted key with GE
    // lands on the entry that followed it; `next` stays there once.
    TRY_IO(restore_context());
    skip_advance_ = true;
    state_ = cursor_state::None{};
    return IOResult<void>();
  }
}

}  // namespace qorda_core::storage::btree
