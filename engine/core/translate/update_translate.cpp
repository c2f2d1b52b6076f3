#include "engine/core/translate/update_translate.h"

#include "engine/core/schema/ident.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/dml_target.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/fk_translate.h"
#include "engine/core/translate/index_key_translate.h"
#include "engine/core/translate/trigger_translate.h"
#include "engine/core/translate/vtab_dml_translate.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;

namespace dml {

VResult<Assignments> resolve_assignments(const schema::BTreeTable& table,
                                         std::vector<ast::Set>& sets) {
  Assignments a;
  a.column_value.resize(table.columns.size());
  for (auto& set : sets) {
    const std::size_t n = set.col_names.size();
    std::vector<ast::Expr> values;
    if (n == 1) {
      values.push_back(std::move(*set.expr));
    } else if (auto* p = set.expr->get_if<ast::Expr::Parenthesized>()) {
      if (p->exprs.size() != n) {
        return ombry::err(VarloError::parse(std::to_string(n) + " columns assigned " +
                                            std::to_string(p->exprs.size()) + " values"));
      }
      for (auto& e : p->exprs) values.push_back(std::move(*e));
    } else if (set.expr->is<ast::Expr::Subquery>()) {
      return ombry::err(VarloError::parse("not supported yet: a row-value subquery in SET"));
    } else {
      return ombry::err(VarloError::parse(std::to_string(n) + " columns assigned 1 values"));
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::string& name = set.col_names[j].value;
      const std::size_t k = a.values.size();
      a.values.push_back(std::move(values[j]));
      if (auto found = table.get_column(name)) {
        if (found->second->is_generated()) {
          return ombry::err(VarloError::parse("cannot UPDATE generated column \"" + name + "\""));
        }
        a.column_value[found->first] = k;
      } else if (is_rowid_name(name) && table.has_rowid) {
        if (auto alias = table.rowid_alias_column()) {
          a.column_value[*alias] = k;
        } else {
          a.rowid_value = k;
        }
      } else {
        return ombry::err(VarloError::parse("no such column: " + table.name + "." + name));
      }
    }
  }
  return a;
}

VResult<void> emit_update_row(
    RowWriter& writer, const Assignments& a, std::size_t old_rowid,
    const std::function<VResult<void>(std::size_t k, std::size_t reg, const RowRegisters& old_row)>&
        load,
    Returning* returning, translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
    BranchOffset next,
    const std::function<VResult<void>(const RowRegisters& old_row, BranchOffset next)>& filter,
    bool at_row) {
  const TargetCursors& target = writer.target();
  const auto& t = *target.table;
  const std::size_t ncol = t.columns.size();
  // A WITHOUT ROWID row is found by its key (`old_rowid` its first
  // register); its rowid reads NULL.
  const bool keyed = target.without_rowid();
  if (!at_row) target.emit_seek(program, old_rowid, next);
  std::size_t own_rowid = old_rowid;
  if (keyed) {
    own_rowid = program.alloc_register();
    program.emit_insn(insn::Null{own_rowid, std::nullopt});
  }
  const RowRegisters old_row{program.alloc_registers(ncol), own_rowid};
  TRY(writer.emit_read_row(old_row));
  if (filter) TRY(filter(old_row, next));
  const RowRegisters row{program.alloc_registers(ncol), program.alloc_register()};
  program.emit_insn(insn::Copy{old_row.base, row.base, ncol - 1});
  for (std::size_t i = 0; i < ncol; ++i) {
    if (!a.column_value[i]) continue;
    const translate::UnionTargetScope scope(program, column_union_type(resolver, t.columns[i]));
    TRY(load(*a.column_value[i], row.base + i, old_row));
  }
  // The changed-columns record: per column a flag, then the assigned
  // values as given (before any affinity).
  std::optional<std::size_t> cdc_block;
  if (writer.cdc_updates()) {
    cdc_block = program.alloc_registers(2 * ncol);
    for (std::size_t i = 0; i < ncol; ++i) {
      const bool assigned = a.column_value[i].has_value();
      program.emit_insn(insn::Integer{assigned ? 1 : 0, *cdc_block + i});
      if (assigned) {
        program.emit_insn(insn::Copy{row.base + i, *cdc_block + ncol + i, 0});
      } else {
        program.emit_insn(insn::Null{*cdc_block + ncol + i, std::nullopt});
      }
    }
  }
  const auto alias = t.rowid_alias_column();
  const bool rowid_changes = a.rowid_value || (alias && a.column_value[*alias]);
  if (alias && a.column_value[*alias]) {
    program.emit_insn(insn::Copy{row.base + *alias, row.rowid_reg, 0});
  } else if (a.rowid_value) {
    TRY(load(*a.rowid_value, row.rowid_reg, old_row));
  } else {
    program.emit_insn(insn::Copy{own_rowid, row.rowid_reg, 0});
  }
  if (rowid_changes) {
    program.emit_insn(insn::MustBeInt{row.rowid_reg, std::nullopt});
    if (alias) program.emit_insn(insn::Copy{row.rowid_reg, row.base + *alias, 0});
  }
  using Time = ast::TriggerTime;
  const TriggerPlan* triggers = writer.triggers();
  if (triggers && triggers->has(Time::Before)) {
    // NEW as the row would be written (its affinities applied); then the
    // row as the triggers left it, unless they deleted it: the columns the
    // statement does not set are read again.
    const RowRegisters before{program.alloc_registers(ncol), program.alloc_register()};
    program.emit_insn(insn::Copy{row.base, before.base, ncol - 1});
    program.emit_insn(insn::Copy{row.rowid_reg, before.rowid_reg, 0});
    std::vector<bool> given(ncol, false);
    for (std::size_t i = 0; i < ncol; ++i) given[i] = a.column_value[i].has_value();
    writer.emit_affinity(before, &given);
    TRY(triggers->fire(program, resolver, Time::Before, &before, &old_row, next,
                       writer.trigger_conflict()));
    target.emit_seek(program, old_rowid, next);
    const RowRegisters again{program.alloc_registers(ncol), own_rowid};
    TRY(writer.emit_read_row(again));
    for (std::size_t i = 0; i < ncol; ++i) {
      if (!a.column_value[i] && !(alias && *alias == i && rowid_changes)) {
        program.emit_insn(insn::Copy{again.base + i, row.base + i, 0});
      }
    }
  }
  TRY(writer.emit_generated(row));
  TRY(writer.emit_not_null(row, next));
  {
    // Only new values are encoded: the others are already stored forms,
    // which the checks read decoded.
    std::vector<bool> given(ncol, false);
    std::vector<bool> stored(ncol, false);
    for (std::size_t i = 0; i < ncol; ++i) {
      given[i] = a.column_value[i].has_value();
      stored[i] = !given[i];
    }
    writer.emit_affinity(row, &given);
    TRY(writer.emit_checks(row, next, stored));
    TRY(writer.emit_encode(row, given));
  }
  // The assigned columns and every generated column computed from them.
  std::vector<std::size_t> assigned;
  for (std::size_t i = 0; i < ncol; ++i) {
    if (a.column_value[i]) assigned.push_back(i);
  }
  if (rowid_changes && alias) assigned.push_back(*alias);
  std::vector<bool> touched(ncol, false);
  for (std::size_t i : TRY(t.columns_affected_by_update(assigned))) {
    if (i < ncol) touched[i] = true;
  }
  std::vector<bool> which(target.indexes.size(), rowid_changes);
  for (std::size_t x = 0; x < target.indexes.size(); ++x) {
    // Every column a key, key expression or partial condition reads.
    const auto use = TRY(index_column_use(t, *target.indexes[x]));
    for (std::size_t i = 0; i < ncol; ++i) {
      if (use.columns[i] && touched[i]) which[x] = true;
    }
  }
  bool key_changes = false;
  for (std::size_t i : target.key_columns) key_changes = key_changes || touched[i];
  auto keys = TRY(writer.emit_keys(row, which));
  TRY(writer.emit_constraint_checks(row, keys, rowid_changes || key_changes, old_rowid, next));
  const FkPlan* fk = writer.fk();
  std::vector<bool> changed(ncol + 1, false);
  for (std::size_t i = 0; i < ncol; ++i) changed[i] = touched[i];
  changed[ncol] = rowid_changes;
  const FkRow old_image{old_row.base, old_row.rowid_reg};
  const FkRow new_image{row.base, row.rowid_reg};
  if (fk) {
    TRY(fk->emit_child_release(program, old_image, &changed));
    TRY(fk->emit_child_checks(program, new_image, &changed));
    TRY(fk->emit_parent_leaving(program, old_image, &changed, true, new_image));
  }
  // The checks may have moved the cursor or (REPLACE) deleted rows.
  if (!at_row) target.emit_seek(program, old_rowid, next);
  const CdcCapture* cdc = writer.cdc();
  std::optional<std::size_t> cdc_before;
  if (cdc && cdc->info.has_before()) {
    cdc_before = TRY(emit_cdc_full_record(program, t, target.cursor, old_rowid));
  }
  TRY(writer.emit_delete_index_entries(old_row, which));
  if (keyed) {
    // The entry is the row: the old one goes, the new one is written.
    program.emit_insn(insn::Delete{target.cursor, t.name, true});
  } else if (rowid_changes) {
    const BranchOffset same = program.allocate_label();
    program.emit_insn(insn::Eq{row.rowid_reg, old_rowid, same, vdbe::CmpInsFlags{}, std::nullopt});
    program.emit_insn(insn::Delete{target.cursor, t.name, true});
    TRY(program.preassign_label_to_next_insn(same));
  }
  TRY(writer.emit_write(row, keys, true));
  if (fk) {
    TRY(fk->emit_parent_arrived(program, new_image, &changed, true, old_image));
    TRY(fk->emit_parent_actions(program, old_image, new_image, &changed));
  }
  if (returning) TRY(returning->emit_row(program, resolver, row));
  if (triggers && triggers->has(Time::After)) {
    TRY(triggers->fire(program, resolver, Time::After, &row, &old_row, next,
                       writer.trigger_conflict()));
  }
  if (cdc) {
    std::optional<std::size_t> after;
    if (cdc->info.has_after()) after = TRY(emit_cdc_patch_record(program, t, row));
    const std::size_t c = cdc->target.cursor;
    if (rowid_changes) {
      // A row under a new key: the old key is gone and the new one came.
      TRY(emit_cdc_insns(program, resolver, CdcChange::Delete, c, old_rowid, cdc_before,
                         std::nullopt, std::nullopt, t.name));
      TRY(emit_cdc_insns(program, resolver, CdcChange::Insert, c, row.rowid_reg, std::nullopt,
                         after, std::nullopt, t.name));
    } else {
      std::optional<std::size_t> updates;
      if (cdc_block) {
        updates = program.alloc_register();
        program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(*cdc_block)),
                                           TRY(vdbe::to_u16(2 * ncol)), TRY(vdbe::to_u16(*updates)),
                                           std::nullopt, std::nullopt});
      }
      TRY(emit_cdc_insns(program, resolver, CdcChange::Update, c, old_rowid, cdc_before, after,
                         updates, t.name));
    }
  }
  return {};
}

}  // namespace dml

namespace {

// Whether the rows may be changed as the scan reaches them: the target is
// read through its own B-tree and each row's work reads that row alone, so
// no row is seen twice or after a change to another. Whatever reads other
// rows or the table while it changes (subqueries, triggers, foreign keys,
// REPLACE's deletions, change capture, dependent views) keeps the rows
// buffered, as does a change of the rowid, which moves the row in the scan.
bool one_pass_candidate(const ast::Update& stmt, const ast::Select& select,
                        const schema::BTreeTable& table, const schema::Schema& cat,
                        const dml::Assignments& a, const dml::FkPlan& fk,
                        const dml::TriggerPlan& triggers, const vdbe::ProgramBuilder& program) {
  if (!table.has_rowid || select.with || fk.active() || !triggers.empty()) return false;
  if (program.capture_data_changes) return false;
  if (dml::has_statement_kept_views(cat, table.name)) return false;
  if (stmt.or_conflict == ast::ResolveType::Replace) return false;
  if (table.rowid_alias_conflict_clause == ast::ResolveType::Replace) return false;
  for (const auto& index : cat.get_indices(table.name)) {
    if (index->on_conflict == ast::ResolveType::Replace) return false;
  }
  const auto alias = table.rowid_alias_column();
  if (a.rowid_value || (alias && a.column_value[*alias])) return false;
  const auto* core = select.body.select.get_if<ast::OneSelect::Select>();
  if (!core || !select.body.compounds.empty()) return false;
  if (!core->from || !core->from->joins.empty()) return false;
  for (const auto& column : core->columns) {
    const auto* e = column.get_if<ast::ResultColumn::Expr>();
    if (!e || dml::holds_subquery(*e->expr)) return false;
  }
  return !core->where_clause || !dml::holds_subquery(**core->where_clause);
}

VResult<void> update_impl(ast::Update& stmt, translate::emitter::Resolver& resolver,
                          vdbe::ProgramBuilder& program, const translate::TranslateOptions& options,
                          bool schema_change) {
  if (!stmt.order_by.empty()) {
    return ombry::err(VarloError::parse("ORDER BY is not supported in UPDATE"));
  }
  const auto where = TRY(dml::target_database(resolver, stmt.tbl_name));
  const schema::Schema& cat = *where.schema;
  const translate::StatementOrigin origin =
      schema_change ? translate::StatementOrigin::SchemaChange : options.origin;
  TRY(dml::check_protected_target(stmt.tbl_name, origin));
  if (TRY(dml::translate_view_update(stmt, resolver, program, options))) return {};
  if (auto vt = TRY(dml::virtual_target(cat, stmt.tbl_name, program))) {
    return dml::translate_virtual_update(stmt, vt, where, resolver, program, options);
  }
  auto table = TRY(dml::target_table(cat, stmt.tbl_name, origin));
  if (!table->has_rowid) {
    if (stmt.or_conflict == ast::ResolveType::Replace) {
      return ombry::err(
          VarloError::parse("UPSERT and REPLACE on WITHOUT ROWID tables are not supported"));
    }
    TRY(dml::check_keyed_target(cat, *table, program, resolver, options));
  }
  const std::string identifier = stmt.tbl_name.identifier();
  auto assignments = TRY(dml::resolve_assignments(*table, stmt.sets));
  auto returning = TRY(dml::Returning::make(stmt.returning, *table, identifier));

  // First pass: each row's rowid (a WITHOUT ROWID row's key columns) and
  // the assigned values.
  ast::OneSelect::Select core;
  // Qualified: a FROM table has a rowid of its own.
  const auto locator = TRY(dml::row_locator(*table));
  for (const auto& name : locator) {
    core.columns.push_back(ast::ResultColumn(ast::ResultColumn::Expr{
        ast::Expr(ast::Expr::Qualified{ast::Name::bare(identifier), ast::Name::bare(name)}),
        std::nullopt}));
  }
  const std::size_t nloc = locator.size();
  for (auto& v : assignments.values) {
    core.columns.push_back(ast::ResultColumn(ast::ResultColumn::Expr{std::move(v), std::nullopt}));
  }
  // The query computes the assigned values: each is packed for its column.
  std::vector<std::shared_ptr<const schema::TypeDef>> union_targets(core.columns.size());
  for (std::size_t i = 0; i < table->columns.size(); ++i) {
    if (auto k = assignments.column_value[i]) {
      union_targets[*k + nloc] = dml::column_union_type(resolver, table->columns[i]);
    }
  }
  assignments.values.clear();
  core.from = dml::target_from(stmt.tbl_name, stmt.indexed);
  TRY(dml::append_update_from(*core.from, stmt.from, identifier));
  core.where_clause = std::move(stmt.where_clause);
  ast::Select select;
  select.with = std::move(stmt.with);
  select.body.select = ast::OneSelect(std::move(core));
  select.limit = std::move(stmt.limit);

  program.begin_write_on_database(where.db, cat.schema_version);
  if (stmt.or_conflict) {
    program.resolve_type = *stmt.or_conflict;
    program.flags.explicit_conflict = true;
  }
  returning.open(program);
  auto fk = TRY(dml::FkPlan::make(resolver, table, options));
  std::vector<bool> assigned(table->columns.size(), false);
  for (std::size_t i = 0; i < assigned.size(); ++i) {
    assigned[i] = assignments.column_value[i].has_value();
  }
  const auto triggers = TRY(dml::TriggerPlan::make(
      resolver, where.db, table->name, table->columns, table->rowid_alias_column(),
      ast::TriggerEvent::Kind::Update, &assigned, options));
  const bool may_one_pass =
      !schema_change &&
      one_pass_candidate(stmt, select, *table, cat, assignments, fk, triggers, program);
  auto rows = TRY(dml::emit_source_select(std::move(select), resolver, program, options,
                                          union_targets, may_one_pass));
  auto target = dml::TargetCursors::allocate(program, cat, table, where.db);
  if (rows.one_pass) {
    target.cursor = rows.scan_cursor;
    target.emit_open_indexes(program);
  } else {
    target.emit_open(program);
  }
  dml::ConflictPolicy policy;
  policy.statement = stmt.or_conflict;
  policy.ignore_checks = options.ignore_check_constraints;
  dml::RowWriter writer(program, resolver, target, std::move(policy));
  writer.set_fk(&fk);
  const auto cdc = TRY(CdcCapture::open(program, resolver, *table));
  writer.set_cdc(cdc ? &*cdc : nullptr, true);
  writer.set_triggers(&triggers, stmt.or_conflict);
  const auto replace_triggers = TRY(dml::TriggerPlan::make(
      resolver, where.db, table->name, table->columns, table->rowid_alias_column(),
      ast::TriggerEvent::Kind::Delete, nullptr, options, !options.recursive_triggers));
  writer.set_replace_triggers(&replace_triggers);
  writer.set_writes_at_cursor(rows.one_pass);
  const std::size_t old_rowid = program.alloc_registers(nloc);
  TRY(dml::emit_source_walk(rows, program, [&](BranchOffset next) -> VResult<void> {
    for (std::size_t j = 0; j < nloc; ++j) {
      dml::read_source_column(rows, program, j, old_rowid + j);
    }
    return dml::emit_update_row(
        writer, assignments, old_rowid,
        [&](std::size_t k, std::size_t reg, const dml::RowRegisters&) -> VResult<void> {
          dml::read_source_column(rows, program, k + nloc, reg);
          return {};
        },
        &returning, resolver, program, next, nullptr, rows.one_pass);
  }));
  if (cdc) TRY(emit_cdc_autocommit_commit(program, resolver, cdc->target.cursor));
  dml::emit_fk_statement_check(program, fk, returning.active());
  TRY(returning.emit_results(program));
  return {};
}

}  // namespace

VResult<void> translate_update(ast::Update& stmt, translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options) {
  return update_impl(stmt, resolver, program, options, false);
}

VResult<void> translate_update_for_schema_change(
    ast::Update& stmt, translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
    const translate::TranslateOptions& options,
    const std::function<VResult<void>(vdbe::ProgramBuilder&)>& after) {
  TRY(update_impl(stmt, resolver, program, options, true));
  if (after) TRY(after(program));
  return {};
}

}  // namespace qorda_core
