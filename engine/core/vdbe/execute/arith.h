// Handlers of the arithmetic, bitwise and concatenation instructions. Each
// reads its operand registers, stores the result in dest (which may be an
// operand) and continues; no SQL input makes them fail. Integer overflow of
// + - * gives the real result; division by zero and NaN give NULL.
#pragma once

#include "engine/core/types/value.h"
#include "engine/core/vdbe/execute/value_operands.h"
#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

InsnResult op_add(ProgramState& state, const insn::Binary& insn);
InsnResult op_subtract(ProgramState& state, const insn::Binary& insn);
InsnResult op_multiply(ProgramState& state, const insn::Binary& insn);
InsnResult op_divide(ProgramState& state, const insn::Binary& insn);
InsnResult op_remainder(ProgramState& state, const insn::Binary& insn);
InsnResult op_bit_and(ProgramState& state, const insn::Binary& insn);
InsnResult op_bit_or(ProgramState& state, const insn::Binary& insn);
InsnResult op_bit_not(ProgramState& state, const insn::Unary& insn);
InsnResult op_shift_left(ProgramState& state, const insn::Binary& insn);
InsnResult op_shift_right(ProgramState& state, const insn::Binary& insn);
InsnResult op_concat(ProgramState& state, const insn::Binary& insn);

// The value rules the handlers apply, for callers that hold values.
types::Value exec_add(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_subtract(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_multiply(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_divide(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_remainder(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_bit_and(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_bit_or(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_bit_not(const types::ValueRef& a);
types::Value exec_shift_left(const types::ValueRef& a, const types::ValueRef& b);
types::Value exec_shift_right(const types::ValueRef& a, const types::ValueRef& b);

}  // namespace qorda_core::vdbe
