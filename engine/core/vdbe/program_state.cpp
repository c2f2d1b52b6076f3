#include "engine/core/vdbe/program_state.h"

#include <algorithm>

#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/types/compare.h"

#include "engine/core/vdbe/index_method_cursor.h"
#include "engine/core/vdbe/sorter.h"
#include "engine/core/vdbe/vtab_cursor.h"

namespace qorda_core::vdbe {

namespace {

VarloError out_of_range(std::size_t index, std::size_t count) {
  return VarloError::internal("register index out of range: " + std::to_string(index) +
                              " (registers: " + std::to_string(count) + ")");
}

}  // namespace

Cursor Cursor::btree(std::unique_ptr<storage::btree::CursorTrait> c) {
  Cursor k;
  k.kind_ = Kind::BTree;
  k.btree_ = std::move(c);
  return k;
}

Cursor Cursor::pseudo(PseudoCursor p) {
  Cursor k;
  k.kind_ = Kind::Pseudo;
  k.pseudo_ = p;
  return k;
}

Cursor Cursor::sorter(std::unique_ptr<Sorter> s) {
  Cursor k;
  k.kind_ = Kind::Sorter;
  k.sorter_ = std::move(s);
  return k;
}

Cursor Cursor::virtual_table(std::unique_ptr<VirtualCursor> v) {
  Cursor k;
  k.kind_ = Kind::Virtual;
  k.virtual_ = std::move(v);
  return k;
}

Cursor Cursor::index_method(std::unique_ptr<IndexMethodCursor> m) {
  Cursor k;
  k.kind_ = Kind::IndexMethod;
  k.index_method_ = std::move(m);
  return k;
}

Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

std::string_view ActiveOpState::kind_name(Kind k) {
  static constexpr std::string_view kNames[] = {
      "None",          "ClearBtree", "Delete",        "Destroy",   "IdxDelete",   "IntegrityCheck",
      "OpenEphemeral", "Program",    "NewRowid",      "IdxInsert", "Insert",      "NoConflict",
      "Column",        "RowId",      "Transaction",   "Attach",    "JournalMode", "ParseSchema",
      "HashBuild",     "HashProbe",  "InitCdcVersion"};
  return kNames[static_cast<std::size_t>(k)];
}

VResult<ActiveOpState*> ActiveOpState::get(Kind k) {
  if (kind == Kind::None) {
    clear();
    kind = k;
    return this;
  }
  if (kind == k) return this;
  return ombry::err(VarloError::internal(
      "internal error: entered unreachable code: active opcode state mismatch: expected " +
      std::string(kind_name(k)) + ", got " + std::string(kind_name(kind))));
}

ProgramState::ProgramState(std::size_t register_count, std::size_t cursor_count)
    : registers(register_count),
      cursors(cursor_count),
      sequence_counters(cursor_count, 0),
      deferred_seeks(cursor_count) {}

void ProgramState::reset(std::optional<std::size_t> register_count,
                         std::optional<std::size_t> cursor_count) {
  pending_io.reset();
  pc = 0;
  if (json_cache.cache) json_cache.cache->reset();
  if (cursor_count) {
    // Another program: no cursor of the last one is taken back.
    reusable_cursors.clear();
    cursors.resize(*cursor_count);
    sequence_counters.resize(*cursor_count, 0);
    deferred_seeks.resize(*cursor_count);
  }
  result_row.reset();
  if (register_count) registers.resize(*register_count);
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    auto& c = cursors[i];
    if (!c) continue;
    if (i < reusable_cursors.size()) {
      ReusableCursor& slot = reusable_cursors[i];
      if (slot.opened && c->kind() == Cursor::Kind::BTree && c->as_btree() == slot.opened) {
        std::unique_ptr<storage::btree::CursorTrait> b = c->take_btree();
        // Only B-tree cursors over pages are ever marked reusable.
        if (static_cast<storage::btree::BTreeCursor&>(*b).reset_to_fresh().ok()) {
          slot.parked = std::move(b);
        }
      }
      slot.opened = nullptr;
    }
    c.reset();
  }
  // Most registers of a short statement are NULL again already (the
  // parameters and constants it copied are rewritten next run anyway): the
  // test is inline, and only a register holding something is cleared.
  // The largest record buffer among them, up to a bound, is kept for the
  // next run's MakeRecord.
  constexpr std::size_t kSpareRecordBytes = 64 * 1024;
  for (auto& r : registers) {
    if (r.holds_null()) continue;
    if (r.is_record() && r.record().capacity() > spare_record.capacity() &&
        r.record().capacity() <= kSpareRecordBytes) {
      spare_record = std::move(r.record_mut());
      spare_record.invalidate();
    }
    r.set_null();
  }
  last_compare.reset();
  for (auto& d : deferred_seeks) d.reset();
  ended_coroutines.clear();
  // A statement re-run many times (one INSERT re-bound per row) mostly
  // used none of the structures below: an empty one is left alone rather
  // than cleared, which for the hashed ones would wipe their buckets.
  if (!once_done.empty()) once_done.clear();
  if (!distinct_sets.empty()) distinct_sets.clear();
  if (!hash_tables.empty()) hash_tables.clear();
  if (!bloom_filters.empty()) bloom_filters.clear();
  execution_status = ExecutionStatus::Idle;
  commit_state = CommitState::Ready;
  if (active_op_state.kind != ActiveOpState::Kind::None || active_op_state.record ||
      active_op_state.integrity_walk || active_op_state.nested || active_op_state.statement) {
    active_op_state.clear();
  } else {
    active_op_state.step = 0;
    active_op_state.a = 0;
    active_op_state.b = 0;
  }
  n_change.store(0, std::memory_order_relaxed);
  pending_total_changes.store(0, std::memory_order_relaxed);
  statement_open = false;
  mv_statement_store.reset();
  mv_statement_tx = 0;
  if (!savepoint_pagers.empty()) savepoint_pagers.clear();
  checkpoint_pager.reset();
  halt_resolution.reset();
  pending_cdc_info.reset();
  began_write = false;
  current_collation = types::CollationSeq::binary();
  if (!rowsets.empty()) rowsets.clear();
  fk_immediate = 0;
  fk_deferred_delta = 0;
  fk_deferred_imm_delta = 0;
  if (!window_partitions.empty()) window_partitions.clear();
  if (!subprogram_statements.empty()) subprogram_statements.clear();
}

bool ProgramState::DistinctKeyLess::operator()(const std::vector<types::Value>& a,
                                               const std::vector<types::Value>& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto coll = i < collations->size() ? (*collations)[i] : types::CollationSeq::binary();
    const auto o = types::compare_immutable_single(a[i], b[i], coll);
    if (o != 0) return o < 0;
  }
  return a.size() < b.size();
}

void BoundParameters::set(std::size_t index, types::Value value) {
  if (index == 0) return;
  if (slots_.size() < index) slots_.resize(index);
  Slot& s = slots_[index - 1];
  s.value = std::move(value);
  s.bound = true;
}

void BoundParameters::assign(std::size_t index, const types::ValueRef& v) {
  if (index == 0) return;
  if (slots_.size() < index) slots_.resize(index);
  Slot& s = slots_[index - 1];
  s.bound = true;
  types::Value& cur = s.value;
  switch (v.kind()) {
    case types::ValueKind::Null:
      if (!cur.is_null()) cur = types::Value::null();
      return;
    case types::ValueKind::Numeric:
      if (cur.is_numeric()) {
        cur.as_numeric_mut() = v.as_numeric();
        return;
      }
      break;
    case types::ValueKind::Text:
      // Written in place only over a modest text, so the room kept stays
      // modest too (see clear).
      if (cur.is_text() && cur.as_text().value().size() <= kKeptBytes) {
        cur.as_text_mut().assign(v.text_view(), v.subtype());
        return;
      }
      break;
    case types::ValueKind::Blob:
      if (cur.is_blob() && cur.as_blob().capacity() <= kKeptBytes) {
        const auto bytes = v.bytes();
        cur.as_blob_mut().assign(bytes.begin(), bytes.end());
        return;
      }
      break;
  }
  cur = v.to_owned();
}

void BoundParameters::clear() {
  for (Slot& s : slots_) {
    s.bound = false;
    const types::Value& v = s.value;
    if ((v.is_text() && v.as_text().value().size() > kKeptBytes) ||
        (v.is_blob() && v.as_blob().capacity() > kKeptBytes)) {
      s.value = types::Value::null();
    }
  }
}

VarloError ProgramState::register_out_of_range(std::size_t index) const {
  return out_of_range(index, registers.size());
}

VarloError ProgramState::cursor_not_open(std::size_t id) const {
  return VarloError::internal("cursor " + std::to_string(id) + " is not open");
}

VResult<storage::btree::CursorTrait*> ProgramState::btree_cursor(std::size_t id) {
  Cursor* c = TRY(cursor(id));
  if (!c->as_btree()) {
    return ombry::err(
        VarloError::internal("cursor " + std::to_string(id) + " is not a B-tree cursor"));
  }
  return c->as_btree();
}

}  // namespace qorda_core::vdbe

namespace qorda_core::vdbe {

std::strong_ordering ExternalCollation::order(const types::ValueRef& a,
                                              const types::ValueRef& b) const {
  if (!a.is_text() || !b.is_text() || compare == nullptr) return types::cmp(a, b);
  const std::string_view x = a.text_view();
  const std::string_view y = b.text_view();
  return compare(ctx, x.data(), x.size(), y.data(), y.size()) <=> 0;
}

}  // namespace qorda_core::vdbe
