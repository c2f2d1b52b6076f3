// The handlers of every instruction kind, one signature (InsnFunction), as
// the dispatch table lists them. Each handler receives the instruction at
// the state's pc and fulfils the contract of InsnFunctionStepResult. A kind
// whose behaviour is not built yet answers ParseError "<Kind> is not
// supported yet".
#pragma once

#include "engine/core/vdbe/program.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

// The key description of a schema index: its columns in order, then the
// rowid (Binary, ascending) when the index stores one.
types::IndexInfo index_info_of(const schema::Index& index);

#define OMBRY_HANDLER_NO_FIELD(T, name)
#define OMBRY_HANDLER_DECL(no, Kind, listed, handler, fields)                          \
  VResult<InsnFunctionStepResult> handler(const Program& program, ProgramState& state, \
                                          const Insn& insn,                            \
                                          const std::shared_ptr<storage::Pager>& pager);
OMBRY_INSN_TABLE(OMBRY_HANDLER_DECL, OMBRY_HANDLER_NO_FIELD)
#undef OMBRY_HANDLER_DECL
#undef OMBRY_HANDLER_NO_FIELD

// The handler table insn_handler reads; the interpreter loop indexes it in
// place.
extern const InsnFunction kInsnHandlers[kInsnKindCount];

// The ParseError of a kind that is not built yet.
VarloError not_supported_insn(const Insn& insn);

// The instruction's operands as its kind, or an internal error when the
// dispatch handed a handler another kind.
// The InternalError of an instruction handed to another kind's handler.
VarloError wrong_handler(const Insn& insn);
// Inlined into every handler: the error is built out of line.
template <class K>
[[gnu::always_inline]] inline VResult<const K*> insn_of(const Insn& insn) {
  if (const K* k = insn.get_if<K>()) [[likely]]
    return k;
  return ombry::err(wrong_handler(insn));
}

// jump_to for a target that is not a resolved offset: an error.
VResult<InsnFunctionStepResult> jump_to_unresolved(ProgramState& state, const BranchOffset& target);
// Sets pc to the target and continues. A resolved target, the only kind a
// built program holds, is taken inline.
inline VResult<InsnFunctionStepResult> jump_to(ProgramState& state, const BranchOffset& target) {
  if (target.is_offset()) [[likely]] {
    state.pc = target.as_offset_int();
    return InsnFunctionStepResult::step();
  }
  return jump_to_unresolved(state, target);
}
// A RAISE(FAIL) met in a trigger of a top-level statement: the statement
// ends as FAIL ends it, keeping what it wrote before the failing row (an
// IO result asks to be called again); elsewhere nothing is done.
VResult<InsnFunctionStepResult> keep_changes_for_fail(const Program& program, ProgramState& state,
                                                      const std::shared_ptr<storage::Pager>& pager);
inline InsnFunctionStepResult advance(ProgramState& state) {
  ++state.pc;
  return InsnFunctionStepResult::step();
}

}  // namespace qorda_core::vdbe

// For a VResult<IOResult<T>> inside a handler: returns the error, or the
// wait for the completion (pc unchanged), else yields the value.
#define OMBRY_VTRY_IO(expr)                                                         \
  ({                                                                                \
    auto&& ombry_vtry_r_ = (expr);                                                  \
    if (!ombry_vtry_r_.ok()) return ::ombry::err(std::move(ombry_vtry_r_).error()); \
    if (ombry_vtry_r_.value().is_io()) {                                            \
      return ::qorda_core::vdbe::InsnFunctionStepResult::wait(                      \
          std::move(ombry_vtry_r_.value()).io());                                   \
    }                                                                               \
    std::move(ombry_vtry_r_.value()).value();                                       \
  })
