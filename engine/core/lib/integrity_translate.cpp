#include "engine/core/lib/integrity_translate.h"

#include <set>
#include <string>
#include <vector>

#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core {

namespace {

namespace insn = vdbe::insn;
namespace ast = qorda_parser::ast;

struct Registers {
  std::size_t budget, reported, message, scratch;
};

// One finding: the message register becomes a row; while the budget lasts
// it is spent and the scan goes on, afterwards the program ends cleanly.
VResult<void> emit_integrity_result_row(vdbe::ProgramBuilder& program, const Registers& r) {
  program.emit_insn(insn::Integer{1, r.reported});
  program.emit_insn(insn::ResultRow{r.message, 1});
  const vdbe::BranchOffset more = program.allocate_label();
  program.emit_insn(insn::IfPos{r.budget, more, 1});
  program.emit_insn(insn::Halt{0, "", std::nullopt, std::nullopt});
  return program.preassign_label_to_next_insn(more);
}

struct CheckedIndex {
  std::shared_ptr<const schema::Index> index;
  std::size_t cursor;
  std::size_t count_reg;
  std::vector<bool> nullable;
  // The partial-index condition bound to the scanned table.
  std::optional<ast::Expr> where;
};

// `e` with its names bound to the one scanned table.
VResult<ast::Expr> bound(const ast::Expr& e, translate::TableReferences& refs,
                         translate::emitter::Resolver& resolver) {
  ast::Expr copy = e;
  TRY(translate::bind_and_rewrite_expr(copy, &refs, nullptr, resolver,
                                       translate::AliasPolicy::NoAliases));
  return copy;
}

// The row checks of one rowid table: NOT NULL columns and, per full index
// over plain columns, the entry of the row, uniqueness and the count.
VResult<void> emit_table_checks(vdbe::ProgramBuilder& program, const Registers& r,
                                const schema::Schema& schema,
                                translate::emitter::Resolver& resolver,
                                const std::shared_ptr<const schema::BTreeTable>& table,
                                std::size_t db, bool quick) {
  translate::TableReferences refs;
  {
    translate::JoinedTable jt;
    jt.table = schema::Table::btree(table);
    jt.identifier = schema::normalize_ident(table->name);
    jt.internal_id = program.alloc_table_id();
    jt.database_id = db;
    refs.joined_tables.push_back(std::move(jt));
  }
  const auto table_id = refs.joined_tables[0].internal_id;
  const std::size_t table_cursor = TRY(program.alloc_cursor_id_keyed(
      vdbe::CursorKey::table(table_id), vdbe::CursorType::btree_table(table)));
  program.emit_insn(insn::OpenRead{table_cursor, table->root_page, db});
  std::vector<CheckedIndex> indexes;
  for (const auto& index : schema.get_indices(table->name)) {
    if (index->root_page < 1) continue;
    // Indexes on expressions are left to the page walk.
    bool plain = true;
    for (const auto& c : index->columns) plain = plain && !c.expr;
    if (!plain) continue;
    CheckedIndex ci;
    ci.index = index;
    if (index->where_clause) ci.where = TRY(bound(**index->where_clause, refs, resolver));
    ci.cursor = program.alloc_cursor_index(std::nullopt, index);
    ci.count_reg = program.alloc_register();
    for (const auto& c : index->columns) {
      ci.nullable.push_back(c.pos_in_table >= table->columns.size() ||
                            !table->columns[c.pos_in_table].notnull());
    }
    program.emit_insn(insn::OpenRead{ci.cursor, index->root_page, db});
    program.emit_insn(insn::Integer{0, ci.count_reg});
    indexes.push_back(std::move(ci));
  }
  std::vector<ast::Expr> checks;
  for (const auto& c : table->check_constraints) {
    checks.push_back(TRY(bound(*c.expr, refs, resolver)));
  }
  const std::size_t row_counter = program.alloc_register();
  program.emit_insn(insn::Integer{0, row_counter});
  const vdbe::BranchOffset end = program.allocate_label();
  const vdbe::BranchOffset top = program.allocate_label();
  program.emit_insn(insn::Rewind{table_cursor, end});
  TRY(program.preassign_label_to_next_insn(top));
  program.emit_insn(insn::AddImm{row_counter, 1});

  for (std::size_t i = 0; i < table->columns.size(); ++i) {
    const schema::Column& c = table->columns[i];
    if (!c.notnull() || c.is_rowid_alias() || c.is_generated()) continue;
    const std::size_t reg = program.alloc_register();
    TRY(program.emit_column_or_rowid(table_cursor, i, reg));
    const vdbe::BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::NotNull{reg, ok});
    const std::string name = c.name ? *c.name : "column" + std::to_string(i);
    program.emit_insn(insn::String8{"NULL value in " + table->name + "." + name, r.message});
    TRY(emit_integrity_result_row(program, r));
    TRY(program.preassign_label_to_next_insn(ok));
  }

  for (const ast::Expr& check : checks) {
    const std::size_t reg = program.alloc_register();
    TRY(translate::translate_expr(program, &refs, check, reg, resolver));
    const vdbe::BranchOffset ok = program.allocate_label();
    // True and NULL both pass.
    program.emit_insn(insn::If{reg, ok, true});
    program.emit_insn(insn::String8{"CHECK constraint failed in " + table->name, r.message});
    TRY(emit_integrity_result_row(program, r));
    TRY(program.preassign_label_to_next_insn(ok));
  }

  for (const CheckedIndex& ci : indexes) {
    const std::size_t n = ci.index->columns.size();
    const vdbe::BranchOffset skip = program.allocate_label();
    if (ci.where) {
      // Rows the condition leaves out have no entry to look for.
      const std::size_t cond = program.alloc_register();
      TRY(translate::translate_expr(program, &refs, *ci.where, cond, resolver));
      const vdbe::BranchOffset keep = program.allocate_label();
      program.emit_insn(insn::If{cond, keep, false});
      program.emit_insn(insn::Goto{skip});
      TRY(program.preassign_label_to_next_insn(keep));
    }
    program.emit_insn(insn::AddImm{ci.count_reg, 1});
    const std::size_t key = program.alloc_registers(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      TRY(program.emit_column_or_rowid(table_cursor, ci.index->columns[i].pos_in_table, key + i));
    }
    program.emit_insn(insn::RowId{table_cursor, key + n});
    if (quick) {
      TRY(program.preassign_label_to_next_insn(skip));
      continue;
    }
    const vdbe::BranchOffset found = program.allocate_label();
    program.emit_insn(insn::Found{ci.cursor, found, key, n + 1});
    program.emit_insn(insn::String8{"row ", r.message});
    program.emit_insn(insn::Concat{r.message, row_counter, r.message});
    program.emit_insn(insn::String8{" missing from index ", r.scratch});
    program.emit_insn(insn::Concat{r.message, r.scratch, r.message});
    program.emit_insn(insn::String8{ci.index->name, r.scratch});
    program.emit_insn(insn::Concat{r.message, r.scratch, r.message});
    TRY(emit_integrity_result_row(program, r));
    TRY(program.preassign_label_to_next_insn(found));
    if (!ci.index->unique) {
      TRY(program.preassign_label_to_next_insn(skip));
      continue;
    }
    // A key holding a NULL never duplicates; otherwise the entry after
    // this row's must compare greater on the key columns.
    const vdbe::BranchOffset unique_ok = program.allocate_label();
    for (std::size_t i = 0; i < n; ++i) {
      if (ci.nullable[i]) program.emit_insn(insn::IsNull{key + i, unique_ok});
    }
    const vdbe::BranchOffset compare = program.allocate_label();
    program.emit_insn(insn::Next{ci.cursor, compare});
    program.emit_insn(insn::Goto{unique_ok});
    TRY(program.preassign_label_to_next_insn(compare));
    program.emit_insn(insn::IdxGT{ci.cursor, key, n, unique_ok});
    program.emit_insn(insn::String8{"non-unique entry in index " + ci.index->name, r.message});
    TRY(emit_integrity_result_row(program, r));
    TRY(program.preassign_label_to_next_insn(unique_ok));
    TRY(program.preassign_label_to_next_insn(skip));
  }
  program.emit_insn(insn::Next{table_cursor, top});
  TRY(program.preassign_label_to_next_insn(end));

  for (const CheckedIndex& ci : indexes) {
    if (ci.where) {
      // A partial index holds fewer entries than rows by design.
      program.emit_insn(insn::Close{ci.cursor});
      continue;
    }
    const std::size_t count = program.alloc_register();
    program.emit_insn(insn::Count{ci.cursor, count, true});
    const vdbe::BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::Eq{count, ci.count_reg, ok, vdbe::CmpInsFlags{}, std::nullopt});
    program.emit_insn(insn::String8{"wrong # of entries in index " + ci.index->name, r.message});
    TRY(emit_integrity_result_row(program, r));
    TRY(program.preassign_label_to_next_insn(ok));
    program.emit_insn(insn::Close{ci.cursor});
  }
  program.emit_insn(insn::Close{table_cursor});
  return {};
}

}  // namespace

VResult<void> translate_integrity_check(const schema::Schema& schema, vdbe::ProgramBuilder& program,
                                        translate::emitter::Resolver& resolver, std::size_t db,
                                        std::size_t max_errors, bool quick) {
  vdbe::I64List roots;
  vdbe::I64List dropped;
  std::set<std::int64_t> known;
  for (const auto& [name, table] : schema.tables()) {
    const schema::BTreeTable* t = table.btree();
    if (!t) continue;
    if (t->root_page >= 1) {
      roots.push_back(t->root_page);
      known.insert(t->root_page);
    }
    for (const auto& index : schema.get_indices(t->name)) {
      if (index->root_page >= 1) {
        roots.push_back(index->root_page);
        known.insert(index->root_page);
      }
    }
  }

  Registers r;
  r.budget = program.alloc_register();
  r.reported = program.alloc_register();
  r.message = program.alloc_registers(2);
  r.scratch = r.message + 1;
  program.emit_insn(
      insn::Integer{max_errors > 0 ? static_cast<std::int64_t>(max_errors) - 1 : 0, r.budget});
  program.emit_insn(insn::Integer{0, r.reported});
  program.emit_insn(insn::IntegrityCk{db, max_errors, roots, dropped, r.message});
  const vdbe::BranchOffset sound = program.allocate_label();
  program.emit_insn(insn::IsNull{r.message, sound});
  program.emit_insn(insn::String8{"*** in database main ***\n", r.scratch});
  program.emit_insn(insn::Concat{r.scratch, r.message, r.message});
  TRY(emit_integrity_result_row(program, r));
  TRY(program.preassign_label_to_next_insn(sound));

  for (const auto& [name, table] : schema.tables()) {
    auto t = table.btree_shared();
    if (!t || t->root_page < 1 || !t->has_rowid) continue;
    TRY(emit_table_checks(program, r, schema, resolver, t, db, quick));
  }

  const vdbe::BranchOffset done = program.allocate_label();
  program.emit_insn(insn::If{r.reported, done, false});
  program.emit_insn(insn::String8{"ok", r.message});
  program.emit_insn(insn::ResultRow{r.message, 1});
  TRY(program.preassign_label_to_next_insn(done));
  program.add_pragma_result_column(quick ? "quick_check" : "integrity_check");
  return {};
}

}  // namespace qorda_core
