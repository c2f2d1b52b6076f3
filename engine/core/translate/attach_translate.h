// ATTACH and DETACH compiled into calls of the attach() and detach()
// functions: the work happens when the program runs. A simple operand (a
// bare name, lowered; a string literal; a qualified name as its text) is a
// constant; anything else is evaluated at run time. Both are refused unless
// the database was opened with the attach feature.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_attach(qorda_parser::ast::Stmt::Attach& stmt,
                               translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options);
VResult<void> translate_detach(qorda_parser::ast::Stmt::Detach& stmt,
                               translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options);

}  // namespace qorda_core
