// Fields of the value instructions, as the program builder fills them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types/collation.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

// The flags of a comparison instruction, one 64-bit word.
struct CmpInsFlags {
  static constexpr std::uint64_t AFFINITY_MASK = 0x47;
  static constexpr std::uint64_t JUMP_IF_NULL = 0x10;
  static constexpr std::uint64_t NULL_EQ = 0x80;
  static constexpr std::uint64_t ARRAY_COMPARE = 0x100;

  std::uint64_t bits = 0;

  bool jump_if_null() const { return (bits & JUMP_IF_NULL) != 0; }
  bool null_eq() const { return (bits & NULL_EQ) != 0; }
  bool array_compare() const { return (bits & ARRAY_COMPARE) != 0; }
  // 0x42 Text, 0x43 Numeric, 0x44 Integer, 0x45 Real; anything else Blob.
  Affinity affinity() const;
  // "CmpInsFlags(N)".
  std::string debug() const;
  bool operator==(const CmpInsFlags&) const = default;
};

namespace insn {

struct MakeRecord {
  std::size_t start_reg = 0;
  std::size_t count = 0;
  std::size_t dest_reg = 0;
  std::optional<std::string> index_name;    // unused by the handler
  std::optional<std::string> affinity_str;  // one letter per source register
};

struct Compare {
  std::size_t start_reg_a = 0;
  std::size_t start_reg_b = 0;
  std::size_t count = 0;
  std::vector<types::KeyInfo> key_info;
};

struct Affinity {
  std::size_t start_reg = 0;
  std::size_t count = 0;
  std::string affinities;
};

struct RealAffinity {
  std::size_t register_ = 0;
};

struct Cast {
  std::size_t reg = 0;
  vdbe::Affinity affinity;
};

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

struct CollSeq {
  std::optional<std::size_t> reg;
  types::CollationSeq collation;
};

}  // namespace insn
}  // namespace qorda_core::vdbe
