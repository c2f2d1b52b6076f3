// CREATE TABLE compiled into its program: it stamps a fresh file with
// format 4 and UTF-8, creates the table's B-tree and one B-tree per
// automatic index (UNIQUE and non-rowid PRIMARY KEY sets), writes their
// rows into sqlite_schema, bumps the schema cookie and has the connection
// read the new rows into its catalogue.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_create_table(qorda_parser::ast::Stmt::CreateTable& stmt,
                                     translate::emitter::Resolver& resolver,
                                     vdbe::ProgramBuilder& program,
                                     const translate::TranslateOptions& options);

// One row of sqlite_schema through the open write cursor `cursor`; the root
// page comes from register `root_reg`; `sql` none writes NULL.
void emit_schema_entry(vdbe::ProgramBuilder& program, std::size_t cursor, std::string_view type,
                       std::string_view name, std::string_view tbl_name, std::size_t root_reg,
                       const std::optional<std::string>& sql);

}  // namespace qorda_core
