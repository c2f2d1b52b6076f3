// The built-in function catalogue: resolves a function name (ASCII case
// folded) and argument count to the scalar or aggregate the compiler puts
// into Function and AggStep instructions. Function objects are immutable,
// shared and safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "engine/core/vdbe/function.h"

namespace qorda_core::functions {

// The scalar function `name` taking `arg_count` arguments; null when there
// is none with that name and count.
std::shared_ptr<const vdbe::ScalarFunction> resolve_scalar(std::string_view name,
                                                           std::size_t arg_count);
// The aggregate `name` taking `arg_count` arguments (count() takes 0); null
// when there is none.
std::shared_ptr<const vdbe::AggregateFunction> resolve_aggregate(std::string_view name,
                                                                 std::size_t arg_count);
// Whether `name` is an aggregate for any argument count.
bool is_aggregate_name(std::string_view name);

}  // namespace qorda_core::functions
