#include "engine/core/translate/analyze_translate.h"

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/ddl_translate.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;

namespace {

constexpr std::string_view kStatTableSql = "CREATE TABLE sqlite_stat1(tbl,idx,stat)";

struct Target {
  std::shared_ptr<const schema::BTreeTable> table;
  std::shared_ptr<const schema::Index> index;  // null: the table and its indexes
};

VarloError parse_error(std::string text) { return VarloError::parse(std::move(text)); }

// Every B-tree table of the database that is not a system table.
std::vector<Target> all_tables(const schema::Schema& cat) {
  std::vector<Target> out;
  for (const auto& [name, table] : cat.tables()) {
    if (name.starts_with("sqlite_") || name.starts_with("__qorda_internal_")) continue;
    auto b = table.btree_shared();
    if (!b || table.virtual_table()) continue;
    out.push_back({b, nullptr});
  }
  return out;
}

// A table of that name (with its indexes), else an index of that name
// alone; empty when neither exists.
std::vector<Target> targets_in(const schema::Schema& cat, const std::string& lowered) {
  if (auto b = cat.get_btree_table(schema::Schema::normalize_table_lookup_name(lowered))) {
    if (!cat.get_table(lowered) || !cat.get_table(lowered)->virtual_table()) return {{b, nullptr}};
  }
  for (const auto& [table, idxs] : cat.indexes()) {
    for (const auto& idx : idxs) {
      if (schema::eq_ignore_ascii_case(idx->name, lowered)) {
        if (auto b = cat.get_btree_table(idx->table_name)) return {{b, idx}};
      }
    }
  }
  return {};
}

VResult<void> emit_function(vdbe::ProgramBuilder& program, std::string_view name, std::size_t start,
                            std::size_t argc, std::size_t dest) {
  auto func = TRY(functions::lookup_scalar(name, argc));
  if (!func) return ombry::err(VarloError::internal(std::string(name) + " is missing"));
  program.emit_insn(insn::Function{0, start, dest, vdbe::FuncCtx{std::move(func), argc}});
  return {};
}

// Deletes the statistics rows of `table` (of `index` alone when given).
VResult<void> emit_delete_old_rows(vdbe::ProgramBuilder& program, std::size_t c, const Target& t) {
  const BranchOffset done = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const std::size_t got = program.alloc_register();
  const std::size_t want = program.alloc_register();
  program.emit_insn(insn::Rewind{c, done});
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::Column{c, 0, got, std::nullopt});
  program.emit_insn(insn::String8{t.table->name, want});
  program.emit_insn(
      insn::Ne{got, want, next, vdbe::CmpInsFlags{}.with_jump_if_null(), std::nullopt});
  if (t.index) {
    const std::size_t got_idx = program.alloc_register();
    const std::size_t want_idx = program.alloc_register();
    program.emit_insn(insn::Column{c, 1, got_idx, std::nullopt});
    program.emit_insn(insn::String8{t.index->name, want_idx});
    // The table's own row (no index) stays.
    program.emit_insn(
        insn::Ne{got_idx, want_idx, next, vdbe::CmpInsFlags{}.with_jump_if_null(), std::nullopt});
  }
  const std::size_t rowid = program.alloc_register();
  program.emit_insn(insn::RowId{c, rowid});
  program.emit_insn(insn::Delete{c, "sqlite_stat1", false});
  // The scan goes on after the deleted row.
  program.emit_insn(insn::SeekGT{false, c, rowid, 1, done});
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{c, loop});
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

void emit_insert_row(vdbe::ProgramBuilder& program, std::size_t c, std::size_t first) {
  const std::size_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{static_cast<std::uint16_t>(first), 3,
                                     static_cast<std::uint16_t>(rec), std::nullopt, std::nullopt});
  const std::size_t rid = program.alloc_register();
  program.emit_insn(insn::NewRowid{c, rid, 0});
  // NewRowid leaves the cursor on the last row: the write seeks its own key
  // so the row lands after it, not in its place. Statistics rows are the
  // engine's own: no change count, no last inserted rowid.
  program.emit_insn(insn::Insert{
      c, rid, rec,
      vdbe::InsertFlags{vdbe::InsertFlags::REQUIRE_SEEK | vdbe::InsertFlags::NOT_REPORTED},
      "sqlite_stat1"});
}

// Scans index `j` counting, row by row, the first key column that
// changed; inserts (table, index, stat) when the index has rows.
VResult<void> emit_index_stat(vdbe::ProgramBuilder& program, std::size_t c, std::size_t db,
                              const schema::BTreeTable& table,
                              const std::shared_ptr<const schema::Index>& j) {
  const std::size_t n = j->columns.size();
  const std::size_t x = program.alloc_cursor_id(vdbe::CursorType::btree_index(j));
  program.emit_insn(insn::OpenRead{x, j->root_page, db});
  const std::size_t base = program.alloc_registers(n + 3);
  const std::size_t acc = base;
  const std::size_t chg = base + 1;
  const std::size_t tmp = base + n + 2;
  program.emit_insn(insn::Integer{static_cast<std::int64_t>(n), chg});
  TRY(emit_function(program, "stat_init", chg, 1, acc));
  const BranchOffset empty = program.allocate_label();
  const BranchOffset next_row = program.allocate_label();
  const BranchOffset push = program.allocate_label();
  std::vector<BranchOffset> changed(n);
  for (auto& l : changed) l = program.allocate_label();
  program.emit_insn(insn::Rewind{x, empty});
  // The first row counts as changed in every column.
  program.emit_insn(insn::Integer{0, chg});
  program.emit_insn(insn::Goto{changed[0]});
  TRY(program.preassign_label_to_next_insn(next_row));
  program.emit_insn(insn::Integer{0, chg});
  for (std::size_t k = 0; k < n; ++k) {
    program.emit_insn(insn::Column{x, k, tmp, std::nullopt});
    program.emit_insn(insn::Ne{tmp, base + 2 + k, changed[k], vdbe::CmpInsFlags{}.with_null_eq(),
                               j->columns[k].collation});
    if (k + 1 < n) program.emit_insn(insn::Integer{static_cast<std::int64_t>(k + 1), chg});
  }
  program.emit_insn(insn::Integer{static_cast<std::int64_t>(n), chg});
  program.emit_insn(insn::Goto{push});
  // A change in column k reloads the remembered values from k on.
  for (std::size_t k = 0; k < n; ++k) {
    TRY(program.preassign_label_to_next_insn(changed[k]));
    program.emit_insn(insn::Column{x, k, base + 2 + k, std::nullopt});
  }
  TRY(program.preassign_label_to_next_insn(push));
  TRY(emit_function(program, "stat_push", acc, 2, acc));
  program.emit_insn(insn::Next{x, next_row});
  const std::size_t rs = program.alloc_register();
  TRY(emit_function(program, "stat_get", acc, 1, rs));
  program.emit_insn(insn::IsNull{rs, empty});
  const std::size_t row = program.alloc_registers(3);
  program.emit_insn(insn::String8{table.name, row});
  program.emit_insn(insn::String8{j->name, row + 1});
  program.emit_insn(insn::Copy{rs, row + 2, 0});
  emit_insert_row(program, c, row);
  TRY(program.preassign_label_to_next_insn(empty));
  return {};
}

}  // namespace

VResult<void> translate_analyze(ast::Stmt::Analyze& stmt, translate::emitter::Resolver& resolver,
                                vdbe::ProgramBuilder& program, const translate::TranslateOptions&) {
  std::size_t db = 0;
  std::vector<Target> targets;
  auto schema_of = [&](std::size_t d) -> VResult<std::shared_ptr<const schema::Schema>> {
    if (d == 0) return resolver.schema_ref();
    return resolver.cached_non_main_schema(d);
  };
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (!stmt.name) {
    targets = all_tables(*held);
  } else if (!stmt.name->db_name) {
    const std::string lowered = schema::normalize_ident(stmt.name->name.value);
    ast::QualifiedName as_db;
    as_db.db_name = stmt.name->name;
    if (lowered == "main") {
      targets = all_tables(*held);
    } else if (lowered != "temp" && resolver.resolve_database_id(as_db).ok()) {
      db = resolver.resolve_database_id(as_db).value();
      held = TRY(schema_of(db));
      targets = all_tables(*held);
    } else {
      targets = targets_in(*held, lowered);
      if (targets.empty())
        return ombry::err(parse_error("no such table or index: " + stmt.name->name.value));
    }
  } else {
    db = TRY(resolver.resolve_database_id(*stmt.name));
    held = TRY(schema_of(db));
    const std::string lowered = schema::normalize_ident(stmt.name->name.value);
    targets = targets_in(*held, lowered);
    if (targets.empty()) {
      return ombry::err(parse_error(
          "no such table or index: " + schema::normalize_ident(stmt.name->db_name->value) + "." +
          lowered));
    }
  }
  if (targets.empty()) return {};
  for (const auto& t : targets) {
    if (!t.table->has_rowid)
      return ombry::err(parse_error("ANALYZE on tables without rowid is not supported"));
  }
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);

  std::shared_ptr<const schema::BTreeTable> stat = cat.get_btree_table("sqlite_stat1");
  vdbe::RegisterOrLiteral stat_root;
  if (stat) {
    stat_root = vdbe::RegisterOrLiteral::literal(stat->root_page);
  } else {
    const std::size_t r_root = program.alloc_register();
    program.emit_insn(insn::CreateBtree{db, r_root, vdbe::kCreateBTreeTable});
    stat = std::make_shared<const schema::BTreeTable>(
        TRY(schema::BTreeTable::from_sql(kStatTableSql, 0)));
    auto schema_table = cat.get_btree_table("sqlite_schema");
    if (!schema_table)
      return ombry::err(VarloError::internal("the catalogue has no sqlite_schema"));
    const std::size_t sc = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
    program.emit_insn(insn::OpenWrite{sc, vdbe::RegisterOrLiteral::literal(1), db});
    emit_schema_entry(program, sc, "table", "sqlite_stat1", "sqlite_stat1", r_root,
                      std::string(kStatTableSql));
    program.emit_insn(insn::SetCookie{db, vdbe::Cookie::SchemaVersion,
                                      static_cast<std::int32_t>(cat.schema_version + 1), 0});
    program.emit_insn(
        insn::ParseSchema{db, std::string("tbl_name = 'sqlite_stat1' AND type != 'trigger'")});
    stat_root = vdbe::RegisterOrLiteral::reg(r_root);
  }
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(stat));
  program.emit_insn(insn::OpenWrite{c, stat_root, db});

  for (const auto& t : targets) {
    TRY(emit_delete_old_rows(program, c, t));
    const std::size_t xt = program.alloc_cursor_id(vdbe::CursorType::btree_table(t.table));
    program.emit_insn(insn::OpenRead{xt, t.table->root_page, db});
    std::vector<std::shared_ptr<const schema::Index>> list;
    if (t.index) {
      list.push_back(t.index);
    } else {
      for (const auto& idx : cat.get_indices(t.table->name)) {
        if (!idx->columns.empty()) list.push_back(idx);
      }
    }
    bool any_full = false;
    for (const auto& idx : list) any_full = any_full || !idx->where_clause;
    if (!t.index && !any_full) {
      // The table's own row: its row count, when it has rows.
      const std::size_t rt = program.alloc_registers(4);
      const std::size_t rc = program.alloc_register();
      program.emit_insn(insn::String8{t.table->name, rt});
      const BranchOffset skip = program.allocate_label();
      program.emit_insn(insn::Count{xt, rc, true});
      program.emit_insn(insn::IfNot{rc, skip, false});
      program.emit_insn(insn::Null{rt + 1, std::nullopt});
      program.emit_insn(insn::Copy{rc, rt + 2, 0});
      program.emit_insn(insn::Cast{rt + 2, vdbe::Affinity::from_char('B')});
      emit_insert_row(program, c, rt);
      TRY(program.preassign_label_to_next_insn(skip));
    }
    for (const auto& j : list) TRY(emit_index_stat(program, c, db, *t.table, j));
  }
  return {};
}

VResult<void> emit_clear_stat_rows(vdbe::ProgramBuilder& program, const schema::Schema& cat,
                                   std::size_t db, std::size_t column, std::string_view name) {
  auto stat = cat.get_btree_table("sqlite_stat1");
  if (!stat) return {};
  return emit_delete_rows_matching(program, stat, db, column, name, std::nullopt);
}

}  // namespace qorda_core
