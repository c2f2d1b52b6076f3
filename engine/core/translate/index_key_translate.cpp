#include "engine/core/translate/index_key_translate.h"

#include <algorithm>

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;

namespace {

bool is_clock_literal(const ast::Expr& e) {
  const auto* lit = e.get_if<ast::Expr::Literal>();
  if (!lit) return false;
  using K = ast::Literal::Kind;
  const K k = lit->literal.kind;
  return k == K::CurrentDate || k == K::CurrentTime || k == K::CurrentTimestamp;
}

// A string literal's text without its surrounding single quotes, ASCII
// lower-cased; none for anything else.
std::optional<std::string> unquoted_lower(const ast::Expr& e) {
  const auto* lit = e.get_if<ast::Expr::Literal>();
  if (!lit || lit->literal.kind != ast::Literal::Kind::String) return std::nullopt;
  std::string text = lit->literal.text;
  while (!text.empty() && text.front() == '\'') text.erase(text.begin());
  while (!text.empty() && text.back() == '\'') text.pop_back();
  return schema::normalize_ident(text);
}

bool reads_clock(const ast::Expr& e) {
  if (is_clock_literal(e)) return true;
  const auto text = unquoted_lower(e);
  return text && *text == "now";
}

bool is_rowid_word(std::string_view n) {
  return schema::eq_ignore_ascii_case(n, "rowid") || schema::eq_ignore_ascii_case(n, "_rowid_") ||
         schema::eq_ignore_ascii_case(n, "oid");
}

// The checks both kinds of stored index expression share. A partial
// index's `condition` may read the rowid and call with FILTER; a key may
// do neither.
bool valid_schema_expression(const schema::BTreeTable& table, const std::string& table_name,
                             const ast::Expr& e, bool condition) {
  const auto column_or_rowid = [&](std::string_view n) {
    return table.get_column(n).has_value() || (condition && is_rowid_word(n));
  };
  bool ok = true;
  (void)translate::walk_expr(e, [&](const ast::Expr& n) -> VResult<translate::WalkControl> {
    if (n.is<ast::Expr::Exists>() || n.is<ast::Expr::InSelect>() || n.is<ast::Expr::Raise>() ||
        n.is<ast::Expr::Subquery>() || n.is<ast::Expr::Variable>() || is_clock_literal(n)) {
      ok = false;
    } else if (const auto* id = n.get_if<ast::Expr::Id>()) {
      ok = column_or_rowid(id->name.value);
    } else if (const auto* nm = n.get_if<ast::Expr::Name>()) {
      ok = column_or_rowid(nm->name.value);
    } else if (const auto* q = n.get_if<ast::Expr::Qualified>()) {
      ok = schema::eq_ignore_ascii_case(q->table.value, table_name) &&
           column_or_rowid(q->column.value);
    } else if (const auto* dq = n.get_if<ast::Expr::DoublyQualified>()) {
      ok = schema::eq_ignore_ascii_case(dq->table.value, table_name) &&
           column_or_rowid(dq->column.value);
    } else if (const auto* f = n.get_if<ast::Expr::FunctionCall>()) {
      ok = !f->filter_over.over_clause && (condition || !f->filter_over.filter_clause) &&
           is_deterministic_schema_function_call(f->name.value, f->args);
    } else if (const auto* fs = n.get_if<ast::Expr::FunctionCallStar>()) {
      ok = !fs->filter_over.over_clause && (condition || !fs->filter_over.filter_clause) &&
           is_deterministic_schema_function_call(fs->name.value, {});
    }
    return ok ? translate::WalkControl::Continue : translate::WalkControl::SkipChildren;
  });
  return ok;
}

}  // namespace

bool is_unsafe_datetime_modifier(const ast::Expr& arg) {
  if (is_clock_literal(arg)) return true;
  const auto text = unquoted_lower(arg);
  return text && (*text == "localtime" || *text == "utc" || *text == "now");
}

bool is_deterministic_schema_function_call(std::string_view name,
                                           const std::vector<ast::Box<ast::Expr>>& args) {
  const std::string n = schema::normalize_ident(name);
  // The struct and union calls compile to instructions of their own, with
  // no catalogue entry; they read only their arguments.
  if (n == "struct_pack") return true;
  if (n == "union_tag") return args.size() == 1;
  if (n == "struct_extract" || n == "union_extract" || n == "union_value") {
    return args.size() == 2;
  }
  if (functions::aggregate_takes(n, args.size())) return false;
  const auto fn = functions::resolve_scalar(n, args.size());
  if (!fn) return false;
  const auto unsafe_from = [&](std::size_t first) {
    for (std::size_t i = first; i < args.size(); ++i) {
      if (is_unsafe_datetime_modifier(*args[i])) return true;
    }
    return false;
  };
  if (n == "date" || n == "time" || n == "datetime" || n == "unixepoch" || n == "julianday") {
    // With no argument the call means now.
    if (args.empty() || reads_clock(*args[0])) return false;
    return !unsafe_from(1);
  }
  if (n == "strftime") {
    if (args.size() < 2 || reads_clock(*args[1])) return false;
    return !unsafe_from(2);
  }
  if (n == "timediff") {
    for (const auto& a : args) {
      if (reads_clock(*a)) return false;
    }
    return true;
  }
  return fn->is_deterministic();
}

bool valid_index_expression(const schema::BTreeTable& table, const ast::Expr& e) {
  return valid_schema_expression(table, table.name, e, false);
}

bool valid_partial_index_condition(const schema::BTreeTable& table, const schema::Index& index) {
  if (!index.where_clause) return true;
  return valid_schema_expression(table, schema::normalize_ident(index.table_name),
                                 **index.where_clause, true);
}

namespace dml {

namespace {

// Adds the columns and rowid an expression names to `use`.
VResult<void> add_names(const schema::BTreeTable& table, const ast::Expr& e, IndexColumnUse& use) {
  const auto add = [&](std::string_view n) {
    if (auto c = table.get_column(n)) {
      if (table.columns[c->first].is_rowid_alias()) use.rowid = true;
      use.columns[c->first] = true;
    } else if (is_rowid_word(n)) {
      use.rowid = true;
    }
  };
  return translate::walk_expr(e, [&](const ast::Expr& n) -> VResult<translate::WalkControl> {
    if (const auto* id = n.get_if<ast::Expr::Id>()) add(id->name.value);
    if (const auto* nm = n.get_if<ast::Expr::Name>()) add(nm->name.value);
    if (const auto* q = n.get_if<ast::Expr::Qualified>()) add(q->column.value);
    if (const auto* dq = n.get_if<ast::Expr::DoublyQualified>()) add(dq->column.value);
    return translate::WalkControl::Continue;
  });
}

VResult<void> emit_over_row(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                            const schema::BTreeTable& table, const ast::Expr& e,
                            const RowRegisters& row, std::size_t dest) {
  ast::Expr bound = e;
  TRY(bind_to_registers(bound, table, table.name, row, std::nullopt, &resolver.schema()));
  // The registers stand for the columns: comparisons over them take the
  // columns' affinities and collations, as they do over the stored row.
  const RowRegisterScope scope(resolver, table, row);
  TRY(translate::translate_expr_no_constant_opt(program, nullptr, bound, dest, resolver,
                                                translate::NoConstantOptReason::RegisterReuse));
  return {};
}

}  // namespace

VResult<IndexColumnUse> index_column_use(const schema::BTreeTable& table,
                                         const schema::Index& index) {
  IndexColumnUse use;
  use.columns.assign(table.columns.size(), false);
  for (const auto& c : index.columns) {
    if (c.expr) {
      TRY(add_names(table, **c.expr, use));
    } else if (c.pos_in_table < table.columns.size()) {
      use.columns[c.pos_in_table] = true;
    } else {
      use.rowid = true;
    }
  }
  if (index.where_clause) TRY(add_names(table, **index.where_clause, use));
  return use;
}

VResult<std::optional<std::size_t>> emit_partial_condition(vdbe::ProgramBuilder& program,
                                                           translate::emitter::Resolver& resolver,
                                                           const schema::BTreeTable& table,
                                                           const schema::Index& index,
                                                           const RowRegisters& row) {
  if (!index.where_clause) return std::optional<std::size_t>{};
  const std::size_t reg = program.alloc_register();
  TRY(emit_over_row(program, resolver, table, **index.where_clause, row, reg));
  return std::optional<std::size_t>{reg};
}

VResult<void> emit_index_entry(vdbe::ProgramBuilder& program,
                               translate::emitter::Resolver& resolver,
                               const schema::BTreeTable& table, const schema::Index& index,
                               const RowRegisters& row, std::size_t regs) {
  const std::size_t k = index.columns.size();
  for (std::size_t j = 0; j < k; ++j) {
    const schema::IndexColumn& c = index.columns[j];
    if (c.expr) {
      TRY(emit_over_row(program, resolver, table, **c.expr, row, regs + j));
      continue;
    }
    const std::size_t pos = c.pos_in_table;
    const bool rowid = pos >= table.columns.size() || table.columns[pos].is_rowid_alias();
    program.emit_insn(insn::Copy{rowid ? row.rowid_reg : row.base + pos, regs + j, 0});
  }
  program.emit_insn(insn::Copy{row.rowid_reg, regs + k, 0});
  return {};
}

VResult<void> emit_delete_index_entry(vdbe::ProgramBuilder& program,
                                      translate::emitter::Resolver& resolver,
                                      const schema::BTreeTable& table, const schema::Index& index,
                                      std::size_t index_cursor, const RowRegisters& row) {
  const std::size_t k = index.columns.size();
  const vdbe::BranchOffset absent = program.allocate_label();
  const auto cond = TRY(emit_partial_condition(program, resolver, table, index, row));
  if (cond) program.emit_insn(insn::IfNot{*cond, absent, true});
  const std::size_t regs = program.alloc_registers(k + 1);
  TRY(emit_index_entry(program, resolver, table, index, row, regs));
  program.emit_insn(insn::IdxDelete{regs, k + 1, index_cursor, false});
  return program.preassign_label_to_next_insn(absent);
}

VResult<void> emit_delete_keyed_index_entry(vdbe::ProgramBuilder& program,
                                            translate::emitter::Resolver& resolver,
                                            const schema::BTreeTable& table,
                                            const schema::Index& index, std::size_t index_cursor,
                                            const RowRegisters& row,
                                            const std::vector<std::size_t>& key_columns) {
  const std::size_t k = index.columns.size();
  std::vector<std::size_t> tail;
  for (std::size_t pos : key_columns) {
    bool held = false;
    for (const auto& c : index.columns) held = held || c.pos_in_table == pos;
    if (!held) tail.push_back(pos);
  }
  const vdbe::BranchOffset absent = program.allocate_label();
  const auto cond = TRY(emit_partial_condition(program, resolver, table, index, row));
  if (cond) program.emit_insn(insn::IfNot{*cond, absent, true});
  // The index's own columns, then the key columns it does not hold; the
  // rowid slot emit_index_entry fills is the first of those.
  const std::size_t regs = program.alloc_registers(k + std::max<std::size_t>(tail.size(), 1));
  TRY(emit_index_entry(program, resolver, table, index, row, regs));
  for (std::size_t j = 0; j < tail.size(); ++j) {
    program.emit_insn(insn::Copy{row.base + tail[j], regs + k + j, 0});
  }
  program.emit_insn(insn::IdxDelete{regs, k + tail.size(), index_cursor, false});
  return program.preassign_label_to_next_insn(absent);
}

}  // namespace dml

}  // namespace qorda_core
