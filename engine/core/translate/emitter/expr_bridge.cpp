#include "engine/core/translate/emitter/expr_bridge.h"

#include "engine/core/functions/functions.h"
#include "engine/core/functions/ordered_set.h"
#include "engine/core/vdbe/builder.h"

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

VResult<vdbe::AccumulatorFunc> resolve_accumulator(const Aggregate& aggregate,
                                                   const TableReferences* tables) {
  std::optional<functions::OrderedSet> ordered;
  if (aggregate.func == AggFunc::Mode) ordered = functions::OrderedSet::Mode;
  if (aggregate.func == AggFunc::PercentileCont) ordered = functions::OrderedSet::PercentileCont;
  if (aggregate.func == AggFunc::PercentileDisc) ordered = functions::OrderedSet::PercentileDisc;
  if (ordered) {
    types::CollationSeq collation = types::CollationSeq::binary();
    if (!aggregate.args.empty()) {
      if (auto c = get_expr_collation(*aggregate.args[0], tables)) collation = *c;
    }
    return vdbe::AccumulatorFunc{functions::resolve_ordered_set(*ordered, collation),
                                 aggregate.args.size()};
  }
  const std::string_view name = agg_func_name(aggregate.func);
  const std::size_t arg_count = aggregate.func == AggFunc::CountStar ? 0 : aggregate.args.size();
  auto func = functions::resolve_aggregate(name, arg_count);
  if (!func) {
    return ombry::err(
        VarloError::parse("wrong number of arguments to function " + std::string(name) + "()"));
  }
  return vdbe::AccumulatorFunc{std::move(func), arg_count};
}

void emit_aggregate_collation(vdbe::ProgramBuilder& program, const TableReferences* tables,
                              const Aggregate& aggregate) {
  if (aggregate.func != AggFunc::Min && aggregate.func != AggFunc::Max) return;
  if (aggregate.args.size() != 1) return;
  const auto coll = get_expr_collation(*aggregate.args[0], tables);
  if (!coll || coll->kind() == types::CollationSeq::Kind::Binary ||
      coll->kind() == types::CollationSeq::Kind::Unset) {
    return;
  }
  program.emit_insn(vdbe::insn::CollSeq{std::nullopt, *coll});
}

}  // namespace qorda_core::translate::emitter
