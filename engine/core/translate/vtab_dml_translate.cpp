#include "engine/core/translate/vtab_dml_translate.h"

#include <functional>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/virtual_table.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/dml_target.h"
#include "engine/core/translate/expr/expr.h"

namespace qorda_core::dml {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;

namespace {

constexpr std::size_t kVtabRowidTarget = static_cast<std::size_t>(-1);

// The module hears of the statement's conflict mode as that mode plus one;
// 0 when the statement names none.
std::uint16_t vtab_conflict_action(std::optional<ast::ResolveType> mode) {
  if (!mode) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(*mode) + 1);
}

// The statement's own cursor on the table, opened and with the module's
// transaction begun before the first change.
std::size_t vtab_open_for_write(vdbe::ProgramBuilder& program,
                                const std::shared_ptr<const schema::VirtualTable>& table) {
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::virtual_table(table));
  program.emit_insn(insn::VOpen{cursor});
  program.emit_insn(insn::VBegin{cursor});
  return cursor;
}

// A module hands back no changed row, so there is nothing to return.
VResult<void> vtab_refuse_returning(const std::vector<ast::ResultColumn>& returning,
                                    const std::string& name) {
  if (returning.empty()) return {};
  return ombry::err(VarloError::parse("RETURNING is not supported on virtual table " + name));
}

std::optional<std::size_t> vtab_column_of(const schema::VirtualTable& table,
                                          std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const auto& n = table.columns[i].name;
    if (n && schema::eq_ignore_ascii_case(*n, name)) return i;
  }
  return std::nullopt;
}

void vtab_declare_write(vdbe::ProgramBuilder& program, const TargetDatabase& where,
                        std::optional<ast::ResolveType> mode) {
  program.begin_write_on_database(where.db, where.schema->schema_version);
  if (mode) {
    program.resolve_type = *mode;
    program.flags.explicit_conflict = true;
  }
}

}  // namespace

VResult<std::shared_ptr<const schema::VirtualTable>> virtual_target(
    const schema::Schema& cat, const ast::QualifiedName& name,
    const vdbe::ProgramBuilder& program) {
  auto t = cat.get_table(schema::Schema::normalize_table_lookup_name(name.name.value));
  if (!t || !t->virtual_table()) return std::shared_ptr<const schema::VirtualTable>();
  if (program.trigger) {
    return ombry::err(VarloError::parse("unsafe use of virtual table \"" + name.name.value + "\""));
  }
  const auto& vt = std::get<std::shared_ptr<const schema::VirtualTable>>(t->node);
  if (vt->external() && !vt->external()->implementation) {
    return ombry::err(VarloError::parse("no such module for virtual table " + vt->name));
  }
  return vt;
}

VResult<void> translate_virtual_insert(ast::Stmt::Insert& stmt,
                                       const std::shared_ptr<const schema::VirtualTable>& table,
                                       const TargetDatabase& where,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options) {
  const std::string& name = stmt.tbl_name.name.value;
  if (table->is_read_only()) {
    return ombry::err(VarloError::constraint("Table is read-only: " + name));
  }
  ast::Select* select = nullptr;
  if (auto* body = std::get_if<ast::InsertBody::Select>(&stmt.body.node)) {
    if (body->upsert) {
      return ombry::err(VarloError::parse("Unsupported INSERT body for virtual tables"));
    }
    select = &body->select;
  }
  TRY(vtab_refuse_returning(stmt.returning, name));
  if (select && (!select->body.compounds.empty() || !select->order_by.empty() || select->limit ||
                 !select->body.select.is<ast::OneSelect::Values>())) {
    return ombry::err(VarloError::parse("Virtual tables only support VALUES clause in INSERT"));
  }
  const std::size_t ncol = table->columns.size();

  // Which argument each supplied value goes to: a column, or the new rowid.
  std::vector<std::size_t> targets;
  if (!select) {
    // DEFAULT VALUES: no values.
  } else if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < ncol; ++i) {
      if (!table->columns[i].hidden()) targets.push_back(i);
    }
  } else {
    for (const auto& c : stmt.columns) {
      if (auto i = vtab_column_of(*table, c.value)) {
        targets.push_back(*i);
      } else if (is_rowid_name(c.value)) {
        targets.push_back(kVtabRowidTarget);
      } else {
        return ombry::err(VarloError::parse("table " + name + " has no column named " + c.value));
      }
    }
  }
  auto width_error = [&](std::size_t given) {
    if (stmt.columns.empty()) {
      return VarloError::parse("table " + name + " has " + std::to_string(targets.size()) +
                               " columns but " + std::to_string(given) + " values were supplied");
    }
    return VarloError::parse(std::to_string(given) + " values for " +
                             std::to_string(targets.size()) + " columns");
  };
  if (select && stmt.with) {
    if (select->with) return ombry::err(VarloError::parse("not supported yet: nested WITH"));
    select->with = std::move(stmt.with);
  }

  vtab_declare_write(program, where, stmt.or_conflict);
  const std::size_t cursor = vtab_open_for_write(program, table);
  const std::uint16_t action = vtab_conflict_action(stmt.or_conflict);
  auto emit_row =
      [&](const std::function<VResult<void>(std::size_t, std::size_t)>& value_of) -> VResult<void> {
    // Old rowid, new rowid, then one register per column; fresh for each
    // row, as a constant value may be loaded once before the first.
    const std::size_t args = program.alloc_registers(ncol + 2);
    std::vector<bool> given(ncol + 2, false);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const std::size_t at = targets[k] == kVtabRowidTarget ? 1 : 2 + targets[k];
      TRY(value_of(k, args + at));
      given[at] = true;
    }
    for (std::size_t at = 0; at < ncol + 2; ++at) {
      if (!given[at]) program.emit_insn(insn::Null{args + at, std::nullopt});
    }
    program.emit_insn(insn::VUpdate{cursor, ncol + 2, args, action});
    return {};
  };

  const auto* values =
      select ? &std::get<ast::OneSelect::Values>(select->body.select.node).rows : nullptr;
  if (!select) {
    TRY(emit_row([](std::size_t, std::size_t) -> VResult<void> { return {}; }));
  } else if (!select->with && !values_hold_subquery(*values)) {
    // Every row of the list goes to the module, in order.
    for (const auto& row : *values) {
      if (row.size() != targets.size()) return ombry::err(width_error(row.size()));
    }
    for (const auto& row : *values) {
      TRY(emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
        TRY(translate::translate_expr(program, nullptr, *row[k], reg, resolver));
        return {};
      }));
    }
  } else {
    // Subqueries and common table expressions need the query planner: the
    // rows are computed to their end first.
    auto rows = TRY(emit_buffered_select(std::move(*select), resolver, program, options));
    if (rows.width != targets.size()) return ombry::err(width_error(rows.width));
    TRY(emit_buffered_walk(rows, program, [&](BranchOffset) -> VResult<void> {
      return emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
        read_buffered_column(rows, program, k, reg);
        return {};
      });
    }));
  }
  program.emit_insn(insn::Close{cursor});
  return {};
}

VResult<void> translate_virtual_update(ast::Update& stmt,
                                       const std::shared_ptr<const schema::VirtualTable>& table,
                                       const TargetDatabase& where,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options) {
  const std::string& name = stmt.tbl_name.name.value;
  if (table->is_read_only()) return ombry::err(VarloError::read_only());
  TRY(vtab_refuse_returning(stmt.returning, name));
  const std::string identifier = stmt.tbl_name.identifier();
  const std::size_t ncol = table->columns.size();

  // Each column's new value (an index into `values`) and the new rowid's.
  std::vector<std::optional<std::size_t>> column_value(ncol);
  std::optional<std::size_t> rowid_value;
  std::vector<ast::Expr> values;
  for (auto& set : stmt.sets) {
    const std::size_t n = set.col_names.size();
    std::vector<ast::Expr> given;
    if (n == 1) {
      given.push_back(std::move(*set.expr));
    } else if (auto* p = set.expr->get_if<ast::Expr::Parenthesized>()) {
      if (p->exprs.size() != n) {
        return ombry::err(VarloError::parse(std::to_string(n) + " columns assigned " +
                                            std::to_string(p->exprs.size()) + " values"));
      }
      for (auto& e : p->exprs) given.push_back(std::move(*e));
    } else if (set.expr->is<ast::Expr::Subquery>()) {
      return ombry::err(VarloError::parse("not supported yet: a row-value subquery in SET"));
    } else {
      return ombry::err(VarloError::parse(std::to_string(n) + " columns assigned 1 values"));
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::string& col = set.col_names[j].value;
      const std::size_t k = values.size();
      values.push_back(std::move(given[j]));
      if (auto i = vtab_column_of(*table, col)) {
        column_value[*i] = k;
      } else if (is_rowid_name(col)) {
        rowid_value = k;
      } else {
        return ombry::err(VarloError::parse("no such column: " + table->name + "." + col));
      }
    }
  }

  // First pass: each row's rowid (ahead of the query's columns), its new
  // column values (the unchanged ones as they are) and its new rowid.
  ast::OneSelect::Select core;
  for (std::size_t i = 0; i < ncol; ++i) {
    ast::Expr e = column_value[i]
                      ? std::move(values[*column_value[i]])
                      : ast::Expr(ast::Expr::Qualified{ast::Name::bare(identifier),
                                                       ast::Name::bare(*table->columns[i].name)});
    core.columns.push_back(ast::ResultColumn(ast::ResultColumn::Expr{std::move(e), std::nullopt}));
  }
  if (rowid_value) {
    core.columns.push_back(
        ast::ResultColumn(ast::ResultColumn::Expr{std::move(values[*rowid_value]), std::nullopt}));
  }
  core.from = target_from(stmt.tbl_name, stmt.indexed);
  TRY(append_update_from(*core.from, stmt.from, identifier));
  core.where_clause = std::move(stmt.where_clause);
  ast::Select select;
  select.with = std::move(stmt.with);
  select.body.select = ast::OneSelect(std::move(core));
  select.limit = std::move(stmt.limit);

  vtab_declare_write(program, where, stmt.or_conflict);
  const std::size_t cursor = vtab_open_for_write(program, table);
  auto rows = TRY(emit_buffered_select_with_rowid(std::move(select), resolver, program, options));
  // Old rowid, new rowid, then one register per column.
  const std::size_t args = program.alloc_registers(ncol + 2);
  const BranchOffset end = program.allocate_label();
  TRY(emit_buffered_walk(rows, program, [&](BranchOffset) -> VResult<void> {
    read_buffered_column(rows, program, 0, args);
    // A row the module gives no rowid ends the statement's rows.
    program.emit_insn(insn::IsNull{args, end});
    if (rowid_value) {
      read_buffered_column(rows, program, ncol + 1, args + 1);
    } else {
      program.emit_insn(insn::Copy{args, args + 1, 0});
    }
    for (std::size_t i = 0; i < ncol; ++i) read_buffered_column(rows, program, i + 1, args + 2 + i);
    program.emit_insn(insn::VUpdate{cursor, ncol + 2, args, 0});
    return {};
  }));
  TRY(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{cursor});
  return {};
}

VResult<void> translate_virtual_delete(ast::Stmt::Delete& stmt,
                                       const std::shared_ptr<const schema::VirtualTable>& table,
                                       const TargetDatabase& where,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options) {
  if (table->is_read_only()) return ombry::err(VarloError::read_only());
  TRY(vtab_refuse_returning(stmt.returning, stmt.tbl_name.name.value));

  // First pass: the rowids of the rows to delete.
  ast::OneSelect::Select core;
  core.columns.push_back(ast::ResultColumn(ast::ResultColumn::Expr{
      ast::Expr(ast::Expr::Literal{ast::Literal::of(ast::Literal::Kind::Null)}), std::nullopt}));
  core.from = target_from(stmt.tbl_name, stmt.indexed);
  core.where_clause = std::move(stmt.where_clause);
  ast::Select select;
  select.with = std::move(stmt.with);
  select.body.select = ast::OneSelect(std::move(core));
  select.limit = std::move(stmt.limit);

  vtab_declare_write(program, where, std::nullopt);
  // The rows are deleted through a cursor of the statement's own: the
  // query's cursor is done with once its rows are read.
  const std::size_t cursor = vtab_open_for_write(program, table);
  auto rows = TRY(emit_buffered_select_with_rowid(std::move(select), resolver, program, options));
  // The old rowid and NULL: the module deletes that row.
  const std::size_t args = program.alloc_registers(2);
  TRY(emit_buffered_walk(rows, program, [&](BranchOffset) -> VResult<void> {
    read_buffered_column(rows, program, 0, args);
    program.emit_insn(insn::Null{args + 1, std::nullopt});
    program.emit_insn(insn::VUpdate{cursor, 2, args, 0});
    return {};
  }));
  program.emit_insn(insn::Close{cursor});
  return {};
}

}  // namespace qorda_core::dml
