// UPDATE compiled into two passes: a query over the target (with the
// statement's FROM, WHERE, LIMIT and OFFSET) yields each row's rowid and
// the new values of the assigned columns, run to its end before the first
// write; then each row still present is checked and rewritten through the
// shared row writer, its indexes kept in step. The same row update serves
// UPSERT's DO UPDATE.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/row_write_translate.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_update(qorda_parser::ast::Update& stmt,
                               translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options);

// The UPDATE of a schema change (ALTER TABLE's rewrite of schema rows):
// the system-table guard is lifted, and `after` appends its instructions
// after the UPDATE's own.
VResult<void> translate_update_for_schema_change(
    qorda_parser::ast::Update& stmt, translate::emitter::Resolver& resolver,
    vdbe::ProgramBuilder& program, const translate::TranslateOptions& options,
    const std::function<VResult<void>(vdbe::ProgramBuilder&)>& after);

namespace dml {

// Which columns a SET list assigns: per column, the index of its value
// (the rightmost assignment wins), and the value of a bare rowid target.
struct Assignments {
  std::vector<std::optional<std::size_t>> column_value;
  std::optional<std::size_t> rowid_value;
  std::vector<qorda_parser::ast::Expr> values;
};
VResult<Assignments> resolve_assignments(const schema::BTreeTable& table,
                                         std::vector<qorda_parser::ast::Set>& sets);

// One row's update. The table cursor is free; `old_rowid` holds the row's
// rowid (a WITHOUT ROWID table's: the first of its key registers, in key
// order); `load(k, reg)` puts assigned value k into reg (after the old row
// was read into `old_row`); a row that is gone, or skipped by IGNORE or
// REPLACE resolution, jumps to `next`; `filter`, when given, may jump there
// too once the old row is read (UPSERT's DO UPDATE WHERE). `at_row`: the
// table cursor already stands on the row and nothing in the row's work
// moves it (a one-pass UPDATE), so it is not sought again.
VResult<void> emit_update_row(RowWriter& writer, const Assignments& a, std::size_t old_rowid,
                              const std::function<VResult<void>(std::size_t k, std::size_t reg,
                                                                const RowRegisters& old_row)>& load,
                              Returning* returning, translate::emitter::Resolver& resolver,
                              vdbe::ProgramBuilder& program, vdbe::BranchOffset next,
                              const std::function<VResult<void>(const RowRegisters& old_row,
                                                                vdbe::BranchOffset next)>& filter,
                              bool at_row = false);

}  // namespace dml

}  // namespace qorda_core
