// The engine's side of the extension ABI (extension_abi.h): the
// registration context an API record carries, the five registration
// callbacks that write into the symbol table it names, the process-wide
// lists of loaded libraries and of VFS modules, and the load of a library.
//
// The callbacks take no lock on the table they write: whoever builds the
// context makes sure no other thread uses that table during the call (the
// database fills its built-in table before it is shared; a connection holds
// its table's write lock while a library registers).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/ext/extension_abi.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/io/vfs.h"
#include "engine/core/schema/virtual_table.h"
#include "engine/core/vtab/module.h"

namespace qorda_core::ext {

// What the registration callbacks write into: the target table and, for a
// connection, its schema generation, which each registration increments so
// that statements prepared earlier are prepared again. A table-valued
// function module's table goes to `add_function_table` (the database's
// shared schema); without one such a registration reports Error and the
// module stays registered.
struct RegistrationContext {
  functions::SymbolTable* symbols = nullptr;
  std::atomic<std::uint64_t>* generation = nullptr;
  std::function<bool(std::shared_ptr<const schema::VirtualTable>)> add_function_table;
};

// The module registered under exactly `name` in `table`, if any.
std::optional<vtab::VTabImpl> registered_module(const functions::SymbolTable& table,
                                                std::string_view name);
// `base` with every module of `table` over it (a name registered in the
// table wins).
vtab::VTabModuleRegistry module_registry(const functions::SymbolTable& table,
                                         const vtab::VTabModuleRegistry& base);

// An API record over `ctx` with the five callbacks and no built-in VFS list.
QordaExtensionApi make_extension_api(RegistrationContext* ctx);

extern "C" {
QordaResultCode register_scalar_function_with_options(void* ctx, const char* name, int32_t arity,
                                                      uint8_t deterministic, void* user_data,
                                                      QordaScalarFn fn, QordaReleaseFn release,
                                                      QordaValueReleaseFn value_release);
QordaResultCode register_aggregate_function(void* ctx, const char* name, int32_t arity,
                                            void* user_data, QordaAggInitFn init,
                                            QordaAggStepFn step, QordaAggFinalFn finalize,
                                            QordaReleaseFn release, void* reserved1,
                                            void* reserved2);
QordaResultCode unregister_function(void* ctx, const char* name);
// Registers a module under exactly `name` (a later registration of the
// name replaces it); kind 0 a virtual table, 1 a table-valued function,
// whose table is made at once. Error (1) for an absent context or name, a
// name that is not UTF-8, a kind that is neither, or a function table that
// cannot be made (the module then stays registered).
QordaResultCode register_vtab_module(void* ctx, const char* name, QordaVTabModule module,
                                     int32_t kind);
// Adds the VFS record `vfs` (an io::VfsRecord) under `name` to the
// process-wide VFS list (the first registration of a name stays); frees
// `name`. Error (1) for an absent or non-UTF-8 name or an absent record.
QordaResultCode register_vfs(char* name, const void* vfs);
}

// The built-in extension set registered through `api` (its context names
// the table to fill).
void register_builtin_extensions(const QordaExtensionApi& api);

// -- VFS modules --------------------------------------------------------------
// One registered VFS module: its name, the extension's record (which
// outlives the process's use of it) and the back-end over that record.
struct VfsModule {
  std::string name;
  const io::VfsRecord* descriptor = nullptr;
  std::shared_ptr<io::VfsMod> backend;
};
// The (name, module) pairs registered so far, in registration order.
std::vector<std::pair<std::string, std::shared_ptr<const VfsModule>>> vfs_modules();
// Appends (name, module) unless a module of that name (exact bytes) is
// there already.
void add_vfs_module(std::string name, std::shared_ptr<const VfsModule> module);
// The names of the registered VFS modules, in registration order.
std::vector<std::string> vfs_module_names();
// The (name, module) pairs of the record's built-in VFS list; ExtensionError
// "unable to register vfs extension" for a name that is not UTF-8.
VResult<std::vector<std::pair<std::string, std::shared_ptr<const VfsModule>>>>
add_builtin_vfs_extensions(const QordaExtensionApi& api);

// -- Loaded libraries -----------------------------------------------------------
// Opens the library at `path` (symbols resolved lazily), finds its
// "register_extension" entry and calls it with an API record over `ctx`.
// The loader's error text, or "Extension registration failed" for a
// non-zero result, as ExtensionError; the library is closed then, and the
// table is as it was before the entry ran (nothing left pointing into the
// closed library). On
// success the library and its record join the process-wide list and stay
// loaded for the life of the process.
VResult<void> load_extension_library(const std::string& path,
                                     std::unique_ptr<RegistrationContext> ctx);
// How many libraries the process has loaded.
std::size_t loaded_library_count();

}  // namespace qorda_core::ext
