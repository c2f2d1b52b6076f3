// VACUUM and VACUUM INTO: one instruction each. Plain VACUUM rebuilds the
// main database in place and needs the database's vacuum switch; VACUUM
// INTO writes a compacted copy of one database to a new file.
#pragma once

#include "engine/core/translate/translate.h"

namespace qorda_core {

VResult<void> translate_vacuum(const qorda_parser::ast::Stmt::Vacuum& stmt,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options);

}  // namespace qorda_core
