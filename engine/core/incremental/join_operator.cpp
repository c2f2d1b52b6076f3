#include "engine/core/incremental/join_operator.h"

#include <algorithm>
#include <unordered_map>

#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace qorda_core::incremental {

using types::ImmutableRecord;
using types::SeekKey;
using types::SeekOp;
using types::SeekResult;
using types::Value;
using types::ValueRef;

namespace {

ElementId id_of(const Hash128& h) { return h.uuid; }

Value blob_value(const ElementId& id) { return Value::blob(types::Blob(id.begin(), id.end())); }

// Key equality inside one transaction: no NULLs, numbers by value (an
// integer meets the equal real), texts and blobs by bytes.
bool keys_match(const HashableRow& a, const HashableRow& b) {
  const auto& x = a.values();
  const auto& y = b.values();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].is_null() || y[i].is_null()) return false;
    if (x[i].is_numeric() && y[i].is_numeric()) {
      // Exactly, as SQL compares an integer with a real: through doubles
      // 2^63 - 1 would meet 2^63.
      if (types::cmp(x[i].as_ref(), y[i].as_ref()) != 0) return false;
      continue;
    }
    if (x[i].is_text() && y[i].is_text()) {
      if (x[i].as_text().value() != y[i].as_text().value()) return false;
      continue;
    }
    if (x[i].is_blob() && y[i].is_blob()) {
      if (x[i].as_blob() != y[i].as_blob()) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Equal rows summed in place of their first appearance, cancelled ones
// dropped. Unsummed, a pair that one part of the step retracts before
// another part adds it (a row of each side changed in one transaction)
// would reach the view as a retraction of a row it does not hold.
Delta consolidated(Delta d) {
  std::unordered_map<HashableRow, std::size_t, HashableRowHash> at;
  Delta out;
  for (auto& [row, w] : d.changes) {
    const auto it = at.find(row);
    if (it != at.end()) {
      out.changes[it->second].second += w;
      continue;
    }
    at.emplace(row, out.changes.size());
    out.changes.emplace_back(std::move(row), w);
  }
  std::erase_if(out.changes, [](const auto& e) { return e.second == 0; });
  return out;
}

bool has_null(const HashableRow& key) {
  return std::any_of(key.values().begin(), key.values().end(),
                     [](const Value& v) { return v.is_null(); });
}

std::optional<ElementId> blob16(const ValueRef& v) {
  ElementId out{};
  const auto b = v.bytes();
  if (b.size() != out.size()) return std::nullopt;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

void JoinEvalState::combine_rows(const std::vector<Value>& left, const std::vector<Value>& right,
                                 std::int64_t left_weight, std::int64_t right_weight,
                                 Delta& output) {
  std::vector<Value> values;
  values.reserve(left.size() + right.size());
  values.insert(values.end(), left.begin(), left.end());
  values.insert(values.end(), right.begin(), right.end());
  const HashableRow unnumbered(0, values);
  std::uint64_t bits = 0;
  for (std::size_t i = 8; i < 16; ++i) bits = (bits << 8) | unnumbered.cached_hash().uuid[i];
  output.push(HashableRow(static_cast<std::int64_t>(bits), std::move(values)),
              left_weight * right_weight);
}

JoinOperator::JoinOperator(std::int64_t operator_id, std::vector<std::size_t> left_key_indices,
                           std::vector<std::size_t> right_key_indices,
                           std::vector<std::string> left_columns,
                           std::vector<std::string> right_columns)
    : operator_id_(operator_id),
      left_key_indices_(std::move(left_key_indices)),
      right_key_indices_(std::move(right_key_indices)),
      left_columns_(std::move(left_columns)),
      right_columns_(std::move(right_columns)) {}

VResult<std::unique_ptr<JoinOperator>> JoinOperator::create(
    std::int64_t operator_id, JoinType join_type, std::vector<std::size_t> left_key_indices,
    std::vector<std::size_t> right_key_indices, std::vector<std::string> left_columns,
    std::vector<std::string> right_columns) {
  const char* refused = nullptr;
  switch (join_type) {
    case JoinType::Inner:
      break;
    case JoinType::Left:
      refused = "LEFT OUTER JOIN is not yet supported in incremental views";
      break;
    case JoinType::Right:
      refused = "RIGHT OUTER JOIN is not yet supported in incremental views";
      break;
    case JoinType::Full:
      refused = "FULL OUTER JOIN is not yet supported in incremental views";
      break;
    case JoinType::Cross:
      refused = "CROSS JOIN is not yet supported in incremental views";
      break;
  }
  if (refused != nullptr) return ombry::err(VarloError::parse(refused));
  return std::unique_ptr<JoinOperator>(
      new JoinOperator(operator_id, std::move(left_key_indices), std::move(right_key_indices),
                       std::move(left_columns), std::move(right_columns)));
}

HashableRow JoinOperator::extract_join_key(const std::vector<Value>& values,
                                           const std::vector<std::size_t>& indices) {
  std::vector<Value> key;
  key.reserve(indices.size());
  for (const std::size_t i : indices) {
    key.push_back(i < values.size() ? equality_key(values[i]) : Value::null());
  }
  return HashableRow(0, std::move(key));
}

std::string JoinOperator::debug() const {
  auto list = [](const auto& xs) {
    std::string out = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ", ";
      if constexpr (std::is_same_v<std::decay_t<decltype(xs[i])>, std::string>) {
        out += "\"" + xs[i] + "\"";
      } else {
        out += std::to_string(xs[i]);
      }
    }
    return out + "]";
  };
  return "JoinOperator { operator_id: " + std::to_string(operator_id_) +
         ", join_type: " + std::string(join_type_ == JoinType::Inner ? "Inner" : "?") +
         ", left_key_indices: " + list(left_key_indices_) +
         ", right_key_indices: " + list(right_key_indices_) +
         ", left_columns: " + list(left_columns_) + ", right_columns: " + list(right_columns_) +
         " }";
}

VResult<std::vector<std::uint8_t>> serialize_hashable_row(const HashableRow& row) {
  std::vector<Value> values;
  values.reserve(row.values().size() + 1);
  values.push_back(Value::integer(row.rowid()));
  values.insert(values.end(), row.values().begin(), row.values().end());
  ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(values)));
  return std::move(rec).into_payload();
}

VResult<HashableRow> deserialize_hashable_row(std::span<const std::uint8_t> bytes) {
  std::vector<Value> values = TRY(types::immutable_record::values_owned(bytes));
  if (values.empty()) {
    return ombry::err(VarloError::internal("HashableRow blob must contain at least rowid"));
  }
  if (!values[0].is_integer()) {
    return ombry::err(VarloError::internal("First value must be rowid (integer)"));
  }
  const std::int64_t rowid = *values[0].as_integer();
  values.erase(values.begin());
  return HashableRow(rowid, std::move(values));
}

VResult<io::IOResult<std::optional<StoredJoinRow>>> read_next_join_row(
    std::int64_t storage_id, const ElementId& zset_id, const std::optional<ElementId>& after,
    JoinRowRead& read, DbspStateCursors& cursors) {
  using Out = io::IOResult<std::optional<StoredJoinRow>>;
  auto& index = *cursors.index_cursor;
  auto& table = *cursors.table_cursor;
  if (read.phase == JoinRowRead::Phase::Seek) {
    const std::vector<Value> key = {Value::integer(storage_id), blob_value(zset_id),
                                    after ? blob_value(*after) : Value::null()};
    const ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(key)));
    const SeekResult r =
        TRY_IO(index.seek(SeekKey::index_key(rec), after ? SeekOp::gt() : SeekOp::ge(false)));
    if (r == SeekResult::NotFound) return Out(std::nullopt);
    // The seek may stop just before the entry; one step forward reaches it.
    read.phase =
        r == SeekResult::TryAdvance ? JoinRowRead::Phase::Advance : JoinRowRead::Phase::Read;
  }
  if (read.phase == JoinRowRead::Phase::Advance) {
    TRY_IO(index.next());
    read.phase = JoinRowRead::Phase::Read;
  }
  if (!index.has_record()) return Out(std::nullopt);
  const ImmutableRecord* entry = TRY_IO(index.record());
  if (entry == nullptr) return Out(std::nullopt);
  auto cols = entry->get_values_range(0, 3);
  if (!cols.ok() || cols.value().size() < 3) return Out(std::nullopt);
  const auto& c = cols.value();
  if (!c[0].is_integer() || !c[1].is_blob() || !c[2].is_blob()) return Out(std::nullopt);
  const std::optional<ElementId> zset = blob16(c[1]);
  if (!zset) return ombry::err(VarloError::internal("Invalid zset_hash blob"));
  const std::optional<ElementId> element = blob16(c[2]);
  if (!element) return ombry::err(VarloError::internal("Invalid element_hash blob"));
  // Past the last row of this side and key.
  if (*c[0].as_integer() != storage_id || *zset != zset_id) return Out(std::nullopt);
  const std::optional<std::int64_t> rowid = TRY_IO(index.rowid());
  if (!rowid) return Out(std::nullopt);
  const SeekResult t = TRY_IO(table.seek(SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
  if (t != SeekResult::Found) return Out(std::nullopt);
  const ImmutableRecord* row = TRY_IO(table.record());
  if (row == nullptr) return Out(std::nullopt);
  auto fields = row->get_values_range(3, 5);
  if (!fields.ok() || fields.value().size() < 2) return Out(std::nullopt);
  const auto& f = fields.value();
  if (!f[0].is_blob() || !f[1].is_integer()) return Out(std::nullopt);
  HashableRow stored = TRY(deserialize_hashable_row(f[0].bytes()));
  return Out(StoredJoinRow{std::move(stored), *element, *f[1].as_integer()});
}

VResult<io::IOResult<Delta>> JoinOperator::eval_step(JoinEvalState& state,
                                                     DbspStateCursors& cursors) {
  for (;;) {
    if (auto* init = std::get_if<EvalState::Init>(&state.node)) {
      JoinEvalState::ProcessDeltaJoin next{std::move(init->deltas), {}};
      for (const auto& [l, lw] : next.deltas.left.changes) {
        const HashableRow lk = extract_join_key(l.values(), left_key_indices_);
        for (const auto& [r, rw] : next.deltas.right.changes) {
          if (!keys_match(lk, extract_join_key(r.values(), right_key_indices_))) continue;
          if (tracker_) tracker_->add_join_lookup();
          JoinEvalState::combine_rows(l.values(), r.values(), lw, rw, next.output);
        }
      }
      state.node = std::move(next);
    } else if (auto* d = std::get_if<JoinEvalState::ProcessDeltaJoin>(&state.node)) {
      state.node = JoinEvalState::ProcessLeftJoin{
          std::move(d->deltas), std::move(d->output), 0, std::nullopt, {}};
    } else if (auto* pl = std::get_if<JoinEvalState::ProcessLeftJoin>(&state.node)) {
      if (pl->current_idx >= pl->deltas.left.size()) {
        state.node = JoinEvalState::ProcessRightJoin{
            std::move(pl->deltas), std::move(pl->output), 0, std::nullopt, {}};
        continue;
      }
      const auto& [l, lw] = pl->deltas.left.changes[pl->current_idx];
      const HashableRow key = extract_join_key(l.values(), left_key_indices_);
      std::optional<StoredJoinRow> found;
      if (!has_null(key)) {
        found = TRY_IO(read_next_join_row(right_storage_id(), id_of(key.cached_hash()),
                                          pl->last_row_scanned, pl->read, cursors));
      }
      pl->read = JoinRowRead{};
      if (!found) {
        ++pl->current_idx;
        pl->last_row_scanned.reset();
        continue;
      }
      JoinEvalState::combine_rows(l.values(), found->row.values(), lw, found->weight, pl->output);
      pl->last_row_scanned = found->element_id;
    } else if (auto* pr = std::get_if<JoinEvalState::ProcessRightJoin>(&state.node)) {
      if (pr->current_idx >= pr->deltas.right.size()) {
        state.node = JoinEvalState::Done{std::move(pr->output)};
        continue;
      }
      const auto& [r, rw] = pr->deltas.right.changes[pr->current_idx];
      const HashableRow key = extract_join_key(r.values(), right_key_indices_);
      std::optional<StoredJoinRow> found;
      if (!has_null(key)) {
        found = TRY_IO(read_next_join_row(left_storage_id(), id_of(key.cached_hash()),
                                          pr->last_row_scanned, pr->read, cursors));
      }
      pr->read = JoinRowRead{};
      if (!found) {
        ++pr->current_idx;
        pr->last_row_scanned.reset();
        continue;
      }
      JoinEvalState::combine_rows(found->row.values(), r.values(), found->weight, rw, pr->output);
      pr->last_row_scanned = found->element_id;
    } else {
      auto& done = std::get<JoinEvalState::Done>(state.node);
      Delta out = consolidated(std::move(done.output));
      done.output = Delta{};
      return io::IOResult<Delta>(std::move(out));
    }
  }
}

VResult<Delta> JoinOperator::eval(EvalState& state, DbspStateCursors* cursors) {
  if (std::holds_alternative<EvalState::Done>(state.node)) return Delta{};
  auto* init = std::get_if<EvalState::Init>(&state.node);
  if (init == nullptr) {
    return ombry::err(VarloError::internal("Cannot eval JoinOperator with Uninitialized state"));
  }
  if (cursors == nullptr) {
    return ombry::err(VarloError::internal("JoinOperator needs the view's state cursors"));
  }
  JoinEvalState js{EvalState::Init{std::move(init->deltas)}};
  state.node = EvalState::Done{};
  return run_to_end(*cursors, [&] { return eval_step(js, *cursors); });
}

VResult<io::IOResult<void>> JoinOperator::store_entry(const HashableRow& row, std::int64_t weight,
                                                      bool right, WriteRow& write_row,
                                                      DbspStateCursors& cursors) const {
  const HashableRow key =
      extract_join_key(row.values(), right ? right_key_indices_ : left_key_indices_);
  const std::int64_t storage = right ? right_storage_id() : left_storage_id();
  const std::vector<Value> index_key = {Value::integer(storage),
                                        blob_value(id_of(key.cached_hash())),
                                        blob_value(id_of(row.cached_hash()))};
  std::vector<Value> record = index_key;
  record.push_back(Value::blob(TRY(serialize_hashable_row(row))));
  return write_row.write_row(cursors, index_key, record, weight);
}

VResult<io::IOResult<Delta>> JoinOperator::commit_step(const DeltaPair& deltas,
                                                       DbspStateCursors& cursors) {
  for (;;) {
    if (std::holds_alternative<CommitIdle>(commit_state_)) {
      commit_state_ = CommitEval{JoinEvalState{EvalState::Init{deltas}}};
    } else if (auto* e = std::get_if<CommitEval>(&commit_state_)) {
      Delta out = TRY_IO(eval_step(e->eval_state, cursors));
      commit_state_ = CommitSide{false, std::move(out), 0, WriteRow{}};
    } else {
      auto& side = std::get<CommitSide>(commit_state_);
      const Delta& input = side.right ? deltas.right : deltas.left;
      if (side.current_idx >= input.size()) {
        if (!side.right) {
          side.right = true;
          side.current_idx = 0;
          side.write_row = WriteRow{};
          continue;
        }
        Delta out = std::move(side.output);
        commit_state_ = CommitIdle{};
        return io::IOResult<Delta>(std::move(out));
      }
      const auto& [row, w] = input.changes[side.current_idx];
      TRY_IO(store_entry(row, w, side.right, side.write_row, cursors));
      ++side.current_idx;
      side.write_row = WriteRow{};
    }
  }
}

VResult<Delta> JoinOperator::commit(DeltaPair deltas, DbspStateCursors* cursors) {
  if (cursors == nullptr) {
    return ombry::err(VarloError::internal("JoinOperator needs the view's state cursors"));
  }
  return run_to_end(*cursors, [&] { return commit_step(deltas, *cursors); });
}

}  // namespace qorda_core::incremental
