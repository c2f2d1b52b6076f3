// The `SegmentUpdater` owns an index's segment set while a writer is open
// and is the only writer of "meta.json" then. Every change (a finished
// segment, a commit, the end of a merge) runs as a task on its one thread
// "segment_updater"; merges run on a pool of "merge_thread_N" threads.
// Callers get a `FutureResult` and may block on it. Once killed (the writer
// is going away) it refuses new tasks, saves nothing, and a commit already
// queued reports "Segment updater killed" instead of a success it did not
// make durable.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "common/result.h"
#include "fulltext/executor.h"
#include "fulltext/index.h"
#include "fulltext/segment_register.h"

namespace ombry::fulltext {

// One opstamp sequence shared by a writer and its updater.
class OpstampCounter {
 public:
  explicit OpstampCounter(Opstamp start) : v_(start) {}
  Opstamp stamp() { return v_.fetch_add(1); }
  Opstamp peek() const { return v_.load(); }

 private:
  std::atomic<Opstamp> v_;
};

// The outcome of work scheduled on another thread; waited on once.
template <class T>
class FutureResult {
 public:
  static FutureResult failed(TindrelError e) { return FutureResult(std::move(e)); }
  FutureResult(std::future<Result<T, TindrelError>> f, std::string failure_text)
      : state_(InProgress{std::move(f), std::move(failure_text)}) {}
  Result<T, TindrelError> wait() && {
    if (auto* e = std::get_if<TindrelError>(&state_)) return err(std::move(*e));
    auto& p = std::get<InProgress>(state_);
    try {
      return p.future.get();
    } catch (const std::future_error&) {
      return err(TindrelError::system_error(p.failure_text));
    }
  }

 private:
  struct InProgress {
    std::future<Result<T, TindrelError>> future;
    std::string failure_text;
  };
  explicit FutureResult(TindrelError e) : state_(std::move(e)) {}
  std::variant<TindrelError, InProgress> state_;
};

class SegmentUpdater {
 public:
  static Result<SegmentUpdater, TindrelError> create(Index index,
                                                     std::shared_ptr<OpstampCounter> stamps,
                                                     const DeleteCursor& cursor,
                                                     size_t num_merge_threads);

  FutureResult<bool> schedule_add_segment(SegmentEntry entry) const;
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;
  std::shared_ptr<const IndexMeta> load_meta() const;
  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> p) const;
  void mark_killed() const;
  bool is_live() const;

  MergeOperation make_merge_operation(const std::vector<SegmentId>& ids) const;
  // Does not wait; the result is the merged segment's meta, or none when
  // nothing of the merged segments was alive.
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation op) const;
  // Waits until no merge operation is alive (scheduled, running or being recorded).
  void wait_merging_threads() const;
  const SegmentManager& segment_manager() const;

  struct Inner;

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> i) : inner_(std::move(i)) {}
  std::shared_ptr<Inner> inner_;
};

// Applies the deletes up to `target` to a segment the updater holds; writes a
// new ".del" and updates the entry's meta when more documents are deleted.
Result<void, TindrelError> advance_deletes(Segment segment, SegmentEntry& entry, Opstamp target);

}  // namespace ombry::fulltext
