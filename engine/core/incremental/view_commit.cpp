#include "engine/core/incremental/view_commit.h"

#include <mutex>

#include "engine/core/incremental/incremental_view.h"

namespace qorda_core::incremental {

using io::IOResult;

VResult<IOResult<void>> ViewCommitMerge::step(AllViewsTxState& all, const OpenViewForCommit& open) {
  if (!started_) {
    views_ = all.view_names();
    position_ = 0;
    started_ = true;
  }
  // Whatever ends the call with an error ends the merge too: the failed
  // commit undoes what it wrote.
  auto reset = [&] {
    started_ = false;
    access_.reset();
    writer_.reset();
  };
  while (position_ < views_.size()) {
    if (!writer_) {
      const std::string& name = views_[position_];
      auto state = all.get(name);
      if (!state) {
        reset();
        return ombry::err(VarloError::internal("view should have transaction state"));
      }
      auto opened = open(name);
      if (!opened.ok()) {
        reset();
        return ombry::err(std::move(opened).error());
      }
      if (!opened.value() || state->empty()) {
        ++position_;
        continue;
      }
      access_ = std::move(*opened.value());
      Delta out;
      {
        const std::lock_guard<std::mutex> guard(access_->view->mutex);
        if (!access_->view->view) {
          reset();
          return ombry::err(VarloError::internal("materialized view is not built"));
        }
        auto merged = access_->view->view->merge_delta(state->delta_set(), &access_->state);
        if (!merged.ok()) {
          reset();
          return ombry::err(std::move(merged).error());
        }
        out = std::move(merged).value();
      }
      writer_.emplace(out, access_->weight);
    }
    auto written = writer_->step(*access_->rows);
    if (!written.ok()) {
      reset();
      return ombry::err(std::move(written).error());
    }
    if (written.value().is_io()) return written;
    writer_.reset();
    access_.reset();
    ++position_;
  }
  all.clear();
  started_ = false;
  return IOResult<void>();
}

}  // namespace qorda_core::incremental
