#include "engine/core/vdbe/builder.h"

#include <algorithm>

#include "engine/core/schema/index.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/schema/table.h"
#include "engine/core/vdbe/constant_default.h"
#include "engine/core/vdbe/index_method_cursor.h"

namespace qorda_core::vdbe {

namespace ast = qorda_parser::ast;

namespace {

VarloError unreachable(std::string text) {
  return VarloError::internal("internal error: entered unreachable code: " + std::move(text));
}

// The instruction's own verdict on whether it leaves the database unchanged.
bool insn_is_readonly(const Insn& insn) {
  switch (insn_kind(insn)) {
    case InsnKind::Checkpoint:
    case InsnKind::VCreate:
    case InsnKind::VUpdate:
    case InsnKind::VDestroy:
    case InsnKind::VRename:
    case InsnKind::Insert:
    case InsnKind::Delete:
    case InsnKind::IdxDelete:
    case InsnKind::OpenWrite:
    case InsnKind::CreateBtree:
    case InsnKind::IndexMethodCreate:
    case InsnKind::IndexMethodDestroy:
    case InsnKind::IndexMethodOptimize:
    case InsnKind::ClearBtree:
    case InsnKind::Destroy:
    case InsnKind::DropTable:
    case InsnKind::DropView:
    case InsnKind::DropIndex:
    case InsnKind::DropTrigger:
    case InsnKind::DropType:
    case InsnKind::AddSequence:
    case InsnKind::DropSequence:
    case InsnKind::SequenceBeginInnerTx:
    case InsnKind::SequenceCommitInnerTx:
    case InsnKind::SequenceComputeNext:
    case InsnKind::SetSequenceCurrval:
    case InsnKind::SequenceTrackAllocation:
    case InsnKind::SequenceRegisterAllocation:
    case InsnKind::AddType:
    case InsnKind::ParseSchema:
    case InsnKind::PopulateMaterializedViews:
    case InsnKind::SetCookie:
    case InsnKind::RenameTable:
    case InsnKind::DropColumn:
    case InsnKind::AddColumn:
    case InsnKind::AlterColumn:
    case InsnKind::JournalMode:
    case InsnKind::Vacuum:
      return false;
    case InsnKind::Transaction: {
      auto m = insn.as<insn::Transaction>()->tx_mode;
      return m == TransactionMode::None || m == TransactionMode::Read;
    }
    case InsnKind::Program: {
      const auto& p = insn.as<insn::Program>()->program;
      if (p.is_pending() || !p.held()) return false;
      return p.held()->readonly;
    }
    case InsnKind::MaxPgcnt:
      return insn.as<insn::MaxPgcnt>()->new_max == 0;
    default:
      return true;
  }
}

void set_bit(std::vector<bool>& bits, std::size_t i) {
  if (bits.size() <= i) bits.resize(i + 1, false);
  bits[i] = true;
}

bool has_bit(const std::vector<bool>& bits, std::size_t i) { return i < bits.size() && bits[i]; }

}  // namespace

ProgramBuilder::ProgramBuilder(QueryMode mode, BuilderCapacityHints hints,
                               std::shared_ptr<const schema::Trigger> trig, bool is_subprogram)
    : query_mode(mode), resolve_type(static_cast<ResolveType>(1)), trigger(std::move(trig)) {
  flags.is_subprogram = is_subprogram;
  extend(hints);
}

void ProgramBuilder::extend(BuilderCapacityHints hints) {
  insns_.reserve(insns_.size() + hints.insns);
  cursor_ref_.reserve(cursor_ref_.size() + hints.cursors);
  label_targets_.reserve(label_targets_.size() + hints.labels);
}

void ProgramBuilder::emit_insn(Insn insn) {
  flags.readonly = flags.readonly && insn_is_readonly(insn);
  if (insn_kind(insn) == InsnKind::Function) uses_function = true;
  const std::size_t index = insns_.size();
  insns_.emplace_back(std::move(insn), index);
}

bool ProgramBuilder::reopen_for_write(std::size_t cursor_id) {
  for (auto& entry : insns_) {
    const auto* open = entry.first.get_if<insn::OpenRead>();
    if (!open || open->cursor_id != cursor_id) continue;
    entry.first = insn::OpenWrite{cursor_id, RegisterOrLiteral::literal(open->root_page), open->db};
    flags.readonly = false;
    return true;
  }
  return false;
}

void ProgramBuilder::emit_no_constant_insn(Insn insn) {
  if (!constant_spans_.empty() && constant_spans_.back().second != kOpenSpan) {
    constant_span_end_all();
  }
  emit_insn(std::move(insn));
}

void ProgramBuilder::add_comment(std::string text) {
  if (query_mode == QueryMode::Normal) return;
  comments_.emplace_back(static_cast<std::uint32_t>(insns_.size()), std::move(text));
}

std::size_t ProgramBuilder::constant_span_start() {
  constant_spans_.emplace_back(insns_.size(), kOpenSpan);
  return constant_spans_.size() - 1;
}

VResult<void> ProgramBuilder::constant_span_end(std::size_t span) {
  if (span >= constant_spans_.size()) {
    return ombry::err(unreachable("constant span index out of range"));
  }
  auto& s = constant_spans_[span];
  if (s.second == kOpenSpan) s.second = insns_.empty() ? 0 : insns_.size() - 1;
  return {};
}

void ProgramBuilder::constant_span_end_all() {
  for (auto& s : constant_spans_) {
    if (s.second == kOpenSpan) s.second = insns_.empty() ? 0 : insns_.size() - 1;
  }
}

bool ProgramBuilder::constant_span_is_open() const {
  return !constant_spans_.empty() && constant_spans_.back().second == kOpenSpan;
}

void ProgramBuilder::mark_last_insn_constant() {
  if (constant_span_is_open() || insns_.empty()) return;
  const std::uint64_t last = insns_.size() - 1;
  constant_spans_.emplace_back(last, last);
}

BranchOffset ProgramBuilder::allocate_label() {
  label_targets_.emplace_back(std::nullopt);
  return BranchOffset::label(static_cast<std::uint32_t>(label_targets_.size() - 1));
}

VResult<void> ProgramBuilder::preassign_label_to_next_insn(BranchOffset label) {
  if (!label.is_label()) {
    return ombry::err(
        unreachable("preassign_label_to_next_insn requires a Label, got " + label.debug()));
  }
  if (label.raw() >= label_targets_.size()) {
    return ombry::err(unreachable("label number out of range: " + std::to_string(label.raw())));
  }
  // Placed behind the last emitted instruction; before any (never happens
  // after the prologue) it designates instruction 0.
  label_targets_[label.raw()] = insns_.empty() ? std::numeric_limits<std::uint32_t>::max()
                                               : static_cast<std::uint32_t>(insns_.size() - 1);
  return {};
}

VResult<void> ProgramBuilder::link_label_to_other_label(BranchOffset dest, std::uint32_t anchor) {
  if (!dest.is_label()) {
    return ombry::err(
        unreachable("link_label_to_other_label dest must be a Label, got " + dest.debug()));
  }
  if (anchor >= label_targets_.size() || !label_targets_[anchor]) {
    return ombry::err(VarloError::internal("anchor label must already be preassigned/resolved"));
  }
  if (dest.raw() >= label_targets_.size()) {
    return ombry::err(unreachable("label number out of range: " + std::to_string(dest.raw())));
  }
  label_targets_[dest.raw()] = label_targets_[anchor];
  return {};
}

VResult<void> ProgramBuilder::resolve_labels() {
  auto resolve = [&](BranchOffset& b, std::string_view insn_name) -> VResult<void> {
    if (!b.is_label()) return {};
    const std::uint32_t n = b.raw();
    if (n >= label_targets_.size() || !label_targets_[n]) {
      return ombry::err(VarloError::corrupt("Reference to undefined or unresolved label in " +
                                            std::string(insn_name) + ": " + std::to_string(n)));
    }
    // An entry of UINT32_MAX (placed before any instruction) wraps to 0.
    b = BranchOffset::offset(*label_targets_[n] + 1);
    return {};
  };
  for (auto& [insn, emission] : insns_) {
    (void)emission;
    const std::string_view name = insn_name(insn);
    VResult<void> result;
    visit_insn(insn, [&](auto& k) {
      insn::for_each_field_mut(k, [&](std::string_view, auto& field) {
        if (!result.ok()) return;
        using F = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<F, BranchOffset>) {
          result = resolve(field, name);
        } else if constexpr (std::is_same_v<F, OptBranch>) {
          if (field) result = resolve(*field, name);
        } else if constexpr (std::is_same_v<F, HashDistinctDataRef>) {
          if (field && field->target_pc.is_label()) {
            auto copy = std::make_shared<HashDistinctData>(*field);
            result = resolve(copy->target_pc, name);
            field = std::move(copy);
          }
        }
      });
    });
    TRY(std::move(result));
  }
  label_targets_.clear();
  return {};
}

void ProgramBuilder::emit_explain(bool push, std::string detail) {
  if (query_mode != QueryMode::ExplainQueryPlan) return;
  const std::size_t idx = insns_.size();
  emit_insn(insn::Explain{idx, current_parent_explain_idx, std::move(detail)});
  if (push) current_parent_explain_idx = idx;
}

VResult<void> ProgramBuilder::pop_current_parent_explain() {
  if (query_mode != QueryMode::ExplainQueryPlan || !current_parent_explain_idx) return {};
  const std::size_t p = *current_parent_explain_idx;
  if (p >= insns_.size()) return ombry::err(unreachable("explain index out of range"));
  const auto* e = insns_[p].first.get_if<insn::Explain>();
  if (!e) {
    return ombry::err(unreachable("current_parent_explain_idx must point to an Explain insn"));
  }
  current_parent_explain_idx = e->p2;
  return {};
}

VResult<std::size_t> ProgramBuilder::alloc_hash_table_id() {
  if (next_hash_table_id_ == ~std::uint64_t{0}) {
    return ombry::err(VarloError::internal("hash table id overflow"));
  }
  return static_cast<std::size_t>(next_hash_table_id_++);
}

std::size_t ProgramBuilder::alloc_cursor_id(CursorType type) {
  cursor_ref_.emplace_back(std::nullopt, std::move(type));
  return cursor_ref_.size() - 1;
}

VResult<std::size_t> ProgramBuilder::alloc_cursor_id_keyed(CursorKey key, CursorType type) {
  for (const auto& [k, t] : cursor_ref_) {
    (void)t;
    if (k && *k == key) return ombry::err(VarloError::internal("duplicate cursor key"));
  }
  cursor_ref_.emplace_back(std::move(key), std::move(type));
  return cursor_ref_.size() - 1;
}

std::size_t ProgramBuilder::alloc_cursor_id_keyed_if_not_exists(CursorKey key, CursorType type) {
  if (auto id = resolve_cursor_id_safe(key)) return *id;
  cursor_ref_.emplace_back(std::move(key), std::move(type));
  return cursor_ref_.size() - 1;
}

std::size_t ProgramBuilder::alloc_cursor_index(std::optional<CursorKey> key, IndexRef index) {
  cursor_ref_.emplace_back(std::move(key), CursorType::btree_index(std::move(index)));
  return cursor_ref_.size() - 1;
}

std::optional<std::size_t> ProgramBuilder::resolve_cursor_id_safe(const CursorKey& key) const {
  if (!key.index && !key.is_build && !cursor_overrides.empty()) {
    auto it = cursor_overrides.find(key.table_reference_id.value);
    if (it != cursor_overrides.end()) return it->second;
  }
  for (std::size_t i = 0; i < cursor_ref_.size(); ++i) {
    if (cursor_ref_[i].first && *cursor_ref_[i].first == key) return i;
  }
  return std::nullopt;
}

VResult<std::size_t> ProgramBuilder::resolve_cursor_id(const CursorKey& key) const {
  if (auto id = resolve_cursor_id_safe(key)) return *id;
  return ombry::err(VarloError::internal("Cursor not found: " + key.debug()));
}

VResult<IndexRef> ProgramBuilder::resolve_index_for_cursor_id(std::size_t cursor_id) const {
  if (cursor_id >= cursor_ref_.size()) {
    return ombry::err(VarloError::internal("Cursor not found: " + std::to_string(cursor_id)));
  }
  const CursorType& t = cursor_ref_[cursor_id].second;
  if (t.kind != CursorType::Kind::BTreeIndex) {
    return ombry::err(VarloError::internal("Cursor is not an index: " + std::to_string(cursor_id)));
  }
  return t.index;
}

std::optional<std::size_t> ProgramBuilder::resolve_any_index_cursor_id_for_table_safe(
    ast::TableInternalId table) const {
  for (std::size_t i = 0; i < cursor_ref_.size(); ++i) {
    const auto& k = cursor_ref_[i].first;
    if (k && k->table_reference_id == table && k->index) return i;
  }
  return std::nullopt;
}

VResult<std::size_t> ProgramBuilder::resolve_any_index_cursor_id_for_table(
    ast::TableInternalId table) const {
  if (auto id = resolve_any_index_cursor_id_for_table_safe(table)) return *id;
  return ombry::err(
      VarloError::internal("No index cursor found for table " + std::to_string(table.value)));
}

std::size_t ProgramBuilder::register_variable(std::optional<std::string> name, std::size_t index) {
  if (!name) {
    parameters_.push_index(index);
    return index;
  }
  return parameters_.push_named(std::move(*name), index);
}

std::optional<std::size_t> ProgramBuilder::get_subquery_result_reg(std::size_t id) const {
  auto it = subquery_result_regs_.find(id);
  if (it == subquery_result_regs_.end()) return std::nullopt;
  return it->second;
}

VResult<void> ProgramBuilder::emit_column(std::size_t cursor, std::size_t column,
                                          std::size_t dest) {
  if (cursor >= cursor_ref_.size()) return ombry::err(VarloError::internal("cursor_id is valid"));
  const CursorType& t = cursor_ref_[cursor].second;
  std::size_t stored = column;
  const ast::Expr* default_expr = nullptr;
  Affinity affinity = Affinity::Kind::Blob;
  switch (t.kind) {
    case CursorType::Kind::BTreeTable:
    case CursorType::Kind::MaterializedView: {
      if (!t.table || column >= t.table->columns.size()) {
        return ombry::err(VarloError::internal("column index out of bounds"));
      }
      const schema::Column& c = t.table->columns[column];
      if (t.kind == CursorType::Kind::BTreeTable) {
        // A STORED generated column has its slot; a virtual one has none.
        if (c.is_virtual_generated()) {
          return ombry::err(VarloError::internal(
              "emit_column called with virtual generated column index | column_index=" +
              std::to_string(column)));
        }
        if (column < t.table->logical_to_physical_map.size()) {
          stored = t.table->logical_to_physical_map[column];
        }
      }
      if (c.default_value) default_expr = c.default_value->get();
      affinity = c.affinity();
      break;
    }
    case CursorType::Kind::BTreeIndex: {
      if (!t.index || column >= t.index->columns.size()) {
        return ombry::err(VarloError::internal("column index out of bounds"));
      }
      const auto& ic = t.index->columns[column];
      if (ic.default_value) default_expr = ic.default_value->get();
      break;
    }
    default:
      break;
  }
  std::optional<types::Value> default_value;
  if (default_expr) {
    // A default that needs a row or the clock gives the field no fallback.
    if (auto v = eval_constant_default_value(*default_expr); v.ok()) {
      auto converted = affinity.convert(v.value().as_ref());
      default_value = converted ? std::move(*converted) : std::move(v.value());
    }
  }
  if (flags.omit_next_column_default) {
    flags.omit_next_column_default = false;
    default_value.reset();
  }
  emit_insn(insn::Column{cursor, stored, dest, std::move(default_value)});
  return {};
}

VResult<void> ProgramBuilder::emit_column_or_rowid(std::size_t cursor, std::size_t column,
                                                   std::size_t dest) {
  if (cursor >= cursor_ref_.size()) return ombry::err(VarloError::internal("cursor_id is valid"));
  const CursorType& t = cursor_ref_[cursor].second;
  if (t.kind == CursorType::Kind::BTreeTable) {
    if (!t.table || column >= t.table->columns.size()) {
      return ombry::err(VarloError::internal("column index out of bounds"));
    }
    if (t.table->columns[column].is_rowid_alias()) {
      flags.omit_next_column_default = false;
      emit_insn(insn::RowId{cursor, dest});
      return {};
    }
  }
  return emit_column(cursor, column, dest);
}

VResult<void> ProgramBuilder::emit_column_has_field(std::size_t cursor, std::size_t column,
                                                    BranchOffset target) {
  if (cursor >= cursor_ref_.size()) return ombry::err(VarloError::internal("cursor_id is valid"));
  const CursorType& t = cursor_ref_[cursor].second;
  std::size_t stored = column;
  if (t.kind == CursorType::Kind::BTreeTable) {
    if (!t.table || column >= t.table->columns.size()) {
      return ombry::err(VarloError::internal("column index out of bounds"));
    }
    if (column < t.table->logical_to_physical_map.size()) {
      stored = t.table->logical_to_physical_map[column];
    }
  }
  emit_insn(insn::ColumnHasField{cursor, stored, target});
  return {};
}

void ProgramBuilder::emit_column_affinity(std::size_t reg, Affinity affinity) {
  emit_insn(insn::Affinity{reg, 1, std::string(1, affinity.to_char())});
}

void ProgramBuilder::prologue() {
  if (flags.is_subprogram) {
    init_label_ = allocate_label();
    emit_insn(insn::Init{init_label_});
    (void)preassign_label_to_next_insn(init_label_);
    body_start_ = BranchOffset::offset(static_cast<std::uint32_t>(insns_.size()));
    return;
  }
  if (nesting_depth != 0) return;
  init_label_ = allocate_label();
  emit_insn(insn::Init{init_label_});
  body_start_ = BranchOffset::offset(static_cast<std::uint32_t>(insns_.size()));
}

void ProgramBuilder::begin_read_on_database(std::size_t db, std::uint32_t schema_cookie) {
  if (txn_mode == TransactionMode::None) txn_mode = TransactionMode::Read;
  set_bit(read_databases_, db);
  if (db != 0) read_cookies_[db] = schema_cookie;
}

void ProgramBuilder::begin_write_on_database(std::size_t db, std::uint32_t schema_cookie) {
  txn_mode = TransactionMode::Write;
  set_bit(write_databases_, db);
  if (db != 0) write_cookies_[db] = schema_cookie;
}

VResult<void> ProgramBuilder::epilogue(std::uint32_t schema_cookie) {
  if (flags.is_subprogram) {
    emit_insn(insn::Halt{0, trigger ? "trigger" : "fk action", std::nullopt, std::nullopt});
    return {};
  }
  if (nesting_depth != 0) return {};
  emit_insn(insn::Halt{0, flags.rollback_on_halt ? "rollback" : "", std::nullopt, std::nullopt});
  TRY(preassign_label_to_next_insn(init_label_));
  if (txn_mode != TransactionMode::None) {
    auto cookie_of = [&](std::size_t d, const std::map<std::size_t, std::uint32_t>& m) {
      if (d == 0) return schema_cookie;
      auto it = m.find(d);
      return it == m.end() ? 0u : it->second;
    };
    for (std::size_t d = 0; d < write_databases_.size(); ++d) {
      if (!write_databases_[d]) continue;
      emit_insn(insn::Transaction{d, txn_mode, cookie_of(d, write_cookies_)});
    }
    for (std::size_t d = 0; d < read_databases_.size(); ++d) {
      if (!read_databases_[d] || has_bit(write_databases_, d)) continue;
      emit_insn(insn::Transaction{d, TransactionMode::Read, cookie_of(d, read_cookies_)});
    }
  }
  if (!constant_spans_.empty()) {
    // One list of the exact size (and room for the closing Goto), the body
    // first and the constants after it: a long program is held at most
    // twice while it is reordered, never in growing copies.
    std::vector<bool> constant(insns_.size(), false);
    std::size_t span = 0;
    for (std::size_t p = 0; p < insns_.size(); ++p) {
      const std::uint64_t e = insns_[p].second;
      while (span < constant_spans_.size() && constant_spans_[span].second < e) ++span;
      constant[p] = span < constant_spans_.size() && constant_spans_[span].first <= e &&
                    constant_spans_[span].first <= constant_spans_[span].second;
    }
    std::vector<std::pair<Insn, std::size_t>> ordered;
    ordered.reserve(insns_.size() + 1);
    for (const bool second : {false, true}) {
      for (std::size_t p = 0; p < insns_.size(); ++p) {
        if (constant[p] == second) ordered.push_back(std::move(insns_[p]));
      }
    }
    insns_ = std::move(ordered);
    std::vector<std::uint32_t> map(insns_.size());
    for (std::size_t p = 0; p < insns_.size(); ++p) {
      map[insns_[p].second] = static_cast<std::uint32_t>(p);
    }
    for (auto& l : label_targets_) {
      if (l && *l < map.size()) l = map[*l];
    }
    for (auto& c : comments_) {
      if (c.first < map.size()) c.first = map[c.first];
    }
    if (query_mode == QueryMode::ExplainQueryPlan) {
      if (current_parent_explain_idx && *current_parent_explain_idx < map.size()) {
        current_parent_explain_idx = map[*current_parent_explain_idx];
      }
      for (std::size_t p = 0; p < insns_.size(); ++p) {
        if (auto* e = insns_[p].first.get_if<insn::Explain>()) {
          e->p1 = p;
          if (e->p2 && *e->p2 < map.size()) e->p2 = map[*e->p2];
        }
      }
    }
  }
  emit_insn(insn::Goto{body_start_});
  return {};
}

VResult<PreparedProgram> ProgramBuilder::build_prepared_program(ProgramBuilder&& b,
                                                                PrepareContext context,
                                                                bool change_cnt_on,
                                                                std::string_view sql) {
  TRY(b.resolve_labels());
  b.parameters_.dedup_consecutive();
  PreparedProgram p;
  p.max_registers = b.next_free_register_;
  p.insns = std::move(b.insns_);
  p.cursor_ref = std::move(b.cursor_ref_);
  p.comments = std::move(b.comments_);
  p.parameters = std::move(b.parameters_);
  p.change_cnt_on = change_cnt_on;
  p.readonly = b.flags.readonly;
  p.result_columns = std::move(b.result_columns);
  p.sql = std::string(sql);
  p.needs_stmt_subtransactions = std::make_shared<std::atomic<bool>>(
      b.txn_mode == TransactionMode::Write && b.flags.stmt_journal_possible &&
      (b.flags.stmt_journal_always || b.uses_function));
  p.writes_unjournaled = b.txn_mode == TransactionMode::Write && b.flags.stmt_journal_possible &&
                         !p.needs_stmt_subtransactions->load();
  p.trigger = std::move(b.trigger);
  p.is_subprogram = b.flags.is_subprogram;
  p.reads_damaged_trees = b.flags.reads_damaged_trees;
  p.resolve_type = b.resolve_type;
  p.prepare_context = context;
  p.write_databases = std::move(b.write_databases_);
  p.read_databases = std::move(b.read_databases_);
  return p;
}

VResult<Program> ProgramBuilder::build(ProgramBuilder&& b,
                                       std::shared_ptr<ConnectionPort> connection,
                                       bool change_cnt_on, std::string_view sql) {
  PrepareContext ctx;
  if (connection) {
    ctx.database_ptr = connection->database_identity();
    ctx.generation = connection->schema_generation();
  }
  auto prepared = TRY(build_prepared_program(std::move(b), ctx, change_cnt_on, sql));
  return Program(std::make_shared<const PreparedProgram>(std::move(prepared)),
                 std::move(connection));
}

// ---------------------------------------------------------------------------

bool CursorKey::operator==(const CursorKey& o) const {
  if (table_reference_id != o.table_reference_id || is_build != o.is_build) return false;
  if (!index && !o.index) return true;
  if (!index || !o.index) return false;
  return index->name == o.index->name;
}

std::string CursorKey::debug() const {
  return "CursorKey { table_reference_id: TableInternalId(" +
         std::to_string(table_reference_id.value) +
         "), index: " + (index ? "Some(\"" + index->name + "\")" : std::string("None")) +
         ", is_build: " + (is_build ? "true" : "false") + " }";
}

CursorType CursorType::btree_index(IndexRef i) {
  const bool method = i && i->index_method && !schema::has_backing_btree(*i);
  return {method ? Kind::IndexMethod : Kind::BTreeIndex, {}, std::move(i), 0, {}};
}

std::string_view CursorType::kind_name() const {
  switch (kind) {
    case Kind::BTreeTable:
      return "BTreeTable";
    case Kind::BTreeIndex:
      return "BTreeIndex";
    case Kind::IndexMethod:
      return "IndexMethod";
    case Kind::Pseudo:
      return "Pseudo";
    case Kind::Sorter:
      return "Sorter";
    case Kind::VirtualTable:
      return "VirtualTable";
    case Kind::MaterializedView:
      return "MaterializedView";
  }
  return "Sorter";
}

namespace {

std::string collation_item(const std::optional<types::CollationSeq>& c) {
  if (!c) return "B";
  switch (c->kind()) {
    case types::CollationSeq::Kind::Unset:
      return "Unset";
    case types::CollationSeq::Kind::Binary:
      return "Binary";
    case types::CollationSeq::Kind::NoCase:
      return "NoCase";
    case types::CollationSeq::Kind::Rtrim:
      return "RTrim";
    default:
      return c->name();
  }
}

}  // namespace

std::string CursorType::get_explain_description() const {
  std::vector<std::string> items;
  std::size_t n = 0;
  if (kind == Kind::BTreeTable && table) {
    bool has_alias = false;
    for (const auto& c : table->columns) {
      items.push_back(collation_item(c.collation()));
      has_alias = has_alias || c.is_rowid_alias();
    }
    n = items.size() + (has_alias ? 0 : 1);
  } else if (kind == Kind::BTreeIndex && index) {
    for (const auto& c : index->columns) {
      items.push_back((c.order == ast::SortOrder::Desc ? "-" : "") + collation_item(c.collation));
    }
    n = items.size() + (index->has_rowid ? 1 : 0);
  } else {
    return "";
  }
  std::string out = "k(" + std::to_string(n) + ",";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i];
  }
  return out + ")";
}

std::string PrepareContext::debug() const {
  return "PrepareContext { database_ptr: " + std::to_string(database_ptr) +
         ", generation: " + std::to_string(generation) + " }";
}

std::optional<std::string_view> PreparedProgram::comment_at(std::uint32_t addr) const {
  for (const auto& [a, text] : comments) {
    if (a == addr) return std::string_view(text);
  }
  return std::nullopt;
}

}  // namespace qorda_core::vdbe
