#include "engine/core/translate/delete_translate.h"

#include "engine/core/schema/ident.h"
#include "engine/core/translate/cdc_translate.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/dml_target.h"
#include "engine/core/translate/fk_translate.h"
#include "engine/core/translate/index_key_translate.h"
#include "engine/core/translate/row_write_translate.h"
#include "engine/core/translate/trigger_translate.h"
#include "engine/core/translate/vtab_dml_translate.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;

namespace {

// Whether the rows may be deleted as the scan reaches them: a deletion
// leaves the cursor just before the next row, so the scan goes on from
// there; but what reads other rows or the table while it changes
// (subqueries, triggers, foreign keys, change capture, dependent views)
// keeps the rows buffered.
bool one_pass_candidate(const ast::Select& select, const schema::BTreeTable& table,
                        const schema::Schema& cat, const dml::FkPlan& fk,
                        const dml::TriggerPlan& triggers, const vdbe::ProgramBuilder& program) {
  if (!table.has_rowid || select.with || fk.active() || !triggers.empty()) return false;
  if (program.capture_data_changes) return false;
  if (dml::has_statement_kept_views(cat, table.name)) return false;
  const auto* core = select.body.select.get_if<ast::OneSelect::Select>();
  if (!core || !select.body.compounds.empty()) return false;
  if (!core->from || !core->from->joins.empty()) return false;
  return !core->where_clause || !dml::holds_subquery(**core->where_clause);
}

}  // namespace

VResult<void> translate_delete(ast::Stmt::Delete& stmt, translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options) {
  const auto where = TRY(dml::target_database(resolver, stmt.tbl_name));
  const schema::Schema& cat = *where.schema;
  TRY(dml::check_protected_target(stmt.tbl_name, options.origin));
  if (TRY(dml::translate_view_delete(stmt, resolver, program, options))) return {};
  if (auto vt = TRY(dml::virtual_target(cat, stmt.tbl_name, program))) {
    return dml::translate_virtual_delete(stmt, vt, where, resolver, program, options);
  }
  auto table = TRY(dml::target_table(cat, stmt.tbl_name, options.origin));
  if (!table->has_rowid) {
    TRY(dml::check_keyed_target(cat, *table, program, resolver, options, true));
  }
  const std::string identifier = stmt.tbl_name.identifier();
  auto returning = TRY(dml::Returning::make(stmt.returning, *table, identifier));

  // First pass: the rowids (a WITHOUT ROWID table's key columns) of the
  // rows to delete.
  ast::Select select;
  select.with = std::move(stmt.with);
  ast::OneSelect::Select core;
  const auto locator = TRY(dml::row_locator(*table));
  for (const auto& name : locator) {
    core.columns.push_back(ast::ResultColumn(ast::ResultColumn::Expr{
        ast::Expr(ast::Expr::Qualified{ast::Name::bare(identifier), ast::Name::bare(name)}),
        std::nullopt}));
  }
  core.from = dml::target_from(stmt.tbl_name, stmt.indexed);
  core.where_clause = std::move(stmt.where_clause);
  select.body.select = ast::OneSelect(std::move(core));
  select.limit = std::move(stmt.limit);

  program.begin_write_on_database(where.db, cat.schema_version);
  returning.open(program);
  auto fk = TRY(dml::FkPlan::make(resolver, table, options));
  const auto triggers = TRY(dml::TriggerPlan::make(
      resolver, where.db, table->name, table->columns, table->rowid_alias_column(),
      ast::TriggerEvent::Kind::Delete, nullptr, options));
  const bool may_one_pass = one_pass_candidate(select, *table, cat, fk, triggers, program);
  auto rows =
      TRY(dml::emit_source_select(std::move(select), resolver, program, options, {}, may_one_pass));

  auto target = dml::TargetCursors::allocate(program, cat, table, where.db);
  if (rows.one_pass) {
    target.cursor = rows.scan_cursor;
    target.emit_open_indexes(program);
  } else {
    target.emit_open(program);
  }
  const std::size_t cursor = target.cursor;
  const auto& indexes = target.indexes;
  const auto& index_cursors = target.index_cursors;
  const std::size_t ncol = table->columns.size();
  // The row's locator: its rowid, or a WITHOUT ROWID row's key, whose
  // rowid reads NULL.
  const std::size_t locate = program.alloc_registers(locator.size());
  std::size_t rowid = locate;
  if (target.without_rowid()) {
    rowid = program.alloc_register();
    program.emit_insn(insn::Null{rowid, std::nullopt});
  }
  const std::size_t base = program.alloc_registers(ncol);
  const auto cdc = TRY(CdcCapture::open(program, resolver, *table));
  using Time = ast::TriggerTime;
  const bool read_row = !indexes.empty() || returning.active() || fk.active() || !triggers.empty();
  // With BEFORE triggers the row as the triggers left it is what goes
  // (its index entries); OLD stays the row as it was.
  const std::size_t current = triggers.has(Time::Before) ? program.alloc_registers(ncol) : base;

  TRY(dml::emit_source_walk(rows, program, [&](vdbe::BranchOffset next) -> VResult<void> {
    for (std::size_t j = 0; j < locator.size(); ++j) {
      dml::read_source_column(rows, program, j, locate + j);
    }
    // A row an earlier step of this statement removed is skipped; in one
    // pass the cursor stands on the row.
    if (!rows.one_pass) target.emit_seek(program, locate, next);
    // Index keys and RETURNING may need the columns never stored.
    if (read_row) TRY(dml::emit_read_target_row(program, resolver, target, {base, rowid}));
    if (triggers.has(Time::Before)) {
      const dml::RowRegisters old{base, rowid};
      TRY(triggers.fire(program, resolver, Time::Before, nullptr, &old, next, std::nullopt));
      target.emit_seek(program, locate, next);
      TRY(dml::emit_read_target_row(program, resolver, target, {current, rowid}));
    }
    if (fk.active()) {
      const dml::FkRow row{current, rowid};
      TRY(fk.emit_parent_leaving(program, row, nullptr, false, std::nullopt));
      TRY(fk.emit_child_release(program, row, nullptr));
      // The checks moved no cursor of ours, but an action of an earlier row
      // may have removed this one.
      target.emit_seek(program, locate, next);
    }
    TRY(returning.emit_row(program, resolver, dml::RowRegisters{base, rowid}));
    for (std::size_t x = 0; x < indexes.size(); ++x) {
      // Key expressions and partial conditions: index_key_translate.h.
      if (target.without_rowid()) {
        TRY(dml::emit_delete_keyed_index_entry(program, resolver, *table, *indexes[x],
                                               index_cursors[x], dml::RowRegisters{current, rowid},
                                               target.key_columns));
      } else {
        TRY(dml::emit_delete_index_entry(program, resolver, *table, *indexes[x], index_cursors[x],
                                         dml::RowRegisters{current, rowid}));
      }
    }
    if (cdc) TRY(cdc->emit_delete(program, resolver, *table, cursor, rowid));
    program.emit_insn(insn::Delete{cursor, table->name, false});
    if (fk.active())
      TRY(fk.emit_parent_actions(program, dml::FkRow{current, rowid}, std::nullopt, nullptr));
    if (triggers.has(Time::After)) {
      const dml::RowRegisters old{base, rowid};
      TRY(triggers.fire(program, resolver, Time::After, nullptr, &old, next, std::nullopt));
    }
    return {};
  }));
  if (cdc) TRY(emit_cdc_autocommit_commit(program, resolver, cdc->target.cursor));
  dml::emit_fk_statement_check(program, fk, returning.active());
  TRY(returning.emit_results(program));
  return {};
}

}  // namespace qorda_core
