// The stateless operators of a view's circuit: input, filter, projection
// (with the arithmetic walked without the interpreter) and union. The
// expected values are SQL's: a WHERE keeps no row whose condition is NULL,
// arithmetic on NULL is NULL, division by zero is NULL, and a deletion
// comes out under the rowid its insertion had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/incremental/operator.h"
#include "engine/core/incremental/project_operator.h"
#include "engine/core/incremental/trivial_expression.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

namespace inc = qorda_core::incremental;
namespace ast = qorda_parser::ast;
using qorda_core::types::Value;
using Kind = inc::FilterPredicate::Kind;

// The first result column of "SELECT <text>".
ast::Expr parse_expr(const std::string& text) {
  const std::string sql = "SELECT " + text;  // the parser reads it in place
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << text;
  const auto* s = cmd.value()->stmt.get_if<ast::Select>();
  const auto* one = s->body.select.get_if<ast::OneSelect::Select>();
  return *one->columns.at(0).get_if<ast::ResultColumn::Expr>()->expr;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ids(const inc::Delta& d) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& [row, w] : d.changes) out.emplace_back(row.rowid(), w);
  return out;
}

TEST(Operators, InputPassesItsDeltaAndRefusesASecondInput) {
  inc::InputOperator input("t");
  inc::Delta d;
  d.insert(1, {Value::integer(5)});
  d.remove(2, {Value::integer(6)});
  inc::EvalState state = inc::EvalState::init({d, {}});
  auto out = input.eval(state, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(ids(out.value()),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, -1}}));
  EXPECT_TRUE(state.is_done());
  // Called again, the state is no longer the inputs.
  EXPECT_FALSE(input.eval(state, nullptr).ok());
  inc::EvalState two = inc::EvalState::init({d, d});
  EXPECT_FALSE(input.eval(two, nullptr).ok());
  EXPECT_FALSE(input.commit({d, d}, nullptr).ok());
  EXPECT_EQ(input.commit({d, {}}, nullptr).value().size(), 2u);
}

TEST(Operators, FilterPredicatesFollowWhere) {
  const Value five = Value::integer(5);
  struct Case {
    inc::FilterPredicate p;
    std::vector<Value> row;
    bool want;
    const char* what;
  };
  const std::vector<Case> cases = {
      {inc::FilterPredicate::compare(Kind::GreaterThan, 0, five), {Value::null()}, false, "null >"},
      {inc::FilterPredicate::compare(Kind::LessThan, 0, five), {Value::null()}, false, "null <"},
      {inc::FilterPredicate::compare(Kind::Equals, 0, five), {Value::null()}, false, "null ="},
      {inc::FilterPredicate::compare(Kind::NotEquals, 0, five), {Value::null()}, false, "null <>"},
      {inc::FilterPredicate::compare(Kind::Equals, 0, Value::null()),
       {Value::null()},
       false,
       "= null"},
      {inc::FilterPredicate::is_null(0), {Value::null()}, true, "is null"},
      {inc::FilterPredicate::is_not_null(0), {Value::null()}, false, "is not null"},
      {inc::FilterPredicate::columns(Kind::ColumnEquals, 0, 1),
       {Value::null(), Value::null()},
       false,
       "null = null"},
      {inc::FilterPredicate::columns(Kind::ColumnEquals, 0, 1),
       {Value::integer(2), Value::from_f64(2.0)},
       true,
       "2 = 2.0"},
      {inc::FilterPredicate::columns(Kind::ColumnLessThanOrEqual, 1, 0),
       {Value::integer(3), Value::from_f64(2.5)},
       true,
       "2.5 <= 3"},
      {inc::FilterPredicate::compare(Kind::LessThan, 0, Value::blob({0x00})),
       {Value::text("z")},
       true,
       "text < blob"},
      {inc::FilterPredicate::compare(Kind::Equals, 0, Value::blob({0x61})),
       {Value::text("a")},
       false,
       "text = blob"},
      {inc::FilterPredicate::compare(Kind::GreaterThanOrEqual, 0, five),
       {Value::from_f64(5.0)},
       true,
       "5.0 >= 5"},
      {inc::FilterPredicate::compare(Kind::GreaterThan, 0, five),
       {Value::text("1")},
       true,
       "text > number"},
      {inc::FilterPredicate::both(inc::FilterPredicate::is_not_null(0),
                                  inc::FilterPredicate::compare(Kind::LessThanOrEqual, 0, five)),
       {Value::integer(4)},
       true,
       "and"},
      {inc::FilterPredicate::either(inc::FilterPredicate::compare(Kind::Equals, 0, five),
                                    inc::FilterPredicate::is_null(0)),
       {Value::integer(4)},
       false,
       "or"},
      {inc::FilterPredicate::none(), {}, true, "none"},
  };
  for (const Case& c : cases) {
    auto got = c.p.evaluate(c.row);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(got.value(), c.want) << c.what;
  }
  // The second operand of AND is not looked at once the first is false:
  // an index past the row would fail.
  const auto guarded = inc::FilterPredicate::both(inc::FilterPredicate::is_null(0),
                                                  inc::FilterPredicate::is_null(7));
  EXPECT_FALSE(guarded.evaluate(std::vector<Value>{Value::integer(1)}).value());
  EXPECT_FALSE(guarded.evaluate(std::vector<Value>{Value::null()}).ok());
}

TEST(Operators, FilterKeepsWeightsAndDuplicatesAndCountsEveryRow) {
  inc::FilterOperator filter(
      inc::FilterPredicate::compare(Kind::GreaterThan, 0, Value::integer(0)));
  auto tracker = std::make_shared<inc::ComputationTracker>();
  inc::Delta d;
  d.insert(1, {Value::integer(3)});
  d.insert(1, {Value::integer(3)});
  d.remove(2, {Value::integer(9)});
  d.insert(3, {Value::integer(-1)});
  d.insert(4, {Value::null()});
  inc::EvalState state = inc::EvalState::init({d, {}});
  EXPECT_EQ(ids(filter.eval(state, nullptr).value()),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, 1}, {2, -1}}));
  filter.set_tracker(tracker);
  EXPECT_EQ(filter.commit({d, {}}, nullptr).value().size(), 3u);
  EXPECT_EQ(tracker->counts().filter_evaluations, 5u);  // the first pass had no tracker
  inc::EvalState empty = inc::EvalState::init({});
  EXPECT_TRUE(filter.eval(empty, nullptr).value().empty());
  EXPECT_TRUE(empty.is_done());
}

TEST(Operators, TrivialExpressionsAreArithmeticOverColumnsAndConstants) {
  const std::vector<std::string> cols = {"a", "b", "price", "s"};
  struct Case {
    const char* expr;
    std::vector<Value> row;
    std::optional<Value> want;  // none: not trivial
  };
  const std::vector<Case> cases = {
      {"a + 1", {Value::integer(4)}, Value::integer(5)},
      {"(a * b)", {Value::integer(4), Value::integer(3)}, Value::integer(12)},
      {"price - 2.5", {Value::null(), Value::null(), Value::integer(4)}, Value::from_f64(1.5)},
      {"'x'", {}, Value::text("x")},
      {"'it''s'", {}, Value::text("it's")},
      {"NULL", {}, Value::null()},
      {"a / 0", {Value::integer(4)}, Value::null()},
      {"a + 1", {Value::null()}, Value::null()},
      {"a + 1", {Value::text("abc")}, Value::integer(1)},
      {"a + 1", {Value::text("2.5x")}, Value::from_f64(3.5)},
      {"a * 2", {Value::integer(INT64_MAX)}, Value::from_f64(2.0 * 9223372036854775807.0)},
      {"1 + 2.5", {}, Value::from_f64(3.5)},
      {"9223372036854775808", {}, Value::from_f64(9223372036854775808.0)},
      {"a + 'x'", {}, std::nullopt},
      {"-5", {}, std::nullopt},
      {"abs(a)", {}, std::nullopt},
      {"a || b", {}, std::nullopt},
      {"a = b", {}, std::nullopt},
      {"a % b", {}, std::nullopt},
      {"CASE WHEN a THEN 1 END", {}, std::nullopt},
      {"CAST(a AS TEXT)", {}, std::nullopt},
      {"0x10", {}, std::nullopt},
      {"X'00'", {}, std::nullopt},
      {"A + 1", {}, std::nullopt},
      {"(a, b)", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto t = inc::TrivialExpression::from_expr(parse_expr(c.expr), cols);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.expr;
    if (!t) continue;
    const Value got = t->evaluate(c.row);
    EXPECT_EQ(got.debug(), c.want->debug()) << c.expr;
  }
  // A column past the row's values is NULL; the type of 1 + 2.5 is not
  // decided by the tree, that of 1 + 2 is.
  EXPECT_TRUE(inc::TrivialExpression::column(3)
                  .evaluate(std::vector<Value>{Value::integer(1), Value::integer(2)})
                  .is_null());
  EXPECT_EQ(inc::TrivialExpression::from_expr(parse_expr("1 + 2.5"), cols)->result_type(),
            inc::TrivialExpression::Type::Undetermined);
  EXPECT_EQ(inc::TrivialExpression::from_expr(parse_expr("1 + 2"), cols)->result_type(),
            inc::TrivialExpression::Type::Integer);
}

TEST(Operators, InputColumnNamesBecomeRegistersWhereAProgramReadsThem) {
  const std::vector<std::string> cols = {"a", "b"};
  struct Case {
    const char* expr;
    const char* want;  // registers print as $r<n>
  };
  const std::vector<Case> cases = {
      {"abs(a) + -b", "abs ($r0) + - $r1"},
      {"(a || 'x')", "($r0 || 'x')"},
      {"CAST(a AS TEXT)", "CAST (a AS TEXT)"},
      {"a BETWEEN 1 AND b", "a BETWEEN 1 AND b"},
      {"A + c", "A + c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ast::fmt::to_sql(inc::transform_expr_for_dbsp(parse_expr(c.expr), cols)), c.want)
        << c.expr;
  }
}

TEST(Operators, ProjectionKeepsIdentityAndWeight) {
  const std::vector<std::string> cols = {"a", "b"};
  std::vector<inc::ProjectColumn> columns;
  columns.push_back(inc::ProjectColumn::of_trivial(
      *inc::TrivialExpression::from_expr(parse_expr("a * 2"), cols), 2));
  // A column handed over as a program: its inputs in order, one value out.
  columns.push_back(inc::ProjectColumn::of_program(
      [](std::span<const Value> in) -> qorda_core::VResult<Value> {
        return Value::integer(in[0].is_null() ? -1 : 0);
      },
      2));
  inc::ProjectOperator project(std::move(columns), cols, {"a2", "flag"});
  auto tracker = std::make_shared<inc::ComputationTracker>();
  project.set_tracker(tracker);
  inc::Delta d;
  d.insert(1, {Value::integer(3), Value::text("x")});
  d.insert(2, {Value::integer(3), Value::text("y")});  // same projection, another row
  d.remove(1, {Value::integer(3), Value::text("x")});
  inc::EvalState state = inc::EvalState::init({d, {}});
  const inc::Delta out = project.eval(state, nullptr).value();
  EXPECT_EQ(ids(out),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 1}, {1, -1}}));
  EXPECT_EQ(out.changes[0].first, out.changes[2].first);  // the deletion meets the insertion
  EXPECT_EQ(out.changes[0].first.values(),
            (std::vector<Value>{Value::integer(6), Value::integer(0)}));
  EXPECT_EQ(inc::SimpleZSet::from_delta(out).entries().size(), 1u);
  EXPECT_EQ(project.commit({d, {}}, nullptr).value().size(), 3u);
  EXPECT_EQ(tracker->counts().project_operations, 6u);
  inc::EvalState empty = inc::EvalState::init({});
  EXPECT_TRUE(project.eval(empty, nullptr).value().empty());
  // A program given the wrong number of inputs is refused, not run.
  std::vector<inc::ProjectColumn> one;
  one.push_back(inc::ProjectColumn::of_program(
      [](std::span<const Value>) -> qorda_core::VResult<Value> { return Value::null(); }, 3));
  inc::ProjectOperator wrong(std::move(one), cols, {"x"});
  EXPECT_FALSE(wrong.commit({d, {}}, nullptr).ok());
}

TEST(Operators, UnionNumbersRowsBySourceOrByValues) {
  inc::Delta left;
  left.insert(1, {Value::integer(7), Value::text("x")});
  inc::Delta right;
  right.insert(1, {Value::integer(7), Value::text("x")});
  {
    inc::MergeOperator all(1, inc::UnionMode::all("t", "u"));
    inc::EvalState state = inc::EvalState::init({left, right});
    EXPECT_EQ(ids(all.eval(state, nullptr).value()),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {2, 1}}));
    // Done already: nothing more, no failure.
    EXPECT_TRUE(all.eval(state, nullptr).value().empty());
    inc::Delta gone;
    gone.remove(1, {Value::integer(7), Value::text("x")});
    EXPECT_EQ(ids(all.commit({{}, gone}, nullptr).value()),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, -1}}));
    EXPECT_EQ(ids(all.commit({gone, {}}, nullptr).value()),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, -1}}));
  }
  {
    inc::MergeOperator distinct(2, inc::UnionMode::distinct_rows());
    const inc::Delta out = distinct.commit({left, right}, nullptr).value();
    EXPECT_EQ(ids(out), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, 1}}));
    const auto z = inc::SimpleZSet::from_delta(out);
    ASSERT_EQ(z.entries().size(), 1u);
    EXPECT_EQ(z.entries().begin()->second, 2);
  }
  inc::MergeOperator bad(3, inc::UnionMode::distinct_rows());
  inc::EvalState none;
  EXPECT_FALSE(bad.eval(none, nullptr).ok());
}

}  // namespace
