#include "engine/core/translate/row_write_translate.h"

#include <algorithm>

#include "engine/core/translate/expr/custom_types.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/index_key_translate.h"
#include "engine/core/translate/key_order.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::dml {

namespace insn = vdbe::insn;
using vdbe::BranchOffset;

TargetCursors TargetCursors::allocate(vdbe::ProgramBuilder& program, const schema::Schema& cat,
                                      std::shared_ptr<const schema::BTreeTable> table,
                                      std::size_t db) {
  TargetCursors t;
  t.db = db;
  t.table = std::move(table);
  if (t.table->has_rowid) {
    t.cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(t.table));
  } else {
    t.key_order = key_order_index(*t.table);
    for (std::size_t k = 0; k < key_column_count(*t.table); ++k) {
      t.key_columns.push_back(t.key_order->columns[k].pos_in_table);
    }
    t.cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(t.key_order));
  }
  t.indexes = cat.get_indices(t.table->name);
  for (const auto& idx : t.indexes) {
    // A lookup compares the key columns an entry ends with too, under
    // their own collations.
    const auto seen =
        t.key_order ? with_key_columns(*idx, *t.key_order, t.key_columns.size()) : idx;
    t.index_cursors.push_back(program.alloc_cursor_id(vdbe::CursorType::btree_index(seen)));
  }
  return t;
}

void TargetCursors::emit_open(vdbe::ProgramBuilder& program) const {
  program.emit_insn(
      insn::OpenWrite{cursor, vdbe::RegisterOrLiteral::literal(table->root_page), db});
  emit_open_indexes(program);
}

void TargetCursors::emit_open_indexes(vdbe::ProgramBuilder& program) const {
  for (std::size_t x = 0; x < indexes.size(); ++x) {
    program.emit_insn(insn::OpenWrite{index_cursors[x],
                                      vdbe::RegisterOrLiteral::literal(indexes[x]->root_page), db});
  }
}

void TargetCursors::emit_seek(vdbe::ProgramBuilder& program, std::size_t locator,
                              BranchOffset missing) const {
  if (without_rowid()) {
    program.emit_insn(insn::NotFound{cursor, missing, locator, key_columns.size()});
  } else {
    program.emit_insn(insn::NotExists{cursor, locator, missing});
  }
}

VResult<void> emit_read_target_row(vdbe::ProgramBuilder& program,
                                   translate::emitter::Resolver& resolver,
                                   const TargetCursors& target, const RowRegisters& row) {
  const auto& t = *target.table;
  std::vector<std::optional<std::size_t>> slot(t.columns.size());
  if (target.without_rowid()) {
    // The entry's fields are the key columns, then the other stored ones.
    const auto& layout = target.key_order->columns;
    for (std::size_t j = 0; j < layout.size(); ++j) {
      if (!slot[layout[j].pos_in_table]) slot[layout[j].pos_in_table] = j;
    }
  }
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i].is_virtual_generated()) {
      program.emit_insn(insn::Null{row.base + i, std::nullopt});
    } else if (target.without_rowid()) {
      if (!slot[i]) return ombry::err(VarloError::internal("stored column outside the key order"));
      TRY(program.emit_column(target.cursor, *slot[i], row.base + i));
    } else if (t.columns[i].is_rowid_alias()) {
      program.emit_insn(insn::Copy{row.rowid_reg, row.base + i, 0});
    } else {
      TRY(program.emit_column(target.cursor, i, row.base + i));
    }
  }
  return emit_generated_columns(program, resolver, t, row, true);
}

VResult<void> check_keyed_target(const schema::Schema& cat, const schema::BTreeTable& table,
                                 vdbe::ProgramBuilder& program,
                                 translate::emitter::Resolver& resolver,
                                 const translate::TranslateOptions& options, bool keeps_indexes) {
  if (options.foreign_keys && (!table.foreign_keys.empty() || is_referenced(cat, table))) {
    return ombry::err(VarloError::parse("foreign keys on WITHOUT ROWID tables are not supported"));
  }
  // Refused here when the table's rows would be captured.
  TRY(CdcCapture::open(program, resolver, table));
  if (!keeps_indexes && !cat.get_indices(table.name).empty()) {
    return ombry::err(
        VarloError::parse("secondary indexes on WITHOUT ROWID tables are not supported"));
  }
  return {};
}

ConflictAction ConflictPolicy::for_not_null(const schema::Column& c) const {
  return ConflictAction{statement.value_or(c.notnull_conflict_clause.value_or(ResolveType::Abort)),
                        nullptr};
}

ConflictAction ConflictPolicy::for_rowid(const schema::BTreeTable& t) const {
  if (upsert_for) {
    if (auto a = upsert_for(std::nullopt)) return *a;
  }
  return ConflictAction{
      statement.value_or(t.rowid_alias_conflict_clause.value_or(ResolveType::Abort)), nullptr};
}

ConflictAction ConflictPolicy::for_index(const schema::BTreeTable&, const schema::Index& idx,
                                         std::size_t position) const {
  if (upsert_for) {
    if (auto a = upsert_for(position)) return *a;
  }
  return ConflictAction{statement.value_or(idx.on_conflict.value_or(ResolveType::Abort)), nullptr};
}

VResult<void> emit_generated_columns(vdbe::ProgramBuilder& program,
                                     translate::emitter::Resolver& resolver,
                                     const schema::BTreeTable& table, const RowRegisters& row,
                                     bool only_virtual) {
  if (!table.has_virtual_columns) return {};
  for (std::size_t i : TRY(table.columns_topo_sort())) {
    const auto& c = table.columns[i];
    if (!c.is_generated() || (only_virtual && !c.is_virtual_generated())) continue;
    ast::Expr e = *c.generated_type.as_virtual()->expr;
    TRY(bind_to_registers(e, table, table.name, row, std::nullopt, &resolver.schema()));
    const translate::emitter::SelfTableScope self(resolver, {&table, row.base, row.rowid_reg});
    TRY(translate::translate_expr_no_constant_opt(program, nullptr, e, row.base + i, resolver,
                                                  translate::NoConstantOptReason::RegisterReuse));
    program.emit_column_affinity(row.base + i, c.affinity_with_strict(table.is_strict));
  }
  return {};
}

VResult<void> RowWriter::emit_generated(const RowRegisters& row) {
  const auto& t = *target_.table;
  if (!t.has_virtual_columns) return {};
  // Generated values are computed from the row after its affinities.
  std::string affinities;
  for (const auto& c : t.columns) affinities += c.affinity_with_strict(t.is_strict).to_char();
  program_.emit_insn(insn::Affinity{row.base, t.columns.size(), affinities});
  return emit_generated_columns(program_, resolver_, t, row, false);
}

RowWriter::RowWriter(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                     const TargetCursors& target, ConflictPolicy policy)
    : program_(program), resolver_(resolver), target_(target), policy_(std::move(policy)) {}

std::string RowWriter::described(const std::string& column) const {
  return target_.table->name + "." + column;
}

VResult<void> RowWriter::emit_not_null(const RowRegisters& row, BranchOffset skip) {
  const auto& t = *target_.table;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const auto& c = t.columns[i];
    if (!c.notnull() || c.is_rowid_alias()) continue;
    const std::size_t reg = row.base + i;
    const std::string what = described(c.name.value_or(""));
    const ConflictAction a = policy_.for_not_null(c);
    if (a.resolve == ResolveType::Ignore) {
      program_.emit_insn(insn::IsNull{reg, skip});
      continue;
    }
    if (a.resolve == ResolveType::Replace && c.default_value) {
      // The default replaces the NULL, and must itself be non-NULL.
      const BranchOffset ok = program_.allocate_label();
      program_.emit_insn(insn::NotNull{reg, ok});
      TRY(translate::translate_expr_no_constant_opt(program_, nullptr, **c.default_value, reg,
                                                    resolver_,
                                                    translate::NoConstantOptReason::RegisterReuse));
      program_.emit_insn(insn::HaltIfNull{reg, what, 1299});
      TRY(program_.preassign_label_to_next_insn(ok));
      continue;
    }
    if (own_fail_or_rollback(a)) {
      const BranchOffset ok = program_.allocate_label();
      program_.emit_insn(insn::NotNull{reg, ok});
      emit_halt(a, 1299, what);
      TRY(program_.preassign_label_to_next_insn(ok));
      continue;
    }
    program_.emit_insn(insn::HaltIfNull{reg, what, 1299});
  }
  return {};
}

bool RowWriter::own_fail_or_rollback(const ConflictAction& action) const {
  return !policy_.statement &&
         (action.resolve == ResolveType::Fail || action.resolve == ResolveType::Rollback);
}

void RowWriter::emit_halt(const ConflictAction& action, std::size_t err_code,
                          const std::string& description) {
  if (!own_fail_or_rollback(action)) {
    // The statement's own mode, recorded on the program, governs the undo.
    program_.emit_insn(insn::Halt{err_code, description, std::nullopt, std::nullopt});
    return;
  }
  // A constraint's own FAIL or ROLLBACK travels with the halt, and with it
  // the finished error text.
  const std::string what = err_code == 1299 ? "NOT NULL" : "UNIQUE";
  program_.emit_insn(insn::Halt{err_code, what + " constraint failed: " + description + " (19)",
                                action.resolve, std::nullopt});
}

void RowWriter::emit_affinity(const RowRegisters& row, const std::vector<bool>* written) {
  std::string affinities;
  // A STRICT table's ANY column keeps every value as it comes.
  for (const auto& c : target_.table->columns) {
    affinities += c.affinity_with_strict(target_.table->is_strict).to_char();
  }
  program_.emit_insn(insn::Affinity{row.base, target_.table->columns.size(), affinities});
  // A STRICT table refuses values its declared types do not name; a
  // custom-type column takes what its type's ENCODE takes.
  if (target_.table->is_strict) {
    program_.emit_insn(insn::TypeCheck{row.base, target_.table->columns.size(), false,
                                       schema::BTreeTable::input_type_check_table_ref(
                                           target_.table, resolver_.schema(), written)});
  }
}

VResult<void> RowWriter::emit_checks(const RowRegisters& given, BranchOffset skip,
                                     const std::vector<bool>& stored) {
  const auto& t = *target_.table;
  if (policy_.ignore_checks) return {};
  RowRegisters row = given;
  if (t.is_strict && !t.check_constraints.empty()) {
    // Scalar custom-type columns in stored form are decoded into a copy.
    std::vector<schema::Column> decoded;
    bool any = false;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      schema::Column c = t.columns[i];
      const bool wanted = i < stored.size() && stored[i] && c.array_dimensions() == 0 &&
                          !c.ty_str.empty() && resolver_.schema().get_type_def_unchecked(c.ty_str);
      if (!wanted) c.ty_str.clear();
      any = any || wanted;
      decoded.push_back(std::move(c));
    }
    if (any) {
      row.base = program_.alloc_registers(t.columns.size());
      program_.emit_insn(insn::Copy{given.base, row.base, t.columns.size() - 1});
      TRY(translate::emit_custom_type_decode_columns(program_, resolver_, decoded, row.base));
    }
  }
  // A CHECK compares the row's values as the stored columns would.
  const RowRegisterScope scope(resolver_, t, row);
  for (const auto& check : t.check_constraints) {
    ast::Expr e = *check.expr;
    TRY(bind_to_registers(e, t, t.name, row, std::nullopt, &resolver_.schema()));
    const std::size_t reg = program_.alloc_register();
    TRY(translate::translate_expr_no_constant_opt(program_, nullptr, e, reg, resolver_,
                                                  translate::NoConstantOptReason::RegisterReuse));
    const BranchOffset ok = program_.allocate_label();
    program_.emit_insn(insn::If{reg, ok, true});
    if (policy_.statement == ResolveType::Ignore) {
      program_.emit_insn(insn::Goto{skip});
    } else {
      // REPLACE has no row to delete for a CHECK: it fails like ABORT.
      const std::string what = check.name ? *check.name : ast::fmt::to_sql(*check.expr);
      program_.emit_insn(insn::Halt{275, what, std::nullopt, std::nullopt});
    }
    TRY(program_.preassign_label_to_next_insn(ok));
  }
  return {};
}

VResult<void> RowWriter::emit_encode(const RowRegisters& row, const std::vector<bool>& columns) {
  const auto& t = *target_.table;
  if (!t.is_strict) return {};
  std::optional<translate::ColumnMask> mask;
  if (!columns.empty()) {
    mask.emplace();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i]) mask->bitset.set(i);
    }
  }
  TRY(translate::emit_custom_type_encode_columns(program_, resolver_, t.columns, row.base,
                                                 mask ? &*mask : nullptr, t.name));
  // What ENCODE made must be of the class the type stores.
  auto stored = schema::BTreeTable::type_check_table_ref(target_.table, resolver_.schema());
  if (stored != target_.table) {
    program_.emit_insn(insn::TypeCheck{row.base, t.columns.size(), false, std::move(stored)});
  }
  return {};
}

VResult<void> RowWriter::emit_resolution(const ConflictAction& action, std::size_t conflict_rowid,
                                         const std::string& description, std::size_t err_code,
                                         BranchOffset skip) {
  if (action.upsert) return action.upsert(conflict_rowid, skip);
  switch (action.resolve) {
    case ResolveType::Ignore:
      program_.emit_insn(insn::Goto{skip});
      return {};
    case ResolveType::Replace:
      return emit_delete_row(conflict_rowid, false);
    default:
      emit_halt(action, err_code, description);
      return {};
  }
}

VResult<void> RowWriter::emit_rowid_check(const RowRegisters& row,
                                          std::optional<std::size_t> own_rowid,
                                          const ConflictAction& action, BranchOffset skip) {
  const auto& t = *target_.table;
  const BranchOffset ok = program_.allocate_label();
  if (target_.without_rowid()) {
    // The key columns, with their affinities already applied, in key order.
    const std::size_t nkey = target_.key_columns.size();
    const std::size_t block = program_.alloc_registers(nkey);
    std::string cols;
    for (std::size_t j = 0; j < nkey; ++j) {
      const std::size_t pos = target_.key_columns[j];
      program_.emit_insn(insn::Copy{row.base + pos, block + j, 0});
      cols += (j ? ", " : "") + described(t.columns[pos].name.value_or(""));
    }
    if (own_rowid) {
      // An UPDATE that leaves the key equal (under the key's collations)
      // keeps the row's own entry: no conflict with itself.
      const BranchOffset moved = program_.allocate_label();
      for (std::size_t j = 0; j < nkey; ++j) {
        program_.emit_insn(insn::Ne{block + j, *own_rowid + j, moved, vdbe::CmpInsFlags{},
                                    target_.key_order->columns[j].collation});
      }
      program_.emit_insn(insn::Goto{ok});
      TRY(program_.preassign_label_to_next_insn(moved));
    }
    program_.emit_insn(insn::NoConflict{target_.cursor, ok, block, nkey});
    if (action.resolve == ResolveType::Ignore) {
      program_.emit_insn(insn::Goto{skip});
    } else {
      emit_halt(action, 1555, cols);
    }
    TRY(program_.preassign_label_to_next_insn(ok));
    return {};
  }
  if (own_rowid) {
    program_.emit_insn(insn::Eq{row.rowid_reg, *own_rowid, ok, vdbe::CmpInsFlags{}, std::nullopt});
  }
  program_.emit_insn(insn::NotExists{target_.cursor, row.rowid_reg, ok});
  const auto alias = t.rowid_alias_column();
  const std::string col = alias ? t.columns[*alias].name.value_or("rowid") : "rowid";
  TRY(emit_resolution(action, row.rowid_reg, described(col), 1555, skip));
  TRY(program_.preassign_label_to_next_insn(ok));
  return {};
}

VResult<void> RowWriter::emit_unique_check(std::size_t x, std::size_t key,
                                           std::optional<std::size_t> own_rowid,
                                           const ConflictAction& action, BranchOffset skip) {
  const auto& idx = *target_.indexes[x];
  const std::size_t k = idx.columns.size();
  const BranchOffset ok = program_.allocate_label();
  if (auto cond = partial_conditions_.find(key); cond != partial_conditions_.end()) {
    program_.emit_insn(insn::IfNot{cond->second, ok, true});
  }
  program_.emit_insn(insn::NoConflict{target_.index_cursors[x], ok, key, k});
  const std::size_t conflict = program_.alloc_register();
  program_.emit_insn(insn::IdxRowId{target_.index_cursors[x], conflict});
  if (own_rowid) {
    program_.emit_insn(insn::Eq{conflict, *own_rowid, ok, vdbe::CmpInsFlags{}, std::nullopt});
  }
  std::string cols;
  for (std::size_t j = 0; j < k; ++j) cols += (j ? ", " : "") + described(idx.columns[j].name);
  TRY(emit_resolution(action, conflict, cols, 2067, skip));
  TRY(program_.preassign_label_to_next_insn(ok));
  return {};
}

VResult<void> RowWriter::emit_constraint_checks(const RowRegisters& row,
                                                const std::vector<std::optional<std::size_t>>& keys,
                                                bool check_rowid,
                                                std::optional<std::size_t> own_rowid,
                                                BranchOffset skip) {
  const auto& t = *target_.table;
  const auto replaces = [](const ConflictAction& a) {
    return !a.upsert && a.resolve == ResolveType::Replace;
  };
  // The rowid key (none) and the unique indexes, those an ON CONFLICT
  // clause names first in clause order, the others as the table has them.
  std::vector<std::optional<std::size_t>> order;
  if (check_rowid) order.emplace_back(std::nullopt);
  for (std::size_t x = 0; x < target_.indexes.size(); ++x) {
    if (target_.indexes[x]->unique && keys[x]) order.emplace_back(x);
  }
  if (policy_.upsert_rank) {
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::optional<std::size_t>& a, const std::optional<std::size_t>& b) {
                       const auto ra = policy_.upsert_rank(a);
                       const auto rb = policy_.upsert_rank(b);
                       if (ra && rb) return *ra < *rb;
                       return ra.has_value() && !rb.has_value();
                     });
  }
  replace_fired_triggers_ = false;
  // A rowid key that replaces by its own clause (no OR clause) deletes
  // after the indexes do, so that a row their triggers write in its way
  // is replaced as well.
  const bool rowid_last = !policy_.statement && replaces(policy_.for_rowid(t));
  if (rowid_last) {
    if (auto it = std::find(order.begin(), order.end(), std::nullopt); it != order.end()) {
      order.erase(it);
      order.emplace_back(std::nullopt);
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& entry : order) {
      if (!entry) {
        const ConflictAction a = policy_.for_rowid(t);
        if (replaces(a) == (pass == 1)) TRY(emit_rowid_check(row, own_rowid, a, skip));
        continue;
      }
      const std::size_t x = *entry;
      const ConflictAction a = policy_.for_index(t, *target_.indexes[x], x);
      if (replaces(a) == (pass == 1)) TRY(emit_unique_check(x, *keys[x], own_rowid, a, skip));
    }
  }
  if (!replace_fired_triggers_) return {};
  // Triggers ran between the checks and the write: every key is checked
  // again, and what would have been replaced now fails.
  const auto again = [&](ConflictAction a) {
    if (a.upsert || a.resolve == ResolveType::Replace) a = ConflictAction{ResolveType::Abort, {}};
    return a;
  };
  for (const auto& entry : order) {
    if (!entry) {
      TRY(emit_rowid_check(row, own_rowid, again(policy_.for_rowid(t)), skip));
      continue;
    }
    const std::size_t x = *entry;
    TRY(emit_unique_check(x, *keys[x], own_rowid,
                          again(policy_.for_index(t, *target_.indexes[x], x)), skip));
  }
  return {};
}

VResult<std::vector<std::optional<std::size_t>>> RowWriter::emit_keys(
    const RowRegisters& row, const std::vector<bool>& which) {
  const auto& t = *target_.table;
  std::vector<std::optional<std::size_t>> keys(target_.indexes.size());
  for (std::size_t x = 0; x < target_.indexes.size(); ++x) {
    if (!which[x]) continue;
    const auto& idx = *target_.indexes[x];
    // Key expressions and partial conditions: index_key_translate.h. A row
    // a partial index leaves out gets no key, no check and no entry there.
    const auto cond = TRY(emit_partial_condition(program_, resolver_, t, idx, row));
    const BranchOffset after = program_.allocate_label();
    if (cond) program_.emit_insn(insn::IfNot{*cond, after, true});
    const std::size_t regs = program_.alloc_registers(idx.columns.size() + 1);
    TRY(emit_index_entry(program_, resolver_, t, idx, row, regs));
    TRY(program_.preassign_label_to_next_insn(after));
    if (cond) partial_conditions_[regs] = *cond;
    keys[x] = regs;
  }
  return keys;
}

VResult<void> RowWriter::emit_write(const RowRegisters& row,
                                    const std::vector<std::optional<std::size_t>>& keys,
                                    bool is_update) {
  const auto& t = *target_.table;
  const std::size_t ncol = t.columns.size();
  for (std::size_t x = 0; x < target_.indexes.size(); ++x) {
    if (!keys[x]) continue;
    const std::size_t k = target_.indexes[x]->columns.size();
    const BranchOffset left_out = program_.allocate_label();
    if (auto cond = partial_conditions_.find(*keys[x]); cond != partial_conditions_.end()) {
      program_.emit_insn(insn::IfNot{cond->second, left_out, true});
    }
    const std::size_t rec = program_.alloc_register();
    program_.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(*keys[x])), TRY(vdbe::to_u16(k + 1)),
                                        TRY(vdbe::to_u16(rec)), target_.indexes[x]->name,
                                        std::nullopt});
    program_.emit_insn(insn::IdxInsert{target_.index_cursors[x], rec, *keys[x],
                                       TRY(vdbe::to_u16(k + 1)), vdbe::IdxInsertFlags{}});
    TRY(program_.preassign_label_to_next_insn(left_out));
  }
  if (target_.without_rowid()) {
    // One entry: the key columns first, then the other stored columns.
    const auto& layout = target_.key_order->columns;
    const std::size_t stored = layout.size();
    const std::size_t rec_base = program_.alloc_registers(stored);
    for (std::size_t j = 0; j < stored; ++j) {
      program_.emit_insn(insn::Copy{row.base + layout[j].pos_in_table, rec_base + j, 0});
    }
    const std::size_t rec = program_.alloc_register();
    program_.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(rec_base)), TRY(vdbe::to_u16(stored)),
                                        TRY(vdbe::to_u16(rec)), std::nullopt, std::nullopt});
    program_.emit_insn(insn::IdxInsert{target_.cursor, rec, rec_base, TRY(vdbe::to_u16(stored)),
                                       vdbe::IdxInsertFlags{vdbe::IdxInsertFlags::NCHANGE}});
    return {};
  }
  // The rowid alias is stored as NULL; its value is the key. The register
  // keeps the value for whatever reads the row afterwards.
  const auto alias = t.rowid_alias_column();
  std::size_t record_base = row.base;
  std::size_t width = ncol;
  if (t.has_virtual_columns) {
    // Only the stored columns, each in its slot.
    const auto layout = schema::ColumnLayout::from_btree(t);
    width = layout.stored_count();
    if (width != ncol) {
      record_base = program_.alloc_registers(width);
      for (std::size_t i = 0; i < ncol; ++i) {
        if (t.columns[i].is_virtual_generated()) continue;
        program_.emit_insn(insn::Copy{row.base + i, record_base + layout.to_physical(i), 0});
      }
      if (alias) program_.emit_insn(insn::SoftNull{record_base + layout.to_physical(*alias)});
    }
  }
  if (alias && record_base == row.base) {
    record_base = program_.alloc_registers(ncol);
    program_.emit_insn(insn::Copy{row.base, record_base, ncol - 1});
    program_.emit_insn(insn::SoftNull{record_base + *alias});
  }
  const std::size_t record = program_.alloc_register();
  program_.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(record_base)), TRY(vdbe::to_u16(width)),
                                      TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  std::uint8_t flags = writes_at_cursor_ ? 0 : vdbe::InsertFlags::REQUIRE_SEEK;
  if (is_update) flags |= vdbe::InsertFlags::KEEP_LAST_ROWID;
  program_.emit_insn(
      insn::Insert{target_.cursor, row.rowid_reg, record, vdbe::InsertFlags{flags}, t.name});
  return {};
}

VResult<void> RowWriter::emit_read_row(const RowRegisters& row) {
  return emit_read_target_row(program_, resolver_, target_, row);
}

VResult<void> RowWriter::emit_delete_index_entries(const RowRegisters& old_row,
                                                   const std::vector<bool>& which) {
  for (std::size_t x = 0; x < target_.indexes.size(); ++x) {
    if (!which[x]) continue;
    TRY(emit_delete_index_entry(program_, resolver_, *target_.table, *target_.indexes[x],
                                target_.index_cursors[x], old_row));
  }
  return {};
}

VResult<void> RowWriter::emit_delete_row(std::size_t rowid_reg, bool counted) {
  const auto& t = *target_.table;
  // Only this deletion is skipped when the row is not there.
  const BranchOffset gone = program_.allocate_label();
  const std::size_t rowid = program_.alloc_register();
  program_.emit_insn(insn::Copy{rowid_reg, rowid, 0});
  program_.emit_insn(insn::NotExists{target_.cursor, rowid, gone});
  const RowRegisters old{program_.alloc_registers(t.columns.size()), rowid};
  const TriggerPlan* triggers = replace_triggers();
  const bool before = triggers && triggers->has(TriggerPlan::Time::Before);
  if (!target_.indexes.empty() || fk() || triggers) TRY(emit_read_row(old));
  if (triggers) replace_fired_triggers_ = true;
  // OLD stays the row as it was; what goes is the row as the BEFORE
  // triggers left it (RAISE(IGNORE) there keeps it).
  const RowRegisters current =
      before ? RowRegisters{program_.alloc_registers(t.columns.size()), rowid} : old;
  if (before) {
    TRY(triggers->fire(program_, resolver_, TriggerPlan::Time::Before, nullptr, &old, gone,
                       std::nullopt));
    program_.emit_insn(insn::NotExists{target_.cursor, rowid, gone});
    TRY(emit_read_row(current));
  }
  if (fk()) {
    const FkRow row{current.base, current.rowid_reg};
    TRY(fk_->emit_parent_leaving(program_, row, nullptr, false, std::nullopt));
    TRY(fk_->emit_child_release(program_, row, nullptr));
    // The checks moved the cursor.
    program_.emit_insn(insn::NotExists{target_.cursor, rowid, gone});
  }
  if (!target_.indexes.empty()) {
    TRY(emit_delete_index_entries(current, std::vector<bool>(target_.indexes.size(), true)));
  }
  if (cdc_) TRY(cdc_->emit_delete(program_, resolver_, t, target_.cursor, rowid));
  program_.emit_insn(insn::Delete{target_.cursor, t.name, !counted});
  if (fk()) {
    TRY(fk_->emit_parent_actions(program_, FkRow{current.base, current.rowid_reg}, std::nullopt,
                                 nullptr));
  }
  if (triggers && triggers->has(TriggerPlan::Time::After)) {
    TRY(triggers->fire(program_, resolver_, TriggerPlan::Time::After, nullptr, &old, gone,
                       std::nullopt));
  }
  TRY(program_.preassign_label_to_next_insn(gone));
  return {};
}

}  // namespace qorda_core::dml
