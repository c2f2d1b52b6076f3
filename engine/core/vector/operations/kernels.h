// Dense float kernels: sums over two arrays of n little-endian elements,
// read unaligned. The scalar twin accumulates in double precision; the
// vectorised set accumulates 32-bit data in single-precision lanes (with
// fused multiply-add), so the two agree only within rounding: for inputs of
// magnitude up to 1 the sums differ by at most about 1e-5 relative to the
// sum of the magnitudes of their terms. Not for use outside the vector
// operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/vector/operations/operations.h"

namespace qorda_core::vector::detail {

struct CosSums {
  double dot = 0, na = 0, nb = 0;
};

struct DenseKernels {
  CosSums (*cos_f32)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  double (*l2sq_f32)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  double (*dot_f32)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  CosSums (*cos_f64)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  double (*l2sq_f64)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  double (*dot_f64)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  const char* name;
};

// The set for `k`; Best is chosen once from the processor's capabilities.
const DenseKernels& kernels(Kernel k);

}  // namespace qorda_core::vector::detail
