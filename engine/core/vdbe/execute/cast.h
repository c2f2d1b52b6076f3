// CAST(expr AS type): the type name is reduced to an affinity by the
// declared-type rules, so any name works (VARCHAR(10) is text, BIGINT
// integer, MONEY numeric). Never fails.
#pragma once

#include <string_view>

#include "engine/core/types/value.h"
#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

types::Value exec_cast(const types::ValueRef& value, std::string_view type_name);
types::Value exec_cast(const types::ValueRef& value, Affinity affinity);

// Casts register `reg` in place to the instruction's affinity.
InsnResult op_cast(ProgramState& state, const insn::Cast& insn);

}  // namespace qorda_core::vdbe
