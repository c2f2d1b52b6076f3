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
                                          const translate::TranslateOptions& options) {
  translate::QueryDestination dest;
  dest.v = translate::QueryDestination::EphemeralTable{
      cursor, std::move(table), translate::QueryDestination::EphemeralRowidMode::Auto};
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
  {
    const std::lock_guard<std::mutex> guard(locked->mutex);
    if (!locked->view) return {};
    select = locked->view->select();
  }
  if (table->root_page <= 0) {
    return ombry::err(VarloError::internal("Materialized view has no storage allocated"));
  }
  program.emit_insn(vdbe::insn::ClearBtree{0, table->root_page});
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  program.emit_insn(
      vdbe::insn::OpenWrite{cursor, vdbe::RegisterOrLiteral::literal(table->root_page), 0});
  return emit_materialized_view_fill(program, resolver, select, cursor, table, options);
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
  for (const auto& view : order) {
    TRY(emit_materialized_view_refresh(program, resolver, view, options));
  }
  return {};
}

}  // namespace qorda_core::incremental
