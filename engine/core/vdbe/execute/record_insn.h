// Handlers of MakeRecord and Compare, and the register form of the general
// record comparison used by the index-compare instructions.
#pragma once

#include <compare>
#include <span>

#include "engine/core/types/compare.h"
#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

// Applies the affinity string to the source registers in place, builds their
// record into dest_reg, and continues. A wrong-length affinity string is an
// internal error that converts nothing.
InsnResult op_make_record(ProgramState& state, const insn::MakeRecord& insn);

// Compares the two register runs under key_info and leaves the result for
// the next Jump. Overlapping runs are an internal error.
InsnResult op_compare(ProgramState& state, const insn::Compare& insn);

// compare_records_generic with the key taken from a run of registers.
VResult<std::strong_ordering> compare_records_generic_registers(
    types::Payload record, std::span<const Register> key, std::span<const types::KeyInfo> key_info,
    std::size_t skip, std::strong_ordering tie_breaker);

}  // namespace qorda_core::vdbe
