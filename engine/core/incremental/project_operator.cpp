#include "engine/core/incremental/project_operator.h"

#include <array>

#include "common/siphash.h"

namespace qorda_core::incremental {

VResult<types::Value> ProjectColumn::evaluate(std::span<const types::Value> values) const {
  if (trivial) return trivial->evaluate(values);
  if (values.size() != input_count) {
    return ombry::err(VarloError::internal("Mismatch in number of registers! Got " +
                                           std::to_string(values.size()) + ", expected " +
                                           std::to_string(input_count)));
  }
  auto v = program(values);
  if (!v.ok()) {
    return ombry::err(
        VarloError::internal("Failed to execute compiled expression for the Project operator: " +
                             v.error().to_string()));
  }
  return std::move(v).value();
}

VResult<Delta> ProjectOperator::project(const Delta& input) {
  Delta out;
  out.changes.reserve(input.size());
  for (const auto& [row, weight] : input.changes) {
    if (tracker_) tracker_->add_project_operation();
    std::vector<types::Value> values;
    values.reserve(columns_.size());
    for (const ProjectColumn& c : columns_) values.push_back(TRY(c.evaluate(row.values())));
    out.push(HashableRow(row.rowid(), std::move(values)), weight);
  }
  return out;
}

VResult<Delta> ProjectOperator::eval(EvalState& state, DbspStateCursors* /*cursors*/) {
  const DeltaPair in = TRY(operator_detail::take_init(state, "ProjectOperator", true));
  return project(in.left);
}

VResult<Delta> ProjectOperator::commit(DeltaPair deltas, DbspStateCursors* /*cursors*/) {
  TRY(operator_detail::require_unary_commit(deltas, "ProjectOperator"));
  return project(deltas.left);
}

std::uint64_t MergeOperator::identity_key(const HashableRow& row, bool left_side) const {
  if (mode_.distinct) {
    const HashableRow anonymous(0, row.values());
    std::uint64_t key = 0;
    for (std::size_t i = 8; i < 16; ++i) key = key << 8 | anonymous.cached_hash().uuid[i];
    return key;
  }
  // The source's name, then the rowid: the same source row keeps its
  // output rowid, equal rows of two sources stay apart.
  const std::string& source = left_side ? mode_.left_table : mode_.right_table;
  std::vector<std::uint8_t> name(source.begin(), source.end());
  name.push_back(0xFF);
  const std::uint64_t h = ombry::siphash13(std::span<const std::uint8_t>(name), 0, 0);
  std::array<std::uint8_t, 16> message{};
  const auto rowid = static_cast<std::uint64_t>(row.rowid());
  for (std::size_t i = 0; i < 8; ++i) {
    message[i] = static_cast<std::uint8_t>(h >> (8 * i));
    message[8 + i] = static_cast<std::uint8_t>(rowid >> (8 * i));
  }
  return ombry::siphash13(std::span<const std::uint8_t>(message), 0, 0);
}

Delta MergeOperator::transform(const Delta& side, bool left_side) {
  Delta out;
  out.changes.reserve(side.size());
  for (const auto& [row, weight] : side.changes) {
    const std::uint64_t key = identity_key(row, left_side);
    auto [it, fresh] = seen_rows_.try_emplace(key, next_rowid_);
    if (fresh) ++next_rowid_;
    out.push(HashableRow(it->second, row.values()), weight);
  }
  return out;
}

VResult<Delta> MergeOperator::eval(EvalState& state, DbspStateCursors* /*cursors*/) {
  if (state.is_done()) return Delta{};
  auto* init = std::get_if<EvalState::Init>(&state.node);
  if (init == nullptr) {
    return ombry::err(VarloError::internal(
        "internal error: entered unreachable code: MergeOperator only handles Init state"));
  }
  const DeltaPair in = std::move(init->deltas);
  state.node = EvalState::Done{};
  return commit(in, nullptr);
}

VResult<Delta> MergeOperator::commit(DeltaPair deltas, DbspStateCursors* /*cursors*/) {
  Delta out = transform(deltas.left, true);
  out.extend(transform(deltas.right, false));
  return out;
}

}  // namespace qorda_core::incremental
