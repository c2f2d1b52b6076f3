// The segment updater's view of the index: the committed segments (those
// of the last "meta.json", as merges changed them) and the uncommitted ones
// workers handed over since, each as a `SegmentEntry` with its delete-queue
// position and the live set computed when it was written. One lock guards
// both registers and is held only for map operations. `MergeOperation`s are
// tracked while any handle lives, so busy segments stay out of proposals.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "common/result.h"
#include "fulltext/delete_queue.h"
#include "fulltext/index_meta.h"

namespace ombry::fulltext {

class SegmentEntry {
 public:
  SegmentEntry(SegmentMeta meta, DeleteCursor cursor, std::optional<BitSet> alive)
      : meta_(std::move(meta)), cursor_(std::move(cursor)), alive_(std::move(alive)) {}
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& segment_id() const { return meta_.id(); }
  DeleteCursor& delete_cursor() { return cursor_; }
  const std::optional<BitSet>& alive_bitset() const { return alive_; }
  void set_meta(SegmentMeta m) { meta_ = std::move(m); }

 private:
  SegmentMeta meta_;
  DeleteCursor cursor_;
  std::optional<BitSet> alive_;
};

class SegmentRegister {
 public:
  SegmentRegister() = default;
  SegmentRegister(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);
  void add_entry(SegmentEntry e);
  void remove_segment(const SegmentId& id) { entries_.erase(id); }
  void clear() { entries_.clear(); }
  std::optional<SegmentEntry> get(const SegmentId& id) const;
  bool holds_all(const std::vector<SegmentId>& ids) const;
  std::vector<SegmentId> segment_ids() const;
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<SegmentMeta> metas() const;
  std::vector<SegmentMeta> get_mergeable_segments(const std::set<SegmentId>& in_merge) const;

 private:
  std::map<SegmentId, SegmentEntry> entries_;
};

enum class RegisterStatus : uint8_t { Uncommitted, Committed };

class SegmentManager {
 public:
  static std::unique_ptr<SegmentManager> from_metas(const std::vector<SegmentMeta>& metas,
                                                    const DeleteCursor& cursor);
  void insert_uncommitted(SegmentEntry e);
  std::vector<SegmentEntry> all_entries() const;
  void commit_entries(std::vector<SegmentEntry> entries);
  // Drops committed segments with no live document left, then lists the rest.
  std::vector<SegmentMeta> committed_metas();
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> mergeable_metas(
      const std::set<SegmentId>& in_merge) const;
  Result<std::vector<SegmentEntry>, TindrelError> entries_for_merge(
      const std::vector<SegmentId>& ids) const;
  Result<RegisterStatus, TindrelError> replace_merged(const std::vector<SegmentId>& ids,
                                                      std::optional<SegmentEntry> merged);

 private:
  mutable std::shared_mutex mu_;
  SegmentRegister uncommitted_;
  SegmentRegister committed_;
};

class MergeOperationInventory;

// A request to merge segments after applying deletes up to an opstamp.
class MergeOperation {
 public:
  static MergeOperation create(MergeOperationInventory& inventory, Opstamp target,
                               std::vector<SegmentId> ids);
  Opstamp target_opstamp() const { return inner_->target; }
  const std::vector<SegmentId>& segment_ids() const { return inner_->ids; }

 private:
  struct Inner {
    Inner(Opstamp t, std::vector<SegmentId> i, MergeOperationInventory* inv)
        : target(t), ids(std::move(i)), inventory(inv) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner();  // leaves the inventory
    Opstamp target;
    std::vector<SegmentId> ids;
    MergeOperationInventory* inventory;
  };
  explicit MergeOperation(std::shared_ptr<const Inner> i) : inner_(std::move(i)) {}
  std::shared_ptr<const Inner> inner_;
  friend class MergeOperationInventory;
};

// Must outlive every operation created through it.
class MergeOperationInventory {
 public:
  std::set<SegmentId> busy_segment_ids();
  size_t num_live() const;
  // Waits until no merge operation is alive.
  void wait_until_empty();

 private:
  friend class MergeOperation;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<const MergeOperation::Inner>> ops_;
  size_t live_ = 0;
};

struct MergeCandidate {
  std::vector<SegmentId> ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const = 0;
};

class NoMergePolicy final : public MergePolicy {
 public:
  std::string debug() const override { return "NoMergePolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>&) const override {
    return {};
  }
};

class LogMergePolicy final : public MergePolicy {
 public:
  size_t min_num_segments = 8;
  size_t max_docs_before_merge = 10000000;
  uint32_t min_layer_size = 10000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0f;

  std::string debug() const override;
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const override;
};

}  // namespace ombry::fulltext
