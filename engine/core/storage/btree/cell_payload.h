// Turning a record into the bytes of one B-tree cell for a given page type:
// the cell header, as much of the record as the page keeps locally (the
// local-size rule of the page layer), and, for a large record, a chain of
// overflow pages allocated and filled here. Resumable: allocating an
// overflow page may wait for I/O; the caller calls again with the same
// state and buffer, and the result is byte for byte that of an
// uninterrupted run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/pager_port.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/types/record.h"

namespace qorda_core::storage::btree {

struct FillCellPayloadState {
  enum class Phase : std::uint8_t { Init, Copying };
  Phase phase = Phase::Init;
  // The next chunk goes to a freshly allocated overflow page.
  bool needs_overflow_page = false;
  std::size_t space_left = 0;
  std::size_t src_data_offset = 0;
  // Into the cell buffer while filling the local part; 4 on overflow pages.
  std::size_t dst_data_offset = 0;
  // The overflow page being filled, pinned while held.
  PinGuard current_overflow_page;
};

// Appends the cell for `record` to `cell`. `rowid` is required for a table
// leaf; `cell_idx` is read only on an index interior page, whose existing
// cell there gives the child pointer (such cells are only overwritten).
VResult<IOResult<void>> fill_cell_payload(const PageInner& page, std::optional<std::int64_t> rowid,
                                          std::vector<std::uint8_t>& cell, std::size_t cell_idx,
                                          const types::ImmutableRecord& record,
                                          std::size_t usable_space, PagerPort& pager,
                                          FillCellPayloadState& state);

}  // namespace qorda_core::storage::btree
