// Numeric functions: abs, sign, round, the math library functions, log in
// its one- and two-argument forms, gcd and lcm. Results are never NaN: a
// NaN becomes NULL. Only abs, gcd and lcm fail (integer overflow).
#include <cmath>
#include <cstdio>

#include "engine/core/functions/internal.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::functions::detail {

namespace {

// A math input: integers and reals; a text only when it is wholly a number.
std::optional<numeric::Numeric> math_input(const ValueRef& v) {
  if (v.is_numeric()) return v.as_numeric();
  if (!v.is_text()) return std::nullopt;
  auto p = numeric::str_to_f64(v.text_view());
  if (!p) return std::nullopt;
  if (p->form == numeric::NumericTextForm::Real) return numeric::Numeric::from_f64(p->value);
  if (p->form == numeric::NumericTextForm::Integer) {
    auto c = numeric::str_to_i64_checked(v.text_view());
    if (!c.overflow) return numeric::Numeric::integer(c.value);
    return numeric::Numeric::from_f64(p->value);
  }
  return std::nullopt;
}

Value real_or_null(double d) {
  if (std::isnan(d)) return Value::null();
  return Value::from_f64(d);
}

VResult<Value> fn_abs(Args a, const Ctx&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_integer()) {
    const std::int64_t i = v.as_numeric().as_integer();
    if (i == INT64_MIN) return ombry::err(VarloError::integer_overflow());
    return Value::integer(i < 0 ? -i : i);
  }
  if (v.is_float()) return Value::from_f64(std::fabs(v.as_numeric().as_float()));
  const std::string s = text_of(v);
  auto p = numeric::str_to_f64(s);
  if (!p) return Value::from_f64(0.0);
  return Value::from_f64(std::fabs(p->value));
}

VResult<Value> fn_sign(Args a, const Ctx&) {
  auto n = math_input(a[0]);
  if (!n) return Value::null();
  const double d = n->to_f64();
  return Value::integer(d > 0 ? 1 : d < 0 ? -1 : 0);
}

VResult<Value> fn_round(Args a, const Ctx&) {
  if (a[0].is_null()) return Value::null();
  auto xn = numeric::Numeric::from_value(a[0]);
  double x = xn ? xn->to_f64() : 0.0;
  double n = 0.0;
  if (a.size() == 2) {
    if (a[1].is_null()) return Value::null();
    auto nn = numeric::Numeric::from_value(a[1]);
    n = nn ? nn->to_f64() : 0.0;
  }
  if (std::fabs(x) > 4503599627370496.0) return real_or_null(x);
  int digits = 0;
  if (n >= 1) digits = n > 30 ? 30 : static_cast<int>(n);
  if (digits == 0) {
    const double r = x >= 0 ? x + 0.5 : x - 0.5;
    return Value::from_f64(static_cast<double>(numeric::f64_to_i64_saturating(r)));
  }
  // printf rounds the exact binary value correctly (halfway to even).
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return real_or_null(std::strtod(buf, nullptr));
}

enum class Unary {
  Acos,
  Acosh,
  Asin,
  Asinh,
  Atan,
  Atanh,
  Ceil,
  Cos,
  Cosh,
  Degrees,
  Exp,
  Floor,
  Ln,
  Log10,
  Log2,
  Radians,
  Sin,
  Sinh,
  Sqrt,
  Tan,
  Tanh,
  Trunc
};

Value unary(const ValueRef& v, Unary f) {
  auto n = math_input(v);
  if (!n) return Value::null();
  if ((f == Unary::Ceil || f == Unary::Floor || f == Unary::Trunc) && n->is_integer()) {
    return Value::integer(n->as_integer());
  }
  const double x = n->to_f64();
  double r = 0;
  switch (f) {
    case Unary::Acos:
      r = std::acos(x);
      break;
    case Unary::Acosh:
      r = std::acosh(x);
      break;
    case Unary::Asin:
      r = std::asin(x);
      break;
    case Unary::Asinh:
      r = std::asinh(x);
      break;
    case Unary::Atan:
      r = std::atan(x);
      break;
    case Unary::Atanh:
      r = 0.5 * std::log1p(2 * x / (1 - x));
      break;
    case Unary::Ceil:
      r = std::ceil(x);
      break;
    case Unary::Cos:
      r = std::cos(x);
      break;
    case Unary::Cosh:
      r = std::cosh(x);
      break;
    case Unary::Degrees:
      r = x * 57.29577951308232;
      break;
    case Unary::Exp:
      r = std::exp(x);
      break;
    case Unary::Floor:
      r = std::floor(x);
      break;
    case Unary::Ln:
      if (x <= 0) return Value::null();
      r = std::log(x);
      break;
    // The named base-10 and base-2 logarithms divide the natural logarithm by
    // a fixed constant, so they answer like the stock library does
    // (log10(1000) is 2.9999999999999996); log() keeps the platform's exact
    // log10/log2.
    case Unary::Log10:
      if (x <= 0) return Value::null();
      r = std::log(x) / 2.302585092994046;
      break;
    case Unary::Log2:
      if (x <= 0) return Value::null();
      r = std::log(x) / 0.6931471805599453;
      break;
    case Unary::Radians:
      r = x * 0.017453292519943295;
      break;
    case Unary::Sin:
      r = std::sin(x);
      break;
    case Unary::Sinh:
      r = std::sinh(x);
      break;
    case Unary::Sqrt:
      r = std::sqrt(x);
      break;
    case Unary::Tan:
      r = std::tan(x);
      break;
    case Unary::Tanh:
      r = std::tanh(x);
      break;
    case Unary::Trunc:
      r = std::trunc(x);
      break;
  }
  return real_or_null(r);
}

template <Unary F>
VResult<Value> fn_unary(Args a, const Ctx&) {
  return unary(a[0], F);
}

VResult<Value> fn_log(Args a, const Ctx&) {
  if (a.size() == 1) {
    auto xn = math_input(a[0]);
    if (!xn) return Value::null();
    const double x = xn->to_f64();
    if (x <= 0) return Value::null();
    return real_or_null(std::log10(x));
  }
  auto b = math_input(a[0]);
  auto xn = math_input(a[1]);
  if (!b || !xn) return Value::null();
  const double base = b->to_f64();
  const double x = xn->to_f64();
  if (x <= 0 || base <= 0 || base == 1) return Value::null();
  if (base == 2) return real_or_null(std::log2(x));
  if (base == 10) return real_or_null(std::log10(x));
  const double lb = std::log(base);
  if (lb <= 0) return Value::null();
  return real_or_null(std::log(x) / lb);
}

enum class Binary { Atan2, Mod, Pow };

template <Binary F>
VResult<Value> fn_binary(Args a, const Ctx&) {
  auto x = math_input(a[0]);
  auto y = math_input(a[1]);
  if (!x || !y) return Value::null();
  const double p = x->to_f64(), q = y->to_f64();
  switch (F) {
    case Binary::Atan2:
      return real_or_null(std::atan2(p, q));
    case Binary::Mod:
      return real_or_null(std::fmod(p, q));
    case Binary::Pow:
      return real_or_null(std::pow(p, q));
  }
  return Value::null();
}

VResult<Value> fn_pi(Args, const Ctx&) { return Value::from_f64(3.141592653589793); }

std::optional<std::int64_t> value_as_i64(const ValueRef& v) {
  if (v.is_integer()) return v.as_numeric().as_integer();
  if (v.is_float()) {
    const double d = v.as_numeric().as_float();
    if (!std::isfinite(d)) return std::nullopt;
    return numeric::f64_to_i64_saturating(d);
  }
  if (v.is_text()) return whole_integer_text(v.text_view());
  return std::nullopt;
}

// gcd of two operands neither of which is INT64_MIN, or a remainder of it.
std::int64_t euclid(std::int64_t x, std::int64_t y) {
  while (y != 0) {
    const std::int64_t r = x % y;
    x = y;
    y = r;
  }
  return x < 0 ? -x : x;
}

// The gcd, with INT64_MIN reduced first; nullopt when it is 2^63.
std::optional<std::int64_t> gcd_of(std::int64_t a, std::int64_t b) {
  if (a == INT64_MIN || b == INT64_MIN) {
    if (a == b || a == 0 || b == 0) return std::nullopt;
    if (a == INT64_MIN) {
      a = b == -1 ? 0 : a % b;
    } else {
      b = a == -1 ? 0 : b % a;
    }
  }
  return euclid(a, b);
}

VResult<Value> fn_gcd(Args a, const Ctx&) {
  auto x = value_as_i64(a[0]);
  auto y = value_as_i64(a[1]);
  if (!x || !y) return Value::null();
  auto g = gcd_of(*x, *y);
  if (!g) return ombry::err(VarloError::integer_overflow());
  return Value::integer(*g);
}

VResult<Value> fn_lcm(Args a, const Ctx&) {
  auto x = value_as_i64(a[0]);
  auto y = value_as_i64(a[1]);
  if (!x || !y) return Value::null();
  if (*x == 0 || *y == 0) return Value::integer(0);
  if (*y == INT64_MIN || (*x == INT64_MIN && (*y == -1 || *y == INT64_MIN))) {
    return ombry::err(VarloError::integer_overflow());
  }
  auto g = gcd_of(*x, *y);
  if (!g) return ombry::err(VarloError::integer_overflow());
  const std::int64_t q = *x / *g;
  std::int64_t r;
  const std::int64_t by = *y < 0 ? -*y : *y;
  if (__builtin_mul_overflow(q, by, &r) || r == INT64_MIN) {
    return ombry::err(VarloError::integer_overflow());
  }
  return Value::integer(r < 0 ? -r : r);
}

constexpr ScalarDef kMath[] = {
    {"abs", 1, 1, true, fn_abs},
    {"sign", 1, 1, true, fn_sign},
    {"round", 1, 2, true, fn_round},
    {"acos", 1, 1, true, fn_unary<Unary::Acos>},
    {"acosh", 1, 1, true, fn_unary<Unary::Acosh>},
    {"asin", 1, 1, true, fn_unary<Unary::Asin>},
    {"asinh", 1, 1, true, fn_unary<Unary::Asinh>},
    {"atan", 1, 1, true, fn_unary<Unary::Atan>},
    {"atan2", 2, 2, true, fn_binary<Binary::Atan2>},
    {"atanh", 1, 1, true, fn_unary<Unary::Atanh>},
    {"ceil", 1, 1, true, fn_unary<Unary::Ceil>},
    {"ceiling", 1, 1, true, fn_unary<Unary::Ceil>},
    {"cos", 1, 1, true, fn_unary<Unary::Cos>},
    {"cosh", 1, 1, true, fn_unary<Unary::Cosh>},
    {"degrees", 1, 1, true, fn_unary<Unary::Degrees>},
    {"exp", 1, 1, true, fn_unary<Unary::Exp>},
    {"floor", 1, 1, true, fn_unary<Unary::Floor>},
    {"ln", 1, 1, true, fn_unary<Unary::Ln>},
    {"log", 1, 2, true, fn_log},
    {"log10", 1, 1, true, fn_unary<Unary::Log10>},
    {"log2", 1, 1, true, fn_unary<Unary::Log2>},
    {"mod", 2, 2, true, fn_binary<Binary::Mod>},
    {"pi", 0, 0, true, fn_pi},
    {"pow", 2, 2, true, fn_binary<Binary::Pow>},
    {"power", 2, 2, true, fn_binary<Binary::Pow>},
    {"radians", 1, 1, true, fn_unary<Unary::Radians>},
    {"sin", 1, 1, true, fn_unary<Unary::Sin>},
    {"sinh", 1, 1, true, fn_unary<Unary::Sinh>},
    {"sqrt", 1, 1, true, fn_unary<Unary::Sqrt>},
    {"tan", 1, 1, true, fn_unary<Unary::Tan>},
    {"tanh", 1, 1, true, fn_unary<Unary::Tanh>},
    {"trunc", 1, 1, true, fn_unary<Unary::Trunc>},
    {"gcd", 2, 2, true, fn_gcd},
    {"lcm", 2, 2, true, fn_lcm},
};

}  // namespace

std::span<const ScalarDef> math_scalars() { return kMath; }

}  // namespace qorda_core::functions::detail
