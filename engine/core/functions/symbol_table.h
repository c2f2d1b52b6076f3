// The symbol table: functions, collations, virtual tables, virtual-table
// modules and index methods that do not belong to the built-in catalogue.
// A database keeps one for its built-in extension set, filled once at open;
// each connection starts with a copy and grows it when it loads a library.
// A table is not synchronised: its owner guards it (the connection behind
// its reader-writer lock); entries are shared, immutable handles, so a
// compiled statement keeps the function it resolved after the entry goes.
//
// The compiler reaches the table of the connection it compiles for through
// a SymbolScope that the connection opens around the compile; outside one
// (no connection), the process-wide built-in extension set answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/functions/functions.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::schema {
class IndexMethod;
}

namespace qorda_core::functions {

// One function of a symbol table. A scalar carries `scalar`, an aggregate
// `aggregate`. `arity` -1 takes any argument count. The built-in extension
// set registers every scalar with -1 and keeps the counts its own bodies
// accept in `checked_min` / `checked_max` (-1: no bound), with
// `count_checked` set: the compiler checks them so that a wrong count fails
// with "wrong number of arguments" when the call is compiled. For any other
// function a call of another count than its arity finds nothing.
struct ExternalFunc {
  enum class Kind : std::uint8_t { Scalar, Aggregate };
  std::string name;  // ASCII lower-cased by the registration functions
  Kind kind = Kind::Scalar;
  bool deterministic = false;  // scalars only
  std::int32_t arity = -1;
  bool count_checked = false;
  std::int32_t checked_min = 0;
  std::int32_t checked_max = -1;
  std::shared_ptr<const vdbe::ScalarFunction> scalar;
  std::shared_ptr<const vdbe::AggregateFunction> aggregate;

  bool accepts_checked(std::size_t argc) const {
    if (!count_checked) return true;
    const auto n = static_cast<std::int64_t>(argc);
    return n >= checked_min && (checked_max < 0 || n <= checked_max);
  }
};

// Function names are matched as the registration stored them, then
// ASCII lower-cased; module and index-method names exactly.
class SymbolTable {
 public:
  using FuncRef = std::shared_ptr<const ExternalFunc>;

  std::unordered_map<std::string, FuncRef> functions;
  // Collation keys to the connection's collation records; the records
  // themselves belong to the layer that compares with them.
  std::unordered_map<std::uint32_t, std::shared_ptr<const void>> collations;
  // Created virtual tables and registered modules, by exact name; their
  // records belong to the virtual-table layer.
  std::unordered_map<std::string, std::shared_ptr<const void>> vtabs;
  std::unordered_map<std::string, std::shared_ptr<const void>> vtab_modules;
  std::unordered_map<std::string, std::shared_ptr<const schema::IndexMethod>> index_methods;

  // The function `name` for a call with `arg_count` arguments: found as
  // written or ASCII lower-cased, and registered with arity -1 or that
  // count; none otherwise (a name of another arity counts as absent).
  FuncRef resolve_function(std::string_view name, std::size_t arg_count) const;
  // The entry `name` (as written, then lower-cased) of any arity.
  FuncRef find_function(std::string_view name) const;
  // Copies every entry of `other` into this table (keys copied, handles
  // shared); an entry already present under a key is replaced.
  void extend(const SymbolTable& other);
  // Inserts `f` under its name, replacing any entry of that name.
  void insert_function(ExternalFunc f);
  // Removes the entry `lower_name`; false when there was none.
  bool remove_function(std::string_view lower_name);

  // One row per function, in map order: name, arity, aggregate,
  // deterministic (false for aggregates).
  struct FunctionRow {
    std::string name;
    std::int32_t narg = -1;
    bool aggregate = false;
    bool deterministic = false;
  };
  std::vector<FunctionRow> function_rows() const;
  std::set<std::string> module_names() const;
};

// Adds the built-in extension set to `table` in its registration order:
// the UUID functions, the time and duration functions, the statistical
// aggregates (median, percentile, percentile_cont, percentile_disc,
// stddev) and regexp. Every scalar is registered with arity -1.
void add_builtin_extension_functions(SymbolTable& table);

// The process's own copy of the built-in extension set: what compiles
// outside any connection see.
const SymbolTable& builtin_extension_table();

// The table that compiles on this thread resolve against: the innermost
// open scope's, else builtin_extension_table().
const SymbolTable& current_symbols();
// The innermost open scope's table; null outside every scope.
const SymbolTable* scoped_symbols();

// Makes `table` the current table of this thread until the scope ends;
// scopes nest (a statement compiled while another compiles).
class SymbolScope {
 public:
  explicit SymbolScope(const SymbolTable* table);
  ~SymbolScope();
  SymbolScope(const SymbolScope&) = delete;
  SymbolScope& operator=(const SymbolScope&) = delete;

 private:
  const SymbolTable* saved_;
};

}  // namespace qorda_core::functions
