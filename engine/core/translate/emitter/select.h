// The doors through which a planned SELECT becomes instructions in a program
// under construction. The entry points take the plan by value and release it
// when they return, on success and on failure alike; on success the builder's
// result columns are the plan's and its table references are extended by the
// plan's tables. On failure the builder keeps what was emitted and the caller
// drops the program.
#pragma once

#include <cstddef>

#include "engine/core/error/error.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate {
struct SelectPlan;
}

namespace qorda_core::translate::emitter {

class Resolver;
struct TranslateCtx;

// Forks the resolver (no expression cache) and emits the SELECT.
VResult<void> emit_program_for_select(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                      SelectPlan plan);

// The same with a resolver the caller has already made for this program.
VResult<void> emit_program_for_select_with_resolver(vdbe::ProgramBuilder& program,
                                                    Resolver resolver, SelectPlan plan);

// Emits one planned SELECT with its own translation context; returns the
// first register of the result row.
VResult<std::size_t> emit_query(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                TranslateCtx& t_ctx);

}  // namespace qorda_core::translate::emitter
