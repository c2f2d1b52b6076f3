// The ORDER BY sorter of one SELECT: its set-up before the loop, the record
// each row inserts (the ORDER BY keys, then the result columns that are not
// keys themselves), and the sorted output loop that reads the records back
// through a pseudo cursor and delivers them with OFFSET and LIMIT.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {

struct EmitOrderBy {
  // Whether the rows may go to a bounded top-k index once the LIMIT counter
  // exists before the set-up.
  static bool wants_top_k(const SelectPlan& plan);
  // Opens the sorter and records its layout in the context.
  static VResult<void> init(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                            const SelectPlan& plan);
  static VResult<void> sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                     SelectPlan& plan);
  static VResult<void> emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, SelectPlan& plan);
};

}  // namespace qorda_core::translate::emitter
