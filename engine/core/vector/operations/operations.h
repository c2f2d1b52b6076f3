// The operations on vectors: the text form, conversions between types,
// slicing, concatenation and the four distances. Every operation returns a
// new owned vector or a number and never changes its arguments; errors are
// the engine's coded values with fixed texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/vector/vector_types.h"

namespace qorda_core::vector {

// "[1.5,-2,0]" (elements trimmed of white space) into a vector of `type`.
VResult<Vector> vector_from_text(VectorType type, std::string_view text);
// The printed form: "[" elements joined by "," "]".
VResult<std::string> vector_to_text(const Vector& v);
// The vector as `target`; the input itself when it already has that type.
// A sparse vector's dimension count does not depend on its size, so
// spreading one out into dense elements is refused (TooBig) when the
// dense data would pass the engine's value limit.
VResult<Vector> vector_convert(const Vector& v, VectorType target);

// The sub-vector [start, end) of a dense or sparse vector.
VResult<Vector> vector_slice(const Vector& v, std::size_t start, std::size_t end);
// `a` followed by `b`; the types must match.
VResult<Vector> vector_concat(const Vector& a, const Vector& b);

// Which dense kernels to use: the best the processor has, or the plain
// scalar twin the vectorised ones are checked against.
enum class Kernel : std::uint8_t { Best, Scalar };
// The name of the kernel set Best chooses on this processor ("avx2+fma",
// "scalar").
const char* best_kernel_name();

// Distances; smaller is nearer. A result that is no number (NaN) is the
// caller's NULL.
VResult<double> vector_distance_cos(const Vector& a, const Vector& b, Kernel k = Kernel::Best);
VResult<double> vector_distance_l2(const Vector& a, const Vector& b, Kernel k = Kernel::Best);
VResult<double> vector_distance_dot(const Vector& a, const Vector& b, Kernel k = Kernel::Best);
VResult<double> vector_distance_jaccard(const Vector& a, const Vector& b);

}  // namespace qorda_core::vector
