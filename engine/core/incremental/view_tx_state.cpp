#include "engine/core/incremental/view_tx_state.h"

#include <cstddef>
#include <iterator>

namespace qorda_core::incremental {

void ViewTransactionState::insert(const std::string& table, std::int64_t rowid,
                                  std::vector<types::Value> values) {
  deltas_[table].insert(rowid, std::move(values));
  ++version_;
}

void ViewTransactionState::remove(const std::string& table, std::int64_t rowid,
                                  std::vector<types::Value> values) {
  deltas_[table].remove(rowid, std::move(values));
  ++version_;
}

DeltaSet ViewTransactionState::delta_set() const {
  DeltaSet out;
  for (const auto& [table, delta] : deltas_) out.insert(table, delta);
  return out;
}

std::size_t ViewTransactionState::entry_count() const {
  std::size_t n = 0;
  for (const auto& [table, delta] : deltas_) n += delta.size();
  return n;
}

std::map<std::string, std::size_t> ViewTransactionState::sizes() const {
  std::map<std::string, std::size_t> out;
  for (const auto& [table, delta] : deltas_) out[table] = delta.size();
  return out;
}

void ViewTransactionState::truncate(const std::map<std::string, std::size_t>& sizes) {
  ++version_;
  for (auto it = deltas_.begin(); it != deltas_.end();) {
    const auto mark = sizes.find(it->first);
    const std::size_t keep = mark == sizes.end() ? 0 : mark->second;
    auto& changes = it->second.changes;
    if (keep < changes.size()) {
      changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(keep), changes.end());
    }
    it = changes.empty() && mark == sizes.end() ? deltas_.erase(it) : std::next(it);
  }
}

void ViewTransactionState::drop_last(const std::string& table) {
  const auto it = deltas_.find(table);
  if (it == deltas_.end() || it->second.changes.empty()) return;
  ++version_;
  it->second.changes.pop_back();
  if (it->second.changes.empty()) deltas_.erase(it);
}

std::shared_ptr<ViewTransactionState> AllViewsTxState::get_or_create(const std::string& view) {
  auto& slot = views_[view];
  if (!slot) slot = std::make_shared<ViewTransactionState>();
  return slot;
}

std::shared_ptr<ViewTransactionState> AllViewsTxState::get(const std::string& view) const {
  const auto it = views_.find(view);
  return it == views_.end() ? nullptr : it->second;
}

std::vector<std::string> AllViewsTxState::view_names() const {
  std::vector<std::string> out;
  out.reserve(views_.size());
  for (const auto& [name, state] : views_) out.push_back(name);
  return out;
}

}  // namespace qorda_core::incremental
