#include "engine/core/io/write_batch.h"

namespace qorda_core::io {

VResult<std::vector<Completion>> WriteBatch::submit() && {
  std::vector<Completion> out;
  out.reserve(runs_.size());
  for (auto& run : runs_) {
    std::int64_t total = 0;
    for (const auto& b : run.bufs) total += static_cast<std::int64_t>(b->len());
    // What the caller waits on: the write's outcome, with a count that
    // differs from the run's length turned into a short write. (A short
    // count is something a back-end or an extension can report; it must
    // never pass for success.)
    Completion run_done = Completion::new_write(nullptr);
    Completion issued = Completion::new_write([run_done, total](CompletionResult r) {
      if (r.ok() && r.value() != total)
        run_done.error(CompletionError::short_write());
      else
        run_done.callback(std::move(r));
    });
    TRY(file_->pwritev(run.offset, std::move(run.bufs), std::move(issued)));
    out.push_back(std::move(run_done));
  }
  runs_.clear();
  return out;
}

}  // namespace qorda_core::io
