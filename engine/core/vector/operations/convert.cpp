// Conversions between the five vector types. Pairs without a direct rule go
// through Float32Dense. All 8-bit quantisation arithmetic is single
// precision, as the stored scale and bias are.
#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/vector/operations/operations.h"

namespace qorda_core::vector {

Vector quantize_f8(std::span<const float> xs) {
  float mn = std::numeric_limits<float>::infinity();
  float mx = -std::numeric_limits<float>::infinity();
  for (float x : xs) {
    if (std::isnan(x)) continue;
    if (x < mn) mn = x;
    if (x > mx) mx = x;
  }
  if (xs.empty()) return Vector::from_f8(0, {}, 0.0f, 0.0f);
  const float scale = (mx - mn) / 255.0f;
  std::vector<std::uint8_t> bytes(xs.size(), 0);
  if (scale != 0.0f && !std::isnan(scale)) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const float q = (xs[i] - mn) / scale + 0.5f;
      if (std::isnan(q) || q <= 0.0f) continue;
      bytes[i] = q >= 255.0f ? 255 : static_cast<std::uint8_t>(q);
    }
  }
  // All values NaN leaves min at +inf; keep the bias a number.
  return Vector::from_f8(xs.size(), bytes, std::isnan(scale) ? 0.0f : scale,
                         std::isfinite(mn) ? mn : 0.0f);
}

namespace {

// The longest value the engine builds.
constexpr std::size_t kMaxValueBytes = 1000000000;

VResult<void> check_dense(const Vector& v, std::size_t element_bytes) {
  if (v.dims() > kMaxValueBytes / element_bytes) return ombry::err(VarloError::too_big());
  return {};
}

VResult<Vector> to_f32(const Vector& v) {
  TRY(check_dense(v, 4));
  const std::size_t n = v.dims();
  std::vector<float> out(n, 0.0f);
  switch (v.type()) {
    case VectorType::Float32Dense:
      return v;
    case VectorType::Float64Dense:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v.f64(i));
      break;
    case VectorType::Float32Sparse: {
      const VectorSparse s = v.as_f32_sparse();
      // Indices were checked below dims when the vector was read.
      for (std::size_t k = 0; k < s.n; ++k) out[s.index(k)] = s.value(k);
      break;
    }
    case VectorType::Float1Bit:
      for (std::size_t i = 0; i < n; ++i) out[i] = v.bit(i) ? 1.0f : -1.0f;
      break;
    case VectorType::Float8: {
      const Float8Data f = v.as_f8_data();
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(f.bytes[i]) * f.scale + f.bias;
      break;
    }
  }
  return Vector::from_f32(out);
}

VResult<Vector> to_f64(const Vector& v) {
  TRY(check_dense(v, 8));
  const std::size_t n = v.dims();
  std::vector<double> out(n, 0.0);
  switch (v.type()) {
    case VectorType::Float64Dense:
      return v;
    case VectorType::Float32Dense:
      for (std::size_t i = 0; i < n; ++i) out[i] = v.f32(i);
      break;
    case VectorType::Float32Sparse: {
      const VectorSparse s = v.as_f32_sparse();
      for (std::size_t k = 0; k < s.n; ++k) out[s.index(k)] = s.value(k);
      break;
    }
    case VectorType::Float1Bit:
      for (std::size_t i = 0; i < n; ++i) out[i] = v.bit(i) ? 1.0 : -1.0;
      break;
    case VectorType::Float8: {
      const Float8Data f = v.as_f8_data();
      const double scale = f.scale, bias = f.bias;
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(f.bytes[i]) * scale + bias;
      break;
    }
  }
  return Vector::from_f64(out);
}

}  // namespace

VResult<Vector> vector_convert(const Vector& v, VectorType target) {
  if (v.type() == target) return v;
  const std::size_t n = v.dims();
  switch (target) {
    case VectorType::Float32Dense:
      return to_f32(v);
    case VectorType::Float64Dense:
      return to_f64(v);
    case VectorType::Float32Sparse: {
      if (v.type() != VectorType::Float32Dense && v.type() != VectorType::Float64Dense) {
        return vector_convert(TRY(to_f32(v)), target);
      }
      std::vector<float> values;
      std::vector<std::uint32_t> idx;
      for (std::size_t i = 0; i < n; ++i) {
        // The zero test comes before any rounding; NaN is kept.
        if (v.type() == VectorType::Float64Dense) {
          const double x = v.f64(i);
          if (x == 0.0) continue;
          values.push_back(static_cast<float>(x));
        } else {
          const float x = v.f32(i);
          if (x == 0.0f) continue;
          values.push_back(x);
        }
        idx.push_back(static_cast<std::uint32_t>(i));
      }
      return Vector::from_f32_sparse(n, values, idx);
    }
    case VectorType::Float1Bit: {
      if (v.type() != VectorType::Float32Dense && v.type() != VectorType::Float64Dense) {
        return vector_convert(TRY(to_f32(v)), target);
      }
      std::vector<std::uint8_t> bits((n + 7) / 8, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const bool set = v.type() == VectorType::Float64Dense ? v.f64(i) > 0.0 : v.f32(i) > 0.0f;
        if (set) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      return Vector::from_1bit(n, std::move(bits));
    }
    case VectorType::Float8: {
      const Vector f = TRY(to_f32(v));
      std::vector<float> xs(n);
      for (std::size_t i = 0; i < n; ++i) xs[i] = f.f32(i);
      return quantize_f8(xs);
    }
  }
  return v;
}

}  // namespace qorda_core::vector
