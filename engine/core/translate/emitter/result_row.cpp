#include "engine/core/translate/emitter/result_row.h"

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/expr/custom_types.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace insn = vdbe::insn;

namespace {

// Parameters of an EXISTS row are registered in the order compiling them
// would, though no column is computed.
VResult<void> register_variables(vdbe::ProgramBuilder& program, const ast::Expr& root) {
  std::vector<const ast::Expr*> stack{&root};
  while (!stack.empty()) {
    const ast::Expr* e = stack.back();
    stack.pop_back();
    if (e->get_if<ast::Expr::Array>() || e->get_if<ast::Expr::Subscript>()) {
      return ombry::err(
          VarloError::internal("internal error: entered unreachable code: Array and Subscript are "
                               "desugared into function calls by the parser"));
    }
    if (auto* v = e->get_if<ast::Expr::Variable>()) {
      program.register_variable(v->variable.name, v->variable.index);
    } else if (auto* b = e->get_if<ast::Expr::Binary>()) {
      stack.push_back(&*b->rhs);
      stack.push_back(&*b->lhs);
    } else if (auto* u = e->get_if<ast::Expr::Unary>()) {
      stack.push_back(&*u->expr);
    } else if (auto* p = e->get_if<ast::Expr::Parenthesized>()) {
      for (auto it = p->exprs.rbegin(); it != p->exprs.rend(); ++it) stack.push_back(&**it);
    } else if (auto* f = e->get_if<ast::Expr::FunctionCall>()) {
      for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) stack.push_back(&**it);
    } else if (auto* l = e->get_if<ast::Expr::InList>()) {
      for (auto it = l->rhs.rbegin(); it != l->rhs.rend(); ++it) stack.push_back(&**it);
      stack.push_back(&*l->lhs);
    } else if (auto* c = e->get_if<ast::Expr::Case>()) {
      if (c->else_expr) stack.push_back(&**c->else_expr);
      for (auto it = c->when_then_pairs.rbegin(); it != c->when_then_pairs.rend(); ++it) {
        stack.push_back(&*it->second);
        stack.push_back(&*it->first);
      }
      if (c->base) stack.push_back(&**c->base);
    } else if (auto* c2 = e->get_if<ast::Expr::Cast>()) {
      stack.push_back(&*c2->expr);
    } else if (auto* c3 = e->get_if<ast::Expr::Collate>()) {
      stack.push_back(&*c3->expr);
    } else if (auto* bt = e->get_if<ast::Expr::Between>()) {
      stack.push_back(&*bt->end);
      stack.push_back(&*bt->start);
      stack.push_back(&*bt->lhs);
    } else if (auto* lk = e->get_if<ast::Expr::Like>()) {
      if (lk->escape) stack.push_back(&**lk->escape);
      stack.push_back(&*lk->rhs);
      stack.push_back(&*lk->lhs);
    } else if (auto* n = e->get_if<ast::Expr::IsNull>()) {
      stack.push_back(&*n->expr);
    } else if (auto* n2 = e->get_if<ast::Expr::NotNull>()) {
      stack.push_back(&*n2->expr);
    }
  }
  return {};
}

}  // namespace

VResult<void> emit_select_result(vdbe::ProgramBuilder& program, Resolver& resolver,
                                 SelectPlan& plan, std::optional<BranchOffset> limit_reached_label,
                                 std::optional<BranchOffset> offset_skip_label,
                                 const ResultRowRegs& regs) {
  const bool distinct = plan.distinctness.is_distinct();
  const bool offset_test = regs.offset_reg && offset_skip_label && limit_reached_label;
  if (!distinct && offset_test) {
    program.emit_insn(insn::IfPos{*regs.offset_reg, *offset_skip_label, 1});
  }
  const auto& dest = plan.query_destination.v;
  const bool exists_only =
      std::holds_alternative<QueryDestination::ExistsSubqueryResult>(dest) && !distinct;
  if (exists_only) {
    for (const auto& col : plan.result_columns) TRY(register_variables(program, *col.expr));
  } else {
    // Destinations whose registers the arms of a compound share: a hoisted
    // constant of a later arm would overwrite an earlier arm's row.
    const bool no_hoist = std::holds_alternative<QueryDestination::CoroutineYield>(dest) ||
                          std::holds_alternative<QueryDestination::EphemeralIndex>(dest) ||
                          std::holds_alternative<QueryDestination::EphemeralTable>(dest) ||
                          std::holds_alternative<QueryDestination::RowValueSubqueryResult>(dest);
    for (std::size_t i = 0; i < plan.result_columns.size(); ++i) {
      const auto& col = plan.result_columns[i];
      if (regs.emit_once_flag && !col.contains_aggregates &&
          !expr_reads_no_row(*col.expr, &plan.non_from_clause_subqueries)) {
        continue;
      }
      const std::size_t reg = regs.result_start_reg + i;
      const UnionTargetScope scope(program, col.union_target);
      if (no_hoist) {
        TRY(emit_expr_no_constant_opt(program, &plan.table_references, *col.expr, reg, resolver));
      } else {
        TRY(emit_expr(program, &plan.table_references, *col.expr, reg, resolver));
      }
    }
  }
  if (!exists_only) {
    // Array values leave the row in their text form.
    TRY(emit_array_decode_for_results(program, plan.result_columns, &plan.table_references,
                                      regs.result_start_reg, resolver));
  }
  // A row seen before is skipped; OFFSET then counts distinct rows only.
  std::optional<BranchOffset> duplicate;
  if (distinct) {
    const auto* d = std::get_if<Distinctness::Distinct>(&plan.distinctness.v);
    if (!d || !d->ctx) return ombry::err(VarloError::internal("distinct context must exist"));
    duplicate = program.allocate_label();
    emit_deduplication(program, *d->ctx, plan.result_columns.size(), regs.result_start_reg,
                       *duplicate);
    if (offset_test) program.emit_insn(insn::IfPos{*regs.offset_reg, *offset_skip_label, 1});
  }
  TRY(emit_columns_to_destination(program, plan.query_destination, regs.result_start_reg,
                                  plan.result_columns.size()));
  if (limit_reached_label && plan.limit) {
    if (!regs.limit_ctx)
      return ombry::err(VarloError::internal("limit_ctx must be Some if plan.limit is Some"));
    program.emit_insn(insn::DecrJumpZero{regs.limit_ctx->reg_limit, *limit_reached_label});
  }
  if (duplicate) TRY(program.preassign_label_to_next_insn(*duplicate));
  return {};
}

void emit_deduplication(vdbe::ProgramBuilder& program, const DistinctCtx& ctx, std::size_t count,
                        std::size_t start, BranchOffset on_duplicate) {
  auto data = std::make_shared<vdbe::HashDistinctData>();
  data->hash_table_id = ctx.hash_table_id;
  data->key_start_reg = start;
  data->num_keys = count;
  data->collations = ctx.collations;
  data->target_pc = on_duplicate;
  program.emit_insn(insn::HashDistinct{std::move(data)});
}

VResult<void> emit_columns_to_destination(vdbe::ProgramBuilder& program,
                                          const QueryDestination& destination, std::size_t start,
                                          std::size_t count) {
  using QD = QueryDestination;
  if (std::holds_alternative<QD::ResultRows>(destination.v)) {
    program.emit_insn(insn::ResultRow{start, count});
  } else if (auto* y = std::get_if<QD::CoroutineYield>(&destination.v)) {
    program.emit_insn(insn::Yield{y->yield_reg, BranchOffset::offset(0), start, count});
  } else if (auto* e = std::get_if<QD::ExistsSubqueryResult>(&destination.v)) {
    program.emit_insn(insn::Integer{1, e->result_reg});
  } else if (auto* rv = std::get_if<QD::RowValueSubqueryResult>(&destination.v)) {
    if (count != rv->num_regs) {
      return ombry::err(
          VarloError::internal("Row value subqueries should have the same number of result columns "
                               "as the number of registers"));
    }
    program.emit_insn(insn::Copy{start, rv->result_reg_start, count - 1});
  } else if (auto* rs = std::get_if<QD::RowSet>(&destination.v)) {
    if (count != 1)
      return ombry::err(VarloError::internal("RowSet should only have one result column (rowid)"));
    program.emit_insn(insn::RowSetAdd{rs->rowset_reg, start});
  } else if (auto* ei = std::get_if<QD::EphemeralIndex>(&destination.v)) {
    if (ei->is_delete) {
      program.emit_insn(insn::IdxDelete{start, count, ei->cursor_id, false});
      return {};
    }
    const std::size_t record_reg = program.alloc_register();
    std::size_t key_start = start;
    std::size_t key_count = count;
    const auto& idx = ei->index;
    if (idx && idx->ephemeral && idx->columns.size() == count) {
      bool in_order = true;
      for (std::size_t k = 0; k < count; ++k) {
        if (idx->columns[k].pos_in_table != k) in_order = false;
      }
      const std::size_t h = idx->has_rowid ? 1 : 0;
      if (!in_order || h == 1) {
        const std::size_t f = program.alloc_registers(count + h);
        if (!in_order) {
          for (std::size_t k = 0; k < count; ++k) {
            program.emit_insn(insn::Copy{start + idx->columns[k].pos_in_table, f + k, 0});
          }
        } else {
          program.emit_insn(insn::Copy{start, f, count - 1});
        }
        if (h == 1) program.emit_insn(insn::Sequence{ei->cursor_id, f + count});
        key_start = f;
        key_count = count + h;
      }
    }
    program.emit_insn(insn::MakeRecord{
        TRY(vdbe::to_u16(key_start)), TRY(vdbe::to_u16(key_count)), TRY(vdbe::to_u16(record_reg)),
        idx ? std::optional<std::string>(idx->name) : std::nullopt,
        ei->affinity_str ? std::optional<std::string>(*ei->affinity_str) : std::nullopt});
    program.emit_insn(insn::IdxInsert{ei->cursor_id, record_reg, std::nullopt, std::nullopt,
                                      vdbe::IdxInsertFlags{0x08}});
  } else if (auto* et = std::get_if<QD::EphemeralTable>(&destination.v)) {
    program.constant_span_end_all();
    const std::size_t record_reg = program.alloc_register();
    const std::string name = et->table ? et->table->name : std::string();
    if (et->rowid_mode == QD::EphemeralRowidMode::Auto) {
      if (count > 0) {
        program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(start)), TRY(vdbe::to_u16(count)),
                                           TRY(vdbe::to_u16(record_reg)), name, std::nullopt});
        const std::size_t rowid_reg = program.alloc_register();
        program.emit_insn(insn::NewRowid{et->cursor_id, rowid_reg, 0});
        program.emit_insn(
            // The insert seeks its key: NewRowid leaves the cursor on the
            // last row, before which an unseeked insert would land.
            insn::Insert{et->cursor_id, rowid_reg, record_reg, vdbe::InsertFlags{0x06}, name});
      }
    } else {
      const std::size_t cols = count == 1 ? 1 : count - 1;
      program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(start)), TRY(vdbe::to_u16(cols)),
                                         TRY(vdbe::to_u16(record_reg)), name, std::nullopt});
      program.emit_insn(insn::Insert{et->cursor_id, start + count - 1, record_reg,
                                     vdbe::InsertFlags{0x06}, name});
    }
  } else {
    return ombry::err(VarloError::internal(
        "internal error: entered unreachable code: Unset query destination should not be reached"));
  }
  return {};
}

}  // namespace qorda_core::translate::emitter
