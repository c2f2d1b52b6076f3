#include "engine/core/translate/display/plan_context.h"

namespace qorda_core::translate::display {

using qorda_parser::ast::TableInternalId;

PlanContext::Found PlanContext::find(TableInternalId id) const {
  // Within a set, the query's own FROM tables come before enclosing ones;
  // the first set that holds the id decides.
  for (const TableReferences& refs : references_) {
    for (const JoinedTable& t : refs.joined_tables) {
      if (t.internal_id == id) return Found{&t.identifier, &t.table};
    }
    for (const OuterQueryReference& t : refs.outer_query_refs) {
      if (t.internal_id == id) return Found{&t.identifier, &t.table};
    }
  }
  return Found{};
}

std::string PlanContext::table_display_name(TableInternalId table) const {
  const Found f = find(table);
  return f.identifier ? *f.identifier : table.to_string();
}

std::string PlanContext::column_display_name(TableInternalId table, std::size_t column) const {
  const Found f = find(table);
  if (f.table) {
    const auto& columns = f.table->columns();
    if (column < columns.size() && columns[column].name) return *columns[column].name;
  }
  return "c" + std::to_string(column);
}

std::string result_column_name(const qorda_parser::ast::Expr& expr,
                               std::span<const TableReferences> references) {
  const PlanContext context(references);
  return qorda_parser::ast::fmt::SqlDisplayer<qorda_parser::ast::Expr>{context, expr}.to_string();
}

}  // namespace qorda_core::translate::display
