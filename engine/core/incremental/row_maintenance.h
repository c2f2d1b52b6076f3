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
  // How view rows relate to base rows: one view row per base row, under
  // the base row's rowid; or one view row per group (GROUP BY, DISTINCT,
  // an aggregate over the whole table), kept from the group's counts and
  // sums in the view's state table and stored under the rowid of the
  // group's state row; or one view row per combination of joined base
  // rows, stored under the rowid of the combination's state row
  // (join_maintenance.h).
  enum class Shape : std::uint8_t { PerRow, PerGroup, PerJoin };
  Shape shape = Shape::PerRow;
  std::string base_table;  // lower-cased; the first of a join's
  // PerRow: the view's SELECT with the base row's rowid as one more, last
  // column. PerGroup and PerJoin: the view's SELECT as written; rows filled from it
  // have fresh rowids and no state, which the first change rebuilds.
  qorda_parser::ast::Select fill;
  // The engine's triggers on the base table (each joined table): after
  // INSERT, DELETE, UPDATE; for PerGroup and PerJoin first the ones before
  // each that rebuild the state (and the view's rows) when it is missing.
  std::vector<std::shared_ptr<const schema::Trigger>> triggers;
};

// The row maintenance of view `view` (output columns `columns`) defined by
// `select` over `catalogue`; none when the shape is not one kept row by row:
// anything but one rowid table read by a plain SELECT with an optional
// WHERE, whose expressions call only deterministic built-in scalar
// functions and read no other table.
// Any other shape is tried as PerGroup (group_maintenance.h), then as
// PerJoin (join_maintenance.h).
VResult<std::optional<RowMaintenance>> plan_row_maintenance(
    std::string_view view, const qorda_parser::ast::Select& select, const schema::Schema& catalogue,
    const schema::ViewColumnSchema& columns);

namespace row_maintenance_detail {

// An engine trigger named "__qorda_internal_view_<view>_<tag>" on `table`
// running `body` at `time` ("BEFORE" or "AFTER") of `event`, when `when`
// (SQL text) holds if it is not empty.
VResult<std::shared_ptr<const schema::Trigger>> engine_trigger(
    const std::string& view, const std::string& tag, const std::string& time,
    const std::string& event, const std::string& table, const std::string& when,
    const std::string& body);

// Whether `e` could be evaluated on one base row alone, again and again
// with the same answer: deterministic built-in scalars, no subquery, no
// aggregate, no parameter.
bool row_local(const qorda_parser::ast::Expr& e);

// The body of `select` when it is one plain SELECT with a FROM clause: no
// WITH, ORDER BY, LIMIT, compound or window clause; none otherwise.
const qorda_parser::ast::OneSelect::Select* plain_one_select(
    const qorda_parser::ast::Select& select);

// The view's column names, which its rows are written by: none when one is
// empty or two are equal but for case.
std::optional<std::vector<std::string>> view_column_names(const schema::ViewColumnSchema& columns);

// The first of the rowid's names that no column in `names` takes.
std::optional<std::string> free_rowid_name(const std::vector<std::string>& names);

struct BaseTable {
  const qorda_parser::ast::SelectTable::Table* from = nullptr;
  std::string name;  // normalized
  std::shared_ptr<const schema::BTreeTable> table;
};

// The rowid table of the main database that `from` names alone; none when
// it names a subquery, another database, a system table, a view or a table
// without rowid.
std::optional<BaseTable> sole_base_table(const qorda_parser::ast::FromClause& from,
                                         const schema::Schema& catalogue);

}  // namespace row_maintenance_detail

}  // namespace qorda_core::incremental
