#include "engine/core/incremental/view_cursor.h"

#include <limits>
#include <mutex>

#include "engine/core/incremental/incremental_view.h"

namespace qorda_core::incremental {

using io::IOResult;
using types::SeekOp;
using types::SeekResult;

namespace {

VarloError invalid_view_data(const std::string& what) {
  return VarloError::internal("Invalid data in materialized view: " + what);
}

}  // namespace

MaterializedViewCursor::MaterializedViewCursor(ViewRowsCursor& stored,
                                               std::shared_ptr<schema::LockedIncrementalView> view,
                                               std::shared_ptr<ViewTransactionState> changes,
                                               StoredWeight weight, DbspStateCursors* state)
    : stored_(stored),
      view_(std::move(view)),
      changes_(std::move(changes)),
      weight_(weight),
      state_(state) {}

VResult<IOResult<void>> MaterializedViewCursor::ensure_tx_changes_computed() {
  const std::uint64_t version = changes_ ? changes_->version() : 0;
  if (version == tx_version_) return IOResult<void>();
  const std::lock_guard<std::mutex> guard(view_->mutex);
  if (!view_->view) return ombry::err(VarloError::internal("materialized view is not built"));
  Delta delta = TRY(view_->view->execute_with_uncommitted(changes_->delta_set(), state_));
  tx_delta_ = SimpleZSet::from_delta(delta);
  tx_version_ = version;
  return IOResult<void>();
}

VResult<IOResult<MaterializedViewCursor::Entries>>
MaterializedViewCursor::read_btree_delta_entry() {
  auto rowid = TRY(stored_.rowid());
  if (rowid.is_io()) return IOResult<Entries>(std::move(rowid).io());
  if (!rowid.value()) return IOResult<Entries>(Entries{});
  auto record = TRY(stored_.record());
  if (record.is_io()) return IOResult<Entries>(std::move(record).io());
  if (record.value() == nullptr) {
    return ombry::err(invalid_view_data("found a rowid, but not the row!"));
  }
  const auto refs = TRY(record.value()->get_values());
  std::vector<types::Value> values;
  values.reserve(refs.size());
  for (const auto& r : refs) values.push_back(r.to_owned());
  std::int64_t weight = 1;
  if (weight_ == StoredWeight::LastColumn) {
    if (values.empty()) return ombry::err(invalid_view_data("no weight column found"));
    const types::Value w = std::move(values.back());
    values.pop_back();
    if (!w.is_integer()) {
      return ombry::err(invalid_view_data("expected integer weight, found " + w.debug()));
    }
    weight = *w.as_integer();
    if (weight <= 0) {
      return ombry::err(
          invalid_view_data("expected a positive weight, found " + std::to_string(weight)));
    }
  }
  Entries out;
  out.emplace_back(HashableRow(*rowid.value(), std::move(values)), weight);
  return IOResult<Entries>(std::move(out));
}

void MaterializedViewCursor::process_btree_changes(std::int64_t key, SeekOp op, Entries entries) {
  using K = SeekOp::Kind;
  for (auto& e : tx_delta_.seek(target_, op)) entries.push_back(std::move(e));
  if (entries.empty()) {
    step_ = Step::Done;
    return;
  }
  std::int64_t first = entries.front().first.rowid();
  std::int64_t last = first;
  for (const auto& [row, w] : entries) {
    first = std::min(first, row.rowid());
    last = std::max(last, row.rowid());
  }
  Delta combined;
  combined.changes = std::move(entries);
  const SimpleZSet merged = SimpleZSet::from_delta(combined);
  for (const auto& [row, w] : merged.seek(key, op)) {
    // Only a row of positive weight is there to be read.
    if (w <= 0) continue;
    current_ = Row{row.rowid(), row.values()};
    step_ = Step::Done;
    return;
  }
  // The rows here cancel out: look further in the operator's direction.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  switch (op.kind()) {
    case K::GE:
      if (op.eq_only() || last == kMax) {
        step_ = Step::Done;
        return;
      }
      target_ = last + 1;
      break;
    case K::GT:
      target_ = last;
      break;
    case K::LE:
      if (op.eq_only() || first == kMin) {
        step_ = Step::Done;
        return;
      }
      target_ = first - 1;
      break;
    case K::LT:
      target_ = first;
      break;
  }
  step_ = Step::SeekingBtree;
}

VResult<IOResult<SeekResult>> MaterializedViewCursor::do_seek(std::int64_t key, SeekOp op) {
  if (step_ == Step::Initial || step_ == Step::Done) {
    current_.reset();
    step_ = Step::SeekingBtree;
    target_ = key;
    moved_ = false;
  }
  // Each pass moves the target strictly in the operator's direction, so
  // the loop ends at the tree's end at the latest.
  while (step_ != Step::Done) {
    Entries entries;
    if (step_ == Step::SeekingBtree) {
      auto found = TRY(stored_.seek(target_, op));
      if (found.is_io()) return IOResult<SeekResult>(std::move(found).io());
      if (found.value() == SeekResult::TryAdvance) {
        step_ = Step::AdvancingBtree;
        continue;
      }
      if (found.value() == SeekResult::Found) {
        auto read = TRY(read_btree_delta_entry());
        if (read.is_io()) return IOResult<SeekResult>(std::move(read).io());
        entries = std::move(read).value();
      }
    } else {
      const bool back = op.kind() == SeekOp::Kind::LE || op.kind() == SeekOp::Kind::LT;
      if (!moved_) {
        auto moved = TRY(back ? stored_.prev() : stored_.next());
        if (moved.is_io()) return IOResult<SeekResult>(std::move(moved).io());
        moved_ = true;
      }
      auto read = TRY(read_btree_delta_entry());
      if (read.is_io()) return IOResult<SeekResult>(std::move(read).io());
      entries = std::move(read).value();
      moved_ = false;
    }
    process_btree_changes(key, op, std::move(entries));
  }
  return IOResult<SeekResult>(current_ ? SeekResult::Found : SeekResult::NotFound);
}

}  // namespace qorda_core::incremental
