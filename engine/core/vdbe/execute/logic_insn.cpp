#include "engine/core/vdbe/execute/logic_insn.h"

#include "engine/core/types/compare.h"

namespace qorda_core::vdbe {

using std::strong_ordering;
using types::CollationSeq;
using types::Numeric;
using types::Value;
using types::ValueRef;

std::optional<bool> truth_of(const ValueRef& v) {
  const auto n = Numeric::from_value(v);
  if (!n) return std::nullopt;
  if (n->is_integer()) return n->as_integer() != 0;
  return n->as_float() != 0.0;
}

namespace {

Value logic_value(std::optional<bool> b) {
  if (!b) return Value::null();
  return Value::integer(*b ? 1 : 0);
}

template <class F>
InsnResult logic(ProgramState& state, const insn::Binary& insn, F f) {
  const auto a = truth_of(TRY(state.value_at(insn.lhs)));
  const auto b = truth_of(TRY(state.value_at(insn.rhs)));
  Register* dest = TRY(state.reg(insn.dest));
  dest->set_value(logic_value(f(a, b)));
  ++state.pc;
  return InsnOutcome::Continue;
}

bool holds(insn::CmpOp op, strong_ordering o) {
  switch (op) {
    case insn::CmpOp::Eq:
      return o == 0;
    case insn::CmpOp::Ne:
      return o != 0;
    case insn::CmpOp::Lt:
      return o < 0;
    case insn::CmpOp::Le:
      return o <= 0;
    case insn::CmpOp::Gt:
      return o > 0;
    case insn::CmpOp::Ge:
      return o >= 0;
  }
  return false;
}

InsnResult jump_if(ProgramState& state, const insn::Comparison& insn, bool jump) {
  if (jump) {
    state.pc = insn.target_pc.as_offset_int();
  } else {
    ++state.pc;
  }
  return InsnOutcome::Continue;
}

// The order of two texts under a connection's custom collation.
VResult<strong_ordering> custom_order(const ProgramState& state, CollationSeq coll,
                                      std::string_view a, std::string_view b) {
  if (state.collations == nullptr) {
    return ombry::err(VarloError::parse("no such collation sequence: " + coll.name()));
  }
  // Our own reference keeps the collation alive for the call.
  const std::shared_ptr<const ExternalCollation> ext =
      TRY(state.collations->get_external_collation(coll));
  if (!ext || ext->compare == nullptr) {
    return ombry::err(VarloError::parse("no such collation sequence: " + coll.name()));
  }
  const std::int32_t r = ext->compare(ext->ctx, a.data(), a.size(), b.data(), b.size());
  return r <=> 0;
}

}  // namespace

InsnResult op_and(ProgramState& state, const insn::Binary& insn) {
  return logic(state, insn,
               [](std::optional<bool> a, std::optional<bool> b) -> std::optional<bool> {
                 if ((a && !*a) || (b && !*b)) return false;
                 if (!a || !b) return std::nullopt;
                 return true;
               });
}

InsnResult op_or(ProgramState& state, const insn::Binary& insn) {
  return logic(state, insn,
               [](std::optional<bool> a, std::optional<bool> b) -> std::optional<bool> {
                 if ((a && *a) || (b && *b)) return true;
                 if (!a || !b) return std::nullopt;
                 return false;
               });
}

InsnResult op_not(ProgramState& state, const insn::Unary& insn) {
  const auto a = truth_of(TRY(state.value_at(insn.reg)));
  Register* dest = TRY(state.reg(insn.dest));
  dest->set_value(logic_value(a ? std::optional<bool>(!*a) : std::nullopt));
  ++state.pc;
  return InsnOutcome::Continue;
}

InsnResult op_comparison(ProgramState& state, const insn::Comparison& insn) {
  // A target the builder never resolved is its own fault, not the file's.
  if (!insn.target_pc.is_offset()) {
    return ombry::err(VarloError::internal("Unresolved label: " + insn.target_pc.debug()));
  }
  const CollationSeq collation = insn.collation.value_or(CollationSeq::binary());
  const ValueRef a = TRY(state.value_at(insn.lhs));
  const ValueRef b = TRY(state.value_at(insn.rhs));

  if (a.is_integer() && b.is_integer()) {
    return jump_if(state, insn, holds(insn.op, *a.as_integer() <=> *b.as_integer()));
  }
  if (a.is_null() || b.is_null()) {
    const bool jump_null = insn.flags.jump_if_null();
    const bool null_eq = insn.flags.null_eq();
    bool jump = false;
    switch (insn.op) {
      case insn::CmpOp::Lt:
      case insn::CmpOp::Le:
      case insn::CmpOp::Gt:
      case insn::CmpOp::Ge:
        jump = jump_null;
        break;
      case insn::CmpOp::Eq:
        jump = (jump_null && !null_eq) || (null_eq && a.is_null() && b.is_null());
        break;
      case insn::CmpOp::Ne:
        jump = (jump_null && !null_eq) || (null_eq && (a.is_null() != b.is_null()));
        break;
    }
    return jump_if(state, insn, jump);
  }
  if (insn.flags.array_compare() && a.is_blob() && b.is_blob() && state.compare_arrays) {
    // Blobs that are not both arrays compare as plain values below.
    auto o = state.compare_arrays(a.bytes(), b.bytes());
    if (o.ok()) return jump_if(state, insn, holds(insn.op, *o));
  }

  const Affinity affinity = insn.flags.affinity();
  std::optional<Value> ca = affinity.convert_for_compare(a);
  std::optional<Value> cb = affinity.convert_for_compare(b);
  const ValueRef ra = ca ? ca->as_ref() : a;
  const ValueRef rb = cb ? cb->as_ref() : b;

  strong_ordering order = strong_ordering::equal;
  if (ra.is_text() && rb.is_text() && collation.kind() == CollationSeq::Kind::Custom) {
    order = TRY(custom_order(state, collation, ra.text_view(), rb.text_view()));
  } else {
    order = types::compare_immutable_single(ra, rb, collation);
  }
  // Converted operands are written back whether or not the jump is taken.
  if (ca) state.registers[insn.lhs].set_value(std::move(*ca));
  if (cb) state.registers[insn.rhs].set_value(std::move(*cb));
  return jump_if(state, insn, holds(insn.op, order));
}

InsnResult op_coll_seq(ProgramState& state, const insn::CollSeq& insn) {
  if (insn.reg) {
    Register* r = TRY(state.reg(*insn.reg));
    r->set_value(Value::integer(0));
  }
  state.current_collation = insn.collation;
  ++state.pc;
  return InsnOutcome::Continue;
}

}  // namespace qorda_core::vdbe
