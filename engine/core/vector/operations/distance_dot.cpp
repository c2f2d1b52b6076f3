#include "engine/core/vector/operations/distance.h"
#include "engine/core/vector/operations/kernels.h"

namespace qorda_core::vector {

VResult<double> vector_distance_dot(const Vector& a, const Vector& b, Kernel k) {
  TRY(detail::check_same(a, b));
  const std::size_t n = a.dims();
  switch (a.type()) {
    case VectorType::Float32Dense:
      return -detail::kernels(k).dot_f32(a.data().data(), b.data().data(), n);
    case VectorType::Float64Dense:
      return -detail::kernels(k).dot_f64(a.data().data(), b.data().data(), n);
    case VectorType::Float32Sparse: {
      double s = 0;
      detail::merge_sparse(
          a.as_f32_sparse(), b.as_f32_sparse(),
          [&](float x, float y) { s += static_cast<double>(x) * static_cast<double>(y); },
          [](float) {}, [](float) {});
      return -s;
    }
    case VectorType::Float1Bit: {
      const double h = static_cast<double>(detail::bit_counts(a, b).x);
      return -(static_cast<double>(n) - 2 * h);
    }
    case VectorType::Float8: {
      const Float8Data x = a.as_f8_data(), y = b.as_f8_data();
      const detail::Float8Sums s = detail::float8_sums(x, y);
      const double sa = x.scale, ba = x.bias, sb = y.scale, bb = y.bias;
      return -(sa * sb * s.spq + sa * bb * s.sp + ba * sb * s.sq +
               static_cast<double>(n) * ba * bb);
    }
  }
  return ombry::err(VarloError::internal("unknown vector type"));
}

}  // namespace qorda_core::vector
