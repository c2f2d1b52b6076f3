// Writing a view's delta into the view's B-tree at commit. The B-tree
// holds one row per rowid; every change at a rowid is summed with the row
// stored there: changes with the stored values add to its weight, changes
// with other values stand for the row that replaces it (an UPDATE that
// keeps the rowid gives the old values -1 and the new ones +1). What has
// a positive total is written, with its total as the weight when the rows
// carry one; nothing positive removes the rowid's row. Resumable: on
// pending I/O the writer keeps its place and the caller calls again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/dbsp.h"
#include "engine/core/incremental/view_cursor.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/cursor_trait.h"

namespace qorda_core::incremental {

class ViewRowsWriter {
 public:
  ViewRowsWriter(const Delta& delta, StoredWeight weight);

  // Applies the next changes through `cursor` (a write cursor on the view's
  // B-tree) until all are written or I/O is pending.
  VResult<io::IOResult<void>> step(storage::btree::CursorTrait& cursor);
  bool done() const { return next_ >= groups_.size(); }

 private:
  enum class Phase : std::uint8_t { Seek, Read, Write, Remove };
  struct Group {
    std::int64_t rowid = 0;
    std::vector<std::pair<std::vector<types::Value>, std::int64_t>> changes;
  };

  std::vector<Group> groups_;
  StoredWeight weight_;
  std::size_t next_ = 0;
  Phase phase_ = Phase::Seek;
  bool found_ = false;
  types::ImmutableRecord record_;  // the row being written
};

}  // namespace qorda_core::incremental
