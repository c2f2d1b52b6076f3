// Firing SQL triggers from the row loops of INSERT, UPDATE and DELETE. A
// trigger's body is compiled, when the statement is prepared, into a
// subprogram that a Program instruction runs once per row; the NEW and OLD
// values the body names are passed as its parameters (only those it names,
// the first named being ?1), and the WHEN clause is the subprogram's first
// test. A trigger met again while its own body is compiled (a body that
// changes its own table, two triggers that fire each other) runs again
// only under PRAGMA recursive_triggers; the nesting is bounded at run time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::dml {

// The triggers one statement fires on one table or view, by time.
class TriggerPlan {
 public:
  using Time = qorda_parser::ast::TriggerTime;
  using EventKind = qorda_parser::ast::TriggerEvent::Kind;

  // `event` is Insert, Update or Delete; `assigned` (UPDATE) marks the
  // columns the statement sets, by position. The temporary database's
  // triggers on the table come first, then its own database's, each newest
  // first. The row maintenance of the materialized views that read a
  // table of main comes last; `maintenance_only` keeps it alone (the
  // deletions of REPLACE fire no trigger of the user's unless recursive).
  static VResult<TriggerPlan> make(const translate::emitter::Resolver& resolver, std::size_t db,
                                   const std::string& table_name,
                                   const std::vector<schema::Column>& columns,
                                   std::optional<std::size_t> rowid_alias, EventKind event,
                                   const std::vector<bool>* assigned,
                                   const translate::TranslateOptions& options,
                                   bool maintenance_only = false);

  bool empty() const { return triggers_.empty(); }
  bool has(Time time) const;

  // Fires the triggers of `time` for the row: `new_row` for INSERT and
  // UPDATE, `old_row` for UPDATE and DELETE. A RAISE(IGNORE) in a body
  // continues at `ignore`. `conflict` is the statement's own OR clause,
  // which the bodies' statements take over.
  VResult<void> fire(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                     Time time, const RowRegisters* new_row, const RowRegisters* old_row,
                     vdbe::BranchOffset ignore,
                     std::optional<qorda_parser::ast::ResolveType> conflict) const;

 private:
  std::vector<std::shared_ptr<const schema::Trigger>> triggers_;
  std::vector<bool> from_temp_;  // per trigger: it lives in the temporary database
  const std::vector<schema::Column>* columns_ = nullptr;
  std::optional<std::size_t> rowid_alias_;
  std::size_t db_ = 0;
  translate::TranslateOptions options_;
  std::shared_ptr<const schema::Schema> schema_;
};

// INSERT, UPDATE and DELETE on a view run its INSTEAD OF triggers once per
// row the statement names (the view's rows that WHERE keeps, or the
// inserted rows); nothing else is written and no change is counted. Each
// answers false, emitting nothing, when the target is no view.
VResult<bool> translate_view_insert(qorda_parser::ast::Stmt::Insert& stmt,
                                    translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options);
VResult<bool> translate_view_update(qorda_parser::ast::Update& stmt,
                                    translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options);
VResult<bool> translate_view_delete(qorda_parser::ast::Stmt::Delete& stmt,
                                    translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options);

}  // namespace qorda_core::dml
