// The nested-loop emitters. Every statement with a loop nest is emitted in
// the same order: InitLoop (cursors and the terms decidable before any row),
// OpenLoop (each table's scan or seek, outermost first, with the WHERE terms
// due at its level), the loop body, CloseLoop (advance and end each loop,
// innermost first), then the statement's tail at label_main_loop_end. The
// emitters read the optimized plan and write only into the builder and the
// translation context's loop metadata.
#pragma once

#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::main_loop {

using emitter::OperationMode;
using emitter::TranslateCtx;

struct InitLoop {
  static VResult<void> emit(TranslateCtx& t_ctx, vdbe::ProgramBuilder& program,
                            const TableReferences& tables,
                            const std::vector<JoinOrderMember>& join_order,
                            const OperationMode& mode, const std::vector<WhereTerm>& where_clause,
                            std::vector<Aggregate>& aggregates);
};

struct OpenLoop {
  static VResult<void> emit(TranslateCtx& t_ctx, vdbe::ProgramBuilder& program,
                            const TableReferences& tables,
                            const std::vector<JoinOrderMember>& join_order,
                            const std::vector<WhereTerm>& where_clause, const OperationMode& mode);
};

struct CloseLoop {
  static VResult<void> emit(TranslateCtx& t_ctx, vdbe::ProgramBuilder& program,
                            const TableReferences& tables,
                            const std::vector<JoinOrderMember>& join_order,
                            const OperationMode& mode);
};

struct LoopBodyEmitter {
  static VResult<void> emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, SelectPlan& plan);
  // After an ungrouped aggregate's loop: when the loop saw no row, the bare
  // columns (and the columns beside aggregates and those HAVING reads) are
  // computed once over a row of NULLs of every table.
  static VResult<void> emit_null_row_columns(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                             SelectPlan& plan);
};

// The loop at which a term can first be decided: after the innermost table
// it reads, or before any loop when it reads none.
VResult<EvalAt> eval_at(const WhereTerm& term, const std::vector<JoinOrderMember>& join_order,
                        const TableReferences& tables);

// The WHERE terms due at one loop level, each jumping to `skip` when false.
VResult<void> emit_conditions(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                              const TableReferences& tables,
                              const std::vector<JoinOrderMember>& join_order,
                              const std::vector<WhereTerm>& where_clause, std::size_t loop_idx,
                              BranchOffset skip, bool from_outer_join);

// The affinity letters of a seek key: one per prefix column, one for the last
// component unless it is absent.
std::string index_seek_affinities(const SeekDef& seek_def, const SeekKey& key, bool has_last);

// The cursors a table's access needs: (table cursor, index cursor).
struct TableCursors {
  std::optional<std::size_t> table;
  std::optional<std::size_t> index;
};
VResult<TableCursors> resolve_cursors(const vdbe::ProgramBuilder& program,
                                      const JoinedTable& table);

}  // namespace qorda_core::translate::main_loop
