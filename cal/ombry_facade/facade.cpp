// The facade handle: construction, the rights in force and their check,
// the read-only mounts of other memories.
#include "cal/ombry_facade/ombry_facade.h"
#include "core/unicode.h"

namespace ombry_cal::ombry_facade {

namespace {

std::shared_ptr<const AuthzSet> local_rights() {
  auto set = std::make_shared<AuthzSet>();
  set->principal = "user:local";
  set->unrestricted = true;
  return set;
}

bool is_alias(std::string_view alias) {
  if (alias.empty()) return false;
  for (char c : alias) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OmbryFacade::OmbryFacade(ombry_store::Ombry store, std::optional<std::string> default_namespace,
                         std::optional<std::string> active_user)
    : store_(std::move(store)),
      authz_(local_rights()),
      default_namespace_(std::move(default_namespace)),
      active_user_(std::move(active_user)),
      templates_(template_rows_, [this] { return static_cast<std::uint64_t>(now() / 1000); }),
      queries_(query_rows_, [this] { return static_cast<std::uint64_t>(now() / 1000); }) {}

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
  std::vector<ombry_core::authz::Grant> grants = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.authz_grants(principal);
  }());
  AuthzSet set;
  set.principal = principal;
  set.grants = std::move(grants);
  set.unrestricted = false;
  return set;
}

StoreResult<PrincipalSession> OmbryFacade::principal_session(const std::string& principal) const {
  return PrincipalSession{TRY(resolve_rights(principal)), this};
}

StoreResult<void> OmbryFacade::bind_principal(const std::string& principal) {
  AuthzSet set = TRY(resolve_rights(principal));
  bind(std::move(set));
  return {};
}

void OmbryFacade::bind(AuthzSet rights) {
  auto snapshot = std::make_shared<const AuthzSet>(std::move(rights));
  std::unique_lock<std::shared_mutex> lock(authz_mutex_);
  authz_.swap(snapshot);
}

std::shared_ptr<const AuthzSet> OmbryFacade::rights_snapshot() const {
  std::shared_lock<std::shared_mutex> lock(authz_mutex_);
  return authz_;
}

AuthzSet OmbryFacade::authz() const { return *rights_snapshot(); }

AuthzSet OmbryFacade::rights() const { return *rights_snapshot(); }

std::string OmbryFacade::session_principal() const { return rights_snapshot()->principal; }

StoreResult<std::int64_t> OmbryFacade::authz_epoch() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.authz_epoch();
}

std::optional<std::string> OmbryFacade::mount_alias_of(std::string_view ns) const {
  if (mounts_.empty()) return std::nullopt;
  std::string_view head = ns.substr(0, ns.find('.'));
  if (mounts_.find(head) == mounts_.end()) return std::nullopt;
  return std::string(head);
}

StoreResult<void> OmbryFacade::check_verb(Verb verb, std::string_view ns) const {
  if (verb != Verb::Read) {
    if (auto alias = mount_alias_of(ns)) {
      return ombry::err(OmbryError(
          ombry_core::ErrorKind::ReadOnly,
          "namespace " + ombry_core::unicode::quoted(ns) + " is served by the read-only mount " +
              ombry_core::unicode::quoted(*alias) +
              " \xE2\x80\x94 a mount is never written through; write to the mounted memory's own "
              "handle"));
    }
  }
  return rights_snapshot()->check(verb, ns);
}

std::vector<std::string> OmbryFacade::known_identities() const {
  if (!default_namespace_) return {};
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.anon_known_identities(*default_namespace_);
}

StoreResult<void> OmbryFacade::mount_read_only(const std::string& alias,
                                               const std::string& location,
                                               const std::optional<std::string>& own_location) {
  if (!is_alias(alias)) {
    return ombry::err(OmbryError::validation(
        "mount alias " + ombry_core::unicode::quoted(alias) +
        " is not a name: an alias is [A-Za-z0-9_-]+ and becomes a namespace prefix "
        "(\"alias.inner\")"));
  }
  if (mounts_.find(alias) != mounts_.end()) {
    return ombry::err(OmbryError::validation("mount alias " + ombry_core::unicode::quoted(alias) +
                                             " is already mounted on this handle"));
  }
  // Mounting a server memory is refused by the store itself, so the
  // same-memory test for two server locations has nothing to compare yet.
  (void)own_location;
  ombry_store::Ombry opened = TRY(ombry_store::Ombry::open_mount(location));
  mount(alias, std::move(opened));
  return {};
}

void OmbryFacade::mount(const std::string& alias, ombry_store::Ombry store) {
  mounts_.insert_or_assign(alias, std::make_unique<Mount>(std::move(store)));
}

bool OmbryFacade::is_read_only() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.read_only();
}

std::vector<std::string> OmbryFacade::meta_warnings() const {
  std::lock_guard<std::mutex> lock(warnings_mutex_);
  return meta_warnings_;
}

std::shared_ptr<const ombry_core::decide::DecisionBackend> OmbryFacade::decider() const {
  return nullptr;
}

void OmbryFacade::note_meta_warning(std::string text) const {
  std::lock_guard<std::mutex> lock(warnings_mutex_);
  meta_warnings_.push_back(std::move(text));
}

}  // namespace ombry_cal::ombry_facade
