// The grouped aggregate of a view's circuit (and SELECT DISTINCT, a group
// per distinct row with no aggregates). A step reads the stored state of
// each group its delta touches, the stored weights of the DISTINCT values
// it touches, and, when a group's MIN or MAX leaves, the group's stored
// candidates in value order; it folds the changes in and answers, per
// group, the retraction of the old view row and the insertion of the new.
// The commit then stores each group's state (its row present while the
// group has rows), the candidates' and the DISTINCT values' weights.
//
// The results are SQL's: SUM of integers is an integer, SUM and AVG over
// no non-NULL value are NULL, NULLs count neither in AVG nor in COUNT of a
// column, and a view without GROUP BY keeps its one row when its table
// empties. Every storage step is resumable: it answers pending I/O and is
// called again with the same state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/aggregate_operator.h"
#include "engine/core/incremental/operator.h"
#include "engine/core/incremental/persistence.h"

namespace qorda_core::incremental {

// One output column of the aggregate, over input column `column`.
struct AggregateOutput {
  enum class Kind : std::uint8_t {
    CountRows,
    Count,  // of a column's non-NULL values
    Sum,
    Avg,
    CountDistinct,
    SumDistinct,
    AvgDistinct,
    Min,
    Max,
  };
  Kind kind = Kind::CountRows;
  std::size_t column = 0;
  bool operator==(const AggregateOutput&) const = default;
};

// Where one exact lookup or ordered step through the state index stands.
struct StateProbe {
  enum class Phase : std::uint8_t { Seek, Advance, Read };
  Phase phase = Phase::Seek;
};

// One stored state row found: its value column and weight.
struct StoredStateRow {
  types::Value element;
  types::Value value;
  std::int64_t weight;
};

class GroupAggregateOperator final : public IncrementalOperator {
 public:
  // No outputs: SELECT DISTINCT over every input column in `group_by`.
  static VResult<std::unique_ptr<GroupAggregateOperator>> create(
      std::int64_t operator_id, std::vector<std::size_t> group_by,
      std::vector<AggregateOutput> outputs, std::vector<std::string> input_column_names);

  VResult<Delta> eval(EvalState& state, DbspStateCursors* cursors) override;
  VResult<Delta> commit(DeltaPair deltas, DbspStateCursors* cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override {
    tracker_ = std::move(tracker);
  }
  std::string debug() const override;

  using ValueWeights = std::map<std::pair<std::size_t, HashableRow>, std::int64_t, DistinctKeyLess>;

  struct Group {
    std::string text;
    std::vector<types::Value> key;
    std::vector<std::uint8_t> zset_id;
    bool stored = false;  // a state row was found
    AggregateState state;
    std::optional<std::vector<types::Value>> old_row;
    // Stored weight of each touched DISTINCT value: (column, value) ->
    // weight.
    ValueWeights distinct_stored;
    // Net weight of each DISTINCT value in this delta.
    ValueWeights distinct_change;
    // Net weight of each MIN/MAX candidate value in this delta.
    ValueWeights candidates;
  };

  struct EvalProgress {
    enum class Phase : std::uint8_t { FetchState, FetchDistinct, Extremes, Merge, Done };
    Phase phase = Phase::FetchState;
    Delta input;
    std::vector<Group> groups;  // ascending by key text
    std::size_t group_idx = 0;
    std::size_t item_idx = 0;
    ValueWeights::iterator at;  // the entry at item_idx of the map walked
    StateProbe probe;
    ReadRecord reader;
    // The MIN/MAX walk of one (group, column, direction).
    std::optional<types::Value> walk_after;
    bool walk_started = false;
    Delta output;
    // No change came in and the one group of an aggregate without GROUP
    // BY was looked for, to be made when it is not there.
    bool seeded = false;
  };

  // One resumable evaluation step; reads storage only.
  VResult<io::IOResult<Delta>> eval_step(EvalProgress& p, DbspStateCursors& cursors);
  VResult<io::IOResult<Delta>> commit_step(const Delta& input, DbspStateCursors& cursors);

  static EvalProgress start(Delta input);

 private:
  GroupAggregateOperator(std::int64_t operator_id, std::vector<std::size_t> group_by,
                         std::vector<AggregateOutput> outputs,
                         std::vector<std::string> input_column_names);

  std::vector<std::size_t> distinct_columns() const;
  std::vector<std::size_t> extreme_columns() const;
  std::vector<std::pair<std::size_t, bool>> extreme_items() const;  // (column, is_min)
  std::int64_t candidate_storage(std::size_t column) const;
  std::vector<types::Value> row_of(const Group& g) const;
  VResult<void> prepare_groups(EvalProgress& p) const;
  VResult<void> merge(EvalProgress& p) const;
  VResult<io::IOResult<void>> fetch_extreme(EvalProgress& p, Group& g, std::size_t column,
                                            bool is_min, DbspStateCursors& cursors) const;

  std::int64_t operator_id_;
  std::vector<std::size_t> group_by_;
  std::vector<AggregateOutput> outputs_;
  std::vector<std::string> input_column_names_;
  std::vector<AggregateFunction> descriptors_;
  std::shared_ptr<ComputationTracker> tracker_;

  struct CommitProgress {
    enum class Phase : std::uint8_t { Idle, Eval, Groups, Candidates, Distinct };
    Phase phase = Phase::Idle;
    EvalProgress eval;
    Delta output;
    std::size_t group_idx = 0;
    std::size_t item_idx = 0;
    ValueWeights::iterator at;
    WriteRow write_row;
  };
  CommitProgress commit_;
};

// The stored row of one key, read exactly: none when absent.
VResult<io::IOResult<std::optional<StoredStateRow>>> probe_state_row(
    std::span<const types::Value> key, StateProbe& probe, DbspStateCursors& cursors);

// The next stored row of (storage, zset) after `after` in element order
// (upward, or downward when `descending`), the first or last without it;
// none past the set's end.
VResult<io::IOResult<std::optional<StoredStateRow>>> step_state_rows(
    std::int64_t storage, std::span<const std::uint8_t> zset,
    const std::optional<types::Value>& after, bool descending, StateProbe& probe,
    DbspStateCursors& cursors);

}  // namespace qorda_core::incremental
