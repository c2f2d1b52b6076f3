// Outside bytes as a vector blob and as vector text, and as an array blob
// and array text: reading any of them gives a value or a coded error, never
// a read past the input. A vector that reads is written back, printed,
// converted to every type and measured against itself; its blob must read
// again as the same type and dimensions. An array that reads is written as
// text and compared with itself, and its blob form must read back to the
// same number of elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/core/types/value.h"
#include "engine/core/vdbe/array/array.h"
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
  // Spreading out a sparse vector costs its dimension count, which five
  // bytes can set to billions: within the value limit that is slow, not
  // wrong, so the fuzzer stops at the sparse operations there.
  if (v.type() == VectorType::Float32Sparse && v.dims() > 65536) {
    (void)vector_distance_jaccard(v, v);
    (void)vector_distance_cos(v, v);
    return;
  }
  // A sparse vector that claims too many dimensions to spread out is
  // refused; nothing else is.
  if (!vector_to_text(v).ok()) {
    if (v.type() != VectorType::Float32Sparse) std::abort();
    return;
  }
  for (auto t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                 VectorType::Float1Bit, VectorType::Float8}) {
    auto converted = vector_convert(v, t);
    if (!converted.ok()) std::abort();
    const Vector& c = converted.value();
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

void exercise_array(std::span<const std::uint8_t> bytes) {
  namespace arr = qorda_core::vdbe::array;
  using qorda_core::types::Value;
  auto elements = arr::array_values_from_blob(bytes);
  (void)arr::blob_to_text_array(bytes);
  (void)arr::compute_array_length(Value::blob({bytes.begin(), bytes.end()}).as_ref());
  auto self = arr::compare_arrays(bytes, bytes);
  if (elements.ok()) {
    if (!self.ok() || self.value() != 0) std::abort();
    auto again = arr::values_to_record_blob(elements.value());
    if (!again.ok()) std::abort();
    auto back = arr::array_values_from_blob(again.value().as_blob());
    if (!back.ok() || back.value().size() != elements.value().size()) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto parsed = arr::parse_text_array(text)) {
    auto blob = arr::values_to_record_blob(*parsed);
    if (!blob.ok()) std::abort();
    auto written = arr::blob_to_text_array(blob.value().as_blob());
    if (!written.ok()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Large dense inputs only slow the conversions down.
  if (size > 4096) return 0;
  auto v = Vector::from_blob(std::span<const std::uint8_t>(data, size));
  if (v.ok()) exercise(v.value());
  exercise_array(std::span<const std::uint8_t>(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                 VectorType::Float1Bit, VectorType::Float8}) {
    auto p = vector_from_text(t, text);
    if (p.ok()) exercise(p.value());
  }
  return 0;
}
