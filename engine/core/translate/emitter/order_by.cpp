#include "engine/core/translate/emitter/order_by.h"

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/expr/custom_types.h"
#include "engine/core/translate/expr/expr.h"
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

// A LIMIT (and OFFSET) written as a non-negative integer: only then can a
// bounded index hold the rows wanted.
bool is_small_count(const std::optional<ast::Box<ast::Expr>>& e) {
  if (!e) return true;
  auto* l = (*e)->get_if<ast::Expr::Literal>();
  if (!l || l->literal.kind != ast::Literal::Kind::Numeric) return false;
  const std::string& t = l->literal.text;
  if (t.empty() || t.size() > 9) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Every ORDER BY key is one of the result columns: duplicates of a row then
// carry its keys, so a row the DISTINCT test lets through and a row the
// bounded index keeps are judged on the same values.
bool keys_are_result_columns(const SelectPlan& plan) {
  for (const auto& term : plan.order_by) {
    bool found = false;
    for (const auto& col : plan.result_columns) {
      if (*term.expr == *col.expr) found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Top-k: a literal LIMIT (and OFFSET) over keys in their natural NULL
// placement, without grouping, keeps only the rows it will deliver in a
// bounded index instead of sorting every row.
bool top_k_fits(const SelectPlan& plan) {
  if (plan.distinctness.is_distinct() && !keys_are_result_columns(plan)) return false;
  if (!plan.limit || !is_small_count(plan.limit) || !is_small_count(plan.offset)) return false;
  if (!plan.aggregates.empty() || (plan.group_by && !plan.group_by->exprs.empty())) return false;
  for (const auto& term : plan.order_by) {
    // A connection's own collation orders the sorter's keys; the bounded
    // index compares its keys without the connection.
    const auto coll = key_collation(*term.expr, plan.table_references);
    if (coll && coll->kind() == types::CollationSeq::Kind::Custom) return false;
    if (!term.nulls) continue;
    const auto natural =
        term.order == ast::SortOrder::Asc ? ast::NullsOrder::First : ast::NullsOrder::Last;
    if (*term.nulls != natural) return false;
  }
  return true;
}

bool use_top_k(const SelectPlan& plan, const TranslateCtx& t_ctx) {
  return t_ctx.limit_ctx && top_k_fits(plan);
}

}  // namespace

bool EmitOrderBy::wants_top_k(const SelectPlan& plan) { return top_k_fits(plan); }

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
  meta.reg_sorter_data = program.alloc_register();
  if (use_top_k(plan, t_ctx)) {
    // The whole record is the key: the ORDER BY keys, a sequence that keeps
    // equal keys in arrival order, then the other columns.
    meta.use_heap_sort = true;
    meta.has_sequence = true;
    for (auto& r : meta.remappings) {
      if (!r.deduplicated) ++r.orderby_sorter_idx;
    }
    auto idx = std::make_shared<Index>();
    idx->name = "heap_sort_" + std::to_string(program.insn_count());
    idx->ephemeral = true;
    idx->has_rowid = false;
    const std::size_t len = record_length(meta, k);
    for (std::size_t i = 0; i < len; ++i) {
      schema::IndexColumn c;
      c.name = std::to_string(i);
      c.pos_in_table = i;
      if (i < k) {
        c.order = plan.order_by[i].order;
        c.collation = key_collation(*plan.order_by[i].expr, plan.table_references);
      }
      idx->columns.push_back(std::move(c));
    }
    meta.sort_cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(idx));
    program.emit_insn(insn::OpenEphemeral{meta.sort_cursor, false});
    t_ctx.meta_sort = std::move(meta);
    return {};
  }
  meta.sort_cursor = program.alloc_cursor_id(vdbe::CursorType::sorter());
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
  // DISTINCT tests the whole result row before the row takes a sorter slot.
  std::optional<BranchOffset> duplicate;
  if (plan.distinctness.is_distinct()) {
    const auto* d = std::get_if<Distinctness::Distinct>(&plan.distinctness.v);
    if (!d || !d->ctx) return ombry::err(VarloError::internal("distinct context must exist"));
    const std::size_t n = plan.result_columns.size();
    const std::size_t row = program.alloc_registers(n);
    for (std::size_t i = 0; i < n; ++i) {
      const UnionTargetScope scope(program, plan.result_columns[i].union_target);
      TRY(emit_expr(program, &plan.table_references, *plan.result_columns[i].expr, row + i,
                    t_ctx.resolver));
    }
    duplicate = program.allocate_label();
    emit_deduplication(program, *d->ctx, n, row, *duplicate);
  }
  const std::size_t s = program.alloc_registers(len);
  for (std::size_t j = 0; j < k; ++j) {
    TRY(emit_expr(program, &plan.table_references, *plan.order_by[j].expr, s + j, t_ctx.resolver));
  }
  std::optional<BranchOffset> skip;
  if (meta.use_heap_sort) {
    // Until the index holds LIMIT + OFFSET rows every row goes in; then a
    // row goes in only when it sorts before the largest, which it evicts.
    if (!t_ctx.limit_ctx) return ombry::err(VarloError::internal("limit must be set"));
    const BranchOffset keep = program.allocate_label();
    skip = program.allocate_label();
    const std::size_t n = t_ctx.limit_offset_sum_reg.value_or(t_ctx.limit_ctx->reg_limit);
    program.emit_insn(insn::IfPos{n, keep, 1});
    program.emit_insn(insn::Last{meta.sort_cursor, keep});
    program.emit_insn(insn::IdxLE{meta.sort_cursor, s, k, *skip});
    program.emit_insn(insn::Delete{meta.sort_cursor, std::string(), false});
    TRY(program.preassign_label_to_next_insn(keep));
  }
  if (meta.has_sequence) program.emit_insn(insn::Sequence{meta.sort_cursor, s + k});
  std::size_t next = s + k + (meta.has_sequence ? 1 : 0);
  for (std::size_t i = 0; i < plan.result_columns.size(); ++i) {
    if (meta.remappings[i].deduplicated) continue;
    const UnionTargetScope scope(program, plan.result_columns[i].union_target);
    TRY(emit_expr(program, &plan.table_references, *plan.result_columns[i].expr, next++,
                  t_ctx.resolver));
  }
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(s)), TRY(vdbe::to_u16(len)),
                                     TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  if (meta.use_heap_sort) {
    program.emit_insn(insn::IdxInsert{meta.sort_cursor, record, std::nullopt, std::nullopt,
                                      vdbe::IdxInsertFlags{0}});
    TRY(program.preassign_label_to_next_insn(*skip));
  } else {
    program.emit_insn(insn::SorterInsert{meta.sort_cursor, record});
  }
  if (duplicate) TRY(program.preassign_label_to_next_insn(*duplicate));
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
  if (!t_ctx.result_start_reg)
    return ombry::err(VarloError::internal("result registers must be initialized"));
  if (meta.use_heap_sort) {
    program.emit_explain(false, "USE TEMP B-TREE FOR ORDER BY");
    program.emit_insn(insn::Rewind{meta.sort_cursor, end});
    TRY(program.preassign_label_to_next_insn(top));
    if (t_ctx.offset_reg) program.emit_insn(insn::IfPos{*t_ctx.offset_reg, next, 1});
    const std::size_t b = *t_ctx.result_start_reg;
    for (std::size_t i = 0; i < plan.result_columns.size(); ++i) {
      program.emit_insn(insn::Column{meta.sort_cursor, meta.remappings[i].orderby_sorter_idx, b + i,
                                     std::nullopt});
    }
    TRY(emit_array_decode_for_results(program, plan.result_columns, &plan.table_references, b,
                                      t_ctx.resolver));
    TRY(emit_columns_to_destination(program, plan.query_destination, b,
                                    plan.result_columns.size()));
    TRY(program.preassign_label_to_next_insn(next));
    program.emit_insn(insn::Next{meta.sort_cursor, top});
    TRY(program.preassign_label_to_next_insn(end));
    return {};
  }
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
  TRY(emit_array_decode_for_results(program, plan.result_columns, &plan.table_references, b,
                                    t_ctx.resolver));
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
