#include "engine/core/translate/fk_translate.h"

#include <algorithm>

#include "engine/core/schema/ident.h"
#include "engine/core/translate/delete_translate.h"
#include "engine/core/translate/update_translate.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::dml {

namespace {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;

const std::string kFkFailed = "FOREIGN KEY constraint failed";

VarloError mismatch(const schema::BTreeTable& child, std::string_view parent) {
  return VarloError::parse("foreign key mismatch - \"" + child.name + "\" referencing \"" +
                           std::string(parent) + "\"");
}

std::size_t reg_of(const FkRow& row, const schema::BTreeTable& t, std::size_t pos) {
  if (pos == schema::kRowidColumn || t.columns[pos].is_rowid_alias()) return row.rowid_reg;
  return row.base + pos;
}

char letter(const schema::BTreeTable& t, std::size_t pos) {
  if (pos == schema::kRowidColumn) return 'D';
  return t.columns[pos].affinity_with_strict(t.is_strict).to_char();
}

VResult<FkRef> resolve(const schema::Schema& cat, std::shared_ptr<const schema::BTreeTable> child,
                       std::shared_ptr<const schema::ForeignKey> fk) {
  FkRef r;
  r.parent = cat.get_btree_table(schema::Schema::normalize_table_lookup_name(fk->parent_table));
  if (!r.parent) return ombry::err(VarloError::parse("no such table: main." + fk->parent_table));
  const schema::BTreeTable& p = *r.parent;
  if (!p.has_rowid) return ombry::err(mismatch(*child, fk->parent_table));
  std::vector<std::string> names = fk->parent_columns;
  if (names.empty()) {
    for (const auto& [name, order] : p.primary_key_columns) names.push_back(name);
    if (names.empty()) return ombry::err(mismatch(*child, fk->parent_table));
  }
  if (names.size() != fk->child_columns.size())
    return ombry::err(mismatch(*child, fk->parent_table));
  for (const auto& name : fk->child_columns) {
    auto c = child->get_column(name);
    if (!c) return ombry::err(mismatch(*child, fk->parent_table));
    r.child_pos.push_back(c->first);
  }
  for (const auto& name : names) {
    auto c = p.get_column(name);
    if (!c) return ombry::err(mismatch(*child, fk->parent_table));
    r.parent_pos.push_back(c->first);
  }
  if (names.size() == 1 && p.columns[r.parent_pos[0]].is_rowid_alias()) {
    r.parent_uses_rowid = true;
  } else {
    // A unique index over exactly the key's columns, in any order.
    for (const auto& idx : cat.get_indices(p.name)) {
      if (!idx->unique || idx->where_clause || idx->columns.size() != names.size()) continue;
      bool all = true;
      for (const auto& col : idx->columns) {
        if (col.expr || std::find(r.parent_pos.begin(), r.parent_pos.end(), col.pos_in_table) ==
                            r.parent_pos.end()) {
          all = false;
        }
      }
      if (all) {
        r.parent_index = idx;
        break;
      }
    }
    if (!r.parent_index) return ombry::err(mismatch(*child, fk->parent_table));
  }
  r.child = std::move(child);
  r.fk = std::move(fk);
  return r;
}

// Jumps to `target` when one of the registers holds NULL.
void skip_if_null(vdbe::ProgramBuilder& program, const std::vector<std::size_t>& regs,
                  BranchOffset target) {
  for (std::size_t reg : regs) program.emit_insn(insn::IsNull{reg, target});
}

// Looks the key `vals` (in key order) up in the parent. When the parent
// has it, or `self` is the same row and names itself, the code goes on at
// `done`; otherwise `on_missing` runs.
VResult<void> emit_parent_lookup(vdbe::ProgramBuilder& program, const FkRef& r,
                                 const std::vector<std::size_t>& vals, const FkRow* self,
                                 BranchOffset done, const std::function<void()>& on_missing) {
  const schema::BTreeTable& p = *r.parent;
  if (r.parent_uses_rowid) {
    const std::size_t key = program.alloc_register();
    const BranchOffset missing = program.allocate_label();
    program.emit_insn(insn::Copy{vals[0], key, 0});
    // A value that is no integer names no row.
    program.emit_insn(insn::MustBeInt{key, missing});
    if (self) {
      program.emit_insn(insn::Eq{key, self->rowid_reg, done, vdbe::CmpInsFlags{}, std::nullopt});
    }
    const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(r.parent));
    program.emit_insn(insn::OpenRead{cursor, p.root_page, 0});
    const BranchOffset absent = program.allocate_label();
    program.emit_insn(insn::NotExists{cursor, key, absent});
    program.emit_insn(insn::Close{cursor});
    program.emit_insn(insn::Goto{done});
    TRY(program.preassign_label_to_next_insn(absent));
    program.emit_insn(insn::Close{cursor});
    TRY(program.preassign_label_to_next_insn(missing));
    on_missing();
    return {};
  }
  const schema::Index& idx = *r.parent_index;
  if (self) {
    const BranchOffset not_self = program.allocate_label();
    for (std::size_t i = 0; i < vals.size(); ++i) {
      program.emit_insn(insn::Ne{vals[i], reg_of(*self, p, r.parent_pos[i]), not_self,
                                 vdbe::CmpInsFlags{}.with_jump_if_null(),
                                 types::CollationSeq::binary()});
    }
    program.emit_insn(insn::Goto{done});
    TRY(program.preassign_label_to_next_insn(not_self));
  }
  const std::size_t n = idx.columns.size();
  const std::size_t key = program.alloc_registers(n);
  std::string affinities;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t pos = idx.columns[j].pos_in_table;
    const auto at = static_cast<std::size_t>(
        std::find(r.parent_pos.begin(), r.parent_pos.end(), pos) - r.parent_pos.begin());
    program.emit_insn(insn::Copy{vals[at], key + j, 0});
    affinities += letter(p, pos);
  }
  program.emit_insn(insn::Affinity{key, n, affinities});
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(r.parent_index));
  program.emit_insn(insn::OpenRead{cursor, idx.root_page, 0});
  const BranchOffset found = program.allocate_label();
  program.emit_insn(insn::Found{cursor, found, key, n});
  program.emit_insn(insn::Close{cursor});
  on_missing();
  program.emit_insn(insn::Goto{done});
  TRY(program.preassign_label_to_next_insn(found));
  program.emit_insn(insn::Close{cursor});
  return {};
}

// Visits every child row whose key columns equal `vals` (parent key order),
// except the row whose rowid is in `exclude`; `per_match` gets the label
// that moves on to the next child row. A NULL in `vals` matches nothing.
VResult<void> emit_child_scan(vdbe::ProgramBuilder& program, const schema::Schema& cat,
                              const FkRef& r, const std::vector<std::size_t>& vals,
                              std::optional<std::size_t> exclude,
                              const std::function<void(BranchOffset next)>& per_match) {
  const schema::BTreeTable& c = *r.child;
  const std::size_t n = r.child_pos.size();
  const BranchOffset end = program.allocate_label();
  skip_if_null(program, vals, end);
  // The parent's values as the child's columns hold them.
  const std::size_t key = program.alloc_registers(n);
  std::string affinities;
  for (std::size_t i = 0; i < n; ++i) {
    program.emit_insn(insn::Copy{vals[i], key + i, 0});
    affinities += letter(c, r.child_pos[i]);
  }
  program.emit_insn(insn::Affinity{key, n, affinities});
  std::shared_ptr<const schema::Index> index;
  for (const auto& idx : cat.get_indices(c.name)) {
    if (idx->where_clause || idx->columns.size() < n) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& col = idx->columns[i];
      if (col.expr || col.pos_in_table != r.child_pos[i] ||
          (col.collation && col.collation != types::CollationSeq::binary())) {
        prefix = false;
      }
    }
    if (prefix) {
      index = idx;
      break;
    }
  }
  const BranchOffset loop = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const BranchOffset close = program.allocate_label();
  std::size_t cursor = 0;
  if (index) {
    cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(index));
    program.emit_insn(insn::OpenRead{cursor, index->root_page, 0});
    program.emit_insn(insn::SeekGE{true, cursor, key, n, close, false});
    TRY(program.preassign_label_to_next_insn(loop));
    program.emit_insn(insn::IdxGT{cursor, key, n, close});
    if (exclude) {
      const std::size_t rowid = program.alloc_register();
      program.emit_insn(insn::IdxRowId{cursor, rowid});
      program.emit_insn(insn::Eq{rowid, *exclude, next, vdbe::CmpInsFlags{}, std::nullopt});
    }
  } else {
    cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(r.child));
    program.emit_insn(insn::OpenRead{cursor, c.root_page, 0});
    program.emit_insn(insn::Rewind{cursor, close});
    TRY(program.preassign_label_to_next_insn(loop));
    const std::size_t value = program.alloc_register();
    for (std::size_t i = 0; i < n; ++i) {
      const BranchOffset ok = program.allocate_label();
      TRY(program.emit_column_or_rowid(cursor, r.child_pos[i], value));
      program.emit_insn(insn::IsNull{value, next});
      program.emit_insn(
          insn::Eq{value, key + i, ok, vdbe::CmpInsFlags{}, types::CollationSeq::binary()});
      program.emit_insn(insn::Goto{next});
      TRY(program.preassign_label_to_next_insn(ok));
    }
    if (exclude) {
      const std::size_t rowid = program.alloc_register();
      program.emit_insn(insn::RowId{cursor, rowid});
      program.emit_insn(insn::Eq{rowid, *exclude, next, vdbe::CmpInsFlags{}, std::nullopt});
    }
  }
  per_match(next);
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{cursor, loop});
  TRY(program.preassign_label_to_next_insn(close));
  program.emit_insn(insn::Close{cursor});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

bool touches(const std::vector<bool>* changed, const schema::BTreeTable& t,
             const std::vector<std::size_t>& positions) {
  if (!changed) return true;
  for (std::size_t pos : positions) {
    if (pos == schema::kRowidColumn || t.columns[pos].is_rowid_alias()) {
      if (changed->back()) return true;
      if (pos == schema::kRowidColumn) continue;
    }
    if ((*changed)[pos]) return true;
  }
  return false;
}

// The key's values of one row image, copied into fresh registers.
std::vector<std::size_t> copy_key(vdbe::ProgramBuilder& program, const FkRow& row,
                                  const schema::BTreeTable& t,
                                  const std::vector<std::size_t>& positions) {
  const std::size_t first = program.alloc_registers(positions.size());
  std::vector<std::size_t> regs;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    program.emit_insn(insn::Copy{reg_of(row, t, positions[i]), first + i, 0});
    regs.push_back(first + i);
  }
  return regs;
}

// Goes to `same` when the two keys are equal (NULL equal to NULL).
void emit_same_key_skip(vdbe::ProgramBuilder& program, const std::vector<std::size_t>& a,
                        const std::vector<std::size_t>& b, BranchOffset same) {
  const BranchOffset changed = program.allocate_label();
  for (std::size_t i = 0; i < a.size(); ++i) {
    program.emit_insn(insn::Ne{a[i], b[i], changed, vdbe::CmpInsFlags{}.with_null_eq(),
                               types::CollationSeq::binary()});
  }
  program.emit_insn(insn::Goto{same});
  (void)program.preassign_label_to_next_insn(changed);
}

// The parent key of `row`, copied; with `other` (the other image of an
// UPDATE), the code goes to `same` when both images hold the same key.
std::vector<std::size_t> parent_key_unless_same(vdbe::ProgramBuilder& program, const FkRef& r,
                                                const FkRow& row, const std::optional<FkRow>& other,
                                                BranchOffset same) {
  auto vals = copy_key(program, row, *r.parent, r.parent_pos);
  if (other) {
    emit_same_key_skip(program, vals, copy_key(program, *other, *r.parent, r.parent_pos), same);
  }
  return vals;
}

// The statements being compiled as actions, innermost last: an action
// met again inside its own compilation (a cascade through a cycle of
// tables) refers to the program under construction through a cell that
// is filled when it is built.
thread_local std::vector<std::pair<std::string, std::shared_ptr<vdbe::Subprogram::PendingCell>>>
    t_compiling;

VResult<vdbe::Subprogram> compile_action(const std::shared_ptr<const schema::Schema>& schema,
                                         const translate::TranslateOptions& options,
                                         const std::string& sql, const std::string& key) {
  for (const auto& [k, cell] : t_compiling) {
    if (k == key) return vdbe::Subprogram::pending(cell);
  }
  auto cell = std::make_shared<vdbe::Subprogram::PendingCell>();
  t_compiling.emplace_back(key, cell);
  struct Pop {
    Pop(const Pop&) = delete;
    Pop& operator=(const Pop&) = delete;
    Pop() = default;
    ~Pop() { t_compiling.pop_back(); }
  } pop;
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd.ok() || !cmd.value()) {
    return ombry::err(VarloError::internal("foreign-key action does not parse: " + sql));
  }
  vdbe::ProgramBuilder sub(vdbe::QueryMode::Normal, vdbe::BuilderCapacityHints{1, 32, 2}, nullptr,
                           true);
  // The rows an action changes are captured like the statement's own.
  sub.capture_data_changes = options.capture_data_changes;
  sub.prologue();
  translate::emitter::Resolver resolver(schema, options.custom_types,
                                        options.reject_double_quoted_strings,
                                        options.has_temp_database);
  translate::TranslateOptions inner = options;
  inner.origin = translate::StatementOrigin::Internal;
  auto& stmt = cmd.value()->stmt;
  if (auto* d = stmt.get_if<ast::Stmt::Delete>()) {
    TRY(translate_delete(*d, resolver, sub, inner));
  } else if (auto* u = stmt.get_if<ast::Update>()) {
    TRY(translate_update(*u, resolver, sub, inner));
  } else {
    return ombry::err(VarloError::internal("foreign-key action is no DELETE or UPDATE"));
  }
  TRY(sub.epilogue(schema->schema_version));
  auto built = TRY(vdbe::ProgramBuilder::build_prepared_program(std::move(sub), {}, false, sql));
  auto shared = std::make_shared<const vdbe::PreparedProgram>(std::move(built));
  cell->set(shared);
  return vdbe::Subprogram::prepared(shared);
}

std::string quoted(std::string_view name) { return schema::quote_identifier(name); }

std::string match_clause(const FkRef& r) {
  std::string where;
  for (std::size_t i = 0; i < r.child_pos.size(); ++i) {
    if (i) where += " AND ";
    where += quoted(*r.child->columns[r.child_pos[i]].name) + " = ?" + std::to_string(i + 1);
  }
  return where;
}

}  // namespace

bool FkRef::self_reference() const {
  return child && parent && schema::eq_ignore_ascii_case(child->name, parent->name);
}

VResult<std::vector<FkRef>> fks_for_child(const schema::Schema& cat,
                                          const schema::BTreeTable& table) {
  std::vector<FkRef> out;
  auto self = cat.get_btree_table(schema::Schema::normalize_table_lookup_name(table.name));
  if (!self) return out;
  for (const auto& fk : table.foreign_keys) out.push_back(TRY(resolve(cat, self, fk)));
  return out;
}

namespace {

bool names_parent(const schema::ForeignKey& fk, const schema::BTreeTable& table) {
  return schema::eq_ignore_ascii_case(schema::Schema::normalize_table_lookup_name(fk.parent_table),
                                      table.name);
}

}  // namespace

bool is_referenced(const schema::Schema& cat, const schema::BTreeTable& table) {
  for (const auto& [name, entry] : cat.tables()) {
    (void)entry;
    auto child = cat.get_btree_table(name);
    if (!child) continue;
    for (const auto& fk : child->foreign_keys) {
      if (names_parent(*fk, table)) return true;
    }
  }
  return false;
}

VResult<std::vector<FkRef>> fks_referencing(const schema::Schema& cat,
                                            const schema::BTreeTable& table) {
  std::vector<FkRef> out;
  for (const auto& [name, entry] : cat.tables()) {
    (void)entry;
    auto child = cat.get_btree_table(name);
    if (!child) continue;
    for (const auto& fk : child->foreign_keys) {
      if (names_parent(*fk, table)) out.push_back(TRY(resolve(cat, child, fk)));
    }
  }
  // Newest child table first, and within one its keys last declared first:
  // the order the actions run in, which shows when one of them fails after
  // others changed rows (changes() and total_changes() count those).
  std::vector<std::uint64_t> rank;
  rank.reserve(out.size());
  for (const auto& r : out) rank.push_back(cat.creation_rank(r.child->name));
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rank[a] != rank[b]) return rank[a] > rank[b];
    return out[a].fk->decl_order > out[b].fk->decl_order;
  });
  std::vector<FkRef> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

VResult<FkPlan> FkPlan::make(const translate::emitter::Resolver& resolver,
                             std::shared_ptr<const schema::BTreeTable> table,
                             const translate::TranslateOptions& options) {
  FkPlan plan;
  plan.table_ = std::move(table);
  if (!options.foreign_keys) return plan;
  const schema::Schema& cat = resolver.schema();
  plan.schema_ = resolver.schema_ref();
  plan.options_ = options;
  plan.child_ = TRY(fks_for_child(cat, *plan.table_));
  plan.parents_ = TRY(fks_referencing(cat, *plan.table_));
  plan.cat_ = &cat;
  return plan;
}

VResult<void> FkPlan::emit_child_lookups(
    vdbe::ProgramBuilder& program, const FkRow& row, const std::vector<bool>* changed,
    bool self_matches,
    const std::function<void(const FkRef& r, BranchOffset done)>& on_missing) const {
  for (const auto& r : child_) {
    if (!touches(changed, *r.child, r.child_pos)) continue;
    std::vector<std::size_t> vals;
    for (std::size_t pos : r.child_pos) vals.push_back(reg_of(row, *r.child, pos));
    const BranchOffset done = program.allocate_label();
    skip_if_null(program, vals, done);
    const FkRow* self = self_matches && r.self_reference() ? &row : nullptr;
    TRY(emit_parent_lookup(program, r, vals, self, done, [&] { on_missing(r, done); }));
    TRY(program.preassign_label_to_next_insn(done));
  }
  return {};
}

VResult<void> FkPlan::emit_child_checks(vdbe::ProgramBuilder& program, const FkRow& row,
                                        const std::vector<bool>* changed, bool halt_at_once) const {
  return emit_child_lookups(program, row, changed, true, [&](const FkRef& r, BranchOffset) {
    if (!r.fk->deferred && halt_at_once && !options_.defer_foreign_keys) {
      program.emit_insn(insn::Halt{787, kFkFailed, std::nullopt, std::nullopt});
    } else {
      program.emit_insn(insn::FkCounter{1, r.fk->deferred});
    }
  });
}

VResult<void> FkPlan::emit_child_release(vdbe::ProgramBuilder& program, const FkRow& row,
                                         const std::vector<bool>* changed) const {
  return emit_child_lookups(program, row, changed, false, [&](const FkRef& r, BranchOffset done) {
    program.emit_insn(insn::FkIfZero{r.fk->deferred, done});
    program.emit_insn(insn::FkCounter{-1, r.fk->deferred});
  });
}

VResult<void> FkPlan::emit_parent_arrived(vdbe::ProgramBuilder& program, const FkRow& row,
                                          const std::vector<bool>* changed, bool all_keys,
                                          std::optional<FkRow> old_row) const {
  for (const auto& r : parents_) {
    const bool deferred = r.fk->deferred;
    // An immediate count outlives its statement only under
    // defer_foreign_keys, so only then can a new parent row withdraw one.
    if (!all_keys && !deferred && !r.self_reference() && !options_.defer_foreign_keys) continue;
    if (!touches(changed, *r.parent, r.parent_pos)) continue;
    const BranchOffset same = program.allocate_label();
    auto vals = parent_key_unless_same(program, r, row, old_row, same);
    TRY(emit_child_scan(program, *cat_, r, vals, std::nullopt, [&](BranchOffset next) {
      program.emit_insn(insn::FkIfZero{deferred, next});
      program.emit_insn(insn::FkCounter{-1, deferred});
    }));
    TRY(program.preassign_label_to_next_insn(same));
  }
  return {};
}

VResult<void> FkPlan::emit_parent_leaving(vdbe::ProgramBuilder& program, const FkRow& row,
                                          const std::vector<bool>* changed, bool is_update,
                                          std::optional<FkRow> new_row) const {
  for (const auto& r : parents_) {
    if (!touches(changed, *r.parent, r.parent_pos)) continue;
    const ast::RefAct act = is_update ? r.fk->on_update : r.fk->on_delete;
    const BranchOffset same = program.allocate_label();
    auto vals = parent_key_unless_same(program, r, row, new_row, same);
    std::optional<std::size_t> exclude;
    if (r.self_reference()) exclude = row.rowid_reg;
    const bool deferred = r.fk->deferred;
    TRY(emit_child_scan(program, *cat_, r, vals, exclude, [&](BranchOffset) {
      // Under defer_foreign_keys a RESTRICT waits for the commit as well.
      if (act == ast::RefAct::Restrict && !options_.defer_foreign_keys) {
        program.emit_insn(insn::Halt{787, kFkFailed, std::nullopt, std::nullopt});
      } else {
        program.emit_insn(insn::FkCounter{1, deferred});
      }
    }));
    TRY(program.preassign_label_to_next_insn(same));
  }
  return {};
}

VResult<void> FkPlan::emit_parent_actions(vdbe::ProgramBuilder& program, const FkRow& old_row,
                                          std::optional<FkRow> new_row,
                                          const std::vector<bool>* changed) const {
  for (const auto& r : parents_) {
    const ast::RefAct act = new_row ? r.fk->on_update : r.fk->on_delete;
    if (act != ast::RefAct::Cascade && act != ast::RefAct::SetNull &&
        act != ast::RefAct::SetDefault) {
      continue;
    }
    if (!touches(changed, *r.parent, r.parent_pos)) continue;
    const std::size_t n = r.parent_pos.size();
    // Old key, then (ON UPDATE CASCADE) the new one, as the nested
    // statement's parameters.
    const std::size_t first = program.alloc_registers(new_row ? 2 * n : n);
    for (std::size_t i = 0; i < n; ++i) {
      program.emit_insn(insn::Copy{reg_of(old_row, *r.parent, r.parent_pos[i]), first + i, 0});
      if (new_row) {
        program.emit_insn(
            insn::Copy{reg_of(*new_row, *r.parent, r.parent_pos[i]), first + n + i, 0});
      }
    }
    std::vector<std::size_t> old_key;
    std::vector<std::size_t> new_key;
    for (std::size_t i = 0; i < n; ++i) {
      old_key.push_back(first + i);
      if (new_row) new_key.push_back(first + n + i);
    }
    const BranchOffset skip = program.allocate_label();
    skip_if_null(program, old_key, skip);
    if (new_row) emit_same_key_skip(program, old_key, new_key, skip);

    const schema::BTreeTable& c = *r.child;
    std::string sql;
    std::string kind;
    if (act == ast::RefAct::Cascade && !new_row) {
      sql = "DELETE FROM " + quoted(c.name) + " WHERE " + match_clause(r);
      kind = "cascade delete";
    } else {
      std::string sets;
      for (std::size_t i = 0; i < n; ++i) {
        const schema::Column& col = c.columns[r.child_pos[i]];
        if (i) sets += ", ";
        sets += quoted(*col.name) + " = ";
        if (act == ast::RefAct::Cascade) {
          sets += "?" + std::to_string(n + i + 1);
        } else if (act == ast::RefAct::SetDefault && col.default_value) {
          sets += "(" + qorda_parser::ast::fmt::to_sql(**col.default_value) + ")";
        } else {
          sets += "NULL";
        }
      }
      sql = "UPDATE " + quoted(c.name) + " SET " + sets + " WHERE " + match_clause(r);
      kind = act == ast::RefAct::Cascade   ? "cascade update"
             : act == ast::RefAct::SetNull ? "set null"
                                           : "set default";
    }
    const std::string key = kind + ":" + c.name + ":" + std::to_string(r.fk->decl_order);
    auto sub = TRY(compile_action(schema_, options_, sql, key));
    vdbe::RegisterList params;
    for (std::size_t i = 0; i < (new_row ? 2 * n : n); ++i) params.push_back(first + i);
    program.emit_insn(insn::Program{std::move(params), std::move(sub), skip});
    TRY(program.preassign_label_to_next_insn(skip));
  }
  return {};
}

void emit_fk_statement_check(vdbe::ProgramBuilder& program, const FkPlan& plan, bool returning) {
  // A nested action is judged with the statement that runs it.
  if (plan.active() && returning && !program.flags.is_subprogram) {
    program.emit_insn(insn::FkCheck{false});
  }
}

}  // namespace qorda_core::dml
