#include "engine/core/vdbe/program.h"

#include <cstdio>
#include <new>

#include "engine/core/vdbe/array/array.h"
#include "engine/core/vdbe/explain.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

namespace {

using storage::TransactionState;

void saturating_inc(std::uint64_t& n) {
  if (n != ~std::uint64_t{0}) ++n;
}

TransactionState::Kind tx_kind(storage::PagerConnection& conn) {
  auto s = TransactionState::decode(conn.transaction_state_byte());
  return s ? s->kind : TransactionState::Kind::None;
}

// The run is over because the connection was closed: an open write
// transaction is rolled back first.
VResult<void> check_closed(const Program& program, const std::shared_ptr<storage::Pager>& pager) {
  if (!program.connection || !program.connection->is_closed()) return {};
  auto& conn = program.connection->pager_connection();
  auto state = TransactionState::decode(conn.transaction_state_byte());
  if (!state) {
    return ombry::err(VarloError::internal("Invalid TransactionState discriminant: " +
                                           std::to_string(conn.transaction_state_byte())));
  }
  if (state->kind == TransactionState::Kind::Write && pager) (void)pager->rollback_tx(conn);
  return ombry::err(VarloError::internal("Connection closed"));
}

// The per-instruction checks of a run's connection, taken once per step
// call: a port that shows its flags is read without a call.
struct StopChecks {
  explicit StopChecks(ConnectionPort* conn)
      : conn(conn),
        interrupt(conn ? conn->interrupt_flag() : nullptr),
        closed(conn ? conn->closed_flag() : nullptr),
        progress(conn && conn->has_progress_handler()) {}

  bool interrupted() const {
    return interrupt ? interrupt->load(std::memory_order_relaxed) : conn->is_interrupted();
  }
  bool is_closed() const {
    return closed ? closed->load(std::memory_order_relaxed) : conn->is_closed();
  }

  ConnectionPort* conn;
  const std::atomic<bool>* interrupt;
  const std::atomic<bool>* closed;
  bool progress;
};

bool interrupt_requested(const StopChecks& checks, ProgramState& state) {
  if (!checks.conn) return false;
  bool stop = checks.interrupted() ||
              (checks.progress && checks.conn->should_interrupt_for_progress(state.insn_count));
  if (stop) state.execution_status = ExecutionStatus::InterruptRequested;
  return stop || state.execution_status == ExecutionStatus::InterruptRequested;
}

void trace_insn(const Program& program, ProgramState& state, const Insn& insn) {
  if (state.trace_snapshot) {
    const auto& snap = *state.trace_snapshot;
    for (std::size_t i = 0; i < std::min(snap.size(), state.registers.size()); ++i) {
      const Register& now = state.registers[i];
      if (now.debug() == snap[i].debug()) continue;
      if (now.is_record()) {
        std::fprintf(stderr, "R[%zu] = <record>\n", i);
      } else if (now.is_aggregate()) {
        std::fprintf(stderr, "R[%zu] = <aggregate>\n", i);
      } else {
        std::fprintf(stderr, "R[%zu] = %s\n", i, now.value().display().c_str());
      }
    }
  }
  state.trace_snapshot.reset();
  if (insn_kind(insn) == InsnKind::Init) std::fprintf(stderr, "VDBE Trace:\n");
  std::fprintf(stderr, "%s\n", insn_to_row_with_comment(*program.prepared, state.pc).c_str());
  std::vector<Register> copy;
  copy.reserve(state.registers.size());
  for (const auto& r : state.registers) copy.push_back(r.clone());
  state.trace_snapshot = std::move(copy);
}

// One instruction. Memory running out inside it (a container that cannot
// grow) ends the run with the coded error and the usual rollback, never the
// host process.
VResult<InsnFunctionStepResult> run_handler(InsnFunction handler, const Program& program,
                                            ProgramState& state, const Insn& insn,
                                            const std::shared_ptr<storage::Pager>& pager) {
  try {
    return handler(program, state, insn, pager);
  } catch (const std::bad_alloc&) {
    return ombry::err(VarloError::out_of_memory());
  }
}

VResult<StepResult> step_normal(const Program& program, ProgramState& state,
                                const std::shared_ptr<storage::Pager>& pager,
                                const io::Waker* waker) {
  TRY(check_closed(program, pager));
  // Comparisons under a custom collation ask the connection for it.
  if (program.connection && !state.collations) state.collations = program.connection->collations();
  // Comparisons carrying the array flag compare two arrays element by element.
  if (!state.compare_arrays) state.compare_arrays = array::compare_arrays;
  // The program does not change while it runs: its instructions are read
  // through one pointer and count taken here.
  const auto& insns = program.prepared->insns;
  const std::pair<Insn, std::size_t>* const code = insns.data();
  const std::size_t code_size = insns.size();
  ConnectionPort* const conn = program.connection.get();
  // The instruction trace is switched per connection between statements,
  // never by an instruction of this run: asked once per call.
  const bool tracing = conn && conn->trace_enabled();
  const StopChecks checks(conn);
  for (;;) {
    if (interrupt_requested(checks, state)) [[unlikely]] {
      TRY(program.abort(state, pager, nullptr));
      return StepResult::Interrupt;
    }
    if (state.pending_io) [[unlikely]] {
      const io::Completion& c = state.pending_io->single;
      if (!c.finished()) {
        if (waker) c.set_waker(*waker);
        return StepResult::IO;
      }
      if (auto e = c.get_error()) {
        VarloError err = (pager && pager->is_checkpointing())
                             ? VarloError::checkpoint_failed(e->to_string())
                             : VarloError::completion(*e);
        state.pending_io.reset();
        (void)program.abort(state, pager, &err);
        return ombry::err(std::move(err));
      }
      state.pending_io.reset();
    }
    state.result_row.reset();
    if (state.pc >= code_size) [[unlikely]] {
      return ombry::err(VarloError::internal("program counter " + std::to_string(state.pc) +
                                             " is past the end of the program"));
    }
    const Insn& insn = code[state.pc].first;
    const InsnFunction handler = kInsnHandlers[static_cast<std::size_t>(insn_kind(insn))];
    if (tracing) [[unlikely]]
      trace_insn(program, state, insn);
    saturating_inc(state.insn_count);
    auto result = run_handler(handler, program, state, insn, pager);
    if (!result.ok()) [[unlikely]] {
      VarloError err = std::move(result).error();
      if (err.kind() == VarloError::Kind::Busy) return StepResult::Busy;
      // A nested run that was interrupted interrupts its caller: the run
      // ends as any interrupted run does, never as a resumable busy one.
      if (err.kind() == VarloError::Kind::Interrupt) {
        TRY(program.abort(state, pager, nullptr));
        return StepResult::Interrupt;
      }
      if (err.kind() == VarloError::Kind::BusySnapshot && program.connection &&
          tx_kind(program.connection->pager_connection()) == TransactionState::Kind::None) {
        return StepResult::Busy;
      }
      (void)program.abort(state, pager, &err);
      return ombry::err(std::move(err));
    }
    // Read in place: moving the outcome out would build and destroy a
    // second one on every instruction.
    InsnFunctionStepResult& r = result.value();
    // Most instructions go on to the next: that case is taken first.
    if (r.kind == InsnFunctionStepResult::Kind::Step) [[likely]] {
      saturating_inc(state.handler_count);
      if (conn && checks.is_closed()) [[unlikely]]
        TRY(check_closed(program, pager));
      continue;
    }
    switch (r.kind) {
      case InsnFunctionStepResult::Kind::Step:
        continue;
      case InsnFunctionStepResult::Kind::Row:
        saturating_inc(state.handler_count);
        return StepResult::Row;
      case InsnFunctionStepResult::Kind::Done:
        saturating_inc(state.handler_count);
        return StepResult::Done;
      case InsnFunctionStepResult::Kind::IO:
        if (!r.io) {
          if (waker) waker->wake();
          return StepResult::IoPending;
        }
        if (waker) r.io->single.set_waker(*waker);
        state.pending_io = std::move(r.io);
        if (state.pending_io->single.finished()) {
          TRY(check_closed(program, pager));
          continue;
        }
        return StepResult::IO;
    }
  }
}

VResult<StepResult> step_explain(const Program& program, ProgramState& state,
                                 const std::shared_ptr<storage::Pager>& pager) {
  TRY(check_closed(program, pager));
  if (program.connection && program.connection->is_interrupted()) return StepResult::Interrupt;
  saturating_inc(state.insn_count);
  const PreparedProgram& p = *program.prepared;
  if (state.pc >= p.insns.size()) return StepResult::Done;
  if (state.registers.size() < 8) state.registers.resize(8);
  ExplainRow row = insn_to_row(p, state.pc);
  state.registers[0].set_value(types::Value::integer(state.pc));
  state.registers[1].set_value(types::Value::text(std::string(row.opcode)));
  state.registers[2].set_value(types::Value::integer(row.p1));
  state.registers[3].set_value(types::Value::integer(row.p2));
  state.registers[4].set_value(types::Value::integer(row.p3));
  state.registers[5].set_value(std::move(row.p4));
  state.registers[6].set_value(types::Value::integer(row.p5));
  state.registers[7].set_value(types::Value::text(std::move(row.comment)));
  state.result_row = std::make_pair(std::size_t{0}, std::size_t{8});
  ++state.pc;
  return StepResult::Row;
}

VResult<StepResult> step_explain_query_plan(const Program& program, ProgramState& state,
                                            const std::shared_ptr<storage::Pager>& pager) {
  TRY(check_closed(program, pager));
  const auto& insns = program.prepared->insns;
  if (state.registers.size() < 4) state.registers.resize(4);
  for (;;) {
    if (program.connection && program.connection->is_interrupted()) return StepResult::Interrupt;
    saturating_inc(state.insn_count);
    if (state.pc >= insns.size()) return StepResult::Done;
    const auto* e = insns[state.pc].first.get_if<insn::Explain>();
    if (!e) {
      ++state.pc;
      TRY(check_closed(program, pager));
      continue;
    }
    state.registers[0].set_value(types::Value::integer(static_cast<std::int64_t>(e->p1)));
    state.registers[1].set_value(
        types::Value::integer(e->p2 ? static_cast<std::int64_t>(*e->p2) : 0));
    state.registers[2].set_value(types::Value::integer(0));
    state.registers[3].set_value(types::Value::text(e->detail));
    state.result_row = std::make_pair(std::size_t{0}, std::size_t{4});
    ++state.pc;
    return StepResult::Row;
  }
}

}  // namespace

VResult<StepResult> Program::step(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                                  QueryMode mode, const io::Waker* waker) const {
  state.execution_status = ExecutionStatus::Running;
  VResult<StepResult> r = StepResult::Done;
  switch (mode) {
    case QueryMode::Normal:
      r = step_normal(*this, state, pager, waker);
      break;
    case QueryMode::Explain:
      r = step_explain(*this, state, pager);
      break;
    case QueryMode::ExplainQueryPlan:
      r = step_explain_query_plan(*this, state, pager);
      break;
  }
  if (!r.ok()) {
    state.execution_status = ExecutionStatus::Failed;
  } else if (*r == StepResult::Interrupt) {
    state.execution_status = ExecutionStatus::Interrupted;
  } else if (*r == StepResult::Done) {
    state.execution_status = ExecutionStatus::Finished;
  }
  return r;
}

}  // namespace qorda_core::vdbe
