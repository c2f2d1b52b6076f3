// Materialized views as statements: CREATE MATERIALIZED VIEW allocates the
// view's B-tree, its state table and the state table's index, writes their
// three schema rows, re-reads them and fills the view from its SELECT; DROP
// VIEW of one removes all three; a write to a table a view reads
// recomputes the view in the same statement.
#pragma once

#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_create_materialized_view(
    qorda_parser::ast::Stmt::CreateMaterializedView& stmt, translate::emitter::Resolver& resolver,
    vdbe::ProgramBuilder& program, const translate::TranslateOptions& options);

// The stored definition: "CREATE MATERIALIZED VIEW {name}[({columns})] AS {select}".
std::string create_materialized_view_to_str(
    const qorda_parser::ast::Stmt::CreateMaterializedView& stmt);

VResult<void> translate_drop_materialized_view(qorda_parser::ast::Stmt::DropView& stmt,
                                               translate::emitter::Resolver& resolver,
                                               vdbe::ProgramBuilder& program);

VResult<void> maintain_materialized_views(std::string_view table,
                                          translate::emitter::Resolver& resolver,
                                          vdbe::ProgramBuilder& program,
                                          const translate::TranslateOptions& options);

}  // namespace qorda_core
