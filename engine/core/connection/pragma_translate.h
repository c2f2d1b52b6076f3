// PRAGMA statements other than pragma_list: the read form (no value, or an
// argument that selects what to list), the set form (a new setting) and
// the integrity checks. Most answers and settings take effect while the
// statement compiles; header cookies, page counts, journal mode and
// checkpoints are compiled into instructions. The program's transaction is
// marked here. A setting's value never appears in an error text.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_pragma_statement(const qorda_parser::ast::Stmt::Pragma& stmt,
                                         translate::emitter::Resolver& resolver,
                                         vdbe::ProgramBuilder& program,
                                         const translate::TranslateOptions& options,
                                         vdbe::ConnectionPort* connection);

}  // namespace qorda_core
