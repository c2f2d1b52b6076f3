// A view's stored SQL after a column of a table is renamed. The text is
// parsed afresh, exactly those column references that resolve (by names,
// against the catalogue as it is before the rename) to the renamed column
// are given the new name, directly or through FROM subqueries, CTEs,
// parenthesised joins and other views, and the view's output columns are
// derived again. Nothing of the catalogue is changed: the caller installs
// the result. Pure function of its arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {

class Schema;

struct RewrittenView {
  std::string sql;  // the text to store
  qorda_parser::ast::Select select;
  std::vector<Column> columns;  // the view's output columns after the rename
};

// Nothing when the view needs no change (it does not reach the column, or
// the text is no CREATE VIEW). When only the derived column names change
// (a `*` over the table), `sql` is the stored text unchanged. Fails with
// "failed to parse view SQL: {}" and "view {} is circularly defined".
// `target_columns` are the altered table's column names before the rename:
// a view of another catalogue (a temporary view over a main table) finds
// the table's columns there.
VResult<std::optional<RewrittenView>> rewrite_view_sql_for_column_rename(
    std::string_view sql, const Schema& catalogue, std::string_view table,
    std::string_view database, std::string_view old_name, std::string_view new_name,
    const std::vector<std::string>& target_columns = {});

}  // namespace qorda_core::schema
