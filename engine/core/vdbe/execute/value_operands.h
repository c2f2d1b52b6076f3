// The operands of the value handlers that several instruction kinds share:
// the arithmetic and logic kinds (lhs, rhs, dest), the unary kinds and the
// six comparison jumps. The dispatch handlers unpack their instruction into
// these and call the value handler.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/vdbe/insn_operands.h"

namespace qorda_core::vdbe::insn {

// Add, Subtract, Multiply, Divide, Remainder, BitAnd, BitOr, ShiftLeft,
// ShiftRight, Concat, And, Or.
struct Binary {
  std::size_t lhs = 0;
  std::size_t rhs = 0;
  std::size_t dest = 0;
};

// BitNot, Not.
struct Unary {
  std::size_t reg = 0;
  std::size_t dest = 0;
};

enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// Eq, Ne, Lt, Le, Gt, Ge.
struct Comparison {
  CmpOp op = CmpOp::Eq;
  std::size_t lhs = 0;
  std::size_t rhs = 0;
  BranchOffset target_pc = BranchOffset::placeholder();
  CmpInsFlags flags;
  std::optional<types::CollationSeq> collation;
};

}  // namespace qorda_core::vdbe::insn
