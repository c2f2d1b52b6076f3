// The foreign-key counters (FkCounter, FkIfZero, FkCheck). A foreign-key
// action runs as a nested program (program_insn.cpp) that counts its
// violations in the statement that started it.
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

ProgramState& root_of(ProgramState& state) { return state.fk_root ? *state.fk_root : state; }

// Immediate keys held back by defer_foreign_keys count as pending for both
// kinds of check: a deferred violation may still be withdrawn by a row
// that fixes one of them, and the statement's own count is not all.
std::int64_t held_back(const Program& program) {
  return program.connection ? program.connection->deferred_imm_fk_violations() : 0;
}

}  // namespace

Step op_fk_counter(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::FkCounter>(i));
  ProgramState& root = root_of(state);
  // Under defer_foreign_keys every count, of deferred keys too, goes to
  // the held-back counter, which turning the setting off forgets.
  if (program.connection && program.connection->defer_foreign_keys()) {
    program.connection->set_deferred_imm_fk_violations(
        program.connection->deferred_imm_fk_violations() + k->increment_value);
    root.fk_deferred_imm_delta += k->increment_value;
  } else if (k->deferred) {
    if (program.connection) {
      program.connection->set_deferred_fk_violations(program.connection->deferred_fk_violations() +
                                                     k->increment_value);
    }
    root.fk_deferred_delta += k->increment_value;
  } else {
    root.fk_immediate += k->increment_value;
  }
  return advance(state);
}

Step op_fk_if_zero(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::FkIfZero>(i));
  if (!program.connection || !program.connection->foreign_keys_enabled()) {
    return jump_to(state, k->target_pc);
  }
  const std::int64_t n =
      (k->deferred ? program.connection->deferred_fk_violations() : root_of(state).fk_immediate) +
      held_back(program);
  if (n == 0) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_fk_check(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::FkCheck>(i));
  if (!program.connection || !program.connection->foreign_keys_enabled()) return advance(state);
  if (k->deferred) {
    if (program.connection->deferred_fk_violations() + held_back(program) > 0) {
      return ombry::err(
          VarloError::foreign_key_constraint("deferred foreign key constraint failed"));
    }
  } else if (root_of(state).fk_immediate > 0) {
    return ombry::err(
        VarloError::foreign_key_constraint("immediate foreign key constraint failed"));
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe
