#include "engine/core/mvcc/checkpoint/row_machines.h"

namespace qorda_core::mvcc {

namespace {

using io::IOResult;
using storage::btree::BTreeKey;
using types::SeekKey;
using types::SeekOp;
using types::SeekResult;

VarloError as_internal(const VarloError& e) { return VarloError::internal(e.to_string()); }

}  // namespace

VResult<IOResult<void>> WriteRowStateMachine::step() {
  for (;;) {
    switch (state_) {
      case State::Initial: {
        record_.invalidate();
        if (row_.id.row_id.is_int()) {
          TRY(record_.start_serialization(row_.payload()));
        } else {
          TRY(record_.start_serialization(row_.id.row_id.as_record()->key));
        }
        state_ = State::Seek;
        continue;
      }
      case State::Seek: {
        const SeekKey key = row_.id.row_id.is_int() ? SeekKey::table_rowid(row_.id.row_id.as_int())
                                                    : SeekKey::index_key(record_);
        const SeekResult r = TRY_IO(cursor_.seek(key, SeekOp::ge(true)));
        state_ = (r == SeekResult::TryAdvance && !row_.id.row_id.is_int()) ? State::Advance
                                                                           : State::Insert;
        continue;
      }
      case State::Advance: {
        auto r = cursor_.next();
        if (!r.ok()) return ombry::err(as_internal(r.error()));
        if (r.value().is_io()) return std::move(r.value()).io();
        if (!cursor_.has_record()) {
          fatal("MVCC checkpoint index insert did not land on the matched interior record");
        }
        state_ = State::Insert;
        continue;
      }
      case State::Insert: {
        const BTreeKey key = row_.id.row_id.is_int()
                                 ? BTreeKey::table_rowid(row_.id.row_id.as_int(), &record_)
                                 : BTreeKey::index_key(record_);
        auto r = cursor_.insert(key);
        if (!r.ok()) return ombry::err(as_internal(r.error()));
        if (r.value().is_io()) return std::move(r.value()).io();
        state_ = State::Next;
        continue;
      }
      case State::Next: {
        auto r = cursor_.next();
        if (!r.ok()) return ombry::err(as_internal(r.error()));
        if (r.value().is_io()) return std::move(r.value()).io();
        finalized_ = true;
        return IOResult<void>();
      }
    }
  }
}

VResult<IOResult<void>> DeleteRowStateMachine::step() {
  auto not_found = [&](const char* tail) {
    return ombry::err(
        VarloError::corrupt("MVCC delete: rowid " + key_.to_string() + " not found" + tail));
  };
  for (;;) {
    switch (state_) {
      case State::Initial:
        if (!key_.is_int()) {
          record_.invalidate();
          TRY(record_.start_serialization(key_.as_record()->key));
        }
        state_ = State::Seek;
        continue;
      case State::Seek: {
        const SeekKey key =
            key_.is_int() ? SeekKey::table_rowid(key_.as_int()) : SeekKey::index_key(record_);
        const SeekResult r = TRY_IO(cursor_.seek(key, SeekOp::ge(true)));
        if (r == SeekResult::NotFound) return not_found("");
        state_ = r == SeekResult::Found ? State::Delete : State::Advance;
        continue;
      }
      case State::Advance:
        TRY_IO(cursor_.next());
        if (!cursor_.has_record()) return not_found(" after advance");
        state_ = State::Check;
        continue;
      case State::Check: {
        // The entry one step on must be the one sought: removing a
        // neighbour would lose a row.
        bool same = false;
        if (key_.is_int()) {
          const std::optional<std::int64_t> r = TRY_IO(cursor_.rowid());
          same = r == key_.as_int();
        } else {
          const types::ImmutableRecord* rec = TRY_IO(cursor_.record());
          if (rec != nullptr) {
            auto p = rec->get_payload();
            const SortableIndexKey found{std::vector<std::uint8_t>(p.begin(), p.end()),
                                         key_.as_record()->metadata};
            same = key_.as_record()->equals(found);
          }
        }
        if (!same) return not_found(" after advance");
        state_ = State::Delete;
        continue;
      }
      case State::Delete: {
        auto r = cursor_.delete_entry();
        if (!r.ok()) return ombry::err(as_internal(r.error()));
        if (r.value().is_io()) return std::move(r.value()).io();
        finalized_ = true;
        return IOResult<void>();
      }
    }
  }
}

}  // namespace qorda_core::mvcc
