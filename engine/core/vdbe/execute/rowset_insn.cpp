#include "engine/core/vdbe/execute/rowset_insn.h"

#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

// The integer in `reg`; `what` names the instruction's error otherwise.
VResult<std::int64_t> integer_in(ProgramState& state, std::size_t reg, const char* what) {
  Register* r = TRY(state.reg(reg));
  if (r->is_value() && r->value().is_integer()) return *r->value().as_integer();
  return ombry::err(VarloError::internal(what));
}

InsnResult jump(ProgramState& state, const BranchOffset& target) {
  state.pc = TRY(target.as_offset());
  return InsnOutcome::Continue;
}

Step done(InsnResult r) {
  TRY(std::move(r));
  return InsnFunctionStepResult::step();
}

}  // namespace

InsnResult op_rowset_add(ProgramState& state, const insn::RowSetAdd& insn) {
  const std::int64_t v = TRY(integer_in(state, insn.value_reg, "RowSetAdd: P2 must be an integer"));
  TRY(state.rowsets[insn.rowset_reg].insert(v));
  ++state.pc;
  return InsnOutcome::Continue;
}

InsnResult op_rowset_read(ProgramState& state, const insn::RowSetRead& insn) {
  auto it = state.rowsets.find(insn.rowset_reg);
  if (it == state.rowsets.end()) return jump(state, insn.pc_if_empty);
  const auto v = TRY(it->second.smallest());
  if (!v) return jump(state, insn.pc_if_empty);
  TRY(state.reg(insn.dest_reg))->set_value(types::Value::integer(*v));
  ++state.pc;
  return InsnOutcome::Continue;
}

InsnResult op_rowset_test(ProgramState& state, const insn::RowSetTest& insn) {
  const std::int64_t v =
      TRY(integer_in(state, insn.value_reg, "RowSetTest: P3 must be an integer"));
  if (TRY(state.rowsets[insn.rowset_reg].test(v, insn.batch))) {
    return jump(state, insn.pc_if_found);
  }
  ++state.pc;
  return InsnOutcome::Continue;
}

Step op_rowset_add(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_rowset_add(state, *TRY(insn_of<insn::RowSetAdd>(i))));
}
Step op_rowset_read(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_rowset_read(state, *TRY(insn_of<insn::RowSetRead>(i))));
}
Step op_rowset_test(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return done(op_rowset_test(state, *TRY(insn_of<insn::RowSetTest>(i))));
}

}  // namespace qorda_core::vdbe
