// Functions behind the custom types: unsigned 64-bit integers held as text
// (test_uint_*), exact decimals held as numeric blobs (numeric_*), booleans
// and network addresses.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/ascii.h"
#include "engine/core/functions/internal.h"
#include "engine/core/functions/typed.h"
#include "engine/core/numeric/decimal/decimal.h"
#include "engine/core/numeric/float_text.h"

namespace qorda_core::functions {

namespace dec = numeric::decimal;

namespace {

using Limbs = std::vector<std::uint32_t>;

void mul_small(Limbs& v, std::uint32_t m, std::uint32_t add = 0) {
  std::uint64_t carry = add;
  for (auto& l : v) {
    const std::uint64_t p = static_cast<std::uint64_t>(l) * m + carry;
    l = static_cast<std::uint32_t>(p);
    carry = p >> 32;
  }
  if (carry) v.push_back(static_cast<std::uint32_t>(carry));
}

void trim(Limbs& v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
}

int compare_mag(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void sub_mag(Limbs& a, const Limbs& b) {  // a -= b, a >= b
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t d = static_cast<std::int64_t>(a[i]) - borrow -
                     (i < b.size() ? static_cast<std::int64_t>(b[i]) : 0);
    borrow = d < 0;
    if (d < 0) d += (std::int64_t{1} << 32);
    a[i] = static_cast<std::uint32_t>(d);
  }
  trim(a);
}

void shift_left_one(Limbs& v, std::uint32_t bit) {
  std::uint32_t carry = bit;
  for (auto& l : v) {
    const std::uint32_t next = l >> 31;
    l = (l << 1) | carry;
    carry = next;
  }
  if (carry) v.push_back(carry);
}

// Quotient and remainder of magnitudes, bit by bit (operands are bounded by
// the caller).
void divmod(const Limbs& n, const Limbs& d, Limbs& q, Limbs& r) {
  q.assign(n.size(), 0);
  r.clear();
  for (std::size_t i = n.size() * 32; i-- > 0;) {
    shift_left_one(r, (n[i / 32] >> (i % 32)) & 1);
    if (compare_mag(r, d) >= 0) {
      sub_mag(r, d);
      q[i / 32] |= std::uint32_t{1} << (i % 32);
    }
  }
  trim(q);
}

// Operands of division are limited to this many limbs (about 2400 decimal
// digits), which bounds the bitwise long division.
constexpr std::size_t kMaxDivLimbs = 256;

}  // namespace

VResult<dec::DecimalNumber> numeric_divide(const dec::DecimalNumber& a,
                                           const dec::DecimalNumber& b) {
  if (b.is_zero()) return ombry::err(VarloError::constraint("division by zero"));
  const std::int64_t scale = std::max({a.scale(), b.scale(), kNumericDivMinScale});
  // a / b = (ma * 10^e / mb) * 10^-scale with e = scale + sb - sa >= 0.
  const std::int64_t e = scale + b.scale() - a.scale();
  if (e < 0 || e > dec::kMaxScale)
    return ombry::err(VarloError::constraint("numeric value out of range"));
  Limbs n(a.limbs().begin(), a.limbs().end());
  const Limbs d(b.limbs().begin(), b.limbs().end());
  const std::size_t growth = static_cast<std::size_t>(e) / 9 + 1;
  if (n.size() + growth / 3 > kMaxDivLimbs || d.size() > kMaxDivLimbs) {
    return ombry::err(VarloError::constraint("numeric value out of range"));
  }
  for (std::int64_t k = e; k > 0; k -= 9) {
    std::uint32_t p = 1;
    for (std::int64_t j = 0; j < std::min<std::int64_t>(k, 9); ++j) p *= 10;
    mul_small(n, p);
  }
  Limbs q, r;
  divmod(n, d, q, r);
  // Halves round away from zero.
  Limbs twice = r;
  shift_left_one(twice, 0);
  if (compare_mag(twice, d) >= 0) {
    if (q.empty()) q.push_back(0);
    mul_small(q, 1, 1);
  }
  return dec::DecimalNumber::from_limbs(a.negative() != b.negative(), std::move(q), scale);
}

namespace detail {

namespace {

VResult<Value> typed_error(std::string type, const ValueRef& v) {
  return ombry::err(
      VarloError::constraint("invalid input for type " + type + ": \"" + text_of(v) + "\""));
}

std::optional<std::uint64_t> parse_uint(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<unsigned>(s[i] - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

VResult<Value> fn_test_uint_encode(Args a, const Ctx&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_float()) {
    const double d = v.as_numeric().as_float();
    if (!(d >= 0) || std::trunc(d) != d) {
      return ombry::err(VarloError::internal("test_uint_encode: not a non-negative integer"));
    }
    const std::uint64_t u =
        d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(d);
    return Value::text(std::to_string(u));
  }
  if (v.is_integer()) {
    if (v.as_numeric().as_integer() < 0) {
      return ombry::err(VarloError::internal("test_uint_encode: negative value"));
    }
    return Value::text(std::to_string(v.as_numeric().as_integer()));
  }
  if (v.is_text()) {
    if (!parse_uint(v.text_view())) {
      return ombry::err(
          VarloError::internal("test_uint_encode: invalid uint: " + std::string(v.text_view())));
    }
    return v.to_owned();
  }
  return ombry::err(VarloError::internal("test_uint_encode: unsupported type"));
}

VResult<Value> fn_test_uint_decode(Args a, const Ctx&) { return a[0].to_owned(); }

VResult<std::optional<std::uint64_t>> test_uint_operand(const ValueRef& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_integer()) {
    if (v.as_numeric().as_integer() < 0) {
      return ombry::err(VarloError::internal("test_uint: negative value"));
    }
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.as_numeric().as_integer()));
  }
  if (v.is_text()) {
    auto u = parse_uint(v.text_view());
    if (!u) {
      return ombry::err(
          VarloError::internal("test_uint: invalid uint: " + std::string(v.text_view())));
    }
    return std::optional<std::uint64_t>(*u);
  }
  return ombry::err(VarloError::internal("test_uint: unsupported type"));
}

enum class UintOp { Add, Sub, Mul, Div, Lt, Eq };

template <UintOp Op>
VResult<Value> fn_test_uint(Args a, const Ctx&) {
  auto x = TRY(test_uint_operand(a[0]));
  auto y = TRY(test_uint_operand(a[1]));
  if (!x || !y) return Value::null();
  auto overflow = [] {
    return ombry::err(VarloError::internal("test_uint arithmetic overflow/underflow"));
  };
  std::uint64_t r = 0;
  switch (Op) {
    case UintOp::Add:
      if (__builtin_add_overflow(*x, *y, &r)) return overflow();
      break;
    case UintOp::Sub:
      if (__builtin_sub_overflow(*x, *y, &r)) return overflow();
      break;
    case UintOp::Mul:
      if (__builtin_mul_overflow(*x, *y, &r)) return overflow();
      break;
    case UintOp::Div:
      if (*y == 0) return overflow();
      r = *x / *y;
      break;
    case UintOp::Lt:
      return Value::integer(*x < *y ? 1 : 0);
    case UintOp::Eq:
      return Value::integer(*x == *y ? 1 : 0);
  }
  return Value::text(std::to_string(r));
}

VResult<Value> fn_numeric_encode(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  if (!a[1].is_integer()) {
    return ombry::err(VarloError::constraint("numeric_encode: precision must be an integer"));
  }
  if (!a[2].is_integer()) {
    return ombry::err(VarloError::constraint("numeric_encode: scale must be an integer"));
  }
  std::string text;
  if (a[0].is_integer()) {
    text = std::to_string(a[0].as_numeric().as_integer());
  } else if (a[0].is_float()) {
    auto d = dec::decimal_from_f64(a[0].as_numeric().as_float());
    if (!d.ok()) return typed_error("numeric", a[0]);
    text = dec::format_numeric(d.value());
  } else if (a[0].is_text()) {
    text = std::string(a[0].text_view());
  } else {
    return typed_error("numeric", a[0]);
  }
  auto parsed = dec::parse_decimal(text);
  if (!parsed.ok()) return typed_error("numeric", ValueRef::text(text));
  auto checked = TRY(dec::validate_precision_scale(parsed.value(), a[1].as_numeric().as_integer(),
                                                   a[2].as_numeric().as_integer()));
  return Value::blob(dec::bigdecimal_to_blob(checked));
}

VResult<Value> fn_numeric_decode(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  if (!a[0].is_blob()) {
    return ombry::err(
        VarloError::constraint("numeric_decode: expected blob, got \"" + text_of(a[0]) + "\""));
  }
  auto d = TRY(dec::blob_to_bigdecimal(a[0].bytes()));
  return Value::text(dec::format_numeric(d));
}

enum class NumOp { Add, Sub, Mul, Div, Lt, Eq };

template <NumOp Op>
VResult<Value> fn_numeric(Args a, const Ctx&) {
  if (a[0].is_null() || a[1].is_null()) return Value::null();
  const auto x = TRY(dec::value_to_bigdecimal(a[0].to_owned()));
  const auto y = TRY(dec::value_to_bigdecimal(a[1].to_owned()));
  dec::DecimalNumber r;
  switch (Op) {
    case NumOp::Add:
      r = TRY(dec::add(x, y));
      break;
    case NumOp::Sub:
      r = TRY(dec::sub(x, y));
      break;
    case NumOp::Mul:
      r = TRY(dec::mul(x, y));
      break;
    case NumOp::Div:
      r = TRY(numeric_divide(x, y));
      break;
    case NumOp::Lt:
      return Value::integer(dec::compare(x, y) < 0 ? 1 : 0);
    case NumOp::Eq:
      return Value::integer(dec::compare(x, y) == 0 ? 1 : 0);
  }
  return Value::text(dec::format_numeric(r));
}

VResult<Value> fn_boolean_to_int(Args a, const Ctx&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_integer()) {
    const std::int64_t i = v.as_numeric().as_integer();
    if (i == 0 || i == 1) return Value::integer(i);
    return typed_error("boolean", v);
  }
  if (!v.is_text()) return typed_error("boolean", v);
  const std::string s = ombry::ascii::lower(v.text_view());
  if (s == "t" || s == "1" || s == "on" || s == "yes" || s == "true") return Value::integer(1);
  if (s == "f" || s == "0" || s == "no" || s == "off" || s == "false") return Value::integer(0);
  return typed_error("boolean", v);
}

VResult<Value> fn_int_to_boolean(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  if (a[0].is_integer() && a[0].as_numeric().as_integer() == 0) {
    return Value::constant_text("false");
  }
  return Value::constant_text("true");
}

VResult<Value> fn_validate_ipaddr(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  if (!a[0].is_text()) return typed_error("inet", a[0]);
  const std::string s(a[0].text_view());
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return a[0].to_owned();
  }
  return typed_error("inet", a[0]);
}

constexpr ScalarDef kTyped[] = {
    {"test_uint_encode", 1, 1, true, fn_test_uint_encode},
    {"test_uint_decode", 1, 1, true, fn_test_uint_decode},
    {"test_uint_add", 2, 2, true, fn_test_uint<UintOp::Add>},
    {"test_uint_sub", 2, 2, true, fn_test_uint<UintOp::Sub>},
    {"test_uint_mul", 2, 2, true, fn_test_uint<UintOp::Mul>},
    {"test_uint_div", 2, 2, true, fn_test_uint<UintOp::Div>},
    {"test_uint_lt", 2, 2, true, fn_test_uint<UintOp::Lt>},
    {"test_uint_eq", 2, 2, true, fn_test_uint<UintOp::Eq>},
    {"numeric_encode", 3, 3, true, fn_numeric_encode},
    {"numeric_decode", 1, 1, true, fn_numeric_decode},
    {"numeric_add", 2, 2, true, fn_numeric<NumOp::Add>},
    {"numeric_sub", 2, 2, true, fn_numeric<NumOp::Sub>},
    {"numeric_mul", 2, 2, true, fn_numeric<NumOp::Mul>},
    {"numeric_div", 2, 2, true, fn_numeric<NumOp::Div>},
    {"numeric_lt", 2, 2, true, fn_numeric<NumOp::Lt>},
    {"numeric_eq", 2, 2, true, fn_numeric<NumOp::Eq>},
    {"boolean_to_int", 1, 1, true, fn_boolean_to_int},
    {"int_to_boolean", 1, 1, true, fn_int_to_boolean},
    {"validate_ipaddr", 1, 1, true, fn_validate_ipaddr},
};

}  // namespace

std::span<const ScalarDef> typed_scalars() { return kTyped; }

}  // namespace detail

}  // namespace qorda_core::functions
