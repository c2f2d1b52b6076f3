#include "engine/core/translate/integrity_translate.h"

#include <set>
#include <string>
#include <vector>

#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/key_order.h"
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
  // Per key column, its key expression bound to the scanned table (none
  // for a stored column).
  std::vector<std::optional<ast::Expr>> exprs;
};

// `e` with its names bound to the one scanned table.
VResult<ast::Expr> bound(const ast::Expr& e, translate::TableReferences& refs,
                         translate::emitter::Resolver& resolver) {
  ast::Expr copy = e;
  TRY(translate::bind_and_rewrite_expr(copy, &refs, nullptr, resolver,
                                       translate::AliasPolicy::NoAliases));
  return copy;
}

using dml::key_order_index;
using dml::with_key_columns;

// The row checks of one table: NOT NULL columns, CHECK constraints and, per
// index, the entry of the row (key expressions computed over it),
// uniqueness and the count.
// A rowid table is scanned through its table cursor; a WITHOUT ROWID table
// through its key-ordered B-tree, whose index entries end with the key
// columns instead of a rowid.
VResult<void> emit_table_checks(vdbe::ProgramBuilder& program, const Registers& r,
                                const schema::Schema& schema,
                                translate::emitter::Resolver& resolver,
                                const std::shared_ptr<const schema::BTreeTable>& table,
                                std::size_t db, bool quick) {
  translate::TableReferences refs;
  const std::shared_ptr<const schema::Index> key_order =
      table->has_rowid ? nullptr : key_order_index(*table);
  {
    translate::JoinedTable jt;
    jt.table = schema::Table::btree(table);
    jt.identifier = schema::normalize_ident(table->name);
    jt.internal_id = program.alloc_table_id();
    jt.database_id = db;
    if (key_order) {
      jt.op.v = translate::Scan{
          translate::Scan::BTreeTable{translate::IterationDirection::Forwards, key_order}};
    }
    refs.joined_tables.push_back(std::move(jt));
  }
  const auto table_id = refs.joined_tables[0].internal_id;
  const std::size_t table_cursor =
      key_order ? TRY(program.alloc_cursor_id_keyed(vdbe::CursorKey::index_of(table_id, key_order),
                                                    vdbe::CursorType::btree_index(key_order)))
                : TRY(program.alloc_cursor_id_keyed(vdbe::CursorKey::table(table_id),
                                                    vdbe::CursorType::btree_table(table)));
  program.emit_insn(insn::OpenRead{table_cursor, table->root_page, db});
  // The current row's column at table position `pos`.
  const auto read_column = [&](std::size_t pos, std::size_t reg) -> VResult<void> {
    if (!key_order) return program.emit_column_or_rowid(table_cursor, pos, reg);
    for (std::size_t k = 0; k < key_order->columns.size(); ++k) {
      if (key_order->columns[k].pos_in_table == pos)
        return program.emit_column(table_cursor, k, reg);
    }
    return ombry::err(VarloError::internal("column missing from the table's key order"));
  };
  // What follows an index entry's own columns: the rowid, or the table's
  // key columns the index does not hold already.
  const auto trailing_key = [&](const schema::Index& index) {
    std::vector<std::size_t> out;
    if (!key_order) return out;
    for (const auto& [name, order] : table->primary_key_columns) {
      auto found = table->get_column(name);
      if (!found) continue;
      bool held = false;
      for (const auto& c : index.columns) held = held || c.pos_in_table == found->first;
      if (!held) out.push_back(found->first);
    }
    return out;
  };
  std::vector<CheckedIndex> indexes;
  for (const auto& index : schema.get_indices(table->name)) {
    if (index->root_page < 1) continue;
    CheckedIndex ci;
    ci.index = index;
    if (index->where_clause) ci.where = TRY(bound(**index->where_clause, refs, resolver));
    for (const auto& c : index->columns) {
      if (!c.expr && c.pos_in_table < table->columns.size() &&
          table->columns[c.pos_in_table].is_virtual_generated()) {
        // A column the record does not hold is computed from the row.
        ci.exprs.emplace_back(ast::Expr::Column{std::nullopt, table_id, c.pos_in_table, false});
        continue;
      }
      ci.exprs.push_back(c.expr ? std::optional<ast::Expr>(TRY(bound(**c.expr, refs, resolver)))
                                : std::nullopt);
    }
    ci.cursor = program.alloc_cursor_index(
        std::nullopt, key_order
                          ? with_key_columns(*index, *key_order, table->primary_key_columns.size())
                          : index);
    ci.count_reg = program.alloc_register();
    for (const auto& c : index->columns) {
      ci.nullable.push_back(c.expr || c.pos_in_table >= table->columns.size() ||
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

  // A generated column is checked on its value computed from the row; one
  // whose expression does not bind is left out.
  std::vector<std::optional<ast::Expr>> generated(table->columns.size());
  for (std::size_t i = 0; i < table->columns.size(); ++i) {
    const schema::Column& c = table->columns[i];
    if (!c.notnull() || c.is_rowid_alias() || !c.is_generated()) continue;
    auto e = bound(*c.generated_type.as_virtual()->expr, refs, resolver);
    if (e.ok()) generated[i] = std::move(e).value();
  }

  for (std::size_t i = 0; i < table->columns.size(); ++i) {
    const schema::Column& c = table->columns[i];
    if (!c.notnull() || c.is_rowid_alias()) continue;
    if (c.is_generated() && !generated[i]) continue;
    const std::size_t reg = program.alloc_register();
    if (generated[i]) {
      TRY(translate::translate_expr(program, &refs, *generated[i], reg, resolver));
      program.emit_column_affinity(reg, c.affinity());
    } else {
      TRY(read_column(i, reg));
    }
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
    const std::vector<std::size_t> trailing = trailing_key(*ci.index);
    const std::size_t width = n + (key_order ? trailing.size() : 1);
    const std::size_t key = program.alloc_registers(width);
    for (std::size_t i = 0; i < n; ++i) {
      if (ci.exprs[i]) {
        TRY(translate::translate_expr(program, &refs, *ci.exprs[i], key + i, resolver));
      } else {
        TRY(read_column(ci.index->columns[i].pos_in_table, key + i));
      }
    }
    if (key_order) {
      for (std::size_t j = 0; j < trailing.size(); ++j) TRY(read_column(trailing[j], key + n + j));
    } else {
      program.emit_insn(insn::RowId{table_cursor, key + n});
    }
    if (quick) {
      TRY(program.preassign_label_to_next_insn(skip));
      continue;
    }
    const vdbe::BranchOffset found = program.allocate_label();
    program.emit_insn(insn::Found{ci.cursor, found, key, width});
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
  // Each plain index (and WITHOUT ROWID table) beside its B-tree's root: the
  // walk checks the order of its pages' keys.
  vdbe::IndexRefList root_indexes;
  vdbe::I64List dropped;
  std::set<std::int64_t> known;
  for (const auto& [name, table] : schema.tables()) {
    const schema::BTreeTable* t = table.btree();
    if (!t) continue;
    if (t->root_page >= 1) {
      // A WITHOUT ROWID table's B-tree is ordered as the index it is.
      if (!t->has_rowid) {
        root_indexes.resize(roots.size());
        root_indexes.push_back(key_order_index(*t));
      }
      roots.push_back(t->root_page);
      known.insert(t->root_page);
    }
    // Every B-tree's pages are walked, a backing-B-tree method's too, whose
    // entries are not compared with the table's rows.
    for (const auto& index : schema.get_all_indices(t->name)) {
      if (index->root_page >= 1) {
        root_indexes.resize(roots.size());
        if (!index->index_method) root_indexes.push_back(index);
        roots.push_back(index->root_page);
        known.insert(index->root_page);
      }
    }
  }

  // The row checks below read the trees the walk may have found damaged.
  program.flags.reads_damaged_trees = true;
  Registers r;
  r.budget = program.alloc_register();
  r.reported = program.alloc_register();
  r.message = program.alloc_registers(2);
  r.scratch = r.message + 1;
  program.emit_insn(
      insn::Integer{max_errors > 0 ? static_cast<std::int64_t>(max_errors) - 1 : 0, r.budget});
  program.emit_insn(insn::Integer{0, r.reported});
  program.emit_insn(insn::IntegrityCk{db, max_errors, roots, dropped, r.message, root_indexes});
  const vdbe::BranchOffset sound = program.allocate_label();
  program.emit_insn(insn::IsNull{r.message, sound});
  program.emit_insn(insn::String8{"*** in database main ***\n", r.scratch});
  program.emit_insn(insn::Concat{r.scratch, r.message, r.message});
  TRY(emit_integrity_result_row(program, r));
  TRY(program.preassign_label_to_next_insn(sound));

  for (const auto& [name, table] : schema.tables()) {
    auto t = table.btree_shared();
    if (!t || t->root_page < 1) continue;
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
