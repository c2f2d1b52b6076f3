// Outside bytes as a vector blob and as vector text, and as an array blob
// and array text: reading any of them gives a value or a coded error, never
// a read past the input. A vector that reads is written back, printed,
// converted to every type and measured against itself; its blob must read
// again as the same type and dimensions. An array that reads is written as
// text and compared with itself, and its blob form must read back to the
// same number of elements. The struct, union and element instructions read
// the same bytes in place: a field either decodes or is a coded error, and
// a field the whole-array decoder read is the one the in-place reader gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/core/types/value.h"
#include "engine/core/vdbe/array/array.h"
#include "engine/core/vdbe/handlers.h"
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

// One instruction over registers 0..2 (the bytes, an index, a spare).
qorda_core::VResult<qorda_core::types::Value> run_insn(const qorda_core::vdbe::Insn& insn,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::int64_t index) {
  using namespace qorda_core::vdbe;
  using qorda_core::types::Value;
  ProgramState state(4);
  const Program program(nullptr, nullptr);
  state.registers[0].set_value(Value::blob({bytes.begin(), bytes.end()}));
  state.registers[1].set_value(Value::integer(index));
  TRY(insn_handler(insn_kind(insn))(program, state, insn, nullptr));
  return state.registers[3].value();
}

void exercise_composites(std::span<const std::uint8_t> bytes) {
  namespace insn = qorda_core::vdbe::insn;
  namespace arr = qorda_core::vdbe::array;
  auto elements = arr::array_values_from_blob(bytes);
  for (std::size_t i = 0; i < 4; ++i) {
    auto field = run_insn(insn::StructField{0, i, 3}, bytes, 0);
    // The element reader turns every failure into NULL.
    auto element = run_insn(insn::ArrayElement{0, 1, 3}, bytes, static_cast<std::int64_t>(i + 1));
    if (!element.ok()) std::abort();
    if (!elements.ok()) continue;
    if (!field.ok()) std::abort();
    if (i >= elements.value().size()) {
      if (!field.value().is_null() || !element.value().is_null()) std::abort();
      continue;
    }
    if (!(field.value() == elements.value()[i])) std::abort();
    if (!elements.value()[i].is_text() && !(element.value() == elements.value()[i])) std::abort();
  }
  (void)run_insn(insn::UnionExtract{0, bytes.empty() ? std::uint8_t{0} : bytes[0], 3}, bytes, 0);
  (void)run_insn(insn::ArrayDecode{0}, bytes, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Large dense inputs only slow the conversions down.
  if (size > 4096) return 0;
  auto v = Vector::from_blob(std::span<const std::uint8_t>(data, size));
  if (v.ok()) exercise(v.value());
  exercise_array(std::span<const std::uint8_t>(data, size));
  exercise_composites(std::span<const std::uint8_t>(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                 VectorType::Float1Bit, VectorType::Float8}) {
    auto p = vector_from_text(t, text);
    if (p.ok()) exercise(p.value());
  }
  return 0;
}
