// What the stateful operators of a view's circuit keep between
// transactions lives in the view's state table: rows keyed by (storage id,
// set id, element id) through the table's unique index, each with a
// payload and a weight. Here: the pair of cursors an operator is handed,
// the resumable weight update of one keyed row (`WriteRow`) and the
// resumable read of one aggregate state row (`ReadRecord`). Each step that
// waits for a page returns the pending I/O and is called again with the
// same arguments; a step is left only when its cursor work has finished.
// The cursors belong to one connection and serve one operator call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/aggregate_operator.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/types/seek.h"
#include "engine/core/types/value.h"

namespace qorda_core::incremental {

// The state table's cursor, then its index's. `wait` finishes the I/O a
// cursor step answered with, so an operator's synchronous call can run its
// resumable steps to their end.
struct DbspStateCursors {
  std::unique_ptr<storage::btree::CursorTrait> table_cursor;
  std::unique_ptr<storage::btree::CursorTrait> index_cursor;
  std::function<VResult<void>(io::IOCompletions&)> wait;
};

// Runs `op` (a VResult<IOResult<T>> step) until it finishes, waiting
// through `cursors.wait` whenever it answers with pending I/O.
template <class F, class R = std::invoke_result_t<F&>,
          class T = std::decay_t<decltype(std::declval<R&>().value().value())>>
VResult<T> run_to_end(DbspStateCursors& cursors, F&& op) {
  for (;;) {
    R r = op();
    if (!r.ok()) return ombry::err(std::move(r).error());
    if (r.value().is_done()) return std::move(r.value()).value();
    if (!cursors.wait) return ombry::err(VarloError::internal("State cursors cannot wait"));
    TRY(cursors.wait(r.value().io()));
  }
}

template <class F>
VResult<void> run_void_to_end(DbspStateCursors& cursors, F&& op) {
  for (;;) {
    VResult<io::IOResult<void>> r = op();
    if (!r.ok()) return ombry::err(std::move(r).error());
    if (r.value().is_done()) return {};
    if (!cursors.wait) return ombry::err(VarloError::internal("State cursors cannot wait"));
    TRY(cursors.wait(r.value().io()));
  }
}

// Adds a weight to the state row of one key: creates the row (with any
// weight, 0 and negative ones too) when the key is new, rewrites it while
// the sum stays above 0, deletes the row and its index entry otherwise.
class WriteRow {
 public:
  struct GetRecord {
    // Advance: the index seek asked for one step forward.
    enum class Phase : std::uint8_t { Seek, Advance, Read };
    Phase phase = Phase::Seek;
  };
  struct Delete {
    std::int64_t rowid;
    bool sought = false;
  };
  struct DeleteIndex {};
  struct ComputeNewRowId {
    std::int64_t final_weight;
    bool at_last = false;
  };
  struct InsertNew {
    std::int64_t rowid;
    std::int64_t final_weight;
    bool sought = false;
  };
  struct InsertIndex {
    std::int64_t rowid;
  };
  struct UpdateExisting {
    std::int64_t rowid;
    std::int64_t final_weight;
  };
  struct Done {};
  using State = std::variant<GetRecord, Delete, DeleteIndex, ComputeNewRowId, InsertNew,
                             InsertIndex, UpdateExisting, Done>;

  // `index_key` is (storage id, set id, element id); `record_values` the
  // row's columns 0 to 3, to which the final weight is appended.
  VResult<io::IOResult<void>> write_row(DbspStateCursors& cursors,
                                        std::span<const types::Value> index_key,
                                        std::span<const types::Value> record_values,
                                        std::int64_t weight);
  const State& state() const { return state_; }

 private:
  VResult<io::IOResult<void>> get_record(DbspStateCursors& cursors,
                                         std::span<const types::Value> index_key,
                                         std::int64_t weight);

  State state_ = GetRecord{};
  std::optional<types::ImmutableRecord> key_record_;
};

// Reads the aggregate state kept in one state row's value column: none
// when the key is absent, an empty state for a NULL value.
class ReadRecord {
 public:
  VResult<io::IOResult<std::optional<AggregateState>>> read_record(
      const types::SeekKey& key, storage::btree::CursorTrait& cursor);
  bool is_done() const { return done_; }

 private:
  enum class Phase : std::uint8_t { Seek, Advance, Read };
  bool done_ = false;
  Phase phase_ = Phase::Seek;
  std::optional<AggregateState> state_;
};

// Whether the first three columns of an index entry are `key`, compared
// as the index compares them (without collation).
bool state_key_matches(std::span<const types::ValueRef> entry, std::span<const types::Value> key);

}  // namespace qorda_core::incremental
