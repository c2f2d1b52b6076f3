#include "engine/core/translate/emitter/order_by.h"

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace insn = vdbe::insn;

namespace {

std::size_t record_length(const SortMetadata& meta, std::size_t keys) {
  std::size_t n = keys + (meta.has_sequence ? 1 : 0);
  for (const auto& r : meta.remappings) {
    if (!r.deduplicated) ++n;
  }
  return n;
}

std::optional<types::CollationSeq> key_collation(const ast::Expr& e,
                                                 const TableReferences& tables) {
  if (auto* c = e.get_if<ast::Expr::Collate>()) {
    auto r = schema::collation_from_name(c->collation.value);
    if (r.ok()) return *r;
  }
  if (auto* c = e.get_if<ast::Expr::Column>()) {
    const Table* t = tables.find_table(c->table);
    if (t && c->column < t->columns().size()) return t->columns()[c->column].collation();
  }
  return std::nullopt;
}

}  // namespace

VResult<void> EmitOrderBy::init(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                const SelectPlan& plan) {
  SortMetadata meta;
  const std::size_t k = plan.order_by.size();
  std::size_t stored = 0;
  for (const auto& col : plan.result_columns) {
    std::optional<std::size_t> key;
    for (std::size_t j = 0; j < k; ++j) {
      if (*plan.order_by[j].expr == *col.expr) {
        key = j;
        break;
      }
    }
    if (key) {
      meta.remappings.push_back({*key, true});
    } else {
      meta.remappings.push_back({k + stored, false});
      ++stored;
    }
  }
  meta.sort_cursor = program.alloc_cursor_id(vdbe::CursorType::sorter());
  meta.reg_sorter_data = program.alloc_register();
  vdbe::SortKeyList keys;
  vdbe::ComparatorList comparators;
  for (const auto& term : plan.order_by) {
    vdbe::SortKeySpec spec;
    spec.order = term.order == ast::SortOrder::Asc ? types::SortOrder::Asc : types::SortOrder::Desc;
    spec.collation = key_collation(*term.expr, plan.table_references);
    if (term.nulls)
      spec.nulls = *term.nulls == ast::NullsOrder::First ? types::NullsOrder::First
                                                         : types::NullsOrder::Last;
    keys.push_back(spec);
    comparators.push_back(std::nullopt);
  }
  program.emit_insn(insn::SorterOpen{meta.sort_cursor, record_length(meta, k), keys, comparators});
  t_ctx.meta_sort = std::move(meta);
  return {};
}

VResult<void> EmitOrderBy::sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                         SelectPlan& plan) {
  if (!t_ctx.meta_sort) return ombry::err(VarloError::internal("sort metadata must exist"));
  const SortMetadata& meta = *t_ctx.meta_sort;
  if (meta.remappings.size() != plan.result_columns.size()) {
    return ombry::err(VarloError::internal("remapping must exist for all result columns"));
  }
  const std::size_t k = plan.order_by.size();
  const std::size_t len = record_length(meta, k);
  const std::size_t s = program.alloc_registers(len);
  for (std::size_t j = 0; j < k; ++j) {
    TRY(emit_expr(program, &plan.table_references, *plan.order_by[j].expr, s + j, t_ctx.resolver));
  }
  std::size_t next = s + k + (meta.has_sequence ? 1 : 0);
  for (std::size_t i = 0; i < plan.result_columns.size(); ++i) {
    if (meta.remappings[i].deduplicated) continue;
    TRY(emit_expr(program, &plan.table_references, *plan.result_columns[i].expr, next++,
                  t_ctx.resolver));
  }
  if (plan.distinctness.is_distinct())
    return ombry::err(VarloError::parse("SELECT DISTINCT: not supported yet"));
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(s)), TRY(vdbe::to_u16(len)),
                                     TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  program.emit_insn(insn::SorterInsert{meta.sort_cursor, record});
  return {};
}

VResult<void> EmitOrderBy::emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                SelectPlan& plan) {
  if (!t_ctx.meta_sort) return ombry::err(VarloError::internal("sort metadata must exist"));
  const SortMetadata meta = *t_ctx.meta_sort;
  const BranchOffset top = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const BranchOffset end = program.allocate_label();
  const std::size_t len = record_length(meta, plan.order_by.size());
  if (program.query_mode == vdbe::QueryMode::ExplainQueryPlan)
    program.emit_explain(false, "USE SORTER FOR ORDER BY");
  const std::size_t pseudo = program.alloc_cursor_id(vdbe::CursorType::pseudo(len));
  program.emit_insn(insn::OpenPseudo{pseudo, meta.reg_sorter_data, len});
  program.emit_insn(insn::SorterSort{meta.sort_cursor, end});
  TRY(program.preassign_label_to_next_insn(top));
  if (t_ctx.offset_reg) program.emit_insn(insn::IfPos{*t_ctx.offset_reg, next, 1});
  program.emit_insn(insn::SorterData{meta.sort_cursor, meta.reg_sorter_data, pseudo});
  if (!t_ctx.result_start_reg)
    return ombry::err(VarloError::internal("result registers must be initialized"));
  const std::size_t b = *t_ctx.result_start_reg;
  for (std::size_t i = 0; i < plan.result_columns.size(); ++i) {
    program.emit_insn(
        insn::Column{pseudo, meta.remappings[i].orderby_sorter_idx, b + i, std::nullopt});
  }
  TRY(emit_columns_to_destination(program, plan.query_destination, b, plan.result_columns.size()));
  if (plan.limit) {
    if (!t_ctx.limit_ctx)
      return ombry::err(VarloError::internal("limit_ctx must be Some if plan.limit is Some"));
    program.emit_insn(insn::DecrJumpZero{t_ctx.limit_ctx->reg_limit, end});
  }
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::SorterNext{meta.sort_cursor, top});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

}  // namespace qorda_core::translate::emitter
