// Window functions of one SELECT, all over one window. The loop feeds a
// sorter with one record per row: the partition keys, the window's ORDER BY
// keys, then every column the result, the outer ORDER BY and the function
// arguments read. After the loop the sorted records are read back; a row
// steps the aggregates of its partition and waits in a buffer with its
// ranking numbers until its frame is complete (its last peer has arrived, or
// the row itself, or the whole partition), then the buffered rows go to the
// destination (or to the ORDER BY sorter) with the functions' values.
// Expressions of the output read buffered values through the resolver's
// expression cache, so they never touch the table cursors.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {

struct WindowMetadata {
  std::size_t sorter_cursor = 0;
  std::size_t buffer_cursor = 0;
  // The column and rowid references the output and the arguments read.
  std::vector<ast::Expr> leaves;
  // Where the loop assembles a record: partition keys, order keys, leaves.
  std::size_t row_start = 0;
  std::size_t ranking_count = 0;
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
