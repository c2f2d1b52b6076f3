// The anonymisation gate of one store handle: the namespaces' policies, the
// sessions that issue tokens (persistent egress sessions, keyed ingress
// sessions, the last per-call session), the installed detector back-ends,
// vault entries not yet taken by a session, known identities, audit counts,
// the egress floor and the keys derived at open. The store's read paths
// pass grains and strings through it on the way out; the write paths ask it
// to rewrite values on the way in. A failed scan, token or flush returns its
// error and never the clear data.
//
// Threads: none of its own; it lives inside the handle and every call runs
// under the handle's exclusive use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/anon/policy.h"
#include "core/anon/scan.h"
#include "core/anon/session.h"
#include "core/format/deserialize.h"
#include "store/blobcrypt.h"
#include "store/db.h"

namespace ombry_store {

using ombry_core::anon::AnonPolicy;
using ombry_core::anon::DetectorBackend;
using ombry_core::anon::SessionAnonymizer;
using ombry_core::anon::TokenMapping;
using ombry_core::anon::TokenPair;
using ombry_core::format::deserialize::DeserializedGrain;

// Known identities kept per namespace.
inline constexpr std::size_t kKnownIdentityBound = 1024;

struct LiveMapping {
  std::string ns;
  std::string mapping_id;
  TokenMapping mapping;
};

struct AnonGate {
  std::unordered_map<std::string, AnonPolicy> policies;
  std::optional<std::string> unreadable_policy;
  std::map<std::string, SessionAnonymizer> egress_sessions;
  std::optional<std::pair<std::string, SessionAnonymizer>> context_session;
  std::map<std::pair<std::string, std::string>, std::uint64_t> audit_counts;
  std::map<std::string, std::unique_ptr<DetectorBackend>> detector_backends;
  std::unordered_map<std::string, std::vector<TokenPair>> vault_entries;
  std::map<std::string, SessionAnonymizer> ingress_sessions;
  std::unordered_map<std::string, std::vector<std::string>> known_identities;
  blobcrypt::Key session_key{};
  std::optional<blobcrypt::Key> memory_token_key;
  std::optional<blobcrypt::Key> vault_key;
  bool egress_floor = false;

  AnonGate() = default;
  AnonGate(AnonGate&&) noexcept = default;
  AnonGate& operator=(AnonGate&&) noexcept = default;
  // Key material never outlives the gate in memory.
  ~AnonGate();

  // Sets the three keys from the handle's key material: HKDF labels of
  // their own; without material the session key is drawn at random.
  StoreResult<void> set_keys(const std::optional<blobcrypt::Key>& material);

  bool active() const { return !policies.empty() || unreadable_policy || egress_floor; }
  // False when no policy could apply on ingress anywhere.
  bool any_ingress() const;

  StoreResult<std::optional<AnonPolicy>> effective(std::string_view ns) const;
  StoreResult<std::optional<AnonPolicy>> ingress_policy(std::string_view ns) const;
  StoreResult<SessionAnonymizer> make_session(AnonPolicy policy) const;
  StoreResult<void> ensure_ingress_session(const std::string& ns, const AnonPolicy& policy);
  StoreResult<std::optional<std::string>> ingress_alias(std::string_view ns,
                                                        std::string_view value) const;
  // Rewrites the grains in place; the caller flushes the vault after.
  StoreResult<void> egress_grains(const std::optional<std::string>& ns,
                                  std::vector<DeserializedGrain>& grains);
  StoreResult<std::vector<LiveMapping>> mappings() const;

  void remember_identity(const std::string& ns, std::string identity);
  std::vector<std::string> identities_of(const std::string& ns) const;
  std::vector<const DetectorBackend*> backends() const;
};

// The string values of the named top-level fields, in name order.
std::vector<std::string> collect_identities(const DeserializedGrain& grain,
                                            const std::vector<std::string>& fields);
StoreResult<void> transform_grain(SessionAnonymizer& session, DeserializedGrain& grain,
                                  const std::vector<std::string>& known,
                                  const std::vector<const DetectorBackend*>& backends);
StoreResult<void> transform_value_tree(SessionAnonymizer& session, ombry_core::Json& value,
                                       const std::vector<std::string>& known,
                                       const std::vector<const DetectorBackend*>& backends);
std::vector<std::string> string_leaves(const ombry_core::Json& value);

}  // namespace ombry_store
