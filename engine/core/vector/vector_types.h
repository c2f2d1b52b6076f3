// Vector values and their one blob format. A vector is a typed view of
// element data that either borrows the bytes of an argument value (reading
// a blob copies nothing) or owns them (every result). Elements are read
// with unaligned little-endian loads, so a borrowed view may point anywhere
// inside a record. Vectors are plain values, used by one thread at a time.
//
// Blob layout by type (data = the element bytes):
//   Float32Dense   data                                    even length
//   Float32Dense   data, 0x01 (read only)                  odd
//   Float64Dense   data, 0x02                              odd
//   Float32Sparse  values, indices, dims (u32), 0x09       odd
//   Float1Bit      bits, [0x00 if even], spare bits, 0x03  odd
//   Float8         bytes, pad, scale, bias, 0x00, pad, 0x04 odd
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/error/error.h"

namespace qorda_core::vector {

enum class VectorType : std::uint8_t {
  Float32Dense = 0,
  Float64Dense = 1,
  Float32Sparse = 2,
  Float1Bit = 3,
  Float8 = 4,
};

const char* vector_type_name(VectorType t);

// What the blob's tag says: the type, how many leading bytes are data (for
// Float32Sparse still holding the dimension count) and, for Float1Bit and
// Float8, the dimension count the blob claims.
struct BlobShape {
  VectorType type;
  std::size_t data_len;
  std::size_t dims;
};

inline float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline double load_f64(const std::uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The sparse view: n indices (strictly increasing, below dims) and their
// values, both read in place.
struct VectorSparse {
  const std::uint8_t* values;  // n little-endian floats
  const std::uint8_t* idx;     // n little-endian u32
  std::size_t n;
  float value(std::size_t k) const { return load_f32(values + 4 * k); }
  std::uint32_t index(std::size_t k) const { return load_u32(idx + 4 * k); }
};

struct Float8Data {
  const std::uint8_t* bytes;  // dims quantised bytes
  std::size_t dims;
  float scale;
  float bias;
};

class Vector {
 public:
  // Reads the tag of a blob (no validation of the data length yet).
  static VResult<BlobShape> vector_type(std::span<const std::uint8_t> blob);
  // Validates `data` for the type and builds a vector that borrows it. For
  // Float32Sparse `data` is the entries followed by the 4-byte dimension
  // count, and `dims` is ignored.
  static VResult<Vector> from_data_with_dims(VectorType type, std::span<const std::uint8_t> data,
                                             std::size_t dims);
  // As from_data_with_dims, keeping the bytes.
  static VResult<Vector> from_owned(VectorType type, std::vector<std::uint8_t> data,
                                    std::size_t dims);
  // A whole blob, borrowed: vector_type then from_data_with_dims.
  static VResult<Vector> from_blob(std::span<const std::uint8_t> blob);
  // The owned counterpart of from_blob.
  static VResult<Vector> from_vec(std::vector<std::uint8_t> blob);

  static Vector from_f32(std::span<const float> values);
  static Vector from_f64(std::span<const double> values);
  // Entries must be strictly increasing and below dims.
  static Vector from_f32_sparse(std::size_t dims, std::span<const float> values,
                                std::span<const std::uint32_t> idx);
  static Vector from_f8(std::size_t dims, std::span<const std::uint8_t> bytes, float scale,
                        float bias);
  // `bits` holds ceil(dims/8) bytes; unused high bits are cleared.
  static Vector from_1bit(std::size_t dims, std::vector<std::uint8_t> bits);

  VectorType type() const { return type_; }
  std::size_t dims() const { return dims_; }
  // The element data (for Float32Sparse without the dimension count).
  std::span<const std::uint8_t> data() const {
    return owned_ ? std::span<const std::uint8_t>(*owned_) : refer_;
  }
  bool is_owned() const { return owned_.has_value(); }

  // Dense elements (valid for Float32Dense / Float64Dense).
  float f32(std::size_t i) const { return load_f32(data().data() + 4 * i); }
  double f64(std::size_t i) const { return load_f64(data().data() + 8 * i); }
  VectorSparse as_f32_sparse() const;
  Float8Data as_f8_data() const;
  // Bit i of a Float1Bit vector.
  bool bit(std::size_t i) const { return (data()[i / 8] >> (i % 8)) & 1; }

 private:
  Vector(VectorType t, std::size_t dims) : type_(t), dims_(dims) {}
  static VResult<std::size_t> validate(VectorType type, std::span<const std::uint8_t> data,
                                       std::size_t dims);

  VectorType type_;
  std::size_t dims_;
  std::optional<std::vector<std::uint8_t>> owned_;
  std::span<const std::uint8_t> refer_;
};

// The blob of a vector in the format above.
std::vector<std::uint8_t> vector_serialize(const Vector& v);

// Float8 data length for `dims` elements: dims rounded up to 4, plus scale
// and bias.
inline std::size_t f8_data_len(std::size_t dims) { return (dims + 3) / 4 * 4 + 8; }

}  // namespace qorda_core::vector
