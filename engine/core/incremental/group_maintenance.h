// Maintenance of a materialized view with one row per group: GROUP BY with
// count, sum, avg, min and max (DISTINCT forms too) and HAVING, SELECT
// DISTINCT, and an aggregate over the whole table, all over one rowid
// table with an optional WHERE. Each changed base row changes its group's
// counts and sums in the view's state table, each found through the state
// index by (storage id, group key, element), and then rewrites that one
// view row; MIN and MAX read the smallest or largest of the group's stored
// values through the same index. The cost of a change does not grow with
// the table. A state without its format row (a view just made, or written
// by a build that recomputed views whole) is rebuilt from the base table
// by the first change, before the change is applied.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/incremental/row_maintenance.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

// The text of the state table's format row, whose key is (0, x'', x''):
// present once the state matches the base table.
inline constexpr std::string_view kGroupStateFormat = "group-state-1";

// None when `select` is no shape kept per group.
VResult<std::optional<RowMaintenance>> plan_group_maintenance(
    std::string_view view, const qorda_parser::ast::Select& select, const schema::Schema& catalogue,
    const schema::ViewColumnSchema& columns);

}  // namespace qorda_core::incremental
