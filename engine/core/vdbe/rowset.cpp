#include "engine/core/vdbe/rowset.h"

#include <algorithm>
#include <functional>

namespace qorda_core::vdbe {

VResult<void> RowSet::insert(std::int64_t rowid) {
  if (mode_ == Mode::Reading) {
    return ombry::err(VarloError::internal("cannot insert after smallest() has been used"));
  }
  pending_.push_back(rowid);
  return {};
}

VResult<std::optional<std::int64_t>> RowSet::smallest() {
  if (mode_ == Mode::Testing) {
    if (tree_.empty() && pending_.empty()) return std::optional<std::int64_t>();
    return ombry::err(VarloError::internal("cannot call smallest() after test() has been used"));
  }
  if (mode_ == Mode::Fresh) {
    if (pending_.empty()) return std::optional<std::int64_t>();
    reading_ = std::move(pending_);
    pending_.clear();
    std::sort(reading_.begin(), reading_.end(), std::greater<>());
    reading_.erase(std::unique(reading_.begin(), reading_.end()), reading_.end());
    mode_ = Mode::Reading;
  }
  // An exhausted set starts afresh, as a set read to its end is gone: a
  // loop entered again fills it anew.
  if (reading_.empty()) {
    mode_ = Mode::Fresh;
    return std::optional<std::int64_t>();
  }
  const std::int64_t v = reading_.back();
  reading_.pop_back();
  return std::optional<std::int64_t>(v);
}

VResult<bool> RowSet::test(std::int64_t rowid, std::int32_t batch) {
  if (mode_ == Mode::Reading) {
    return ombry::err(VarloError::internal("cannot call test() after smallest() has started"));
  }
  if (batch != 0) {
    const bool was_fresh = mode_ == Mode::Fresh;
    mode_ = Mode::Testing;
    // A batch's own values are merged only when the next batch begins, so
    // they are never compared with each other.
    if (was_fresh || batch != merged_batch_) {
      tree_.insert(pending_.begin(), pending_.end());
      pending_.clear();
      merged_batch_ = batch;
    }
    if (tree_.contains(rowid)) return true;
    if (batch == -1) return false;
  }
  pending_.push_back(rowid);
  return false;
}

}  // namespace qorda_core::vdbe
