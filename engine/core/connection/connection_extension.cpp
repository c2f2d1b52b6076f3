// Extension libraries on a connection: the path rules, the load, the
// connection's symbol table as the compiler and the listings see it, and
// the transaction id that change capture takes.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/ext/extension.h"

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
  ctx->add_function_table = [this](std::shared_ptr<const schema::VirtualTable> table) {
    return add_module_function_table(std::move(table));
  };
  {
    // The library's registrations write into the table; no compile may
    // read it meanwhile. A failed load takes back what it registered.
    std::unique_lock lock(syms_lock_);
    TRY(ext::load_extension_library(resolved, std::move(ctx)));
  }
  // Stored virtual tables may have waited for a module the library brought.
  if (pager()->db_initialized()) TRY(reparse_schema_after_extension_load());
  return {};
}

bool Connection::add_module_function_table(std::shared_ptr<const schema::VirtualTable> table) {
  // The database's shared catalogue gets it, so that every connection
  // sees it, and so does this connection's own.
  auto put =
      [&](const std::shared_ptr<const schema::Schema>& from) -> std::shared_ptr<schema::Schema> {
    auto copy = schema::Schema::try_make_mut(from);
    if (!copy.ok()) return nullptr;
    auto target = std::move(copy).value();
    if (auto old = target->get_table(table->name); old && old->virtual_table()) {
      target->remove_table(table->name);
    }
    if (!target->add_virtual_table(table).ok()) return nullptr;
    return target;
  };
  if (auto shared = db_->committed_schema()) {
    auto updated = put(shared);
    if (!updated) return false;
    db_->set_committed_schema(std::move(updated));
  }
  std::unique_lock lock(schema_lock_);
  if (schema_mut_) {
    if (auto old = schema_mut_->get_table(table->name); old && old->virtual_table()) {
      schema_mut_->remove_table(table->name);
    }
    return schema_mut_->add_virtual_table(table).ok();
  }
  if (!schema_) return true;
  auto updated = put(schema_);
  if (!updated) return false;
  schema_ = std::move(updated);
  return true;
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
