#include "engine/core/translate/emitter/group_by.h"

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/emitter/order_by.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/emitter/window.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace insn = vdbe::insn;
using ast::Expr;

namespace {

void add_leaf(const Expr& e, std::vector<Expr>& out) {
  for (const auto& l : out) {
    if (exprs_are_equivalent(l, e)) return;
  }
  out.push_back(e);
}

// The column and rowid references each output row needs, those a subquery
// reads of this query's tables included.
VResult<void> collect_leaves(const Expr& root, const Resolver& resolver, std::vector<Expr>& out) {
  return walk_expr(root, [&](const Expr& e) -> VResult<WalkControl> {
    if (e.is<Expr::Column>() || e.is<Expr::RowId>()) {
      add_leaf(e, out);
      return WalkControl::SkipChildren;
    }
    if (const auto* s = e.get_if<Expr::SubqueryResult>()) {
      auto it = resolver.pending_subqueries().find(s->subquery_id);
      if (it != resolver.pending_subqueries().end()) {
        for (const auto& c : it->second.outer_columns) add_leaf(c, out);
      }
    }
    return WalkControl::Continue;
  });
}

VResult<void> cache(Resolver& resolver, const Expr& e, std::size_t reg,
                    const TableReferences& tables) {
  return resolver.cache_scalar_expr_reg(e, reg, 0, tables);
}

}  // namespace

namespace {

// The registers and labels of the grouping loop, shared by both row sources.
void allocate_group_state(vdbe::ProgramBuilder& program, GroupByMetadata& meta) {
  const std::size_t k = meta.key_count;
  const std::size_t m = meta.leaves.size();
  // The previous group's keys come first: Compare wants its first block lower.
  meta.prev = program.alloc_registers(k);
  meta.cur = program.alloc_registers(k + m);
  meta.saved = program.alloc_registers(m);
  meta.active = program.alloc_register();
  meta.ret = program.alloc_register();
}

// One row whose keys and leaves are in the current registers: a change of
// keys outputs the group before, then the row is stepped into the
// accumulators.
VResult<void> emit_group_row(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, SelectPlan& plan,
                             const GroupByMetadata& meta) {
  const GroupBy& g = *plan.group_by;
  const TableReferences& tables = plan.table_references;
  Resolver& resolver = t_ctx.resolver;
  const std::size_t k = meta.key_count;
  const std::size_t m = meta.leaves.size();
  const std::size_t n_agg = plan.aggregates.size();
  const std::size_t acc = t_ctx.agg_start_reg.value_or(0);
  const BranchOffset new_group = program.allocate_label();
  const BranchOffset first_group = program.allocate_label();
  const BranchOffset same_group = program.allocate_label();

  program.emit_insn(insn::IfNot{meta.active, first_group, true});
  vdbe::KeyInfoList key_info;
  for (std::size_t i = 0; i < k; ++i) {
    types::KeyInfo ki;
    if (auto c = get_expr_collation(*g.exprs[i], &tables)) ki.collation = *c;
    key_info.push_back(ki);
  }
  program.emit_insn(insn::Compare{meta.prev, meta.cur, k, key_info});
  program.emit_insn(insn::Jump{new_group, same_group, new_group});
  TRY(program.preassign_label_to_next_insn(new_group));
  program.emit_insn(insn::Gosub{meta.output, meta.ret});
  TRY(program.preassign_label_to_next_insn(first_group));
  if (n_agg > 0) {
    program.emit_insn(
        insn::Null{acc, n_agg > 1 ? std::optional<std::size_t>(acc + n_agg - 1) : std::nullopt});
  }
  // Each group starts its DISTINCT aggregates with empty sets.
  for (const auto& agg : plan.aggregates) {
    if (agg.distinct_ctx) program.emit_insn(insn::HashClear{agg.distinct_ctx->hash_table_id});
  }
  program.emit_insn(insn::Copy{meta.cur, meta.prev, k - 1});
  // The group's bare columns show its first row, as the stock library does.
  if (m > 0) program.emit_insn(insn::Copy{meta.cur + k, meta.saved, m - 1});
  program.emit_insn(insn::Integer{1, meta.active});
  TRY(program.preassign_label_to_next_insn(same_group));

  const bool cache_was_on = resolver.expr_cache_enabled();
  resolver.set_expr_cache_enabled(true);
  // Steps read the current record.
  for (std::size_t j = 0; j < m; ++j)
    TRY(cache(resolver, meta.leaves[j], meta.cur + k + j, tables));
  for (std::size_t i = 0; i < k; ++i) TRY(cache(resolver, *g.exprs[i], meta.cur + i, tables));
  // Beside min() or max(), the bare columns show the row that last set one.
  std::optional<std::size_t> changed;
  if (m > 0) {
    for (const auto& agg : plan.aggregates) {
      if ((agg.func == AggFunc::Min || agg.func == AggFunc::Max) && !agg.is_distinct()) {
        changed = program.alloc_register();
      }
    }
    if (changed) program.emit_insn(insn::Integer{0, *changed});
  }
  for (std::size_t a = 0; a < n_agg; ++a) {
    TRY(emit_aggregate_step(program, tables, resolver, plan.aggregates[a], acc + a, changed));
  }
  if (changed) {
    const BranchOffset kept = program.allocate_label();
    program.emit_insn(insn::IfNot{*changed, kept, true});
    program.emit_insn(insn::Copy{meta.cur + k, meta.saved, m - 1});
    TRY(program.preassign_label_to_next_insn(kept));
  }
  resolver.set_expr_cache_enabled(cache_was_on);
  return {};
}

// The output of one group, entered by Gosub; a reached LIMIT leaves for `done`.
VResult<void> emit_group_output(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                SelectPlan& plan, const GroupByMetadata& meta) {
  const GroupBy& g = *plan.group_by;
  const TableReferences& tables = plan.table_references;
  Resolver& resolver = t_ctx.resolver;
  const std::size_t k = meta.key_count;
  const std::size_t m = meta.leaves.size();
  const std::size_t n_agg = plan.aggregates.size();
  const std::size_t acc = t_ctx.agg_start_reg.value_or(0);
  const bool cache_was_on = resolver.expr_cache_enabled();
  resolver.set_expr_cache_enabled(true);
  TRY(program.preassign_label_to_next_insn(meta.output));
  for (std::size_t a = 0; a < n_agg; ++a) {
    program.emit_insn(insn::AggFinal{acc + a, TRY(resolve_accumulator(plan.aggregates[a]))});
  }
  for (std::size_t j = 0; j < m; ++j) TRY(cache(resolver, meta.leaves[j], meta.saved + j, tables));
  for (std::size_t i = 0; i < k; ++i) TRY(cache(resolver, *g.exprs[i], meta.prev + i, tables));
  for (std::size_t a = 0; a < n_agg; ++a) {
    TRY(cache(resolver, *plan.aggregates[a].original_expr, acc + a, tables));
  }
  const BranchOffset skip_row = program.allocate_label();
  if (g.having) {
    for (const auto& h : *g.having) {
      const BranchOffset ok = program.allocate_label();
      TRY(emit_condition(program, tables, *h, ok, skip_row, resolver));
      TRY(program.preassign_label_to_next_insn(ok));
    }
  }
  if (plan.window) {
    // The group is one row of the windows' input.
    TRY(EmitWindow::sorter_insert(program, t_ctx, plan));
  } else if (!plan.order_by.empty()) {
    TRY(EmitOrderBy::sorter_insert(program, t_ctx, plan));
  } else {
    if (!t_ctx.result_start_reg)
      return ombry::err(VarloError::internal("result registers must be initialized"));
    ResultRowRegs regs{std::nullopt, t_ctx.offset_reg, *t_ctx.result_start_reg, t_ctx.limit_ctx};
    TRY(emit_select_result(program, resolver, plan, meta.done, skip_row, regs));
  }
  TRY(program.preassign_label_to_next_insn(skip_row));
  program.emit_insn(insn::Return{meta.ret, false});
  TRY(program.preassign_label_to_next_insn(meta.done));
  resolver.set_expr_cache_enabled(cache_was_on);
  return {};
}

}  // namespace

VResult<void> emit_aggregate_step(vdbe::ProgramBuilder& program, const TableReferences& tables,
                                  Resolver& resolver, const Aggregate& agg, std::size_t acc,
                                  std::optional<std::size_t> min_max_changed) {
  std::optional<BranchOffset> skip;
  if (agg.filter_expr) {
    skip = program.allocate_label();
    const std::size_t f = program.alloc_register();
    TRY(emit_expr(program, &tables, **agg.filter_expr, f, resolver));
    program.emit_insn(insn::IfNot{f, *skip, true});
  }
  const vdbe::AccumulatorFunc func = TRY(resolve_accumulator(agg, &tables));
  const std::size_t argc = agg.args.size();
  const std::size_t args = program.alloc_registers(argc == 0 ? 1 : argc);
  for (std::size_t i = 0; i < argc; ++i) {
    TRY(emit_expr_no_constant_opt(program, &tables, *agg.args[i], args + i, resolver));
  }
  std::optional<BranchOffset> seen;
  if (agg.distinct_ctx) {
    seen = program.allocate_label();
    emit_deduplication(program, *agg.distinct_ctx, 1, args, *seen);
  }
  const std::size_t delimiter = agg.func == AggFunc::GroupConcat && argc > 1 ? args + 1 : 0;
  if (min_max_changed && !agg.is_distinct()) {
    TRY(emit_min_max_changed(program, &tables, agg, acc, args, *min_max_changed));
  }
  emit_aggregate_collation(program, &tables, agg);
  program.emit_insn(insn::AggStep{acc, args, delimiter, func, std::nullopt});
  if (seen) TRY(program.preassign_label_to_next_insn(*seen));
  if (skip) TRY(program.preassign_label_to_next_insn(*skip));
  return {};
}

VResult<void> EmitGroupBy::init(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                const SelectPlan& plan) {
  const GroupBy& g = *plan.group_by;
  auto meta = std::make_shared<GroupByMetadata>();
  meta->key_count = g.exprs.size();
  for (const auto& rc : plan.result_columns)
    TRY(collect_leaves(*rc.expr, t_ctx.resolver, meta->leaves));
  if (g.having) {
    for (const auto& h : *g.having) TRY(collect_leaves(*h, t_ctx.resolver, meta->leaves));
  }
  for (const auto& o : plan.order_by) TRY(collect_leaves(*o.expr, t_ctx.resolver, meta->leaves));
  for (const auto& a : plan.aggregates) {
    for (const auto& arg : a.args) TRY(collect_leaves(*arg, t_ctx.resolver, meta->leaves));
    if (a.filter_expr) TRY(collect_leaves(**a.filter_expr, t_ctx.resolver, meta->leaves));
  }
  if (g.sort_elided) {
    // The loop delivers the rows grouped already: they are grouped as they
    // come, with no sorter.
    meta->in_order = true;
    allocate_group_state(program, *meta);
    meta->output = program.allocate_label();
    meta->done = program.allocate_label();
    program.emit_insn(insn::Integer{0, meta->active});
    t_ctx.meta_group_by = std::move(meta);
    return {};
  }
  meta->sorter_cursor = program.alloc_cursor_id(vdbe::CursorType::sorter());
  vdbe::SortKeyList keys;
  vdbe::ComparatorList comparators;
  for (std::size_t i = 0; i < g.exprs.size(); ++i) {
    vdbe::SortKeySpec spec;
    if (i < g.sort_order.size() && g.sort_order[i] == ast::SortOrder::Desc) {
      spec.order = types::SortOrder::Desc;
    }
    spec.collation = get_expr_collation(*g.exprs[i], &plan.table_references);
    keys.push_back(spec);
    comparators.push_back(std::nullopt);
  }
  const std::size_t width = meta->key_count + meta->leaves.size();
  meta->row_start = program.alloc_registers(width);
  program.emit_insn(insn::SorterOpen{meta->sorter_cursor, width, keys, comparators});
  t_ctx.meta_group_by = std::move(meta);
  return {};
}

VResult<void> EmitGroupBy::sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                         SelectPlan& plan) {
  if (!t_ctx.meta_group_by) return ombry::err(VarloError::internal("group metadata must exist"));
  const GroupByMetadata& meta = *t_ctx.meta_group_by;
  const GroupBy& g = *plan.group_by;
  const std::size_t start = meta.in_order ? meta.cur : meta.row_start;
  for (std::size_t i = 0; i < meta.key_count; ++i) {
    // The key's register is written row by row, so a constant key stays in
    // the loop; the constant parts of a key that varies (the 100 of
    // `b % 100`) are computed once before it.
    if (expr_is_constant(*g.exprs[i])) {
      TRY(emit_expr_no_constant_opt(program, &plan.table_references, *g.exprs[i], start + i,
                                    t_ctx.resolver));
    } else {
      TRY(emit_expr(program, &plan.table_references, *g.exprs[i], start + i, t_ctx.resolver));
    }
  }
  for (std::size_t j = 0; j < meta.leaves.size(); ++j) {
    TRY(emit_expr_no_constant_opt(program, &plan.table_references, meta.leaves[j],
                                  start + meta.key_count + j, t_ctx.resolver));
  }
  if (meta.in_order) return emit_group_row(program, t_ctx, plan, meta);
  const std::size_t width = meta.key_count + meta.leaves.size();
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(meta.row_start)), TRY(vdbe::to_u16(width)),
                                     TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  program.emit_insn(insn::SorterInsert{meta.sorter_cursor, record});
  return {};
}

VResult<void> EmitGroupBy::emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                SelectPlan& plan) {
  if (!t_ctx.meta_group_by) return ombry::err(VarloError::internal("group metadata must exist"));
  if (t_ctx.meta_group_by->in_order) {
    // The last group is still open when the loop ends.
    const GroupByMetadata meta = *t_ctx.meta_group_by;
    program.emit_insn(insn::IfNot{meta.active, meta.done, true});
    program.emit_insn(insn::Gosub{meta.output, meta.ret});
    program.emit_insn(insn::Goto{meta.done});
    return emit_group_output(program, t_ctx, plan, meta);
  }
  GroupByMetadata& live = *t_ctx.meta_group_by;
  const std::size_t k = live.key_count;
  const std::size_t m = live.leaves.size();
  allocate_group_state(program, live);
  const std::size_t data = program.alloc_register();
  const std::size_t pseudo = program.alloc_cursor_id(vdbe::CursorType::pseudo(k + m));
  const BranchOffset top = program.allocate_label();
  live.output = program.allocate_label();
  live.done = program.allocate_label();
  const GroupByMetadata meta = live;

  if (program.query_mode == vdbe::QueryMode::ExplainQueryPlan) {
    program.emit_explain(false, "USE TEMP B-TREE FOR GROUP BY");
  }
  program.emit_insn(insn::Integer{0, meta.active});
  program.emit_insn(insn::OpenPseudo{pseudo, data, k + m});
  program.emit_insn(insn::SorterSort{meta.sorter_cursor, meta.done});
  TRY(program.preassign_label_to_next_insn(top));
  program.emit_insn(insn::SorterData{meta.sorter_cursor, data, pseudo});
  for (std::size_t i = 0; i < k + m; ++i) {
    program.emit_insn(insn::Column{pseudo, i, meta.cur + i, std::nullopt});
  }
  TRY(emit_group_row(program, t_ctx, plan, meta));
  program.emit_insn(insn::SorterNext{meta.sorter_cursor, top});
  program.emit_insn(insn::Gosub{meta.output, meta.ret});
  program.emit_insn(insn::Goto{meta.done});
  return emit_group_output(program, t_ctx, plan, meta);
}

}  // namespace qorda_core::translate::emitter
