#include "engine/core/incremental/view_read_cursor.h"

#include <limits>

namespace qorda_core::incremental {

using io::IOResult;
using types::SeekOp;
using types::SeekResult;

namespace {

VarloError read_only_view() {
  return VarloError::internal("a materialized view's rows are written only by its circuit");
}

}  // namespace

ViewReadCursor::ViewReadCursor(std::unique_ptr<storage::btree::CursorTrait> stored,
                               std::shared_ptr<schema::LockedIncrementalView> view,
                               std::shared_ptr<ViewTransactionState> changes,
                               DbspStateCursors state)
    : stored_(std::move(stored)),
      rows_(*stored_),
      state_(std::move(state)),
      cursor_(rows_, std::move(view), std::move(changes), StoredWeight::LastColumn, &state_) {}

VResult<IOResult<SeekResult>> ViewReadCursor::move(std::int64_t key, SeekOp op) {
  if (!in_flight_) in_flight_.emplace(key, op);
  auto found = TRY(cursor_.do_seek(in_flight_->first, in_flight_->second));
  if (found.is_io()) return found;
  in_flight_.reset();
  const auto& row = cursor_.current();
  has_record_ = row.has_value();
  if (row) record_ = TRY(types::ImmutableRecord::from_values(std::span(row->values)));
  return found;
}

VResult<IOResult<void>> ViewReadCursor::step_from_current(SeekOp op) {
  if (!in_flight_ && !cursor_.current()) {
    has_record_ = false;
    return IOResult<void>();
  }
  const std::int64_t from = cursor_.current() ? cursor_.current()->rowid : 0;
  auto moved = TRY(move(from, op));
  if (moved.is_io()) return IOResult<void>(std::move(moved).io());
  return IOResult<void>();
}

VResult<IOResult<void>> ViewReadCursor::rewind() {
  if (!in_flight_) {
    auto computed = TRY(cursor_.ensure_tx_changes_computed());
    if (computed.is_io()) return computed;
  }
  auto moved = TRY(move(std::numeric_limits<std::int64_t>::min(), SeekOp::gt()));
  if (moved.is_io()) return IOResult<void>(std::move(moved).io());
  return IOResult<void>();
}

VResult<IOResult<void>> ViewReadCursor::last() {
  if (!in_flight_) {
    auto computed = TRY(cursor_.ensure_tx_changes_computed());
    if (computed.is_io()) return computed;
  }
  auto moved = TRY(move(std::numeric_limits<std::int64_t>::max(), SeekOp::le(false)));
  if (moved.is_io()) return IOResult<void>(std::move(moved).io());
  return IOResult<void>();
}

VResult<IOResult<void>> ViewReadCursor::next() { return step_from_current(SeekOp::gt()); }

VResult<IOResult<void>> ViewReadCursor::prev() { return step_from_current(SeekOp::lt()); }

VResult<IOResult<std::optional<std::int64_t>>> ViewReadCursor::rowid() {
  using R = IOResult<std::optional<std::int64_t>>;
  if (null_flag_ || !has_record_ || !cursor_.current()) return R(std::optional<std::int64_t>());
  return R(std::optional<std::int64_t>(cursor_.current()->rowid));
}

VResult<IOResult<const types::ImmutableRecord*>> ViewReadCursor::record() {
  using R = IOResult<const types::ImmutableRecord*>;
  if (null_flag_ || !has_record_ || !cursor_.current()) return R(nullptr);
  return R(&record_);
}

VResult<IOResult<SeekResult>> ViewReadCursor::seek(types::SeekKey key, SeekOp op) {
  if (!key.is_table_rowid()) {
    return ombry::err(VarloError::internal("a materialized view is sought by rowid only"));
  }
  if (!in_flight_) {
    auto computed = TRY(cursor_.ensure_tx_changes_computed());
    if (computed.is_io()) return IOResult<SeekResult>(std::move(computed).io());
  }
  return move(key.rowid(), op);
}

VResult<IOResult<bool>> ViewReadCursor::exists(const types::Value& key) {
  const auto rowid = key.as_integer();
  if (!rowid) return IOResult<bool>(false);
  auto found = TRY(seek(types::SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
  if (found.is_io()) return IOResult<bool>(std::move(found).io());
  return IOResult<bool>(found.value() == SeekResult::Found && has_record_);
}

VResult<IOResult<std::uint64_t>> ViewReadCursor::count() {
  if (!counted_) {
    auto computed = TRY(cursor_.ensure_tx_changes_computed());
    if (computed.is_io()) return IOResult<std::uint64_t>(std::move(computed).io());
    counted_ = 0;
  }
  for (;;) {
    const std::int64_t from = *counted_ == 0 || !cursor_.current()
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : cursor_.current()->rowid;
    auto moved = TRY(move(from, SeekOp::gt()));
    if (moved.is_io()) return IOResult<std::uint64_t>(std::move(moved).io());
    if (!has_record_) {
      const std::uint64_t n = *counted_;
      counted_.reset();
      return IOResult<std::uint64_t>(n);
    }
    ++*counted_;
  }
}

VResult<IOResult<SeekResult>> ViewReadCursor::seek_unpacked(std::span<const types::ValueRef> key,
                                                            SeekOp op) {
  (void)key, (void)op;
  return ombry::err(VarloError::internal("a materialized view is sought by rowid only"));
}

VResult<IOResult<void>> ViewReadCursor::insert(const storage::btree::BTreeKey& key) {
  (void)key;
  return ombry::err(read_only_view());
}

VResult<IOResult<void>> ViewReadCursor::delete_entry() { return ombry::err(read_only_view()); }
VResult<IOResult<void>> ViewReadCursor::clear_btree() { return ombry::err(read_only_view()); }
VResult<IOResult<void>> ViewReadCursor::btree_destroy() { return ombry::err(read_only_view()); }
VResult<IOResult<void>> ViewReadCursor::seek_end() { return ombry::err(read_only_view()); }

}  // namespace qorda_core::incremental
