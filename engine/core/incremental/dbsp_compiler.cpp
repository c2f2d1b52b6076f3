// The compiler's stateful shapes: inner equality joins (and, beside them,
// grouped aggregates and DISTINCT). Each stateful operator takes as its
// operator id the id its node is about to receive, so a view compiled
// again from its text finds its stored state under the same ids.
#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/join_operator.h"

namespace qorda_core::incremental {

namespace lg = translate::logical;
using LE = lg::LogicalExpr;

namespace {

VarloError refused(std::string text) { return VarloError::parse(std::move(text)); }

JoinType join_type_of(lg::JoinType t) {
  switch (t) {
    case lg::JoinType::Inner:
      return JoinType::Inner;
    case lg::JoinType::Left:
      return JoinType::Left;
    case lg::JoinType::Right:
      return JoinType::Right;
    case lg::JoinType::Full:
      return JoinType::Full;
    case lg::JoinType::Cross:
      return JoinType::Cross;
  }
  return JoinType::Inner;
}

std::optional<std::size_t> position_in(const lg::LogicalSchema& schema, const lg::ColumnRef& c) {
  const auto found = schema.find_column(c.name, c.table);
  if (!found) return std::nullopt;
  return found->first;
}

}  // namespace

VResult<std::int64_t> DbspCompiler::compile_join(const lg::LogicalPlan::Join& join) {
  const std::int64_t left = TRY(compile_plan(*join.left));
  const std::int64_t right = TRY(compile_plan(*join.right));
  const lg::LogicalSchema& ls = join.left->schema();
  const lg::LogicalSchema& rs = join.right->schema();
  if (join.filter) {
    return ombry::err(
        refused("Non-equijoin conditions are not supported in materialized views. Only equality "
                "joins (=) are allowed."));
  }
  if (join.on.empty()) {
    return ombry::err(
        refused("Joins in materialized views must have at least one equality condition."));
  }
  std::vector<std::size_t> left_keys;
  std::vector<std::size_t> right_keys;
  std::vector<DbspExpr> descs;
  for (const auto& [first, second] : join.on) {
    const auto* a = first.get_if<LE::Column>();
    const auto* b = second.get_if<LE::Column>();
    if (a == nullptr || b == nullptr) {
      return ombry::err(refused(
          "Only simple column references are supported in join conditions for incremental views"));
    }
    const auto a_left = position_in(ls, a->column);
    const auto a_right = position_in(rs, a->column);
    const auto b_left = position_in(ls, b->column);
    const auto b_right = position_in(rs, b->column);
    if (a_left && b_right) {
      left_keys.push_back(*a_left);
      right_keys.push_back(*b_right);
      descs.push_back(compile_expr(first));
      descs.push_back(compile_expr(second));
    } else if (a_right && b_left) {
      left_keys.push_back(*b_left);
      right_keys.push_back(*a_right);
      descs.push_back(compile_expr(second));
      descs.push_back(compile_expr(first));
    } else if (!a_left && !a_right) {
      return ombry::err(
          refused("Join condition column '" + a->column.name + "' not found in either input"));
    } else if (!b_left && !b_right) {
      return ombry::err(
          refused("Join condition column '" + b->column.name + "' not found in either input"));
    } else {
      return ombry::err(refused("Join condition columns '" + a->column.name + "' and '" +
                                b->column.name + "' must come from different input tables"));
    }
  }
  std::unique_ptr<JoinOperator> op =
      TRY(JoinOperator::create(circuit_.next_id(), join_type_of(join.join_type),
                               std::move(left_keys), std::move(right_keys), ls.column_names(),
                               rs.column_names()));
  return circuit_.add_node(
      DbspOperator{DbspOperator::Kind::Join, {}, std::move(descs), join.schema}, {left, right},
      std::move(op));
}

}  // namespace qorda_core::incremental
