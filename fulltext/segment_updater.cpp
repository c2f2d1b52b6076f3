#include "fulltext/segment_updater.h"

#include <algorithm>

#include "common/log.h"
#include "fulltext/index_merger.h"
#include "fulltext/segment_reader.h"
#include "fulltext/segment_serializer.h"

namespace ombry::fulltext {

namespace {

constexpr const char* kSegmentUpdaterTarget = "tindrel::indexer::segment_updater";
constexpr const char* kFutureFailure =
    "A segment_updater future did not succeed. This should never happen.";

std::string ids_debug(const std::vector<SegmentId>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i].debug();
  return s + "]";
}

}  // namespace

Result<void, TindrelError> advance_deletes(Segment segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta().delete_opstamp() == target) return {};
  if (!entry.alive_bitset() && !entry.delete_cursor().current()) return {};
  auto reader = TRY(SegmentReader::open(segment));
  BitSet alive = entry.alive_bitset() ? *entry.alive_bitset() : BitSet::with_all(reader->max_doc());
  const uint32_t before = segment.meta().num_deleted_docs();
  TRY(compute_deleted_bitset(alive, *reader, entry.delete_cursor(), nullptr, target));
  if (reader->alive_bitset()) {
    for (uint32_t d = 0; d < reader->max_doc(); ++d)
      if (!reader->alive_bitset()->contains(d)) alive.remove(d);
  }
  const uint32_t deleted = reader->max_doc() - alive.len();
  if (deleted > before) {
    Segment updated = segment.with_delete_meta(deleted, target);
    auto out = TRY(updated.open_write(SegmentComponent::Delete));
    TRY(alive.serialize(*out));
    TRY(out->flush());
    TRY(terminate(std::move(out)));
    segment = std::move(updated);
  }
  entry.set_meta(segment.meta());
  return {};
}

struct SegmentUpdater::Inner {
  Inner(Index i, std::shared_ptr<OpstampCounter> s) : index(std::move(i)), stamps(std::move(s)) {}

  mutable std::shared_mutex meta_mu;
  std::shared_ptr<const IndexMeta> current_meta;
  Index index;
  std::unique_ptr<SegmentManager> manager;
  mutable std::shared_mutex policy_mu;
  std::shared_ptr<const MergePolicy> policy;
  std::atomic<bool> killed{false};
  std::shared_ptr<OpstampCounter> stamps;
  MergeOperationInventory merge_operations;
  // Declared last so they are joined first: no task outlives the state it uses.
  std::shared_ptr<ThreadPool> updater_pool;
  std::shared_ptr<ThreadPool> merge_pool;

  std::shared_ptr<const IndexMeta> load_meta() const {
    std::shared_lock g(meta_mu);
    return current_meta;
  }

  template <class T, class F>
  FutureResult<T> schedule_task(F&& task) {
    if (killed)
      return FutureResult<T>::failed(TindrelError::system_error("Segment updater killed"));
    auto promise = std::make_shared<std::promise<Result<T, TindrelError>>>();
    auto future = promise->get_future();
    updater_pool->spawn(
        [promise, task = std::forward<F>(task)]() mutable { promise->set_value(task()); });
    return FutureResult<T>(std::move(future), kFutureFailure);
  }

  Result<void, TindrelError> save_metas(Opstamp opstamp, std::optional<std::string> payload) {
    if (killed) return err(TindrelError::system_error("Segment updater killed"));
    auto metas = manager->committed_metas();
    std::stable_sort(metas.begin(), metas.end(), [](const SegmentMeta& a, const SegmentMeta& b) {
      return a.max_doc() > b.max_doc();
    });
    IndexMeta meta;
    meta.index_settings = index.settings();
    meta.segments = std::move(metas);
    meta.schema = index.schema();
    meta.opstamp = opstamp;
    meta.payload = std::move(payload);
    TRY(fulltext::save_metas(meta, index.directory()));
    std::unique_lock g(meta_mu);
    current_meta = std::make_shared<const IndexMeta>(std::move(meta));
    return {};
  }

  Result<Opstamp, TindrelError> commit(Opstamp opstamp, std::optional<std::string> payload) {
    auto entries = manager->all_entries();
    for (auto& e : entries) TRY(advance_deletes(index.segment(e.meta()), e, opstamp));
    manager->commit_entries(std::move(entries));
    TRY(save_metas(opstamp, std::move(payload)));
    (void)garbage_collect_files(index);
    consider_merge_options();
    return opstamp;
  }

  void consider_merge_options() {
    const auto busy = merge_operations.busy_segment_ids();
    auto [committed, uncommitted] = manager->mergeable_metas(busy);
    auto lone_clean = [](std::vector<SegmentMeta>& v) {
      if (v.size() == 1 && v[0].num_deleted_docs() == 0) v.clear();
    };
    lone_clean(committed);
    lone_clean(uncommitted);
    std::shared_ptr<const MergePolicy> p;
    {
      std::shared_lock g(policy_mu);
      p = policy;
    }
    const Opstamp fresh = stamps->stamp();
    std::vector<MergeOperation> ops;
    for (auto& c : p->compute_merge_candidates(uncommitted)) {
      ops.push_back(MergeOperation::create(merge_operations, fresh, std::move(c.ids)));
    }
    const Opstamp commit_opstamp = load_meta()->opstamp;
    for (auto& c : p->compute_merge_candidates(committed)) {
      ops.push_back(MergeOperation::create(merge_operations, commit_opstamp, std::move(c.ids)));
    }
    for (auto& op : ops) (void)start_merge(std::move(op));
  }

  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation op) {
    if (op.segment_ids().empty()) fatal("Segment_ids cannot be empty.");
    auto entries = manager->entries_for_merge(op.segment_ids());
    if (!entries.ok()) {
      OMBRY_LOG(warn, kSegmentUpdaterTarget,
                "Starting the merge failed for the following reason. This is not fatal. " +
                    entries.error().display());
      return FutureResult<std::optional<SegmentMeta>>::failed(std::move(entries).error());
    }
    OMBRY_LOG(info, kSegmentUpdaterTarget, "Starting merge  - " + ids_debug(op.segment_ids()));
    auto promise =
        std::make_shared<std::promise<Result<std::optional<SegmentMeta>, TindrelError>>>();
    auto future = promise->get_future();
    merge_pool->spawn([this, promise, op = std::move(op),
                       es = std::move(entries).value()]() mutable {
      auto outcome = [&]() -> Result<std::optional<SegmentMeta>, TindrelError> {
        try {
          return run_merge(op, std::move(es));
        } catch (const std::exception& e) {
          return err(TindrelError::system_error(std::string("Merge thread panicked: ") + e.what()));
        } catch (...) {
          return err(TindrelError::system_error("Merge thread panicked: UNKNOWN"));
        }
      }();
      promise->set_value(std::move(outcome));
    });
    return FutureResult<std::optional<SegmentMeta>>(std::move(future), "Merge operation failed.");
  }

  Result<std::optional<SegmentEntry>, TindrelError> compute_merge(const MergeOperation& op,
                                                                  std::vector<SegmentEntry> es) {
    uint64_t live = 0;
    for (const auto& e : es) live += e.meta().num_docs();
    if (live == 0) return std::optional<SegmentEntry>();
    Segment merged = index.new_segment();
    for (auto& e : es) TRY(advance_deletes(index.segment(e.meta()), e, op.target_opstamp()));
    DeleteCursor cursor = es[0].delete_cursor();
    std::vector<Segment> segments;
    for (const auto& e : es) segments.push_back(index.segment(e.meta()));
    IndexMerger merger = TRY(IndexMerger::open(index.schema(), segments));
    const uint32_t n = TRY(merger.write(TRY(SegmentSerializer::for_segment(merged))));
    SegmentMeta meta = index.inventory().new_segment_meta(merged.id(), n);
    return std::optional<SegmentEntry>(
        SegmentEntry(std::move(meta), std::move(cursor), std::nullopt));
  }

  Result<std::optional<SegmentMeta>, TindrelError> run_merge(const MergeOperation& op,
                                                             std::vector<SegmentEntry> es) {
    if (killed) return err(TindrelError::system_error("Segment updater killed"));
    auto merged = compute_merge(op, std::move(es));
    if (!merged.ok()) {
      OMBRY_LOG(
          warn, kSegmentUpdaterTarget,
          "Merge of " + ids_debug(op.segment_ids()) + " was cancelled: " + merged.error().debug());
      return err(std::move(merged).error());
    }
    std::optional<SegmentMeta> result;
    if (*merged) result = (*merged)->meta();
    if (killed) return err(TindrelError::system_error("Segment updater killed"));
    auto end = schedule_task<bool>([this, op, entry = std::move(*merged)]() mutable {
      return end_merge(op, std::move(entry));
    });
    TRY(std::move(end).wait());
    return result;
  }

  Result<bool, TindrelError> end_merge(const MergeOperation& op,
                                       std::optional<SegmentEntry> entry) {
    OMBRY_LOG(info, kSegmentUpdaterTarget,
              "End merge " + (entry ? entry->meta().inner().debug() : std::string("None")));
    if (entry) {
      const Opstamp committed = load_meta()->opstamp;
      const DeleteOperation* next = entry->delete_cursor().current();
      if (next && next->opstamp < committed) {
        auto r = advance_deletes(index.segment(entry->meta()), *entry, committed);
        if (!r.ok()) {
          OMBRY_LOG(error, kSegmentUpdaterTarget,
                    "Merge of " + ids_debug(op.segment_ids()) +
                        " was cancelled (advancing deletes failed): " + r.error().debug());
          return err(std::move(r).error());
        }
      }
    }
    auto previous = load_meta();
    const RegisterStatus status = TRY(manager->replace_merged(op.segment_ids(), std::move(entry)));
    if (status == RegisterStatus::Committed) TRY(save_metas(previous->opstamp, previous->payload));
    consider_merge_options();
    previous.reset();
    (void)garbage_collect_files(index);
    return true;
  }
};

Result<SegmentUpdater, TindrelError> SegmentUpdater::create(Index index,
                                                            std::shared_ptr<OpstampCounter> stamps,
                                                            const DeleteCursor& cursor,
                                                            size_t num_merge_threads) {
  auto inner = std::make_shared<Inner>(index, std::move(stamps));
  const IndexMeta meta = TRY(index.load_metas());
  inner->manager = SegmentManager::from_metas(meta.segments, cursor);
  auto up = ThreadPool::create(1, "segment_updater");
  if (!up.ok()) return err(TindrelError::system_error("Failed to spawn segment updater thread"));
  inner->updater_pool = std::move(up).value();
  auto mp = ThreadPool::create(num_merge_threads, "merge_thread_");
  if (!mp.ok()) return err(TindrelError::system_error("Failed to spawn segment merging thread"));
  inner->merge_pool = std::move(mp).value();
  inner->current_meta = std::make_shared<const IndexMeta>(TRY(index.load_metas()));
  inner->policy = std::make_shared<LogMergePolicy>();
  return SegmentUpdater(std::move(inner));
}

FutureResult<bool> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  Inner* in = inner_.get();
  return in->schedule_task<bool>(
      [in, entry = std::move(entry)]() mutable -> Result<bool, TindrelError> {
        in->manager->insert_uncommitted(std::move(entry));
        in->consider_merge_options();
        return true;
      });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp,
                                                      std::optional<std::string> payload) const {
  Inner* in = inner_.get();
  return in->schedule_task<Opstamp>([in, opstamp, payload = std::move(payload)]() mutable {
    return in->commit(opstamp, std::move(payload));
  });
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const { return inner_->load_meta(); }

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock g(inner_->policy_mu);
  return inner_->policy;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> p) const {
  std::unique_lock g(inner_->policy_mu);
  inner_->policy = std::move(p);
}

void SegmentUpdater::mark_killed() const { inner_->killed = true; }
bool SegmentUpdater::is_live() const { return !inner_->killed; }

MergeOperation SegmentUpdater::make_merge_operation(const std::vector<SegmentId>& ids) const {
  return MergeOperation::create(inner_->merge_operations, inner_->load_meta()->opstamp, ids);
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation op) const {
  return inner_->start_merge(std::move(op));
}

void SegmentUpdater::wait_merging_threads() const { inner_->merge_operations.wait_until_empty(); }

const SegmentManager& SegmentUpdater::segment_manager() const { return *inner_->manager; }

}  // namespace ombry::fulltext
