#include "engine/core/incremental/operator.h"

#include "engine/core/types/compare.h"

namespace qorda_core::incremental {

void ComputationTracker::add_filter_evaluation() {
  std::lock_guard lock(mutex_);
  ++counts_.filter_evaluations;
}
void ComputationTracker::add_project_operation() {
  std::lock_guard lock(mutex_);
  ++counts_.project_operations;
}
void ComputationTracker::add_join_lookup() {
  std::lock_guard lock(mutex_);
  ++counts_.join_lookups;
}
void ComputationTracker::add_aggregation_update() {
  std::lock_guard lock(mutex_);
  ++counts_.aggregation_updates;
}
void ComputationTracker::add_full_scan() {
  std::lock_guard lock(mutex_);
  ++counts_.full_scans;
}
ComputationCounts ComputationTracker::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

namespace operator_detail {

VResult<DeltaPair> take_init(EvalState& state, std::string_view op, bool unary) {
  auto* init = std::get_if<EvalState::Init>(&state.node);
  if (init == nullptr) {
    return ombry::err(
        VarloError::internal("internal error: entered unreachable code: " + std::string(op) +
                             " doesn't execute the state machine. Should be in "
                             "Init state"));
  }
  if (unary && !init->deltas.right.empty()) {
    return ombry::err(VarloError::internal(std::string(op) + " expects right_delta to be empty"));
  }
  DeltaPair out = std::move(init->deltas);
  state.node = EvalState::Done{};
  return out;
}

VResult<void> require_unary_commit(const DeltaPair& deltas, std::string_view op) {
  if (!deltas.right.empty()) {
    return ombry::err(
        VarloError::internal(std::string(op) + " expects right delta to be empty in commit"));
  }
  return {};
}

}  // namespace operator_detail

VResult<Delta> InputOperator::eval(EvalState& state, DbspStateCursors* /*cursors*/) {
  DeltaPair in = TRY(operator_detail::take_init(state, "InputOperator", true));
  return std::move(in.left);
}

VResult<Delta> InputOperator::commit(DeltaPair deltas, DbspStateCursors* /*cursors*/) {
  TRY(operator_detail::require_unary_commit(deltas, "InputOperator"));
  return std::move(deltas.left);
}

std::string InputOperator::debug() const { return "InputOperator(" + name_ + ")"; }

FilterPredicate FilterPredicate::compare(Kind kind, std::size_t column, types::Value value) {
  FilterPredicate p;
  p.kind = kind;
  p.column_idx = column;
  p.value = std::move(value);
  return p;
}

FilterPredicate FilterPredicate::columns(Kind kind, std::size_t left, std::size_t right) {
  FilterPredicate p;
  p.kind = kind;
  p.column_idx = left;
  p.right_idx = right;
  return p;
}

FilterPredicate FilterPredicate::is_null(std::size_t column) {
  FilterPredicate p;
  p.kind = Kind::IsNull;
  p.column_idx = column;
  return p;
}

FilterPredicate FilterPredicate::is_not_null(std::size_t column) {
  FilterPredicate p = is_null(column);
  p.kind = Kind::IsNotNull;
  return p;
}

FilterPredicate FilterPredicate::both(FilterPredicate a, FilterPredicate b) {
  FilterPredicate p;
  p.kind = Kind::And;
  p.left = std::make_shared<const FilterPredicate>(std::move(a));
  p.right = std::make_shared<const FilterPredicate>(std::move(b));
  return p;
}

FilterPredicate FilterPredicate::either(FilterPredicate a, FilterPredicate b) {
  FilterPredicate p = both(std::move(a), std::move(b));
  p.kind = Kind::Or;
  return p;
}

VResult<bool> FilterPredicate::evaluate(std::span<const types::Value> values) const {
  auto at = [&](std::size_t i) -> VResult<const types::Value*> {
    if (i >= values.size()) {
      return ombry::err(VarloError::internal("Filter column " + std::to_string(i) +
                                             " is past the row's " + std::to_string(values.size()) +
                                             " values"));
    }
    return &values[i];
  };
  // The comparison's truth from the order of its operands; false on NULL.
  auto holds = [](const types::Value& a, const types::Value& b, Kind k) {
    if (a.is_null() || b.is_null()) return false;
    const std::strong_ordering o = types::cmp(a.as_ref(), b.as_ref());
    switch (k) {
      case Kind::Equals:
      case Kind::ColumnEquals:
        return o == 0;
      case Kind::NotEquals:
      case Kind::ColumnNotEquals:
        return o != 0;
      case Kind::GreaterThan:
      case Kind::ColumnGreaterThan:
        return o > 0;
      case Kind::GreaterThanOrEqual:
      case Kind::ColumnGreaterThanOrEqual:
        return o >= 0;
      case Kind::LessThan:
      case Kind::ColumnLessThan:
        return o < 0;
      default:
        return o <= 0;
    }
  };
  switch (kind) {
    case Kind::None:
      return true;
    case Kind::IsNull:
      return TRY(at(column_idx))->is_null();
    case Kind::IsNotNull:
      return !TRY(at(column_idx))->is_null();
    case Kind::And:
      if (!TRY(left->evaluate(values))) return false;
      return right->evaluate(values);
    case Kind::Or:
      if (TRY(left->evaluate(values))) return true;
      return right->evaluate(values);
    case Kind::Equals:
    case Kind::NotEquals:
    case Kind::GreaterThan:
    case Kind::GreaterThanOrEqual:
    case Kind::LessThan:
    case Kind::LessThanOrEqual:
      return holds(*TRY(at(column_idx)), value, kind);
    default:
      return holds(*TRY(at(column_idx)), *TRY(at(right_idx)), kind);
  }
}

VResult<Delta> FilterOperator::filter(const Delta& input) {
  Delta out;
  for (const auto& [row, weight] : input.changes) {
    if (tracker_) tracker_->add_filter_evaluation();
    if (TRY(predicate_.evaluate(row.values()))) out.push(row, weight);
  }
  return out;
}

VResult<Delta> FilterOperator::eval(EvalState& state, DbspStateCursors* /*cursors*/) {
  const DeltaPair in = TRY(operator_detail::take_init(state, "FilterOperator", true));
  return filter(in.left);
}

VResult<Delta> FilterOperator::commit(DeltaPair deltas, DbspStateCursors* /*cursors*/) {
  TRY(operator_detail::require_unary_commit(deltas, "FilterOperator"));
  return filter(deltas.left);
}

}  // namespace qorda_core::incremental
