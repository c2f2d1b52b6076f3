// The dispatch handlers of the value instructions: each unpacks its
// instruction and calls the value handler that does the work.
#include "engine/core/vdbe/execute/affinity_insn.h"
#include "engine/core/vdbe/execute/arith.h"
#include "engine/core/vdbe/execute/cast.h"
#include "engine/core/vdbe/execute/logic_insn.h"
#include "engine/core/vdbe/execute/record_insn.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

Step done(InsnResult r) {
  TRY(std::move(r));
  return InsnFunctionStepResult::step();
}

template <class K>
insn::Binary binary_of(const K& k) {
  return insn::Binary{k.lhs, k.rhs, k.dest};
}

template <class K>
Step comparison(ProgramState& state, const K& k, insn::CmpOp op) {
  return done(
      op_comparison(state, insn::Comparison{op, k.lhs, k.rhs, k.target_pc, k.flags, k.collation}));
}

}  // namespace

#define OMBRY_BINARY_HANDLER(handler, Kind)                                        \
  Step handler(const Program&, ProgramState& state, const Insn& i, const Pager&) { \
    const auto* k = TRY(insn_of<insn::Kind>(i));                                   \
    return done(handler(state, binary_of(*k)));                                    \
  }
OMBRY_BINARY_HANDLER(op_add, Add)
OMBRY_BINARY_HANDLER(op_subtract, Subtract)
OMBRY_BINARY_HANDLER(op_multiply, Multiply)
OMBRY_BINARY_HANDLER(op_divide, Divide)
OMBRY_BINARY_HANDLER(op_remainder, Remainder)
OMBRY_BINARY_HANDLER(op_bit_and, BitAnd)
OMBRY_BINARY_HANDLER(op_bit_or, BitOr)
OMBRY_BINARY_HANDLER(op_shift_left, ShiftLeft)
OMBRY_BINARY_HANDLER(op_shift_right, ShiftRight)
OMBRY_BINARY_HANDLER(op_concat, Concat)
OMBRY_BINARY_HANDLER(op_and, And)
OMBRY_BINARY_HANDLER(op_or, Or)
#undef OMBRY_BINARY_HANDLER

Step op_bit_not(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::BitNot>(i));
  return done(op_bit_not(state, insn::Unary{k->reg, k->dest}));
}

Step op_not(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Not>(i));
  return done(op_not(state, insn::Unary{k->reg, k->dest}));
}

Step op_comparison(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  switch (insn_kind(i)) {
    case InsnKind::Eq:
      return comparison(state, *i.as<insn::Eq>(), insn::CmpOp::Eq);
    case InsnKind::Ne:
      return comparison(state, *i.as<insn::Ne>(), insn::CmpOp::Ne);
    case InsnKind::Lt:
      return comparison(state, *i.as<insn::Lt>(), insn::CmpOp::Lt);
    case InsnKind::Le:
      return comparison(state, *i.as<insn::Le>(), insn::CmpOp::Le);
    case InsnKind::Gt:
      return comparison(state, *i.as<insn::Gt>(), insn::CmpOp::Gt);
    case InsnKind::Ge:
      return comparison(state, *i.as<insn::Ge>(), insn::CmpOp::Ge);
    default:
      return ombry::err(not_supported_insn(i));
  }
}

Step op_coll_seq(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_coll_seq(state, *TRY(insn_of<insn::CollSeq>(i))));
}
Step op_make_record(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_make_record(state, *TRY(insn_of<insn::MakeRecord>(i))));
}
Step op_compare(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_compare(state, *TRY(insn_of<insn::Compare>(i))));
}
Step op_affinity(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_affinity(state, *TRY(insn_of<insn::Affinity>(i))));
}
Step op_real_affinity(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_real_affinity(state, *TRY(insn_of<insn::RealAffinity>(i))));
}
Step op_cast(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_cast(state, *TRY(insn_of<insn::Cast>(i))));
}

}  // namespace qorda_core::vdbe
