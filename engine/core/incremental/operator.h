// The operators of a view's incremental circuit share one interface: `eval`
// turns the input deltas of one evaluation into an output delta (the view
// over a transaction's uncommitted changes), `commit` produces the output
// once more at commit time and lets stateful operators write their state.
// Here: that interface, the per-call evaluation state, the statistics
// counter a circuit shares with its operators, and the two simplest
// operators: the input of one base table and the filter. One connection
// uses a circuit at a time; only the tracker is shared, under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "engine/core/error/error.h"
#include "engine/core/incremental/dbsp.h"
#include "engine/core/types/value.h"

namespace qorda_core::incremental {

// The view's state table and its primary-key index, opened by the circuit
// for the stateful operators; stateless ones never look at them.
struct DbspStateCursors;

// Where one evaluation of one operator stands. A stateless operator goes
// from Init (its inputs) to Done in one call.
struct EvalState {
  struct Uninitialized {};
  struct Init {
    DeltaPair deltas;
  };
  struct Done {};
  std::variant<Uninitialized, Init, Done> node;

  static EvalState init(DeltaPair deltas) { return EvalState{Init{std::move(deltas)}}; }
  bool is_done() const { return std::holds_alternative<Done>(node); }
};

struct ComputationCounts {
  std::uint64_t filter_evaluations = 0;
  std::uint64_t project_operations = 0;
  std::uint64_t join_lookups = 0;
  std::uint64_t aggregation_updates = 0;
  std::uint64_t full_scans = 0;
};

// A circuit's statistics; each change is one increment under the mutex.
class ComputationTracker {
 public:
  void add_filter_evaluation();
  void add_project_operation();
  void add_join_lookup();
  void add_aggregation_update();
  void add_full_scan();
  ComputationCounts counts() const;

 private:
  mutable std::mutex mutex_;
  ComputationCounts counts_;
};

class IncrementalOperator {
 public:
  virtual ~IncrementalOperator() = default;
  // The output of the inputs held in `state` (Init); leaves it Done.
  virtual VResult<Delta> eval(EvalState& state, DbspStateCursors* cursors) = 0;
  // The committed output of the committed inputs `deltas`.
  virtual VResult<Delta> commit(DeltaPair deltas, DbspStateCursors* cursors) = 0;
  // Keeps `tracker` (replacing an earlier one) or ignores it.
  virtual void set_tracker(std::shared_ptr<ComputationTracker> tracker) = 0;
  virtual std::string debug() const = 0;
};

// Stands for one base table: its changes pass unchanged.
class InputOperator final : public IncrementalOperator {
 public:
  explicit InputOperator(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  VResult<Delta> eval(EvalState& state, DbspStateCursors* cursors) override;
  VResult<Delta> commit(DeltaPair deltas, DbspStateCursors* cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker>) override {}
  std::string debug() const override;

 private:
  std::string name_;
};

// A condition on one row's values. Every comparison is false when either
// operand is NULL, as WHERE keeps no row whose condition is NULL; equality
// and order are the engine's, without collation.
struct FilterPredicate {
  enum class Kind : std::uint8_t {
    Equals,
    NotEquals,
    GreaterThan,
    GreaterThanOrEqual,
    LessThan,
    LessThanOrEqual,
    ColumnEquals,
    ColumnNotEquals,
    ColumnGreaterThan,
    ColumnGreaterThanOrEqual,
    ColumnLessThan,
    ColumnLessThanOrEqual,
    IsNull,
    IsNotNull,
    And,
    Or,
    None,
  };
  Kind kind = Kind::None;
  std::size_t column_idx = 0;  // the left column of a column comparison
  std::size_t right_idx = 0;   // the right column of a column comparison
  types::Value value;
  std::shared_ptr<const FilterPredicate> left;   // And, Or
  std::shared_ptr<const FilterPredicate> right;  // And, Or

  static FilterPredicate none() { return {}; }
  // One of the six comparisons of a column with `value`.
  static FilterPredicate compare(Kind kind, std::size_t column, types::Value value);
  // One of the six comparisons of two columns.
  static FilterPredicate columns(Kind kind, std::size_t left, std::size_t right);
  static FilterPredicate is_null(std::size_t column);
  static FilterPredicate is_not_null(std::size_t column);
  static FilterPredicate both(FilterPredicate a, FilterPredicate b);
  static FilterPredicate either(FilterPredicate a, FilterPredicate b);

  // Whether the row with `values` passes; an index past the row's end is
  // an internal error (the compiler builds predicates on the input's
  // columns).
  VResult<bool> evaluate(std::span<const types::Value> values) const;
};

class FilterOperator final : public IncrementalOperator {
 public:
  explicit FilterOperator(FilterPredicate predicate) : predicate_(std::move(predicate)) {}
  const FilterPredicate& predicate() const { return predicate_; }

  VResult<Delta> eval(EvalState& state, DbspStateCursors* cursors) override;
  VResult<Delta> commit(DeltaPair deltas, DbspStateCursors* cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override {
    tracker_ = std::move(tracker);
  }
  std::string debug() const override { return "FilterOperator"; }

 private:
  VResult<Delta> filter(const Delta& input);

  FilterPredicate predicate_;
  std::shared_ptr<ComputationTracker> tracker_;
};

namespace operator_detail {

// The deltas of an Init state, taken out of it; the internal error of
// `op` when the state is anything else or the right delta is not empty.
VResult<DeltaPair> take_init(EvalState& state, std::string_view op, bool unary);
VResult<void> require_unary_commit(const DeltaPair& deltas, std::string_view op);

}  // namespace operator_detail

}  // namespace qorda_core::incremental
