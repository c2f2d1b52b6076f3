#include "store/anon_gate.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <set>

namespace ombry_store {

namespace {

namespace fmt = ombry_core::format::deserialize;
using ombry_core::Json;

// HKDF info labels: one per key, fixed for every memory, all different.
constexpr std::string_view kMemoryTokenLabel = "ombry.anon.token.key";  // 20 bytes
constexpr std::string_view kVaultLabel = "ombry.vault.v1";              // 14 bytes
constexpr std::string_view kSessionLabel = "ombry.anon.session.v1";     // 21 bytes
static_assert(kMemoryTokenLabel.size() == 20 && kVaultLabel.size() == 14 &&
              kSessionLabel.size() == 21);

const std::vector<std::string>& identity_fields() {
  static const std::vector<std::string> f{"subject", "user_id", "observer"};
  return f;
}

// Never rewritten, at the top level or nested.
bool structural(std::string_view name) {
  return name == "run_id" || name == "parent" || name == "node_id" || name == "session_id";
}
bool nested_skip(std::string_view name) { return structural(name) || name == "namespace"; }

OmbryError validation(std::string text) { return OmbryError::validation(std::move(text)); }

std::string grain_ns(const std::optional<std::string>& caller, const DeserializedGrain& g) {
  if (caller) return *caller;
  if (auto ns = g.get_str("namespace")) return std::string(*ns);
  return "shared";
}

void wipe(std::optional<blobcrypt::Key>& k) {
  if (k) OPENSSL_cleanse(k->data(), k->size());
}

// A copy of the grain with other fields: decoded grains are immutable, so
// the gate rewrites a copy and puts it in place.
void replace_fields(DeserializedGrain& g, fmt::Fields fields) {
  g = DeserializedGrain(g.header(), g.grain_type(), std::move(fields), g.hash());
}

}  // namespace

AnonGate::~AnonGate() {
  OPENSSL_cleanse(session_key.data(), session_key.size());
  wipe(memory_token_key);
  wipe(vault_key);
}

StoreResult<void> AnonGate::set_keys(const std::optional<blobcrypt::Key>& material) {
  wipe(memory_token_key);
  wipe(vault_key);
  memory_token_key.reset();
  vault_key.reset();
  if (!material) {
    if (RAND_bytes(session_key.data(), static_cast<int>(session_key.size())) != 1)
      return ombry::err(OmbryError(ErrorKind::Crypto, "session key: the random source failed"));
    return {};
  }
  memory_token_key = TRY(blobcrypt::hkdf_sha256(*material, kMemoryTokenLabel));
  vault_key = TRY(blobcrypt::hkdf_sha256(*material, kVaultLabel));
  session_key = TRY(blobcrypt::hkdf_sha256(*material, kSessionLabel));
  return {};
}

bool AnonGate::any_ingress() const {
  if (unreadable_policy) return true;
  return std::any_of(policies.begin(), policies.end(), [](const auto& e) {
    return e.second.mode == "ingress" || e.second.mode == "both";
  });
}

StoreResult<std::optional<AnonPolicy>> AnonGate::effective(std::string_view ns) const {
  if (unreadable_policy) return ombry::err(validation(*unreadable_policy));
  if (auto it = policies.find(std::string(ns)); it != policies.end()) {
    if (it->second.mode != "off") return std::optional<AnonPolicy>(it->second);
    if (!egress_floor) return std::optional<AnonPolicy>();
    AnonPolicy p = it->second;
    p.mode = "egress";
    return std::optional<AnonPolicy>(std::move(p));
  }
  if (egress_floor) return std::optional<AnonPolicy>(AnonPolicy{});
  return std::optional<AnonPolicy>();
}

StoreResult<std::optional<AnonPolicy>> AnonGate::ingress_policy(std::string_view ns) const {
  if (unreadable_policy) return ombry::err(validation(*unreadable_policy));
  auto it = policies.find(std::string(ns));
  if (it != policies.end() && (it->second.mode == "ingress" || it->second.mode == "both"))
    return std::optional<AnonPolicy>(it->second);
  return std::optional<AnonPolicy>();
}

StoreResult<SessionAnonymizer> AnonGate::make_session(AnonPolicy policy) const {
  if (policy.scope == "memory") {
    if (!memory_token_key) {
      return ombry::err(validation(
          "anonymization scope \"memory\" needs an encrypted memory (the value-derived token key "
          "is HKDF-derived from the page key)"));
    }
    TRY(AnonPolicy::validate(policy));
    return SessionAnonymizer::new_keyed(std::move(policy), *memory_token_key);
  }
  return SessionAnonymizer::create(std::move(policy));
}

StoreResult<void> AnonGate::ensure_ingress_session(const std::string& ns,
                                                   const AnonPolicy& policy) {
  if (ingress_sessions.contains(ns)) return {};
  if (!memory_token_key) {
    return ombry::err(validation(
        "anonymization mode \"ingress\" needs an encrypted memory (the value-derived token key is "
        "HKDF-derived from the page key)"));
  }
  AnonPolicy copy = policy;
  copy.scope = "memory";
  TRY(AnonPolicy::validate(copy));
  SessionAnonymizer s = TRY(SessionAnonymizer::new_keyed(std::move(copy), *memory_token_key));
  if (auto it = vault_entries.find(ns); it != vault_entries.end()) {
    s.seed(std::move(it->second));
    vault_entries.erase(it);
  }
  ingress_sessions.emplace(ns, std::move(s));
  return {};
}

StoreResult<std::optional<std::string>> AnonGate::ingress_alias(std::string_view ns,
                                                                std::string_view value) const {
  if (!any_ingress()) return std::optional<std::string>();
  auto policy = TRY(ingress_policy(ns));
  if (!policy) return std::optional<std::string>();
  auto it = policy->categories.find("person");
  const std::string& action = it != policy->categories.end() ? it->second : policy->default_action;
  if (action != "pseudonym" || !memory_token_key) return std::optional<std::string>();
  return std::optional<std::string>(
      ombry_core::anon::derived_token(policy->placeholder, *memory_token_key, "person", value));
}

void AnonGate::remember_identity(const std::string& ns, std::string identity) {
  auto& list = known_identities[ns];
  if (std::find(list.begin(), list.end(), identity) != list.end()) return;
  if (list.size() >= kKnownIdentityBound) return;
  list.push_back(std::move(identity));
}

std::vector<std::string> AnonGate::identities_of(const std::string& ns) const {
  auto it = known_identities.find(ns);
  return it == known_identities.end() ? std::vector<std::string>{} : it->second;
}

std::vector<const DetectorBackend*> AnonGate::backends() const {
  std::vector<const DetectorBackend*> out;
  out.reserve(detector_backends.size());
  for (const auto& [kind, b] : detector_backends) out.push_back(b.get());
  return out;
}

StoreResult<void> AnonGate::egress_grains(const std::optional<std::string>& ns,
                                          std::vector<DeserializedGrain>& grains) {
  if (!active()) return {};
  if (unreadable_policy) return ombry::err(validation(*unreadable_policy));
  // First pass: each grain's policy, and the identities every grain brings.
  std::vector<std::optional<std::pair<std::string, AnonPolicy>>> plan;
  plan.reserve(grains.size());
  for (const DeserializedGrain& g : grains) {
    std::string name = grain_ns(ns, g);
    auto policy = TRY(effective(name));
    if (!policy) {
      plan.emplace_back();
      continue;
    }
    for (std::string& id : collect_identities(g, identity_fields())) remember_identity(name, id);
    plan.emplace_back(std::pair{std::move(name), std::move(*policy)});
  }
  std::map<std::string, std::vector<std::string>> snapshots;
  for (const auto& p : plan)
    if (p && !snapshots.contains(p->first)) snapshots.emplace(p->first, identities_of(p->first));
  const std::vector<const DetectorBackend*> backs = backends();
  std::map<std::string, SessionAnonymizer> per_call;

  for (std::size_t i = 0; i < grains.size(); ++i) {
    if (!plan[i]) continue;
    const std::string& name = plan[i]->first;
    const AnonPolicy& policy = plan[i]->second;
    const std::vector<std::string>& known = snapshots.at(name);
    DeserializedGrain& g = grains[i];
    if (policy.mode == "audit") {
      std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
      for (const auto& [field, value] : g.fields()) {
        if (nested_skip(field)) continue;
        for (const std::string& leaf : string_leaves(value)) {
          auto scan = TRY(ombry_core::anon::scan_with(leaf, policy, known, backs));
          for (const auto& d : scan.detections) ++counts[{name, d.category}];
        }
      }
      for (const auto& [k, n] : counts) audit_counts[k] += n;
      continue;
    }
    if (policy.scope == "session" || policy.scope == "memory") {
      auto it = egress_sessions.find(name);
      if (it == egress_sessions.end()) {
        SessionAnonymizer s = TRY([&]() -> StoreResult<SessionAnonymizer> {
          if (policy.scope == "memory") {
            if (!memory_token_key) {
              return ombry::err(
                  validation("anonymization scope \"memory\" needs an encrypted memory"));
            }
            return SessionAnonymizer::new_keyed(policy, *memory_token_key);
          }
          return SessionAnonymizer::create(policy);
        }());
        if (auto v = vault_entries.find(name); v != vault_entries.end()) {
          s.seed(std::move(v->second));
          vault_entries.erase(v);
        }
        it = egress_sessions.emplace(name, std::move(s)).first;
      }
      TRY(transform_grain(it->second, g, known, backs));
      it->second.evict_to(ombry_core::anon::kLiveSessionBound);
      continue;
    }
    auto it = per_call.find(name);
    if (it == per_call.end())
      it = per_call.emplace(name, TRY(SessionAnonymizer::create(policy))).first;
    TRY(transform_grain(it->second, g, known, backs));
  }
  for (auto& [name, s] : per_call) {
    if (s.size() == 0) continue;
    context_session.reset();
    context_session.emplace(name, std::move(s));
    break;
  }
  return {};
}

StoreResult<std::vector<LiveMapping>> AnonGate::mappings() const {
  std::vector<LiveMapping> out;
  for (const auto& [name, s] : egress_sessions) {  // a std::map: byte order
    out.push_back(LiveMapping{name, TRY(s.mapping_id(session_key)), s.value_by_token()});
  }
  if (context_session && context_session->second.size() != 0) {
    const auto& [name, s] = *context_session;
    out.push_back(LiveMapping{name, TRY(s.mapping_id(session_key)), s.value_by_token()});
  }
  return out;
}

std::vector<std::string> collect_identities(const DeserializedGrain& grain,
                                            const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (const std::string& f : fields)
    if (auto v = grain.get_str(f)) out.emplace_back(*v);
  return out;
}

StoreResult<void> transform_grain(SessionAnonymizer& session, DeserializedGrain& grain,
                                  const std::vector<std::string>& known,
                                  const std::vector<const DetectorBackend*>& backends) {
  fmt::Fields fields = grain.fields();
  for (const std::string& f : identity_fields()) {
    auto it = fields.find(f);
    if (it == fields.end() || !it->second.is_string()) continue;
    it->second = TRY(session.transform_value("person", it->second.get_ref<const std::string&>()));
  }
  // Field-name order, so a counter session numbers the same grain the same
  // way on every read.
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) {
    if (nested_skip(name)) continue;
    if (std::find(identity_fields().begin(), identity_fields().end(), name) !=
        identity_fields().end())
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    TRY(transform_value_tree(session, fields.find(name)->second, known, backends));
  replace_fields(grain, std::move(fields));
  return {};
}

StoreResult<void> transform_value_tree(SessionAnonymizer& session, Json& value,
                                       const std::vector<std::string>& known,
                                       const std::vector<const DetectorBackend*>& backends) {
  if (value.is_string()) {
    auto [text, count] =
        TRY(session.transform_text_with(value.get_ref<const std::string&>(), known, backends));
    if (count > 0) value = std::move(text);
    return {};
  }
  if (value.is_array()) {
    for (Json& e : value) TRY(transform_value_tree(session, e, known, backends));
    return {};
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (nested_skip(it.key())) continue;
      TRY(transform_value_tree(session, it.value(), known, backends));
    }
  }
  return {};
}

std::vector<std::string> string_leaves(const Json& value) {
  std::vector<std::string> out;
  auto walk = [&](auto&& self, const Json& v) -> void {
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else if (v.is_array() || v.is_object()) {
      for (const Json& e : v) self(self, e);
    }
  };
  walk(walk, value);
  return out;
}

}  // namespace ombry_store
