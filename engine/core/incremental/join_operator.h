// The inner equality join of a view's circuit. Every row that reached
// either input is kept, weighted, in the view's state table (one storage
// per side, a set per join key hash, an element per row hash), so a later
// delta joins with everything seen before: the output of one step is
// dL x dR, then dL x R, then L x dR, against the sides as stored before
// the step, each joined row weighted by the product of its two weights.
// The work is resumable: the eval and commit steps keep their progress in
// their own state and answer pending I/O, to be called again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/dbsp.h"
#include "engine/core/incremental/operator.h"
#include "engine/core/incremental/persistence.h"

namespace qorda_core::incremental {

enum class JoinType : std::uint8_t { Inner, Left, Right, Full, Cross };

using ElementId = std::array<std::uint8_t, 16>;

// One stored row of a join side with its element id and summed weight.
struct StoredJoinRow {
  HashableRow row;
  ElementId element_id;
  std::int64_t weight;
};

// Where a scan of the stored rows of one side and key stands: the index
// seek, the step forward it may ask for, then the reads of the entry.
struct JoinRowRead {
  enum class Phase : std::uint8_t { Seek, Advance, Read };
  Phase phase = Phase::Seek;
};

struct JoinEvalState {
  struct ProcessDeltaJoin {
    DeltaPair deltas;
    Delta output;
  };
  struct ProcessLeftJoin {
    DeltaPair deltas;
    Delta output;
    std::size_t current_idx = 0;
    std::optional<ElementId> last_row_scanned;
    JoinRowRead read;
  };
  struct ProcessRightJoin {
    DeltaPair deltas;
    Delta output;
    std::size_t current_idx = 0;
    std::optional<ElementId> last_row_scanned;
    JoinRowRead read;
  };
  struct Done {
    Delta output;
  };
  std::variant<EvalState::Init, ProcessDeltaJoin, ProcessLeftJoin, ProcessRightJoin, Done> node;

  // Appends the joined row (left values, then right values) with weight
  // left_weight x right_weight; its rowid is taken from the hash of the
  // joined values, so equal joined rows get equal rowids.
  static void combine_rows(const std::vector<types::Value>& left,
                           const std::vector<types::Value>& right, std::int64_t left_weight,
                           std::int64_t right_weight, Delta& output);
};

class JoinOperator final : public IncrementalOperator {
 public:
  static VResult<std::unique_ptr<JoinOperator>> create(std::int64_t operator_id, JoinType join_type,
                                                       std::vector<std::size_t> left_key_indices,
                                                       std::vector<std::size_t> right_key_indices,
                                                       std::vector<std::string> left_columns,
                                                       std::vector<std::string> right_columns);

  // The join key of a row: rowid 0 and the values at `indices`, NULL past
  // the row's end.
  static HashableRow extract_join_key(const std::vector<types::Value>& values,
                                      const std::vector<std::size_t>& indices);

  VResult<Delta> eval(EvalState& state, DbspStateCursors* cursors) override;
  VResult<Delta> commit(DeltaPair deltas, DbspStateCursors* cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override {
    tracker_ = std::move(tracker);
  }
  std::string debug() const override;

  // One resumable evaluation step over `state`: pending I/O (call again
  // with the same state) or the output; reads the stored sides only.
  VResult<io::IOResult<Delta>> eval_step(JoinEvalState& state, DbspStateCursors& cursors);
  // One resumable commit step: the output against the sides as stored,
  // then both deltas added to the stored sides, left first.
  VResult<io::IOResult<Delta>> commit_step(const DeltaPair& deltas, DbspStateCursors& cursors);

  std::int64_t left_storage_id() const { return operator_id_ << 16; }
  std::int64_t right_storage_id() const { return (operator_id_ << 16) + 4; }

 private:
  JoinOperator(std::int64_t operator_id, std::vector<std::size_t> left_key_indices,
               std::vector<std::size_t> right_key_indices, std::vector<std::string> left_columns,
               std::vector<std::string> right_columns);

  struct CommitIdle {};
  struct CommitEval {
    JoinEvalState eval_state;
  };
  struct CommitSide {
    bool right = false;
    Delta output;
    std::size_t current_idx = 0;
    WriteRow write_row;
  };
  using CommitState = std::variant<CommitIdle, CommitEval, CommitSide>;

  VResult<io::IOResult<void>> store_entry(const HashableRow& row, std::int64_t weight, bool right,
                                          WriteRow& write_row, DbspStateCursors& cursors) const;

  std::int64_t operator_id_;
  JoinType join_type_ = JoinType::Inner;
  std::vector<std::size_t> left_key_indices_;
  std::vector<std::size_t> right_key_indices_;
  std::vector<std::string> left_columns_;
  std::vector<std::string> right_columns_;
  std::shared_ptr<ComputationTracker> tracker_;
  CommitState commit_state_ = CommitIdle{};
};

// The next stored row of one side and key hash after `after` (the first
// without it), in element id order; none past the last.
VResult<io::IOResult<std::optional<StoredJoinRow>>> read_next_join_row(
    std::int64_t storage_id, const ElementId& zset_id, const std::optional<ElementId>& after,
    JoinRowRead& read, DbspStateCursors& cursors);

// A row as one record: its rowid, then its values.
VResult<std::vector<std::uint8_t>> serialize_hashable_row(const HashableRow& row);
VResult<HashableRow> deserialize_hashable_row(std::span<const std::uint8_t> bytes);

}  // namespace qorda_core::incremental
