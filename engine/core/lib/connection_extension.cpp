// Extension libraries on a connection: the path rules and the load, and
// the transaction id that change capture takes.
#include <sys/stat.h>

#include <filesystem>

#include "engine/core/lib/connection.h"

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
  (void)TRY(resolve_ext_path(path));
  // Nothing a library could register (functions, modules, collations
  // through the extension record) is callable yet; opening it would only
  // run its code.
  return ombry::err(VarloError::extension("loading extension libraries is not supported yet"));
}

std::int64_t Connection::take_transaction_id(std::int64_t candidate) {
  std::int64_t current = transaction_id_.load();
  if (current != -1) return current;
  if (transaction_id_.compare_exchange_strong(current, candidate)) return candidate;
  return current;
}

}  // namespace qorda_core
