#include "engine/core/translate/emitter/expr_bridge.h"

#include "engine/core/functions/functions.h"

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/expr.h"

namespace qorda_core::translate::emitter {

VResult<std::size_t> emit_expr(vdbe::ProgramBuilder& program, const TableReferences* tables,
                               const ast::Expr& expr, std::size_t target, Resolver& resolver) {
  return translate_expr(program, tables, expr, target, resolver);
}

VResult<std::size_t> emit_expr_no_constant_opt(vdbe::ProgramBuilder& program,
                                               const TableReferences* tables, const ast::Expr& expr,
                                               std::size_t target, Resolver& resolver) {
  return translate_expr_no_constant_opt(program, tables, expr, target, resolver,
                                        NoConstantOptReason::RegisterReuse);
}

VResult<void> emit_condition(vdbe::ProgramBuilder& program, const TableReferences& tables,
                             const ast::Expr& expr, BranchOffset when_true, BranchOffset when_false,
                             Resolver& resolver) {
  ConditionMetadata meta;
  meta.jump_if_condition_is_true = false;
  meta.jump_target_when_true = when_true;
  meta.jump_target_when_false = when_false;
  meta.jump_target_when_null = when_false;
  return translate_condition_expr(program, &tables, expr, meta, resolver);
}

VResult<vdbe::AccumulatorFunc> resolve_accumulator(const Aggregate& aggregate) {
  const std::string_view name = agg_func_name(aggregate.func);
  const std::size_t arg_count = aggregate.func == AggFunc::CountStar ? 0 : aggregate.args.size();
  auto func = functions::resolve_aggregate(name, arg_count);
  if (!func) {
    return ombry::err(
        VarloError::parse("wrong number of arguments to function " + std::string(name) + "()"));
  }
  return vdbe::AccumulatorFunc{std::move(func), arg_count};
}

}  // namespace qorda_core::translate::emitter
