// The symbol table's maps and lookups, the built-in extension set as it is
// registered into a table, and the per-thread scope the compiler reads.
#include "engine/core/functions/symbol_table.h"
#include "common/ascii.h"

#include "engine/core/functions/internal.h"

namespace qorda_core::functions {

namespace {

// A scalar of the built-in extension set behind the interpreter's
// interface; the definition is a static table row.
class ExtensionSetScalar final : public vdbe::ScalarFunction {
 public:
  explicit ExtensionSetScalar(const detail::ScalarDef& def) : def_(def) {}
  std::string_view name() const override { return def_.name; }
  bool is_deterministic() const override { return def_.deterministic; }
  VResult<types::Value> call(std::span<const types::ValueRef> args,
                             const vdbe::FunctionCallContext& ctx) const override {
    return def_.fn(args, ctx);
  }

 private:
  const detail::ScalarDef& def_;
};

void add_extension_scalar(SymbolTable& table, const detail::ScalarDef& d) {
  ExternalFunc f;
  f.name = std::string(d.name);
  f.kind = ExternalFunc::Kind::Scalar;
  f.deterministic = false;
  f.arity = -1;
  f.count_checked = true;
  f.checked_min = d.min_args;
  f.checked_max = d.max_args;
  f.scalar = std::make_shared<ExtensionSetScalar>(d);
  table.insert_function(std::move(f));
}

void add_extension_aggregate(SymbolTable& table, std::string_view name, std::int32_t args) {
  ExternalFunc f;
  f.name = std::string(name);
  f.kind = ExternalFunc::Kind::Aggregate;
  f.arity = args;
  f.count_checked = true;
  f.checked_min = args;
  f.checked_max = args;
  f.aggregate = detail::extension_aggregate(name, static_cast<std::size_t>(args));
  table.insert_function(std::move(f));
}

thread_local const SymbolTable* t_current_symbols = nullptr;

}  // namespace

SymbolTable::FuncRef SymbolTable::find_function(std::string_view name) const {
  if (functions.empty()) return nullptr;
  auto it = functions.find(std::string(name));
  if (it == functions.end()) it = functions.find(ombry::ascii::lower(name));
  return it == functions.end() ? nullptr : it->second;
}

SymbolTable::FuncRef SymbolTable::resolve_function(std::string_view name,
                                                   std::size_t arg_count) const {
  FuncRef f = find_function(name);
  if (!f) return nullptr;
  if (f->arity < 0 || static_cast<std::size_t>(f->arity) == arg_count) return f;
  return nullptr;
}

void SymbolTable::extend(const SymbolTable& other) {
  for (const auto& [k, v] : other.functions) functions.insert_or_assign(k, v);
  for (const auto& [k, v] : other.collations) collations.insert_or_assign(k, v);
  for (const auto& [k, v] : other.vtabs) vtabs.insert_or_assign(k, v);
  for (const auto& [k, v] : other.vtab_modules) vtab_modules.insert_or_assign(k, v);
  for (const auto& [k, v] : other.index_methods) index_methods.insert_or_assign(k, v);
}

void SymbolTable::insert_function(ExternalFunc f) {
  std::string key = f.name;
  functions.insert_or_assign(std::move(key), std::make_shared<const ExternalFunc>(std::move(f)));
}

bool SymbolTable::remove_function(std::string_view lower_name) {
  return functions.erase(std::string(lower_name)) > 0;
}

std::vector<SymbolTable::FunctionRow> SymbolTable::function_rows() const {
  std::vector<FunctionRow> out;
  out.reserve(functions.size());
  for (const auto& [name, f] : functions) {
    const bool aggregate = f->kind == ExternalFunc::Kind::Aggregate;
    out.push_back({name, f->arity, aggregate, !aggregate && f->deterministic});
  }
  return out;
}

std::set<std::string> SymbolTable::module_names() const {
  std::set<std::string> out;
  for (const auto& [name, m] : vtab_modules) out.insert(name);
  return out;
}

void add_builtin_extension_functions(SymbolTable& table) {
  const auto uuid = detail::uuid_scalars();
  // regexp closes the set; the UUID table keeps it last.
  for (const auto& d : uuid) {
    if (d.name != "regexp") add_extension_scalar(table, d);
  }
  for (const auto& d : detail::time_scalars()) add_extension_scalar(table, d);
  add_extension_aggregate(table, "median", 1);
  add_extension_aggregate(table, "percentile", 2);
  add_extension_aggregate(table, "percentile_cont", 2);
  add_extension_aggregate(table, "percentile_disc", 2);
  add_extension_aggregate(table, "stddev", 1);
  for (const auto& d : uuid) {
    if (d.name == "regexp") add_extension_scalar(table, d);
  }
}

const SymbolTable& builtin_extension_table() {
  static const SymbolTable table = [] {
    SymbolTable t;
    add_builtin_extension_functions(t);
    return t;
  }();
  return table;
}

const SymbolTable& current_symbols() {
  return t_current_symbols ? *t_current_symbols : builtin_extension_table();
}

const SymbolTable* scoped_symbols() { return t_current_symbols; }

SymbolScope::SymbolScope(const SymbolTable* table) : saved_(t_current_symbols) {
  t_current_symbols = table;
}

SymbolScope::~SymbolScope() { t_current_symbols = saved_; }

}  // namespace qorda_core::functions
