// The foreign-key counters (FkCounter, FkIfZero, FkCheck) and Program, the
// nested run of a foreign-key action: the nested program counts its
// violations in the statement that started it, runs to its end before the
// instruction moves on, and waits for I/O as its statement does.
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

// Nested actions may cascade this deep; a longer chain is refused.
constexpr std::size_t kMaxNesting = 1000;

ProgramState& root_of(ProgramState& state) { return state.fk_root ? *state.fk_root : state; }

}  // namespace

Step op_fk_counter(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::FkCounter>(i));
  ProgramState& root = root_of(state);
  if (k->deferred) {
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
      k->deferred ? program.connection->deferred_fk_violations() : root_of(state).fk_immediate;
  if (n == 0) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_fk_check(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::FkCheck>(i));
  if (!program.connection || !program.connection->foreign_keys_enabled()) return advance(state);
  if (k->deferred) {
    if (program.connection->deferred_fk_violations() > 0) {
      return ombry::err(
          VarloError::foreign_key_constraint("deferred foreign key constraint failed"));
    }
  } else if (root_of(state).fk_immediate > 0) {
    return ombry::err(
        VarloError::foreign_key_constraint("immediate foreign key constraint failed"));
  }
  return advance(state);
}

Step op_program(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::Program>(i));
  if (!state.sub_state) {
    auto prepared = TRY(k->program.prepared_program());
    if (state.depth + 1 >= kMaxNesting) {
      return ombry::err(VarloError::parse("too many levels of trigger recursion"));
    }
    auto sub = std::make_unique<ProgramState>(prepared->max_registers, prepared->cursor_count());
    for (std::size_t p = 0; p < k->param_registers.size(); ++p) {
      sub->bind_at(p + 1, TRY(state.value_at(k->param_registers[p])).to_owned());
    }
    sub->fk_root = &root_of(state);
    sub->depth = state.depth + 1;
    sub->collations = state.collations;
    sub->compare_arrays = state.compare_arrays;
    state.sub_state = std::move(sub);
    state.sub_program = std::move(prepared);
  }
  const Program nested(state.sub_program, program.connection);
  auto r = nested.step(*state.sub_state, pager, QueryMode::Normal, nullptr);
  auto finish = [&] {
    state.sub_state.reset();
    state.sub_program.reset();
  };
  if (!r.ok()) {
    finish();
    return ombry::err(std::move(r).error());
  }
  switch (r.value()) {
    case StepResult::Done:
      finish();
      return advance(state);
    case StepResult::IO:
      // The nested run keeps its completion; this instruction runs again
      // once it is done and the nested run goes on from there.
      if (state.sub_state->pending_io)
        return InsnFunctionStepResult::wait(*state.sub_state->pending_io);
      return InsnFunctionStepResult::yield_io();
    case StepResult::IoPending:
      return InsnFunctionStepResult::yield_io();
    case StepResult::Busy:
      finish();
      return ombry::err(VarloError::busy());
    case StepResult::Interrupt:
      finish();
      return ombry::err(VarloError::interrupt());
    case StepResult::Row:
      finish();
      return ombry::err(VarloError::internal("a nested program returned a row"));
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe
