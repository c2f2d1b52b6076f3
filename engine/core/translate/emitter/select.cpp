#include "engine/core/translate/emitter/select.h"

#include "engine/core/translate/cte.h"

#include "engine/core/translate/display/eqp.h"
#include "engine/core/translate/emitter/compound_select.h"
#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/emitter/group_by.h"
#include "engine/core/translate/emitter/limit.h"
#include "engine/core/translate/emitter/order_by.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/emitter/values.h"
#include "engine/core/translate/emitter/window.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/main_loop/main_loop.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/translate/stack_room.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace insn = vdbe::insn;

namespace {

VResult<std::size_t> emit_program_for_select_with_inputs(vdbe::ProgramBuilder& program,
                                                         const Resolver& resolver,
                                                         SelectPlan plan) {
  const auto saved_start = program.result_cols_start_reg;
  auto t_ctx = std::make_unique<TranslateCtx>(TranslateCtx::make(
      program, resolver.fork_with_expr_cache(), plan.table_references.joined_tables.size(), false));
  auto r = emit_query(program, plan, *t_ctx);
  t_ctx.reset();
  program.result_cols_start_reg = saved_start;
  if (!r.ok()) return ombry::err(std::move(r).error());
  program.result_columns.clear();
  for (const auto& col : plan.result_columns) {
    std::optional<std::string> decl_type;
    if (auto* c = col.expr->get_if<ast::Expr::Column>()) {
      const Table* t = plan.table_references.find_table(c->table);
      if (t && c->column < t->columns().size() && !t->columns()[c->column].ty_str.empty()) {
        decl_type = t->columns()[c->column].ty_str;
      }
    }
    program.result_columns.push_back(
        vdbe::ResultColumn{col.name_or_expr(plan.table_references), decl_type});
  }
  program.result_cols_start_reg = *r;
  return *r;
}

// count(*) of a whole table without WHERE: the table's row count read
// directly, then the result row as any ungrouped aggregate delivers it.
VResult<void> emit_simple_count(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                SelectPlan& plan) {
  const JoinedTable& table = plan.table_references.joined_tables.at(0);
  const auto cursors = TRY(main_loop::resolve_cursors(program, table));
  const auto cursor = cursors.index ? cursors.index : cursors.table;
  if (!cursor) return ombry::err(VarloError::internal("simple count requires an open cursor"));
  const std::size_t r = *t_ctx.agg_start_reg;
  program.emit_insn(insn::Count{*cursor, r, true});
  TRY(t_ctx.resolver.cache_scalar_expr_reg(*plan.aggregates[0].original_expr, r, 0,
                                           plan.table_references));
  const bool enabled = t_ctx.resolver.expr_cache_enabled();
  t_ctx.resolver.set_expr_cache_enabled(true);
  // OFFSET may skip the one row (the offset test needs both labels).
  const BranchOffset done = program.allocate_label();
  const auto limit_done = t_ctx.offset_reg ? std::optional(done) : std::nullopt;
  ResultRowRegs regs{std::nullopt, t_ctx.offset_reg, *t_ctx.result_start_reg, t_ctx.limit_ctx};
  auto res = emit_select_result(program, t_ctx.resolver, plan, limit_done, done, regs);
  t_ctx.resolver.set_expr_cache_enabled(enabled);
  TRY(std::move(res));
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

// After the loop: each accumulator is finished and the aggregate's value is
// read from it wherever a result column names the aggregate.
VResult<void> emit_ungrouped_aggregation(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                         SelectPlan& plan) {
  const std::size_t start = *t_ctx.agg_start_reg;
  for (std::size_t i = 0; i < plan.aggregates.size(); ++i) {
    const vdbe::AccumulatorFunc func = TRY(resolve_accumulator(plan.aggregates[i]));
    program.emit_insn(insn::AggFinal{start + i, func});
    TRY(t_ctx.resolver.cache_scalar_expr_reg(*plan.aggregates[i].original_expr, start + i, 0,
                                             plan.table_references));
  }
  // One row whatever the loop saw, unless HAVING refuses it; OFFSET may
  // still skip it.
  const BranchOffset done = program.allocate_label();
  if (t_ctx.limit_ctx && !plan.window) {
    program.emit_insn(insn::IfNot{t_ctx.limit_ctx->reg_limit, done, false});
  }
  TRY(main_loop::LoopBodyEmitter::emit_null_row_columns(program, t_ctx, plan));
  const bool enabled = t_ctx.resolver.expr_cache_enabled();
  t_ctx.resolver.set_expr_cache_enabled(true);
  if (plan.group_by && plan.group_by->having) {
    for (const auto& h : *plan.group_by->having) {
      const BranchOffset ok = program.allocate_label();
      auto r = emit_condition(program, plan.table_references, *h, ok, done, t_ctx.resolver);
      if (!r.ok()) {
        t_ctx.resolver.set_expr_cache_enabled(enabled);
        return r;
      }
      TRY(program.preassign_label_to_next_insn(ok));
    }
  }
  ResultRowRegs regs{t_ctx.emit_once_flag, t_ctx.offset_reg, *t_ctx.result_start_reg,
                     t_ctx.limit_ctx};
  // With windows the row is their input; the windows deliver it.
  // The offset test needs both labels; without OFFSET the row has no limit
  // test to make.
  const auto limit_done = t_ctx.offset_reg ? std::optional(done) : std::nullopt;
  auto res = plan.window
                 ? EmitWindow::sorter_insert(program, t_ctx, plan)
                 : emit_select_result(program, t_ctx.resolver, plan, limit_done, done, regs);
  t_ctx.resolver.set_expr_cache_enabled(enabled);
  TRY(std::move(res));
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

// The coroutine of a FROM subquery: jumped over where it is defined, run
// by the loop that reads it, yielding each row into the subquery's registers.
VResult<void> emit_from_subquery(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                 const FromClauseSubquery& fs) {
  if (!fs.plan || !fs.result_columns_start_reg) {
    return ombry::err(VarloError::internal("Subquery result_columns_start_reg must be set"));
  }
  if (TRY(emit_materialized_cte_reference(program, fs))) return {};
  Plan& inner = *fs.plan;
  SelectPlan* last = nullptr;
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&inner.v)) last = s->get();
  if (auto* c = std::get_if<CompoundSelectPlan>(&inner.v)) last = c->right_most.get();
  const auto* y =
      last ? std::get_if<QueryDestination::CoroutineYield>(&last->query_destination.v) : nullptr;
  if (!y) {
    return ombry::err(VarloError::internal("DELETE/UPDATE plans cannot be FROM clause subqueries"));
  }
  const BranchOffset after = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{y->yield_reg, after, y->coroutine_implementation_start});
  TRY(program.preassign_label_to_next_insn(y->coroutine_implementation_start));
  const auto saved_columns = program.result_columns;
  const auto saved_start = program.result_cols_start_reg;
  VResult<void> r = {};
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&inner.v)) {
    auto ctx = std::make_unique<TranslateCtx>(
        TranslateCtx::make(program, t_ctx.resolver.fork_with_expr_cache(),
                           (*s)->table_references.joined_tables.size(), false));
    ctx->result_start_reg = fs.result_columns_start_reg;
    auto q = emit_query(program, **s, *ctx);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  } else if (auto* c = std::get_if<CompoundSelectPlan>(&inner.v)) {
    CompoundSelectPlan copy;
    copy.left = c->left;
    copy.right_most = std::make_unique<SelectPlan>(*c->right_most);
    copy.limit = c->limit;
    copy.offset = c->offset;
    copy.order_by = c->order_by;
    auto q = emit_program_for_compound_select(program, t_ctx.resolver, std::move(copy),
                                              fs.result_columns_start_reg);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  }
  program.result_columns = saved_columns;
  program.result_cols_start_reg = saved_start;
  TRY(std::move(r));
  program.emit_insn(insn::EndCoroutine{y->yield_reg});
  TRY(program.preassign_label_to_next_insn(after));
  return {};
}

// The affinity each written row of a sought subquery index takes: that of
// the seek's comparisons on the key columns, none on the rest.
std::shared_ptr<const std::string> synthesized_seek_affinity_str(std::size_t column_count,
                                                                 bool has_rowid,
                                                                 const SeekDef& seek) {
  std::string out;
  for (const auto& p : seek.prefix) out += p.affinity.to_char();
  if (std::holds_alternative<SeekKeyComponent::Expr>(seek.start.last_component.v)) {
    out += seek.start.affinity.to_char();
  } else if (std::holds_alternative<SeekKeyComponent::Null>(seek.start.last_component.v)) {
    out += 'A';
  }
  while (out.size() < column_count + (has_rowid ? 1 : 0)) out += 'A';
  if (out.find_first_not_of('A') == std::string::npos) return nullptr;
  return std::make_shared<const std::string>(std::move(out));
}

// The rows of a FROM subquery that the loop seeks: written once, before the
// loops, into the ephemeral index of its access, each with a row number
// after its columns so that equal rows stay apart. A single SELECT writes
// them itself; any other subquery's coroutine yields them to be written.
VResult<void> emit_subquery_seek_index(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                       const JoinedTable& t, const FromClauseSubquery& fs,
                                       const Search::Seek& seek) {
  if (!fs.plan || !fs.result_columns_start_reg) {
    return ombry::err(VarloError::internal("Subquery result_columns_start_reg must be set"));
  }
  const auto& idx = seek.index;
  const std::size_t cursor = TRY(program.alloc_cursor_id_keyed(
      vdbe::CursorKey::index_of(t.internal_id, idx), vdbe::CursorType::btree_index(idx)));
  auto affinity = synthesized_seek_affinity_str(idx->columns.size(), idx->has_rowid, seek.seek_def);
  program.emit_insn(insn::OpenEphemeral{cursor, false});
  auto* single = std::get_if<std::unique_ptr<SelectPlan>>(&fs.plan->v);
  if (single && *single && !fs.materialized_cursor_id) {
    SelectPlan body = **single;
    body.query_destination.v = QueryDestination::EphemeralIndex{cursor, idx, affinity, false};
    const auto saved_columns = program.result_columns;
    const auto saved_start = program.result_cols_start_reg;
    auto ctx = std::make_unique<TranslateCtx>(
        TranslateCtx::make(program, t_ctx.resolver.fork_with_expr_cache(),
                           body.table_references.joined_tables.size(), false));
    ctx->result_start_reg = fs.result_columns_start_reg;
    auto q = emit_query(program, body, *ctx);
    program.result_columns = saved_columns;
    program.result_cols_start_reg = saved_start;
    if (!q.ok()) return ombry::err(std::move(q).error());
    return {};
  }
  TRY(emit_from_subquery(program, t_ctx, fs));
  const SelectPlan* last = nullptr;
  if (single) last = single->get();
  if (auto* c = std::get_if<CompoundSelectPlan>(&fs.plan->v)) last = c->right_most.get();
  const auto* y =
      last ? std::get_if<QueryDestination::CoroutineYield>(&last->query_destination.v) : nullptr;
  if (!y) return ombry::err(VarloError::internal("a sought subquery must have its coroutine"));
  const BranchOffset defined = program.allocate_label();
  const BranchOffset top = program.allocate_label();
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{y->yield_reg, defined, y->coroutine_implementation_start});
  TRY(program.preassign_label_to_next_insn(defined));
  TRY(program.preassign_label_to_next_insn(top));
  program.emit_insn(insn::Yield{y->yield_reg, done, 0, 0});
  const std::size_t n = idx->columns.size();
  const std::size_t first = *fs.result_columns_start_reg;
  const std::size_t f = program.alloc_registers(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    program.emit_insn(insn::Copy{first + idx->columns[k].pos_in_table, f + k, 0});
  }
  program.emit_insn(insn::Sequence{cursor, f + n});
  const std::size_t record = program.alloc_register();
  program.emit_insn(
      insn::MakeRecord{TRY(vdbe::to_u16(f)), TRY(vdbe::to_u16(n + 1)), TRY(vdbe::to_u16(record)),
                       idx->name, affinity ? std::optional<std::string>(*affinity) : std::nullopt});
  program.emit_insn(
      insn::IdxInsert{cursor, record, std::nullopt, std::nullopt, vdbe::IdxInsertFlags{0x08}});
  program.emit_insn(insn::Goto{top});
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

}  // namespace

VResult<void> emit_program_for_select(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                      SelectPlan plan) {
  return emit_program_for_select_with_resolver(program, resolver.fork(), std::move(plan));
}

VResult<void> emit_program_for_select_with_resolver(vdbe::ProgramBuilder& program,
                                                    Resolver resolver, SelectPlan plan) {
  // No hash-join build input is materialized before a plan yet.
  TRY(emit_program_for_select_with_inputs(program, resolver, std::move(plan)));
  return {};
}

VResult<std::size_t> emit_query(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                TranslateCtx& t_ctx) {
  TRY(check_stack_room());
  const BranchOffset main_loop_end = program.allocate_label();
  t_ctx.label_main_loop_end = main_loop_end;

  if (plan.table_references.joined_tables.empty() &&
      program.query_mode == vdbe::QueryMode::ExplainQueryPlan) {
    program.emit_explain(false, "SCAN CONSTANT ROW");
  }
  // HAVING alone leaves a GROUP BY without expressions: one group.
  const bool grouped = plan.group_by.has_value() && !plan.group_by->exprs.empty();
  if (!plan.aggregates.empty() && !grouped) {
    // The bare columns, those beside an aggregate in one result column and
    // those HAVING reads show one row of the loop.
    bool bare = plan.group_by && plan.group_by->having;
    for (const auto& c : plan.result_columns) {
      if (!c.contains_aggregates) {
        bare = true;
        continue;
      }
      TRY(walk_expr(*c.expr, [&](const ast::Expr& e) -> VResult<WalkControl> {
        for (const auto& a : plan.aggregates) {
          if (*a.original_expr == e) return WalkControl::SkipChildren;
        }
        if (e.is<ast::Expr::Column>() || e.is<ast::Expr::RowId>()) bare = true;
        return WalkControl::Continue;
      }));
    }
    if (bare) {
      const std::size_t f = program.alloc_register();
      program.emit_insn(insn::Integer{0, f});
      t_ctx.emit_once_flag = f;
    }
  }
  if (!t_ctx.result_start_reg) {
    const std::size_t first = program.alloc_registers(plan.result_columns.size());
    t_ctx.result_start_reg = first;
    program.result_cols_start_reg = first;
  }
  // A single aggregate row needs no sorting.
  const bool sorts = !plan.order_by.empty() && (plan.aggregates.empty() || grouped);
  // ORDER BY ... LIMIT keeps only the rows it delivers: the LIMIT counter is
  // reserved before the ORDER BY set-up (and loaded by the LIMIT set-up) so
  // that the set-up chooses the bounded index.
  if (sorts && !t_ctx.limit_ctx && EmitOrderBy::wants_top_k(plan)) {
    t_ctx.limit_ctx = LimitCtx{program.alloc_register(), true};
  }
  if (sorts) TRY(EmitOrderBy::init(program, t_ctx, plan));
  if (!plan.aggregates.empty()) {
    const std::size_t n = plan.aggregates.size();
    const std::size_t first = program.alloc_registers(n);
    program.emit_insn(
        insn::Null{first, n > 1 ? std::optional<std::size_t>(first + n - 1) : std::nullopt});
    t_ctx.agg_start_reg = first;
  }
  if (grouped) TRY(EmitGroupBy::init(program, t_ctx, plan));
  if (plan.window) TRY(EmitWindow::init(program, t_ctx, plan));
  if (plan.distinctness.is_distinct()) {
    DistinctCtx ctx;
    for (const auto& col : plan.result_columns) {
      ctx.collations.push_back(get_expr_collation(*col.expr, &plan.table_references)
                                   .value_or(types::CollationSeq::binary()));
    }
    ctx.hash_table_id = TRY(program.alloc_hash_table_id());
    ctx.label_on_conflict = program.allocate_label();
    program.emit_insn(insn::HashClear{ctx.hash_table_id});
    program.emit_explain(false, "USE HASH TABLE FOR DISTINCT");
    plan.distinctness.v = Distinctness::Distinct{std::move(ctx)};
  }
  TRY(init_limit(program, t_ctx, plan.limit, plan.offset));
  if (!plan.values.empty()) {
    TRY(emit_values(program, plan, t_ctx));
    TRY(program.preassign_label_to_next_insn(main_loop_end));
    return *t_ctx.result_start_reg;
  }
  std::optional<BranchOffset> open_cursors_only;
  if (plan.contains_constant_false_condition) {
    if (t_ctx.emit_once_flag && !plan.table_references.joined_tables.empty()) {
      open_cursors_only = program.allocate_label();
      program.emit_insn(insn::Goto{*open_cursors_only});
      t_ctx.end_loop_after_open = true;
    } else {
      program.emit_insn(insn::Goto{main_loop_end});
    }
  }

  // A block whose WHERE is constant false was never access-planned; its
  // loops are still emitted (and jumped over) in FROM order, so every column
  // reference has an open cursor.
  if (plan.join_order.empty()) {
    for (std::size_t i = 0; i < plan.table_references.joined_tables.size(); ++i) {
      const JoinedTable& t = plan.table_references.joined_tables[i];
      const bool outer = t.join_info && (t.join_info->join_type == JoinType::LeftOuter ||
                                         t.join_info->join_type == JoinType::FullOuter);
      plan.join_order.push_back(JoinOrderMember{t.internal_id, i, outer});
    }
  }
  TRY(materialize_shared_ctes(program, t_ctx, plan.table_references));
  // One query-plan row per table; a FROM subquery's coroutine is defined
  // here, its rows becoming children of the table's row.
  for (const auto& m : plan.join_order) {
    const JoinedTable& t = plan.table_references.joined_tables.at(m.original_idx);
    if (program.query_mode == vdbe::QueryMode::ExplainQueryPlan) {
      if (auto* multi = std::get_if<MultiIndexScanOp>(&t.op.v)) {
        // The set shows each branch's search under a row of its own.
        const bool both = multi->set_op == MultiIndexScanOp::SetOp::Intersection;
        program.emit_explain(true, both ? "MULTI-INDEX AND" : "MULTI-INDEX OR");
        for (std::size_t b = 0; b < multi->branches.size(); ++b) {
          program.emit_explain(true, "INDEX " + std::to_string(b + 1));
          JoinedTable branch = t;
          const MultiIndexBranch& br = multi->branches[b];
          if (br.in_source) {
            branch.op = Operation{Search{Search::InSeek{br.index, *br.in_source}}};
          } else {
            branch.op = Operation{Search{Search::Seek{br.index, br.seek_def}}};
          }
          program.emit_explain(false, display::format_eqp_detail(branch, m.is_outer));
          TRY(program.pop_current_parent_explain());
        }
      } else {
        program.emit_explain(true, display::format_eqp_detail(t, m.is_outer));
      }
    }
    if (const auto* fs = static_cast<const FromClauseSubquery*>(t.table.subquery())) {
      const auto* search = std::get_if<Search>(&t.op.v);
      const auto* seek = search ? std::get_if<Search::Seek>(&search->v) : nullptr;
      if (seek && seek->index && seek->index->ephemeral) {
        TRY(emit_subquery_seek_index(program, t_ctx, t, *fs, *seek));
      } else {
        TRY(emit_from_subquery(program, t_ctx, *fs));
      }
    }
    TRY(program.pop_current_parent_explain());
  }
  const OperationMode mode = OperationMode::select();
  if (open_cursors_only) TRY(program.preassign_label_to_next_insn(*open_cursors_only));
  TRY(main_loop::InitLoop::emit(t_ctx, program, plan.table_references, plan.join_order, mode,
                                plan.where_clause, plan.aggregates));
  if (plan.simple_aggregate &&
      std::holds_alternative<SimpleAggregate::Count>(plan.simple_aggregate->v)) {
    TRY(emit_simple_count(program, t_ctx, plan));
    TRY(program.preassign_label_to_next_insn(main_loop_end));
    return *t_ctx.result_start_reg;
  }
  TRY(main_loop::OpenLoop::emit(t_ctx, program, plan.table_references, plan.join_order,
                                plan.where_clause, mode));
  TRY(main_loop::LoopBodyEmitter::emit(program, t_ctx, plan));
  TRY(main_loop::CloseLoop::emit(t_ctx, program, plan.table_references, plan.join_order, mode));
  TRY(program.preassign_label_to_next_insn(main_loop_end));

  if (grouped) {
    TRY(EmitGroupBy::emit(program, t_ctx, plan));
  } else if (!plan.aggregates.empty()) {
    TRY(emit_ungrouped_aggregation(program, t_ctx, plan));
  }
  if (plan.window) TRY(EmitWindow::emit(program, t_ctx, plan));
  if (sorts && !plan.contains_constant_false_condition)
    TRY(EmitOrderBy::emit(program, t_ctx, plan));
  return *t_ctx.result_start_reg;
}

}  // namespace qorda_core::translate::emitter
