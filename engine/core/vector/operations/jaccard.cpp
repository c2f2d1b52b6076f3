// The weighted Jaccard distance 1 - sum(min) / sum(max). Dense and sparse
// 32-bit data sum in single precision.
#include <algorithm>
#include <limits>

#include "engine/core/vector/operations/distance.h"

namespace qorda_core::vector {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double from_f32_sums(float mn, float mx) {
  if (mx == 0) return kNaN;
  return 1.0 - static_cast<double>(mn / mx);
}

}  // namespace

VResult<double> vector_distance_jaccard(const Vector& a, const Vector& b) {
  TRY(detail::check_same(a, b));
  const std::size_t n = a.dims();
  switch (a.type()) {
    case VectorType::Float32Dense: {
      float mn = 0, mx = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const float x = a.f32(i), y = b.f32(i);
        mn += std::min(x, y);
        mx += std::max(x, y);
      }
      return from_f32_sums(mn, mx);
    }
    case VectorType::Float64Dense: {
      double mn = 0, mx = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = a.f64(i), y = b.f64(i);
        mn += std::min(x, y);
        mx += std::max(x, y);
      }
      if (mx == 0) return kNaN;
      return 1.0 - mn / mx;
    }
    case VectorType::Float32Sparse: {
      float mn = 0, mx = 0;
      auto one = [&](float v) {
        mn += std::min(v, 0.0f);
        mx += std::max(v, 0.0f);
      };
      detail::merge_sparse(
          a.as_f32_sparse(), b.as_f32_sparse(),
          [&](float x, float y) {
            mn += std::min(x, y);
            mx += std::max(x, y);
          },
          one, one);
      return from_f32_sums(mn, mx);
    }
    case VectorType::Float1Bit: {
      const detail::BitCounts c = detail::bit_counts(a, b);
      if (c.o == 0) return kNaN;
      return 1.0 - static_cast<double>(c.a) / static_cast<double>(c.o);
    }
    case VectorType::Float8: {
      const Float8Data x = a.as_f8_data(), y = b.as_f8_data();
      const double sa = x.scale, ba = x.bias, sb = y.scale, bb = y.bias;
      double mn = 0, mx = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double p = x.bytes[i] * sa + ba, q = y.bytes[i] * sb + bb;
        mn += std::min(p, q);
        mx += std::max(p, q);
      }
      if (mx == 0) return kNaN;
      return 1.0 - mn / mx;
    }
  }
  return ombry::err(VarloError::internal("unknown vector type"));
}

}  // namespace qorda_core::vector
