// The registry of open cursors by root page, one per pager. A cursor enters
// itself and leaves when dropped. Other cursors are named by registry id,
// never held by address across operations: a writer that must ask its peers
// to save their positions keeps their ids and looks each one up right
// before calling it, so a peer closed in between is skipped, not touched.
// One mutex guards the map; it is never held while a cursor operation runs
// except for the plain flag setters named below.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/core/storage/btree/small_vec.h"
#include "engine/core/storage/storage_types.h"

namespace qorda_core::storage::btree {

class CursorTrait;

using CursorId = std::uint64_t;
using PeerList = SmallVec<CursorId, 4>;

class CursorRegistry {
 public:
  // Appends the cursor to its root's list. When the list was not empty,
  // every cursor in it (this one included) is told it has peers.
  CursorId register_cursor(PageNumber root_page, CursorTrait* cursor);
  // Removes the cursor (the last entry takes its place). A lone survivor is
  // told it has no peers; an empty list is removed.
  void unregister_cursor(PageNumber root_page, CursorId id);
  // The other cursors on the cursor's root; empty when fewer than two.
  PeerList snapshot_peers_for_root(PageNumber root_page, CursorId self) const;
  // The cursor registered under `id` on the root, or null once it is gone.
  // The address is for an immediate call only.
  CursorTrait* find(PageNumber root_page, CursorId id) const;
  // Every registered cursor, for invalidating them all.
  std::vector<CursorTrait*> all() const;
  std::size_t count_for_root(PageNumber root_page) const;
  bool has_root(PageNumber root_page) const;

 private:
  struct Entry {
    CursorId id;
    CursorTrait* cursor;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, std::vector<Entry>> by_root_;
  CursorId next_id_ = 1;
};

}  // namespace qorda_core::storage::btree
