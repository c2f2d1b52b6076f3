// The descriptor of a virtual table as the catalogue, compiled programs and
// the connection's map of created tables share it: immutable once built,
// held through shared pointers. Its columns come from the CREATE TABLE text
// its implementation supplies; which code serves it is the VirtualTableType
// (a pragma run as a function, a module's table, or a built-in table).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"
#include "engine/core/vtab/internal.h"
#include "engine/core/vtab/module.h"

namespace qorda_core::schema {

namespace ext = qorda_ext::types;

// A pragma offered as a table-valued function.
struct PragmaVirtualTable {
  std::string pragma_name;  // without the "pragma_" prefix
  std::size_t visible_column_count = 0;
  std::size_t max_arg_count = 0;
  bool has_pragma_arg = false;
};

// A table made by a module's create callback. The module owns the object
// behind table_ptr; only its destroy callback ends it.
struct ExtVirtualTable {
  std::shared_ptr<const ext::VTabModuleImpl> implementation;
  void* table_ptr = nullptr;

  // Runs the registration's create with `args` (consumed, whatever the
  // outcome): the table and its CREATE TABLE text.
  static VResult<std::pair<ExtVirtualTable, std::string>> create(
      std::string_view module_name, const std::optional<vtab::VTabImpl>& registration,
      std::vector<ext::Value> args, ext::VTabKind expected);
};

struct VirtualTableType {
  using Internal = std::shared_ptr<vtab::LockedInternalTable>;
  std::variant<PragmaVirtualTable, ExtVirtualTable, Internal> v;
};

struct VirtualTable {
  std::string name;
  std::vector<Column> columns;
  ext::VTabKind kind = ext::VTabKind::TableValuedFunction;
  VirtualTableType vtab_type;
  std::uint64_t vtab_id = 0;
  bool innocuous = false;

  const PragmaVirtualTable* pragma() const { return std::get_if<PragmaVirtualTable>(&vtab_type.v); }
  const ExtVirtualTable* external() const { return std::get_if<ExtVirtualTable>(&vtab_type.v); }
  const vtab::LockedInternalTable* internal() const {
    auto* p = std::get_if<VirtualTableType::Internal>(&vtab_type.v);
    return p ? p->get() : nullptr;
  }
  // Writes reach only a module's table whose module is not read only.
  bool is_read_only() const {
    const auto* e = external();
    return !e || !e->implementation || e->implementation->readonly;
  }

  // The columns of the first statement of `sql`, which must be a CREATE
  // TABLE with a column list; a declared type holding HIDDEN hides its column.
  static VResult<std::vector<Column>> resolve_columns(std::string sql);
  // A table created by the module registered under exactly `module_name`,
  // named `table_name` or, without one, after the module; it takes the next
  // table id. The arguments are consumed.
  static VResult<std::shared_ptr<const VirtualTable>> table(
      std::optional<std::string> table_name, std::string module_name, std::vector<ext::Value> args,
      const vtab::VTabModuleRegistry& modules);
  // A table-valued function of a registered module (create with no arguments).
  static VResult<std::shared_ptr<const VirtualTable>> table_valued_function(
      std::string module_name, const vtab::VTabModuleRegistry& modules);
  // A built-in table over `impl` (columns from its text), innocuous.
  static VResult<std::shared_ptr<const VirtualTable>> internal_table(
      std::unique_ptr<vtab::InternalVirtualTable> impl);
  // A copy sharing the implementation; never fails.
  VirtualTable try_clone() const { return *this; }
};

// How a catalogue load reaches the table behind a CREATE VIRTUAL TABLE row,
// from the row's name and the module name and arguments of its statement:
// the table, or null when its module is not registered (the row then keeps
// only its name: nothing can open it and no other object can take it).
using VirtualTableConnector = std::function<VResult<std::shared_ptr<const VirtualTable>>(
    std::string_view name, std::string_view module_name, const std::vector<std::string>& args)>;

}  // namespace qorda_core::schema
