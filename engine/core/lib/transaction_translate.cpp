#include "engine/core/lib/transaction_translate.h"

#include "engine/core/schema/schema.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;

VResult<void> translate_tx_begin(ast::Stmt::Begin& stmt, translate::emitter::Resolver& resolver,
                                 vdbe::ProgramBuilder& program) {
  const ast::TransactionType type = stmt.typ.value_or(ast::TransactionType::Deferred);
  if (type != ast::TransactionType::Deferred) {
    const vdbe::TransactionMode main_mode = type == ast::TransactionType::Concurrent
                                                ? vdbe::TransactionMode::Concurrent
                                                : vdbe::TransactionMode::Write;
    // This connection has neither a temporary nor attached databases yet,
    // so the main database is the only one to begin on.
    program.emit_insn(vdbe::insn::Transaction{0, main_mode, resolver.schema().schema_version});
  }
  program.emit_insn(vdbe::insn::AutoCommit{false, false});
  return {};
}

VResult<void> translate_tx_commit(ast::Stmt::Commit&, translate::emitter::Resolver&,
                                  vdbe::ProgramBuilder& program) {
  program.emit_insn(vdbe::insn::AutoCommit{true, false});
  return {};
}

VResult<void> translate_rollback(ast::Stmt::Rollback& stmt, vdbe::ProgramBuilder& program) {
  if (stmt.savepoint_name) {
    program.emit_insn(
        vdbe::insn::Savepoint{vdbe::SavepointOp::RollbackTo, stmt.savepoint_name->value});
    return {};
  }
  program.emit_insn(vdbe::insn::AutoCommit{true, true});
  program.flags.rollback_on_halt = true;
  return {};
}

VResult<void> translate_savepoint(ast::Stmt::Savepoint& stmt, vdbe::ProgramBuilder& program) {
  program.emit_insn(vdbe::insn::Savepoint{vdbe::SavepointOp::Begin, stmt.name.value});
  return {};
}

VResult<void> translate_release(ast::Stmt::Release& stmt, vdbe::ProgramBuilder& program) {
  program.emit_insn(vdbe::insn::Savepoint{vdbe::SavepointOp::Release, stmt.name.value});
  return {};
}

}  // namespace qorda_core
