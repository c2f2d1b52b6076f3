#include "engine/core/translate/transaction_translate.h"

#include "engine/core/functions/functions.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/cdc_translate.h"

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

VResult<void> translate_tx_commit(ast::Stmt::Commit&, translate::emitter::Resolver& resolver,
                                  vdbe::ProgramBuilder& program) {
  namespace insn = vdbe::insn;
  const auto& info = program.capture_data_changes;
  if (!info || info->layout() == vdbe::CdcVersion::V1) {
    program.emit_insn(insn::AutoCommit{true, false});
    return {};
  }
  // The commit row: only for a transaction that captured a change (which
  // fixed its transaction id; -1 means none did).
  const std::size_t none = program.alloc_register();
  program.emit_insn(insn::Integer{-1, none});
  auto txn_id = functions::lookup_scalar("conn_txn_id", 1);
  if (!txn_id.ok() || !txn_id.value()) {
    return ombry::err(VarloError::parse("no function conn_txn_id"));
  }
  const std::size_t id = program.alloc_register();
  program.emit_insn(insn::Function{0, none, id, vdbe::FuncCtx{std::move(txn_id).value(), 1}});
  const vdbe::BranchOffset commit = program.allocate_label();
  program.emit_insn(insn::Eq{id, none, commit, vdbe::CmpInsFlags{}, std::nullopt});
  // The row joins the transaction being committed: no subtransaction of
  // its own.
  program.flags.stmt_journal_possible = false;
  if (auto cdc = TRY(prepare_cdc_if_necessary(program, resolver.schema(), std::nullopt))) {
    TRY(emit_cdc_commit_insns(program, resolver, cdc->cursor));
  }
  TRY(program.preassign_label_to_next_insn(commit));
  program.emit_insn(insn::AutoCommit{true, false});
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
