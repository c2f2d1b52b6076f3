// The vector SQL functions (vector, vector32, vector32_sparse, vector64,
// vector8, vector1bit, vector_extract, vector_concat, vector_slice and the
// four distances) and the reading of their arguments. The function
// catalogue hands out these functions by name; each body checks its own
// argument count, so a wrong count is the function's coded error at run
// time. Function objects are immutable and shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/function.h"
#include "engine/core/vector/operations/operations.h"
#include "engine/core/vector/vector_types.h"

namespace qorda_core::vector {

enum class VectorFunc : std::uint8_t {
  Vector,
  Vector32,
  Vector32Sparse,
  Vector64,
  Vector8,
  Vector1Bit,
  VectorExtract,
  VectorDistanceCos,
  VectorDistanceL2,
  VectorDistanceJaccard,
  VectorDistanceDot,
  VectorConcat,
  VectorSlice,
};

// A function argument as a vector: a blob in its own type (borrowing the
// argument's bytes), a text parsed as `hint` (Float32Dense when absent);
// anything else is "Invalid vector type".
VResult<Vector> parse_vector(const types::ValueRef& v, std::optional<VectorType> hint);

// The entry for a lower-case SQL name, absent for any other name.
std::optional<VectorFunc> vector_func_by_name(std::string_view lower_name);
// The SQL names of every vector function, in catalogue order.
std::vector<std::string_view> vector_function_names();
// The body of one function over its arguments.
VResult<types::Value> call_vector_func(VectorFunc f, std::span<const types::ValueRef> args);
// The function object for a lower-case name, for any argument count; null
// when the name is no vector function.
std::shared_ptr<const vdbe::ScalarFunction> resolve_vector_function(std::string_view lower_name);

}  // namespace qorda_core::vector
