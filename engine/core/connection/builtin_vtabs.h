// The virtual tables every catalogue holds without a row in its schema
// table (the pragma functions, generate_series, sqlite_qorda_types) and the
// modules every connection starts with. Both are built once per process and
// shared: descriptors and module records are immutable.
#pragma once

#include <memory>
#include <vector>

#include "engine/core/schema/schema.h"
#include "engine/core/vtab/module.h"

namespace qorda_core {

// The built-in modules: generate_series, a read-only table-valued function.
const vtab::VTabModuleRegistry& builtin_vtab_modules();

// The built-in virtual tables, in the order they are entered.
const std::vector<std::shared_ptr<const schema::VirtualTable>>& builtin_virtual_tables();

// Enters every built-in virtual table into a new catalogue.
void add_builtin_virtual_tables(schema::Schema& catalogue);

// A new catalogue with the built-in virtual tables.
std::shared_ptr<schema::Schema> new_catalogue(bool generated_columns_enabled);

}  // namespace qorda_core
