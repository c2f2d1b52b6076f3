#include "fulltext/segment_register.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/log.h"

namespace ombry::fulltext {

SegmentRegister::SegmentRegister(const std::vector<SegmentMeta>& metas,
                                 const DeleteCursor& cursor) {
  for (const auto& m : metas) add_entry(SegmentEntry(m, cursor, std::nullopt));
}

void SegmentRegister::add_entry(SegmentEntry e) {
  const SegmentId id = e.segment_id();
  entries_.insert_or_assign(id, std::move(e));
}

std::optional<SegmentEntry> SegmentRegister::get(const SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool SegmentRegister::holds_all(const std::vector<SegmentId>& ids) const {
  return std::all_of(ids.begin(), ids.end(),
                     [&](const SegmentId& id) { return entries_.count(id); });
}

std::vector<SegmentId> SegmentRegister::segment_ids() const {
  std::vector<SegmentId> out;
  for (const auto& [id, e] : entries_) out.push_back(id);
  return out;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

std::vector<SegmentMeta> SegmentRegister::metas() const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, e] : entries_) out.push_back(e.meta());
  return out;
}

std::vector<SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::set<SegmentId>& in_merge) const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, e] : entries_)
    if (!in_merge.count(id)) out.push_back(e.meta());
  return out;
}

std::unique_ptr<SegmentManager> SegmentManager::from_metas(const std::vector<SegmentMeta>& metas,
                                                           const DeleteCursor& cursor) {
  auto m = std::make_unique<SegmentManager>();
  m->committed_ = SegmentRegister(metas, cursor);
  return m;
}

void SegmentManager::insert_uncommitted(SegmentEntry e) {
  std::unique_lock g(mu_);
  uncommitted_.add_entry(std::move(e));
}

std::vector<SegmentEntry> SegmentManager::all_entries() const {
  std::shared_lock g(mu_);
  auto out = uncommitted_.segment_entries();
  auto c = committed_.segment_entries();
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

void SegmentManager::commit_entries(std::vector<SegmentEntry> entries) {
  std::unique_lock g(mu_);
  uncommitted_.clear();
  committed_.clear();
  for (auto& e : entries) committed_.add_entry(std::move(e));
}

std::vector<SegmentMeta> SegmentManager::committed_metas() {
  {
    std::unique_lock g(mu_);
    for (const auto& m : committed_.metas()) {
      if (m.num_deleted_docs() == m.max_doc()) committed_.remove_segment(m.id());
    }
  }
  std::shared_lock g(mu_);
  return committed_.metas();
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::mergeable_metas(
    const std::set<SegmentId>& in_merge) const {
  std::shared_lock g(mu_);
  return {committed_.get_mergeable_segments(in_merge),
          uncommitted_.get_mergeable_segments(in_merge)};
}

Result<std::vector<SegmentEntry>, TindrelError> SegmentManager::entries_for_merge(
    const std::vector<SegmentId>& ids) const {
  std::shared_lock g(mu_);
  const SegmentRegister* reg = uncommitted_.holds_all(ids) ? &uncommitted_
                               : committed_.holds_all(ids) ? &committed_
                                                           : nullptr;
  if (!reg) {
    return err(TindrelError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  std::vector<SegmentEntry> out;
  for (const auto& id : ids) {
    auto e = reg->get(id);
    if (!e) {
      fatal("Segment id not found {}. Should never happen because of the contains all if-block.");
    }
    out.push_back(std::move(*e));
  }
  return out;
}

Result<RegisterStatus, TindrelError> SegmentManager::replace_merged(
    const std::vector<SegmentId>& ids, std::optional<SegmentEntry> merged) {
  std::unique_lock g(mu_);
  SegmentRegister* reg = nullptr;
  RegisterStatus status = RegisterStatus::Uncommitted;
  if (uncommitted_.holds_all(ids)) {
    reg = &uncommitted_;
  } else if (committed_.holds_all(ids)) {
    reg = &committed_;
    status = RegisterStatus::Committed;
  }
  if (!reg) {
    auto list = [](const std::vector<SegmentId>& v) {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i].debug();
      return s + "]";
    };
    OMBRY_LOG(warn, "tindrel::indexer::segment_manager",
              "segment_ids: " + list(ids) + ", committed_ids: " + list(committed_.segment_ids()) +
                  ", uncommitted_ids " + list(uncommitted_.segment_ids()));
    OMBRY_LOG(warn, "tindrel::indexer::segment_manager", "couldn't find segment in SegmentManager");
    return err(TindrelError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not "
        "necessarily a bug, and can happen after a rollback for instance."));
  }
  for (const auto& id : ids) reg->remove_segment(id);
  if (merged) reg->add_entry(std::move(*merged));
  return status;
}

MergeOperation::Inner::~Inner() {
  std::lock_guard g(inventory->mu_);
  --inventory->live_;
  inventory->cv_.notify_all();
}

MergeOperation MergeOperation::create(MergeOperationInventory& inventory, Opstamp target,
                                      std::vector<SegmentId> ids) {
  auto inner = std::make_shared<const Inner>(target, std::move(ids), &inventory);
  std::lock_guard g(inventory.mu_);
  std::erase_if(inventory.ops_, [](const auto& w) { return w.expired(); });
  inventory.ops_.push_back(inner);
  ++inventory.live_;
  inventory.cv_.notify_all();
  return MergeOperation(std::move(inner));
}

std::set<SegmentId> MergeOperationInventory::busy_segment_ids() {
  std::vector<std::shared_ptr<const MergeOperation::Inner>> live;
  {
    std::lock_guard g(mu_);
    for (const auto& w : ops_)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  std::set<SegmentId> out;
  for (const auto& op : live) out.insert(op->ids.begin(), op->ids.end());
  return out;
}

size_t MergeOperationInventory::num_live() const {
  std::lock_guard g(mu_);
  return live_;
}

void MergeOperationInventory::wait_until_empty() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return live_ == 0; });
}

std::string LogMergePolicy::debug() const {
  auto d = [](double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s += '0';
    return s;
  };
  return "LogMergePolicy { min_num_segments: " + std::to_string(min_num_segments) +
         ", max_docs_before_merge: " + std::to_string(max_docs_before_merge) +
         ", min_layer_size: " + std::to_string(min_layer_size) +
         ", level_log_size: " + d(level_log_size) +
         ", del_docs_ratio_before_merge: " + d(del_docs_ratio_before_merge) + " }";
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<SegmentMeta>& segments) const {
  std::vector<SegmentMeta> kept;
  for (const auto& m : segments)
    if (uint64_t{m.num_docs()} <= max_docs_before_merge) kept.push_back(m);
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(), [](const SegmentMeta& a, const SegmentMeta& b) {
    return a.max_doc() > b.max_doc();
  });
  std::vector<std::vector<SegmentMeta>> levels;
  double current = DBL_MAX;
  std::optional<double> prev_key;
  for (const auto& m : kept) {
    const uint32_t size = m.num_docs() >= min_layer_size ? m.num_docs() : min_layer_size;
    const double s = std::log2(static_cast<double>(size));
    // A level is measured from the segment that opened it.
    if (s < current - level_log_size) current = s;
    if (prev_key != current) levels.emplace_back();
    prev_key = current;
    levels.back().push_back(m);
  }
  std::vector<MergeCandidate> out;
  for (const auto& level : levels) {
    bool ratio = false;
    for (const auto& m : level) {
      const float share = m.max_doc() == 0 ? 0.0f
                                           : static_cast<float>(m.num_deleted_docs()) /
                                                 static_cast<float>(m.max_doc());
      ratio = ratio || share > del_docs_ratio_before_merge;
    }
    if (level.size() >= min_num_segments || ratio) {
      MergeCandidate c;
      for (const auto& m : level) c.ids.push_back(m.id());
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace ombry::fulltext
