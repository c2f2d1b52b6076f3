// Handlers of the instruction kinds whose behaviour is not built yet: each
// refuses with a coded error and changes nothing.
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

#define OMBRY_NOT_BUILT(handler)                                                           \
  VResult<InsnFunctionStepResult> handler(const Program&, ProgramState&, const Insn& insn, \
                                          const std::shared_ptr<storage::Pager>&) {        \
    return ombry::err(not_supported_insn(insn));                                           \
  }
OMBRY_NOT_BUILT(op_populate_materialized_views)
#undef OMBRY_NOT_BUILT

}  // namespace qorda_core::vdbe
