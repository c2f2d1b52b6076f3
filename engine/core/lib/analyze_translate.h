// ANALYZE: refills sqlite_stat1 of one database (created when missing)
// with each analysed table's row count and, per index, the average number
// of rows that share each leading group of key columns.
#pragma once

#include "engine/core/translate/translate.h"

namespace qorda_core {

VResult<void> translate_analyze(qorda_parser::ast::Stmt::Analyze& stmt,
                                translate::emitter::Resolver& resolver,
                                vdbe::ProgramBuilder& program,
                                const translate::TranslateOptions& options);

}  // namespace qorda_core
