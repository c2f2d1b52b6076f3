// A view's incremental circuit and its compiler from the view's logical
// plan. The circuit is a graph of operator nodes, each with a description
// and the operator that does its work; changes of the base tables arrive
// as one delta per table and are pushed from the input nodes, inputs
// first, up to the root, giving the view's delta. Node ids count from 1 in
// the order the compiler adds nodes, a node after its inputs, so a view
// compiled again from its text numbers its nodes alike.
//
// The compiler takes scans of base tables, projections, filters and
// two-way unions; a filter on a computed value becomes a projection of
// that value into a temporary column, the filter on it, and a projection
// that drops it again. Computed columns that are not plain arithmetic are
// compiled by the caller's expression compiler into programs. Everything
// else is refused with a parse error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/incremental/operator.h"
#include "engine/core/incremental/project_operator.h"
#include "engine/core/translate/logical/logical_plan.h"

namespace qorda_core::incremental {

// A node's description: an expression over column names.
struct DbspExpr {
  enum class Kind : std::uint8_t { Column, Literal, Binary };
  Kind kind = Kind::Literal;
  std::string column;
  types::Value value;
  qorda_parser::ast::Operator op = qorda_parser::ast::Operator::Add;
  std::shared_ptr<const DbspExpr> left;
  std::shared_ptr<const DbspExpr> right;

  std::string debug() const;
};

struct DbspOperator {
  enum class Kind : std::uint8_t { Filter, Projection, Aggregate, Join, Input, Merge, Distinct };
  Kind kind = Kind::Input;
  std::string name;             // Input: the base table
  std::vector<DbspExpr> exprs;  // Filter: the predicate; Projection: the columns
  translate::logical::SchemaRef schema;
};

struct DbspNode {
  std::int64_t id = 0;
  DbspOperator op;
  std::vector<std::int64_t> inputs;  // a binary operator's left input first
  std::unique_ptr<IncrementalOperator> executable;
};

// One delta per base table; a table without one has no changes.
struct DeltaSet {
  std::map<std::string, Delta> deltas;
  Delta get(const std::string& table) const;
  void insert(const std::string& table, Delta delta) { deltas[table] = std::move(delta); }
  bool all_empty() const;
};

class DbspCircuit {
 public:
  std::int64_t add_node(DbspOperator op, std::vector<std::int64_t> inputs,
                        std::unique_ptr<IncrementalOperator> executable);
  void set_root(std::int64_t root, translate::logical::SchemaRef schema) {
    root_ = root;
    output_schema_ = std::move(schema);
  }

  const std::map<std::int64_t, DbspNode>& nodes() const { return nodes_; }
  std::optional<std::int64_t> root() const { return root_; }
  const translate::logical::SchemaRef& output_schema() const { return output_schema_; }
  std::int64_t next_id() const { return next_id_; }

  // The view's delta over uncommitted changes: operators read their state
  // and write none.
  // Stateful operators (joins, aggregates) read and write the view's state
  // table through `cursors`; a circuit without them needs none.
  VResult<Delta> run(const DeltaSet& input, DbspStateCursors* cursors = nullptr);
  // The same at commit, where stateful operators write their state; a set
  // of empty deltas gives an empty delta and touches nothing.
  VResult<Delta> commit(const DeltaSet& input, DbspStateCursors* cursors = nullptr);
  // Every node committed over no change: what the view holds over empty
  // tables (an aggregate without GROUP BY still has its one row), made
  // when the view is filled.
  VResult<Delta> commit_unchanged(DbspStateCursors* cursors);

 private:
  VResult<Delta> execute_node(std::int64_t id, const DeltaSet& input, bool commit,
                              DbspStateCursors* cursors);

  std::map<std::int64_t, DbspNode> nodes_;
  std::int64_t next_id_ = 1;
  std::optional<std::int64_t> root_;
  translate::logical::SchemaRef output_schema_;
};

// Compiles an expression that is not plain arithmetic, read as registers
// 0.. of the named inputs, into the program a projection runs per row.
using ExpressionCompiler = std::function<VResult<ProjectColumn::Program>(
    const qorda_parser::ast::Expr& expr, const std::vector<std::string>& input_column_names)>;

class DbspCompiler {
 public:
  explicit DbspCompiler(ExpressionCompiler expressions = {})
      : expressions_(std::move(expressions)) {}

  // The circuit of `plan`, its root the node of the plan's top.
  VResult<DbspCircuit> compile(const translate::logical::LogicalPlan& plan);

  // The node producing the output of `plan`, its inputs added first.
  VResult<std::int64_t> compile_plan(const translate::logical::LogicalPlan& plan);

  static DbspExpr compile_expr(const translate::logical::LogicalExpr& expr);
  // The predicate of a filter condition over `schema`, columns found by
  // exact name.
  static VResult<FilterPredicate> compile_filter_predicate(
      const translate::logical::LogicalExpr& expr, const translate::logical::LogicalSchema& schema);
  static bool predicate_needs_projection(const translate::logical::LogicalExpr& expr);
  static translate::logical::LogicalExpr replace_complex_with_temp(
      const translate::logical::LogicalExpr& expr);
  static std::string extract_source_identifier(const translate::logical::LogicalPlan& plan);

  DbspCircuit& circuit() { return circuit_; }

 private:
  VResult<ProjectColumn> compile_expression(const translate::logical::LogicalExpr& expr,
                                            const translate::logical::LogicalSchema& input);
  VResult<std::int64_t> compile_filter(const translate::logical::LogicalPlan::Filter& filter);
  VResult<std::int64_t> compile_join(const translate::logical::LogicalPlan::Join& join);
  VResult<std::int64_t> compile_aggregate(const translate::logical::LogicalPlan::Aggregate& agg);
  VResult<std::int64_t> compile_distinct(const translate::logical::LogicalPlan::Distinct& d);

  ExpressionCompiler expressions_;
  DbspCircuit circuit_;
};

// The name of the column a complex filter operand is computed into.
inline constexpr std::string_view kTempFilterColumn = "__temp_filter_expr";

}  // namespace qorda_core::incremental
