#include "engine/core/vector/vector_types.h"

#include <string>

namespace qorda_core::vector {

namespace {

VarloError conversion(std::string text) { return VarloError::conversion(std::move(text)); }
VarloError invalid(std::string text) { return VarloError::invalid_argument(std::move(text)); }

std::string f1bit_mismatch(std::size_t got, std::size_t dims) {
  return "f1bit vector data length mismatch: got " + std::to_string(got) + " expected " +
         std::to_string((dims + 7) / 8) + " for " + std::to_string(dims) + " dims";
}

}  // namespace

const char* vector_type_name(VectorType t) {
  switch (t) {
    case VectorType::Float32Dense:
      return "Float32Dense";
    case VectorType::Float64Dense:
      return "Float64Dense";
    case VectorType::Float32Sparse:
      return "Float32Sparse";
    case VectorType::Float1Bit:
      return "Float1Bit";
    case VectorType::Float8:
      return "Float8";
  }
  return "?";
}

VResult<BlobShape> Vector::vector_type(std::span<const std::uint8_t> blob) {
  const std::size_t len = blob.size();
  // Parity tells the untagged float32 blob from every tagged one.
  if (len % 2 == 0) return BlobShape{VectorType::Float32Dense, len, 0};
  const std::uint8_t tag = blob[len - 1];
  switch (tag) {
    case 1:
      return BlobShape{VectorType::Float32Dense, len - 1, 0};
    case 2:
      return BlobShape{VectorType::Float64Dense, len - 1, 0};
    case 9:
      return BlobShape{VectorType::Float32Sparse, len - 1, 0};
    case 3: {
      if (len == 1) {
        return ombry::err(conversion("float1bit vector blob length must be even and non-empty"));
      }
      const std::size_t spare = blob[len - 2];
      const std::size_t bits = 8 * (len - 1);
      // A spare count beyond the blob claims a negative size: no dimensions,
      // which the length check refuses.
      const std::size_t dims = spare > bits ? 0 : bits - spare;
      return BlobShape{VectorType::Float1Bit, (dims + 7) / 8, dims};
    }
    case 4: {
      if (len <= 2) {
        return ombry::err(
            conversion("float8 vector blob must have even length >= 2 (excluding type byte)"));
      }
      const std::size_t pad = blob[len - 2];
      const std::size_t dims = len < pad + 11 ? 0 : len - pad - 11;
      return BlobShape{VectorType::Float8, len - 3, dims};
    }
    case 5:
    case 6:
      return ombry::err(conversion("vector type " + std::to_string(tag) +
                                   " belongs to another engine and is not supported"));
    default:
      return ombry::err(conversion("unknown vector type: " + std::to_string(tag)));
  }
}

VResult<std::size_t> Vector::validate(VectorType type, std::span<const std::uint8_t> data,
                                      std::size_t dims) {
  const std::size_t d = data.size();
  switch (type) {
    case VectorType::Float32Dense:
      if (d % 4 != 0) {
        return ombry::err(invalid("f32 dense vector unexpected data length: " + std::to_string(d)));
      }
      return d / 4;
    case VectorType::Float64Dense:
      if (d % 8 != 0) {
        return ombry::err(invalid("f64 dense vector unexpected data length: " + std::to_string(d)));
      }
      return d / 8;
    case VectorType::Float32Sparse: {
      if (d < 4 || (d - 4) % 8 != 0) {
        return ombry::err(
            invalid("f32 sparse vector unexpected data length: " + std::to_string(d)));
      }
      const std::size_t sparse_dims = load_u32(data.data() + d - 4);
      // Blobs from outside: the merges and the dense scatter rely on
      // ascending, in-range indices, so anything else is refused here.
      const std::size_t n = (d - 4) / 8;
      const std::uint8_t* idx = data.data() + 4 * n;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t i = load_u32(idx + 4 * k);
        if (i >= sparse_dims || (k > 0 && i <= load_u32(idx + 4 * (k - 1)))) {
          return ombry::err(invalid(
              "f32 sparse vector indices must be strictly increasing and below its dimensions"));
        }
      }
      return sparse_dims;
    }
    case VectorType::Float1Bit:
      if (dims == 0 || d != (dims + 7) / 8) return ombry::err(invalid(f1bit_mismatch(d, dims)));
      return dims;
    case VectorType::Float8:
      if (d < 8) return ombry::err(invalid("f8 vector data too short: " + std::to_string(d)));
      if (dims == 0 || d != f8_data_len(dims)) {
        return ombry::err(invalid("f8 vector data length mismatch: got " + std::to_string(d) +
                                  " expected " + std::to_string(f8_data_len(dims)) + " for " +
                                  std::to_string(dims) + " dims"));
      }
      return dims;
  }
  return ombry::err(VarloError::internal("unknown vector type"));
}

VResult<Vector> Vector::from_data_with_dims(VectorType type, std::span<const std::uint8_t> data,
                                            std::size_t dims) {
  const std::size_t n = TRY(validate(type, data, dims));
  Vector v(type, n);
  v.refer_ = type == VectorType::Float32Sparse ? data.first(data.size() - 4) : data;
  return v;
}

VResult<Vector> Vector::from_owned(VectorType type, std::vector<std::uint8_t> data,
                                   std::size_t dims) {
  const std::size_t n = TRY(validate(type, data, dims));
  if (type == VectorType::Float32Sparse) data.resize(data.size() - 4);
  Vector v(type, n);
  v.owned_ = std::move(data);
  return v;
}

VResult<Vector> Vector::from_blob(std::span<const std::uint8_t> blob) {
  const BlobShape s = TRY(vector_type(blob));
  return from_data_with_dims(s.type, blob.first(s.data_len), s.dims);
}

VResult<Vector> Vector::from_vec(std::vector<std::uint8_t> blob) {
  const BlobShape s = TRY(vector_type(blob));
  blob.resize(s.data_len);
  return from_owned(s.type, std::move(blob), s.dims);
}

Vector Vector::from_f32(std::span<const float> values) {
  Vector v(VectorType::Float32Dense, values.size());
  v.owned_.emplace(values.size() * 4);
  if (!values.empty()) std::memcpy(v.owned_->data(), values.data(), values.size() * 4);
  return v;
}

Vector Vector::from_f64(std::span<const double> values) {
  Vector v(VectorType::Float64Dense, values.size());
  v.owned_.emplace(values.size() * 8);
  if (!values.empty()) std::memcpy(v.owned_->data(), values.data(), values.size() * 8);
  return v;
}

Vector Vector::from_f32_sparse(std::size_t dims, std::span<const float> values,
                               std::span<const std::uint32_t> idx) {
  Vector v(VectorType::Float32Sparse, dims);
  v.owned_.emplace(values.size() * 8);
  if (!values.empty()) {
    std::memcpy(v.owned_->data(), values.data(), values.size() * 4);
    std::memcpy(v.owned_->data() + values.size() * 4, idx.data(), idx.size() * 4);
  }
  return v;
}

Vector Vector::from_f8(std::size_t dims, std::span<const std::uint8_t> bytes, float scale,
                       float bias) {
  Vector v(VectorType::Float8, dims);
  std::vector<std::uint8_t> data(f8_data_len(dims), 0);
  if (!bytes.empty()) std::memcpy(data.data(), bytes.data(), bytes.size());
  const std::size_t r = data.size() - 8;
  std::memcpy(data.data() + r, &scale, 4);
  std::memcpy(data.data() + r + 4, &bias, 4);
  v.owned_ = std::move(data);
  return v;
}

Vector Vector::from_1bit(std::size_t dims, std::vector<std::uint8_t> bits) {
  Vector v(VectorType::Float1Bit, dims);
  bits.resize((dims + 7) / 8);
  if (dims % 8 != 0) bits.back() &= static_cast<std::uint8_t>((1u << (dims % 8)) - 1);
  v.owned_ = std::move(bits);
  return v;
}

VectorSparse Vector::as_f32_sparse() const {
  auto d = data();
  const std::size_t n = d.size() / 8;
  return VectorSparse{d.data(), d.data() + 4 * n, n};
}

Float8Data Vector::as_f8_data() const {
  auto d = data();
  const std::size_t r = d.size() - 8;
  return Float8Data{d.data(), dims_, load_f32(d.data() + r), load_f32(d.data() + r + 4)};
}

std::vector<std::uint8_t> vector_serialize(const Vector& v) {
  auto d = v.data();
  std::vector<std::uint8_t> out(d.begin(), d.end());
  switch (v.type()) {
    case VectorType::Float32Dense:
      break;
    case VectorType::Float64Dense:
      out.push_back(2);
      break;
    case VectorType::Float32Sparse: {
      const auto dims = static_cast<std::uint32_t>(v.dims());
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(dims >> (8 * i)));
      out.push_back(9);
      break;
    }
    case VectorType::Float1Bit: {
      const std::size_t b = d.size();
      if (b % 2 == 0) out.push_back(0);
      const std::size_t total = b % 2 == 0 ? b + 3 : b + 2;
      out.push_back(static_cast<std::uint8_t>(8 * (total - 1) - v.dims()));
      out.push_back(3);
      break;
    }
    case VectorType::Float8: {
      const std::size_t r = d.size() - 8;
      out.push_back(0);
      out.push_back(static_cast<std::uint8_t>(r - v.dims()));
      out.push_back(4);
      break;
    }
  }
  return out;
}

}  // namespace qorda_core::vector
