#include <vector>

#include "engine/core/vector/operations/operations.h"

namespace qorda_core::vector {

VResult<Vector> vector_slice(const Vector& v, std::size_t start, std::size_t end) {
  if (end < start) {
    return ombry::err(
        VarloError::invalid_argument("start index must not be greater than end index"));
  }
  if (end > v.dims()) return ombry::err(VarloError::conversion("vector_slice range out of bounds"));
  switch (v.type()) {
    case VectorType::Float32Dense: {
      std::vector<float> out;
      for (std::size_t i = start; i < end; ++i) out.push_back(v.f32(i));
      return Vector::from_f32(out);
    }
    case VectorType::Float64Dense: {
      std::vector<double> out;
      for (std::size_t i = start; i < end; ++i) out.push_back(v.f64(i));
      return Vector::from_f64(out);
    }
    case VectorType::Float32Sparse: {
      const VectorSparse s = v.as_f32_sparse();
      std::vector<float> values;
      std::vector<std::uint32_t> idx;
      for (std::size_t k = 0; k < s.n; ++k) {
        const std::uint32_t i = s.index(k);
        if (i < start || i >= end) continue;
        values.push_back(s.value(k));
        idx.push_back(static_cast<std::uint32_t>(i - start));
      }
      return Vector::from_f32_sparse(end - start, values, idx);
    }
    case VectorType::Float1Bit:
    case VectorType::Float8:
      break;
  }
  return ombry::err(
      VarloError::conversion("vector_slice is not supported for float1bit/float8 vectors"));
}

VResult<Vector> vector_concat(const Vector& a, const Vector& b) {
  if (a.type() != b.type()) return ombry::err(VarloError::conversion("Mismatched vector types"));
  switch (a.type()) {
    case VectorType::Float32Dense:
    case VectorType::Float64Dense: {
      std::vector<std::uint8_t> data(a.data().begin(), a.data().end());
      data.insert(data.end(), b.data().begin(), b.data().end());
      return Vector::from_owned(a.type(), std::move(data), a.dims() + b.dims());
    }
    case VectorType::Float32Sparse: {
      // Sparse indices and the stored dimension count are 32-bit.
      if (a.dims() + b.dims() > 0xffffffffu) {
        return ombry::err(VarloError::conversion("vector_concat result has too many dimensions"));
      }
      const VectorSparse x = a.as_f32_sparse(), y = b.as_f32_sparse();
      std::vector<float> values;
      std::vector<std::uint32_t> idx;
      for (std::size_t k = 0; k < x.n; ++k) values.push_back(x.value(k)), idx.push_back(x.index(k));
      for (std::size_t k = 0; k < y.n; ++k) {
        values.push_back(y.value(k));
        idx.push_back(static_cast<std::uint32_t>(y.index(k) + a.dims()));
      }
      return Vector::from_f32_sparse(a.dims() + b.dims(), values, idx);
    }
    case VectorType::Float1Bit:
    case VectorType::Float8:
      break;
  }
  return ombry::err(
      VarloError::conversion("vector_concat is not supported for float1bit/float8 vectors"));
}

}  // namespace qorda_core::vector
