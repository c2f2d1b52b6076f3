// The compiler's stateful shapes: inner equality joins (and, beside them,
// grouped aggregates and DISTINCT). Each stateful operator takes as its
// operator id the id its node is about to receive, so a view compiled
// again from its text finds its stored state under the same ids.
#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/group_aggregate.h"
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
  std::unique_ptr<JoinOperator> op = TRY(
      JoinOperator::create(circuit_.next_id(), join_type_of(join.join_type), std::move(left_keys),
                           std::move(right_keys), ls.column_names(), rs.column_names()));
  return circuit_.add_node(
      DbspOperator{DbspOperator::Kind::Join, {}, std::move(descs), join.schema}, {left, right},
      std::move(op));
}

VResult<std::int64_t> DbspCompiler::compile_aggregate(const lg::LogicalPlan::Aggregate& agg) {
  const std::int64_t input = TRY(compile_plan(*agg.input));
  const lg::LogicalSchema& in = agg.input->schema();
  std::vector<std::size_t> group_by;
  std::vector<DbspExpr> descs;
  for (const LE& g : agg.group_expr) {
    const auto* c = g.get_if<LE::Column>();
    if (c == nullptr) {
      return ombry::err(
          refused("Only column references are supported in GROUP BY for incremental views"));
    }
    const auto at = position_in(in, c->column);
    if (!at) {
      return ombry::err(refused("GROUP BY column '" + c->column.name + "' not found in input"));
    }
    group_by.push_back(*at);
    descs.push_back(compile_expr(g));
  }
  using OK = AggregateOutput::Kind;
  std::vector<AggregateOutput> outputs;
  for (const LE& e : agg.aggr_expr) {
    const LE* inner = &e;
    while (const auto* a = inner->get_if<LE::Alias>()) inner = &*a->expr;
    const auto* f = inner->get_if<LE::AggregateFunction>();
    if (f == nullptr)
      return ombry::err(refused("Expected aggregate function in aggregate expressions"));
    std::string label;
    OK kind = OK::CountRows;
    switch (f->fun) {
      case lg::AggFunc::Count:
        label = "COUNT(DISTINCT)";
        kind = f->distinct ? OK::CountDistinct : OK::Count;
        break;
      case lg::AggFunc::Sum:
        label = "SUM";
        kind = f->distinct ? OK::SumDistinct : OK::Sum;
        break;
      case lg::AggFunc::Avg:
        label = "AVG";
        kind = f->distinct ? OK::AvgDistinct : OK::Avg;
        break;
      case lg::AggFunc::Min:
        label = "MIN";
        kind = OK::Min;
        break;
      case lg::AggFunc::Max:
        label = "MAX";
        kind = OK::Max;
        break;
      default:
        return ombry::err(refused("Unsupported aggregate function in DBSP compiler: " +
                                  std::string(lg::agg_func_name(f->fun))));
    }
    // COUNT(*) and COUNT of a constant count rows; COUNT of a column counts
    // its non-NULL values, as SQL does.
    if (kind == OK::Count && (f->args.empty() || f->args[0].get_if<LE::Literal>() != nullptr)) {
      const bool null_literal =
          !f->args.empty() && f->args[0].get_if<LE::Literal>()->value.is_null();
      if (!null_literal) {
        outputs.push_back({OK::CountRows, 0});
        continue;
      }
    }
    if (f->args.empty()) return ombry::err(refused(label + " requires an argument"));
    const auto* col = f->args[0].get_if<LE::Column>();
    if (col == nullptr) {
      return ombry::err(refused(
          kind == OK::Min || kind == OK::Max
              ? "Only column references are supported in " + label + " for incremental views"
              : std::string("Only column references are supported in aggregate functions for "
                            "incremental views")));
    }
    const auto at = position_in(in, col->column);
    if (!at) {
      return ombry::err(refused((kind == OK::Count ? std::string("COUNT") : label) + " column '" +
                                col->column.name + "' not found in input"));
    }
    outputs.push_back({kind, *at});
  }
  std::unique_ptr<GroupAggregateOperator> op = TRY(GroupAggregateOperator::create(
      circuit_.next_id(), std::move(group_by), std::move(outputs), in.column_names()));
  return circuit_.add_node(
      DbspOperator{DbspOperator::Kind::Aggregate, {}, std::move(descs), agg.schema}, {input},
      std::move(op));
}

VResult<std::int64_t> DbspCompiler::compile_distinct(const lg::LogicalPlan::Distinct& d) {
  const std::int64_t input = TRY(compile_plan(*d.input));
  const lg::SchemaRef schema = d.input->schema_ref();
  std::vector<std::size_t> all(schema->columns.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::unique_ptr<GroupAggregateOperator> op = TRY(GroupAggregateOperator::create(
      circuit_.next_id(), std::move(all), {}, schema->column_names()));
  return circuit_.add_node(DbspOperator{DbspOperator::Kind::Distinct, {}, {}, schema}, {input},
                           std::move(op));
}

}  // namespace qorda_core::incremental
