// An open cursor as the pager sees it. The B-tree registers its cursors
// with the pager, so that a rollback or a checkpoint can drop the pages
// every cursor holds; this is all the pager knows of a cursor.
#pragma once

namespace qorda_core::storage {

class RegisteredCursor {
 public:
  virtual ~RegisteredCursor() = default;
  // Unpins and drops every page the cursor holds and clears its position.
  virtual void invalidate_btree_cache() = 0;
};

}  // namespace qorda_core::storage
