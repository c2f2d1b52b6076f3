// Handlers of three-valued logic (And, Or, Not), the six comparison jumps
// and CollSeq. Comparisons carry their own affinity, NULL policy and
// collation, and write affinity-converted operands back to their registers.
#pragma once

#include <optional>

#include "engine/core/types/value.h"
#include "engine/core/vdbe/execute/value_operands.h"
#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

// The truth of a value: NULL is absent; numbers are true when not zero
// (-0.0 is zero); text and blobs by their numeric reading.
std::optional<bool> truth_of(const types::ValueRef& v);

InsnResult op_and(ProgramState& state, const insn::Binary& insn);
InsnResult op_or(ProgramState& state, const insn::Binary& insn);
InsnResult op_not(ProgramState& state, const insn::Unary& insn);

// Jumps to target_pc when the condition holds, else falls through. Fails
// with InternalError "Unresolved label: {}" on an unresolved target and
// ParseError "no such collation sequence: {}" for an unregistered custom
// collation (nothing written back then).
InsnResult op_comparison(ProgramState& state, const insn::Comparison& insn);

InsnResult op_coll_seq(ProgramState& state, const insn::CollSeq& insn);

}  // namespace qorda_core::vdbe
