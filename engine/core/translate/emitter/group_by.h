// GROUP BY emission. The loop feeds a sorter with one record per row: the
// GROUP BY values, then every column the grouped output and the aggregates
// read. After the loop the sorted records are read back; each change of the
// GROUP BY values closes the previous group: its aggregates are finished,
// HAVING is tested and the row goes to the destination (or to the ORDER BY
// sorter). Expressions of the output read the sorter's values through the
// resolver's expression cache, so they never touch the table cursors.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {

struct GroupByMetadata {
  std::size_t sorter_cursor = 0;
  std::size_t key_count = 0;
  // The column and rowid references the output and the aggregates read.
  std::vector<ast::Expr> leaves;
  // Where the loop assembles a record: keys, then leaves.
  std::size_t row_start = 0;
  // The loop delivers the rows in GROUP BY order: no sorter, each row is
  // grouped as it comes.
  bool in_order = false;
  // The grouping loop: previous keys, current keys and leaves, the first
  // row's leaves of the open group, the open-group flag, the output
  // subroutine's return register and its labels.
  std::size_t prev = 0;
  std::size_t cur = 0;
  std::size_t saved = 0;
  std::size_t active = 0;
  std::size_t ret = 0;
  BranchOffset output{};
  BranchOffset done{};
};

// One accumulation step of `agg` into register `acc`: its FILTER, its
// arguments, the duplicate test of a DISTINCT aggregate, then AggStep. With
// `min_max_changed`, a min() or max() sets that register when this row
// becomes the extreme, so bare columns beside it can show that row.
VResult<void> emit_aggregate_step(vdbe::ProgramBuilder& program, const TableReferences& tables,
                                  Resolver& resolver, const Aggregate& agg, std::size_t acc,
                                  std::optional<std::size_t> min_max_changed = std::nullopt);

struct EmitGroupBy {
  // Opens the sorter (before the loop) and records its layout.
  static VResult<void> init(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                            const SelectPlan& plan);
  // The loop body: one record per row into the sorter.
  static VResult<void> sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                     SelectPlan& plan);
  // After the loop: the groups, their aggregates, HAVING and the output rows.
  static VResult<void> emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, SelectPlan& plan);
};

}  // namespace qorda_core::translate::emitter
