// DELETE compiled into two passes: the rowids of the rows the WHERE clause
// (with LIMIT and OFFSET) selects are collected first, then each row still
// present loses its index entries and its record. The first pass runs to
// its end before anything is deleted, so a subquery over the same table
// (NOT IN (SELECT ... LIMIT n)) sees the table as it was.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_delete(qorda_parser::ast::Stmt::Delete& stmt,
                               translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options);

}  // namespace qorda_core
