// Row-by-row maintenance of a materialized view whose SELECT filters and
// projects one rowid table: each view row is stored under the rowid of the
// base row it comes from, so one changed base row changes at most one view
// row. Engine-made AFTER triggers on the base table delete the view row of
// the old row and insert the projection of the new one when it passes the
// filter; they run inside the statement that changes the row, so the
// view's rows include the transaction's own changes and a rollback takes
// them back with the change. Other shapes are recomputed whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

struct RowMaintenance {
  std::string base_table;  // lower-cased
  // The view's SELECT with the base row's rowid as one more, last column.
  qorda_parser::ast::Select fill;
  // The engine's triggers on the base table: after INSERT, DELETE, UPDATE.
  std::vector<std::shared_ptr<const schema::Trigger>> triggers;
};

// The row maintenance of view `view` (output columns `columns`) defined by
// `select` over `catalogue`; none when the shape is not one kept row by row:
// anything but one rowid table read by a plain SELECT with an optional
// WHERE, whose expressions call only deterministic built-in scalar
// functions and read no other table.
VResult<std::optional<RowMaintenance>> plan_row_maintenance(
    std::string_view view, const qorda_parser::ast::Select& select, const schema::Schema& catalogue,
    const schema::ViewColumnSchema& columns);

}  // namespace qorda_core::incremental
