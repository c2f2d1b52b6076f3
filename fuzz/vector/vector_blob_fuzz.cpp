// Outside bytes as a vector blob and as vector text: reading either gives a
// vector or a coded error, never a read past the input. A vector that reads
// is written back, printed, converted to every type and measured against
// itself; its blob must read again as the same type and dimensions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/core/vector/operations/operations.h"
#include "engine/core/vector/vector_types.h"

using namespace qorda_core::vector;

namespace {

void exercise(const Vector& v) {
  // A sparse blob of a few bytes can claim 2^32 dimensions; the SQL functions
  // refuse to spread such a vector out (too big), so only its own form is
  // exercised here.
  if (v.type() == VectorType::Float32Sparse && v.dims() > (1u << 16)) {
    (void)vector_serialize(v);
    (void)vector_distance_dot(v, v);
    (void)vector_distance_jaccard(v, v);
    return;
  }
  const auto blob = vector_serialize(v);
  auto again = Vector::from_blob(blob);
  // Only the empty 1-bit and 8-bit vectors do not read back.
  if (again.ok()) {
    if (again.value().type() != v.type() || again.value().dims() != v.dims()) std::abort();
  } else if (v.dims() != 0) {
    std::abort();
  }
  (void)vector_to_text(v);
  for (auto t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                 VectorType::Float1Bit, VectorType::Float8}) {
    const Vector c = vector_convert(v, t);
    if (c.dims() != v.dims()) std::abort();
    (void)vector_serialize(c);
  }
  (void)vector_distance_cos(v, v);
  (void)vector_distance_l2(v, v);
  (void)vector_distance_dot(v, v);
  (void)vector_distance_jaccard(v, v);
  (void)vector_distance_cos(v, v, Kernel::Scalar);
  if (v.dims() >= 1) (void)vector_slice(v, 0, v.dims() / 2);
  (void)vector_concat(v, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Large dense inputs only slow the conversions down.
  if (size > 4096) return 0;
  auto v = Vector::from_blob(std::span<const std::uint8_t>(data, size));
  if (v.ok()) exercise(v.value());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                 VectorType::Float1Bit, VectorType::Float8}) {
    auto p = vector_from_text(t, text);
    if (p.ok()) exercise(p.value());
  }
  return 0;
}
