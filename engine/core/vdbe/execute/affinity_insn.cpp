#include "engine/core/vdbe/execute/affinity_insn.h"

namespace qorda_core::vdbe {

InsnResult op_affinity(ProgramState& state, const insn::Affinity& insn) {
  if (insn.affinities.size() != insn.count) {
    return ombry::err(
        VarloError::internal("Affinity: the length of affinities does not match the count"));
  }
  TRY(state.check_range(insn.start_reg, insn.count));
  for (std::size_t i = 0; i < insn.count; ++i) {
    apply_affinity_char(state.registers[insn.start_reg + i],
                        Affinity::from_char(insn.affinities[i]));
  }
  ++state.pc;
  return InsnOutcome::Continue;
}

InsnResult op_real_affinity(ProgramState& state, const insn::RealAffinity& insn) {
  Register* r = TRY(state.reg(insn.register_));
  if (!r->is_value()) {
    return ombry::err(VarloError::internal("register holds unexpected value: " + r->debug()));
  }
  if (auto i = r->value().as_integer())
    r->set_value(types::Value::from_f64(static_cast<double>(*i)));
  ++state.pc;
  return InsnOutcome::Continue;
}

}  // namespace qorda_core::vdbe
