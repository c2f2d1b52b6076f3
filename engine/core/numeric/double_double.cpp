#include "engine/core/numeric/double_double.h"

#include <bit>

namespace qorda_core::numeric {

namespace {

// The high part of a double: its 64-bit pattern with the low 26 bits cleared.
double high_part(double x) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(bits & ~std::uint64_t{0x3ffffff});
}

// The largest double below 2^64.
constexpr double kMaxBelow2p64 = 1.844674407370955e19;

}  // namespace

void DoubleDouble::mul(double y, double yy) {
  const double x = hi;
  const double xx = lo;
  const double hx = high_part(x);
  const double tx = x - hx;
  const double hy = high_part(y);
  const double ty = y - hy;
  const double p = hx * hy;
  const double q = hx * ty + tx * hy;
  const double c = p + q;
  double cc = p - c + q + tx * ty;
  cc = x * yy + xx * y + cc;
  hi = c + cc;
  lo = (c - hi) + cc;
}

DoubleDouble DoubleDouble::from_u64(std::uint64_t w) {
  DoubleDouble r;
  r.hi = static_cast<double>(w);
  if (r.hi > kMaxBelow2p64) {
    r.lo = 0.0;
    return r;
  }
  const auto u = static_cast<std::uint64_t>(r.hi);
  r.lo = w >= u ? static_cast<double>(w - u) : -static_cast<double>(u - w);
  return r;
}

void DoubleDouble::scale_pow10(int n) {
  if (n > 0) {
    while (n >= 100) mul(1e100, -1.5902891109759918e83), n -= 100;
    while (n >= 10) mul(1e10, 0.0), n -= 10;
    while (n >= 1) mul(10.0, 0.0), n -= 1;
  } else if (n < 0) {
    while (n <= -100) mul(1e-100, -1.9991899802602883e-117), n += 100;
    while (n <= -10) mul(1e-10, -3.643219731549774e-27), n += 10;
    while (n <= -1) mul(0.1, -5.551115123125783e-18), n += 1;
  }
}

}  // namespace qorda_core::numeric
