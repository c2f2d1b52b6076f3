#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/types/compare.h"
#include "engine/core/vdbe/execute/arith.h"
#include "engine/core/vdbe/execute/cast.h"

namespace qorda_core::vdbe {
namespace {

using types::Value;
using types::ValueRef;

const auto I = Value::integer;
const auto R = Value::from_f64;
Value T(const char* s) { return Value::text(s); }

struct CastCase {
  Value in;
  const char* type;
  Value want;
};

TEST(Cast, Table) {
  const CastCase cases[] = {
      {Value::null(), "INTEGER", Value::null()},
      {Value::null(), "TEXT", Value::null()},
      {T("  42abc"), "INTEGER", I(42)},
      {T("abc"), "INTEGER", I(0)},
      {T("-"), "INTEGER", I(0)},
      {T("99999999999999999999"), "INTEGER", I(INT64_MAX)},
      {T("-99999999999999999999"), "INTEGER", I(INT64_MIN)},
      {R(3.99), "INTEGER", I(3)},
      {R(-3.99), "INTEGER", I(-3)},
      {R(1e300), "INTEGER", I(INT64_MAX)},
      {R(-1e300), "INTEGER", I(INT64_MIN)},
      {R(9223372036854774784.0), "INTEGER", I(9223372036854774784LL)},
      {T("1.5e3xyz"), "REAL", R(1500.0)},
      {T("x"), "REAL", R(0.0)},
      {I(7), "REAL", R(7.0)},
      {T("3.0"), "NUMERIC", I(3)},
      {T("1.5"), "NUMERIC", R(1.5)},
      {T("12abc"), "NUMERIC", I(12)},
      {T("abc"), "NUMERIC", I(0)},
      {R(3.0), "NUMERIC", R(3.0)},
      {T("1e20"), "NUMERIC", R(1e20)},
      {T("2251799813685247.0"), "NUMERIC", I(2251799813685247)},
      {T("2251799813685248.0"), "NUMERIC", R(2251799813685248.0)},
      {T("-2251799813685248.0"), "NUMERIC", I(-2251799813685248)},
      {T("9223372036854775808"), "NUMERIC", R(9223372036854775808.0)},
      {T("-123456789012345678901"), "NUMERIC", R(-123456789012345678901.0)},
      {T("\xC2\xA0"
         "5\xE3\x80\x80"),
       "NUMERIC", I(5)},
      {T(".e5"), "NUMERIC", I(0)},
      {T("-0.0"), "NUMERIC", I(0)},
      {R(0.1), "TEXT", T("0.1")},
      {R(1e15), "TEXT", T("1.0e+15")},
      {I(5), "BLOB", Value::blob({'5'})},
      {R(1.5), "BLOB", Value::blob({'1', '.', '5'})},
      {Value::blob({'1', '2'}), "INTEGER", I(12)},
      {Value::blob({'1', '2'}), "TEXT", T("12")},
      {Value::blob({0xFF}), "TEXT", T("\xEF\xBF\xBD")},
      {T("12"), "FLOATING POINT", I(12)},
      {T("12"), "FLOAT", R(12.0)},
      {I(12), "STRING", I(12)},
      {T("12"), "VARCHAR(10)", T("12")},
      {Value::text("{}", types::TextSubtype::Json), "TEXT", T("{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.debug() + " AS " + c.type);
    const Value got = exec_cast(c.in.as_ref(), c.type);
    EXPECT_EQ(got.debug(), c.want.debug());
  }
}

TEST(Cast, Instruction) {
  ProgramState state(2);
  state.registers[0].set_value(T("7.5"));
  ASSERT_TRUE(op_cast(state, {0, Affinity::Kind::Integer}).ok());
  EXPECT_EQ(state.registers[0].value().debug(), I(7).debug());
  state.registers[1].set_record(*types::ImmutableRecord::from_values({ValueRef::integer(0)}));
  ASSERT_TRUE(op_cast(state, {1, Affinity::Kind::Text}).ok());
  EXPECT_EQ(state.registers[1].value().as_text().value(), std::string("\x02\x08", 2));
  EXPECT_EQ(state.pc, 2u);
  EXPECT_FALSE(op_cast(state, {5, Affinity::Kind::Text}).ok());
}

struct ArithCase {
  const char* op;
  Value a, b;
  Value want;
};

Value run(const char* op, const Value& a, const Value& b) {
  const ValueRef x = a.as_ref(), y = b.as_ref();
  const std::string o = op;
  if (o == "+") return exec_add(x, y);
  if (o == "-") return exec_subtract(x, y);
  if (o == "*") return exec_multiply(x, y);
  if (o == "/") return exec_divide(x, y);
  if (o == "%") return exec_remainder(x, y);
  if (o == "&") return exec_bit_and(x, y);
  if (o == "|") return exec_bit_or(x, y);
  if (o == "<<") return exec_shift_left(x, y);
  if (o == ">>") return exec_shift_right(x, y);
  if (o == "||") return Value::exec_concat(x, y);
  ADD_FAILURE() << "unknown op " << o;
  return Value::null();
}

TEST(Arithmetic, NullAndOverflowRules) {
  const Value N = Value::null();
  const ArithCase cases[] = {
      {"+", I(INT64_MAX), I(1), R(9223372036854775808.0)},
      {"-", I(INT64_MIN), I(1), R(-9223372036854775808.0)},
      {"*", I(INT64_MIN), I(-1), R(9223372036854775808.0)},
      {"/", I(1), I(0), N},
      {"/", R(1.0), I(0), N},
      {"/", I(1), R(0.0), N},
      {"/", I(INT64_MIN), I(-1), R(9223372036854775808.0)},
      {"/", I(7), I(2), I(3)},
      {"/", I(-7), I(2), I(-3)},
      {"/", R(7.0), I(2), R(3.5)},
      {"+", T("10"), I(5), I(15)},
      {"+", T("x"), I(5), I(5)},
      {"+", T("1.5"), I(1), R(2.5)},
      {"+", Value::blob({'4'}), I(1), I(5)},
      {"+", N, I(1), N},
      {"*", I(2), N, N},
      {"-", R(INFINITY), R(INFINITY), N},
      {"%", I(5), I(0), N},
      {"%", I(INT64_MIN), I(-1), I(0)},
      {"%", I(-7), I(3), I(-1)},
      {"%", I(7), I(-3), I(1)},
      {"%", R(5.5), I(2), R(1.0)},
      {"%", I(7), R(2.5), R(1.0)},
      {"%", T("7"), T("2"), I(1)},
      {"%", N, I(2), N},
      {"%", I(5), R(0.5), N},
      {"&", R(3.9), I(1), I(1)},
      {"&", I(6), N, N},
      {"|", I(6), I(3), I(7)},
      {"<<", I(1), I(64), I(0)},
      {"<<", I(1), I(63), I(INT64_MIN)},
      {">>", I(-1), I(64), I(-1)},
      {">>", I(8), I(64), I(0)},
      {">>", I(1), I(-1), I(2)},
      {"<<", I(8), I(-2), I(2)},
      {"<<", I(5), I(0), I(5)},
      {"<<", I(-8), I(-1), I(-4)},
      {"<<", I(-1), I(INT64_MIN), I(-1)},
      {">>", I(1), I(INT64_MIN), I(0)},
      {"<<", N, I(1), N},
      {"||", N, T("a"), N},
      {"||", T("a"), N, N},
      {"||", I(12), R(3.5), T("123.5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug() + " " + c.op + " " + c.b.debug());
    EXPECT_EQ(run(c.op, c.a, c.b).debug(), c.want.debug());
  }
  EXPECT_TRUE(exec_bit_not(ValueRef::null()).is_null());
  EXPECT_EQ(*exec_bit_not(ValueRef::integer(0)).as_integer(), -1);
  EXPECT_EQ(*exec_bit_not(ValueRef::from_f64(5.7)).as_integer(), -6);
}

TEST(Arithmetic, HandlersWriteDestAndMayAlias) {
  ProgramState state(3);
  state.registers[0].set_value(I(40));
  state.registers[1].set_value(I(2));
  ASSERT_TRUE(op_add(state, {0, 1, 0}).ok());  // dest is an operand
  EXPECT_EQ(*state.registers[0].value().as_integer(), 42);
  EXPECT_EQ(*state.registers[1].value().as_integer(), 2);
  ASSERT_TRUE(op_concat(state, {0, 1, 2}).ok());
  EXPECT_EQ(state.registers[2].value().as_text().value(), "422");
  ASSERT_TRUE(op_bit_not(state, {1, 1}).ok());
  EXPECT_EQ(*state.registers[1].value().as_integer(), -3);
  EXPECT_EQ(state.pc, 3u);

  // Register faults of the compiled program are internal errors.
  auto out_of_range = op_multiply(state, {0, 9, 2});
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().kind(), VarloError::Kind::InternalError);
  struct Sum : AggContext {
    VResult<void> step(std::span<const types::ValueRef>) override { return {}; }
    VResult<types::Value> value() const override { return types::Value::null(); }
    VResult<types::Value> finalize() override { return types::Value::null(); }
    std::unique_ptr<AggContext> clone() const override { return std::make_unique<Sum>(); }
    std::string debug() const override { return "sum"; }
  };
  state.registers[1] = Register(std::make_shared<Sum>());
  auto agg = op_add(state, {0, 1, 2});
  ASSERT_FALSE(agg.ok());
  EXPECT_EQ(agg.error().to_string(),
            "Internal error: register holds unexpected value: Aggregate(sum)");
  state.registers[1] = Register(types::ImmutableRecord());
  EXPECT_EQ(op_subtract(state, {0, 1, 2}).error().kind(), VarloError::Kind::InternalError);
  EXPECT_EQ(state.pc, 3u);
}

}  // namespace
}  // namespace qorda_core::vdbe
