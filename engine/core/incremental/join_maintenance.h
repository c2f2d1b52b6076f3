// Maintenance of a materialized view that joins two or more rowid tables
// by equalities of their columns (inner joins only, through ON or WHERE),
// with any further row-local conditions and a projection. The view holds
// one row per combination of base rows that meets the conditions; the
// combination's rowids name an anchor row in the view's state table, whose
// rowid is the view row's. Each table's join columns are kept in the state
// table as (key value, rowid) rows, so a changed base row finds its
// partners through the state index whatever the base tables' own indexes,
// and a change costs a seek per partner instead of a pass over the tables.
// As for the grouped shapes, a state without its format row is rebuilt
// from the base tables by the first change.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/incremental/row_maintenance.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

// The text of the format row of a join view's state, key (0, x'', x'').
inline constexpr std::string_view kJoinStateFormat = "join-state-1";

// None when `select` is no join kept row by row.
VResult<std::optional<RowMaintenance>> plan_join_maintenance(
    std::string_view view, const qorda_parser::ast::Select& select, const schema::Schema& catalogue,
    const schema::ViewColumnSchema& columns);

}  // namespace qorda_core::incremental
