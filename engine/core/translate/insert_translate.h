// INSERT ... VALUES compiled into its row loop: per row the values (or the
// column defaults) go into one register per column, the rowid is taken
// from the INTEGER PRIMARY KEY value or made new, NOT NULL and UNIQUE are
// checked (halting with 1299, 1555 or 2067 and "table.column"), every
// index gets its entry and the table its record.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_insert(qorda_parser::ast::Stmt::Insert& stmt,
                               translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options);

}  // namespace qorda_core
