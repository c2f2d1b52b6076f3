// Double-double arithmetic for decimal scaling. A value is hi + lo with
// |lo| well below an ulp of hi; multiplying by a power of ten given as
// (power, error of the power) keeps about 106 bits, so text read and written
// through these steps round-trips bit-exactly. Every step is evaluated in
// double precision in the written order (the build forbids contraction).
#pragma once

#include <cstdint>

namespace qorda_core::numeric {

struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;

  // The exact-product multiplication of (hi, lo) by (y, yy).
  void mul(double y, double yy);

  // w as hi + lo: hi the nearest double, lo the rounding error (0 above the
  // largest double below 2^64).
  static DoubleDouble from_u64(std::uint64_t w);

  // Multiplies by 10^n in steps of 100, 10 and 1 (largest first).
  void scale_pow10(int n);
};

}  // namespace qorda_core::numeric
