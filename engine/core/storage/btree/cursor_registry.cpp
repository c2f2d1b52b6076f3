#include "engine/core/storage/btree/cursor_registry.h"

#include "engine/core/storage/btree/cursor_trait.h"

namespace qorda_core::storage::btree {

CursorId CursorRegistry::register_cursor(PageNumber root_page, CursorTrait* cursor) {
  std::lock_guard lock(mu_);
  CursorId id = next_id_++;
  auto& list = by_root_[root_page];
  list.push_back(Entry{id, cursor});
  if (list.size() > 1) {
    for (auto& e : list) e.cursor->set_has_peers_for_external_writes(true);
  }
  return id;
}

void CursorRegistry::unregister_cursor(PageNumber root_page, CursorId id) {
  std::lock_guard lock(mu_);
  auto it = by_root_.find(root_page);
  if (it == by_root_.end()) return;
  auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id != id) continue;
    list[i] = list.back();
    list.pop_back();
    break;
  }
  if (list.size() == 1) list.front().cursor->set_has_peers_for_external_writes(false);
  if (list.empty()) by_root_.erase(it);
}

PeerList CursorRegistry::snapshot_peers_for_root(PageNumber root_page, CursorId self) const {
  PeerList peers;
  std::lock_guard lock(mu_);
  auto it = by_root_.find(root_page);
  if (it == by_root_.end() || it->second.size() < 2) return peers;
  for (const auto& e : it->second) {
    if (e.id != self) peers.push_back(e.id);
  }
  return peers;
}

CursorTrait* CursorRegistry::find(PageNumber root_page, CursorId id) const {
  std::lock_guard lock(mu_);
  auto it = by_root_.find(root_page);
  if (it == by_root_.end()) return nullptr;
  for (const auto& e : it->second) {
    if (e.id == id) return e.cursor;
  }
  return nullptr;
}

std::vector<CursorTrait*> CursorRegistry::all() const {
  std::vector<CursorTrait*> out;
  std::lock_guard lock(mu_);
  for (const auto& [root, list] : by_root_) {
    for (const auto& e : list) out.push_back(e.cursor);
  }
  return out;
}

std::size_t CursorRegistry::count_for_root(PageNumber root_page) const {
  std::lock_guard lock(mu_);
  auto it = by_root_.find(root_page);
  return it == by_root_.end() ? 0 : it->second.size();
}

bool CursorRegistry::has_root(PageNumber root_page) const {
  std::lock_guard lock(mu_);
  return by_root_.count(root_page) != 0;
}

}  // namespace qorda_core::storage::btree
