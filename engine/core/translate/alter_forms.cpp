// RENAME TO, DROP COLUMN, RENAME COLUMN and ALTER COLUMN. Every refusal is
// decided at translation time against the catalogue; the program then
// rewrites the stored schema rows (through the per-row functions below for
// tables and indexes, through generated UPDATEs for texts rewritten here),
// rewrites the table's rows where the record layout changes, bumps the
// schema version and brings the connection's catalogue in line with one
// schema-change instruction.
#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/schema/ast_walk.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/rename_column_view.h"
#include "engine/core/schema/rename_table.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/alter_internal.h"
#include "engine/core/translate/alter_translate.h"
#include "engine/core/translate/index_translate.h"
#include "engine/core/translate/key_order.h"
#include "engine/core/translate/row_write_translate.h"
#include "engine/core/translate/update_translate.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/core/vdbe/execute/trigger_sql.h"
#include "engine/core/vdbe/function.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::alter::detail {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;

namespace {

VarloError refuse(std::string text) { return VarloError::parse(std::move(text)); }

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::optional<std::string> text_of(types::ValueRef v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_text()) return std::string(v.text_view());
  return v.to_owned().display();
}

// One output column of the rewrite of a schema row; the row's five
// columns come first among the arguments, the form's own after them.
class SchemaRowFunction final : public vdbe::ScalarFunction {
 public:
  enum class Form : std::uint8_t { RenameTable, RenameColumn, AlterColumn };
  enum class Output : std::uint8_t { Name, TblName, Sql };

  SchemaRowFunction(Form form, Output output, std::shared_ptr<const ast::ColumnDefinition> def)
      : form_(form), output_(output), def_(std::move(def)) {}

  std::string_view name() const override {
    switch (form_) {
      case Form::RenameTable:
        return "varlo_rename_table";
      case Form::RenameColumn:
        return "varlo_rename_column";
      case Form::AlterColumn:
        return "varlo_alter_column";
    }
    return "";
  }
  bool is_deterministic() const override { return true; }

  VResult<types::Value> call(std::span<const types::ValueRef> args,
                             const vdbe::FunctionCallContext&) const override {
    if (args.size() < 7) return ombry::err(VarloError::internal("schema row rewrite arguments"));
    schema::SchemaRowText row{text_of(args[0]).value_or(""), text_of(args[1]).value_or(""),
                              text_of(args[2]).value_or(""), text_of(args[4])};
    if (form_ == Form::RenameTable) {
      const std::string from = text_of(args[5]).value_or("");
      const std::string to = text_of(args[6]).value_or("");
      row = TRY(schema::rename_table_in_schema_row(std::move(row), from, to));
    } else {
      const std::string table = schema::normalize_ident(text_of(args[5]).value_or(""));
      const std::string column = schema::normalize_ident(text_of(args[6]).value_or(""));
      row.sql = TRY(schema::alter_column_in_schema_sql(row.sql, table, column, *def_,
                                                       form_ == Form::RenameColumn));
    }
    switch (output_) {
      case Output::Name:
        return types::Value::text(row.name);
      case Output::TblName:
        return types::Value::text(row.tbl_name);
      case Output::Sql:
        if (!row.sql) return types::Value::null();
        return types::Value::text(*row.sql);
    }
    return types::Value::null();
  }

 private:
  Form form_;
  Output output_;
  std::shared_ptr<const ast::ColumnDefinition> def_;
};

void write_back(vdbe::ProgramBuilder& program, std::size_t cursor, std::size_t rowid,
                std::size_t record, const std::string& table, bool mvcc) {
  if (mvcc) program.emit_insn(insn::Delete{cursor, table, true});
  program.emit_insn(insn::Insert{cursor, rowid, record,
                                 vdbe::InsertFlags{vdbe::InsertFlags::NOT_REPORTED}, table});
}

// Opens `table` for writing and runs `body` on each of its rows, the
// cursor on the row and `rowid` holding its rowid; a jump to `next` leaves
// the row as it is.
VResult<void> emit_each_row_for_write(
    vdbe::ProgramBuilder& program, const std::shared_ptr<const schema::BTreeTable>& table,
    std::size_t db,
    const std::function<VResult<void>(std::size_t cursor, std::size_t rowid,
                                      vdbe::BranchOffset next)>& body) {
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  program.emit_insn(
      insn::OpenWrite{cursor, vdbe::RegisterOrLiteral::literal(table->root_page), db});
  const vdbe::BranchOffset end = program.allocate_label();
  const vdbe::BranchOffset top = program.allocate_label();
  program.emit_insn(insn::Rewind{cursor, end});
  TRY(program.preassign_label_to_next_insn(top));
  const std::size_t rowid = program.alloc_register();
  program.emit_insn(insn::RowId{cursor, rowid});
  program.emit_insn(insn::IsNull{rowid, end});
  const vdbe::BranchOffset next = program.allocate_label();
  TRY(body(cursor, rowid, next));
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{cursor, top});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

// Every row of the schema table passes through the form's function and is
// written back under its rowid.
VResult<void> emit_schema_row_rewrite(vdbe::ProgramBuilder& program, const AlterTarget& t,
                                      SchemaRowFunction::Form form,
                                      const std::vector<std::string>& extra,
                                      std::shared_ptr<const ast::ColumnDefinition> def, bool mvcc) {
  const std::size_t db = t.db;
  auto schema_table = t.cat->get_btree_table("sqlite_schema");
  if (!schema_table) return ombry::err(refuse("sqlite_schema table not found in schema"));
  return emit_each_row_for_write(
      program, schema_table, db,
      [&](std::size_t cursor, std::size_t rowid, vdbe::BranchOffset) -> VResult<void> {
        const std::size_t base = program.alloc_registers(5 + extra.size());
        for (std::size_t i = 0; i < 5; ++i)
          program.emit_insn(insn::Column{cursor, i, base + i, std::nullopt});
        for (std::size_t i = 0; i < extra.size(); ++i)
          program.emit_insn(insn::String8{extra[i], base + 5 + i});
        const std::size_t out = program.alloc_registers(5);
        const std::size_t arg_count = 5 + extra.size();
        auto call = [&](SchemaRowFunction::Output output, std::size_t dest) {
          auto f = std::make_shared<const SchemaRowFunction>(form, output, def);
          program.emit_insn(insn::Function{0, base, dest, vdbe::FuncCtx{f, arg_count}});
        };
        program.emit_insn(insn::Copy{base, out, 0});
        if (form == SchemaRowFunction::Form::RenameTable) {
          call(SchemaRowFunction::Output::Name, out + 1);
          call(SchemaRowFunction::Output::TblName, out + 2);
        } else {
          program.emit_insn(insn::Copy{base + 1, out + 1, 1});
        }
        program.emit_insn(insn::Copy{base + 3, out + 3, 0});
        call(SchemaRowFunction::Output::Sql, out + 4);
        const std::size_t record = program.alloc_register();
        program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(out)), 5, TRY(vdbe::to_u16(record)),
                                           std::nullopt, std::nullopt});
        write_back(program, cursor, rowid, record, "sqlite_schema", mvcc);
        return {};
      });
}

// Runs `body` on each sqlite_sequence row of the table named `name`, the
// cursor on the row and `rowid` holding its rowid. The row keeps the name
// as the table was created; the names compare as the stock library's
// sequence lookup does, ignoring case. Nothing when the database has no
// sqlite_sequence table.
VResult<void> emit_each_sequence_row(
    vdbe::ProgramBuilder& program, const AlterTarget& t, const std::string& name,
    const std::function<VResult<void>(std::size_t cursor, std::size_t rowid)>& body) {
  auto seq = t.cat->get_btree_table("sqlite_sequence");
  if (!seq) return {};
  const std::size_t value = program.alloc_register();
  const std::size_t wanted = program.alloc_register();
  program.emit_insn(insn::String8{name, wanted});
  return emit_each_row_for_write(
      program, seq, t.db,
      [&](std::size_t cursor, std::size_t rowid, vdbe::BranchOffset next) -> VResult<void> {
        program.emit_insn(insn::Column{cursor, 0, value, std::nullopt});
        program.emit_insn(
            insn::Ne{value, wanted, next, vdbe::CmpInsFlags{},
                     std::optional<types::CollationSeq>(types::CollationSeq::nocase())});
        return body(cursor, rowid);
      });
}

// The sqlite_sequence row of the table follows its new name.
VResult<void> emit_rename_sqlite_sequence_entry(vdbe::ProgramBuilder& program, const AlterTarget& t,
                                                const std::string& old_name,
                                                const std::string& new_name, bool mvcc) {
  return emit_each_sequence_row(
      program, t, old_name, [&](std::size_t cursor, std::size_t rowid) -> VResult<void> {
        const std::size_t r = program.alloc_registers(3);
        program.emit_insn(insn::String8{new_name, r});
        program.emit_insn(insn::Column{cursor, 1, r + 1, std::nullopt});
        program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(r)), 2, TRY(vdbe::to_u16(r + 2)),
                                           std::nullopt, std::nullopt});
        write_back(program, cursor, rowid, r + 2, "sqlite_sequence", mvcc);
        return {};
      });
}

// The sqlite_sequence rows of the table go (it no longer counts AUTOINCREMENT).
VResult<void> emit_delete_sqlite_sequence_entry(vdbe::ProgramBuilder& program, const AlterTarget& t,
                                                const std::string& name) {
  return emit_each_sequence_row(program, t, name,
                                [&](std::size_t cursor, std::size_t) -> VResult<void> {
                                  program.emit_insn(insn::Delete{cursor, "sqlite_sequence", false});
                                  return {};
                                });
}

// Every stored row of the table written again in the layout of `to`:
// `source[i]` is the old column that new column i takes its value from.
VResult<void> emit_rewrite_table_rows(vdbe::ProgramBuilder& program, std::size_t db,
                                      const std::shared_ptr<const schema::BTreeTable>& from,
                                      const schema::BTreeTable& to,
                                      const std::vector<std::optional<std::size_t>>& source,
                                      bool mvcc) {
  if (source.size() != to.columns.size())
    return ombry::err(VarloError::internal("row rewrite map does not fit the table"));
  const schema::ColumnLayout layout = schema::ColumnLayout::from_btree(to);
  const std::size_t stored = layout.stored_count();
  return emit_each_row_for_write(
      program, from, db,
      [&](std::size_t cursor, std::size_t rowid, vdbe::BranchOffset) -> VResult<void> {
        // One letter per stored column, so that a column whose affinity changed
        // holds its values converted.
        std::string affinities(stored, 'A');
        for (std::size_t i = 0; i < to.columns.size(); ++i) {
          const schema::Column& c = to.columns[i];
          if (c.is_virtual_generated()) continue;
          const std::size_t at = layout.to_physical(i);
          if (at < stored) affinities[at] = c.affinity_with_strict(to.is_strict).to_char();
        }
        const std::size_t block = program.alloc_registers(std::max<std::size_t>(stored, 1));
        program.emit_insn(insn::Null{
            block, stored > 1 ? std::optional<std::size_t>(block + stored - 1) : std::nullopt});
        for (std::size_t i = 0; i < to.columns.size(); ++i) {
          const schema::Column& c = to.columns[i];
          // A rowid alias keeps NULL in the record, its value being the key.
          if (!source[i] || c.is_virtual_generated() || c.is_rowid_alias()) continue;
          TRY(program.emit_column_or_rowid(cursor, *source[i], block + layout.to_physical(i)));
        }
        const std::size_t record = program.alloc_register();
        program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(block)), TRY(vdbe::to_u16(stored)),
                                           TRY(vdbe::to_u16(record)), std::nullopt,
                                           std::move(affinities)});
        write_back(program, cursor, rowid, record, to.name, mvcc);
        return {};
      });
}

// A WITHOUT ROWID table's entries written again in the layout of `to`
// (`source` as above), its key columns unchanged. The entries are copied
// aside first, so that the walk never runs over an entry it wrote; each is
// then found again by its key and replaced.
VResult<void> emit_rewrite_keyed_rows(vdbe::ProgramBuilder& program, std::size_t db,
                                      const schema::BTreeTable& from, const schema::BTreeTable& to,
                                      const std::vector<std::optional<std::size_t>>& source) {
  if (source.size() != to.columns.size())
    return ombry::err(VarloError::internal("row rewrite map does not fit the table"));
  const auto from_order = dml::key_order_index(from);
  const auto to_order = dml::key_order_index(to);
  const std::size_t nkey = dml::key_column_count(from);
  const std::size_t nfrom = from_order->columns.size();
  const std::size_t nto = to_order->columns.size();
  // The entry field of each old table column.
  std::vector<std::optional<std::size_t>> field(from.columns.size());
  for (std::size_t j = 0; j < nfrom; ++j) {
    if (!field[from_order->columns[j].pos_in_table]) field[from_order->columns[j].pos_in_table] = j;
  }
  const std::size_t table = program.alloc_cursor_id(vdbe::CursorType::btree_index(from_order));
  const std::size_t copy = program.alloc_cursor_id(vdbe::CursorType::btree_index(from_order));
  program.emit_insn(insn::OpenWrite{table, vdbe::RegisterOrLiteral::literal(from.root_page), db});
  program.emit_insn(insn::OpenEphemeral{copy, false});
  const std::size_t old_row = program.alloc_registers(nfrom);
  const std::size_t new_row = program.alloc_registers(std::max<std::size_t>(nto, 1));
  const std::size_t record = program.alloc_register();
  {
    const vdbe::BranchOffset end = program.allocate_label();
    const vdbe::BranchOffset top = program.allocate_label();
    program.emit_insn(insn::Rewind{table, end});
    TRY(program.preassign_label_to_next_insn(top));
    for (std::size_t j = 0; j < nfrom; ++j) TRY(program.emit_column(table, j, old_row + j));
    program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(old_row)), TRY(vdbe::to_u16(nfrom)),
                                       TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
    program.emit_insn(
        insn::IdxInsert{copy, record, old_row, TRY(vdbe::to_u16(nfrom)), vdbe::IdxInsertFlags{}});
    program.emit_insn(insn::Next{table, top});
    TRY(program.preassign_label_to_next_insn(end));
  }
  const vdbe::BranchOffset end = program.allocate_label();
  const vdbe::BranchOffset top = program.allocate_label();
  const vdbe::BranchOffset next = program.allocate_label();
  program.emit_insn(insn::Rewind{copy, end});
  TRY(program.preassign_label_to_next_insn(top));
  for (std::size_t j = 0; j < nfrom; ++j) TRY(program.emit_column(copy, j, old_row + j));
  program.emit_insn(insn::NotFound{table, next, old_row, nkey});
  program.emit_insn(insn::Delete{table, "", true});
  for (std::size_t j = 0; j < nto; ++j) {
    const std::optional<std::size_t> from_column = source[to_order->columns[j].pos_in_table];
    if (from_column && *from_column < field.size() && field[*from_column]) {
      program.emit_insn(insn::Copy{old_row + *field[*from_column], new_row + j, 0});
    } else {
      program.emit_insn(insn::Null{new_row + j, std::nullopt});
    }
  }
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(new_row)), TRY(vdbe::to_u16(nto)),
                                     TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  program.emit_insn(
      insn::IdxInsert{table, record, new_row, TRY(vdbe::to_u16(nto)), vdbe::IdxInsertFlags{}});
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{copy, top});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

}  // namespace

VResult<void> emit_column_row_checks(vdbe::ProgramBuilder& program, const AlterTarget& t,
                                     const schema::BTreeTable& table, std::size_t pos,
                                     const ast::ColumnDefinition& def,
                                     translate::emitter::Resolver& resolver, std::size_t null_code,
                                     const std::string& null_text) {
  const schema::Column& column = table.columns[pos];
  std::vector<schema::CheckConstraint> checks;
  for (const auto& nc : def.constraints) {
    if (const auto* ch = nc.constraint.get_if<ast::ColumnConstraint::Check>()) {
      checks.push_back(schema::CheckConstraint::make(
          nc.name ? std::optional<std::string>(nc.name->value) : std::nullopt, *ch->expr,
          column.name));
    }
  }
  if (!column.notnull() && checks.empty()) return {};
  auto scanned = std::make_shared<schema::BTreeTable>(table);
  scanned->check_constraints = std::move(checks);
  TRY(scanned->prepare_generated_columns());
  dml::TargetCursors target;
  target.table = scanned;
  target.db = t.db;
  target.cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(scanned));
  program.emit_insn(insn::OpenRead{target.cursor, scanned->root_page, t.db});
  dml::RowWriter rows(program, resolver, target, dml::ConflictPolicy{});
  const vdbe::BranchOffset end = program.allocate_label();
  const vdbe::BranchOffset top = program.allocate_label();
  program.emit_insn(insn::Rewind{target.cursor, end});
  TRY(program.preassign_label_to_next_insn(top));
  dml::RowRegisters row;
  row.rowid_reg = program.alloc_register();
  row.base = program.alloc_registers(scanned->columns.size());
  program.emit_insn(insn::RowId{target.cursor, row.rowid_reg});
  TRY(rows.emit_read_row(row));
  TRY(rows.emit_checks(row, end));
  if (column.notnull()) {
    const vdbe::BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::NotNull{row.base + pos, ok});
    program.emit_insn(insn::Halt{null_code, null_text, std::nullopt, std::nullopt});
    TRY(program.preassign_label_to_next_insn(ok));
  }
  program.emit_insn(insn::Next{target.cursor, top});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

namespace {

// Whether every table a trigger names exists, the renamed one counting
// under its old name; the first one that does not.
struct TableRefCheck {
  const schema::Schema& cat;
  std::string old_folded;
  // When set, each expression node is asked instead of the tables named.
  std::function<std::optional<std::string>(const ast::Expr&)> node_check;
  // The name of the catalogue's database, and for the temporary one the
  // main catalogue its objects may name too.
  std::string db_name = "main";
  const schema::Schema* also = nullptr;

  static bool holds(const schema::Schema& s, const std::string& folded) {
    return s.get_table(schema::Schema::normalize_table_lookup_name(folded)) || s.get_view(folded) ||
           s.is_materialized_view(folded);
  }

  bool exists(const ast::Name& name, const std::optional<ast::Name>& db) const {
    if (node_check) return true;
    if (db && !schema::eq_ignore_ascii_case(db->value, db_name)) return true;
    const std::string folded = schema::normalize_ident(name.value);
    if (folded == old_folded) return true;
    return holds(cat, folded) || (also != nullptr && holds(*also, folded));
  }

  std::optional<std::string> expr(const ast::Expr& e) const {
    std::optional<std::string> found;
    auto visit = [&](const ast::Expr& node) {
      if (found) return false;
      if (node_check) {
        found = node_check(node);
        if (found) return false;
      }
      if (const auto* ex = node.get_if<ast::Expr::Exists>()) {
        found = select(ex->select);
        return false;
      }
      if (const auto* sq = node.get_if<ast::Expr::Subquery>()) {
        found = select(sq->select);
        return false;
      }
      if (const auto* in = node.get_if<ast::Expr::InSelect>()) {
        found = select(in->rhs);
        return !found;
      }
      return true;
    };
    schema::ast_walk::walk_const(e, visit);
    return found;
  }

  std::optional<std::string> select(const ast::Select& s) const {
    if (s.with) {
      for (const auto& cte : s.with->ctes)
        if (auto f = select(cte.select)) return f;
    }
    if (auto f = core(s.body.select)) return f;
    for (const auto& c : s.body.compounds)
      if (auto f = core(c.select)) return f;
    for (const auto& o : s.order_by)
      if (o.expr.get() != nullptr)
        if (auto f = expr(*o.expr)) return f;
    return std::nullopt;
  }

  std::optional<std::string> core(const ast::OneSelect& one) const {
    if (const auto* values = one.get_if<ast::OneSelect::Values>()) {
      for (const auto& row : values->rows)
        for (const auto& e : row)
          if (auto f = expr(*e)) return f;
      return std::nullopt;
    }
    const auto& c = *one.get_if<ast::OneSelect::Select>();
    if (c.from)
      if (auto f = from(*c.from)) return f;
    for (const auto& rc : c.columns) {
      if (const auto* e = rc.get_if<ast::ResultColumn::Expr>(); e && e->expr.get() != nullptr)
        if (auto f = expr(*e->expr)) return f;
    }
    if (c.where_clause)
      if (auto f = expr(**c.where_clause)) return f;
    if (c.group_by) {
      for (const auto& e : c.group_by->exprs)
        if (auto f = expr(*e)) return f;
      if (c.group_by->having)
        if (auto f = expr(**c.group_by->having)) return f;
    }
    return std::nullopt;
  }

  std::optional<std::string> entry(const ast::SelectTable& t) const {
    if (const auto* named = t.get_if<ast::SelectTable::Table>()) {
      if (!exists(named->name.name, named->name.db_name)) return named->name.name.value;
    } else if (const auto* call = t.get_if<ast::SelectTable::TableCall>()) {
      for (const auto& a : call->args)
        if (auto f = expr(*a)) return f;
    } else if (const auto* sub = t.get_if<ast::SelectTable::Select>()) {
      return select(sub->select);
    } else if (const auto* paren = t.get_if<ast::SelectTable::Sub>()) {
      return from(paren->from);
    }
    return std::nullopt;
  }

  std::optional<std::string> from(const ast::FromClause& f) const {
    if (f.select.get() != nullptr)
      if (auto found = entry(*f.select)) return found;
    for (const auto& j : f.joins) {
      if (j.table.get() != nullptr)
        if (auto found = entry(*j.table)) return found;
      if (j.constraint) {
        if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>())
          if (auto found = expr(*on->expr)) return found;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> trigger(const schema::Trigger& tr) const {
    if (!exists(ast::Name::bare(tr.table_name), std::nullopt)) return tr.table_name;
    if (tr.when_clause)
      if (auto f = expr(**tr.when_clause)) return f;
    for (const auto& cmd : tr.commands) {
      if (const auto* ins = cmd.get_if<ast::TriggerCmd::Insert>()) {
        if (!exists(ins->tbl_name, std::nullopt)) return ins->tbl_name.value;
        if (auto f = select(ins->select)) return f;
      } else if (const auto* del = cmd.get_if<ast::TriggerCmd::Delete>()) {
        if (!exists(del->tbl_name, std::nullopt)) return del->tbl_name.value;
        if (del->where_clause)
          if (auto f = expr(**del->where_clause)) return f;
      } else if (const auto* up = cmd.get_if<ast::TriggerCmd::Update>()) {
        if (!exists(up->tbl_name, std::nullopt)) return up->tbl_name.value;
        if (up->from)
          if (auto f = from(*up->from)) return f;
        for (const auto& s : up->sets)
          if (auto f = expr(*s.expr)) return f;
        if (up->where_clause)
          if (auto f = expr(**up->where_clause)) return f;
      } else if (const auto* sel = cmd.get_if<ast::TriggerCmd::Select>()) {
        if (auto f = select(sel->select)) return f;
      }
    }
    return std::nullopt;
  }
};

std::vector<std::shared_ptr<const schema::Trigger>> all_triggers(const schema::Schema& cat) {
  std::vector<std::shared_ptr<const schema::Trigger>> out;
  for (const auto& [table, list] : cat.triggers())
    for (const auto& tr : list)
      if (tr) out.push_back(tr);
  return out;
}

// The main catalogue, which the objects of the temporary one may name.
const schema::Schema* main_behind(const AlterTarget& t, const translate::emitter::Resolver& r) {
  return t.is_temp() ? &r.schema() : nullptr;
}

VResult<void> check_trigger_tables(const AlterTarget& t, const translate::emitter::Resolver& r,
                                   const std::string& folded) {
  const schema::Schema& cat = *t.cat;
  const TableRefCheck check{cat, folded, nullptr, t.db_name, main_behind(t, r)};
  for (const auto& tr : all_triggers(cat)) {
    if (auto missing = check.trigger(*tr))
      return ombry::err(refuse("error in trigger " + tr->name + ": no such table: " + *missing));
  }
  return {};
}

// Every view must read tables that exist (the renamed one under its old
// name), as the stock library asks before it rewrites anything.
VResult<void> check_view_tables(const AlterTarget& t, const translate::emitter::Resolver& r,
                                const std::string& folded) {
  const schema::Schema& cat = *t.cat;
  const TableRefCheck check{cat, folded, nullptr, t.db_name, main_behind(t, r)};
  for (const auto& [key, view] : cat.views()) {
    if (!view) continue;
    if (auto missing = check.select(view->select))
      return ombry::err(refuse("error in view " + view->name + ": no such table: " + *missing));
  }
  return {};
}

std::vector<std::string> folded_names(const std::vector<schema::Column>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns)
    if (c.name) out.push_back(schema::normalize_ident(*c.name));
  return out;
}

// The first NEW.c, OLD.c or table.c of a trigger that names no column of
// its table, `altered` standing in for the columns of table `key`. Names
// that are no table (an alias) are not verified.
std::optional<std::string> trigger_column_finding(const AlterTarget& target,
                                                  const schema::Trigger& tr, const std::string& key,
                                                  const std::vector<std::string>& altered) {
  const schema::Schema& cat = *target.cat;
  auto columns_of = [&](const std::string& folded) -> std::optional<std::vector<std::string>> {
    if (folded == key) return altered;
    auto t = cat.get_btree_table(folded);
    if (!t) return std::nullopt;
    return folded_names(t->columns);
  };
  const auto trigger_columns = columns_of(schema::normalize_ident(tr.table_name));
  auto holds = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  auto check = [&](const ast::Expr& e) -> std::optional<std::string> {
    const ast::Name* table = nullptr;
    const ast::Name* column = nullptr;
    if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
      table = &q->table;
      column = &q->column;
    } else if (const auto* dq = e.get_if<ast::Expr::DoublyQualified>()) {
      if (!schema::eq_ignore_ascii_case(dq->schema.value, target.db_name)) return std::nullopt;
      table = &dq->table;
      column = &dq->column;
    }
    if (table == nullptr) return std::nullopt;
    const std::string t = schema::normalize_ident(table->value);
    const std::string c = schema::normalize_ident(column->value);
    // A DELETE trigger has no NEW row and an INSERT trigger no OLD one.
    if ((t == "new" && tr.event.kind == ast::TriggerEvent::Kind::Delete) ||
        (t == "old" && tr.event.kind == ast::TriggerEvent::Kind::Insert))
      return table->value + "." + column->value;
    const auto list = t == "new" || t == "old" ? trigger_columns : columns_of(t);
    if (!list || holds(*list, c)) return std::nullopt;
    return table->value + "." + column->value;
  };
  const TableRefCheck walk{cat, key, check, target.db_name};
  return walk.trigger(tr);
}

// What the stock library asks of every trigger before any rename or drop:
// each qualified column reference names a column (after a drop, of the
// table without it).
VResult<void> check_trigger_columns(const AlterTarget& t, const schema::BTreeTable& table,
                                    std::optional<std::size_t> dropped) {
  const schema::Schema& cat = *t.cat;
  const std::string key = schema::normalize_ident(table.name);
  const std::vector<std::string> now = folded_names(table.columns);
  std::vector<std::string> after = now;
  if (dropped && table.columns[*dropped].name) {
    std::erase(after, schema::normalize_ident(*table.columns[*dropped].name));
  }
  for (const auto& tr : all_triggers(cat)) {
    if (auto f = trigger_column_finding(t, *tr, key, now))
      return ombry::err(refuse("error in trigger " + tr->name + ": no such column: " + *f));
    if (dropped) {
      if (auto f = trigger_column_finding(t, *tr, key, after))
        return ombry::err(
            refuse("error in trigger " + tr->name + " after drop column: no such column: " + *f));
    }
  }
  return {};
}

VResult<void> compile_row_update(RowKind kind, std::string_view schema_table, std::string_view sql,
                                 std::string_view name, translate::emitter::Resolver& resolver,
                                 vdbe::ProgramBuilder& program,
                                 const translate::TranslateOptions& options,
                                 std::optional<std::string_view> tbl_name = std::nullopt) {
  ast::Update update = TRY(schema_row_update(kind, schema_table, sql, name, tbl_name));
  return translate_update_for_schema_change(update, resolver, program, options, nullptr);
}

// Whether a rewritten trigger text reads as the same statement as the
// stored one: only its printing differs, and the stored text is kept.
bool temp_unchanged(std::string_view stored, std::string_view rewritten) {
  qorda_parser::parser::Parser a(stored);
  qorda_parser::parser::Parser b(rewritten);
  auto x = a.next_cmd();
  auto y = b.next_cmd();
  return x && y && x.value() && y.value() && x.value()->stmt == y.value()->stmt;
}

// A name that stands for no column, for asking whether an object would
// change if the column went away.
constexpr std::string_view kGone = "\x01";

}  // namespace

VResult<ast::Update> schema_row_update(RowKind kind, std::string_view schema_table,
                                       std::string_view sql, std::string_view name,
                                       std::optional<std::string_view> tbl_name) {
  const std::string indent(kind == RowKind::Table ? 20 : 24, ' ');
  const char* type = kind == RowKind::Table ? "table" : kind == RowKind::View ? "view" : "trigger";
  const std::string text =
      "\n" + indent + "UPDATE " + std::string(schema_table) + "\n" + indent + "SET sql = '" +
      schema::doubled_single_quotes(sql) + "'" +
      (tbl_name ? ", tbl_name = '" + schema::doubled_single_quotes(*tbl_name) + "'"
                : std::string()) +
      "\n" + indent + "WHERE name = '" + schema::doubled_single_quotes(name) +
      "' COLLATE NOCASE AND type = '" + type + "'\n" + indent;
  qorda_parser::parser::Parser parser(text);
  auto parsed = parser.next_cmd();
  if (!parsed) {
    const std::string why = parsed.error().to_string();
    switch (kind) {
      case RowKind::Table:
        return ombry::err(refuse("failed to parse generated UPDATE statement: " + why));
      case RowKind::View:
        return ombry::err(
            refuse("failed to parse view update SQL for " + std::string(name) + ": " + why));
      case RowKind::Trigger:
        return ombry::err(
            refuse("failed to parse trigger update SQL for " + std::string(name) + ": " + why));
    }
  }
  ast::Update* update = nullptr;
  if (parsed.value()) update = parsed.value()->stmt.get_if<ast::Update>();
  if (update == nullptr) {
    switch (kind) {
      case RowKind::Table:
        return ombry::err(refuse("generated UPDATE statement did not parse as expected"));
      case RowKind::View:
        return ombry::err(refuse("failed to parse view update SQL for " + std::string(name)));
      case RowKind::Trigger:
        return ombry::err(refuse("failed to parse trigger update SQL for " + std::string(name)));
    }
  }
  return std::move(*update);
}

namespace {

// A new name no table, view or index of the database holds in any letter case.
VResult<void> check_new_table_name(const schema::Schema& cat, const std::string& to) {
  const std::string to_folded = schema::normalize_ident(to);
  bool taken = cat.get_table(schema::Schema::normalize_table_lookup_name(to)).has_value() ||
               cat.get_view(to_folded) != nullptr || cat.is_materialized_view(to_folded);
  for (const auto& [table, list] : cat.indexes())
    for (const auto& idx : list)
      if (idx && idx->name == to_folded) taken = true;
  if (taken)
    return ombry::err(refuse("there is already another table or index with this name: " + to));
  return {};
}

}  // namespace

VResult<void> rename_virtual_to(const ast::Name& new_name,
                                const std::shared_ptr<const schema::VirtualTable>& table,
                                const AlterTarget& t, vdbe::ProgramBuilder& program,
                                const translate::TranslateOptions& options) {
  TRY(check_new_table_name(*t.cat, new_name.value));
  const std::string from = table->name;
  const std::string to = schema::normalize_ident(new_name.value);
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::virtual_table(table));
  program.emit_insn(insn::VOpen{cursor});
  const std::size_t name_reg = program.alloc_register();
  program.emit_insn(insn::String8{to, name_reg});
  program.emit_insn(insn::VRename{cursor, name_reg});
  TRY(emit_schema_row_rewrite(program, t, SchemaRowFunction::Form::RenameTable, {from, to}, nullptr,
                              options.mvcc));
  program.emit_insn(insn::SetCookie{t.db, vdbe::Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(t.schema_version + 1), 0});
  program.emit_insn(insn::RenameTable{t.db, from, to});
  program.emit_insn(insn::Close{cursor});
  return {};
}

VResult<void> rename_to(const ast::Name& new_name, const AlterTarget& t,
                        translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                        const translate::TranslateOptions& options) {
  const schema::Schema& cat = *t.cat;
  const std::string& to = new_name.value;
  TRY(check_new_table_name(cat, to));
  const std::string from = t.table->name;
  TRY(check_trigger_tables(t, resolver, schema::normalize_ident(from)));
  TRY(check_view_tables(t, resolver, schema::normalize_ident(from)));
  TRY(check_trigger_columns(t, *t.table, std::nullopt));
  // Triggers of the temporary database may name the main table; their
  // texts are rewritten here (the catalogue's copies by RenameTable). A
  // temporary table of the old name is what their bare names mean instead.
  struct TempTrigger {
    std::string name;
    std::string sql;
    std::string tbl_name;
  };
  std::vector<TempTrigger> temp_triggers;
  std::optional<std::uint32_t> temp_version;
  if (!t.is_temp() && resolver.connection() != nullptr &&
      resolver.connection()->has_temp_objects()) {
    auto temp = TRY(resolver.cached_non_main_schema(translate::emitter::TEMP_DB_ID));
    if (temp && !temp->get_table(schema::normalize_ident(from))) {
      for (const auto& tr : all_triggers(*temp)) {
        std::string text =
            TRY(schema::rewrite_trigger_sql_for_table_rename(tr->sql, from, to, t.db_name));
        if (text != tr->sql && !temp_unchanged(tr->sql, text)) {
          const bool on_it = schema::eq_ignore_ascii_case(tr->table_name, from);
          temp_triggers.push_back(
              TempTrigger{tr->name, std::move(text), on_it ? to : tr->table_name});
        }
      }
      if (!temp_triggers.empty()) {
        temp_version = temp->schema_version;
        program.begin_write_on_database(translate::emitter::TEMP_DB_ID, *temp_version);
      }
    }
  }
  TRY(emit_schema_row_rewrite(program, t, SchemaRowFunction::Form::RenameTable, {from, to}, nullptr,
                              options.mvcc));
  if (t.table->has_autoincrement)
    TRY(emit_rename_sqlite_sequence_entry(program, t, from, to, options.mvcc));
  for (const auto& tr : temp_triggers) {
    TRY(compile_row_update(RowKind::Trigger, "temp.sqlite_schema", tr.sql, tr.name, resolver,
                           program, options, tr.tbl_name));
  }
  if (temp_version) {
    program.emit_insn(insn::SetCookie{translate::emitter::TEMP_DB_ID, vdbe::Cookie::SchemaVersion,
                                      static_cast<std::int32_t>(*temp_version + 1), 0});
  }
  program.emit_insn(insn::SetCookie{t.db, vdbe::Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(t.schema_version + 1), 0});
  program.emit_insn(insn::RenameTable{t.db, from, to});
  return {};
}

VResult<void> drop_column(const ast::Name& column, const AlterTarget& t,
                          translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                          const translate::TranslateOptions& options) {
  const schema::BTreeTable& table = *t.table;
  const schema::Schema& cat = *t.cat;
  const std::string& name = column.value;
  if (table.columns.size() == 1)
    return ombry::err(refuse("cannot drop column " + quoted(name) + ": no other columns exist"));
  const auto found = table.get_column(name);
  if (!found) return ombry::err(refuse("no such column: " + quoted(name)));
  const std::size_t pos = found->first;
  const schema::Column& col = table.columns[pos];
  const std::string shown = col.name.value_or(name);
  const std::string folded = schema::normalize_ident(shown);
  if (col.primary_key())
    return ombry::err(refuse("cannot drop column " + quoted(shown) + ": PRIMARY KEY"));
  bool unique = col.unique();
  for (const auto& u : table.unique_sets)
    for (const auto& [c, order] : u.columns)
      if (schema::eq_ignore_ascii_case(c, shown)) unique = true;
  if (unique) return ombry::err(refuse("cannot drop column " + quoted(shown) + ": UNIQUE"));
  const std::string key = schema::normalize_ident(table.name);
  for (const auto& idx : cat.get_all_indices(key)) {
    for (std::size_t i = 0; i < idx->columns.size(); ++i) {
      const auto& ic = idx->columns[i];
      if (ic.expr) {
        if (check_expr_references_column(**ic.expr, folded))
          return ombry::err(refuse("error in index " + idx->name +
                                   " after drop column: no such column: " + shown));
      } else if (ic.pos_in_table == pos) {
        return ombry::err(refuse("cannot drop column " + quoted(shown) +
                                 ": it is referenced in the index " + idx->name +
                                 "; position in index is " + std::to_string(i) +
                                 ", position in table is " + std::to_string(pos)));
      }
    }
    if (idx->where_clause && check_expr_references_column(**idx->where_clause, folded))
      return ombry::err(refuse("cannot drop column " + quoted(shown) + ": indexed"));
  }
  auto clone = std::make_shared<schema::BTreeTable>(table);
  // A CHECK written on another column may name this one too.
  for (const auto& c : table.check_constraints) {
    if (c.column && schema::eq_ignore_ascii_case(*c.column, shown)) continue;
    if (check_expr_references_column(*c.expr, folded))
      return ombry::err(
          refuse("error in table " + table.name + " after drop column: no such column: " + shown));
  }
  std::erase_if(clone->check_constraints, [&](const schema::CheckConstraint& c) {
    return c.column && schema::eq_ignore_ascii_case(*c.column, shown);
  });
  for (const auto& fk : table.foreign_keys) {
    if (!fk) continue;
    for (const auto& c : fk->child_columns)
      if (schema::eq_ignore_ascii_case(c, shown))
        return ombry::err(refuse("error in table " + table.name +
                                 " after drop column: unknown column " + quoted(shown) +
                                 " in foreign key definition"));
  }
  std::size_t stored_left = 0;
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    if (i != pos && !table.columns[i].is_generated()) ++stored_left;
  if (stored_left == 0)
    return ombry::err(refuse("error in table " + table.name +
                             " after drop column: must have at least one non-generated column"));
  for (std::size_t affected : TRY(table.columns_affected_by_update({pos}))) {
    if (affected != pos && affected < table.columns.size() &&
        table.columns[affected].is_generated())
      return ombry::err(
          refuse("error in table " + table.name + " after drop column: no such column: " + shown));
  }
  // Triggers and views that would still name the column.
  TRY(check_trigger_tables(t, resolver, key));
  TRY(check_view_tables(t, resolver, key));
  TRY(check_trigger_columns(t, table, pos));
  for (const auto& tr : all_triggers(cat)) {
    // An INSERT column list or UPDATE SET target that names the column is
    // not examined: such a trigger fails only when it runs. Marking those
    // names gone beforehand leaves the check to what the trigger reads.
    schema::Trigger probe = *tr;
    for (auto& cmd : probe.commands) {
      if (auto* ins = cmd.get_if<ast::TriggerCmd::Insert>()) {
        if (schema::normalize_ident(ins->tbl_name.value) != key) continue;
        for (auto& n : ins->col_names)
          if (schema::eq_ignore_ascii_case(n.value, shown)) n.value = std::string(kGone);
      } else if (auto* up = cmd.get_if<ast::TriggerCmd::Update>()) {
        if (schema::normalize_ident(up->tbl_name.value) != key) continue;
        for (auto& set : up->sets)
          for (auto& n : set.col_names)
            if (schema::eq_ignore_ascii_case(n.value, shown)) n.value = std::string(kGone);
      }
    }
    auto renamed = vdbe::trigger_after_column_rename(probe, key, shown, std::string(kGone));
    if (!renamed || renamed.value())
      return ombry::err(
          refuse("error in trigger " + tr->name + " after drop column: no such column: " + shown));
  }
  std::vector<std::string> table_columns;
  for (const auto& c : table.columns)
    if (c.name) table_columns.push_back(*c.name);
  for (const auto& [view_key, view] : cat.views()) {
    if (!view) continue;
    auto rewritten = TRY(schema::rewrite_view_sql_for_column_rename(view->sql, cat, key, t.db_name,
                                                                    shown, kGone, table_columns));
    if (rewritten && rewritten->sql != view->sql)
      return ombry::err(
          refuse("cannot drop column " + quoted(shown) + ": referenced in VIEW " + view->name));
  }
  clone->columns.erase(clone->columns.begin() + static_cast<std::ptrdiff_t>(pos));
  clone->columns_changed();
  ast::Update update =
      TRY(schema_row_update(RowKind::Table, t.schema_table, clone->to_sql(), table.name));
  std::vector<std::optional<std::size_t>> source;
  for (std::size_t i = 0; i < clone->columns.size(); ++i) source.emplace_back(i < pos ? i : i + 1);
  const bool rewrite_rows = !col.is_virtual_generated();
  const std::size_t db = t.db;
  const auto version = static_cast<std::int32_t>(t.schema_version + 1);
  return translate_update_for_schema_change(
      update, resolver, program, options, [&](vdbe::ProgramBuilder& p) -> VResult<void> {
        if (rewrite_rows && !table.has_rowid) {
          TRY(emit_rewrite_keyed_rows(p, db, table, *clone, source));
        } else if (rewrite_rows) {
          TRY(emit_rewrite_table_rows(p, db, t.table, *clone, source, options.mvcc));
        }
        p.emit_insn(insn::SetCookie{db, vdbe::Cookie::SchemaVersion, version, 0});
        p.emit_insn(insn::DropColumn{db, table.name, pos});
        return {};
      });
}

VResult<void> alter_column(const ast::Name& old_name, const ast::ColumnDefinition& def, bool rename,
                           const AlterTarget& t, translate::emitter::Resolver& resolver,
                           vdbe::ProgramBuilder& program,
                           const translate::TranslateOptions& options) {
  const schema::BTreeTable& table = *t.table;
  const schema::Schema& cat = *t.cat;
  // The table in its new record layout, when the rows are rewritten.
  std::shared_ptr<schema::BTreeTable> rewritten;
  bool loses_autoincrement = false;
  const auto found = table.get_column(old_name.value);
  if (!found) return ombry::err(refuse("no such column: " + quoted(old_name.value)));
  const std::size_t pos = found->first;
  const std::string old_shown = table.columns[pos].name.value_or(old_name.value);
  const std::string& new_name = def.col_name.value;
  // A column renamed to its own name (in other letters, say) is no clash,
  // as the stock library has it.
  if (auto clash = table.get_column(new_name); clash && (!rename || clash->first != pos))
    return ombry::err(refuse("duplicate column name: " + quoted(new_name)));
  if (!rename) {
    for (const auto& nc : def.constraints) {
      if (nc.constraint.is<ast::ColumnConstraint::PrimaryKey>())
        return ombry::err(refuse("PRIMARY KEY constraint cannot be altered"));
    }
    for (const auto& nc : def.constraints) {
      if (nc.constraint.is<ast::ColumnConstraint::Unique>())
        return ombry::err(refuse("UNIQUE constraint cannot be altered"));
    }
    const schema::Column& before = table.columns[pos];
    const schema::Column after = TRY(schema::Column::try_from(def));
    if (after.is_generated()) {
      for (const auto& nc : def.constraints) {
        const auto* g = nc.constraint.get_if<ast::ColumnConstraint::Generated>();
        if (g && g->typ == ast::GeneratedColumnType::Stored)
          return ombry::err(refuse("cannot add a STORED column"));
      }
      std::size_t stored_left = 0;
      for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (i != pos && !table.columns[i].is_generated()) ++stored_left;
      if (stored_left == 0)
        return ombry::err(refuse("must have at least one non-generated column"));
    }
    auto clone = std::make_shared<schema::BTreeTable>(table);
    clone->columns[pos] = after;
    clone->columns_changed();
    // The rows are written again when the column is stored otherwise: a
    // generated column that becomes stored or the reverse, another
    // affinity, or a rowid alias that becomes an ordinary column, whose
    // values the record must now hold.
    loses_autoincrement =
        table.has_autoincrement && before.is_rowid_alias() && !clone->columns[pos].is_rowid_alias();
    if (before.is_generated() != after.is_generated() ||
        before.affinity_with_strict(table.is_strict) !=
            after.affinity_with_strict(table.is_strict) ||
        (before.is_rowid_alias() && !clone->columns[pos].is_rowid_alias())) {
      if (!table.has_rowid)
        return ombry::err(
            refuse("not supported yet: ALTER COLUMN that changes how a column of a WITHOUT ROWID "
                   "table is stored"));
      TRY(clone->prepare_generated_columns());
      rewritten = std::move(clone);
    }
  }
  const std::string key = schema::normalize_ident(table.name);
  if (rewritten) {
    for (const auto& idx : cat.get_all_indices(key)) {
      if (idx->index_method)
        return ombry::err(
            refuse("not supported yet: ALTER COLUMN that changes how a column is stored on a "
                   "table with an index method"));
    }
  }
  struct Pending {
    std::size_t db;
    RowKind kind;
    std::string name;
    std::string sql;
  };
  std::vector<Pending> pending;
  std::vector<std::string> table_columns;
  for (const auto& c : table.columns)
    if (c.name) table_columns.push_back(*c.name);
  // The triggers and views of one catalogue that name the column; the
  // temporary database's may name a main table too.
  auto collect = [&](const schema::Schema& objects, std::size_t db,
                     const std::string& db_name) -> VResult<void> {
    for (const auto& tr : all_triggers(objects)) {
      auto renamed = vdbe::trigger_after_column_rename(*tr, key, old_shown, new_name);
      if (!renamed) {
        std::string why = renamed.error().message();
        if (why.starts_with("Parse error: ")) why = why.substr(13);
        if (why.starts_with("error in trigger ")) return ombry::err(refuse(why));
        if (why.starts_with("no such column: "))
          return ombry::err(refuse("error in trigger " + tr->name +
                                   " after rename: no such column: " + why.substr(16)));
        return ombry::err(refuse("error in trigger " + tr->name + " after rename column: " + why));
      }
      if (renamed.value() && renamed.value()->sql != tr->sql)
        pending.push_back(Pending{db, RowKind::Trigger, tr->name, renamed.value()->sql});
    }
    for (const auto& [view_key, view] : objects.views()) {
      if (!view) continue;
      auto rewritten = TRY(schema::rewrite_view_sql_for_column_rename(
          view->sql, objects, key, db_name, old_shown, new_name, table_columns));
      if (rewritten && rewritten->sql != view->sql)
        pending.push_back(Pending{db, RowKind::View, view->name, rewritten->sql});
    }
    return {};
  };
  std::optional<std::uint32_t> temp_version;
  if (rename) {
    TRY(check_trigger_tables(t, resolver, key));
    TRY(check_view_tables(t, resolver, key));
    TRY(check_trigger_columns(t, table, std::nullopt));
    TRY(collect(cat, t.db, t.db_name));
    if (!t.is_temp() && resolver.connection() != nullptr &&
        resolver.connection()->has_temp_objects()) {
      if (auto temp = resolver.cached_non_main_schema(translate::emitter::TEMP_DB_ID);
          temp && temp.value()) {
        const std::size_t before = pending.size();
        TRY(collect(*temp.value(), translate::emitter::TEMP_DB_ID, t.db_name));
        if (pending.size() > before) {
          temp_version = temp.value()->schema_version;
          program.begin_write_on_database(translate::emitter::TEMP_DB_ID, *temp_version);
        }
      }
    }
  }
  auto shared_def = std::make_shared<const ast::ColumnDefinition>(def);
  TRY(emit_schema_row_rewrite(
      program, t,
      rename ? SchemaRowFunction::Form::RenameColumn : SchemaRowFunction::Form::AlterColumn,
      {table.name, old_shown, ast::fmt::to_sql(def)}, shared_def, options.mvcc));
  for (const auto& p : pending) {
    TRY(compile_row_update(p.kind, p.db == t.db ? t.schema_table : "temp.sqlite_schema", p.sql,
                           p.name, resolver, program, options));
  }
  if (temp_version) {
    program.emit_insn(insn::SetCookie{translate::emitter::TEMP_DB_ID, vdbe::Cookie::SchemaVersion,
                                      static_cast<std::int32_t>(*temp_version + 1), 0});
  }
  if (rewritten) {
    std::vector<std::optional<std::size_t>> source;
    for (std::size_t i = 0; i < rewritten->columns.size(); ++i) {
      // A column that was computed starts with no stored value.
      if (i == pos && table.columns[pos].is_virtual_generated()) {
        source.emplace_back(std::nullopt);
      } else {
        source.emplace_back(i);
      }
    }
    TRY(emit_rewrite_table_rows(program, t.db, t.table, *rewritten, source, options.mvcc));
    // The rows once rewritten must satisfy the new definition's NOT NULL
    // and CHECK constraints; the first that does not fails the statement,
    // which undoes the rewrite.
    TRY(emit_column_row_checks(program, t, *rewritten, pos, def, resolver, 1299,
                               rewritten->name + "." + rewritten->columns[pos].name.value_or("")));
    // The indexes hold the column's values as they were stored.
    for (const auto& idx : cat.get_all_indices(key)) {
      const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(idx));
      TRY(emit_refill_index(program, resolver, t.db, rewritten, idx, cursor,
                            IndexRoot{std::nullopt, idx->root_page}, idx->root_page));
    }
  }
  if (loses_autoincrement) TRY(emit_delete_sqlite_sequence_entry(program, t, table.name));
  program.emit_insn(insn::SetCookie{t.db, vdbe::Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(t.schema_version + 1), 0});
  program.emit_insn(insn::AlterColumn{t.db, table.name, pos, shared_def, rename});
  return {};
}

}  // namespace qorda_core::alter::detail
