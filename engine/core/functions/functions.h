// The built-in function catalogue: resolves a function name (ASCII case
// folded) and argument count to the scalar or aggregate the compiler puts
// into Function and AggStep instructions. Function objects are immutable,
// shared and safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::functions {

// The scalar function `name` taking `arg_count` arguments; null when there
// is none with that name and count.
std::shared_ptr<const vdbe::ScalarFunction> resolve_scalar(std::string_view name,
                                                           std::size_t arg_count);
// As resolve_scalar, for the compiler: null for a name that is no built-in
// scalar, the error "wrong number of arguments to function <name>()" (the
// name as written) for a known name with a count it does not take.
VResult<std::shared_ptr<const vdbe::ScalarFunction>> lookup_scalar(std::string_view name,
                                                                   std::size_t arg_count);
// The aggregate `name` taking `arg_count` arguments (count() takes 0); null
// when there is none.
std::shared_ptr<const vdbe::AggregateFunction> resolve_aggregate(std::string_view name,
                                                                 std::size_t arg_count);
// Whether `name` is an aggregate for any argument count.
bool is_aggregate_name(std::string_view name);
// Whether the aggregate `name` takes `arg_count` arguments.
bool aggregate_takes(std::string_view name, std::size_t arg_count);

// One built-in function as listings show it: its name, "s" for a scalar or
// "a" for an aggregate, the argument count it takes (-1: any count), and
// whether it always gives the same result for the same arguments. A name
// that takes several fixed counts has one entry per count.
struct FunctionListEntry {
  std::string name;
  std::string type;
  int narg = 0;
  bool deterministic = false;
};
std::vector<FunctionListEntry> builtin_function_list();

}  // namespace qorda_core::functions
