#include "engine/core/translate/emitter/values.h"

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace insn = vdbe::insn;

namespace {

std::size_t result_start(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, std::size_t n) {
  if (!t_ctx.result_start_reg) t_ctx.result_start_reg = program.alloc_registers(n);
  program.result_cols_start_reg = *t_ctx.result_start_reg;
  return *t_ctx.result_start_reg;
}

// Every row writes the same registers, so no value of a row may be hoisted
// into the start-up code.
VResult<void> emit_row(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, const SelectPlan& plan,
                       const std::vector<ast::Box<ast::Expr>>& row, std::size_t start) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const UnionTargetScope scope(
        program, i < plan.result_columns.size() ? plan.result_columns[i].union_target : nullptr);
    TRY(emit_expr_no_constant_opt(program, &plan.table_references, *row[i], start + i,
                                  t_ctx.resolver));
  }
  return {};
}

}  // namespace

VResult<std::size_t> emit_values_in_subquery(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                             TranslateCtx& t_ctx, std::size_t yield_reg) {
  const std::size_t n = plan.values.at(0).size();
  const std::size_t start = result_start(program, t_ctx, n);
  for (const auto& row : plan.values) {
    TRY(emit_row(program, t_ctx, plan, row, start));
    program.emit_insn(insn::Yield{yield_reg, BranchOffset::offset(0), start, n});
  }
  return start;
}

VResult<std::size_t> emit_toplevel_values(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                          TranslateCtx& t_ctx) {
  const std::size_t y = program.alloc_register();
  const BranchOffset defined = program.allocate_label();
  const BranchOffset body = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{y, defined, body});
  TRY(program.preassign_label_to_next_insn(body));
  const std::size_t r = TRY(emit_values_in_subquery(program, plan, t_ctx, y));
  program.emit_insn(insn::EndCoroutine{y});
  TRY(program.preassign_label_to_next_insn(defined));
  // Restarts the coroutine for the consuming loop, which follows directly.
  program.emit_insn(insn::InitCoroutine{y, BranchOffset::offset(0), body});
  const BranchOffset end = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::Yield{y, end, 0, 0});
  const BranchOffset skip = program.allocate_label();
  if (t_ctx.offset_reg) program.emit_insn(insn::IfPos{*t_ctx.offset_reg, skip, 1});
  const std::size_t n = plan.values.at(0).size();
  // The destination reads a stable copy while the coroutine owns R.
  const std::size_t c = program.alloc_registers(n);
  for (std::size_t i = 0; i < n; ++i) program.emit_insn(insn::Copy{r + i, c + i, 0});
  TRY(emit_values_to_destination(program, plan, t_ctx, c, n, end));
  TRY(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(end));
  return c;
}

VResult<void> emit_values_to_destination(vdbe::ProgramBuilder& program, const SelectPlan& plan,
                                         TranslateCtx& t_ctx, std::size_t start, std::size_t count,
                                         BranchOffset limit_exit) {
  using QD = QueryDestination;
  const auto& dest = plan.query_destination.v;
  if (auto* ei = std::get_if<QD::EphemeralIndex>(&dest);
      ei && ei->index && !ei->is_delete && ei->index->columns.size() != count) {
    return ombry::err(VarloError::corrupt("VALUES column count " + std::to_string(count) +
                                          " does not match index column count " +
                                          std::to_string(ei->index->columns.size())));
  }
  if (std::holds_alternative<QD::RowSet>(dest)) {
    return ombry::err(
        VarloError::internal("RowSet query destination should not be used in values emission"));
  }
  TRY(emit_columns_to_destination(program, plan.query_destination, start, count));
  // Any destination stops at the LIMIT: a scalar subquery keeps its first
  // row, an EXISTS stops looking.
  if (t_ctx.limit_ctx)
    program.emit_insn(insn::DecrJumpZero{t_ctx.limit_ctx->reg_limit, limit_exit});
  return {};
}

VResult<std::size_t> emit_values(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                 TranslateCtx& t_ctx) {
  using QD = QueryDestination;
  const auto& dest = plan.query_destination.v;
  if (auto* y = std::get_if<QD::CoroutineYield>(&dest)) {
    return emit_values_in_subquery(program, plan, t_ctx, y->yield_reg);
  }
  const std::size_t n = plan.values.at(0).size();
  if (plan.values.size() > 1) {
    // EXISTS needs no row's values, unless LIMIT or OFFSET may leave none.
    if (auto* e = std::get_if<QD::ExistsSubqueryResult>(&dest); e && !plan.limit && !plan.offset) {
      program.emit_insn(insn::Integer{1, e->result_reg});
      return result_start(program, t_ctx, n);
    }
    return emit_toplevel_values(program, plan, t_ctx);
  }
  const std::size_t start = result_start(program, t_ctx, n);
  const BranchOffset done = program.allocate_label();
  if (t_ctx.offset_reg) program.emit_insn(insn::IfPos{*t_ctx.offset_reg, done, 1});
  TRY(emit_row(program, t_ctx, plan, plan.values[0], start));
  TRY(emit_values_to_destination(program, plan, t_ctx, start, n, done));
  TRY(program.preassign_label_to_next_insn(done));
  return start;
}

}  // namespace qorda_core::translate::emitter
