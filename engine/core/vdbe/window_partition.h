// The rows of one window partition held in memory while its functions are
// computed: WindowAppend adds a row, WindowCompute gives every row its
// functions' values, WindowNext hands the rows out in order and empties the
// partition after the last one.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/insn_operands.h"

namespace qorda_core::vdbe {

class CollationLookup;

struct WindowPartition {
  std::vector<std::vector<types::Value>> rows;
  // Per row, one value per window function (after WindowCompute).
  std::vector<std::vector<types::Value>> results;
  std::size_t next = 0;

  void clear() {
    rows.clear();
    results.clear();
    next = 0;
  }
};

// Fills `p.results` for the frame and functions of `d`; the offsets of the
// frame bounds are `start_offset` and `end_offset` (NULL when the bound has
// none). Errors: an offset or function argument out of its range.
VResult<void> compute_window_partition(const WindowFrameData& d, const types::Value& start_offset,
                                       const types::Value& end_offset,
                                       const CollationLookup* collations, WindowPartition& p);

}  // namespace qorda_core::vdbe
