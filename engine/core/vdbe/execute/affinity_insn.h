// Handlers of the Affinity and RealAffinity instructions.
#pragma once

#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

// Applies letter i of `affinities` to register start_reg + i. A string whose
// length differs from count is an internal error that changes nothing.
InsnResult op_affinity(ProgramState& state, const insn::Affinity& insn);

// An integer in the register becomes the nearest double.
InsnResult op_real_affinity(ProgramState& state, const insn::RealAffinity& insn);

}  // namespace qorda_core::vdbe
