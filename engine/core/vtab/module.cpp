#include "engine/core/vtab/module.h"

#include <atomic>

namespace qorda_core::vtab {

void VTabModuleRegistry::register_module(std::string name, VTabImpl impl) {
  modules_.insert_or_assign(std::move(name), std::move(impl));
}

std::optional<VTabImpl> VTabModuleRegistry::find(std::string_view name) const {
  auto it = modules_.find(name);
  if (it == modules_.end()) return std::nullopt;
  return it->second;
}

namespace {
std::atomic<std::uint64_t> VTAB_ID_COUNTER{1};
}  // namespace

std::uint64_t next_vtab_id() { return VTAB_ID_COUNTER.fetch_add(1); }

}  // namespace qorda_core::vtab
