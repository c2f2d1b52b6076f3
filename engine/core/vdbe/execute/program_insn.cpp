// The Program instruction: a trigger body or foreign-key action runs as a
// nested statement with the calling run's registers as its parameters,
// inside the calling step. A finished nested run is kept for the next
// firing of the same instruction.
#include "engine/core/vdbe/handlers.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::vdbe {

struct NestedRun {
  NestedRun(std::shared_ptr<const PreparedProgram> prepared,
            std::shared_ptr<ConnectionPort> connection)
      : state(prepared->max_registers, prepared->cursor_count()),
        program(std::move(prepared), std::move(connection)) {}
  ProgramState state;
  Program program;
  std::optional<std::int64_t> saved_rowid;
  std::optional<std::int64_t> saved_changes;
  bool trigger_started = false;
  // A RAISE(FAIL) whose statement is still being ended.
  std::optional<VarloError> failed;
};

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

// Nested runs (cascading foreign-key actions, triggers) may go this deep; a
// longer chain is refused.
constexpr std::size_t kMaxNesting = 1000;
// Each nested run steps inside its caller's step on the native stack: a
// chain that has used this much of it is refused too, before it could
// exhaust a thread's stack.
constexpr std::ptrdiff_t kMaxNestedStack = std::ptrdiff_t{3} << 20;
thread_local const char* t_chain_stack_base = nullptr;

// Every ending of a nested run: the trigger popped, the connection's
// counters as they were before the body ran, and its own changes counted
// in total_changes() when it finished (RAISE(IGNORE) too), not when it
// failed; the nested runs it finished before failing stay counted.
void settle(const Program& program, NestedRun& run, bool finished) {
  ConnectionPort* c = program.connection.get();
  if (!c) return;
  const std::int64_t changed = run.state.pending_total_changes.exchange(0);
  if (finished) c->add_total_changes(changed);
  if (run.trigger_started) {
    c->end_trigger_execution();
    run.trigger_started = false;
  }
  if (run.saved_rowid) c->set_last_insert_rowid(*run.saved_rowid);
  if (run.saved_changes) c->set_changes(*run.saved_changes);
  run.saved_rowid.reset();
  run.saved_changes.reset();
}

}  // namespace

Step op_program(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::Program>(i));
  std::shared_ptr<const PreparedProgram> sub = TRY(k->program.prepared_program());
  ActiveOpState* slot = TRY(state.active_op_state.get(ActiveOpState::Kind::Program));
  std::shared_ptr<NestedRun> run = slot->nested;
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  // Chains run on one thread: the outermost run's Program marks where its
  // chain's stack began.
  if (state.depth == 0 || !t_chain_stack_base) t_chain_stack_base = here;
  if (!run && t_chain_stack_base - here > kMaxNestedStack) {
    return ombry::err(VarloError::parse("too many levels of trigger recursion"));
  }
  if (run && run->failed) {
    auto kept = TRY(keep_changes_for_fail(program, state, pager));
    if (kept.kind == InsnFunctionStepResult::Kind::IO) return kept;
    VarloError err = std::move(*run->failed);
    state.active_op_state.clear();
    return ombry::err(std::move(err));
  }
  if (!run) {
    if (auto it = state.subprogram_statements.find(state.pc);
        it != state.subprogram_statements.end()) {
      run = std::move(it->second);
      state.subprogram_statements.erase(it);
      run->state.reset();
      run->state.n_change.store(0);
    } else {
      if (state.depth + 1 >= kMaxNesting) {
        return ombry::err(VarloError::parse("too many levels of trigger recursion"));
      }
      run = std::make_shared<NestedRun>(sub, program.connection);
    }
    // Foreign-key violations count in the statement that started the chain.
    run->state.fk_root = state.fk_root ? state.fk_root : &state;
    run->state.depth = state.depth + 1;
    run->state.collations = state.collations;
    run->state.compare_arrays = state.compare_arrays;
    if (sub->trigger && program.connection) {
      program.connection->start_trigger_execution(sub->trigger);
      run->trigger_started = true;
      run->saved_rowid = program.connection->last_insert_rowid();
      run->saved_changes = program.connection->changes();
    }
    for (std::size_t p = 0; p < k->param_registers.size(); ++p) {
      const types::ValueRef v = TRY(state.value_at(k->param_registers[p]));
      run->state.bind_at(p + 1, v.to_owned());
    }
    slot->nested = run;
  }
  // The run ended; `ignored` continues at the instruction's ignore target.
  auto finish = [&](bool keep, bool ignored) -> Step {
    settle(program, *run, true);
    if (keep) state.subprogram_statements[state.pc] = run;
    state.active_op_state.clear();
    if (ignored) return jump_to(state, k->ignore_jump_target);
    return advance(state);
  };
  for (;;) {
    auto r = run->program.step(run->state, pager, QueryMode::Normal);
    if (!r.ok()) {
      VarloError err = std::move(r).error();
      if (err.kind() == VarloError::Kind::RaiseIgnore) return finish(false, true);
      if (err.kind() == VarloError::Kind::Constraint &&
          program.prepared->resolve_type == qorda_parser::ast::ResolveType::Ignore) {
        return finish(false, false);
      }
      settle(program, *run, false);
      // FAIL keeps the rows the statement wrote before this one.
      if (err.kind() == VarloError::Kind::Raise && err.number() == 2) {
        auto kept = TRY(keep_changes_for_fail(program, state, pager));
        if (kept.kind == InsnFunctionStepResult::Kind::IO) {
          run->failed = std::move(err);
          return kept;
        }
      }
      state.active_op_state.clear();
      return ombry::err(std::move(err));
    }
    switch (*r) {
      case StepResult::Row:
        continue;
      case StepResult::Done:
        return finish(true, false);
      case StepResult::IO:
      case StepResult::IoPending:
        if (run->state.pending_io) {
          io::IOCompletions c = std::move(*run->state.pending_io);
          run->state.pending_io.reset();
          return InsnFunctionStepResult::wait(std::move(c));
        }
        return InsnFunctionStepResult::yield_io();
      case StepResult::Busy:
        // The nested run stays in the slot and resumes on the next step.
        return ombry::err(VarloError::busy());
      case StepResult::Interrupt:
        // The nested run was aborted: it cannot resume, and the caller is
        // interrupted with it.
        settle(program, *run, false);
        state.active_op_state.clear();
        return ombry::err(VarloError::interrupt());
    }
  }
}

}  // namespace qorda_core::vdbe
