// Shape queries over syntax trees that the parser needs before any schema
// exists.
#include "engine/parser/ast/ast.h"

namespace qorda_parser::ast {

std::optional<std::size_t> OneSelect::column_count() const {
  if (const auto* values = get_if<Values>()) {
    if (values->rows.empty()) return std::nullopt;
    return values->rows.front().size();
  }
  const auto& core = std::get<Select>(node);
  // The parser never builds a core without result columns; a tree made by
  // other code with none has no known width either.
  if (core.columns.empty()) return std::nullopt;
  for (const ResultColumn& c : core.columns) {
    if (!c.is<ResultColumn::Expr>()) return std::nullopt;
  }
  return core.columns.size();
}

}  // namespace qorda_parser::ast
