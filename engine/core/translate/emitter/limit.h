// LIMIT and OFFSET counters: loaded once, before a plan's main loop, into
// registers recorded in the translation context, where the result-row
// emitter and the sorters find them. A limit of zero skips the loop.
#pragma once

#include <optional>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {

// `label_main_loop_end` must be set. Emits nothing without a LIMIT.
VResult<void> init_limit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                         const std::optional<ast::Box<ast::Expr>>& limit,
                         const std::optional<ast::Box<ast::Expr>>& offset);

}  // namespace qorda_core::translate::emitter
