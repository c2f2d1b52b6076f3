// The commit of a connection's recorded view changes: each view with a
// recorded state, in name order, has its per-table deltas committed
// through its circuit (its operators keep their state in the view's state
// table) and the circuit's output written into the view's B-tree; then
// every state is cleared. A view no longer in the catalogue is passed
// over. Resumable: after pending I/O the next call goes on with the view
// it stopped in, whose circuit has already committed, so no view is
// merged twice. A rollback merges nothing and only clears the states.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/persistence.h"
#include "engine/core/incremental/view_rows_writer.h"
#include "engine/core/incremental/view_tx_state.h"
#include "engine/core/io/completions.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/btree/cursor_trait.h"

namespace qorda_core::incremental {

// What the commit needs of one view, opened by the caller.
struct ViewCommitAccess {
  std::shared_ptr<schema::LockedIncrementalView> view;
  std::unique_ptr<storage::btree::CursorTrait> rows;  // a write cursor on the view's B-tree
  DbspStateCursors state;
  StoredWeight weight = StoredWeight::LastColumn;
};

// The view's access by name; none when the catalogue no longer has it.
using OpenViewForCommit =
    std::function<VResult<std::optional<ViewCommitAccess>>(const std::string& view)>;

class ViewCommitMerge {
 public:
  VResult<io::IOResult<void>> step(AllViewsTxState& all, const OpenViewForCommit& open);
  // The end of a transaction that does not commit.
  static void rollback(AllViewsTxState& all) { all.clear(); }

 private:
  bool started_ = false;
  std::vector<std::string> views_;
  std::size_t position_ = 0;
  std::optional<ViewCommitAccess> access_;
  std::optional<ViewRowsWriter> writer_;
};

}  // namespace qorda_core::incremental
