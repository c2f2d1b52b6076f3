#include "engine/core/vdbe/execute/arith.h"

namespace qorda_core::vdbe {

using numeric::NullableInteger;
using types::Numeric;
using types::Value;
using types::ValueRef;

namespace {

using NumericOp = std::optional<Numeric> (Numeric::*)(Numeric) const;

Value arithmetic(const ValueRef& a, const ValueRef& b, NumericOp op) {
  const auto x = Numeric::from_value(a);
  if (!x) return Value::null();
  const auto y = Numeric::from_value(b);
  if (!y) return Value::null();
  const auto r = ((*x).*op)(*y);
  return r ? Value::numeric(*r) : Value::null();
}

// Arithmetic shift right by k > 0.
std::int64_t shift_right_by(std::int64_t m, std::uint64_t k) {
  if (k >= 64) return m < 0 ? -1 : 0;
  return m >> k;
}

std::int64_t shift_left_by(std::int64_t m, std::uint64_t k) {
  if (k >= 64) return 0;
  // Bits shifted out are lost, with no overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(m) << k);
}

// The magnitude of a negative amount; INT64_MIN's negation does not fit.
std::uint64_t reversed_amount(std::int64_t n) {
  return n == INT64_MIN ? static_cast<std::uint64_t>(INT64_MAX) : static_cast<std::uint64_t>(-n);
}

std::int64_t shift_left(std::int64_t m, std::int64_t n) {
  if (n > 0) return shift_left_by(m, static_cast<std::uint64_t>(n));
  if (n < 0) return shift_right_by(m, reversed_amount(n));
  return m;
}

std::int64_t shift_right(std::int64_t m, std::int64_t n) {
  if (n > 0) return shift_right_by(m, static_cast<std::uint64_t>(n));
  if (n < 0) return shift_left_by(m, reversed_amount(n));
  return m;
}

template <class F>
Value integer_op(const ValueRef& a, const ValueRef& b, F f) {
  const NullableInteger m = NullableInteger::from_value(a);
  const NullableInteger n = NullableInteger::from_value(b);
  if (m.is_null() || n.is_null()) return Value::null();
  return Value::integer(f(*m.value, *n.value));
}

// Reads both operands, stores f(a, b) in dest, continues.
template <class F>
InsnResult binary(ProgramState& state, const insn::Binary& insn, F f) {
  const ValueRef a = TRY(state.value_at(insn.lhs));
  const ValueRef b = TRY(state.value_at(insn.rhs));
  Register* dest = TRY(state.reg(insn.dest));
  Value result = f(a, b);  // owned before dest (maybe an operand) is replaced
  dest->set_value(std::move(result));
  ++state.pc;
  return InsnOutcome::Continue;
}

}  // namespace

Value exec_add(const ValueRef& a, const ValueRef& b) {
  return arithmetic(a, b, &Numeric::checked_add);
}
Value exec_subtract(const ValueRef& a, const ValueRef& b) {
  return arithmetic(a, b, &Numeric::checked_sub);
}
Value exec_multiply(const ValueRef& a, const ValueRef& b) {
  return arithmetic(a, b, &Numeric::checked_mul);
}
Value exec_divide(const ValueRef& a, const ValueRef& b) {
  return arithmetic(a, b, &Numeric::checked_div);
}

Value exec_remainder(const ValueRef& a, const ValueRef& b) {
  if (a.is_integer() && b.is_integer()) {
    // Two integers: no conversion to look for.
    const std::int64_t m = a.as_numeric().as_integer();
    const std::int64_t n = b.as_numeric().as_integer();
    if (n == 0) return Value::null();
    return Value::integer(n == -1 ? 0 : m % n);
  }
  const auto na = Numeric::from_value(a);
  bool real = na && na->is_float();
  if (!real) {
    const auto nb = Numeric::from_value(b);
    real = nb && nb->is_float();
  }
  const NullableInteger m = NullableInteger::from_value(a);
  const NullableInteger n = NullableInteger::from_value(b);
  if (m.is_null() || n.is_null()) return Value::null();
  if (*n.value == 0) return Value::null();
  // -1 never traps, not even for INT64_MIN.
  const std::int64_t rem = *n.value == -1 ? 0 : *m.value % *n.value;
  return real ? Value::from_f64(static_cast<double>(rem)) : Value::integer(rem);
}

Value exec_bit_and(const ValueRef& a, const ValueRef& b) {
  return integer_op(a, b, [](std::int64_t m, std::int64_t n) { return m & n; });
}
Value exec_bit_or(const ValueRef& a, const ValueRef& b) {
  return integer_op(a, b, [](std::int64_t m, std::int64_t n) { return m | n; });
}
Value exec_bit_not(const ValueRef& a) {
  const NullableInteger m = NullableInteger::from_value(a);
  if (m.is_null()) return Value::null();
  return Value::integer(~*m.value);
}
Value exec_shift_left(const ValueRef& a, const ValueRef& b) { return integer_op(a, b, shift_left); }
Value exec_shift_right(const ValueRef& a, const ValueRef& b) {
  return integer_op(a, b, shift_right);
}

InsnResult op_add(ProgramState& s, const insn::Binary& i) { return binary(s, i, exec_add); }
InsnResult op_subtract(ProgramState& s, const insn::Binary& i) {
  return binary(s, i, exec_subtract);
}
InsnResult op_multiply(ProgramState& s, const insn::Binary& i) {
  return binary(s, i, exec_multiply);
}
InsnResult op_divide(ProgramState& s, const insn::Binary& i) { return binary(s, i, exec_divide); }
InsnResult op_remainder(ProgramState& s, const insn::Binary& i) {
  return binary(s, i, exec_remainder);
}
InsnResult op_bit_and(ProgramState& s, const insn::Binary& i) { return binary(s, i, exec_bit_and); }
InsnResult op_bit_or(ProgramState& s, const insn::Binary& i) { return binary(s, i, exec_bit_or); }
InsnResult op_shift_left(ProgramState& s, const insn::Binary& i) {
  return binary(s, i, exec_shift_left);
}
InsnResult op_shift_right(ProgramState& s, const insn::Binary& i) {
  return binary(s, i, exec_shift_right);
}
InsnResult op_concat(ProgramState& s, const insn::Binary& i) {
  return binary(s, i, Value::exec_concat);
}

InsnResult op_bit_not(ProgramState& state, const insn::Unary& insn) {
  const ValueRef a = TRY(state.value_at(insn.reg));
  Register* dest = TRY(state.reg(insn.dest));
  Value result = exec_bit_not(a);
  dest->set_value(std::move(result));
  ++state.pc;
  return InsnOutcome::Continue;
}

}  // namespace qorda_core::vdbe
