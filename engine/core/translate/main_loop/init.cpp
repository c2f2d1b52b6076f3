#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/main_loop/main_loop.h"
#include "engine/core/translate/optimizer/access.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::main_loop {

namespace insn = vdbe::insn;

VResult<EvalAt> eval_at(const WhereTerm& term, const std::vector<JoinOrderMember>& join_order,
                        const TableReferences& tables) {
  const BitSet mask = TRY(optimizer::table_mask_of_expr(*term.expr, tables));
  std::optional<std::size_t> last;
  for (std::size_t table_idx : mask.members()) {
    std::optional<std::size_t> pos;
    for (std::size_t p = 0; p < join_order.size(); ++p) {
      if (join_order[p].original_idx == table_idx) pos = p;
    }
    if (!pos)
      return ombry::err(
          VarloError::internal("WHERE term references a table outside the join order"));
    last = last ? std::max(*last, *pos) : *pos;
  }
  // An outer join's ON term belongs to the level of the table it joins, even
  // when it reads only outer tables.
  if (term.from_outer_join) {
    for (std::size_t p = 0; p < join_order.size(); ++p) {
      if (join_order[p].table_id == *term.from_outer_join) last = last ? std::max(*last, p) : p;
    }
  }
  if (!last) return EvalAt{EvalAt::BeforeLoop{}};
  // The tables before a full join are null-extended for the rows it reports
  // late: a WHERE term over them judges the joined row, so it waits for the
  // full join's level (a term decided earlier would leave the stored rows
  // its rejected rows matched to be reported as unmatched).
  if (!term.from_outer_join) {
    for (std::size_t p = *last + 1; p < join_order.size(); ++p) {
      const auto& ji = tables.joined_tables[join_order[p].original_idx].join_info;
      if (ji && ji->join_type == JoinType::FullOuter) last = p;
    }
  }
  return EvalAt{EvalAt::Loop{*last}};
}

VResult<TableCursors> resolve_cursors(const vdbe::ProgramBuilder& program,
                                      const JoinedTable& table) {
  TableCursors c;
  c.table = program.resolve_cursor_id_safe(vdbe::CursorKey::table(table.internal_id));
  if (auto idx = table.op.index()) {
    c.index = program.resolve_cursor_id_safe(vdbe::CursorKey::index_of(table.internal_id, idx));
  }
  return c;
}

namespace {

// An index that holds every column the statement reads of the table needs
// no table cursor; otherwise the table cursor follows the index by rowid.
VResult<TableCursors> open_cursors(vdbe::ProgramBuilder& program, const JoinedTable& table) {
  TableCursors c;
  auto btree = table.table.btree_shared();
  if (!btree)
    return ombry::err(
        VarloError::parse("reading virtual tables and subqueries in FROM: not supported yet"));
  auto idx = table.op.index();
  // An automatic index is filled from the table, so the table is open too.
  // An index method answers only its pattern's columns: the table is read
  // for the rest.
  const bool method = std::holds_alternative<IndexMethodQuery>(table.op.v);
  if (!idx || idx->ephemeral || method || !optimizer::index_is_covering(table, *idx)) {
    c.table = TRY(program.alloc_cursor_id_keyed(vdbe::CursorKey::table(table.internal_id),
                                                vdbe::CursorType::btree_table(btree)));
  }
  if (idx) {
    c.index = TRY(program.alloc_cursor_id_keyed(vdbe::CursorKey::index_of(table.internal_id, idx),
                                                vdbe::CursorType::btree_index(idx)));
  }
  return c;
}

}  // namespace

VResult<void> InitLoop::emit(TranslateCtx& t_ctx, vdbe::ProgramBuilder& program,
                             const TableReferences& tables,
                             const std::vector<JoinOrderMember>& join_order,
                             const OperationMode& mode, const std::vector<WhereTerm>& where_clause,
                             std::vector<Aggregate>& aggregates) {
  if (t_ctx.meta_left_joins.size() != tables.joined_tables.size()) {
    return ombry::err(VarloError::internal("meta_left_joins length must match tables length"));
  }
  if (!mode.is_select()) {
    if (tables.joined_tables.size() != 1) {
      return ombry::err(VarloError::internal("tables.joined_tables().len() == 1"));
    }
    return ombry::err(VarloError::parse("loops of INSERT, UPDATE and DELETE: not supported yet"));
  }
  // A DISTINCT aggregate filters its one argument through a set of its own.
  for (auto& agg : aggregates) {
    if (!agg.is_distinct()) continue;
    if (agg.args.size() != 1) {
      return ombry::err(VarloError::parse("DISTINCT aggregates must have exactly one argument"));
    }
    DistinctCtx ctx;
    ctx.collations.push_back(
        get_expr_collation(*agg.args[0], &tables).value_or(types::CollationSeq::binary()));
    ctx.hash_table_id = TRY(program.alloc_hash_table_id());
    ctx.label_on_conflict = program.allocate_label();
    program.emit_insn(insn::HashClear{ctx.hash_table_id});
    agg.distinct_ctx = std::move(ctx);
  }

  BitSet to_open;
  for (const auto& m : join_order) to_open.set(m.original_idx);

  for (std::size_t i = 0; i < tables.joined_tables.size(); ++i) {
    if (!to_open.get(i)) continue;
    const JoinedTable& table = tables.joined_tables[i];
    std::uint32_t version = t_ctx.resolver.schema().schema_version;
    if (table.database_id != 0)
      version = TRY(t_ctx.resolver.cached_non_main_schema(table.database_id))->schema_version;
    program.begin_read_on_database(table.database_id, version);
    if (table.join_info) {
      const JoinType jt = table.join_info->join_type;
      if (jt == JoinType::LeftOuter || jt == JoinType::FullOuter) {
        emitter::LeftJoinMetadata meta;
        meta.reg_match_flag = program.alloc_register();
        meta.label_match_flag_set_true = program.allocate_label();
        meta.label_match_flag_check_value = program.allocate_label();
        t_ctx.meta_left_joins[i] = meta;
      } else if (jt == JoinType::Semi || jt == JoinType::Anti) {
        // The outer table is the nearest one before this in the join order
        // that is not itself semi- or anti-joined: its advance ends the row.
        std::optional<std::size_t> pos;
        for (std::size_t p = 0; p < join_order.size(); ++p) {
          if (join_order[p].original_idx == i) pos = p;
        }
        if (!pos) return ombry::err(VarloError::internal("table must be in join_order"));
        if (*pos == 0)
          return ombry::err(VarloError::internal("semi/anti-join cannot be the first table"));
        std::size_t q = *pos - 1;
        auto semi_or_anti = [&](std::size_t at) {
          const auto& info = tables.joined_tables[join_order[at].original_idx].join_info;
          return info && (info->join_type == JoinType::Semi || info->join_type == JoinType::Anti);
        };
        while (q > 0 && semi_or_anti(q)) --q;
        emitter::SemiAntiJoinMetadata meta;
        meta.label_body = program.allocate_label();
        meta.label_next_outer = program.allocate_label();
        meta.outer_table_index = join_order[q].original_idx;
        t_ctx.semi_anti_metadata[i] = meta;
      }
    }
    if (table.table.subquery()) continue;  // read from its coroutine's registers
    if (const auto* vp =
            std::get_if<std::shared_ptr<const schema::VirtualTable>>(&table.table.node)) {
      const std::size_t cur = TRY(program.alloc_cursor_id_keyed(
          vdbe::CursorKey::table(table.internal_id), vdbe::CursorType::virtual_table(*vp)));
      program.emit_insn(insn::VOpen{cur});
      continue;
    }
    const TableCursors c = TRY(open_cursors(program, table));
    const std::int64_t root = TRY(table.table.get_root_page());
    if (std::holds_alternative<Scan>(table.op.v) || std::holds_alternative<Search>(table.op.v) ||
        std::holds_alternative<HashJoinOp>(table.op.v)) {
      if (c.table) program.emit_insn(insn::OpenRead{*c.table, root, table.database_id});
      if (c.index && !table.op.index()->ephemeral) {
        program.emit_insn(insn::OpenRead{*c.index, table.op.index()->root_page, table.database_id});
      }
    } else if (std::holds_alternative<IndexMethodQuery>(table.op.v)) {
      // The method's cursor is made and opened for reading here; the table
      // follows it by rowid.
      if (!c.index)
        return ombry::err(VarloError::internal("an index-method access needs its cursor"));
      if (c.table) program.emit_insn(insn::OpenRead{*c.table, root, table.database_id});
      program.emit_insn(insn::OpenRead{*c.index, 0, table.database_id});
    } else if (auto* multi = std::get_if<MultiIndexScanOp>(&table.op.v)) {
      if (!c.table)
        return ombry::err(VarloError::internal("a multi-index scan needs its table cursor"));
      program.emit_insn(insn::OpenRead{*c.table, root, table.database_id});
      // Each branch reads its own index; a rowid branch reads the table.
      emitter::MultiIndexMetadata meta;
      meta.rowset_reg = program.alloc_register();
      meta.second_rowset_reg = program.alloc_register();
      for (const auto& b : multi->branches) {
        if (!b.index) {
          meta.branch_cursors.push_back(*c.table);
          continue;
        }
        const std::size_t cur = program.alloc_cursor_id(vdbe::CursorType::btree_index(b.index));
        program.emit_insn(insn::OpenRead{cur, b.index->root_page, table.database_id});
        meta.branch_cursors.push_back(cur);
      }
      t_ctx.meta_multi_index[i] = std::move(meta);
    } else {
      return ombry::err(
          VarloError::parse("index-method, hash-join and multi-index access: not supported yet"));
    }
  }

  if (t_ctx.end_loop_after_open) {
    if (!t_ctx.label_main_loop_end) {
      return ombry::err(VarloError::internal("main_loop_end label must be set before InitLoop"));
    }
    program.emit_insn(insn::Goto{*t_ctx.label_main_loop_end});
  }

  for (const auto& term : where_clause) {
    if (term.consumed) continue;
    const EvalAt at = TRY(eval_at(term, join_order, tables));
    if (!std::holds_alternative<EvalAt::BeforeLoop>(at.v)) continue;
    if (!t_ctx.label_main_loop_end) {
      return ombry::err(VarloError::internal(
          "main_loop_end label should be set before emitting condition expressions"));
    }
    const BranchOffset true_label = program.allocate_label();
    TRY(emitter::emit_condition(program, tables, *term.expr, true_label, *t_ctx.label_main_loop_end,
                                t_ctx.resolver));
    TRY(program.preassign_label_to_next_insn(true_label));
  }
  return {};
}

VResult<void> emit_conditions(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                              const TableReferences& tables,
                              const std::vector<JoinOrderMember>& join_order,
                              const std::vector<WhereTerm>& where_clause, std::size_t loop_idx,
                              BranchOffset skip, bool from_outer_join) {
  for (const auto& term : where_clause) {
    if (term.consumed) continue;
    if (from_outer_join != term.from_outer_join.has_value()) continue;
    // A term whose level cannot be computed is an error, never a condition
    // silently left out.
    const EvalAt at = TRY(eval_at(term, join_order, tables));
    auto* loop = std::get_if<EvalAt::Loop>(&at.v);
    if (!loop || loop->pos != loop_idx) continue;
    const BranchOffset true_label = program.allocate_label();
    TRY(emitter::emit_condition(program, tables, *term.expr, true_label, skip, t_ctx.resolver));
    TRY(program.preassign_label_to_next_insn(true_label));
  }
  return {};
}

}  // namespace qorda_core::translate::main_loop
