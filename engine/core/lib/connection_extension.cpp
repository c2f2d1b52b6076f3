// Extension libraries on a connection: the path rules, the load, the
// connection's symbol table as the compiler and the listings see it, and
// the transaction id that change capture takes.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "engine/core/ext/extension.h"
#include "engine/core/lib/connection.h"
#include "engine/core/lib/database.h"

namespace qorda_core {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

VarloError not_found(std::string_view path) {
  return VarloError::extension("Extension file not found: " + std::string(path));
}

}  // namespace

VResult<std::string> resolve_ext_path(std::string_view path) {
  const std::string given(path);
  if (given.find('\0') != std::string::npos) return ombry::err(not_found(path));
  if (exists(given)) return given;
  std::filesystem::path p(given);
  const std::string name = p.filename().string();
  const std::string ext = p.extension().string();
  if (!name.empty() && name != ".." && name != "." && !ext.empty() &&
      (ext == ".so" || ext == ".dll" || ext == ".dylib")) {
    return ombry::err(not_found(path));
  }
  p.replace_extension("so");
  const std::string with_so = p.string();
  if (exists(with_so)) return with_so;
  return ombry::err(not_found(path));
}

VResult<void> Connection::load_extension(std::string_view path) {
  if (closed_.load()) return ombry::err(VarloError::internal("Connection closed"));
  // A resolved path resolves to itself; SQL's load_extension() hands the
  // text as written.
  const std::string resolved = TRY(resolve_ext_path(path));
  auto ctx = std::make_unique<ext::RegistrationContext>();
  ctx->symbols = &syms_;
  ctx->generation = &schema_generation_;
  {
    // The library's registrations write into the table; no compile may
    // read it meanwhile. A failed load keeps what it registered before it
    // failed, and the generation moved with each registration.
    std::unique_lock lock(syms_lock_);
    TRY(ext::load_extension_library(resolved, std::move(ctx)));
  }
  // A library can register functions and aggregates only, and no stored
  // object waits for one of those to be built: the schema stays as it is.
  return {};
}

std::vector<functions::SymbolTable::FunctionRow> Connection::get_syms_functions() const {
  std::shared_lock lock(syms_lock_);
  return syms_.function_rows();
}

std::set<std::string> Connection::get_syms_vtab_mods() const {
  std::shared_lock lock(syms_lock_);
  return syms_.module_names();
}

namespace {

std::shared_lock<std::shared_mutex> lock_unless_scoped(std::shared_mutex& mu,
                                                       const functions::SymbolTable& table) {
  // A statement compiled while another compiles on the same thread already
  // holds the lock.
  if (functions::scoped_symbols() == &table) return {};
  return std::shared_lock(mu);
}

}  // namespace

Connection::CompileSymbols::CompileSymbols(const Connection& c)
    : lock_(lock_unless_scoped(c.syms_lock_, c.syms_)), scope_(&c.syms_) {}

std::int64_t Connection::take_transaction_id(std::int64_t candidate) {
  std::int64_t current = transaction_id_.load();
  if (current != -1) return current;
  if (transaction_id_.compare_exchange_strong(current, candidate)) return candidate;
  return current;
}

}  // namespace qorda_core
