// The last step of every SELECT row: the result columns are computed into
// one block of registers and handed to the plan's destination (the caller,
// a coroutine, an ephemeral table or index, an EXISTS or row-value result, a
// row set), with DISTINCT, OFFSET and LIMIT applied on the way.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {

// Registers of the context that a result row reads.
struct ResultRowRegs {
  std::optional<std::size_t> emit_once_flag;
  std::optional<std::size_t> offset_reg;
  std::size_t result_start_reg = 0;
  std::optional<LimitCtx> limit_ctx;
};

// OFFSET skips to `offset_skip_label`; reaching LIMIT jumps to `limit_reached_label`.
VResult<void> emit_select_result(vdbe::ProgramBuilder& program, Resolver& resolver,
                                 SelectPlan& plan, std::optional<BranchOffset> limit_reached_label,
                                 std::optional<BranchOffset> offset_skip_label,
                                 const ResultRowRegs& regs);

// Jumps to `on_duplicate` when registers [start, start + count) were seen
// before under the context's collations.
void emit_deduplication(vdbe::ProgramBuilder& program, const DistinctCtx& ctx, std::size_t count,
                        std::size_t start, BranchOffset on_duplicate);

// Delivers registers [start, start + count) to the destination.
VResult<void> emit_columns_to_destination(vdbe::ProgramBuilder& program,
                                          const QueryDestination& destination, std::size_t start,
                                          std::size_t count);

}  // namespace qorda_core::translate::emitter
