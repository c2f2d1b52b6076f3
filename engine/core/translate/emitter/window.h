// Window functions of one SELECT. The loop feeds the first window's sorter
// with one record per row: the partition keys, the window's ORDER BY keys,
// then every column the result, the outer ORDER BY, the function arguments
// and the later windows' keys read. After the loop the sorted records are
// read back; a row steps the aggregates of its partition and waits in a
// buffer with its ranking numbers until its frame is complete (its last
// peer has arrived, or the row itself, or the whole partition); then the
// buffered rows go, with the functions' values, to the next window's sorter,
// or after the last window to the destination (or to the ORDER BY sorter).
// A window whose frame has offsets or exclusions, or whose functions read
// other rows than the current one (lag, lead, ntile, first_value, ...),
// takes each partition into memory whole and computes every row's values
// once the partition is complete.
// Expressions of the output read buffered values through the resolver's
// expression cache, so they never touch the table cursors.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {

// One window's sorter and row buffer, and the values its rows carry: the
// leaves for the first window, then each window's function values added for
// the next.
struct WindowPassState {
  std::size_t sorter_cursor = 0;
  std::size_t buffer_cursor = 0;
  std::vector<ast::Expr> carried;
  // Where a record for this window's sorter is assembled: keys, then carried values.
  std::size_t row_start = 0;
  std::size_t ranking_count = 0;
  // The in-memory partition of a window that takes its partitions whole.
  std::size_t partition_id = 0;
};

struct WindowMetadata {
  std::vector<WindowPassState> passes;
};

struct EmitWindow {
  // Opens the sorter and the row buffer (before the loop).
  static VResult<void> init(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                            const SelectPlan& plan);
  // The loop body: one record per row into the sorter.
  static VResult<void> sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                     SelectPlan& plan);
  // After the loop: partitions, peers, the functions' values and the rows.
  static VResult<void> emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, SelectPlan& plan);
};

}  // namespace qorda_core::translate::emitter
