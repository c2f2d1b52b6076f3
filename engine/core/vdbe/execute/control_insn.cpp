// Handlers of the control-flow, constant and register instructions: jumps,
// subroutines, coroutines, constants, parameters, register moves and result
// rows. None of them touches a cursor or waits for I/O.
#include <algorithm>

#include "engine/core/vdbe/execute/logic_insn.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;
using types::Value;

// The integer a counter register holds (NULL and non-numbers read as 0).
VResult<std::int64_t> int_of(ProgramState& state, std::size_t reg) {
  auto v = TRY(state.value_at(reg));
  return numeric::extract_int_value(v);
}

VResult<void> set(ProgramState& state, std::size_t reg, Value v) {
  Register* r = TRY(state.reg(reg));
  r->set_value(std::move(v));
  return {};
}

}  // namespace

Step op_goto(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  if (const auto* k = i.get_if<insn::Init>()) return jump_to(state, k->target_pc);
  const auto* k = TRY(insn_of<insn::Goto>(i));
  return jump_to(state, k->target_pc);
}

Step op_gosub(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Gosub>(i));
  TRY(set(state, k->return_reg, Value::integer(state.pc + 1)));
  return jump_to(state, k->target_pc);
}

Step op_return(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Return>(i));
  auto v = TRY(state.value_at(k->return_reg));
  if (auto addr = v.as_integer()) {
    state.pc = static_cast<std::uint32_t>(*addr);
    return InsnFunctionStepResult::step();
  }
  if (!k->can_fallthrough) {
    return ombry::err(VarloError::internal("Return register " + std::to_string(k->return_reg) +
                                           " holds no return address"));
  }
  return advance(state);
}

Step op_jump(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Jump>(i));
  if (!state.last_compare) {
    return ombry::err(VarloError::internal("Jump without a preceding Compare"));
  }
  const auto o = *state.last_compare;
  if (o < 0) return jump_to(state, k->target_pc_lt);
  if (o > 0) return jump_to(state, k->target_pc_gt);
  return jump_to(state, k->target_pc_eq);
}

Step op_if(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::If>(i));
  auto t = truth_of(TRY(state.value_at(k->reg)));
  if (t ? *t : k->jump_if_null) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_if_not(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IfNot>(i));
  auto t = truth_of(TRY(state.value_at(k->reg)));
  if (t ? !*t : k->jump_if_null) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_if_pos(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IfPos>(i));
  const std::int64_t n = TRY(int_of(state, k->reg));
  if (n > 0) {
    TRY(set(state, k->reg, Value::integer(n - static_cast<std::int64_t>(k->decrement_by))));
    return jump_to(state, k->target_pc);
  }
  return advance(state);
}

Step op_if_neg(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IfNeg>(i));
  if (TRY(int_of(state, k->reg)) < 0) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_is_null(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IsNull>(i));
  if (TRY(state.value_at(k->reg)).is_null()) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_not_null(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::NotNull>(i));
  if (!TRY(state.value_at(k->reg)).is_null()) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_decr_jump_zero(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DecrJumpZero>(i));
  const std::int64_t n = TRY(int_of(state, k->reg));
  if (n > 0) {
    TRY(set(state, k->reg, Value::integer(n - 1)));
    if (n - 1 == 0) return jump_to(state, k->target_pc);
  }
  return advance(state);
}

Step op_once(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Once>(i));
  if (!state.once_done.insert(state.pc).second) return jump_to(state, k->target_pc_when_reentered);
  return advance(state);
}

Step op_init_coroutine(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::InitCoroutine>(i));
  const std::uint32_t start = TRY(k->start_offset.as_offset());
  TRY(set(state, k->yield_reg, Value::integer(start)));
  std::erase(state.ended_coroutines, k->yield_reg);
  // Offset 0 (never a real target: instruction 0 is the program's Init)
  // means "no jump": the restart of a coroutine right before its consumer.
  if (k->jump_on_definition.is_offset() && k->jump_on_definition.as_offset_int() == 0) {
    return advance(state);
  }
  return jump_to(state, k->jump_on_definition);
}

// A coroutine's yield register holds the address at which the other side
// resumes: InitCoroutine stores the body's start, each Yield swaps it with
// the address after itself.
Step op_end_coroutine(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::EndCoroutine>(i));
  auto v = TRY(state.value_at(k->yield_reg));
  auto back = v.as_integer();
  if (!back || *back < 1 || static_cast<std::size_t>(*back) > program.insns().size()) {
    return ombry::err(VarloError::internal("coroutine has no caller to return to"));
  }
  const auto* caller = program.insns()[*back - 1].first.get_if<insn::Yield>();
  if (!caller) return ombry::err(VarloError::internal("coroutine caller is not a Yield"));
  state.ended_coroutines.push_back(k->yield_reg);
  TRY(set(state, k->yield_reg, Value::null()));
  return jump_to(state, caller->end_offset);
}

Step op_yield(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Yield>(i));
  if (std::find(state.ended_coroutines.begin(), state.ended_coroutines.end(), k->yield_reg) !=
      state.ended_coroutines.end()) {
    return jump_to(state, k->end_offset);
  }
  auto v = TRY(state.value_at(k->yield_reg));
  auto target = v.as_integer();
  if (!target) return ombry::err(VarloError::internal("Yield register holds no address"));
  TRY(set(state, k->yield_reg, Value::integer(state.pc + 1)));
  state.pc = static_cast<std::uint32_t>(*target);
  return InsnFunctionStepResult::step();
}

Step op_noop(const Program&, ProgramState& state, const Insn&, const Pager&) {
  return advance(state);
}

Step op_reset_count(const Program& program, ProgramState& state, const Insn&, const Pager&) {
  if (program.connection) {
    const std::int64_t n = state.n_change.exchange(0);
    program.connection->set_changes(n);
    program.connection->add_total_changes(state.pending_total_changes.exchange(0));
  }
  return advance(state);
}

Step op_result_row(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ResultRow>(i));
  TRY(state.check_range(k->start_reg, k->count));
  state.result_row = std::make_pair(k->start_reg, k->count);
  ++state.pc;
  return InsnFunctionStepResult::row();
}

Step op_offset_limit(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::OffsetLimit>(i));
  const std::int64_t limit = TRY(int_of(state, k->limit_reg));
  const std::int64_t offset = TRY(int_of(state, k->offset_reg));
  std::int64_t combined = -1;
  if (limit > 0) {
    const std::int64_t add = std::max<std::int64_t>(0, offset);
    combined = limit > INT64_MAX - add ? -1 : limit + add;
  }
  TRY(set(state, k->combined_reg, Value::integer(combined)));
  return advance(state);
}

Step op_null(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  std::size_t dest = 0;
  OptReg end;
  if (const auto* k = i.get_if<insn::BeginSubrtn>()) {
    dest = k->dest, end = k->dest_end;
  } else {
    const auto* n = TRY(insn_of<insn::Null>(i));
    dest = n->dest, end = n->dest_end;
  }
  const std::size_t last = end ? *end : dest;
  if (last < dest) return advance(state);
  TRY(state.check_range(dest, last - dest + 1));
  for (std::size_t r = dest; r <= last; ++r) state.registers[r].set_null();
  // A row set lives in its register: clearing the register empties it.
  if (!state.rowsets.empty()) {
    for (std::size_t r = dest; r <= last; ++r) state.rowsets.erase(r);
  }
  return advance(state);
}

Step op_integer(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Integer>(i));
  TRY(set(state, k->dest, Value::integer(k->value)));
  return advance(state);
}

Step op_int_64(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Int64>(i));
  TRY(set(state, k->out_reg, Value::integer(k->value)));
  return advance(state);
}

Step op_real(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Real>(i));
  TRY(set(state, k->dest, Value::from_f64(k->value)));
  return advance(state);
}

Step op_string8(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::String8>(i));
  TRY(set(state, k->dest, Value::text(k->value)));
  return advance(state);
}

Step op_blob(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Blob>(i));
  TRY(set(state, k->dest, Value::blob(types::Blob(k->value))));
  return advance(state);
}

Step op_variable(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Variable>(i));
  // Written over what the register holds, as a column read is.
  TRY(state.reg(k->dest))->assign_ref(state.parameter(k->index));
  return advance(state);
}

Step op_move(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Move>(i));
  TRY(state.check_range(k->source_reg, k->count));
  TRY(state.check_range(k->dest_reg, k->count));
  auto move_one = [&](std::size_t n) {
    Register& src = state.registers[k->source_reg + n];
    state.registers[k->dest_reg + n] = std::move(src);
    src = Register();
  };
  if (k->dest_reg < k->source_reg) {
    for (std::size_t n = 0; n < k->count; ++n) move_one(n);
  } else {
    for (std::size_t n = k->count; n-- > 0;) move_one(n);
  }
  return advance(state);
}

Step op_copy(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Copy>(i));
  TRY(state.check_range(k->src_reg, k->extra_amount + 1));
  TRY(state.check_range(k->dst_reg, k->extra_amount + 1));
  for (std::size_t n = 0; n <= k->extra_amount; ++n) {
    const Register& src = state.registers[k->src_reg + n];
    Register& dst = state.registers[k->dst_reg + n];
    // A number or NULL is written over the destination in place; other
    // contents are cloned (constant text stays shared, records are copied).
    if (src.is_value() && (src.value().is_numeric() || src.value().is_null())) {
      dst.assign_ref(src.value().is_null() ? types::ValueRef::null()
                                           : types::ValueRef::numeric(src.value().as_numeric()));
    } else {
      dst = src.clone();
    }
  }
  return advance(state);
}

Step op_soft_null(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SoftNull>(i));
  TRY(set(state, k->reg, Value::null()));
  return advance(state);
}

Step op_reg_copy_offset(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::RegCopyOffset>(i));
  const std::int64_t off = TRY(int_of(state, k->offset_reg));
  if (off < 0) return ombry::err(VarloError::internal("negative register offset"));
  Register copy = TRY(state.reg(k->src))->clone();
  *TRY(state.reg(k->base + static_cast<std::size_t>(off))) = std::move(copy);
  return advance(state);
}

Step op_zero_or_null(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ZeroOrNull>(i));
  const bool null = TRY(state.value_at(k->rg1)).is_null() || TRY(state.value_at(k->rg2)).is_null();
  TRY(set(state, k->dest, null ? Value::null() : Value::integer(0)));
  return advance(state);
}

Step op_add_imm(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::AddImm>(i));
  const std::int64_t n = TRY(int_of(state, k->register_));
  TRY(set(state, k->register_,
          Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(n) +
                                                   static_cast<std::uint64_t>(k->value)))));
  return advance(state);
}

Step op_mem_max(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::MemMax>(i));
  const std::int64_t a = TRY(int_of(state, k->dest_reg));
  const std::int64_t b = TRY(int_of(state, k->src_reg));
  TRY(set(state, k->dest_reg, Value::integer(std::max(a, b))));
  return advance(state);
}

Step op_must_be_int(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::MustBeInt>(i));
  Register* r = TRY(state.reg(k->reg));
  auto v = TRY(r->get_value());
  if (v.is_integer()) return advance(state);
  apply_affinity_char(*r, Affinity::Kind::Integer);
  if (TRY(r->get_value()).is_integer()) return advance(state);
  if (k->target_pc) return jump_to(state, *k->target_pc);
  return ombry::err(VarloError::parse("datatype mismatch"));
}

Step op_is_true(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IsTrue>(i));
  // NULL gives null_value as it is; invert applies to a known truth only.
  auto t = truth_of(TRY(state.value_at(k->reg)));
  const bool b = t ? (*t != k->invert) : k->null_value;
  TRY(set(state, k->dest, Value::integer(b ? 1 : 0)));
  return advance(state);
}

}  // namespace qorda_core::vdbe
