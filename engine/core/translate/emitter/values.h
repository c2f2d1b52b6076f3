// VALUES emission: the rows of a VALUES plan become instructions that hand
// each row to the plan's destination. Several rows run as a coroutine whose
// consumer applies OFFSET and LIMIT; a single row is evaluated in place.
#pragma once

#include <cstddef>

#include "engine/core/error/error.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate {
struct SelectPlan;
}

namespace qorda_core::translate::emitter {

struct TranslateCtx;

// Emits the whole VALUES plan to its destination (the route chosen by the
// number of rows and the destination); returns the first result register.
VResult<std::size_t> emit_values(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                 TranslateCtx& t_ctx);

// The coroutine body: each row into the result registers, then a Yield on
// `yield_reg`. Returns the first result register.
VResult<std::size_t> emit_values_in_subquery(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                             TranslateCtx& t_ctx, std::size_t yield_reg);

// The coroutine and its consuming loop; returns the first register of the
// row as delivered.
VResult<std::size_t> emit_toplevel_values(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                          TranslateCtx& t_ctx);

// Delivers one row held in `count` registers from `start`; `limit_exit` is
// where an exhausted LIMIT leaves.
VResult<void> emit_values_to_destination(vdbe::ProgramBuilder& program, const SelectPlan& plan,
                                         TranslateCtx& t_ctx, std::size_t start, std::size_t count,
                                         vdbe::BranchOffset limit_exit);

}  // namespace qorda_core::translate::emitter
