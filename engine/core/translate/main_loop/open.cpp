#include <algorithm>

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/expr/custom_types.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/main_loop/main_loop.h"
#include "engine/core/translate/optimizer/constraints.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::main_loop {

namespace insn = vdbe::insn;
using AK = Affinity::Kind;

namespace {

// NULL-free by construction: a literal other than NULL.
bool is_nonnull(const ast::Expr& e) {
  auto* l = e.get_if<ast::Expr::Literal>();
  return l && l->literal.kind != ast::Literal::Kind::Null;
}

char affinity_letter(Affinity e, const ast::Expr* x) {
  if (e.kind() == AK::Blob) return 'A';
  if (x) {
    if (auto* l = x->get_if<ast::Expr::Literal>()) {
      switch (l->literal.kind) {
        case ast::Literal::Kind::String:
          return e.kind() == AK::Text ? 'A' : e.to_char();
        case ast::Literal::Kind::Numeric:
          return e.kind() == AK::Text ? 'B' : 'A';
        case ast::Literal::Kind::Blob:
          return 'A';
        default:
          return e.to_char();
      }
    }
    if (auto* c = x->get_if<ast::Expr::Column>(); c && c->is_rowid_alias)
      return e.kind() == AK::Text ? 'B' : 'A';
  }
  return e.to_char();
}

bool all_blob(const std::string& s) {
  for (char c : s) {
    if (c != 'A') return false;
  }
  return true;
}

bool first_column_asc(const Index* index) {
  return index && !index->columns.empty() && index->columns[0].order == ast::SortOrder::Asc;
}

// Keys sought on custom-type index columns become the form the column
// stores (every ENCODE of its type chain, the named type first), so they
// compare with the index entries; a NULL key stays NULL. Registers
// `first` .. `first + count - 1` hold the keys of index columns
// `first_col` onwards.
VResult<void> encode_seek_keys_for_custom_types(vdbe::ProgramBuilder& program,
                                                const JoinedTable& table, const Index* index,
                                                std::size_t first, std::size_t count,
                                                std::size_t first_col,
                                                emitter::Resolver& resolver) {
  const schema::BTreeTable* bt = table.btree();
  if (!index || !bt || !bt->is_strict) return {};
  for (std::size_t i = 0; i < count && first_col + i < index->columns.size(); ++i) {
    const auto& ic = index->columns[first_col + i];
    if (ic.expr || !optimizer::column_keeps_stored_form(table, ic.pos_in_table)) continue;
    const schema::Column& column = bt->columns[ic.pos_in_table];
    if (column.array_dimensions() != 0) continue;
    const auto chain = resolver.schema().resolve_type_unchecked(column.ty_str);
    if (std::none_of(chain.begin(), chain.end(), [](const auto& t) { return t->encode; })) continue;
    const BranchOffset skip = program.allocate_label();
    program.emit_insn(insn::IsNull{first + i, skip});
    for (const auto& type : chain) {
      if (!type->encode) continue;
      TRY(emit_type_expr(program, **type->encode, first + i, first + i, column, *type, resolver));
    }
    TRY(program.preassign_label_to_next_insn(skip));
  }
  return {};
}

struct SeekArgs {
  const TableReferences& tables;
  std::size_t cursor;
  bool is_index;
  const Index* index;
  const JoinedTable& table;
  BranchOffset not_found;
  BranchOffset loop_start;
};

// Loads the last component of a key into `reg`; returns whether it added a register.
VResult<bool> load_last_component(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                  const SeekArgs& a, const SeekKey& key, std::size_t reg) {
  if (auto* e = std::get_if<SeekKeyComponent::Expr>(&key.last_component.v)) {
    TRY(emitter::emit_expr_no_constant_opt(program, &a.tables, *e->expr, reg, resolver));
    return true;
  }
  if (std::holds_alternative<SeekKeyComponent::Null>(key.last_component.v)) {
    program.emit_insn(insn::Null{reg, std::nullopt});
    return true;
  }
  return false;
}

const ast::Expr* last_expr(const SeekKey& key) {
  auto* e = std::get_if<SeekKeyComponent::Expr>(&key.last_component.v);
  return e ? &*e->expr : nullptr;
}

VResult<void> emit_seek(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                        const SeekArgs& a, const SeekDef& def) {
  const std::size_t prefix_len = def.prefix.size();
  const bool has_start_last =
      !std::holds_alternative<SeekKeyComponent::None>(def.start.last_component.v);
  const bool has_end_last =
      !std::holds_alternative<SeekKeyComponent::None>(def.end.last_component.v);
  const std::size_t start = program.alloc_registers(prefix_len + 1);
  const bool fwd = def.iter_dir == IterationDirection::Forwards;

  if (prefix_len > 0 || has_start_last) {
    for (std::size_t j = 0; j < prefix_len; ++j) {
      TRY(emitter::emit_expr_no_constant_opt(program, &a.tables, *def.prefix[j].expr, start + j,
                                             resolver));
      if (!is_nonnull(*def.prefix[j].expr)) program.emit_insn(insn::IsNull{start + j, a.not_found});
    }
    if (TRY(load_last_component(program, resolver, a, def.start, start + prefix_len))) {
      const ast::Expr* x = last_expr(def.start);
      if (x && !is_nonnull(*x)) program.emit_insn(insn::IsNull{start + prefix_len, a.not_found});
    }
    const std::size_t n = prefix_len + (has_start_last ? 1 : 0);
    TRY(encode_seek_keys_for_custom_types(program, a.table, a.index, start, n, 0, resolver));
    const std::string aff = index_seek_affinities(def, def.start, has_start_last);
    if (!all_blob(aff)) program.emit_insn(insn::Affinity{start, n, aff});
    switch (def.start.op.kind()) {
      case types::SeekOp::Kind::GE:
        program.emit_insn(
            insn::SeekGE{a.is_index, a.cursor, start, n, a.not_found, def.start.op.eq_only()});
        break;
      case types::SeekOp::Kind::GT:
        program.emit_insn(insn::SeekGT{a.is_index, a.cursor, start, n, a.not_found});
        break;
      case types::SeekOp::Kind::LE:
        program.emit_insn(
            insn::SeekLE{a.is_index, a.cursor, start, n, a.not_found, def.start.op.eq_only()});
        break;
      case types::SeekOp::Kind::LT:
        program.emit_insn(insn::SeekLT{a.is_index, a.cursor, start, n, a.not_found});
        break;
    }
  } else if (fwd) {
    // NULLs sort first in an index and are never inside a key range.
    if (a.index && first_column_asc(a.index)) {
      program.emit_insn(insn::Null{start, std::nullopt});
      program.emit_insn(insn::SeekGT{a.is_index, a.cursor, start, 1, a.not_found});
    } else {
      program.emit_insn(insn::Rewind{a.cursor, a.not_found});
    }
  } else {
    if (a.index && !first_column_asc(a.index)) {
      program.emit_insn(insn::Null{start, std::nullopt});
      program.emit_insn(insn::SeekLT{a.is_index, a.cursor, start, 1, a.not_found});
    } else {
      program.emit_insn(insn::Last{a.cursor, a.not_found});
    }
  }

  if (prefix_len > 0 || has_end_last) {
    const std::size_t n = prefix_len + (has_end_last ? 1 : 0);
    if (TRY(load_last_component(program, resolver, a, def.end, start + prefix_len))) {
      TRY(encode_seek_keys_for_custom_types(program, a.table, a.index, start + prefix_len, 1,
                                            prefix_len, resolver));
      const std::string aff = index_seek_affinities(def, def.end, true);
      if (!all_blob(aff)) program.emit_insn(insn::Affinity{start, n, aff});
      const ast::Expr* x = last_expr(def.end);
      if (x && !is_nonnull(*x)) program.emit_insn(insn::IsNull{start + prefix_len, a.not_found});
    }
    TRY(program.preassign_label_to_next_insn(a.loop_start));
    if (a.is_index) {
      switch (def.end.op.kind()) {
        case types::SeekOp::Kind::GE:
          program.emit_insn(insn::IdxGE{a.cursor, start, n, a.not_found});
          break;
        case types::SeekOp::Kind::GT:
          program.emit_insn(insn::IdxGT{a.cursor, start, n, a.not_found});
          break;
        case types::SeekOp::Kind::LE:
          program.emit_insn(insn::IdxLE{a.cursor, start, n, a.not_found});
          break;
        case types::SeekOp::Kind::LT:
          program.emit_insn(insn::IdxLT{a.cursor, start, n, a.not_found});
          break;
      }
    } else {
      const std::size_t r = program.alloc_register();
      program.emit_insn(insn::RowId{a.cursor, r});
      Affinity rowid_aff(AK::Numeric);
      const auto& cols = a.table.columns();
      for (const auto& c : cols) {
        if (c.is_rowid_alias()) rowid_aff = c.affinity();
      }
      vdbe::CmpInsFlags flags{vdbe::CmpInsFlags::JUMP_IF_NULL |
                              static_cast<std::uint64_t>(rowid_aff.to_char())};
      const std::size_t end_reg = start + prefix_len;
      const auto coll = program.pending_collation;
      switch (def.end.op.kind()) {
        case types::SeekOp::Kind::GE:
          program.emit_insn(insn::Ge{r, end_reg, a.not_found, flags, coll});
          break;
        case types::SeekOp::Kind::GT:
          program.emit_insn(insn::Gt{r, end_reg, a.not_found, flags, coll});
          break;
        case types::SeekOp::Kind::LE:
          program.emit_insn(insn::Le{r, end_reg, a.not_found, flags, coll});
          break;
        case types::SeekOp::Kind::LT:
          program.emit_insn(insn::Lt{r, end_reg, a.not_found, flags, coll});
          break;
      }
    }
    return {};
  }
  TRY(program.preassign_label_to_next_insn(a.loop_start));
  if (a.index && fwd && !first_column_asc(a.index)) {
    program.emit_insn(insn::Null{start, std::nullopt});
    program.emit_insn(insn::IdxGE{a.cursor, start, 1, a.not_found});
  } else if (a.index && !fwd && first_column_asc(a.index)) {
    program.emit_insn(insn::Null{start, std::nullopt});
    program.emit_insn(insn::IdxLE{a.cursor, start, 1, a.not_found});
  }
  return {};
}

// The coroutine a FROM subquery's plan yields its rows through.
const QueryDestination::CoroutineYield* subquery_coroutine(const FromClauseSubquery& fs) {
  if (!fs.plan) return nullptr;
  const SelectPlan* last = nullptr;
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&fs.plan->v)) last = s->get();
  if (auto* c = std::get_if<CompoundSelectPlan>(&fs.plan->v)) last = c->right_most.get();
  if (!last) return nullptr;
  return std::get_if<QueryDestination::CoroutineYield>(&last->query_destination.v);
}

// Fills an automatic index from its table once per run: the key columns
// the index names, then the rowid.
VResult<void> emit_automatic_index_build(vdbe::ProgramBuilder& program, const JoinedTable& table,
                                         const Index& index, std::size_t tc, std::size_t ic) {
  const BranchOffset built = program.allocate_label();
  const BranchOffset scan = program.allocate_label();
  program.emit_insn(insn::Once{built});
  program.emit_insn(insn::OpenAutoindex{ic});
  program.emit_insn(insn::Rewind{tc, built});
  TRY(program.preassign_label_to_next_insn(scan));
  const std::size_t n = index.columns.size();
  const std::size_t h = index.has_rowid ? 1 : 0;
  const std::size_t r = program.alloc_registers(n + h);
  const auto& cols = table.columns();
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t pos = index.columns[j].pos_in_table;
    if (pos < cols.size() && cols[pos].is_rowid_alias()) {
      program.emit_insn(insn::RowId{tc, r + j});
    } else {
      // The record slot: generated columns that are not stored have none.
      const auto* bt = table.btree();
      const std::size_t slot =
          bt && pos < bt->logical_to_physical_map.size() ? bt->logical_to_physical_map[pos] : pos;
      program.emit_insn(insn::Column{tc, slot, r + j, std::nullopt});
    }
  }
  if (h) program.emit_insn(insn::RowId{tc, r + n});
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(r)), TRY(vdbe::to_u16(n + h)),
                                     TRY(vdbe::to_u16(record)), index.name, std::nullopt});
  program.emit_insn(
      insn::IdxInsert{ic, record, r, TRY(vdbe::to_u16(n + h)), vdbe::IdxInsertFlags{0}});
  program.emit_insn(insn::Next{tc, scan});
  TRY(program.preassign_label_to_next_insn(built));
  return {};
}

// The IN list's values in an ephemeral index of one key column, filled once
// per run: a repeated value is one entry, so each row is found once.
VResult<std::size_t> open_in_seek_source_cursor(vdbe::ProgramBuilder& program,
                                                const TableReferences& tables,
                                                emitter::Resolver& resolver,
                                                const JoinedTable& table, const Index* index,
                                                const InSeekSource& source) {
  if (auto* sub = std::get_if<InSeekSource::Subquery>(&source.v)) return sub->cursor_id;
  const auto& list = std::get<InSeekSource::LiteralList>(source.v);
  const BranchOffset filled = program.allocate_label();
  program.emit_insn(insn::Once{filled});
  auto idx = std::make_shared<Index>();
  idx->name = "in_seek_values";
  idx->ephemeral = true;
  idx->has_rowid = false;
  schema::IndexColumn col;
  if (index && !index->columns.empty()) col.collation = index->columns[0].collation;
  idx->columns.push_back(std::move(col));
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(idx));
  program.emit_insn(insn::OpenEphemeral{cursor, false});
  const std::size_t r = program.alloc_registers(2);
  const std::string letter(1, list.affinity.to_char());
  // A long list emits three instructions a value: room for them and for
  // the rest of a program made at once, so the list is not copied again
  // each time it outgrows its room.
  const std::size_t after = program.insn_count() + 3 * list.values.size();
  program.extend(vdbe::BuilderCapacityHints{0, 3 * list.values.size() + after / 16 + 64, 0});
  for (const auto& v : list.values) {
    TRY(emitter::emit_expr_no_constant_opt(program, &tables, *v, r, resolver));
    // Values are kept as the column stores them: two that encode alike
    // are one entry.
    TRY(encode_seek_keys_for_custom_types(program, table, index, r, 1, 0, resolver));
    program.emit_insn(
        insn::MakeRecord{TRY(vdbe::to_u16(r)), 1, TRY(vdbe::to_u16(r + 1)), std::nullopt, letter});
    program.emit_insn(
        insn::IdxInsert{cursor, r + 1, r, TRY(vdbe::to_u16(1)), vdbe::IdxInsertFlags{0x08}});
  }
  TRY(program.preassign_label_to_next_insn(filled));
  return cursor;
}

JoinType join_type_of(const TableReferences& tables, std::size_t table_idx) {
  const auto& info = tables.joined_tables[table_idx].join_info;
  return info ? info->join_type : JoinType::Inner;
}

// The comparison a hash-join key stands for, as the equality compares it:
// its affinity letter and its collation.
struct HashKeyForm {
  char affinity = 'A';
  types::CollationSeq collation = types::CollationSeq::binary();
};

bool has_explicit_collate(const ast::Expr& e) {
  bool found = false;
  (void)walk_expr(e, [&](const ast::Expr& n) -> VResult<WalkControl> {
    if (n.is<ast::Expr::Collate>()) found = true;
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

HashKeyForm hash_key_form(const ast::Expr& lhs, const ast::Expr& rhs,
                          const TableReferences& tables) {
  HashKeyForm f;
  const auto la = get_expr_affinity(lhs, &tables);
  const auto ra = get_expr_affinity(rhs, &tables);
  auto numeric = [](const std::optional<Affinity>& a) {
    return a && (a->kind() == AK::Numeric || a->kind() == AK::Integer || a->kind() == AK::Real);
  };
  const bool l = la && la->kind() != AK::Blob;
  const bool r = ra && ra->kind() != AK::Blob;
  if (l && r) {
    f.affinity = numeric(la) || numeric(ra) ? 'C' : 'A';
  } else if (l) {
    f.affinity = la->to_char();
  } else if (r) {
    f.affinity = ra->to_char();
  }
  // An explicit COLLATE wins, the left one first; then the left operand's
  // column, then the right's.
  std::optional<types::CollationSeq> c;
  if (has_explicit_collate(lhs)) {
    c = get_expr_collation(lhs, &tables);
  } else if (has_explicit_collate(rhs)) {
    c = get_expr_collation(rhs, &tables);
  } else {
    c = get_expr_collation(lhs, &tables);
    if (!c) c = get_expr_collation(rhs, &tables);
  }
  if (c && c->kind() != types::CollationSeq::Kind::Unset) f.collation = *c;
  return f;
}

// The sides and the comparison form of each key of a hash join.
struct HashKeys {
  std::vector<const ast::Expr*> build, probe;
  std::string aff;
  std::vector<types::CollationSeq> colls;
  bool binary_only = true;
};

VResult<HashKeys> hash_keys_of(const TableReferences& tables, const HashJoinOp& op,
                               const std::vector<WhereTerm>& where_clause) {
  HashKeys out;
  for (const HashJoinKey& key : op.join_keys) {
    if (key.where_clause_idx >= where_clause.size())
      return ombry::err(VarloError::internal("hash join key names no WHERE term"));
    const auto parts = optimizer::as_binary_components(*where_clause[key.where_clause_idx].expr);
    if (!parts)
      return ombry::err(VarloError::internal("HashJoinKey: expected a valid binary expression"));
    out.build.push_back(key.build_on_lhs ? parts->lhs : parts->rhs);
    out.probe.push_back(key.build_on_lhs ? parts->rhs : parts->lhs);
    const HashKeyForm f = hash_key_form(*parts->lhs, *parts->rhs, tables);
    out.aff.push_back(f.affinity);
    out.colls.push_back(f.collation);
    if (f.collation.kind() != types::CollationSeq::Kind::Binary) out.binary_only = false;
  }
  return out;
}

bool is_full_hash_join(const HashJoinOp& op) { return op.join_type == HashJoinType::FullOuter; }

// Reads the whole table into its hash table. An inner or left join builds
// once per run, by the first prefix row that reaches its level; a full
// join builds before its prefix loops, afresh for each run of them, since
// its stored rows are reported even when no prefix row arrives.
VResult<void> emit_hash_build(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                              const TableReferences& tables, const JoinedTable& table,
                              const HashJoinOp& op, const HashKeys& keys, std::size_t cursor,
                              std::size_t build_regs, bool bloom, bool may_spill) {
  const std::size_t k = keys.build.size();
  const std::size_t id = table.internal_id.value;
  const bool full = is_full_hash_join(op);
  const BranchOffset after_build = program.allocate_label();
  const BranchOffset build_top = program.allocate_label();
  const BranchOffset build_done = program.allocate_label();
  if (full) {
    program.emit_insn(insn::HashClear{id});
  } else {
    program.emit_insn(insn::Once{after_build});
  }
  program.emit_insn(insn::Rewind{cursor, build_done});
  TRY(program.preassign_label_to_next_insn(build_top));
  for (std::size_t i = 0; i < k; ++i) {
    TRY(emitter::emit_expr(program, &tables, *keys.build[i], build_regs + i, t_ctx.resolver));
  }
  if (k > 0 && !all_blob(keys.aff)) program.emit_insn(insn::Affinity{build_regs, k, keys.aff});
  auto data = std::make_shared<vdbe::HashBuildData>();
  data->cursor_id = cursor;
  data->key_start_reg = build_regs;
  data->num_keys = k;
  data->hash_table_id = id;
  // Only a join that can replay its set-aside probe rows may spill; the
  // others keep the whole build in memory.
  data->mem_budget = may_spill ? op.mem_budget : SIZE_MAX;
  data->collations = keys.colls;
  data->track_matched = full;
  program.emit_insn(insn::HashBuild{std::move(data)});
  if (bloom) program.emit_insn(insn::FilterAdd{cursor, build_regs, k});
  program.emit_insn(insn::Next{cursor, build_top});
  TRY(program.preassign_label_to_next_insn(build_done));
  program.emit_insn(insn::HashBuildFinalize{id});
  TRY(program.preassign_label_to_next_insn(after_build));
  return {};
}

// A hash join: the table is read once into a hash table keyed by its side
// of the equalities; each row of the tables before it computes the other
// sides and walks the stored rows with equal keys, positioning the table's
// cursor on each. The equalities are still tested as conditions, so the
// lookup only narrows the rows they are tested on.
VResult<void> emit_hash_join_open(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                  const TableReferences& tables, const JoinedTable& table,
                                  const HashJoinOp& op, const std::vector<WhereTerm>& where_clause,
                                  const emitter::LoopLabels& labels, std::size_t cursor,
                                  std::size_t ti,
                                  std::optional<std::pair<std::size_t, std::size_t>> grace_probe) {
  const HashKeys keys = TRY(hash_keys_of(tables, op, where_clause));
  const std::size_t k = keys.build.size();
  // An outer join's unmatched row still runs the match loop's advance, which
  // must find this row's own (empty) probe: the filter may not skip it.
  const bool bloom = op.use_bloom_filter && keys.binary_only && op.join_type == HashJoinType::Inner;
  const std::size_t id = table.internal_id.value;
  const std::size_t build_regs = program.alloc_registers(k);
  const std::size_t probe_regs = program.alloc_registers(k);
  const std::size_t rowid_reg = program.alloc_register();
  constexpr std::size_t kMax = 0xffff;
  if (id > kMax || probe_regs + k > kMax || rowid_reg > kMax)
    return ombry::err(VarloError::parse("hash join: too many registers for its instructions"));
  if (!is_full_hash_join(op)) {
    TRY(emit_hash_build(program, t_ctx, tables, table, op, keys, cursor, build_regs, bloom,
                        grace_probe.has_value()));
  }
  for (std::size_t i = 0; i < k; ++i) {
    TRY(emitter::emit_expr(program, &tables, *keys.probe[i], probe_regs + i, t_ctx.resolver));
  }
  if (k > 0 && !all_blob(keys.aff)) program.emit_insn(insn::Affinity{probe_regs, k, keys.aff});
  if (bloom) program.emit_insn(insn::Filter{cursor, labels.loop_end, probe_regs, k});
  std::optional<std::uint16_t> probe_rowid;
  if (grace_probe) {
    // The probe row's rowid goes with a row set aside; a set-aside row
    // leaves NULL in the rowid register, which starts each probe as 0.
    const std::size_t r = program.alloc_register();
    const std::size_t pass = program.alloc_register();
    if (r > kMax) {
      return ombry::err(VarloError::parse("hash join: too many registers for its instructions"));
    }
    program.emit_insn(insn::RowId{grace_probe->second, r});
    program.emit_insn(insn::Integer{0, rowid_reg});
    probe_rowid = static_cast<std::uint16_t>(r);
    TranslateCtx::HashGraceMeta g;
    g.hash_table_id = id;
    g.probe_table_idx = grace_probe->first;
    g.probe_cursor = grace_probe->second;
    g.key_reg = probe_regs;
    g.num_keys = k;
    g.dest_reg = rowid_reg;
    g.probe_rowid_reg = r;
    g.pass_reg = pass;
    g.next_probe = program.allocate_label();
    if (const auto& left = t_ctx.meta_left_joins[ti]) g.match_flag_reg = left->reg_match_flag;
    t_ctx.hash_grace[ti] = g;
  }
  program.emit_insn(
      insn::HashProbe{static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(probe_regs),
                      static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(rowid_reg),
                      labels.loop_end, std::nullopt, 0, probe_rowid});
  TRY(program.preassign_label_to_next_insn(labels.loop_start));
  program.emit_insn(insn::SeekRowid{cursor, rowid_reg, labels.next});
  t_ctx.hash_join_rowid_regs[id] = rowid_reg;
  return {};
}

// The builds of the full joins of the nest, ahead of its outermost loop.
VResult<void> emit_full_join_builds(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                    const TableReferences& tables,
                                    const std::vector<JoinOrderMember>& join_order,
                                    const std::vector<WhereTerm>& where_clause) {
  for (const JoinOrderMember& m : join_order) {
    const JoinedTable& table = tables.joined_tables[m.original_idx];
    const auto* hj = std::get_if<HashJoinOp>(&table.op.v);
    if (!hj || !is_full_hash_join(*hj)) continue;
    const TableCursors c = TRY(resolve_cursors(program, table));
    if (!c.table) return ombry::err(VarloError::internal("a hash join needs its table cursor"));
    const HashKeys keys = TRY(hash_keys_of(tables, *hj, where_clause));
    const std::size_t regs = program.alloc_registers(keys.build.size());
    TRY(emit_hash_build(program, t_ctx, tables, table, *hj, keys, *c.table, regs, false, false));
    TranslateCtx::HashFullMeta meta;
    meta.unmatched_reg = program.alloc_register();
    meta.next_unmatched = program.allocate_label();
    program.emit_insn(insn::Integer{0, meta.unmatched_reg});
    t_ctx.hash_full[m.original_idx] = meta;
  }
  return {};
}

}  // namespace

std::string index_seek_affinities(const SeekDef& seek_def, const SeekKey& key, bool has_last) {
  std::string out;
  for (const auto& p : seek_def.prefix) out.push_back(affinity_letter(p.affinity, &*p.expr));
  if (has_last) {
    if (std::holds_alternative<SeekKeyComponent::Null>(key.last_component.v)) {
      out.push_back('A');
    } else {
      out.push_back(affinity_letter(key.affinity, last_expr(key)));
    }
  }
  return out;
}

VResult<void> OpenLoop::emit(TranslateCtx& t_ctx, vdbe::ProgramBuilder& program,
                             const TableReferences& tables,
                             const std::vector<JoinOrderMember>& join_order,
                             const std::vector<WhereTerm>& where_clause,
                             const OperationMode& mode) {
  (void)mode;
  TRY(emit_full_join_builds(program, t_ctx, tables, join_order, where_clause));
  for (std::size_t p = 0; p < join_order.size(); ++p) {
    const std::size_t ti = join_order[p].original_idx;
    if (ti >= t_ctx.loop_labels.size())
      return ombry::err(VarloError::internal("table has no loop labels"));
    const JoinedTable& table = tables.joined_tables[ti];
    const emitter::LoopLabels labels = t_ctx.loop_labels[ti];
    // An outer row that found no anti-joined match goes on from here.
    if (p > 0 && join_type_of(tables, join_order[p - 1].original_idx) == JoinType::Anti) {
      const auto& prev = t_ctx.semi_anti_metadata[join_order[p - 1].original_idx];
      if (!prev)
        return ombry::err(VarloError::internal("anti-join must have SemiAntiJoinMetadata"));
      TRY(program.preassign_label_to_next_insn(prev->label_body));
    }
    const auto& left_meta = t_ctx.meta_left_joins[ti];
    if (left_meta) program.emit_insn(insn::Integer{0, left_meta->reg_match_flag});
    const TableCursors c = TRY(resolve_cursors(program, table));

    if (auto* scan = std::get_if<Scan>(&table.op.v);
        scan && std::holds_alternative<Scan::Subquery>(scan->v)) {
      const auto* fs = static_cast<const FromClauseSubquery*>(table.table.subquery());
      const auto* y = fs ? subquery_coroutine(*fs) : nullptr;
      if (!y)
        return ombry::err(VarloError::internal("materialized subquery seek requires subquery"));
      // Each entry runs the subquery from its start.
      const BranchOffset defined = program.allocate_label();
      program.emit_insn(
          insn::InitCoroutine{y->yield_reg, defined, y->coroutine_implementation_start});
      TRY(program.preassign_label_to_next_insn(defined));
      TRY(program.preassign_label_to_next_insn(labels.loop_start));
      program.emit_insn(insn::Yield{y->yield_reg, labels.loop_end, 0, 0});
    } else if (auto* scan = std::get_if<Scan>(&table.op.v);
               scan && std::holds_alternative<Scan::VirtualTable>(scan->v)) {
      const auto& vs = std::get<Scan::VirtualTable>(scan->v);
      if (!c.table) return ombry::err(VarloError::internal("a virtual table needs its cursor"));
      // The arguments in consecutive registers, in argument order.
      const std::size_t n = vs.constraints.size();
      const std::size_t args = program.alloc_registers(n);
      for (std::size_t a = 0; a < n; ++a) {
        TRY(emitter::emit_expr(program, &tables, *vs.constraints[a], args + a, t_ctx.resolver));
      }
      std::optional<std::size_t> idx_str;
      if (vs.idx_str) {
        idx_str = program.alloc_register();
        program.emit_insn(insn::String8{*vs.idx_str, *idx_str});
      }
      program.emit_insn(
          insn::VFilter{*c.table, labels.loop_end, n, args, idx_str,
                        static_cast<std::size_t>(static_cast<std::uint32_t>(vs.idx_num))});
      TRY(program.preassign_label_to_next_insn(labels.loop_start));
    } else if (auto* scan = std::get_if<Scan>(&table.op.v)) {
      auto* bt = std::get_if<Scan::BTreeTable>(&scan->v);
      if (!bt)
        return ombry::err(
            VarloError::parse("reading virtual tables and subqueries in FROM: not supported yet"));
      const auto cursor = c.index ? c.index : c.table;
      if (!cursor)
        return ombry::err(
            VarloError::internal("Either ephemeral or index or table cursor must be opened"));
      if (bt->iter_dir == IterationDirection::Forwards) {
        program.emit_insn(insn::Rewind{*cursor, labels.loop_end});
      } else {
        program.emit_insn(insn::Last{*cursor, labels.loop_end});
      }
      TRY(program.preassign_label_to_next_insn(labels.loop_start));
      if (c.index && c.table) program.emit_insn(insn::DeferredSeek{*c.index, *c.table});
    } else if (auto* search = std::get_if<Search>(&table.op.v)) {
      if (auto* eq = std::get_if<Search::RowidEq>(&search->v)) {
        if (!c.table)
          return ombry::err(VarloError::internal("Search::RowidEq requires a table cursor"));
        const std::size_t k = program.alloc_register();
        TRY(emitter::emit_expr(program, &tables, *eq->cmp_expr, k, t_ctx.resolver));
        program.emit_insn(insn::SeekRowid{*c.table, k, labels.next});
      } else if (auto* seek = std::get_if<Search::Seek>(&search->v)) {
        const bool is_index = seek->index != nullptr;
        const auto* sub = static_cast<const FromClauseSubquery*>(table.table.subquery());
        // A subquery's index was filled with its rows before the loops.
        if (is_index && seek->index->ephemeral && !sub) {
          if (!c.table)
            return ombry::err(
                VarloError::internal("an ephemeral index must have a source table cursor"));
          if (!c.index)
            return ombry::err(VarloError::internal("an ephemeral index must have an index cursor"));
          TRY(emit_automatic_index_build(program, table, *seek->index, *c.table, *c.index));
        }
        const auto cursor = is_index ? c.index : c.table;
        if (!cursor)
          return ombry::err(
              VarloError::internal("Either ephemeral or index or table cursor must be opened"));
        SeekArgs args{tables, *cursor,         is_index,         seek->index.get(),
                      table,  labels.loop_end, labels.loop_start};
        TRY(emit_seek(program, t_ctx.resolver, args, seek->seek_def));
        if (is_index && c.table) program.emit_insn(insn::DeferredSeek{*c.index, *c.table});
        if (sub) {
          // The subquery's columns are read from its registers.
          if (!is_index || !sub->result_columns_start_reg)
            return ombry::err(VarloError::internal("materialized subquery seek requires subquery"));
          const std::size_t first = *sub->result_columns_start_reg;
          const auto& key = seek->index->columns;
          const auto& sub_cols = sub->columns;
          for (std::size_t k = 0; k < key.size(); ++k) {
            const std::size_t pos = key[k].pos_in_table;
            program.emit_insn(insn::Column{*cursor, k, first + pos, std::nullopt});
            // The key took the comparison's numeric affinity when written,
            // which makes an integral real an integer: a REAL column reads
            // as a real again, as from any table.
            if (pos < sub_cols.size() && sub_cols[pos].affinity().kind() == AK::Real) {
              program.emit_insn(insn::RealAffinity{first + pos});
            }
          }
        }
      } else if (auto* in = std::get_if<Search::InSeek>(&search->v)) {
        const std::size_t src = TRY(open_in_seek_source_cursor(program, tables, t_ctx.resolver,
                                                               table, in->index.get(), in->source));
        const BranchOffset in_next = program.allocate_label();
        const BranchOffset in_skip = program.allocate_label();
        program.emit_insn(insn::NullRow{src});
        program.emit_insn(insn::Rewind{src, labels.loop_end});
        TRY(program.preassign_label_to_next_insn(in_next));
        const std::size_t v = program.alloc_register();
        program.emit_insn(insn::Column{src, 0, v, std::nullopt});
        // NULL is in no list.
        program.emit_insn(insn::IsNull{v, in_skip});
        if (in->index) {
          if (!c.index)
            return ombry::err(VarloError::internal("InSeek with index requires index cursor"));
          program.emit_insn(insn::SeekGE{true, *c.index, v, 1, in_skip, false});
          TRY(program.preassign_label_to_next_insn(labels.loop_start));
          program.emit_insn(insn::IdxGT{*c.index, v, 1, in_skip});
          if (c.table) program.emit_insn(insn::DeferredSeek{*c.index, *c.table});
        } else {
          if (!c.table)
            return ombry::err(VarloError::internal("InSeek rowid requires table cursor"));
          program.emit_insn(insn::SeekRowid{*c.table, v, in_skip});
          TRY(program.preassign_label_to_next_insn(labels.loop_start));
        }
        t_ctx.meta_in_seeks[ti] = emitter::InSeekMetadata{in_next, in_skip, src};
      }
    } else if (auto* query = std::get_if<IndexMethodQuery>(&table.op.v)) {
      // The pattern index, then the captured arguments in parameter order.
      if (!c.index)
        return ombry::err(VarloError::internal("an index-method access needs its cursor"));
      const std::size_t n = query->arguments.size() + 1;
      const std::size_t args = program.alloc_registers(n);
      program.emit_insn(insn::Integer{static_cast<std::int64_t>(query->pattern_idx), args});
      for (std::size_t a = 0; a < query->arguments.size(); ++a) {
        TRY(emitter::emit_expr(program, &tables, *query->arguments[a], args + 1 + a,
                               t_ctx.resolver));
      }
      program.emit_insn(
          insn::IndexMethodQuery{table.database_id, *c.index, args, n, labels.loop_end});
      TRY(program.preassign_label_to_next_insn(labels.loop_start));
      if (c.table) {
        const std::size_t rowid = program.alloc_register();
        program.emit_insn(insn::RowId{*c.index, rowid});
        program.emit_insn(insn::SeekRowid{*c.table, rowid, labels.next});
      }
    } else if (auto* multi = std::get_if<MultiIndexScanOp>(&table.op.v)) {
      const auto& meta = t_ctx.meta_multi_index[ti];
      if (!meta || !c.table || meta->branch_cursors.size() != multi->branches.size()) {
        return ombry::err(VarloError::internal("a multi-index scan must have its cursors"));
      }
      // Every branch adds the rowids it finds; the set gives each row once.
      // An intersection keeps a branch's rowid only when the set the branch
      // before filled holds it, the two sets taking turns.
      const bool intersection = multi->set_op == MultiIndexScanOp::SetOp::Intersection;
      const std::size_t sets[2] = {meta->rowset_reg, meta->second_rowset_reg};
      std::size_t filling = 0;
      program.emit_insn(insn::Null{sets[0], std::nullopt});
      for (std::size_t b = 0; b < multi->branches.size(); ++b) {
        const MultiIndexBranch& br = multi->branches[b];
        const std::size_t cursor = meta->branch_cursors[b];
        if (intersection && b > 0) {
          filling = 1 - filling;
          program.emit_insn(insn::Null{sets[filling], std::nullopt});
        }
        const BranchOffset b_top = program.allocate_label();
        const BranchOffset b_end = program.allocate_label();
        std::optional<std::size_t> in_source;
        std::optional<BranchOffset> in_next;
        std::optional<BranchOffset> in_skip;
        if (br.in_source) {
          // One equality seek per listed value, NULLs skipped.
          in_source = TRY(open_in_seek_source_cursor(program, tables, t_ctx.resolver, table,
                                                     br.index.get(), *br.in_source));
          in_next = program.allocate_label();
          in_skip = program.allocate_label();
          program.emit_insn(insn::NullRow{*in_source});
          program.emit_insn(insn::Rewind{*in_source, b_end});
          TRY(program.preassign_label_to_next_insn(*in_next));
          const std::size_t v = program.alloc_register();
          program.emit_insn(insn::Column{*in_source, 0, v, std::nullopt});
          program.emit_insn(insn::IsNull{v, *in_skip});
          if (br.index) {
            program.emit_insn(insn::SeekGE{true, cursor, v, 1, *in_skip, false});
            TRY(program.preassign_label_to_next_insn(b_top));
            program.emit_insn(insn::IdxGT{cursor, v, 1, *in_skip});
          } else {
            program.emit_insn(insn::SeekRowid{cursor, v, *in_skip});
            TRY(program.preassign_label_to_next_insn(b_top));
          }
        } else {
          SeekArgs args{tables, cursor, br.index != nullptr, br.index.get(), table, b_end, b_top};
          TRY(emit_seek(program, t_ctx.resolver, args, br.seek_def));
        }
        const std::size_t r = program.alloc_register();
        if (br.index) {
          program.emit_insn(insn::IdxRowId{cursor, r});
        } else {
          program.emit_insn(insn::RowId{cursor, r});
        }
        const BranchOffset skip_row = program.allocate_label();
        if (intersection && b > 0) {
          const BranchOffset keep = program.allocate_label();
          program.emit_insn(insn::RowSetTest{sets[1 - filling], keep, r, -1});
          program.emit_insn(insn::Goto{skip_row});
          TRY(program.preassign_label_to_next_insn(keep));
        }
        program.emit_insn(insn::RowSetAdd{sets[filling], r});
        TRY(program.preassign_label_to_next_insn(skip_row));
        // A rowid IN branch finds one row per value; the others read on.
        if (!br.in_source || br.index) program.emit_insn(insn::Next{cursor, b_top});
        if (in_source) {
          TRY(program.preassign_label_to_next_insn(*in_skip));
          program.emit_insn(insn::Next{*in_source, *in_next});
        }
        TRY(program.preassign_label_to_next_insn(b_end));
      }
      TRY(program.preassign_label_to_next_insn(labels.loop_start));
      const std::size_t rowid = program.alloc_register();
      program.emit_insn(insn::RowSetRead{sets[filling], labels.loop_end, rowid});
      program.emit_insn(insn::SeekRowid{*c.table, rowid, labels.next});
    } else if (const auto* hj = std::get_if<HashJoinOp>(&table.op.v)) {
      if (!c.table) return ombry::err(VarloError::internal("a hash join needs its table cursor"));
      // The build may spill only when the set-aside probe rows can be
      // replayed: the join's first table is scanned through its own rowid
      // cursor, so a rowid puts the whole prefix back.
      std::optional<std::pair<std::size_t, std::size_t>> grace;
      if (p == 1 && hj->mem_budget != SIZE_MAX) {
        const std::size_t pi = join_order[0].original_idx;
        const JoinedTable& prev = tables.joined_tables[pi];
        const auto* scan = std::get_if<Scan>(&prev.op.v);
        if (scan && std::holds_alternative<Scan::BTreeTable>(scan->v) && prev.btree() &&
            prev.btree()->has_rowid && !prev.table.subquery()) {
          const TableCursors pc = TRY(resolve_cursors(program, prev));
          if (pc.table && !pc.index) grace = std::pair{pi, *pc.table};
        }
      }
      TRY(emit_hash_join_open(program, t_ctx, tables, table, *hj, where_clause, labels, *c.table,
                              ti, grace));
    } else {
      return ombry::err(VarloError::parse("index-method and hash-join access: not supported yet"));
    }

    TRY(emit_conditions(program, t_ctx, tables, join_order, where_clause, p, labels.next, true));
    // The stored row the ON terms accepted is no unmatched row of a full join.
    if (t_ctx.hash_full.contains(ti))
      program.emit_insn(insn::HashMarkMatched{table.internal_id.value});
    if (left_meta) {
      TRY(program.preassign_label_to_next_insn(left_meta->label_match_flag_set_true));
      program.emit_insn(insn::Integer{1, left_meta->reg_match_flag});
    }
    TRY(emit_conditions(program, t_ctx, tables, join_order, where_clause, p, labels.next, false));
    if (join_type_of(tables, ti) == JoinType::Anti) {
      // A match rejects the outer row.
      const auto& meta = t_ctx.semi_anti_metadata[ti];
      if (!meta)
        return ombry::err(VarloError::internal("anti-join must have SemiAntiJoinMetadata"));
      program.add_comment("anti-join: match found, skip outer row");
      program.emit_insn(insn::Goto{meta->label_next_outer});
    }
  }
  return {};
}

namespace {

// After the probe loop: each partition that went to disk is read back and
// the probe rows set aside for it are replayed, each one putting the probe
// table's cursor back on its row and probing again; the match loop and the
// unmatched-row handling of the first pass run unchanged, and end at the
// next set-aside row while the pass register is set.
VResult<void> emit_hash_grace_loop(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                   std::size_t hashed, const TranslateCtx::HashGraceMeta& g) {
  const emitter::LoopLabels& hl = t_ctx.loop_labels[hashed];
  const auto id = static_cast<std::uint16_t>(g.hash_table_id);
  const BranchOffset done = program.allocate_label();
  const BranchOffset load = program.allocate_label();
  const BranchOffset advance = program.allocate_label();
  const BranchOffset finish = program.allocate_label();
  program.emit_insn(insn::HashGraceInit{id, done});
  program.emit_insn(insn::Integer{1, g.pass_reg});
  TRY(program.preassign_label_to_next_insn(load));
  program.emit_insn(insn::HashGraceLoadPartition{id, finish});
  TRY(program.preassign_label_to_next_insn(g.next_probe));
  program.emit_insn(insn::HashGraceNextProbe{
      id, static_cast<std::uint16_t>(g.key_reg), static_cast<std::uint16_t>(g.num_keys),
      static_cast<std::uint16_t>(g.probe_rowid_reg), advance});
  program.emit_insn(insn::SeekRowid{g.probe_cursor, g.probe_rowid_reg, g.next_probe});
  if (g.match_flag_reg) program.emit_insn(insn::Integer{0, *g.match_flag_reg});
  program.emit_insn(insn::Integer{0, g.dest_reg});
  program.emit_insn(insn::HashProbe{
      id, static_cast<std::uint16_t>(g.key_reg), static_cast<std::uint16_t>(g.num_keys),
      static_cast<std::uint16_t>(g.dest_reg), hl.loop_end, std::nullopt, 0, std::nullopt});
  program.emit_insn(insn::Goto{hl.loop_start});
  TRY(program.preassign_label_to_next_insn(advance));
  program.emit_insn(insn::HashGraceAdvancePartition{id, finish});
  program.emit_insn(insn::Goto{load});
  TRY(program.preassign_label_to_next_insn(finish));
  program.emit_insn(insn::Integer{0, g.pass_reg});
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

// After a full join's prefix loops: every stored row that no prefix row
// matched runs the rest of the nest once, the prefix tables reading NULLs,
// from the point where an accepted match goes on (the WHERE terms of the
// join's level, the inner loops, the body). Each such row ends back at the
// join's advance, which moves on to the next unmatched row.
VResult<void> emit_full_join_unmatched(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                       const TableReferences& tables,
                                       const std::vector<JoinOrderMember>& join_order,
                                       std::size_t hashed, const TranslateCtx::HashFullMeta& meta) {
  const JoinedTable& table = tables.joined_tables[hashed];
  const std::size_t id = table.internal_id.value;
  const auto& left = t_ctx.meta_left_joins[hashed];
  auto reg = t_ctx.hash_join_rowid_regs.find(id);
  if (!left || reg == t_ctx.hash_join_rowid_regs.end())
    return ombry::err(VarloError::internal("a full join closes without its probe"));
  const TableCursors hc = TRY(resolve_cursors(program, table));
  if (!hc.table) return ombry::err(VarloError::internal("a hash join needs its table cursor"));
  for (const JoinOrderMember& m : join_order) {
    if (m.original_idx == hashed) break;
    const JoinedTable& prev = tables.joined_tables[m.original_idx];
    const TableCursors c = TRY(resolve_cursors(program, prev));
    if (c.table) program.emit_insn(insn::NullRow{*c.table});
    if (c.index) program.emit_insn(insn::NullRow{*c.index});
    if (const auto* fs = static_cast<const FromClauseSubquery*>(prev.table.subquery());
        fs && fs->result_columns_start_reg && !fs->columns.empty()) {
      const std::size_t first = *fs->result_columns_start_reg;
      const std::size_t n = fs->columns.size();
      program.emit_insn(
          insn::Null{first, n > 1 ? std::optional<std::size_t>(first + n - 1) : std::nullopt});
    }
  }
  const BranchOffset done = program.allocate_label();
  const BranchOffset row = program.allocate_label();
  program.emit_insn(insn::Integer{1, meta.unmatched_reg});
  program.emit_insn(insn::HashScanUnmatched{id, reg->second, done, std::nullopt, 0});
  TRY(program.preassign_label_to_next_insn(row));
  program.emit_insn(insn::SeekRowid{*hc.table, reg->second, meta.next_unmatched});
  program.emit_insn(insn::Goto{left->label_match_flag_set_true});
  TRY(program.preassign_label_to_next_insn(meta.next_unmatched));
  program.emit_insn(insn::HashNextUnmatched{id, reg->second, done, std::nullopt, 0});
  program.emit_insn(insn::Goto{row});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::Integer{0, meta.unmatched_reg});
  return {};
}

}  // namespace

VResult<void> CloseLoop::emit(TranslateCtx& t_ctx, vdbe::ProgramBuilder& program,
                              const TableReferences& tables,
                              const std::vector<JoinOrderMember>& join_order,
                              const OperationMode& mode) {
  (void)mode;
  for (std::size_t p = join_order.size(); p-- > 0;) {
    const std::size_t ti = join_order[p].original_idx;
    if (ti >= t_ctx.loop_labels.size())
      return ombry::err(VarloError::internal("source has no loop labels"));
    const JoinedTable& table = tables.joined_tables[ti];
    const emitter::LoopLabels labels = t_ctx.loop_labels[ti];
    const TableCursors c = TRY(resolve_cursors(program, table));
    const JoinType jt = join_type_of(tables, ti);
    const bool semi_or_anti = jt == JoinType::Semi || jt == JoinType::Anti;
    const auto& semi_meta = t_ctx.semi_anti_metadata[ti];
    if (semi_or_anti) {
      // Once the body has run for an outer row, that row is finished.
      if (!semi_meta)
        return ombry::err(VarloError::internal("semi/anti-join must have SemiAntiJoinMetadata"));
      program.add_comment(jt == JoinType::Semi ? "semi-join: early out after first match"
                                               : "anti-join: exit body, next outer row");
      program.emit_insn(insn::Goto{semi_meta->label_next_outer});
    }
    TRY(program.preassign_label_to_next_insn(labels.next));
    // A semi- or anti-joined row is abandoned by advancing its outer table.
    for (const auto& m : t_ctx.semi_anti_metadata) {
      if (m && m->outer_table_index == ti)
        TRY(program.preassign_label_to_next_insn(m->label_next_outer));
    }
    auto advance = [&](std::size_t cursor, IterationDirection dir) {
      if (dir == IterationDirection::Forwards) {
        program.emit_insn(insn::Next{cursor, labels.loop_start});
      } else {
        program.emit_insn(insn::Prev{cursor, labels.loop_start});
      }
    };
    if (auto* scan = std::get_if<Scan>(&table.op.v);
        scan && std::holds_alternative<Scan::Subquery>(scan->v)) {
      program.emit_insn(insn::Goto{labels.loop_start});
    } else if (auto* scan = std::get_if<Scan>(&table.op.v);
               scan && std::holds_alternative<Scan::VirtualTable>(scan->v)) {
      if (!c.table) return ombry::err(VarloError::internal("a virtual table needs its cursor"));
      program.emit_insn(insn::VNext{*c.table, labels.loop_start});
    } else if (auto* scan = std::get_if<Scan>(&table.op.v)) {
      auto* bt = std::get_if<Scan::BTreeTable>(&scan->v);
      const auto cursor = c.index ? c.index : c.table;
      if (!bt || !cursor)
        return ombry::err(
            VarloError::internal("Either ephemeral or index or table cursor must be opened"));
      advance(*cursor, bt->iter_dir);
    } else if (auto* search = std::get_if<Search>(&table.op.v)) {
      if (auto* seek = std::get_if<Search::Seek>(&search->v)) {
        const auto cursor = seek->index ? c.index : c.table;
        if (!cursor)
          return ombry::err(
              VarloError::internal("Either ephemeral or index or table cursor must be opened"));
        advance(*cursor, seek->seek_def.iter_dir);
      } else if (auto* in = std::get_if<Search::InSeek>(&search->v)) {
        const auto& meta = t_ctx.meta_in_seeks[ti];
        if (!meta) return ombry::err(VarloError::internal("InSeek must have metadata"));
        if (in->index && c.index) program.emit_insn(insn::Next{*c.index, labels.loop_start});
        TRY(program.preassign_label_to_next_insn(meta->in_skip));
        program.emit_insn(insn::Next{meta->source_cursor, meta->in_next});
      }
    } else if (std::holds_alternative<MultiIndexScanOp>(table.op.v)) {
      program.emit_insn(insn::Goto{labels.loop_start});
    } else if (std::holds_alternative<HashJoinOp>(table.op.v)) {
      // The next stored row with the same keys, until there is none.
      const std::size_t id = table.internal_id.value;
      auto reg = t_ctx.hash_join_rowid_regs.find(id);
      if (reg == t_ctx.hash_join_rowid_regs.end())
        return ombry::err(VarloError::internal("a hash join closes without its probe"));
      // While a full join reports its unmatched rows, the next one follows.
      if (auto full = t_ctx.hash_full.find(ti); full != t_ctx.hash_full.end())
        program.emit_insn(insn::If{full->second.unmatched_reg, full->second.next_unmatched, false});
      // An outer join's NULL row matched nothing, and its build may have
      // made no table at all: no next match to look for.
      if (t_ctx.meta_left_joins[ti]) program.emit_insn(insn::IsNull{reg->second, labels.loop_end});
      program.emit_insn(insn::HashNext{id, reg->second, labels.loop_end, std::nullopt, 0});
      program.emit_insn(insn::Goto{labels.loop_start});
    } else if (std::holds_alternative<IndexMethodQuery>(table.op.v)) {
      if (!c.index)
        return ombry::err(VarloError::internal("an index-method access needs its cursor"));
      program.emit_insn(insn::Next{*c.index, labels.loop_start});
    }
    TRY(program.preassign_label_to_next_insn(labels.loop_end));
    if (semi_or_anti) {
      // No match: a semi-joined outer row is dropped, an anti-joined one
      // goes on into the rest of the nest once.
      if (jt == JoinType::Semi) {
        program.add_comment("semi-join: no match, skip outer row");
        program.emit_insn(insn::Goto{semi_meta->label_next_outer});
      } else {
        program.add_comment("anti-join: no match, emit outer row");
        program.emit_insn(insn::Goto{semi_meta->label_body});
      }
    }

    const auto grace_it = t_ctx.hash_grace.find(ti);
    const TranslateCtx::HashGraceMeta* grace =
        grace_it != t_ctx.hash_grace.end() ? &grace_it->second : nullptr;
    // A probe row set aside for the grace passes has not been answered: it
    // is no unmatched row yet.
    const BranchOffset after_unmatched = program.allocate_label();
    if (grace && t_ctx.meta_left_joins[ti]) {
      TRY(program.preassign_label_to_next_insn(
          t_ctx.meta_left_joins[ti]->label_match_flag_check_value));
      program.emit_insn(insn::IsNull{grace->dest_reg, after_unmatched});
    }
    if (const auto& meta = t_ctx.meta_left_joins[ti]) {
      if (!grace) TRY(program.preassign_label_to_next_insn(meta->label_match_flag_check_value));
      const BranchOffset done = program.allocate_label();
      program.emit_insn(insn::IfPos{meta->reg_match_flag, done, 0});
      if (c.table) program.emit_insn(insn::NullRow{*c.table});
      if (c.index) program.emit_insn(insn::NullRow{*c.index});
      if (std::holds_alternative<HashJoinOp>(table.op.v)) {
        auto reg = t_ctx.hash_join_rowid_regs.find(table.internal_id.value);
        if (reg != t_ctx.hash_join_rowid_regs.end())
          program.emit_insn(insn::Null{reg->second, std::nullopt});
      }
      // A subquery's columns live in registers: the unmatched row reads NULLs.
      if (const auto* fs = static_cast<const FromClauseSubquery*>(table.table.subquery());
          fs && fs->result_columns_start_reg && !fs->columns.empty()) {
        const std::size_t first = *fs->result_columns_start_reg;
        const std::size_t n = fs->columns.size();
        program.emit_insn(
            insn::Null{first, n > 1 ? std::optional<std::size_t>(first + n - 1) : std::nullopt});
      }
      program.emit_insn(insn::Goto{meta->label_match_flag_set_true});
      TRY(program.preassign_label_to_next_insn(done));
    }
    TRY(program.preassign_label_to_next_insn(after_unmatched));
    // In the grace passes a replayed probe row is done here.
    if (grace) program.emit_insn(insn::If{grace->pass_reg, grace->next_probe, false});
    for (const auto& [hashed, g] : t_ctx.hash_grace) {
      if (g.probe_table_idx == ti) TRY(emit_hash_grace_loop(program, t_ctx, hashed, g));
    }
    if (p == 0) {
      for (const auto& [hashed, meta] : t_ctx.hash_full)
        TRY(emit_full_join_unmatched(program, t_ctx, tables, join_order, hashed, meta));
    }
  }
  return {};
}

}  // namespace qorda_core::translate::main_loop
