#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/vector/operations/distance.h"
#include "engine/core/vector/operations/kernels.h"

namespace qorda_core::vector {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double dense_cos(const detail::CosSums& s) {
  if (s.na == 0 && s.nb == 0) return 0;
  if (s.dot == 0) return 1;
  return std::max(0.0, 1.0 - s.dot / (std::sqrt(s.na) * std::sqrt(s.nb)));
}

}  // namespace

VResult<double> vector_distance_cos(const Vector& a, const Vector& b, Kernel k) {
  TRY(detail::check_same(a, b));
  const std::size_t n = a.dims();
  switch (a.type()) {
    case VectorType::Float32Dense:
      return dense_cos(detail::kernels(k).cos_f32(a.data().data(), b.data().data(), n));
    case VectorType::Float64Dense:
      return dense_cos(detail::kernels(k).cos_f64(a.data().data(), b.data().data(), n));
    case VectorType::Float32Sparse: {
      float dot = 0, na = 0, nb = 0;
      detail::merge_sparse(
          a.as_f32_sparse(), b.as_f32_sparse(),
          [&](float x, float y) {
            dot += x * y;
            na += x * x;
            nb += y * y;
          },
          [&](float x) { na += x * x; }, [&](float y) { nb += y * y; });
      if (na == 0 || nb == 0) return kNaN;
      return static_cast<double>(1.0f - dot / std::sqrt(na * nb));
    }
    case VectorType::Float1Bit:
      return static_cast<double>(detail::bit_counts(a, b).x);
    case VectorType::Float8: {
      const Float8Data x = a.as_f8_data(), y = b.as_f8_data();
      const detail::Float8Sums s = detail::float8_sums(x, y);
      const double sa = x.scale, ba = x.bias, sb = y.scale, bb = y.bias;
      const double nd = static_cast<double>(n);
      const double xy = sa * sb * s.spq + sa * bb * s.sp + ba * sb * s.sq + nd * ba * bb;
      const double xx = sa * sa * s.spp + 2 * sa * ba * s.sp + nd * ba * ba;
      const double yy = sb * sb * s.sqq + 2 * sb * bb * s.sq + nd * bb * bb;
      return 1.0 - xy / std::sqrt(xx * yy);
    }
  }
  return ombry::err(VarloError::internal("unknown vector type"));
}

}  // namespace qorda_core::vector
