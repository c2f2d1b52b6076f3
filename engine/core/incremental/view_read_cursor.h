// The cursor the interpreter reads a circuit-kept view through: the view's
// B-tree merged with the circuit's output over the transaction's recorded
// changes (view_cursor.h), seen as an ordinary table cursor. Each row's
// record holds the view's columns; the stored weight stays behind. A move
// that waits for a page is called again by the interpreter and resumes the
// same move. Read-only: every write is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/core/error/error.h"
#include "engine/core/incremental/persistence.h"
#include "engine/core/incremental/view_cursor.h"
#include "engine/core/incremental/view_tx_state.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/types/record.h"

namespace qorda_core::incremental {

class ViewReadCursor final : public storage::btree::CursorTrait {
 public:
  // `stored` is a read cursor on the view's B-tree, `state` the cursors on
  // its state table that the circuit reads while it evaluates.
  ViewReadCursor(std::unique_ptr<storage::btree::CursorTrait> stored,
                 std::shared_ptr<schema::LockedIncrementalView> view,
                 std::shared_ptr<ViewTransactionState> changes, DbspStateCursors state);

  VResult<io::IOResult<void>> last() override;
  VResult<io::IOResult<void>> next() override;
  VResult<io::IOResult<void>> prev() override;
  VResult<io::IOResult<std::optional<std::int64_t>>> rowid() override;
  VResult<io::IOResult<const types::ImmutableRecord*>> record() override;
  VResult<io::IOResult<types::SeekResult>> seek(types::SeekKey key, types::SeekOp op) override;
  VResult<io::IOResult<types::SeekResult>> seek_unpacked(std::span<const types::ValueRef> key,
                                                         types::SeekOp op) override;
  VResult<io::IOResult<void>> insert(const storage::btree::BTreeKey& key) override;
  VResult<io::IOResult<void>> delete_entry() override;
  void set_null_flag(bool flag) override { null_flag_ = flag; }
  bool get_null_flag() const override { return null_flag_; }
  VResult<io::IOResult<bool>> exists(const types::Value& key) override;
  VResult<io::IOResult<void>> clear_btree() override;
  VResult<io::IOResult<void>> btree_destroy() override;
  VResult<io::IOResult<std::uint64_t>> count() override;
  bool is_empty() const override { return !has_record_; }
  storage::PageNumber root_page() const override { return stored_->root_page(); }
  VResult<io::IOResult<void>> rewind() override;
  bool has_record() const override { return has_record_; }
  void set_has_record(bool has_record) override { has_record_ = has_record; }
  const std::shared_ptr<const types::IndexInfo>& get_index_info() const override {
    return stored_->get_index_info();
  }
  VResult<io::IOResult<void>> seek_end() override;
  VResult<io::IOResult<void>> seek_to_last() override { return last(); }
  bool is_mvcc() const override { return false; }
  void invalidate_record() override {}
  bool has_rowid() const override { return true; }
  std::shared_ptr<storage::btree::PagerPort> get_pager() const override {
    return stored_->get_pager();
  }
  bool get_skip_advance() const override { return false; }
  void invalidate_btree_cache() override { stored_->invalidate_btree_cache(); }
  void register_with_pager() override { stored_->register_with_pager(); }
  void set_has_peers_for_external_writes(bool has_peers) override {
    stored_->set_has_peers_for_external_writes(has_peers);
  }
  VResult<io::IOResult<bool>> try_save_position_for_external_balance() override {
    return stored_->try_save_position_for_external_balance();
  }

 private:
  // Runs (or resumes) one positioning move; the record of the row found is
  // built once it is done.
  VResult<io::IOResult<types::SeekResult>> move(std::int64_t key, types::SeekOp op);
  VResult<io::IOResult<void>> step_from_current(types::SeekOp op);

  std::unique_ptr<storage::btree::CursorTrait> stored_;
  BTreeViewRows rows_;
  DbspStateCursors state_;
  MaterializedViewCursor cursor_;
  types::ImmutableRecord record_;
  bool has_record_ = false;
  bool null_flag_ = false;
  // The move under way when a page was awaited: taken up again as it was.
  std::optional<std::pair<std::int64_t, types::SeekOp>> in_flight_;
  std::optional<std::uint64_t> counted_;
};

}  // namespace qorda_core::incremental
