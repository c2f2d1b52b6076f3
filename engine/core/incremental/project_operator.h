// The two stateless operators between a view's inputs and its output:
// the projection computes the view's columns from each row and keeps the
// row's identity and weight, so a deletion meets the row its insertion
// made; the union gives each incoming row an output rowid of its own
// numbering and puts the two sides one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/incremental/operator.h"
#include "engine/core/incremental/trivial_expression.h"

namespace qorda_core::incremental {

// One output column: arithmetic walked directly, or an expression the
// circuit's builder compiled into a program and hands over as the call
// that runs it on one row's inputs.
struct ProjectColumn {
  using Program = std::function<VResult<types::Value>(std::span<const types::Value>)>;
  std::size_t input_count = 0;
  std::optional<TrivialExpression> trivial;
  Program program;

  static ProjectColumn of_trivial(TrivialExpression t, std::size_t input_count) {
    return ProjectColumn{input_count, std::move(t), {}};
  }
  static ProjectColumn of_program(Program p, std::size_t input_count) {
    return ProjectColumn{input_count, std::nullopt, std::move(p)};
  }
  VResult<types::Value> evaluate(std::span<const types::Value> values) const;
};

class ProjectOperator final : public IncrementalOperator {
 public:
  ProjectOperator(std::vector<ProjectColumn> columns, std::vector<std::string> input_column_names,
                  std::vector<std::string> output_column_names)
      : columns_(std::move(columns)),
        input_column_names_(std::move(input_column_names)),
        output_column_names_(std::move(output_column_names)) {}

  const std::vector<std::string>& input_column_names() const { return input_column_names_; }
  const std::vector<std::string>& output_column_names() const { return output_column_names_; }

  VResult<Delta> eval(EvalState& state, DbspStateCursors* cursors) override;
  VResult<Delta> commit(DeltaPair deltas, DbspStateCursors* cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override {
    tracker_ = std::move(tracker);
  }
  std::string debug() const override { return "ProjectOperator"; }

 private:
  VResult<Delta> project(const Delta& input);

  std::vector<ProjectColumn> columns_;
  std::vector<std::string> input_column_names_;
  std::vector<std::string> output_column_names_;
  std::shared_ptr<ComputationTracker> tracker_;
};

// How a union tells incoming rows apart: UNION ALL by source and rowid,
// UNION by the values alone.
struct UnionMode {
  bool distinct = false;
  std::string left_table;
  std::string right_table;

  static UnionMode all(std::string left, std::string right) {
    return UnionMode{false, std::move(left), std::move(right)};
  }
  static UnionMode distinct_rows() { return UnionMode{true, {}, {}}; }
};

class MergeOperator final : public IncrementalOperator {
 public:
  MergeOperator(std::int64_t operator_id, UnionMode mode)
      : operator_id_(operator_id), mode_(std::move(mode)) {}

  std::int64_t operator_id() const { return operator_id_; }

  VResult<Delta> eval(EvalState& state, DbspStateCursors* cursors) override;
  VResult<Delta> commit(DeltaPair deltas, DbspStateCursors* cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker>) override {}
  std::string debug() const override { return "MergeOperator"; }

  // The identity key of a row of one side (exposed for tests of its
  // stability).
  std::uint64_t identity_key(const HashableRow& row, bool left_side) const;

 private:
  Delta transform(const Delta& side, bool left_side);

  std::int64_t operator_id_;
  UnionMode mode_;
  std::map<std::uint64_t, std::int64_t> seen_rows_;
  std::int64_t next_rowid_ = 1;
};

}  // namespace qorda_core::incremental
