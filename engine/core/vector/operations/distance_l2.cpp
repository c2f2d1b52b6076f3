#include <cmath>

#include "engine/core/vector/operations/distance.h"
#include "engine/core/vector/operations/kernels.h"

namespace qorda_core::vector {

VResult<double> vector_distance_l2(const Vector& a, const Vector& b, Kernel k) {
  TRY(detail::check_same(a, b));
  const std::size_t n = a.dims();
  switch (a.type()) {
    case VectorType::Float32Dense:
      return std::sqrt(detail::kernels(k).l2sq_f32(a.data().data(), b.data().data(), n));
    case VectorType::Float64Dense:
      return std::sqrt(detail::kernels(k).l2sq_f64(a.data().data(), b.data().data(), n));
    case VectorType::Float32Sparse: {
      float s = 0;
      detail::merge_sparse(
          a.as_f32_sparse(), b.as_f32_sparse(),
          [&](float x, float y) {
            const float d = x - y;
            s += d * d;
          },
          [&](float x) { s += x * x; }, [&](float y) { s += y * y; });
      return std::sqrt(static_cast<double>(s));
    }
    case VectorType::Float1Bit:
      return ombry::err(
          VarloError::conversion("L2 distance is not supported for float1bit vectors"));
    case VectorType::Float8: {
      const Float8Data x = a.as_f8_data(), y = b.as_f8_data();
      const double sa = x.scale, ba = x.bias, sb = y.scale, bb = y.bias;
      double s = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = (x.bytes[i] * sa + ba) - (y.bytes[i] * sb + bb);
        s += d * d;
      }
      return std::sqrt(s);
    }
  }
  return ombry::err(VarloError::internal("unknown vector type"));
}

}  // namespace qorda_core::vector
