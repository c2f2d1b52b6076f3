// `IndexWriter`: the one way to change a full-text index. It holds the
// writer lock for its whole life, stamps every add, delete and commit with
// an opstamp, hands documents to indexing worker threads
// ("thrd-tindrel-indexN") through a bounded channel, queues deletes, and
// commits through its segment updater. Adds and deletes may come from
// several threads; commit and drop need exclusive access. A failed worker or
// a failed commit makes the writer refuse documents until it is dropped, so
// nothing added afterwards can vanish behind a later successful commit.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"
#include "fulltext/delete_queue.h"
#include "fulltext/document.h"
#include "fulltext/index.h"
#include "fulltext/segment_updater.h"
#include "fulltext/segment_writer.h"
#include "fulltext/term.h"

namespace ombry::fulltext {

struct WriterOptions {
  uint64_t memory_budget_per_thread = 64ull << 20;
  size_t num_workers = 1;
  size_t num_merge_threads = 4;
};

// Flushing starts this far below a worker's memory budget.
inline constexpr uint64_t kMarginBytes = 1000000;

class IndexWriter {
 public:
  static Result<std::unique_ptr<IndexWriter>, TindrelError> open(const Index& index,
                                                                 WriterOptions options = {});
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  Result<Opstamp, TindrelError> add_document(CompactDoc doc);
  // A term no weight can be built for is an error; nothing is queued then.
  Result<Opstamp, TindrelError> delete_by_term(const Term& term);
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  Result<Opstamp, TindrelError> commit();
  // Merges the given segments (all committed or all uncommitted) and waits.
  Result<std::optional<SegmentMeta>, TindrelError> merge(const std::vector<SegmentId>& ids);
  const SegmentUpdater& segment_updater() const { return *updater_; }
  const Index& index() const { return index_; }

  struct Channel;
  struct Status;
  struct Worker;

 private:
  IndexWriter(Index index, WriterOptions options);
  Result<void, TindrelError> add_indexing_worker();
  void replace_channel();

  std::optional<DirectoryLock> lock_;
  Index index_;
  WriterOptions options_;
  std::shared_ptr<Status> status_;
  std::shared_ptr<Channel> channel_;  // this writer is its one sender
  std::optional<SegmentUpdater> updater_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t worker_counter_ = 0;
  DeleteQueue delete_queue_;
  std::shared_ptr<OpstampCounter> stamps_;
  std::atomic<bool> broken_{false};
};

}  // namespace ombry::fulltext
