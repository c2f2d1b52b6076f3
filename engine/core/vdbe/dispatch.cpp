#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

#define OMBRY_DISPATCH_NO_FIELD(T, name)
#define OMBRY_DISPATCH_ENTRY(no, Kind, listed, handler, fields) &handler,
const InsnFunction kInsnHandlers[kInsnKindCount] = {
    OMBRY_INSN_TABLE(OMBRY_DISPATCH_ENTRY, OMBRY_DISPATCH_NO_FIELD)};
#undef OMBRY_DISPATCH_ENTRY
#undef OMBRY_DISPATCH_NO_FIELD

InsnFunction insn_handler(InsnKind kind) { return kInsnHandlers[static_cast<std::size_t>(kind)]; }

VarloError not_supported_insn(const Insn& insn) {
  return VarloError::parse(std::string(insn_name(insn)) + " is not supported yet");
}

VarloError wrong_handler(const Insn& insn) {
  return VarloError::internal("internal error: entered unreachable code: " +
                              std::string(insn_name(insn)) + " dispatched to the wrong handler");
}

VResult<InsnFunctionStepResult> jump_to_unresolved(ProgramState& state,
                                                   const BranchOffset& target) {
  state.pc = TRY(target.as_offset());
  return InsnFunctionStepResult::step();
}

}  // namespace qorda_core::vdbe
