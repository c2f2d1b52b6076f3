// The facade handle: construction, the rights in force and their check.
#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_cal::ombry_facade {

OmbryFacade::OmbryFacade(ombry_store::Ombry store, std::optional<std::string> default_namespace,
                         std::optional<std::string> active_user)
    : store_(std::move(store)),
      default_namespace_(std::move(default_namespace)),
      active_user_(std::move(active_user)) {
  authz_.principal = "user:local";
  authz_.unrestricted = true;
}

std::shared_ptr<OmbryFacade> OmbryFacade::with_session(ombry_store::Ombry store,
                                                       std::optional<std::string> default_namespace,
                                                       std::optional<std::string> active_user) {
  return std::make_shared<OmbryFacade>(std::move(store), std::move(default_namespace),
                                       std::move(active_user));
}

StoreResult<std::shared_ptr<OmbryFacade>> OmbryFacade::with_principal(
    std::shared_ptr<OmbryFacade> facade, const std::string& principal) {
  TRY(facade->bind_principal(principal));
  return facade;
}

StoreResult<AuthzSet> OmbryFacade::resolve_rights(const std::string& principal) const {
  // The grant facts live in "agent:authz"; the store has no grant read yet.
  (void)principal;
  return ombry::err(not_supported("binding a principal's grants"));
}

StoreResult<void> OmbryFacade::bind_principal(const std::string& principal) {
  AuthzSet set = TRY(resolve_rights(principal));
  bind(std::move(set));
  return {};
}

void OmbryFacade::bind(AuthzSet rights) {
  std::unique_lock<std::shared_mutex> lock(authz_mutex_);
  authz_ = std::move(rights);
}

AuthzSet OmbryFacade::authz() const {
  std::shared_lock<std::shared_mutex> lock(authz_mutex_);
  return authz_;
}

AuthzSet OmbryFacade::rights() const { return authz(); }

std::string OmbryFacade::session_principal() const {
  std::shared_lock<std::shared_mutex> lock(authz_mutex_);
  return authz_.principal;
}

StoreResult<void> OmbryFacade::check_verb(Verb verb, std::string_view ns) const {
  // Nothing can be mounted on this handle yet, so no namespace is served by
  // a read-only mount and only the rights decide.
  std::shared_lock<std::shared_mutex> lock(authz_mutex_);
  return authz_.check(verb, ns);
}

bool OmbryFacade::is_read_only() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.read_only();
}

}  // namespace ombry_cal::ombry_facade
