#include "engine/core/incremental/persistence.h"

#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace qorda_core::incremental {

using storage::btree::BTreeKey;
using types::ImmutableRecord;
using types::SeekKey;
using types::SeekOp;
using types::SeekResult;
using types::Value;
using types::ValueRef;

namespace {

VarloError internal(const char* text) { return VarloError::internal(text); }

// The record columns then the weight, as the table row stores them.
VResult<ImmutableRecord> table_record(std::span<const Value> record_values,
                                      std::int64_t final_weight) {
  std::vector<Value> values(record_values.begin(), record_values.end());
  values.push_back(Value::integer(final_weight));
  return ImmutableRecord::from_values(std::span<const Value>(values));
}

// Equal as the state index orders its keys: an integer meets the equal
// real, so a key the index holds once is one row here too.
bool same_value(const ValueRef& a, const Value& b) { return types::cmp(a, b.as_ref()) == 0; }

}  // namespace

bool state_key_matches(std::span<const ValueRef> entry, std::span<const Value> key) {
  if (entry.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (!same_value(entry[i], key[i])) return false;
  }
  return true;
}

VResult<io::IOResult<void>> WriteRow::get_record(DbspStateCursors& cursors,
                                                 std::span<const Value> index_key,
                                                 std::int64_t weight) {
  auto& index = *cursors.index_cursor;
  auto& table = *cursors.table_cursor;
  auto& step = std::get<GetRecord>(state_);
  if (!key_record_) key_record_ = TRY(ImmutableRecord::from_values(index_key));
  if (step.phase == GetRecord::Phase::Seek) {
    const SeekResult r = TRY_IO(index.seek(SeekKey::index_key(*key_record_), SeekOp::ge(true)));
    if (r == SeekResult::NotFound) {
      state_ = ComputeNewRowId{weight};
      return io::IOResult<void>();
    }
    // The seek may stop just before the entry; one step forward reaches it.
    step.phase = r == SeekResult::TryAdvance ? GetRecord::Phase::Advance : GetRecord::Phase::Read;
  }
  if (step.phase == GetRecord::Phase::Advance) {
    TRY_IO(index.next());
    step.phase = GetRecord::Phase::Read;
  }
  bool found = false;
  if (index.has_record()) {
    const ImmutableRecord* entry = TRY_IO(index.record());
    if (entry != nullptr) {
      const auto values = TRY(entry->get_values_range(0, 3));
      found = state_key_matches(values, index_key);
    }
  }
  if (!found) {
    state_ = ComputeNewRowId{weight};
    return io::IOResult<void>();
  }
  const std::optional<std::int64_t> rowid = TRY_IO(index.rowid());
  if (!rowid) return ombry::err(internal("Index cursor does not have a valid rowid"));
  const SeekResult t = TRY_IO(table.seek(SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
  if (t != SeekResult::Found) return ombry::err(internal("Index points to non-existent table row"));
  const ImmutableRecord* row = TRY_IO(table.record());
  if (row == nullptr) return ombry::err(internal("Found rowid in table but could not read record"));
  const std::optional<ValueRef> stored = row->get_value_opt(4);
  if (!stored) return ombry::err(internal("No weight value found in storage"));
  if (!stored->is_integer()) return ombry::err(internal("Invalid weight value in storage"));
  const std::int64_t final_weight = *stored->as_integer() + weight;
  if (final_weight > 0) {
    state_ = UpdateExisting{*rowid, final_weight};
  } else {
    state_ = Delete{*rowid};
  }
  return io::IOResult<void>();
}

VResult<io::IOResult<void>> WriteRow::write_row(DbspStateCursors& cursors,
                                                std::span<const Value> index_key,
                                                std::span<const Value> record_values,
                                                std::int64_t weight) {
  auto& table = *cursors.table_cursor;
  auto& index = *cursors.index_cursor;
  for (;;) {
    if (std::holds_alternative<GetRecord>(state_)) {
      TRY_IO(get_record(cursors, index_key, weight));
    } else if (auto* c = std::get_if<ComputeNewRowId>(&state_)) {
      if (!c->at_last) {
        TRY_IO(table.last());
        c->at_last = true;
      }
      std::int64_t next = 1;
      if (table.has_record()) {
        const std::optional<std::int64_t> last = TRY_IO(table.rowid());
        if (!last) return ombry::err(internal("Table cursor has rows but no valid rowid"));
        next = *last + 1;
      }
      state_ = InsertNew{next, c->final_weight};
    } else if (auto* n = std::get_if<InsertNew>(&state_)) {
      if (!n->sought) {
        (void)TRY_IO(table.seek(SeekKey::table_rowid(n->rowid), SeekOp::ge(true)));
        n->sought = true;
      }
      const ImmutableRecord rec = TRY(table_record(record_values, n->final_weight));
      TRY_IO(table.insert(BTreeKey::table_rowid(n->rowid, &rec)));
      state_ = InsertIndex{n->rowid};
    } else if (auto* x = std::get_if<InsertIndex>(&state_)) {
      std::vector<Value> entry(index_key.begin(), index_key.end());
      entry.push_back(Value::integer(x->rowid));
      const ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(entry)));
      TRY_IO(index.insert(BTreeKey::index_key(rec)));
      state_ = Done{};
    } else if (auto* u = std::get_if<UpdateExisting>(&state_)) {
      const ImmutableRecord rec = TRY(table_record(record_values, u->final_weight));
      TRY_IO(table.insert(BTreeKey::table_rowid(u->rowid, &rec)));
      state_ = Done{};
    } else if (auto* d = std::get_if<Delete>(&state_)) {
      if (!d->sought) {
        const SeekResult r = TRY_IO(table.seek(SeekKey::table_rowid(d->rowid), SeekOp::ge(true)));
        if (r != SeekResult::Found) {
          return ombry::err(internal("Index points to non-existent table row"));
        }
        d->sought = true;
      }
      TRY_IO(table.delete_entry());
      state_ = DeleteIndex{};
    } else if (std::holds_alternative<DeleteIndex>(state_)) {
      // The table delete moved nothing of the index: it still stands where
      // the key was found.
      TRY_IO(index.delete_entry());
      state_ = Done{};
    } else {
      return io::IOResult<void>();
    }
  }
}

VResult<io::IOResult<std::optional<AggregateState>>> ReadRecord::read_record(
    const SeekKey& key, storage::btree::CursorTrait& cursor) {
  if (done_) return io::IOResult<std::optional<AggregateState>>(state_);
  if (phase_ == Phase::Seek) {
    const SeekResult r = TRY_IO(cursor.seek(key, SeekOp::ge(true)));
    if (r == SeekResult::NotFound) {
      done_ = true;
      return io::IOResult<std::optional<AggregateState>>(state_);
    }
    phase_ = r == SeekResult::TryAdvance ? Phase::Advance : Phase::Read;
  }
  if (phase_ == Phase::Advance) {
    TRY_IO(cursor.next());
    phase_ = Phase::Read;
  }
  bool present = cursor.has_record();
  if (present && !key.is_table_rowid()) {
    const ImmutableRecord* entry = TRY_IO(cursor.record());
    const std::vector<Value> want =
        TRY(types::immutable_record::values_owned(key.record().get_payload()));
    present =
        entry != nullptr && state_key_matches(TRY(entry->get_values_range(0, want.size())), want);
  } else if (present) {
    const std::optional<std::int64_t> at = TRY_IO(cursor.rowid());
    present = at && *at == key.rowid();
  }
  if (!present) {
    done_ = true;
    return io::IOResult<std::optional<AggregateState>>(state_);
  }
  const ImmutableRecord* row = TRY_IO(cursor.record());
  if (row == nullptr) {
    return ombry::err(VarloError::internal("Found key " + key.debug_string() +
                                           " in aggregate storage but could not read record"));
  }
  const ValueRef value = TRY(row->get_value(3));
  if (value.is_blob()) {
    auto decoded = TRY(AggregateState::from_blob(value.bytes()));
    state_ = std::move(decoded.first);
  } else if (value.is_null()) {
    state_ = AggregateState{};
  } else {
    return ombry::err(VarloError::parse("Value in aggregator not blob or null"));
  }
  done_ = true;
  return io::IOResult<std::optional<AggregateState>>(state_);
}

}  // namespace qorda_core::incremental
