#include <algorithm>

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/emitter/group_by.h"
#include "engine/core/translate/emitter/order_by.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/emitter/window.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/main_loop/main_loop.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::main_loop {

namespace insn = vdbe::insn;

namespace {

// The leaf column references of an aggregate-bearing column, outside its
// aggregates: their values are captured in the loop, so the column, evaluated
// after the loop, reads them from registers.
VResult<void> collect_leaf_columns(const ast::Expr& root, const std::vector<Aggregate>& aggregates,
                                   std::vector<const ast::Expr*>& out) {
  std::vector<const ast::Expr*> stack{&root};
  while (!stack.empty()) {
    const ast::Expr* e = stack.back();
    stack.pop_back();
    bool is_agg = false;
    for (const auto& a : aggregates) {
      if (*a.original_expr == *e) is_agg = true;
    }
    if (is_agg) continue;
    if (e->get_if<ast::Expr::Array>() || e->get_if<ast::Expr::Subscript>()) {
      return ombry::err(
          VarloError::internal("internal error: entered unreachable code: Array and Subscript are "
                               "desugared into function calls by the parser"));
    }
    if (e->get_if<ast::Expr::Column>() || e->get_if<ast::Expr::RowId>()) {
      out.push_back(e);
    } else if (auto* b = e->get_if<ast::Expr::Binary>()) {
      stack.push_back(&*b->rhs);
      stack.push_back(&*b->lhs);
    } else if (auto* u = e->get_if<ast::Expr::Unary>()) {
      stack.push_back(&*u->expr);
    } else if (auto* p = e->get_if<ast::Expr::Parenthesized>()) {
      for (auto it = p->exprs.rbegin(); it != p->exprs.rend(); ++it) stack.push_back(&**it);
    } else if (auto* f = e->get_if<ast::Expr::FunctionCall>()) {
      for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) stack.push_back(&**it);
    } else if (auto* c = e->get_if<ast::Expr::Cast>()) {
      stack.push_back(&*c->expr);
    } else if (auto* c2 = e->get_if<ast::Expr::Collate>()) {
      stack.push_back(&*c2->expr);
    } else if (auto* cs = e->get_if<ast::Expr::Case>()) {
      if (cs->else_expr) stack.push_back(&**cs->else_expr);
      for (auto it = cs->when_then_pairs.rbegin(); it != cs->when_then_pairs.rend(); ++it) {
        stack.push_back(&*it->second);
        stack.push_back(&*it->first);
      }
      if (cs->base) stack.push_back(&**cs->base);
    } else if (auto* n = e->get_if<ast::Expr::IsNull>()) {
      stack.push_back(&*n->expr);
    } else if (auto* n2 = e->get_if<ast::Expr::NotNull>()) {
      stack.push_back(&*n2->expr);
    } else if (auto* bt = e->get_if<ast::Expr::Between>()) {
      stack.push_back(&*bt->end);
      stack.push_back(&*bt->start);
      stack.push_back(&*bt->lhs);
    } else if (auto* lk = e->get_if<ast::Expr::Like>()) {
      if (lk->escape) stack.push_back(&**lk->escape);
      stack.push_back(&*lk->rhs);
      stack.push_back(&*lk->lhs);
    } else if (auto* in = e->get_if<ast::Expr::InList>()) {
      for (auto it = in->rhs.rbegin(); it != in->rhs.rend(); ++it) stack.push_back(&**it);
      stack.push_back(&*in->lhs);
    }
  }
  return {};
}

VResult<void> emit_aggregation_step(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                    SelectPlan& plan, const Aggregate& agg, std::size_t acc_reg,
                                    std::optional<std::size_t> changed_reg) {
  const vdbe::AccumulatorFunc func = TRY(emitter::resolve_accumulator(agg, &plan.table_references));
  const std::size_t n = agg.args.size();
  const std::size_t args = program.alloc_registers(n == 0 ? 1 : n);
  for (std::size_t i = 0; i < n; ++i) {
    TRY(emitter::emit_expr_no_constant_opt(program, &plan.table_references, *agg.args[i], args + i,
                                           t_ctx.resolver));
  }
  std::optional<BranchOffset> seen;
  if (agg.distinct_ctx) {
    seen = program.allocate_label();
    emitter::emit_deduplication(program, *agg.distinct_ctx, 1, args, *seen);
  }
  const std::size_t delimiter = agg.func == AggFunc::GroupConcat && n > 1 ? args + 1 : 0;
  if (changed_reg && !agg.is_distinct()) {
    TRY(emitter::emit_min_max_changed(program, &plan.table_references, agg, acc_reg, args,
                                      *changed_reg));
  }
  emitter::emit_aggregate_collation(program, &plan.table_references, agg);
  program.emit_insn(insn::AggStep{acc_reg, args, delimiter, func, std::nullopt});
  if (seen) TRY(program.preassign_label_to_next_insn(*seen));
  return {};
}

// The column and rowid references a HAVING without GROUP BY reads outside
// its aggregates, those its subqueries read of this query's tables
// included: HAVING is decided after the loop, where no row is current.
VResult<void> collect_having_leaves(const ast::Expr& root, const std::vector<Aggregate>& aggregates,
                                    const emitter::Resolver& resolver,
                                    std::vector<ast::Expr>& out) {
  auto add = [&](const ast::Expr& e) {
    for (const auto& l : out) {
      if (exprs_are_equivalent(l, e)) return;
    }
    out.push_back(e);
  };
  return walk_expr(root, [&](const ast::Expr& e) -> VResult<WalkControl> {
    for (const auto& a : aggregates) {
      if (*a.original_expr == e) return WalkControl::SkipChildren;
    }
    if (e.is<ast::Expr::Column>() || e.is<ast::Expr::RowId>()) {
      add(e);
      return WalkControl::SkipChildren;
    }
    if (const auto* s = e.get_if<ast::Expr::SubqueryResult>()) {
      auto it = resolver.pending_subqueries().find(s->subquery_id);
      if (it != resolver.pending_subqueries().end()) {
        for (const auto& c : it->second.outer_columns) add(c);
      }
    }
    return WalkControl::Continue;
  });
}

// The result columns that read a row and hold no aggregate: computed in the
// loop once per group, and again over a row of NULLs when the loop saw none.
VResult<void> emit_bare_columns(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                const SelectPlan& plan) {
  for (std::size_t i = 0; i < plan.result_columns.size(); ++i) {
    const auto& col = plan.result_columns[i];
    // A column that reads no row is computed with the output row, so it
    // has its value even when the loop sees no row.
    if (col.contains_aggregates ||
        (!plan.window && expr_reads_no_row(*col.expr, &plan.non_from_clause_subqueries))) {
      continue;
    }
    const UnionTargetScope scope(program, col.union_target);
    TRY(emitter::emit_expr_no_constant_opt(program, &plan.table_references, *col.expr,
                                           *t_ctx.result_start_reg + i, t_ctx.resolver));
  }
  return {};
}

}  // namespace

VResult<void> LoopBodyEmitter::emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                    SelectPlan& plan) {
  // The body is where an outer row lands when the innermost, anti-joined
  // table found no match for it.
  if (!plan.join_order.empty()) {
    const std::size_t last = plan.join_order.back().original_idx;
    const auto& info = plan.table_references.joined_tables.at(last).join_info;
    if (info && info->join_type == JoinType::Anti && last < t_ctx.semi_anti_metadata.size() &&
        t_ctx.semi_anti_metadata[last]) {
      TRY(program.preassign_label_to_next_insn(t_ctx.semi_anti_metadata[last]->label_body));
    }
  }
  if (plan.group_by && !plan.group_by->exprs.empty()) {
    return emitter::EmitGroupBy::sorter_insert(program, t_ctx, plan);
  }
  if (!plan.aggregates.empty()) {
    if (!t_ctx.agg_start_reg)
      return ombry::err(VarloError::internal("aggregate registers must be initialized"));
    const std::size_t agg_start = *t_ctx.agg_start_reg;
    if (plan.simple_aggregate) {
      if (auto* def = std::get_if<MinMaxDef>(&plan.simple_aggregate->v)) {
        const std::size_t a = program.alloc_register();
        TRY(emitter::emit_expr(program, &plan.table_references, *def->argument, a, t_ctx.resolver));
        if (!t_ctx.label_main_loop_end) {
          return ombry::err(
              VarloError::internal("simple min/max requires the main-loop end label"));
        }
        std::optional<BranchOffset> skip_null;
        if (def->func == AggFunc::Min) {
          // NULLs sort first, so MIN skips them and reads on.
          skip_null = program.allocate_label();
          program.emit_insn(insn::IsNull{a, *skip_null});
        }
        if (def->collation && def->collation->kind() != types::CollationSeq::Kind::Binary &&
            def->collation->kind() != types::CollationSeq::Kind::Unset) {
          program.emit_insn(insn::CollSeq{std::nullopt, *def->collation});
        }
        const vdbe::AccumulatorFunc func = TRY(emitter::resolve_accumulator(plan.aggregates[0]));
        program.emit_insn(insn::AggStep{agg_start, a, 0, func, std::nullopt});
        program.emit_insn(insn::Goto{*t_ctx.label_main_loop_end});
        if (skip_null) TRY(program.preassign_label_to_next_insn(*skip_null));
        return {};
      }
    }
    // Beside min() or max(), bare columns show the row that last set one of
    // them; otherwise the first row.
    std::optional<std::size_t> changed;
    if (t_ctx.emit_once_flag) {
      for (const auto& agg : plan.aggregates) {
        if ((agg.func == AggFunc::Min || agg.func == AggFunc::Max) && !agg.is_distinct()) {
          changed = program.alloc_register();
        }
      }
      if (changed) program.emit_insn(insn::Integer{0, *changed});
    }
    for (std::size_t i = 0; i < plan.aggregates.size(); ++i) {
      const Aggregate& agg = plan.aggregates[i];
      std::optional<BranchOffset> skip;
      if (agg.filter_expr) {
        skip = program.allocate_label();
        const std::size_t f = program.alloc_register();
        TRY(emitter::emit_expr(program, &plan.table_references, **agg.filter_expr, f,
                               t_ctx.resolver));
        program.emit_insn(insn::IfNot{f, *skip, true});
      }
      TRY(emit_aggregation_step(program, t_ctx, plan, agg, agg_start + i, changed));
      if (skip) TRY(program.preassign_label_to_next_insn(*skip));
    }
    std::optional<BranchOffset> once;
    if (t_ctx.emit_once_flag) {
      once = program.allocate_label();
      const BranchOffset refresh = program.allocate_label();
      if (changed) program.emit_insn(insn::If{*changed, refresh, false});
      program.emit_insn(insn::If{*t_ctx.emit_once_flag, *once, false});
      TRY(program.preassign_label_to_next_insn(refresh));
    }
    if (!t_ctx.result_start_reg)
      return ombry::err(VarloError::internal("result registers must be initialized"));
    TRY(emit_bare_columns(program, t_ctx, plan));
    for (const auto& col : plan.result_columns) {
      if (!col.contains_aggregates) continue;
      std::vector<const ast::Expr*> leaves;
      TRY(collect_leaf_columns(*col.expr, plan.aggregates, leaves));
      for (const ast::Expr* leaf : leaves) {
        const std::size_t r = program.alloc_register();
        TRY(emitter::emit_expr(program, &plan.table_references, *leaf, r, t_ctx.resolver));
        TRY(t_ctx.resolver.cache_scalar_expr_reg(*leaf, r, 0, plan.table_references));
      }
    }
    if (plan.group_by && plan.group_by->having) {
      std::vector<ast::Expr> leaves;
      for (const auto& h : *plan.group_by->having) {
        TRY(collect_having_leaves(*h, plan.aggregates, t_ctx.resolver, leaves));
      }
      for (const ast::Expr& leaf : leaves) {
        if (t_ctx.resolver.find_cached_expr(leaf)) continue;
        const std::size_t r = program.alloc_register();
        TRY(emitter::emit_expr(program, &plan.table_references, leaf, r, t_ctx.resolver));
        TRY(t_ctx.resolver.cache_scalar_expr_reg(leaf, r, 0, plan.table_references));
      }
    }
    if (once) {
      TRY(program.preassign_label_to_next_insn(*once));
      program.emit_insn(insn::Integer{1, *t_ctx.emit_once_flag});
    }
    return {};
  }
  if (plan.window) return emitter::EmitWindow::sorter_insert(program, t_ctx, plan);
  if (!plan.order_by.empty()) return emitter::EmitOrderBy::sorter_insert(program, t_ctx, plan);

  if (!t_ctx.result_start_reg)
    return ombry::err(VarloError::internal("result registers must be initialized"));
  BranchOffset skip = *t_ctx.label_main_loop_end;
  if (!plan.join_order.empty()) {
    const std::size_t last = plan.join_order.back().original_idx;
    if (last < t_ctx.loop_labels.size()) skip = t_ctx.loop_labels[last].next;
    // A row skipped behind a semi- or anti-join still finishes its outer row.
    if (last < t_ctx.semi_anti_metadata.size() && t_ctx.semi_anti_metadata[last]) {
      skip = t_ctx.semi_anti_metadata[last]->label_next_outer;
    }
  }
  emitter::ResultRowRegs regs{t_ctx.emit_once_flag, t_ctx.offset_reg, *t_ctx.result_start_reg,
                              t_ctx.limit_ctx};
  return emitter::emit_select_result(program, t_ctx.resolver, plan, t_ctx.label_main_loop_end, skip,
                                     regs);
}

VResult<void> LoopBodyEmitter::emit_null_row_columns(vdbe::ProgramBuilder& program,
                                                     TranslateCtx& t_ctx, SelectPlan& plan) {
  if (!t_ctx.emit_once_flag) return {};
  if (!t_ctx.result_start_reg)
    return ombry::err(VarloError::internal("result registers must be initialized"));
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::If{*t_ctx.emit_once_flag, done, false});
  for (const JoinedTable& table : plan.table_references.joined_tables) {
    // A subquery's columns live in registers: they read NULL once cleared.
    if (const auto* fs = static_cast<const FromClauseSubquery*>(table.table.subquery())) {
      if (fs->result_columns_start_reg && !fs->columns.empty()) {
        const std::size_t first = *fs->result_columns_start_reg;
        const std::size_t n = fs->columns.size();
        program.emit_insn(
            insn::Null{first, n > 1 ? std::optional<std::size_t>(first + n - 1) : std::nullopt});
      }
      continue;
    }
    const TableCursors c = TRY(resolve_cursors(program, table));
    if (c.table) program.emit_insn(insn::NullRow{*c.table});
    if (c.index) program.emit_insn(insn::NullRow{*c.index});
  }
  // The registers the loop body captured row values in (the leaves beside
  // aggregates and those HAVING reads) are found while the cache is on, then
  // refilled from the NULL row with the cache off, as the loop body fills them.
  std::vector<std::pair<const ast::Expr*, std::size_t>> refills;
  std::vector<ast::Expr> having_leaves;
  const bool enabled = t_ctx.resolver.expr_cache_enabled();
  t_ctx.resolver.set_expr_cache_enabled(true);
  for (const auto& col : plan.result_columns) {
    if (!col.contains_aggregates) continue;
    std::vector<const ast::Expr*> leaves;
    TRY(collect_leaf_columns(*col.expr, plan.aggregates, leaves));
    for (const ast::Expr* leaf : leaves) {
      if (const auto* cached = t_ctx.resolver.find_cached_expr(*leaf)) {
        refills.emplace_back(leaf, cached->reg);
      }
    }
  }
  if (plan.group_by && plan.group_by->having) {
    for (const auto& h : *plan.group_by->having) {
      TRY(collect_having_leaves(*h, plan.aggregates, t_ctx.resolver, having_leaves));
    }
    for (const ast::Expr& leaf : having_leaves) {
      if (const auto* cached = t_ctx.resolver.find_cached_expr(leaf)) {
        refills.emplace_back(&leaf, cached->reg);
      }
    }
  }
  t_ctx.resolver.set_expr_cache_enabled(false);
  auto emit_all = [&]() -> VResult<void> {
    // The same columns the loop body computes once.
    TRY(emit_bare_columns(program, t_ctx, plan));
    for (const auto& [leaf, reg] : refills) {
      TRY(emitter::emit_expr_no_constant_opt(program, &plan.table_references, *leaf, reg,
                                             t_ctx.resolver));
    }
    return {};
  };
  auto r = emit_all();
  t_ctx.resolver.set_expr_cache_enabled(enabled);
  TRY(std::move(r));
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

}  // namespace qorda_core::translate::main_loop
