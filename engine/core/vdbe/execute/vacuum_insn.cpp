// Vacuum and VacuumInto: each drives a VacuumRun that the connection makes,
// keeping it in the program state while it waits for I/O. A failure gives
// back what the run holds before the error goes up.
#include <functional>
#include <memory>

#include "common/log.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

constexpr std::string_view kTarget = "vdbe::vacuum";

using Make = std::function<VResult<std::unique_ptr<VacuumRun>>(ConnectionPort&)>;

VResult<InsnFunctionStepResult> drive(const Program& program, ProgramState& state,
                                      VacuumRun::Kind kind, const Make& make,
                                      std::string_view cleanup_log) {
  if (!program.connection) return ombry::err(VarloError::internal("VACUUM needs a connection"));
  if (!state.vacuum_run) {
    std::unique_ptr<VacuumRun> made = TRY(make(*program.connection));
    if (!made) return advance(state);
    state.vacuum_run = std::move(made);
  } else if (state.vacuum_run->kind() != kind) {
    return ombry::err(VarloError::internal(
        kind == VacuumRun::Kind::Into ? "VACUUM INTO resumed with incompatible VACUUM state"
                                      : "VACUUM resumed with incompatible VACUUM state"));
  }
  auto r = state.vacuum_run->step();
  if (r.ok() && r.value().is_io()) return InsnFunctionStepResult::wait(std::move(r.value()).io());
  std::shared_ptr<VacuumRun> run = std::move(state.vacuum_run);
  state.vacuum_run.reset();
  if (r.ok()) return advance(state);
  auto cleaned = run->cleanup();
  if (!cleaned.ok()) {
    OMBRY_LOG(error, kTarget, std::string(cleanup_log) + cleaned.error().to_string());
  }
  return ombry::err(std::move(r).error());
}

}  // namespace

VResult<InsnFunctionStepResult> op_vacuum(const Program& program, ProgramState& state,
                                          const Insn& insn,
                                          const std::shared_ptr<storage::Pager>&) {
  const auto* op = TRY(insn_of<insn::Vacuum>(insn));
  const std::size_t db = op->db;
  return drive(
      program, state, VacuumRun::Kind::InPlace,
      [db](ConnectionPort& c) { return c.start_vacuum(db); },
      "VACUUM cleanup failed after error: ");
}

VResult<InsnFunctionStepResult> op_vacuum_into(const Program& program, ProgramState& state,
                                               const Insn& insn,
                                               const std::shared_ptr<storage::Pager>&) {
  const auto* op = TRY(insn_of<insn::VacuumInto>(insn));
  return drive(
      program, state, VacuumRun::Kind::Into,
      [op](ConnectionPort& c) { return c.start_vacuum_into(op->schema_name, op->dest_path); },
      "VACUUM INTO cleanup failed after error: ");
}

}  // namespace qorda_core::vdbe
