// The logical plan: the relational form of a SELECT from which incremental
// materialized views are compiled. A tree of immutable nodes; child and
// subquery plans are shared, expressions are owned by what holds them.
// Column references stay symbolic (a name and an optional qualifier) and
// are resolved by their consumer against a node's output schema with
// find_column. The builder turns a parsed SELECT into a plan; it makes no
// optimisation. Plans are values safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/ident.h"
#include "engine/core/types/value.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {
class Schema;
}

namespace qorda_core::translate::logical {

namespace ast = qorda_parser::ast;

// The aggregates a logical plan names.
enum class AggFunc : std::uint8_t {
  Avg,
  Count,
  GroupConcat,
  Max,
  Min,
  StringAgg,
  Sum,
  Total,
  ArrayAgg
};
std::string_view agg_func_name(AggFunc f);

enum class JoinType : std::uint8_t { Inner, Left, Right, Full, Cross };

struct ColumnInfo {
  std::string name;
  schema::Type ty = schema::Type::Null;
  std::optional<std::string> database;
  std::optional<std::string> table;
  std::optional<std::string> table_alias;
  bool operator==(const ColumnInfo&) const = default;
};

struct LogicalSchema {
  std::vector<ColumnInfo> columns;
  // The first column named `name` (exactly); a qualifier "db.table" asks
  // for both parts, any other qualifier for the table's alias or name.
  std::optional<std::pair<std::size_t, const ColumnInfo*>> find_column(
      std::string_view name, const std::optional<std::string>& table) const;
  std::vector<std::string> column_names() const;
  bool operator==(const LogicalSchema&) const = default;
};
using SchemaRef = std::shared_ptr<const LogicalSchema>;

struct LogicalPlan;
using PlanRef = std::shared_ptr<const LogicalPlan>;

struct LogicalExpr;
using ExprBox = ast::Box<LogicalExpr>;

struct ColumnRef {
  std::string name;
  std::optional<std::string> table;
  bool operator==(const ColumnRef&) const = default;
};

struct LogicalExpr {
  struct Column {
    ColumnRef column;
    bool operator==(const Column&) const = default;
  };
  struct Literal {
    types::Value value;
    bool operator==(const Literal& o) const;
  };
  struct BinaryExpr {
    ExprBox left;
    ast::Operator op = ast::Operator::Add;
    ExprBox right;
    bool operator==(const BinaryExpr&) const = default;
  };
  struct UnaryExpr {
    ast::UnaryOperator op = ast::UnaryOperator::Not;
    ExprBox expr;
    bool operator==(const UnaryExpr&) const = default;
  };
  struct AggregateFunction {
    AggFunc fun = AggFunc::Count;
    std::vector<LogicalExpr> args;
    bool distinct = false;
    bool operator==(const AggregateFunction&) const = default;
  };
  struct ScalarFunction {
    std::string fun;
    std::vector<LogicalExpr> args;
    bool operator==(const ScalarFunction&) const = default;
  };
  struct Case {
    std::optional<ExprBox> expr;
    std::vector<std::pair<ExprBox, ExprBox>> when_then;
    std::optional<ExprBox> else_expr;
    bool operator==(const Case&) const = default;
  };
  struct InList {
    ExprBox expr;
    std::vector<LogicalExpr> list;
    bool negated = false;
    bool operator==(const InList&) const = default;
  };
  struct InSubquery {
    ExprBox expr;
    PlanRef subquery;
    bool negated = false;
    bool operator==(const InSubquery& o) const;
  };
  struct Exists {
    PlanRef subquery;
    bool negated = false;
    bool operator==(const Exists& o) const;
  };
  struct ScalarSubquery {
    PlanRef subquery;
    bool operator==(const ScalarSubquery& o) const;
  };
  struct Alias {
    ExprBox expr;
    std::string alias;
    bool operator==(const Alias&) const = default;
  };
  struct IsNull {
    ExprBox expr;
    bool negated = false;
    bool operator==(const IsNull&) const = default;
  };
  struct Between {
    ExprBox expr;
    ExprBox low;
    ExprBox high;
    bool negated = false;
    bool operator==(const Between&) const = default;
  };
  struct Like {
    ExprBox expr;
    ExprBox pattern;
    std::optional<char32_t> escape;
    bool negated = false;
    bool operator==(const Like&) const = default;
  };
  struct Cast {
    ExprBox expr;
    std::optional<ast::Type> type_name;
    bool operator==(const Cast&) const = default;
  };

  std::variant<Column, Literal, BinaryExpr, UnaryExpr, AggregateFunction, ScalarFunction, Case,
               InList, InSubquery, Exists, ScalarSubquery, Alias, IsNull, Between, Like, Cast>
      node;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  bool operator==(const LogicalExpr&) const = default;
  static constexpr std::string_view kDebugName = "LogicalExpr";
};

struct SortExpr {
  LogicalExpr expr;
  bool asc = true;
  bool nulls_first = false;
  bool operator==(const SortExpr&) const = default;
};

struct LogicalPlan {
  struct Projection {
    PlanRef input;
    std::vector<LogicalExpr> exprs;
    SchemaRef schema;
  };
  struct Filter {
    PlanRef input;
    LogicalExpr predicate;
  };
  struct Aggregate {
    PlanRef input;
    std::vector<LogicalExpr> group_expr;
    std::vector<LogicalExpr> aggr_expr;
    SchemaRef schema;
  };
  struct Join {
    PlanRef left;
    PlanRef right;
    JoinType join_type = JoinType::Inner;
    std::vector<std::pair<LogicalExpr, LogicalExpr>> on;
    std::optional<LogicalExpr> filter;
    SchemaRef schema;
  };
  struct Sort {
    PlanRef input;
    std::vector<SortExpr> exprs;
  };
  struct Limit {
    PlanRef input;
    std::optional<std::uint64_t> skip;
    std::optional<std::uint64_t> fetch;
  };
  struct TableScan {
    std::string table_name;
    std::optional<std::string> alias;
    SchemaRef schema;
    std::optional<std::vector<std::size_t>> projection;
  };
  struct Union {
    std::vector<PlanRef> inputs;
    bool all = false;
    SchemaRef schema;
  };
  struct Distinct {
    PlanRef input;
  };
  struct EmptyRelation {
    bool produce_one_row = false;
    SchemaRef schema;
  };
  struct Values {
    std::vector<std::vector<LogicalExpr>> rows;
    SchemaRef schema;
  };
  struct WithCTE {
    std::map<std::string, PlanRef> ctes;
    PlanRef body;
  };
  struct CTERef {
    std::string name;
    SchemaRef schema;
  };

  std::variant<Projection, Filter, Aggregate, Join, Sort, Limit, TableScan, Union, Distinct,
               EmptyRelation, Values, WithCTE, CTERef>
      node;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  // The node's output schema; filters, sorts, limits, DISTINCT and WITH
  // forward to what they read.
  const LogicalSchema& schema() const;
  const SchemaRef& schema_ref() const;
  bool operator==(const LogicalPlan& o) const;
};

// The diagnostic text forms: the variant's name, then its fields under
// their names. Equal values print alike, and only they.
std::string to_string(const LogicalExpr& e);
std::string to_string(const ColumnInfo& c);
std::string to_string(const LogicalSchema& s);
std::string to_string(const SortExpr& s);
// One node a line, each input indented below it.
std::string to_string(const LogicalPlan& p);

// Builds plans over one catalogue. One builder serves one statement.
class LogicalPlanBuilder {
 public:
  explicit LogicalPlanBuilder(const schema::Schema& catalogue) : schema_(catalogue) {}

  VResult<PlanRef> build_select(const ast::Select& select);
  VResult<LogicalExpr> build_expr(const ast::Expr& expr, const LogicalSchema& schema);

 private:
  VResult<PlanRef> build_select_body(const ast::SelectBody& body,
                                     const std::vector<ast::SortedColumn>& order_by,
                                     const std::optional<ast::Limit>& limit);
  VResult<PlanRef> build_one_select(const ast::OneSelect& one);
  VResult<PlanRef> build_select_table(const ast::SelectTable& table);
  VResult<PlanRef> build_join(PlanRef left, const ast::JoinedSelectTable& join);
  VResult<void> extract_equijoin_conditions(const ast::Expr& on, const LogicalSchema& left,
                                            const LogicalSchema& right,
                                            std::vector<std::pair<LogicalExpr, LogicalExpr>>& keys,
                                            std::vector<LogicalExpr>& residual);
  VResult<PlanRef> build_aggregate_internal(PlanRef input, std::vector<LogicalExpr> groups,
                                            const std::vector<ast::ResultColumn>& columns);

  const schema::Schema& schema_;
  std::map<std::string, PlanRef> ctes_;
};

std::optional<AggFunc> parse_aggregate_function(std::string_view name, std::size_t args);
bool expr_has_aggregate(const ast::Expr& e);
bool contains_aggregate(const LogicalExpr& e);
schema::Type infer_expr_type(const LogicalExpr& e, const LogicalSchema& schema);
bool is_constant_expr(const LogicalExpr& e);
std::string expr_to_column_name(const ast::Expr& e);

}  // namespace qorda_core::translate::logical
