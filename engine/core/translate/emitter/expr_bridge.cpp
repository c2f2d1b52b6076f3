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
  const std::string_view name = aggregate.display_name();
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

VResult<bool> emit_min_max_changed(vdbe::ProgramBuilder& program, const TableReferences* tables,
                                   const Aggregate& aggregate, std::size_t acc_reg,
                                   std::size_t arg_reg, std::size_t flag_reg) {
  const bool max = aggregate.func == AggFunc::Max;
  if ((!max && aggregate.func != AggFunc::Min) || aggregate.args.size() != 1) return false;
  const vdbe::AccumulatorFunc func = TRY(resolve_accumulator(aggregate, tables));
  const auto coll = get_expr_collation(*aggregate.args[0], tables);
  const std::optional<types::CollationSeq> under =
      coll && coll->kind() != types::CollationSeq::Kind::Unset ? coll : std::nullopt;
  const vdbe::BranchOffset same = program.allocate_label();
  const vdbe::BranchOffset best = program.allocate_label();
  // NULL never becomes the extreme; the first value always does; a tie
  // keeps the earlier row.
  program.emit_insn(vdbe::insn::IsNull{arg_reg, same});
  const std::size_t so_far = program.alloc_register();
  program.emit_insn(vdbe::insn::AggValue{acc_reg, so_far, func});
  program.emit_insn(vdbe::insn::IsNull{so_far, best});
  if (max) {
    program.emit_insn(vdbe::insn::Le{arg_reg, so_far, same, vdbe::CmpInsFlags{}, under});
  } else {
    program.emit_insn(vdbe::insn::Ge{arg_reg, so_far, same, vdbe::CmpInsFlags{}, under});
  }
  TRY(program.preassign_label_to_next_insn(best));
  program.emit_insn(vdbe::insn::Integer{1, flag_reg});
  TRY(program.preassign_label_to_next_insn(same));
  return true;
}

}  // namespace qorda_core::translate::emitter
