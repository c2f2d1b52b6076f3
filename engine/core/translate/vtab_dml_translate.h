// INSERT, UPDATE and DELETE on a virtual table: every changed row is one
// call of the module's update entry through VUpdate, its arguments the old
// rowid (NULL for an insert), the new rowid (NULL lets the module choose)
// and the column values; a delete passes the old rowid and NULL only. The
// statement opens its own cursor on the table and begins the module's
// transaction before the first change. UPDATE and DELETE read the rows to
// change (rowid and new values) to their end first, so the module's scan
// never sees the statement's own changes.
#pragma once

#include <memory>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/dml_target.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::dml {

// The virtual table a statement's target names, or null when the name is
// no virtual table. A virtual table may not be changed from a trigger body
// (its module's side effects would escape the trigger), nor one whose
// module is not loaded.
VResult<std::shared_ptr<const schema::VirtualTable>> virtual_target(
    const schema::Schema& cat, const qorda_parser::ast::QualifiedName& name,
    const vdbe::ProgramBuilder& program);

VResult<void> translate_virtual_insert(qorda_parser::ast::Stmt::Insert& stmt,
                                       const std::shared_ptr<const schema::VirtualTable>& table,
                                       const TargetDatabase& where,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options);

VResult<void> translate_virtual_update(qorda_parser::ast::Update& stmt,
                                       const std::shared_ptr<const schema::VirtualTable>& table,
                                       const TargetDatabase& where,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options);

VResult<void> translate_virtual_delete(qorda_parser::ast::Stmt::Delete& stmt,
                                       const std::shared_ptr<const schema::VirtualTable>& table,
                                       const TargetDatabase& where,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options);

}  // namespace qorda_core::dml
