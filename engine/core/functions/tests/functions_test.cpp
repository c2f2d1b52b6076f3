// The built-in functions: resolution by name and argument count, scalar
// results and the aggregates' results, including exact integer sums, their
// overflow error and the compensated float sum.
#include <gtest/gtest.h>

#include "engine/core/functions/functions.h"

namespace qorda_core::functions {
namespace {

using types::Value;

VResult<Value> aggregate(std::string_view name, const std::vector<Value>& rows) {
  auto f = resolve_aggregate(name, 1);
  if (!f) return ombry::err(VarloError::internal("no such aggregate"));
  auto ctx = f->new_context();
  for (const auto& v : rows) {
    types::ValueRef r = v.as_ref();
    TRY(ctx->step(std::span<const types::ValueRef>(&r, 1)));
  }
  return ctx->finalize();
}

TEST(Functions, Resolution) {
  EXPECT_NE(resolve_scalar("ABS", 1), nullptr);
  EXPECT_EQ(resolve_scalar("abs", 2), nullptr);
  EXPECT_EQ(resolve_scalar("coalesce", 1), nullptr);
  EXPECT_NE(resolve_scalar("coalesce", 4), nullptr);
  EXPECT_NE(resolve_aggregate("count", 0), nullptr);
  EXPECT_EQ(resolve_aggregate("sum", 0), nullptr);
  EXPECT_TRUE(is_aggregate_name("Max"));
  EXPECT_FALSE(is_aggregate_name("abs"));
}

TEST(Functions, Scalars) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::string expected;  // debug form
  };
  const Case cases[] = {
      {"abs", {Value::integer(-5)}, "Numeric(Integer(5))"},
      {"abs", {Value::null()}, "Null"},
      {"typeof", {Value::from_f64(1.5)}, Value::text("real").debug()},
      {"length", {Value::text("h\xc3\xa9llo")}, "Numeric(Integer(5))"},
      {"upper", {Value::text("abC")}, Value::text("ABC").debug()},
      {"coalesce", {Value::null(), Value::integer(3)}, "Numeric(Integer(3))"},
      {"nullif", {Value::integer(2), Value::integer(2)}, "Null"},
      {"max", {Value::integer(2), Value::text("a")}, Value::text("a").debug()},
      {"min", {Value::integer(2), Value::null()}, "Null"},
  };
  for (const auto& c : cases) {
    auto f = resolve_scalar(c.name, c.args.size());
    ASSERT_NE(f, nullptr) << c.name;
    std::vector<types::ValueRef> refs;
    for (const auto& a : c.args) refs.push_back(a.as_ref());
    auto r = f->call(refs, {});
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.value().debug(), c.expected) << c.name;
  }
  auto overflow = resolve_scalar("abs", 1)->call(
      std::vector<types::ValueRef>{types::ValueRef::integer(INT64_MIN)}, {});
  EXPECT_EQ(overflow.error().to_string(), "Runtime error: integer overflow");
}

TEST(Functions, Aggregates) {
  const std::vector<Value> mixed = {Value::integer(1), Value::text("2"), Value::null()};
  EXPECT_EQ(aggregate("sum", mixed).value().debug(), "Numeric(Integer(3))");
  EXPECT_EQ(aggregate("total", mixed).value().debug(), Value::from_f64(3.0).debug());
  EXPECT_EQ(aggregate("avg", mixed).value().debug(), Value::from_f64(1.5).debug());
  EXPECT_EQ(aggregate("max", mixed).value().debug(), Value::text("2").debug());
  EXPECT_EQ(aggregate("min", mixed).value().debug(), "Numeric(Integer(1))");
  EXPECT_EQ(aggregate("count", mixed).value().debug(), "Numeric(Integer(2))");
  EXPECT_EQ(aggregate("sum", {}).value().debug(), "Null");
  EXPECT_EQ(aggregate("total", {}).value().debug(), Value::from_f64(0.0).debug());
  EXPECT_EQ(aggregate("sum", {Value::integer(INT64_MAX), Value::integer(1)}).error().to_string(),
            "Runtime error: integer overflow");
  // Compensated summation: ten times 0.1 is exactly 1.
  std::vector<Value> tenths(10, Value::from_f64(0.1));
  EXPECT_EQ(aggregate("sum", tenths).value().debug(), Value::from_f64(1.0).debug());
  // total() goes over to floats instead of overflowing.
  EXPECT_EQ(aggregate("total", {Value::integer(INT64_MAX), Value::integer(1)}).value().debug(),
            Value::from_f64(9223372036854775808.0).debug());
}

}  // namespace
}  // namespace qorda_core::functions
