#include "engine/core/incremental/view_rows_writer.h"

#include "engine/core/types/compare.h"

namespace qorda_core::incremental {

using io::IOResult;

namespace {

bool same_values(const std::vector<types::Value>& a, const std::vector<types::Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Same as the row hash: an integer and the equal real differ.
    if (!(a[i] == b[i]) || a[i].is_integer() != b[i].is_integer()) return false;
  }
  return true;
}

}  // namespace

ViewRowsWriter::ViewRowsWriter(const Delta& delta, StoredWeight weight) : weight_(weight) {
  // Rowid order, each rowid once with its changes summed by values.
  const SimpleZSet merged = SimpleZSet::from_delta(delta);
  for (const auto& [row, w] : merged.entries()) {
    if (groups_.empty() || groups_.back().rowid != row.rowid()) {
      groups_.push_back(Group{row.rowid(), {}});
    }
    groups_.back().changes.emplace_back(row.values(), w);
  }
}

VResult<IOResult<void>> ViewRowsWriter::step(storage::btree::CursorTrait& cursor) {
  while (next_ < groups_.size()) {
    Group& g = groups_[next_];
    if (phase_ == Phase::Seek) {
      auto r = TRY(cursor.seek(types::SeekKey::table_rowid(g.rowid), types::SeekOp::ge(true)));
      if (r.is_io()) return IOResult<void>(std::move(r).io());
      found_ = r.value() == types::SeekResult::Found;
      phase_ = Phase::Read;
    }
    if (phase_ == Phase::Read) {
      std::vector<std::pair<std::vector<types::Value>, std::int64_t>> totals = g.changes;
      if (found_) {
        auto rec = TRY(cursor.record());
        if (rec.is_io()) return IOResult<void>(std::move(rec).io());
        if (rec.value() == nullptr) {
          return ombry::err(
              VarloError::internal("Invalid data in materialized view: found a rowid, but not "
                                   "the row!"));
        }
        const auto refs = TRY(rec.value()->get_values());
        std::vector<types::Value> stored;
        for (const auto& v : refs) stored.push_back(v.to_owned());
        std::int64_t w = 1;
        if (weight_ == StoredWeight::LastColumn) {
          if (stored.empty() || !stored.back().is_integer()) {
            return ombry::err(
                VarloError::internal("Invalid data in materialized view: no weight column found"));
          }
          w = *stored.back().as_integer();
          stored.pop_back();
        }
        bool matched = false;
        for (auto& [values, total] : totals) {
          if (same_values(values, stored)) {
            total += w;
            matched = true;
          }
        }
        // The stored row first: it stays unless its own changes take it away.
        if (!matched) totals.insert(totals.begin(), {std::move(stored), w});
      }
      const std::pair<std::vector<types::Value>, std::int64_t>* keep = nullptr;
      for (const auto& t : totals) {
        if (t.second > 0) {
          keep = &t;
          break;
        }
      }
      if (keep == nullptr) {
        phase_ = found_ ? Phase::Remove : Phase::Seek;
        if (!found_) {
          ++next_;
          continue;
        }
      } else {
        std::vector<types::Value> values = keep->first;
        if (weight_ == StoredWeight::LastColumn)
          values.push_back(types::Value::integer(keep->second));
        record_ = TRY(types::ImmutableRecord::from_values(values));
        phase_ = Phase::Write;
      }
    }
    if (phase_ == Phase::Write) {
      auto r = TRY(cursor.insert(storage::btree::BTreeKey::table_rowid(g.rowid, &record_)));
      if (r.is_io()) return IOResult<void>(std::move(r).io());
    } else if (phase_ == Phase::Remove) {
      auto r = TRY(cursor.delete_entry());
      if (r.is_io()) return IOResult<void>(std::move(r).io());
    }
    phase_ = Phase::Seek;
    ++next_;
  }
  return IOResult<void>();
}

}  // namespace qorda_core::incremental
