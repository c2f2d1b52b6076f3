// The catalogue: one table per family, searched by lower-case name. Names
// that several counts share (min and max as scalars and aggregates) are
// told apart by the count.
#include <string>

#include "common/ascii.h"
#include "engine/core/functions/functions.h"
#include "engine/core/functions/internal.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/json/functions.h"
#include "engine/core/vector/vector.h"

namespace qorda_core::functions {

namespace {

using detail::ScalarDef;

class BuiltinScalar final : public vdbe::ScalarFunction {
 public:
  explicit BuiltinScalar(const ScalarDef& def) : def_(def) {}
  std::string_view name() const override { return def_.name; }
  bool is_deterministic() const override { return def_.deterministic; }
  VResult<types::Value> call(std::span<const types::ValueRef> args,
                             const vdbe::FunctionCallContext& ctx) const override {
    return def_.fn(args, ctx);
  }

 private:
  const ScalarDef& def_;
};

bool takes(const ScalarDef& d, std::size_t n) {
  const auto argc = static_cast<long long>(n);
  return argc >= d.min_args && (d.max_args == detail::kVariadic || argc <= d.max_args);
}

// Every definition called `name`, family by family; stops when `f` says so.
template <typename F>
void each_named(std::string_view name, F&& f) {
  for (auto family : {detail::core_scalars(), detail::text_scalars(), detail::math_scalars(),
                      detail::datetime_scalars(), detail::printf_scalars(), detail::typed_scalars(),
                      detail::array_scalars(), detail::stat_scalars()}) {
    for (const ScalarDef& d : family) {
      if (d.name == name && f(d)) return;
    }
  }
}

}  // namespace

std::shared_ptr<const vdbe::ScalarFunction> resolve_scalar(std::string_view name,
                                                           std::size_t arg_count) {
  const std::string n = ombry::ascii::lower(name);
  const ScalarDef* found = nullptr;
  each_named(n, [&](const ScalarDef& d) {
    if (!takes(d, arg_count)) return false;
    found = &d;
    return true;
  });
  if (found) return std::make_shared<BuiltinScalar>(*found);
  if (auto j = json::resolve_json_function(n, arg_count)) return j;
  // The vector functions take any count and report a wrong one themselves.
  if (auto v = vector::resolve_vector_function(n)) return v;
  // Names the catalogue does not know go to the symbol table.
  auto ext = current_symbols().resolve_function(name, arg_count);
  if (ext && ext->kind == ExternalFunc::Kind::Scalar && ext->accepts_checked(arg_count)) {
    return ext->scalar;
  }
  return nullptr;
}

VResult<std::shared_ptr<const vdbe::ScalarFunction>> lookup_scalar(std::string_view name,
                                                                   std::size_t arg_count) {
  if (auto f = resolve_scalar(name, arg_count)) return f;
  const std::string n = ombry::ascii::lower(name);
  bool known = false;
  each_named(n, [&](const ScalarDef&) { return known = true; });
  if (json::is_json_function_name(n)) known = true;
  if (!known) {
    // A symbol-table scalar whose body takes fewer or more arguments fails
    // here, like a catalogue function, rather than when it runs.
    auto ext = current_symbols().resolve_function(name, arg_count);
    if (!ext || ext->kind != ExternalFunc::Kind::Scalar) {
      return std::shared_ptr<const vdbe::ScalarFunction>();
    }
    known = true;
  }
  // nullif with another count is no function at all; an aggregate of that
  // count is the caller's business.
  if (!known || n == "nullif" || aggregate_takes(n, arg_count)) {
    return std::shared_ptr<const vdbe::ScalarFunction>();
  }
  return ombry::err(
      VarloError::parse("wrong number of arguments to function " + std::string(name) + "()"));
}

std::vector<FunctionListEntry> builtin_function_list() {
  std::vector<FunctionListEntry> out;
  for (auto family : {detail::core_scalars(), detail::text_scalars(), detail::math_scalars(),
                      detail::datetime_scalars(), detail::printf_scalars(), detail::typed_scalars(),
                      detail::array_scalars()}) {
    for (const ScalarDef& d : family) {
      if (d.max_args == detail::kVariadic) {
        out.push_back({std::string(d.name), "s", -1, d.deterministic});
        continue;
      }
      for (int n = d.min_args; n <= d.max_args; ++n) {
        out.push_back({std::string(d.name), "s", n, d.deterministic});
      }
    }
  }
  for (std::string_view name : vector::vector_function_names()) {
    out.push_back({std::string(name), "s", -1, true});
  }
  for (const auto& j : json::json_function_list()) {
    out.push_back({std::string(j.name), j.aggregate ? "a" : "s", j.narg, !j.aggregate});
  }
  detail::list_aggregates(out);
  return out;
}

}  // namespace qorda_core::functions
