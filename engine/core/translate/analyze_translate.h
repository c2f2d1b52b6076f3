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

// The statistics of a dropped object go with it: deletes the rows of
// sqlite_stat1 in database `db` whose tbl (`column` 0) or idx (`column` 1)
// names `name` (ASCII case folded). Emits nothing when the database has no
// sqlite_stat1.
VResult<void> emit_clear_stat_rows(vdbe::ProgramBuilder& program, const schema::Schema& cat,
                                   std::size_t db, std::size_t column, std::string_view name);

}  // namespace qorda_core
