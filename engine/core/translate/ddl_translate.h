// CREATE TABLE compiled into its program: it stamps a fresh file with
// format 4 and UTF-8, creates the table's B-tree and one B-tree per
// automatic index (UNIQUE and non-rowid PRIMARY KEY sets), writes their
// rows into sqlite_schema, bumps the schema cookie and has the connection
// read the new rows into its catalogue.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/cdc_translate.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_create_table(qorda_parser::ast::Stmt::CreateTable& stmt,
                                     translate::emitter::Resolver& resolver,
                                     vdbe::ProgramBuilder& program,
                                     const translate::TranslateOptions& options);

// CREATE VIRTUAL TABLE: its module must be registered; none is, so the
// statement is refused with the unknown module's name.
VResult<void> translate_create_virtual_table(qorda_parser::ast::CreateVirtualTable& stmt,
                                             translate::emitter::Resolver& resolver,
                                             vdbe::ProgramBuilder& program,
                                             const translate::TranslateOptions& options);

// DROP TABLE [IF EXISTS]: the table's schema rows (its own, its indexes'
// and triggers'), the B-trees of its indexes and of the table, its
// sqlite_sequence row, then the catalogue change and the cookie bump.
VResult<void> translate_drop_table(qorda_parser::ast::Stmt::DropTable& stmt,
                                   translate::emitter::Resolver& resolver,
                                   vdbe::ProgramBuilder& program);

// Deletes every row of `table` (in database `db`) whose column `column`
// equals `value` under ASCII case folding and, when `type` is given, whose
// first column is `type`.
VResult<void> emit_delete_rows_matching(vdbe::ProgramBuilder& program,
                                        const std::shared_ptr<const schema::BTreeTable>& table,
                                        std::size_t db, std::size_t column, std::string_view value,
                                        std::optional<std::string_view> type,
                                        const CdcSchemaCapture* cdc = nullptr);

// Deletes every sqlite_schema row whose column `column` (1 name, 2
// tbl_name) equals `value` under ASCII case folding and, when `type` is
// given, whose type is `type`.
VResult<void> emit_delete_schema_rows(vdbe::ProgramBuilder& program, const schema::Schema& cat,
                                      std::size_t column, std::string_view value,
                                      std::optional<std::string_view> type, std::size_t db = 0,
                                      const CdcSchemaCapture* cdc = nullptr);

// One row of sqlite_schema through the open write cursor `cursor`; the root
// page comes from register `root_reg`; `sql` none writes NULL.
void emit_schema_entry(vdbe::ProgramBuilder& program, std::size_t cursor, std::string_view type,
                       std::string_view name, std::string_view tbl_name, std::size_t root_reg,
                       const std::optional<std::string>& sql);
// The same row, recorded as a change when `cdc` captures it.
VResult<void> emit_schema_entry(vdbe::ProgramBuilder& program, std::size_t cursor,
                                std::string_view type, std::string_view name,
                                std::string_view tbl_name, std::size_t root_reg,
                                const std::optional<std::string>& sql,
                                const std::optional<CdcSchemaCapture>& cdc);

}  // namespace qorda_core
