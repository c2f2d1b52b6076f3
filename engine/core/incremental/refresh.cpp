#include "engine/core/incremental/refresh.h"

#include <algorithm>
#include <mutex>

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/schema/ident.h"
#include "engine/core/translate/select.h"

namespace qorda_core::incremental {

VResult<void> emit_materialized_view_fill(vdbe::ProgramBuilder& program,
                                          translate::emitter::Resolver& resolver,
                                          const qorda_parser::ast::Select& select,
                                          std::size_t cursor,
                                          std::shared_ptr<const schema::BTreeTable> table,
                                          const translate::TranslateOptions& options,
                                          bool rowid_last) {
  using Mode = translate::QueryDestination::EphemeralRowidMode;
  translate::QueryDestination dest;
  dest.v = translate::QueryDestination::EphemeralTable{
      cursor, std::move(table), rowid_last ? Mode::FromResultColumns : Mode::Auto};
  translate::TranslateOptions fill = options;
  // The view's own SELECT is no statement of the user's.
  fill.query_only = false;
  // The fill gives the statement no result columns of its own.
  auto result_columns = program.result_columns;
  auto result_start = program.result_cols_start_reg;
  TRY(translate::translate_select(select, resolver, program, std::move(dest), fill));
  program.result_columns = std::move(result_columns);
  program.result_cols_start_reg = result_start;
  program.emit_insn(vdbe::insn::Close{cursor});
  return {};
}

VResult<void> emit_materialized_view_refresh(vdbe::ProgramBuilder& program,
                                             translate::emitter::Resolver& resolver,
                                             std::string_view view,
                                             const translate::TranslateOptions& options) {
  const schema::Schema& cat = resolver.schema();
  auto locked = cat.get_materialized_view(view);
  auto table = cat.get_btree_table(view);
  if (!locked || !table) return {};
  qorda_parser::ast::Select select;
  bool rowid_last = false;
  bool per_group = false;
  std::int64_t state_root = 0;
  std::int64_t state_index_root = 0;
  {
    const std::lock_guard<std::mutex> guard(locked->mutex);
    if (!locked->view) return {};
    const auto& rows = locked->view->row_maintenance();
    rowid_last = rows && rows->shape == RowMaintenance::Shape::PerRow;
    per_group = rows && (rows->shape == RowMaintenance::Shape::PerGroup ||
                         rows->shape == RowMaintenance::Shape::PerJoin);
    select = rows ? rows->fill : locked->view->select();
    state_root = locked->view->state_root_page();
    state_index_root = locked->view->state_index_root_page();
  }
  if (table->root_page <= 0) {
    return ombry::err(VarloError::internal("Materialized view has no storage allocated"));
  }
  // Kept per group or per joined rows, the view loses its state with its
  // rows: the next change rebuilds both.
  if (per_group && state_root > 0) program.emit_insn(vdbe::insn::ClearBtree{0, state_root});
  if (per_group && state_index_root > 0) {
    program.emit_insn(vdbe::insn::ClearBtree{0, state_index_root});
  }
  program.emit_insn(vdbe::insn::ClearBtree{0, table->root_page});
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  program.emit_insn(
      vdbe::insn::OpenWrite{cursor, vdbe::RegisterOrLiteral::literal(table->root_page), 0});
  return emit_materialized_view_fill(program, resolver, select, cursor, table, options, rowid_last);
}

VResult<void> emit_dependent_view_refreshes(vdbe::ProgramBuilder& program,
                                            translate::emitter::Resolver& resolver,
                                            std::string_view table,
                                            const translate::TranslateOptions& options) {
  // A view that reads another view is recomputed after it, so the order
  // is breadth first from the table written.
  std::vector<std::string> order;
  std::vector<std::string> reached = {schema::normalize_ident(table)};
  for (std::size_t next = 0; next < reached.size(); ++next) {
    for (const auto& view : resolver.schema().get_dependent_materialized_views(reached[next])) {
      if (std::find(reached.begin(), reached.end(), view) != reached.end()) continue;
      reached.push_back(view);
      order.push_back(view);
    }
  }
  // What was recomputed whole: a view kept row by row over one of these
  // saw no row changes and is recomputed too.
  std::vector<std::string> whole;
  for (const auto& view : order) {
    auto locked = resolver.schema().get_materialized_view(view);
    // Kept by its circuit at commit: nothing to emit, but a view kept by
    // triggers over it sees no row change and is recomputed.
    if (locked && locked->circuit_kept) {
      whole.push_back(view);
      continue;
    }
    if (locked && !locked->row_maintenance.empty()) {
      const bool source_whole = std::any_of(
          locked->row_maintenance.begin(), locked->row_maintenance.end(), [&](const auto& t) {
            return std::find(whole.begin(), whole.end(), schema::normalize_ident(t->table_name)) !=
                   whole.end();
          });
      if (!source_whole) continue;
    }
    TRY(emit_materialized_view_refresh(program, resolver, view, options));
    whole.push_back(view);
  }
  return {};
}

}  // namespace qorda_core::incremental
