#include "engine/core/incremental/group_aggregate.h"

#include <algorithm>
#include <set>

#include "engine/core/numeric/numeric.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace qorda_core::incremental {

using types::ImmutableRecord;
using types::SeekKey;
using types::SeekOp;
using types::SeekResult;
using types::Value;
using types::ValueRef;
using OK = AggregateOutput::Kind;

namespace {

// A group's key as its text is made from: numbers as SQL compares them, so
// 1 and 1.0 are one group (the group keeps the key it was first seen with).
std::vector<Value> equality_keys(std::vector<Value> key) {
  for (Value& v : key) v = equality_key(v);
  return key;
}

Value blob_of(std::span<const std::uint8_t> bytes) {
  return Value::blob(types::Blob(bytes.begin(), bytes.end()));
}

const std::vector<std::uint8_t> kNoElement(16, 0);

bool is_distinct_kind(OK k) {
  return k == OK::CountDistinct || k == OK::SumDistinct || k == OK::AvgDistinct;
}
bool is_totals_kind(OK k) { return k == OK::Count || k == OK::Sum || k == OK::Avg; }

// Adds `w` copies of `v` to the totals as SQL's SUM reads a value: a text
// that is a whole number counts as that number, any other text or blob as
// a real of its numeric prefix (0.0 without one).
VResult<void> add_value(NumericTotals& t, const Value& v, std::int64_t w) {
  if (v.is_null()) return {};
  t.non_null += w;
  auto add_integer = [&](std::int64_t i) -> VResult<void> {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(i, w, &product) ||
        __builtin_add_overflow(t.integer_sum, product, &t.integer_sum)) {
      return ombry::err(VarloError::internal("integer overflow"));
    }
    return {};
  };
  auto add_real = [&](double f) {
    t.approximate += w;
    t.real_sum += f * static_cast<double>(w);
  };
  if (v.is_integer()) return add_integer(*v.as_integer());
  if (v.is_float()) {
    add_real(*v.as_float());
    return {};
  }
  const std::string_view text =
      v.is_text()
          ? v.as_text().value()
          : std::string_view(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size());
  const auto parsed = numeric::str_to_f64(text);
  if (v.is_text() && parsed && parsed->form == numeric::NumericTextForm::Integer) {
    const auto i = numeric::str_to_i64_checked(text);
    if (!i.overflow) return add_integer(i.value);
  }
  if (v.is_text() && parsed && parsed->form == numeric::NumericTextForm::Real) {
    add_real(parsed->value);
    return {};
  }
  add_real(parsed ? parsed->value : 0.0);
  return {};
}

Value sum_of(const NumericTotals* t) {
  if (t == nullptr || t->non_null <= 0) return Value::null();
  if (t->approximate == 0) return Value::integer(t->integer_sum);
  return Value::from_f64(static_cast<double>(t->integer_sum) + t->real_sum);
}

Value avg_of(const NumericTotals* t) {
  if (t == nullptr || t->non_null <= 0) return Value::null();
  const double sum = t->approximate == 0 ? static_cast<double>(t->integer_sum)
                                         : static_cast<double>(t->integer_sum) + t->real_sum;
  return Value::from_f64(sum / static_cast<double>(t->non_null));
}

const NumericTotals* find(const std::map<std::size_t, NumericTotals>& m, std::size_t c) {
  const auto it = m.find(c);
  return it == m.end() ? nullptr : &it->second;
}

// The smaller (MIN) or larger (MAX) present value; the first on a tie.
std::optional<Value> better(std::optional<Value> a, std::optional<Value> b, bool is_min) {
  if (!a) return b;
  if (!b) return a;
  const auto o = types::cmp(b->as_ref(), a->as_ref());
  return (is_min ? o < 0 : o > 0) ? b : a;
}

}  // namespace

// -- Reading state rows --------------------------------------------------------

namespace {

VResult<io::IOResult<std::optional<StoredStateRow>>> read_found(DbspStateCursors& cursors) {
  using Out = io::IOResult<std::optional<StoredStateRow>>;
  auto& table = *cursors.table_cursor;
  const std::optional<std::int64_t> rowid = TRY_IO(cursors.index_cursor->rowid());
  if (!rowid) return ombry::err(VarloError::internal("Index cursor does not have a valid rowid"));
  const SeekResult t = TRY_IO(table.seek(SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
  if (t != SeekResult::Found) {
    return ombry::err(VarloError::internal("Index points to non-existent table row"));
  }
  const ImmutableRecord* row = TRY_IO(table.record());
  if (row == nullptr) {
    return ombry::err(VarloError::internal("Found rowid in table but could not read record"));
  }
  std::vector<Value> cols = TRY(types::immutable_record::values_owned(row->get_payload()));
  if (cols.size() < 5) return ombry::err(VarloError::internal("No weight value found in storage"));
  if (!cols[4].is_integer()) {
    return ombry::err(VarloError::internal("Invalid weight value in storage"));
  }
  return Out(StoredStateRow{std::move(cols[2]), std::move(cols[3]), *cols[4].as_integer()});
}

}  // namespace

VResult<io::IOResult<std::optional<StoredStateRow>>> probe_state_row(std::span<const Value> key,
                                                                     StateProbe& probe,
                                                                     DbspStateCursors& cursors) {
  using Out = io::IOResult<std::optional<StoredStateRow>>;
  auto& index = *cursors.index_cursor;
  if (probe.phase == StateProbe::Phase::Seek) {
    const ImmutableRecord rec = TRY(ImmutableRecord::from_values(key));
    const SeekResult r = TRY_IO(index.seek(SeekKey::index_key(rec), SeekOp::ge(true)));
    if (r == SeekResult::NotFound) return Out(std::nullopt);
    probe.phase =
        r == SeekResult::TryAdvance ? StateProbe::Phase::Advance : StateProbe::Phase::Read;
  }
  if (probe.phase == StateProbe::Phase::Advance) {
    TRY_IO(index.next());
    probe.phase = StateProbe::Phase::Read;
  }
  if (!index.has_record()) return Out(std::nullopt);
  const ImmutableRecord* entry = TRY_IO(index.record());
  if (entry == nullptr) return Out(std::nullopt);
  if (!state_key_matches(TRY(entry->get_values_range(0, 3)), key)) return Out(std::nullopt);
  return read_found(cursors);
}

VResult<io::IOResult<std::optional<StoredStateRow>>> step_state_rows(
    std::int64_t storage, std::span<const std::uint8_t> zset, const std::optional<Value>& after,
    bool descending, StateProbe& probe, DbspStateCursors& cursors) {
  using Out = io::IOResult<std::optional<StoredStateRow>>;
  auto& index = *cursors.index_cursor;
  if (probe.phase == StateProbe::Phase::Seek) {
    std::vector<Value> key = {Value::integer(storage), blob_of(zset)};
    if (after) key.push_back(*after);
    const ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(key)));
    // Without a value the two-column prefix lands on the set's first entry
    // (upward) or its last (downward).
    const SeekOp op = after ? (descending ? SeekOp::lt() : SeekOp::gt())
                            : (descending ? SeekOp::le(false) : SeekOp::ge(false));
    const SeekResult r = TRY_IO(index.seek(SeekKey::index_key(rec), op));
    if (r == SeekResult::NotFound) return Out(std::nullopt);
    probe.phase =
        r == SeekResult::TryAdvance ? StateProbe::Phase::Advance : StateProbe::Phase::Read;
  }
  if (probe.phase == StateProbe::Phase::Advance) {
    if (descending) {
      TRY_IO(index.prev());
    } else {
      TRY_IO(index.next());
    }
    probe.phase = StateProbe::Phase::Read;
  }
  if (!index.has_record()) return Out(std::nullopt);
  const ImmutableRecord* entry = TRY_IO(index.record());
  if (entry == nullptr) return Out(std::nullopt);
  const auto cols = TRY(entry->get_values_range(0, 3));
  if (cols.size() < 3 || !cols[0].is_integer() || *cols[0].as_integer() != storage ||
      !cols[1].is_blob()) {
    return Out(std::nullopt);
  }
  const auto b = cols[1].bytes();
  if (!std::equal(b.begin(), b.end(), zset.begin(), zset.end())) return Out(std::nullopt);
  return read_found(cursors);
}

// -- The operator ----------------------------------------------------------------

GroupAggregateOperator::GroupAggregateOperator(std::int64_t operator_id,
                                               std::vector<std::size_t> group_by,
                                               std::vector<AggregateOutput> outputs,
                                               std::vector<std::string> input_column_names)
    : operator_id_(operator_id),
      group_by_(std::move(group_by)),
      outputs_(std::move(outputs)),
      input_column_names_(std::move(input_column_names)) {
  using K = AggregateFunction::Kind;
  for (const AggregateOutput& o : outputs_) {
    switch (o.kind) {
      case OK::CountRows:
      case OK::Count:
        descriptors_.push_back(AggregateFunction::count());
        break;
      case OK::Sum:
        descriptors_.push_back(AggregateFunction::of(K::Sum, o.column));
        break;
      case OK::Avg:
        descriptors_.push_back(AggregateFunction::of(K::Avg, o.column));
        break;
      case OK::CountDistinct:
        descriptors_.push_back(AggregateFunction::of(K::CountDistinct, o.column));
        break;
      case OK::SumDistinct:
        descriptors_.push_back(AggregateFunction::of(K::SumDistinct, o.column));
        break;
      case OK::AvgDistinct:
        descriptors_.push_back(AggregateFunction::of(K::AvgDistinct, o.column));
        break;
      case OK::Min:
        descriptors_.push_back(AggregateFunction::of(K::Min, o.column));
        break;
      case OK::Max:
        descriptors_.push_back(AggregateFunction::of(K::Max, o.column));
        break;
    }
  }
}

VResult<std::unique_ptr<GroupAggregateOperator>> GroupAggregateOperator::create(
    std::int64_t operator_id, std::vector<std::size_t> group_by,
    std::vector<AggregateOutput> outputs, std::vector<std::string> input_column_names) {
  // Candidate rows carry the column's place among the MIN/MAX columns in
  // their storage id, which has room for 16384.
  TRY(storage_id(operator_id, 0, StateRowKind::Aggregate));
  for (const AggregateOutput& o : outputs) {
    if (is_distinct_kind(o.kind)) TRY(storage_id(operator_id, o.column, StateRowKind::Distinct));
  }
  auto op = std::unique_ptr<GroupAggregateOperator>(new GroupAggregateOperator(
      operator_id, std::move(group_by), std::move(outputs), std::move(input_column_names)));
  TRY(storage_id(operator_id, op->extreme_columns().size(), StateRowKind::MinMax));
  return op;
}

std::string GroupAggregateOperator::debug() const {
  return "AggregateOperator { operator_id: " + std::to_string(operator_id_) +
         ", group_by: " + std::to_string(group_by_.size()) +
         " columns, aggregates: " + std::to_string(outputs_.size()) + " }";
}

std::vector<std::size_t> GroupAggregateOperator::distinct_columns() const {
  std::set<std::size_t> out;
  for (const AggregateOutput& o : outputs_) {
    if (is_distinct_kind(o.kind)) out.insert(o.column);
  }
  return {out.begin(), out.end()};
}

std::vector<std::size_t> GroupAggregateOperator::extreme_columns() const {
  std::vector<std::size_t> out;
  for (const AggregateOutput& o : outputs_) {
    if ((o.kind == OK::Min || o.kind == OK::Max) &&
        std::find(out.begin(), out.end(), o.column) == out.end()) {
      out.push_back(o.column);
    }
  }
  return out;
}

std::vector<std::pair<std::size_t, bool>> GroupAggregateOperator::extreme_items() const {
  std::vector<std::pair<std::size_t, bool>> out;
  for (const AggregateOutput& o : outputs_) {
    if (o.kind != OK::Min && o.kind != OK::Max) continue;
    const std::pair<std::size_t, bool> item{o.column, o.kind == OK::Min};
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

std::int64_t GroupAggregateOperator::candidate_storage(std::size_t column) const {
  const auto cols = extreme_columns();
  const auto at =
      static_cast<std::size_t>(std::find(cols.begin(), cols.end(), column) - cols.begin());
  return operator_id_ * 65536 + static_cast<std::int64_t>(at) * 4 +
         static_cast<std::int64_t>(StateRowKind::MinMax);
}

std::vector<Value> GroupAggregateOperator::row_of(const Group& g) const {
  std::vector<Value> row = g.key;
  const AggregateState& s = g.state;
  for (const AggregateOutput& o : outputs_) {
    switch (o.kind) {
      case OK::CountRows:
        row.push_back(Value::integer(s.count));
        break;
      case OK::Count: {
        const NumericTotals* t = find(s.totals, o.column);
        row.push_back(Value::integer(t ? t->non_null : 0));
        break;
      }
      case OK::Sum:
        row.push_back(sum_of(find(s.totals, o.column)));
        break;
      case OK::Avg:
        row.push_back(avg_of(find(s.totals, o.column)));
        break;
      case OK::CountDistinct: {
        const NumericTotals* t = find(s.distinct_totals, o.column);
        row.push_back(Value::integer(t ? t->non_null : 0));
        break;
      }
      case OK::SumDistinct:
        row.push_back(sum_of(find(s.distinct_totals, o.column)));
        break;
      case OK::AvgDistinct:
        row.push_back(avg_of(find(s.distinct_totals, o.column)));
        break;
      case OK::Min:
      case OK::Max: {
        const auto& m = o.kind == OK::Min ? s.mins : s.maxs;
        const auto it = m.find(o.column);
        row.push_back(it == m.end() ? Value::null() : it->second);
        break;
      }
    }
  }
  return row;
}

GroupAggregateOperator::EvalProgress GroupAggregateOperator::start(Delta input) {
  EvalProgress p;
  p.input = std::move(input);
  return p;
}

VResult<void> GroupAggregateOperator::prepare_groups(EvalProgress& p) const {
  std::map<std::string, Group> by_text;
  const auto extremes = extreme_columns();
  const auto distinct = distinct_columns();
  for (const auto& [row, w] : p.input.changes) {
    std::vector<Value> key = extract_group_key(group_by_, row.values());
    std::string text = group_key_to_string(equality_keys(key));
    auto [it, fresh] = by_text.try_emplace(text);
    Group& g = it->second;
    if (fresh) {
      g.zset_id = group_zset_id(text, !group_by_.empty());
      g.text = std::move(text);
      g.key = std::move(key);
    }
    for (const std::size_t c : extremes) {
      if (c >= row.values().size() || row.values()[c].is_null()) continue;
      g.candidates[{c, HashableRow(0, {row.values()[c]})}] += w;
    }
    for (const std::size_t c : distinct) {
      if (c >= row.values().size() || row.values()[c].is_null()) continue;
      const std::pair<std::size_t, HashableRow> id{
          c, HashableRow(static_cast<std::int64_t>(c), {equality_key(row.values()[c])})};
      g.distinct_stored.try_emplace(id, 0);
      g.distinct_change[id] += w;
    }
  }
  for (auto& [text, g] : by_text) p.groups.push_back(std::move(g));
  return {};
}

VResult<io::IOResult<void>> GroupAggregateOperator::fetch_extreme(EvalProgress& p, Group& g,
                                                                  std::size_t column, bool is_min,
                                                                  DbspStateCursors& cursors) const {
  std::optional<Value> best_delta;
  for (const auto& [id, w] : g.candidates) {
    if (id.first == column && w > 0) best_delta = better(best_delta, id.second.values()[0], is_min);
  }
  auto weight_in_delta = [&](const Value& v) {
    const auto it = g.candidates.find({column, HashableRow(0, {v})});
    return it == g.candidates.end() ? 0 : it->second;
  };
  auto& extremes = is_min ? g.state.mins : g.state.maxs;
  std::optional<Value> stored_best;
  const auto current = extremes.find(column);
  if (current != extremes.end() && weight_in_delta(current->second) >= 0) {
    // The current extreme stays; only a new value can pass it.
    stored_best = current->second;
  } else if (g.stored) {
    // Walk the stored candidates from the extreme end until one keeps a
    // row after this delta.
    for (;;) {
      auto row = TRY_IO(step_state_rows(candidate_storage(column), g.zset_id, p.walk_after, !is_min,
                                        p.probe, cursors));
      p.probe = StateProbe{};
      if (!row) break;
      if (row->weight + weight_in_delta(row->element) > 0) {
        stored_best = std::move(row->element);
        break;
      }
      p.walk_after = std::move(row->element);
    }
    p.walk_after.reset();
  }
  const std::optional<Value> result = better(stored_best, best_delta, is_min);
  if (result) {
    extremes[column] = *result;
  } else {
    extremes.erase(column);
  }
  return io::IOResult<void>();
}

VResult<void> GroupAggregateOperator::merge(EvalProgress& p) const {
  const auto distinct = distinct_columns();
  std::vector<std::size_t> totals_columns;
  for (const AggregateOutput& o : outputs_) {
    if (is_totals_kind(o.kind)) totals_columns.push_back(o.column);
  }
  std::sort(totals_columns.begin(), totals_columns.end());
  totals_columns.erase(std::unique(totals_columns.begin(), totals_columns.end()),
                       totals_columns.end());
  for (const auto& [row, w] : p.input.changes) {
    if (tracker_) tracker_->add_aggregation_update();
    const std::string text =
        group_key_to_string(equality_keys(extract_group_key(group_by_, row.values())));
    auto it = std::lower_bound(p.groups.begin(), p.groups.end(), text,
                               [](const Group& g, const std::string& t) { return g.text < t; });
    if (it == p.groups.end() || it->text != text) {
      return ombry::err(VarloError::internal("aggregate group missing from its delta"));
    }
    Group& g = *it;
    g.state.count += w;
    const auto& values = row.values();
    for (const std::size_t c : totals_columns) {
      if (c < values.size()) TRY(add_value(g.state.totals[c], values[c], w));
    }
    // A DISTINCT value counts once while its weight in the group is
    // positive: it enters when the weight rises above 0, leaves when it
    // falls to 0.
    for (const std::size_t c : distinct) {
      if (c >= values.size() || values[c].is_null()) continue;
      std::int64_t& running = g.distinct_stored[{
          c, HashableRow(static_cast<std::int64_t>(c), {equality_key(values[c])})}];
      const std::int64_t before = running;
      running += w;
      if (before <= 0 && running >= 1) TRY(add_value(g.state.distinct_totals[c], values[c], 1));
      if (before >= 1 && running <= 0) TRY(add_value(g.state.distinct_totals[c], values[c], -1));
    }
  }
  const bool grouped = !group_by_.empty();
  for (const Group& g : p.groups) {
    std::int64_t rowid = 0;
    if (grouped) {
      std::uint64_t bits = 0;
      for (std::size_t i = 8; i < 16; ++i) bits = (bits << 8) | g.zset_id[i];
      rowid = static_cast<std::int64_t>(bits);
    }
    if (outputs_.empty()) {
      const bool was = g.old_row.has_value();
      const bool now = g.state.count >= 1;
      if (was && !now) p.output.push(HashableRow(rowid, *g.old_row), -1);
      if (!was && now) p.output.push(HashableRow(rowid, g.key), 1);
      continue;
    }
    if (g.old_row) p.output.push(HashableRow(rowid, *g.old_row), -1);
    // Without GROUP BY the one row stays, whatever the count.
    if (g.state.count >= 1 || !grouped) p.output.push(HashableRow(rowid, row_of(g)), 1);
  }
  return {};
}

VResult<io::IOResult<Delta>> GroupAggregateOperator::eval_step(EvalProgress& p,
                                                               DbspStateCursors& cursors) {
  using Phase = EvalProgress::Phase;
  for (;;) {
    switch (p.phase) {
      case Phase::FetchState: {
        if (p.groups.empty()) {
          if (p.input.empty() && (!group_by_.empty() || p.seeded)) {
            p.phase = Phase::Done;
            continue;
          }
          if (p.input.empty()) {
            // Without GROUP BY the one row is there over no rows too: when
            // no change has reached the group yet, it is made empty.
            Group g;
            g.text = group_key_to_string({});
            g.zset_id = group_zset_id(g.text, false);
            p.groups.push_back(std::move(g));
            p.seeded = true;
          } else {
            TRY(prepare_groups(p));
          }
        }
        if (p.group_idx >= p.groups.size()) {
          p.phase = Phase::FetchDistinct;
          p.group_idx = 0;
          p.item_idx = 0;
          continue;
        }
        Group& g = p.groups[p.group_idx];
        const std::vector<Value> key = {Value::integer(operator_id_ * 65536), blob_of(g.zset_id),
                                        blob_of(kNoElement)};
        auto found = TRY_IO(probe_state_row(key, p.probe, cursors));
        p.probe = StateProbe{};
        if (found) {
          if (found->value.is_blob()) {
            g.state = TRY(AggregateState::from_blob(found->value.as_blob())).first;
          } else if (!found->value.is_null()) {
            return ombry::err(VarloError::parse("Value in aggregator not blob or null"));
          }
          g.stored = true;
          if (!outputs_.empty() || g.state.count >= 1) {
            g.old_row = outputs_.empty() ? g.key : row_of(g);
          }
        }
        if (p.seeded && g.stored) {
          // The group is there already: nothing changes.
          p.groups.clear();
          p.phase = Phase::Done;
          continue;
        }
        ++p.group_idx;
        break;
      }
      case Phase::FetchDistinct: {
        if (p.group_idx >= p.groups.size()) {
          p.phase = Phase::Extremes;
          p.group_idx = 0;
          p.item_idx = 0;
          continue;
        }
        Group& g = p.groups[p.group_idx];
        if (!g.stored || p.item_idx >= g.distinct_stored.size()) {
          ++p.group_idx;
          p.item_idx = 0;
          continue;
        }
        if (p.item_idx == 0) p.at = g.distinct_stored.begin();
        auto it = p.at;
        const std::size_t c = it->first.first;
        const Hash128 h = hash_value(it->first.second.values()[0], c);
        const std::vector<Value> key = {
            Value::integer(TRY(storage_id(operator_id_, c, StateRowKind::Distinct))),
            blob_of(g.zset_id), blob_of(h.uuid)};
        auto found = TRY_IO(probe_state_row(key, p.probe, cursors));
        p.probe = StateProbe{};
        it->second = found ? found->weight : 0;
        ++p.item_idx;
        ++p.at;
        break;
      }
      case Phase::Extremes: {
        const auto items = extreme_items();
        if (p.group_idx >= p.groups.size() || items.empty()) {
          p.phase = Phase::Merge;
          continue;
        }
        if (p.item_idx >= items.size()) {
          ++p.group_idx;
          p.item_idx = 0;
          continue;
        }
        Group& g = p.groups[p.group_idx];
        bool touched = false;
        for (const auto& [id, w] : g.candidates)
          touched = touched || id.first == items[p.item_idx].first;
        if (touched) {
          TRY_IO(fetch_extreme(p, g, items[p.item_idx].first, items[p.item_idx].second, cursors));
        }
        ++p.item_idx;
        break;
      }
      case Phase::Merge:
        TRY(merge(p));
        p.phase = Phase::Done;
        break;
      case Phase::Done:
        return io::IOResult<Delta>(p.output);
    }
  }
}

VResult<Delta> GroupAggregateOperator::eval(EvalState& state, DbspStateCursors* cursors) {
  auto* init = std::get_if<EvalState::Init>(&state.node);
  if (init == nullptr) {
    return ombry::err(
        VarloError::internal("Cannot eval AggregateOperator with Uninitialized state"));
  }
  if (!init->deltas.right.empty()) {
    return ombry::err(VarloError::internal("AggregateOperator expects right_delta to be empty"));
  }
  if (init->deltas.left.empty()) {
    state.node = EvalState::Done{};
    return Delta{};
  }
  if (cursors == nullptr) {
    return ombry::err(VarloError::internal("AggregateOperator needs the view's state cursors"));
  }
  EvalProgress p = start(std::move(init->deltas.left));
  state.node = EvalState::Done{};
  return run_to_end(*cursors, [&] { return eval_step(p, *cursors); });
}

VResult<io::IOResult<Delta>> GroupAggregateOperator::commit_step(const Delta& input,
                                                                 DbspStateCursors& cursors) {
  using Phase = CommitProgress::Phase;
  CommitProgress& c = commit_;
  for (;;) {
    switch (c.phase) {
      case Phase::Idle:
        c = CommitProgress{};
        c.eval = start(input);
        c.phase = Phase::Eval;
        break;
      case Phase::Eval:
        c.output = TRY_IO(eval_step(c.eval, cursors));
        c.phase = Phase::Groups;
        c.group_idx = 0;
        c.write_row = WriteRow{};
        break;
      case Phase::Groups: {
        if (c.group_idx >= c.eval.groups.size()) {
          c.phase = Phase::Candidates;
          c.group_idx = 0;
          c.item_idx = 0;
          continue;
        }
        const Group& g = c.eval.groups[c.group_idx];
        // The group's row is there, weight 1, while the group has rows (a
        // view without GROUP BY keeps its row always).
        const bool keep = group_by_.empty() || g.state.count != 0;
        std::int64_t weight = 0;
        if (g.stored && !keep) weight = -1;
        if (!g.stored && keep) weight = 1;
        if (g.stored || keep) {
          const std::vector<Value> key = {Value::integer(operator_id_ * 65536), blob_of(g.zset_id),
                                          blob_of(kNoElement)};
          std::vector<Value> record = key;
          record.push_back(Value::blob(TRY(g.state.to_blob(descriptors_, g.key))));
          TRY_IO(c.write_row.write_row(cursors, key, record, weight));
        }
        ++c.group_idx;
        c.write_row = WriteRow{};
        break;
      }
      case Phase::Candidates: {
        if (c.group_idx >= c.eval.groups.size()) {
          c.phase = Phase::Distinct;
          c.group_idx = 0;
          c.item_idx = 0;
          continue;
        }
        const Group& g = c.eval.groups[c.group_idx];
        if (c.item_idx >= g.candidates.size()) {
          ++c.group_idx;
          c.item_idx = 0;
          continue;
        }
        if (c.item_idx == 0) c.at = c.eval.groups[c.group_idx].candidates.begin();
        const auto it = c.at;
        if (it->second != 0) {
          const std::vector<Value> key = {Value::integer(candidate_storage(it->first.first)),
                                          blob_of(g.zset_id), it->first.second.values()[0]};
          std::vector<Value> record = key;
          record.push_back(Value::null());
          TRY_IO(c.write_row.write_row(cursors, key, record, it->second));
        }
        ++c.item_idx;
        ++c.at;
        c.write_row = WriteRow{};
        break;
      }
      case Phase::Distinct: {
        if (c.group_idx >= c.eval.groups.size()) {
          Delta out = std::move(c.output);
          c = CommitProgress{};
          return io::IOResult<Delta>(std::move(out));
        }
        const Group& g = c.eval.groups[c.group_idx];
        if (c.item_idx >= g.distinct_change.size()) {
          ++c.group_idx;
          c.item_idx = 0;
          continue;
        }
        if (c.item_idx == 0) c.at = c.eval.groups[c.group_idx].distinct_change.begin();
        const auto it = c.at;
        if (it->second != 0) {
          const std::size_t col = it->first.first;
          const Hash128 h = hash_value(it->first.second.values()[0], col);
          const std::vector<Value> key = {
              Value::integer(TRY(storage_id(operator_id_, col, StateRowKind::Distinct))),
              blob_of(g.zset_id), blob_of(h.uuid)};
          std::vector<Value> record = key;
          record.push_back(Value::null());
          TRY_IO(c.write_row.write_row(cursors, key, record, it->second));
        }
        ++c.item_idx;
        ++c.at;
        c.write_row = WriteRow{};
        break;
      }
    }
  }
}

VResult<Delta> GroupAggregateOperator::commit(DeltaPair deltas, DbspStateCursors* cursors) {
  if (!deltas.right.empty()) {
    return ombry::err(VarloError::internal("AggregateOperator expects right_delta to be empty"));
  }
  // Without GROUP BY no change still makes the one row, the first time.
  if (deltas.left.empty() && !group_by_.empty()) return Delta{};
  if (cursors == nullptr) {
    return ombry::err(VarloError::internal("AggregateOperator needs the view's state cursors"));
  }
  return run_to_end(*cursors, [&] { return commit_step(deltas.left, *cursors); });
}

}  // namespace qorda_core::incremental
