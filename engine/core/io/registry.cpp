#include "engine/core/io/registry.h"

#include <map>
#include <mutex>
#include <string>

namespace qorda_core::io {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, IORef, std::less<>> by_path;
};
Registry& io_registry() {
  static auto* r = new Registry();  // lives for the process
  return *r;
}
}  // namespace

std::optional<IORef> get_registered_io(std::string_view path) {
  auto& r = io_registry();
  std::lock_guard lk(r.mu);
  auto it = r.by_path.find(path);
  if (it == r.by_path.end()) return std::nullopt;
  return it->second;
}

}  // namespace qorda_core::io
