// BEGIN, COMMIT/END and ROLLBACK compiled into their short programs. The
// instructions do the work when the program runs: BEGIN only leaves
// auto-commit mode (DEFERRED) or first takes the write transaction
// (IMMEDIATE, EXCLUSIVE; CONCURRENT asks for a concurrent one); COMMIT and
// ROLLBACK return to auto-commit mode by committing or rolling back.
// SAVEPOINT, RELEASE and ROLLBACK TO work on the connection's named
// savepoints.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_tx_begin(qorda_parser::ast::Stmt::Begin& stmt,
                                 translate::emitter::Resolver& resolver,
                                 vdbe::ProgramBuilder& program);
VResult<void> translate_tx_commit(qorda_parser::ast::Stmt::Commit& stmt,
                                  translate::emitter::Resolver& resolver,
                                  vdbe::ProgramBuilder& program);
VResult<void> translate_rollback(qorda_parser::ast::Stmt::Rollback& stmt,
                                 vdbe::ProgramBuilder& program);
// SAVEPOINT, RELEASE and ROLLBACK TO: one Savepoint instruction each.
VResult<void> translate_savepoint(qorda_parser::ast::Stmt::Savepoint& stmt,
                                  vdbe::ProgramBuilder& program);
VResult<void> translate_release(qorda_parser::ast::Stmt::Release& stmt,
                                vdbe::ProgramBuilder& program);

}  // namespace qorda_core
