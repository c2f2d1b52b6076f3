// Direct reads through the facade: one grain by hash, existence and the
// grain count. The rights check of a grain read follows the read, since the
// namespace is known only from the grain.
#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/registry.h"

namespace ombry_cal::ombry_facade {

namespace {

std::string namespace_of(const DeserializedGrain& g) {
  return std::string(g.get_str("namespace").value_or("shared"));
}

}  // namespace

StoreResult<Json> OmbryFacade::get(const Hash& hash) const {
  StoreResult<DeserializedGrain> read = [&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.get(hash);
  }();
  DeserializedGrain grain = TRY(std::move(read));
  TRY(rights().check(Verb::Read, namespace_of(grain)));
  Json out = Json::object();
  for (const auto& [k, v] : grain.fields()) out[k] = v;
  out["grain_type"] = std::string(ombry_core::types::as_str(grain.grain_type()));
  return out;
}

StoreResult<bool> OmbryFacade::exists(const Hash& hash) const {
  AuthzSet r = rights();
  std::lock_guard<std::mutex> lock(store_mutex_);
  if (r.unrestricted) return ombry_store::Ombry::has_grain(store_.db(), hash);
  StoreResult<DeserializedGrain> read = store_.get(hash);
  if (!read.ok()) {
    if (read.error().kind() == ombry_core::ErrorKind::NotFound) return false;
    return ombry::err(std::move(read).error());
  }
  TRY(r.check(Verb::Read, namespace_of(*read)));
  return true;
}

StoreResult<std::uint64_t> OmbryFacade::count() const {
  TRY(rights().check(Verb::Read, "*"));
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.grain_count();
}

}  // namespace ombry_cal::ombry_facade
