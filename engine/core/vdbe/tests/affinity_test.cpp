#include "engine/core/vdbe/affinity/affinity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/types/compare.h"
#include "engine/core/vdbe/execute/affinity_insn.h"

namespace qorda_core::vdbe {
namespace {

using types::Value;
using types::ValueRef;
using K = Affinity::Kind;

TEST(AffinityOfType, FirstRuleWins) {
  struct Case {
    const char* name;
    K want;
  };
  const Case cases[] = {
      {"int", K::Integer},         {"VARCHAR(20)", K::Text},
      {"nchar", K::Text},          {"", K::Blob},
      {"BLOBINT", K::Integer},     {"DOUBLE PRECISION", K::Real},
      {"NUMBER", K::Numeric},      {"FLOATING POINT", K::Integer},
      {"CHARINT", K::Integer},     {"DECIMAL(10,2)", K::Numeric},
      {"BOOLEAN", K::Numeric},     {"clob", K::Text},
      {"blob", K::Blob},           {"real", K::Real},
      {"floa", K::Real},           {"STRING", K::Numeric},
      {"\xC3\xA9int", K::Integer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Affinity::affinity(c.name).kind(), c.want);
  }
}

TEST(AffinityLetters, RoundTripAndDefault) {
  for (char c : {'A', 'B', 'C', 'D', 'E'}) EXPECT_EQ(Affinity::from_char(c).to_char(), c);
  EXPECT_EQ(Affinity::from_char('Z').kind(), K::Blob);
  EXPECT_EQ(Affinity::from_char('b').kind(), K::Blob);
  EXPECT_EQ(Affinity(K::Numeric).debug_name(), "Numeric");
}

// One row: input text, what try_for_float makes of it, and the three
// conversions under Integer affinity.
struct NumberCase {
  const char* text;
  FloatTextForm form;
  std::optional<Value> convert;  // under Integer; nullopt = unchanged
  Value applied;                 // apply_affinity_char under Integer
  bool applied_ok;
};

TEST(TryForFloat, FormsAndIntegerAffinity) {
  using F = FloatTextForm;
  const auto I = Value::integer;
  const auto R = Value::from_f64;
  const auto T = [](const char* s) { return Value::text(s); };
  const NumberCase cases[] = {
      {"  42  ", F::WholeInteger, I(42), I(42), true},
      {"42abc", F::Prefix, std::nullopt, T("42abc"), false},
      {" 4.0", F::WholeReal, R(4.0), I(4), true},
      {"4.5", F::WholeReal, R(4.5), R(4.5), false},
      {"0x1A", F::Prefix, std::nullopt, T("0x1A"), false},
      {"1e3", F::WholeReal, R(1000.0), I(1000), true},
      {"1e", F::Prefix, std::nullopt, T("1e"), false},
      {"1e+", F::Prefix, std::nullopt, T("1e+"), false},
      {".5", F::WholeReal, R(0.5), R(0.5), false},
      {"5.", F::WholeReal, R(5.0), I(5), true},
      {"5.e2", F::WholeReal, R(500.0), I(500), true},
      {".", F::NotNumber, std::nullopt, T("."), false},
      {"-0", F::WholeInteger, I(0), I(0), true},
      {"-0.0", F::WholeReal, R(0.0), I(0), true},
      {"9223372036854775807", F::WholeInteger, I(INT64_MAX), I(INT64_MAX), true},
      {"9223372036854775808", F::WholeInteger, R(9223372036854775808.0), R(9223372036854775808.0),
       false},
      {"-9223372036854775808", F::WholeInteger, R(-9223372036854775808.0),
       R(-9223372036854775808.0), false},
      {"1e99999", F::WholeReal, R(INFINITY), R(INFINITY), false},
      {"\v5", F::NotNumber, std::nullopt, T("\v5"), false},
      {"5\v", F::Prefix, std::nullopt, T("5\v"), false},
      {"\t\n\f\r 7 \r\f\n\t", F::WholeInteger, I(7), I(7), true},
      {"", F::NotNumber, std::nullopt, T(""), false},
      {"+", F::NotNumber, std::nullopt, T("+"), false},
      {"1e15", F::WholeReal, R(1e15), I(1000000000000000), true},
      {"1e19", F::WholeReal, R(1e19), R(1e19), false},
      {"1234567890123456789012345", F::WholeInteger, R(1.2345678901234568e24),
       R(1.2345678901234568e24), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(try_for_float(c.text).form, c.form);
    const auto conv = Affinity(K::Integer).convert(ValueRef::text(c.text));
    EXPECT_EQ(conv.has_value(), c.convert.has_value());
    if (conv && c.convert) {
      EXPECT_EQ(conv->debug(), c.convert->debug());
    }
    Register r(Value::text(c.text));
    EXPECT_EQ(apply_affinity_char(r, K::Integer), c.applied_ok);
    EXPECT_EQ(r.value().debug(), c.applied.debug());
  }
}

TEST(ConvertRules, TextRealBlobAndCompare) {
  const Affinity text(K::Text), real(K::Real), blob(K::Blob), num(K::Numeric);
  EXPECT_EQ(text.convert(ValueRef::from_f64(0.1))->as_text().value(), "0.1");
  EXPECT_EQ(text.convert(ValueRef::integer(-7))->as_text().value(), "-7");
  EXPECT_FALSE(text.convert(ValueRef::text("x")));
  EXPECT_FALSE(text.convert(ValueRef::null()));
  EXPECT_EQ(real.convert(ValueRef::integer(3))->debug(), Value::from_f64(3.0).debug());
  EXPECT_EQ(real.convert(ValueRef::text("3"))->debug(), Value::from_f64(3.0).debug());
  EXPECT_FALSE(real.convert(ValueRef::text("3x")));
  EXPECT_FALSE(blob.convert(ValueRef::text("3")));
  EXPECT_FALSE(num.convert(ValueRef::from_f64(3.0)));
  EXPECT_FALSE(num.convert(ValueRef::blob({})));
  // Under Real, a compared integer text stays an integer.
  EXPECT_EQ(real.convert_for_compare(ValueRef::text("3"))->debug(), Value::integer(3).debug());
  EXPECT_FALSE(real.convert_for_compare(ValueRef::integer(3)));
  EXPECT_EQ(text.convert_for_compare(ValueRef::integer(12))->as_text().value(), "12");
  EXPECT_FALSE(blob.convert_for_compare(ValueRef::text("12")));
}

TEST(ApplyAffinity, RealTextAndNonValues) {
  Register i(Value::integer(3));
  EXPECT_TRUE(apply_affinity_char(i, K::Real));
  EXPECT_EQ(i.value().debug(), Value::from_f64(3.0).debug());
  Register t(Value::text(" 2.5 "));
  EXPECT_TRUE(apply_affinity_char(t, K::Real));
  EXPECT_EQ(*t.value().as_float(), 2.5);
  Register hex(Value::text(" 0x10"));
  EXPECT_FALSE(apply_affinity_char(hex, K::Real));
  EXPECT_TRUE(hex.value().is_text());
  Register f(Value::from_f64(0.1));
  EXPECT_TRUE(apply_affinity_char(f, K::Text));
  EXPECT_EQ(f.value().as_text().value(), "0.1");
  Register b(Value::blob({'1'}));
  EXPECT_TRUE(apply_affinity_char(b, K::Integer));
  EXPECT_TRUE(b.value().is_blob());
  Register rec(*types::ImmutableRecord::from_values({ValueRef::integer(1)}));
  EXPECT_TRUE(apply_affinity_char(rec, K::Text));
  EXPECT_TRUE(rec.is_record());
  Register nan_slot;
  EXPECT_TRUE(apply_affinity_char(nan_slot, K::Real));
  Value slot;
  EXPECT_FALSE(try_float_to_integer_affinity(slot, std::nan("")));
  EXPECT_TRUE(slot.is_null());
  EXPECT_FALSE(try_float_to_integer_affinity(slot, 9223372036854775806.0));
  EXPECT_TRUE(try_float_to_integer_affinity(slot, -4611686018427387904.0));
  EXPECT_EQ(*slot.as_integer(), -4611686018427387904LL);
}

TEST(AffinityInstructions, LengthCheckAndRealAffinity) {
  ProgramState state(4);
  state.registers[0].set_value(Value::text("12"));
  state.registers[1].set_value(Value::integer(5));
  state.registers[2].set_value(Value::text("x"));
  auto bad = op_affinity(state, {0, 3, "DD"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "Internal error: Affinity: the length of affinities does not match the count");
  EXPECT_TRUE(state.registers[0].value().is_text());
  EXPECT_EQ(state.pc, 0u);

  ASSERT_TRUE(op_affinity(state, {0, 3, "DED"}).ok());
  EXPECT_EQ(state.registers[0].value().debug(), "Numeric(Integer(12))");
  EXPECT_EQ(state.registers[1].value().debug(), "Numeric(Float(NonNan(5.0)))");
  EXPECT_TRUE(state.registers[2].value().is_text());
  EXPECT_EQ(state.pc, 1u);

  state.registers[3].set_value(Value::integer(7));
  ASSERT_TRUE(op_real_affinity(state, {3}).ok());
  EXPECT_EQ(*state.registers[3].value().as_float(), 7.0);
  EXPECT_FALSE(op_affinity(state, {3, 2, "AA"}).ok());  // beyond the registers
}

}  // namespace
}  // namespace qorda_core::vdbe
