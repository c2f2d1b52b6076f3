// The output columns of a view's SELECT, derived from the catalogue alone:
// no name is bound and nothing is planned, so schema loading can use it
// before a statement compiler exists. A column that reads a table column
// directly carries that column's declared type and collation; any other
// keeps only its name. Names follow the stored-view rules: an alias, else
// the referenced column's declared name, else the expression's text, and a
// name met before (ASCII case folded) gets ":N" from one counter per list.
// Pure functions over values the caller owns; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {

class Schema;

// A FROM item of the view's outermost query, in the order written.
struct ViewSourceTable {
  std::string name;        // as written (a subquery's is empty)
  std::string identifier;  // the alias, else the name, ASCII-lower-cased
  std::string database;    // the database part as written, lower-cased; empty when none
};

// One output column; `source` is the FROM item (index into `tables`) whose
// column it reads as is, none for any other expression. `inherited` marks
// a column that `*` or `t.*` took from its source: the view's text does
// not name it, so a column rename reaches it by name only.
struct ViewColumn {
  Column column;
  std::optional<std::size_t> source;
  bool inherited = false;
};

struct ViewColumnSchema {
  std::vector<ViewSourceTable> tables;
  std::vector<ViewColumn> columns;

  // The output columns alone, in order.
  std::vector<Column> flat_columns() const;
};

// The view's output columns. Fails with "no such table: {}" for a FROM item
// the catalogue does not hold (a `*` over it cannot be counted) and with
// "no such table: {}" for a `t.*` naming no FROM item.
VResult<ViewColumnSchema> extract_view_columns(const qorda_parser::ast::Select& select,
                                               const Schema& catalogue);

// Fails with "parameters are not allowed in views" when any expression of
// the SELECT (subqueries included) is a bound parameter: a stored query
// has nobody to bind it.
VResult<void> validate_select_for_unsupported_features(const qorda_parser::ast::Select& select);

// `derived` renamed by a CREATE VIEW column list, position by position;
// extra listed names are ignored and derived columns past the list keep
// their names.
void apply_view_column_names(std::vector<Column>& derived,
                             const std::vector<qorda_parser::ast::IndexedColumn>& names);

// After a table lost or changed columns: every view of the catalogue whose
// derived columns differ (a `*` over the table) takes them again from its
// stored text. A view that no longer derives keeps what it had.
void refresh_view_columns(Schema& catalogue);

}  // namespace qorda_core::schema
